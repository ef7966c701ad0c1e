"""Frames chosen by index, slice, list and mask; iteration; and the errors of each."""
import numpy as np
import pytest

import hix
from conftest import expected

PARAMS = dict(kind="rgb24", width=3, height=2, frame_count=7)


@pytest.fixture
def movie(write):
    with hix.open(write(**PARAMS)) as m:
        yield m


def frames(indices):
    return np.stack([expected(i, **PARAMS) for i in indices]) if len(indices) else \
        np.empty((0, 2, 3, 3), np.uint8)


@pytest.mark.parametrize("index, frame", [(0, 0), (6, 6), (-1, 6), (-7, 0), (np.int64(3), 3), (np.uint8(2), 2)])
def test_single_frames_count_negative_indices_from_the_end(movie, index, frame):
    np.testing.assert_array_equal(movie[index], expected(frame, **PARAMS))
    np.testing.assert_array_equal(movie.read(index), expected(frame, **PARAMS))


@pytest.mark.parametrize("key", [slice(None), slice(2, 5), slice(1, None, 2), slice(None, None, -1),
                                 slice(-3, None), slice(5, 2, -2), slice(4, 4), slice(-100, 100)])
def test_slices_stack_the_frames_they_choose(movie, key):
    got = movie[key]
    want = frames(range(7)[key])
    assert got.shape == want.shape and got.dtype == np.uint8
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("key, chosen", [
    ([3, 6, 0], [3, 6, 0]),
    ([-1, -7, 2, 2], [6, 0, 2, 2]),
    (np.array([5, 1], dtype=np.uint16), [5, 1]),
    ([], []),
    (np.array([True, False, False, True, False, False, True]), [0, 3, 6]),
    ([False] * 7, []),
])
def test_lists_and_masks_stack_the_frames_they_choose(movie, key, chosen):
    np.testing.assert_array_equal(movie[key], frames(chosen))


def test_a_2d_index_array_gives_frames_in_its_shape(movie):
    got = movie[np.array([[0, 1], [6, 5]])]
    assert got.shape == (2, 2, 2, 3, 3)
    np.testing.assert_array_equal(got[1, 0], expected(6, **PARAMS))


def test_index_tuples_index_within_the_frames(movie):
    np.testing.assert_array_equal(movie[4, 1, :, 0], expected(4, **PARAMS)[1, :, 0])
    np.testing.assert_array_equal(movie[1:3, 0, 2], frames([1, 2])[:, 0, 2])
    np.testing.assert_array_equal(movie[[6, 0], ..., 2], frames([6, 0])[..., 2])


def test_iteration_gives_every_frame_in_order(movie):
    got = list(movie)
    assert len(got) == 7
    np.testing.assert_array_equal(np.stack(got), frames(range(7)))


@pytest.mark.parametrize("key", [7, -8, 2**40, [0, 7], [-8], np.array([True] * 6),
                                 np.array([2**64 - 1], dtype=np.uint64),
                                 (0, np.array([2**64 - 1], dtype=np.uint64)),
                                 (slice(None), 0, np.array([3, 2**32 - 1], dtype=np.uint32))])
def test_frames_out_of_range_raise_index_error(movie, key):
    with pytest.raises(IndexError):
        movie[key]


def test_unsigned_indices_past_the_end_are_refused_where_numpy_wraps_them(movie):
    # numpy reads an unsigned 2**64 - 1 as -1, the last; an index past the end is refused here.
    a = np.asarray(movie)
    wrapped = np.array([2**64 - 1], np.uint64)
    np.testing.assert_array_equal(a[wrapped], a[[-1]])
    with pytest.raises(IndexError):
        movie[wrapped]
    with pytest.raises(IndexError):
        movie[0, :, wrapped]


