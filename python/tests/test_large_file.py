"""A movie past 4 GiB, in a sparse file, read by index."""
import numpy as np
import pytest

import hix
import hix_testkit as tk
from conftest import expected

# The setup block past 2 GiB, the first frame past 4 GiB, the second near the start.
PARAMS = dict(bit_count=16, clr_important=4096, width=7, height=3, frame_count=2, frame_rate=2500,
              gamma=-3, setup_offset=3000000000, table_offset=3000001000,
              frame_offsets=[5000000000, 4000])


def test_frames_past_4_gib_read_by_index(tmp_path):
    path = tmp_path / "sparse.cine"
    if not tk.write(str(path), **PARAMS):
        pytest.skip(f"this file system cannot hold a sparse file of 5 GB at {path}")
    with hix.open(path) as m:
        assert (m.frame_rate, m.gamma, len(m)) == (2500, -3, 2)
        assert m.present().tolist() == [True, True]
        for index, frame in ((0, 0), (-1, 1), (-2, 0)):
            np.testing.assert_array_equal(m[index], expected(frame, **PARAMS))
        np.testing.assert_array_equal(m.read(0, depth=8), expected(0, 8, **PARAMS))
        np.testing.assert_array_equal(m[::-1], np.stack([expected(1, **PARAMS), expected(0, **PARAMS)]))
