"""Every stored kind of the writer's catalogue, against the reference's frames."""
import numpy as np
import pytest

import hix
import hix_testkit as tk
from conftest import KINDS, expected

# Odd widths, and a height that differs, so a flipped or transposed frame shows.
# 1001 pixels of 3 samples are read straight into place, narrower rows through a batch.
WIDTHS = (3, 1001)


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_at_every_depth_and_order(write, kind):
    for width in WIDTHS:
        params = dict(kind=kind, width=width, height=5, frame_count=3)
        with hix.open(write(**params)) as m:
            for depth in ("full", 8, 16):
                for order in ("rgb", "bgr"):
                    for f in (0, 2):
                        want = expected(f, depth, order, **params)
                        got = m.read(f, depth=depth, order=order)
                        assert got.dtype == want.dtype and got.shape == want.shape, (width, depth, order)
                        assert got.flags.c_contiguous
                        np.testing.assert_array_equal(got, want, err_msg=f"{width=} {depth=} {order=} frame {f}")
            # Indexing and iteration give the movie's defaults: full depth, RGB.
            np.testing.assert_array_equal(m[1], expected(1, **params))
            assert [f.tobytes() for f in m] == [expected(f, **params).tobytes() for f in range(3)]


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_describes_itself(write, kind):
    params = dict(kind=kind, width=7, height=2, frame_count=4, frame_rate=2500, saturation=-2,
                  gamma=3, brightness=-4, contrast=5, first_image_number=-3)
    d = tk.describe(**params)
    with hix.open(write(**params)) as m:
        raw = d["compression"] == 2
        want = dict(width=7, height=2, frame_count=4, frame_rate=2500, pixel_bits=d["pixel_bits"],
                    sample_bits=d["sample_bits"], colours=3 if raw or d["samples"] == 3 else 1,
                    compression=d["cfa_code"] + 1 if raw else d["compression"],
                    cfa=d["cfa_code"] if raw else None, saturation=-2, gamma=3, brightness=-4, contrast=5,
                    first_image_number=-3, trigger_time=None)
        assert m.info == dict(want, channels=want["colours"])  # channels: the deprecated name
        assert {k: getattr(m, k) for k in want} == want
        assert m.frame_shape == ((2, 7) if d["samples"] == 1 else (2, 7, d["samples"]))
        assert m.shape == (4,) + m.frame_shape and m.ndim == len(m.shape)
        assert m.dtype == (np.uint16 if d["sample_bytes"] == 2 else np.uint8)
        assert len(m) == m.frame_count == 4


def test_raw_mosaics_come_out_as_stored_samples(write):
    params = dict(kind="raw12", width=4, height=6, frame_count=1, cfa_code=3)
    with hix.open(write(**params)) as m:
        assert m.shape == (1, 6, 4) and m.cfa == 3 and m.compression == 4 and m.colours == 3
        with pytest.warns(DeprecationWarning, match="colours"):
            assert m.channels == 3
        np.testing.assert_array_equal(m[0], expected(0, **params))


def test_open_sets_the_depth_and_order_of_indexing(write):
    params = dict(kind="rgb48", width=5, height=3, frame_count=3)
    path = write(**params)
    with hix.open(path, depth=8, order="bgr") as m:
        assert m.dtype == np.uint8
        np.testing.assert_array_equal(m[2], expected(2, 8, "bgr", **params))
        np.testing.assert_array_equal(m[1:], np.stack([expected(f, 8, "bgr", **params) for f in (1, 2)]))
        # read() may still ask for something else.
        np.testing.assert_array_equal(m.read(0, depth="full", order="rgb"), expected(0, **params))
    with hix.open(path, depth=16) as m:
        assert m.dtype == np.uint16


@pytest.mark.parametrize("bad", [dict(depth=12), dict(depth="8"), dict(depth=8.0), dict(order="RGB")])
def test_unknown_depths_and_orders_are_refused(write, bad):
    path = write(kind="gray8")
    with pytest.raises(ValueError):
        hix.open(path, **bad)
    with hix.open(path) as m:
        with pytest.raises(ValueError):
            m.read(0, **bad)
        with pytest.raises(ValueError):
            m.read_into(0, np.empty(m.frame_shape, np.uint8), **bad)


def test_frames_without_pixels_are_empty_arrays(write):
    with hix.open(write(kind="gray12", width=0, height=3, frame_count=2)) as m:
        assert m.shape == (2, 3, 0)
        assert m[1].shape == (3, 0) and m[:].shape == (2, 3, 0)
        assert m.present().tolist() == [True, True]


@pytest.mark.parametrize("kind", ["rgb24", "rgb48"])
def test_rgb_order_at_every_width_the_vector_exchanges_split(write, kind):
    # Rows of 1 to 44 pixels: the reader's vector exchanges and what they leave over, at every split.
    for width in range(1, 45):
        params = dict(kind=kind, width=width, height=2, frame_count=1)
        with hix.open(write(**params)) as m:
            np.testing.assert_array_equal(m[0], expected(0, **params), err_msg=f"width {width}")
