"""Cine raw movies from Phantom high-speed cameras as numpy arrays.

    import hix
    with hix.open("shot.cine") as m:
        print(m.shape, len(m), m.dtype)   # (800, 1280) 1000 uint16
        first = m[0]                      # one frame: (H, W), or (H, W, 3) for colour
        clip = m[100:200:2]               # frames stacked: (50, H, W)
        mean = m[:].mean(axis=0)

Frames come at full depth: the stored samples unreduced, uint16 for 10- to
16-bit samples and uint8 for 8-bit ones, rows top first.  Colour frames come
in RGB order unless ``order="bgr"`` asks for the stored blue, green, red.
Raw sensor mosaics come out as they are stored, one sample a pixel in an
(H, W) array, with ``cfa`` giving the colour filter code.

A Movie is for one thread at a time, as a handle of the C library is: open
the movie once in each thread.  Frames are read with the GIL released, so
threads reading movies of their own run in parallel; a second thread that
uses a Movie while another reads it gets a RuntimeError, never a wrong
frame.

Errors: ``OSError`` (with the system's errno) when the file cannot be
opened; ``NotAMovie`` when it opens but is not a movie the reader accepts;
``DamagedFrame`` when the file does not hold a frame whole; ``IndexError``
for frames out of range; ``ValueError`` for a closed movie.  ``NotAMovie``
and ``DamagedFrame`` derive from ``Error`` and carry ``reason`` and ``path``.
"""

import operator
import os

import numpy as np

from . import _hix
from ._errors import DamagedFrame, Error, NotAMovie

__all__ = ["open", "Movie", "Error", "NotAMovie", "DamagedFrame"]

#: The version of the reader library this module is built on.
__version__ = _hix.version

_DEPTH_CODES = {"full": 0, 8: 8, 16: 16}
_ORDERS = ("rgb", "bgr")


def _depth_code(depth):
    # 8.0 and True compare equal to numbers in the table: only ints and "full" are depths.
    if isinstance(depth, (str, int)) and not isinstance(depth, bool) and depth in _DEPTH_CODES:
        return _DEPTH_CODES[depth]
    raise ValueError(f"depth is 'full', 8 or 16, not {depth!r}")


def _order_is_rgb(order):
    if order not in _ORDERS:
        raise ValueError(f"order is 'rgb' or 'bgr', not {order!r}")
    return order == "rgb"


def open(path, *, depth="full", order="rgb"):  # noqa: A001 - the module's own open, as in gzip
    """Opens the movie at path and returns a Movie.

    Args:
        path: a str, bytes or os.PathLike path.
        depth: the depth of the frames that indexing, iteration and read()
            give when they are not told otherwise: ``"full"`` (the stored
            samples: uint16 for 10- to 16-bit samples, uint8 for 8-bit),
            ``8`` (uint8, as the C library's hix_read delivers them to a
            host: 16-bit samples shifted down by their significant bits,
            saturating at 255) or ``16`` (uint16 always; 8-bit samples keep
            their values).
        order: ``"rgb"`` (the default) or ``"bgr"``, the order of the three
            samples of a colour pixel; files store blue, green, red.

    Use it as a context manager, or call close():

        with hix.open("shot.cine") as m:
            frame = m[-1]

    Raises:
        OSError: the file cannot be opened (FileNotFoundError,
            PermissionError, ...), with the system's errno.
        NotAMovie: the file is not a movie the reader accepts; its reason
            says why (e.g. "not_a_movie", "header_cut", "table_cut").
        ValueError: a bad depth or order, or a path holding a null byte.
    """
    return Movie(path, depth=depth, order=order)


def _property(name, doc):
    return property(lambda self: self._info[name], doc=doc)