# Keys for a movie of 20 frames of 48 x 64 (gray) or 6 frames of 5 x 7 x 3 (colour), each
# tried against np.asarray(m): the same shape, dtype and values, or the same exception.
RNG = np.random.default_rng(27)
GRAY_MOVIE = dict(kind="gray12", width=64, height=48, frame_count=20)
COLOUR_MOVIE = dict(kind="rgb48", width=7, height=5, frame_count=6)
FEW = np.zeros(20, bool)
FEW[[2, 11, 17]] = True
KEYS = {
    "gray": [
        # integers: Python, numpy, 0-d arrays; negative and out of range
        0, 19, -1, -20, 20, -21, 2**40, np.int64(3), np.uint8(2), np.int32(-2), np.array(4), np.array(-1),
        np.uint64(2**64 - 1),
        # slices, with steps, empty, beyond the ends, a zero step, and bad bounds
        slice(None), slice(2, 15, 3), slice(None, None, -1), slice(-3, None), slice(15, 2, -4), slice(4, 4),
        slice(-100, 100), slice(None, None, 0), slice(0.5, 2), slice(np.int64(1), np.uint8(9), np.int16(2)),
        # lists and arrays, 1-D and 2-D, repeated, negative, empty, out of range, of floats
        [3, 19, 0], [-1, -20, 2, 2], np.array([5, 1], np.uint16), [], np.array([], np.int64),
        np.array([[0, 1], [19, 5]]), np.array([[[7]]]), [20], [-21], np.array([2**63], np.uint64),
        [0.5], np.array([1.0]), [[0, 1], [2]], (3, 4),
        # boolean masks: on frames, of the wrong length, over frames and rows, over all, on rows alone
        FEW, ~FEW, np.zeros(20, bool), np.ones(19, bool), list(FEW), RNG.random((20, 48)) < 0.1,
        RNG.random((20, 48, 64)) < 0.01, RNG.random((20, 47)) < 0.5, (slice(None), RNG.random(48) < 0.5),
        (slice(3, 6), RNG.random((48, 64)) < 0.2), (..., RNG.random(64) < 0.3),
        # Ellipsis and new axes
        ..., (...,), (..., 0), (0, ...), (..., None), (None, ..., None), (..., ...), None, (None,), (None, 0),
        (0, None, 1), (slice(None), None, [1, 2]), (None, None, 3, None),
        # booleans as scalars: new axes of length 1 or 0
        True, False, np.True_, np.False_, (True, 0), (0, False), (True, True, 5), (None, np.False_, [1, 2]),
        # integers within frames
        (4, 1), (4, 1, 63), (4, 48), (-1, -48, -64), (4, 1, 64), (0, 0, 0, 0), (), (slice(1, 3), 0, 2),
        (4, slice(None, None, -5), 3),
        # advanced indices together: broadcast, and placed as numpy places them
        ([0, 1], [3, 4]), ([0, 1], slice(None), [3, 4]), (np.array([[0, 1], [2, 3]]), [0, 1]),
        (0, slice(None), [1, 2]), (slice(None), 0, [1, 2]), (slice(2, 8), [1, 2], [3, 4]), ([1, 2], [[3], [4]]),
        ([1, 2], [1, 2, 3]), (FEW, [1, 2, 3]), (FEW, [1, 2]), (FEW, slice(None), [5, 6, 7]),
        ([[1], [2]], slice(1, 4), [[0, 1, 2]]), ([3, 3, -1], ..., [0, 63, -64]), (np.array(2), slice(None), [1]),
        (None, [0, 19], None, [5, 6]), ([0, 1], np.array(1), slice(None)), (2, [1, 47], 3),
        ([19], [48], [0]), ([0, 1], [3, 4], [5, 6], [7, 8]),
        # other types
        1.0, "1", {}, object(), (0, 1.5), (0, "a"),
    ],
    "colour": [
        0, -6, 6, (1, 2, 3, 0), (1, 2, 3), (..., 0), (..., [2, 0]), ([0, 5], ..., [2, 0]), (slice(None), 1, 2, 1),
        ([1, 2], slice(None), slice(None), [0, 1]), (None, -1, ..., None, 2), (0, 0, 0, 0, 0),
        (np.array([True] * 3 + [False] * 3), 0), (RNG.random((6, 5, 7)) < 0.2), (slice(None), RNG.random((5, 7, 3)) < 0.1),
        (True, [1, 3], 4), (5, slice(None, None, 2), [6, 0], [1, 2]),
    ],
}
TABLE = [(name, key) for name in KEYS for key in KEYS[name]]


