"""Movies for the tests, written by the shared C++ movie writer (hix_testkit),
and the frames they must give, from the shared frame reference."""
import itertools

import numpy as np
import pytest

import hix_testkit as tk

KINDS = [k["name"] for k in tk.kinds()]


@pytest.fixture
def write(tmp_path):
    """write(**params) writes a movie from writer parameters and returns its path."""
    names = itertools.count()

    def write(**params):
        path = tmp_path / f"movie{next(names)}.cine"
        assert tk.write(str(path), **params), f"the writer could not write {path}"
        return path

    return write


def expected(frame, depth="full", order="rgb", **params):
    """Frame `frame` of the movie from params, as the module must give it.

    The reference gives the bytes; the writer says how many samples a pixel
    holds and how wide a sample is.  Rows are top first; the three samples of
    a colour pixel are stored blue, green, red.
    """
    d = tk.describe(**params)
    h, w, samples = max(d["height"], 0), max(d["width"], 0), d["samples"]
    if depth == 8:
        raw, dtype = tk.delivered_frame(frame, **params), np.uint8
    else:
        raw = tk.full_frame(frame, **params)
        dtype = np.uint16 if d["sample_bytes"] == 2 else np.uint8
    a = np.frombuffer(raw, dtype).reshape(h, w, samples)
    if depth == 16:
        a = a.astype(np.uint16)
    if order == "rgb" and samples == 3:
        a = a[..., ::-1]
    return np.ascontiguousarray(a[..., 0] if samples == 1 else a)