class Movie:
    """An open movie: a sequence of frames as numpy arrays.

    ``len(m)`` is the frame count.  ``m[i]`` is frame i (negative indices
    count from the end); ``m[a:b:c]``, ``m[[3, 7, 11]]`` and a boolean mask
    such as ``m[m.present()]`` give the frames stacked along a new first
    axis; ``m[i, rows, columns]`` indexes within the frames read.  Iterating
    gives each frame in turn.

    Frames have shape ``m.shape``: (height, width) for one sample a pixel
    (gray, or a raw mosaic), (height, width, 3) for colour; their dtype is
    ``m.dtype``.  Rows are top first.

    Use a Movie from one thread at a time; see the module's documentation.
    """

    __slots__ = ("_handle", "_info", "_path", "_depth", "_rgb", "_shape", "_dtypes", "_count")

    def __init__(self, path, *, depth="full", order="rgb"):
        self._depth = _depth_code(depth)
        self._rgb = _order_is_rgb(order)
        fspath = os.fspath(path)
        self._path = os.fsdecode(fspath)
        self._handle = _hix.Handle(fspath, os.fsencode(fspath), self._path)
        self._info = self._handle.properties()
        self._count = self._info["frame_count"]
        h = max(self._info["height"], 0)
        w = max(self._info["width"], 0)
        samples = self._info["samples"]
        self._shape = (h, w) if samples == 1 else (h, w, samples)
        stored = np.dtype(np.uint16 if self._info["sample_bytes"] == 2 else np.uint8)
        self._dtypes = {0: stored, 8: np.dtype(np.uint8), 16: np.dtype(np.uint16)}

    # Properties -----------------------------------------------------------

    width = _property("width", "Pixels per row.")
    height = _property("height", "Rows per frame.")
    frame_count = _property("frame_count", "Frames in the movie, as len(m).")
    frame_rate = _property("frame_rate", "Frames per second, as the camera recorded.")
    pixel_bits = _property(
        "pixel_bits",
        "Significant bits per stored pixel, as hix_info reports: 8, 10, 12, 14 or 16 "
        "for one sample, 24 for 8-bit colour, 36 for plain 48-bit colour, 48 for raw 48-bit.")
    sample_bits = _property("sample_bits", "Significant bits of one stored sample: 8, 10, 12, 14 or 16.")
    channels = _property(
        "channels",
        "Colour channels of the picture, as hix_info reports: 1 for gray, 3 for colour "
        "and for raw mosaics (whose frames still hold one sample a pixel: see shape).")
    compression = _property(
        "compression",
        "As hix_info reports: 0 plain pixels; for a raw mosaic the colour filter code "
        "plus one; other codes as stored.")
    saturation = _property("saturation", "Saturation setting, as the camera recorded.")
    gamma = _property("gamma", "Gamma setting, as the camera recorded.")
    brightness = _property("brightness", "Brightness setting, as the camera recorded.")
    contrast = _property("contrast", "Contrast setting, as the camera recorded.")

    @property
    def cfa(self):
        """A raw mosaic's colour filter code (1 to 255), or None for other movies."""
        return self._info["cfa"]

    @property
    def path(self):
        """The path the movie was opened from, as a str."""
        return self._path

    @property
    def info(self):
        """All the properties above as a new dict."""
        keys = ("width", "height", "frame_count", "frame_rate", "pixel_bits", "sample_bits", "channels",
                "compression", "cfa", "saturation", "gamma", "brightness", "contrast")
        return {k: self._info[k] for k in keys}

    @property
    def shape(self):
        """The numpy shape of one frame: (height, width) or (height, width, 3)."""
        return self._shape

    @property
    def dtype(self):
        """The numpy dtype of the frames at the movie's depth."""
        return self._dtypes[self._depth]

    @property
    def closed(self):
        """True once close() has been called."""
        return self._handle.closed

    # Reading --------------------------------------------------------------

    def __len__(self):
        return self._count

    def __getitem__(self, key):
        # One frame by a plain int, the commonest call, straight to the handle.
        if type(key) is int and -self._count <= key < self._count:
            return self._handle.read(key + self._count if key < 0 else key, self._depth, self._rgb)
        return self._get(key, self._depth, self._rgb)

    def __iter__(self):
        handle, depth, rgb = self._handle, self._depth, self._rgb
        for i in range(len(self)):
            yield handle.read(i, depth, rgb)

    def read(self, key, *, depth=None, order=None):
        """Frame ``key`` as a new array, or frames stacked when key is a slice or a list.

        ``key`` is anything ``m[key]`` takes.  ``depth`` and ``order`` are as
        for hix.open and default to the movie's own.  At ``depth=8`` a frame
        is what the C library's hix_read delivers, in the same order of
        samples unless RGB is asked for.

        Raises:
            IndexError: a frame out of range.
            DamagedFrame: the file does not hold the frame whole.
            ValueError: the movie is closed, or depth is 8 for a movie whose
                16-bit samples hix_read delivers unreduced (raw 48-bit).
        """
        return self._get(key, self._depth if depth is None else _depth_code(depth),
                         self._rgb if order is None else _order_is_rgb(order))

    def read_into(self, key, out, *, depth=None, order=None):
        """Reads frame ``key`` into ``out`` in place and returns ``out``.

        ``out`` must be a writeable, C-contiguous numpy array of shape
        ``m.shape`` and of the dtype the depth gives (``m.dtype`` at the
        movie's depth); anything else is refused with TypeError (not an
        array, or the wrong dtype) or ValueError (wrong shape, not
        contiguous, read-only) before the file is touched.  No other copy
        of the frame is made.  ``depth`` and ``order`` are as for read().

        ``key`` may also be a slice, a list of indices or a boolean mask, as
        for ``m[key]``: ``out`` then has shape ``(count,) + m.shape`` and
        takes the frames chosen, all read with the GIL released once.  For
        small frames read by several threads this is much faster than a
        call a frame, since each call must take the GIL again.
        """
        if type(key) is int and depth is None and order is None and -self._count <= key < self._count:
            self._handle.read_into(key + self._count if key < 0 else key, out, self._depth, self._rgb)
            return out
        depth = self._depth if depth is None else _depth_code(depth)
        rgb = self._rgb if order is None else _order_is_rgb(order)
        if isinstance(key, (slice, list, np.ndarray)):
            idx = self._frame_indices(key)
            self._handle.read_frames_into(idx.ravel(), idx.shape, out, depth, rgb)
        else:
            self._handle.read_into(self._frame_index(key), out, depth, rgb)
        return out

    def present(self):
        """A boolean array, one entry a frame: True where the file holds the frame whole.

        Found without reading pixels (one small read a frame), so
        ``m[m.present()]`` reads only the frames that can be read.
        """
        return self._handle.present()

    def _frame_index(self, index):
        i = index if type(index) is int else operator.index(index)
        n = self._count
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError(f"frame {index} is out of range for a movie of {n} frames")
        return i

    def _frame_indices(self, key):
        n = len(self)
        if isinstance(key, slice):
            return np.arange(*key.indices(n), dtype=np.int64)
        keys = np.asarray(key)
        if keys.dtype == np.bool_:
            if keys.shape != (n,):
                raise IndexError(f"a boolean mask of shape {keys.shape} does not fit a movie of {n} frames")
            return np.flatnonzero(keys).astype(np.int64)
        if keys.size == 0:
            return np.zeros(keys.shape, dtype=np.int64)
        if keys.dtype.kind not in "iu":
            raise TypeError("frames are chosen by an integer, a slice, a list of integers or a boolean "
                            f"mask, not {type(key).__name__}")
        idx = keys.astype(np.int64)
        bad = (idx < -n) | (idx >= n)
        if bad.any():
            raise IndexError(f"frame {int(idx[bad].flat[0])} is out of range for a movie of {n} frames")
        return np.where(idx < 0, idx + n, idx)

    def _get(self, key, depth, rgb):
        if isinstance(key, tuple):
            if not key:
                return self._get(slice(None), depth, rgb)
            frames = self._get(key[0], depth, rgb)
            within = key[1:]
            if frames.ndim > len(self._shape):
                within = (slice(None),) * (frames.ndim - len(self._shape)) + within
            return frames[within]
        if not isinstance(key, (slice, list, np.ndarray)):
            try:
                i = operator.index(key)
            except TypeError:
                raise TypeError("frames are chosen by an integer, a slice, a list of integers or a "
                                f"boolean mask, not {type(key).__name__}") from None
            return self._handle.read(self._frame_index(i), depth, rgb)
        idx = self._frame_indices(key)
        frames = self._handle.read_frames(idx.ravel(), depth, rgb)
        return frames.reshape(idx.shape + frames.shape[1:])

    # Lifetime -------------------------------------------------------------

    def close(self):
        """Closes the file.  Reading afterwards raises ValueError; closing again does nothing."""
        self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed " if self.closed else ""
        return (f"<{state}hix.Movie {self._path!r}: {len(self)} frames of {self._shape}, "
                f"{self.sample_bits}-bit samples>")