class Recorder:
    """The movie's handle, recording the frames each read asks it for."""

    def __init__(self, handle):
        self.handle, self.frames = handle, []

    def __getattr__(self, name):
        return getattr(self.handle, name)

    def read(self, index, *args):
        self.frames.append(index)
        return self.handle.read(index, *args)

    def read_frames(self, indices, *args):
        self.frames += list(indices)
        return self.handle.read_frames(indices, *args)


@pytest.fixture(scope="module")
def table_movies(tmp_path_factory):
    import hix_testkit as tk
    folder = tmp_path_factory.mktemp("table")
    movies = {}
    for name, params in (("gray", GRAY_MOVIE), ("colour", COLOUR_MOVIE)):
        path = folder / f"{name}.cine"
        assert tk.write(str(path), **params)
        movies[name] = hix.open(path)
    yield movies
    for m in movies.values():
        m.close()


def numpy_result(a, key):
    try:
        return a[key], None
    except Exception as e:  # noqa: BLE001 - whatever numpy raises, the movie must raise
        return None, e


@pytest.mark.parametrize("name, key", TABLE, ids=[f"{n}-{k}" for k, (n, _) in enumerate(TABLE)])
def test_indexing_gives_what_numpy_gives_for_the_whole_movie(table_movies, name, key):
    m = table_movies[name]
    a = np.asarray(m)
    want, refused = numpy_result(a, key)
    recorder = Recorder(m._handle)
    m._handle = recorder
    try:
        if refused is not None:
            with pytest.raises(type(refused)):
                m[key]
            assert recorder.frames == [], "a refused key read frames"
            return
        got = m[key]
        read = list(recorder.frames)
        recorder.frames.clear()
        again = m.read(key)
    finally:
        m._handle = recorder.handle
    assert type(got) is type(want)
    assert np.shape(got) == np.shape(want) and got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(again, want)
    # Only the frames the result takes anything from: each once, or as often as the key names it
    # when nothing else is asked of the frames.
    numbers = np.broadcast_to(np.arange(len(m)).reshape((-1,) + (1,) * len(m.frame_shape)), m.shape)
    needed = np.unique(numbers[key]).tolist()
    assert sorted(set(read)) == needed
    if len(read) > len(needed):
        assert sorted(read) == sorted(numbers[key].reshape(len(read), -1)[:, 0].tolist())


def test_keys_of_the_table_choose_few_frames_and_read_only_those(table_movies):
    # The table's check of the frames read must be able to fail: a key of two frames reads two.
    m = table_movies["gray"]
    recorder = Recorder(m._handle)
    m._handle = recorder
    try:
        m[[0, 1], [3, 4]]
        m[FEW, 0, 0]
        m[::7, ..., None]
        m[[5, 3, 5], 0]
        m[[5, 3, 5]]
    finally:
        m._handle = recorder.handle
    assert recorder.frames == [0, 1, 2, 11, 17, 0, 7, 14, 3, 5, 5, 3, 5]


@pytest.mark.parametrize("key", [True, np.True_, False])
def test_read_into_takes_no_boolean_for_a_frame(movie, key):
    # m[True] is a new axis, as numpy has it; read_into has no axis to add, and frame 1 is not True.
    out = np.zeros(movie.frame_shape, movie.dtype)
    with pytest.raises(TypeError, match="bool"):
        movie.read_into(key, out)
    assert not out.any()
