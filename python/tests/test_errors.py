"""Files refused with their reasons, damaged frames, system errors and closed movies."""
import errno
import os
import pickle
import threading

import numpy as np
import pytest

import hix
import hix_testkit as tk
from conftest import expected


def cut(path, size):
    os.truncate(path, size)
    return path


# The tests' one table of files the reader must refuse (two faults in some: the first checked is
# the reason), and the paths that are not regular files.
def written(data):
    def make(w, tmp):
        path = tmp / "refused.cine"
        path.write_bytes(data)
        return path
    return make


REFUSALS = [(name, reason, written(data)) for name, reason, data in tk.refusals()] + [
    ("a folder", "not_regular", lambda w, tmp: tmp),
    ("a FIFO without a writer", "not_regular", lambda w, tmp: (os.mkfifo(tmp / "fifo"), tmp / "fifo")[1]),
]


@pytest.mark.parametrize("name, reason, make", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refused_file_raises_not_a_movie_with_its_reason(write, tmp_path, name, reason, make):
    path = make(write, tmp_path)
    with pytest.raises(hix.NotAMovie) as caught:
        hix.open(path)
    e = caught.value
    assert isinstance(e, hix.Error)
    assert e.reason == reason
    assert e.path == str(path)
    assert str(e).startswith(f"{path}: ") and e.message in str(e)


@pytest.mark.parametrize("make, error, number", [
    (lambda tmp: tmp / "missing.cine", FileNotFoundError, errno.ENOENT),
    (lambda tmp: (tmp / "file").write_bytes(b"") or tmp / "file" / "movie.cine", NotADirectoryError, errno.ENOTDIR),
    (lambda tmp: tmp / ("x" * 300), OSError, errno.ENAMETOOLONG),
])
def test_a_file_that_cannot_be_opened_raises_os_error_with_errno(tmp_path, make, error, number):
    path = make(tmp_path)
    with pytest.raises(error) as caught:
        hix.open(path)
    assert caught.value.errno == number
    assert caught.value.filename == str(path)


def test_paths_may_be_str_bytes_or_path_like_but_hold_no_null(write):
    path = write(kind="gray8")
    for p in (path, str(path), os.fsencode(path)):
        with hix.open(p) as m:
            assert m.path == str(path)
    with pytest.raises(ValueError, match="null"):
        hix.open(str(path) + "\0.cine")


PARAMS = dict(kind="gray12", width=6, height=4, frame_count=3)


@pytest.mark.parametrize("cut_after, reason", [
    (4, "damaged_block"),  # inside the last frame block's 8-byte annotation
    (9, "rows_outside"),   # one byte into its rows
])
def test_a_damaged_frame_raises_with_its_index_and_reason(write, cut_after, reason):
    path = cut(write(**PARAMS), tk.layout(**PARAMS)["frame_offsets"][2] + cut_after)
    with hix.open(path) as m:
        assert m.present().tolist() == [True, True, False]
        for read in (lambda: m[2], lambda: m[-1], lambda: m[0:3], lambda: list(m),
                     lambda: m.read_into(2, np.zeros(m.frame_shape, m.dtype)),
                     lambda: m.read_into([0, 2], np.zeros((2,) + m.frame_shape, m.dtype))):
            with pytest.raises(hix.DamagedFrame) as caught:
                read()
            e = caught.value
            assert (e.index, e.reason, e.path) == (2, reason, str(path))
            assert isinstance(e, hix.Error)
            assert str(e).startswith(f"{path}: frame 2: ")
        # The frames the file holds still read, and a mask of them reads them all.
        np.testing.assert_array_equal(m[m.present()], np.stack([expected(f, **PARAMS) for f in (0, 1)]))


def test_frames_whose_annotation_is_too_small_are_damaged(write):
    with hix.open(write(annotation_size=4, **PARAMS)) as m:
        assert not m.present().any()
        with pytest.raises(hix.DamagedFrame, match="frame 1") as caught:
            m[1:]
        assert caught.value.reason == "damaged_block"


def test_exceptions_survive_pickling():
    for e in (hix.NotAMovie("header_cut", "cut short", "/a.cine"),
              hix.DamagedFrame("rows_outside", "rows run past", "/b.cine", 7)):
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is type(e) and str(back) == str(e) and back.reason == e.reason
        assert getattr(back, "index", None) == getattr(e, "index", None)


def test_a_closed_movie_refuses_to_read_but_still_describes_itself(write):
    path = write(**PARAMS)
    with hix.open(path) as m:
        pass
    assert m.closed
    for read in (lambda: m[0], lambda: m[:], lambda: next(iter(m)), m.present,
                 lambda: m.read_into(0, np.zeros(m.frame_shape, m.dtype))):
        with pytest.raises(ValueError, match="closed"):
            read()
    m.close()  # closing again does nothing
    assert len(m) == 3 and m.shape == (3, 4, 6) and m.info["width"] == 6
    assert "closed" in repr(m)


def test_a_movie_closes_when_it_goes(write):
    path = write(**PARAMS)
    fd_dir = "/proc/self/fd"
    before = len(os.listdir(fd_dir))
    for _ in range(50):
        hix.open(path)[0]
    assert len(os.listdir(fd_dir)) == before
