"""Indexing a movie as numpy indexes the array of all its frames, reading only the frames chosen.

A key is taken apart into what it asks of the frames axis (an integer, a
slice, an integer array, or a boolean mask whose first axis is the frames')
and the rest.  Only the frames that part chooses are read, each once, into
a stack; the key is then applied to the stack by numpy itself, with its
frames part rewritten to index the stack instead of the movie: an integer
stays an integer, a slice becomes the whole stack, an integer array an
array of the same shape into the stack, a mask the rows of the mask for the
frames read.  Each part keeps its kind, so numpy's rules for the rest hold
unchanged: how integer and boolean arrays broadcast together, where their
dimensions go when a slice separates them, new axes, Ellipsis, and a
boolean scalar as a new axis of length 1 (True) or 0 (False).

Before anything is read, the whole key is tried on a stand-in for the movie
that holds no memory (zero-byte elements, zero strides, and length 1 along
every axis a slice takes, where no slice can fail), so every key numpy
would refuse is refused the same way, with numpy's own exception and
message, and a refused key costs no read.
"""
import operator

import numpy as np
from numpy.lib.stride_tricks import as_strided

_NOTHING = np.empty(1, np.dtype("V0"))


def _stand_in(shape):
    """An array of the given shape that holds no memory: indexing it costs a loop over no bytes."""
    return as_strided(_NOTHING, shape=shape, strides=(0,) * len(shape))


def _axes_taken(entry):
    """How many axes of the array an entry of a key indexes, and the entry as an array when it is one."""
    if entry is None or entry is Ellipsis:
        return 0, None
    if isinstance(entry, slice):
        return 1, None
    if isinstance(entry, (bool, np.bool_)):
        return 0, None  # a boolean scalar is a 0-d mask: a new axis
    if isinstance(entry, (int, np.integer)):
        return 1, None
    if isinstance(entry, np.ndarray) or isinstance(entry, (list, tuple)):
        try:
            a = np.asarray(entry)
        except (ValueError, TypeError):
            return 1, None  # numpy refuses it; the stand-in says how
        if a.dtype == np.bool_:
            return a.ndim, a
        return 1, a
    try:
        operator.index(entry)
    except TypeError:
        return 1, None  # numpy refuses it; the stand-in says how
    return 1, None


def plan(key, shape):
    """What reading key from an array of this shape needs.

    Returns (frames, key_in_stack): frames is an int64 array of the frames
    to read, or an int for a single frame; key_in_stack takes the result
    from the stack of those frames (a stack of one when frames is an int),
    or is None when the frames read, in the shape of frames followed by a
    frame's, are the result.  Frames are distinct unless key_in_stack is
    None.  An empty result needs no frames: then frames is None and the
    second item is its shape.
    Raises what numpy raises for the key on an array of this shape (and
    IndexError for unsigned indices past the end, which numpy wraps).
    """
    entries = key if type(key) is tuple else (key,)
    taken = [_axes_taken(e) for e in entries]
    ndim = len(shape)
    explicit = sum(t for t, _ in taken)
    ellipses = sum(1 for e in entries if e is Ellipsis)
    # Which entry takes which axes, and how much of its axis each slice keeps; an Ellipsis takes
    # the axes the others leave, whole, as do the axes after the last entry.
    sliced = [False] * ndim
    kept = [None] * ndim
    first_axis = []
    axis = 0
    for e, (t, _) in zip(entries, taken):
        first_axis.append(axis)
        if e is Ellipsis and ellipses == 1:
            t = max(ndim - explicit, 0)
            for a in range(axis, min(axis + t, ndim)):
                sliced[a], kept[a] = True, shape[a]
        elif isinstance(e, slice) and axis < ndim:
            sliced[axis] = True
            try:
                kept[axis] = len(range(shape[axis])[e])
            except (TypeError, ValueError):
                kept[axis] = 1  # a bad slice, which the stand-in refuses as numpy does
        axis += t
    for a in range(axis, ndim):
        sliced[a], kept[a] = True, shape[a]
    # numpy's own verdict on the key, on a stand-in of no memory.  A slice never fails on any
    # length, so its axes are cut to one (not to none: numpy does not check an index whose
    # result would be empty).
    _stand_in(tuple(min(d, 1) if s else d for d, s in zip(shape, sliced)))[key]
    # Where numpy takes an unsigned index as the signed one of the same bits (2**64 - 1 as -1,
    # the last), it is refused as the index past the end that it is.
    for k, (t, a) in enumerate(taken):
        if a is not None and a.dtype.kind == "u" and a.size and first_axis[k] < ndim:
            length = shape[first_axis[k]]
            if int(a.max()) >= length:
                raise IndexError(f"index {int(a.max())} is out of bounds for axis {first_axis[k]} "
                                 f"with size {length}")
    # A result with nothing in it needs no frame; its shape is the stand-in's at full size, which
    # costs nothing when empty.  It is empty when a slice keeps nothing, or an array index (a
    # boolean scalar counted as one) holds none: broadcast, the others cannot make it longer.
    if 0 in kept or any(e is False or e is np.False_ or (a is not None and not (a.any() if a.dtype == np.bool_ else a.size))
                        for e, (_, a) in zip(entries, taken)):
        return None, _stand_in(shape)[key].shape

    count = shape[0]
    frames_entry = None
    for k, (e, (t, a)) in enumerate(zip(entries, taken)):
        if first_axis[k] == 0 and t > 0:
            if e is not Ellipsis:
                frames_entry = k
            break
    rest = list(entries)
    if frames_entry is None:  # the frames axis is sliced whole, by an Ellipsis or by nothing
        return np.arange(count, dtype=np.int64), tuple(rest)
    e, (t, a) = entries[frames_entry], taken[frames_entry]
    if isinstance(e, slice):
        rest[frames_entry] = slice(None)
        return np.arange(*e.indices(count), dtype=np.int64), tuple(rest)
    if a is None or a.ndim == 0:  # an integer, checked in range by the stand-in
        i = operator.index(e if a is None else a[()])
        rest[frames_entry] = 0
        return i + count if i < 0 else i, tuple(rest)
    # Nothing but whole axes after the frames: the frames read in the key's order are the result.
    alone = all(r is Ellipsis for r in rest[:frames_entry]) and \
        all(isinstance(r, slice) and r == slice(None) or r is Ellipsis for r in rest[frames_entry + 1:])
    if a.dtype == np.bool_:
        chosen = np.flatnonzero(a.reshape(count, -1).any(axis=1)).astype(np.int64)
        if a.ndim == 1 and alone:
            return chosen, None
        rest[frames_entry] = a[chosen]
        return chosen, tuple(rest)
    # Integers in range, as the stand-in found; an empty list is an integer array too.
    wanted = a.astype(np.int64)
    wanted = np.where(wanted < 0, wanted + count, wanted)
    if alone:  # a frame asked for twice is read twice, which costs what copying it would
        return wanted, None
    frames, inverse = np.unique(wanted, return_inverse=True)
    rest[frames_entry] = inverse.reshape(a.shape)
    return frames, tuple(rest)
