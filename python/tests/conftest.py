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

    The reference gives the bytes of the frame in the reader's form; the
    writer says how many samples a pixel holds.  Rows are top first.
    """
    d = tk.describe(**params)
    h, w, samples = max(d["height"], 0), max(d["width"], 0), d["samples"]
    dtype = {8: np.uint8, 16: np.uint16}.get(depth, np.uint16 if d["sample_bytes"] == 2 else np.uint8)
    raw = tk.frame_in_form(frame, str(depth), order == "rgb", **params)
    a = np.frombuffer(raw, dtype).reshape(h, w, samples)
    return np.ascontiguousarray(a[..., 0] if samples == 1 else a)
