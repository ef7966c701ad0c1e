"""read_into fills a caller's array in place, and refuses one it cannot fill."""
import numpy as np
import pytest

import hix
from conftest import expected

GRAY = dict(kind="gray12", width=5, height=3, frame_count=2)
COLOUR = dict(kind="rgb48", width=5, height=3, frame_count=2)


@pytest.mark.parametrize("params, depth, order, dtype", [
    (GRAY, "full", "rgb", np.uint16),
    (GRAY, 8, "rgb", np.uint8),
    (COLOUR, "full", "rgb", np.uint16),
    (COLOUR, "full", "bgr", np.uint16),
    (COLOUR, 8, "rgb", np.uint8),
    (dict(kind="rgb24", width=5, height=3, frame_count=2), 16, "rgb", np.uint16),
])
def test_fills_the_callers_array_in_place(write, params, depth, order, dtype):
    with hix.open(write(**params)) as m:
        out = np.full(m.frame_shape, 7, dtype)
        assert m.read_into(-1, out, depth=depth, order=order) is out
        np.testing.assert_array_equal(out, expected(1, depth, order, **params))


def refusals(shape):
    c = np.zeros(shape, np.uint16)
    wide = np.zeros(shape[:-1] + (shape[-1] * 2,), np.uint16)
    read_only = np.zeros(shape, np.uint16)
    read_only.flags.writeable = False
    return [
        (TypeError, "numpy array", c.tolist()),
        (TypeError, "numpy array", bytearray(c.nbytes)),
        (TypeError, "dtype", c.astype(np.uint8)),
        (TypeError, "dtype", c.astype(np.int16)),
        (TypeError, "dtype", c.astype(">u2")),
        (TypeError, "dtype", c.astype(np.float32)),
        (ValueError, "shape", c.T.copy()),
        (ValueError, "shape", c.reshape(-1)),
        (ValueError, "shape", c[None]),
        (ValueError, "shape", np.zeros(shape[:-1] + (shape[-1] + 1,), np.uint16)),
        (ValueError, "contiguous", np.asfortranarray(c)),
        (ValueError, "contiguous", wide[..., ::2]),
        (ValueError, "read-only", read_only),
    ]


@pytest.mark.parametrize("case", range(len(refusals((3, 5)))))
def test_refuses_an_array_it_cannot_fill_and_leaves_it_alone(write, case):
    with hix.open(write(**GRAY)) as m:
        error, words, out = refusals(m.frame_shape)[case]
        before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
        with pytest.raises(error, match=words):
            m.read_into(0, out)
        if before is not None:
            np.testing.assert_array_equal(out, before)


def test_the_dtype_follows_the_depth(write):
    with hix.open(write(**GRAY)) as m:
        with pytest.raises(TypeError, match="uint8"):
            m.read_into(0, np.zeros(m.frame_shape, np.uint16), depth=8)
        with pytest.raises(TypeError, match="uint16"):
            m.read_into(0, np.zeros(m.frame_shape, np.uint8))


@pytest.mark.parametrize("index", [2, -3])
def test_an_index_out_of_range_is_refused(write, index):
    with hix.open(write(**GRAY)) as m, pytest.raises(IndexError):
        m.read_into(index, np.zeros(m.frame_shape, np.uint16))


@pytest.mark.parametrize("key, chosen", [(slice(None, None, -1), [1, 0]), ([1, 1, -2], [1, 1, 0]),
                                         (np.array([False, True]), [1]), ([], [])])
def test_fills_a_stack_for_a_slice_a_list_or_a_mask(write, key, chosen):
    with hix.open(write(**COLOUR)) as m:
        out = np.zeros((len(chosen),) + m.frame_shape, m.dtype)
        assert m.read_into(key, out) is out
        want = [expected(f, **COLOUR) for f in chosen]
        np.testing.assert_array_equal(out, np.stack(want) if want else out)


@pytest.mark.parametrize("key, shape", [([0, 1], (3, 3, 5, 3)), ([0, 1], (3, 5, 3)), (slice(1), (2, 3, 5, 3))])
def test_refuses_a_stack_of_the_wrong_count(write, key, shape):
    with hix.open(write(**COLOUR)) as m:
        out = np.zeros(shape, m.dtype)
        with pytest.raises(ValueError, match="shape"):
            m.read_into(key, out)
        assert not out.any()
