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
                                 np.array([2**64 - 1], dtype=np.uint64)])
def test_frames_out_of_range_raise_index_error(movie, key):
    with pytest.raises(IndexError):
        movie[key]


@pytest.mark.parametrize("key", [1.0, "1", [0.5], None])
def test_other_keys_raise_type_error(movie, key):
    with pytest.raises(TypeError):
        movie[key]
