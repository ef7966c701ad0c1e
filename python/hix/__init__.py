"""Cine raw movies from Phantom high-speed cameras as numpy arrays.

    import hix
    with hix.open("shot.cine") as m:
        print(m.shape, m.dtype)           # (1000, 800, 1280) uint16: frames, rows, columns
        first = m[0]                      # one frame: (H, W), or (H, W, 3) for colour
        clip = m[100:200:2]               # frames stacked: (50, H, W)
        means = [f.mean() for f in m]     # frame by frame: about 2 MiB of frames read at a time
        print(m.times[:3], m.trigger_time)

A Movie is an array of all its frames, read from the file only when asked
for: ``m[a:b]`` and ``np.asarray(m)`` load the frames they choose, so keep
them to what fits in memory.  For a whole movie that does not, go frame by
frame, let map_frames apply a function to each frame, or let Dask do it in
chunks, on threads or on a cluster:

    total = None
    for frame in m:                       # a batch of about 2 MiB of frames in memory at a time
        total = frame.astype(np.float64) if total is None else total + frame
    mean = total / len(m)

    means = m.map_frames(np.mean)                # a function of each frame, on threads
    mean = m.to_dask().mean(axis=0).compute()   # chunks of about 64 MiB, in parallel

Frames come at full depth: the stored samples unreduced, uint16 for 10- to
16-bit samples and uint8 for 8-bit ones, rows top first.  Colour frames come
in RGB order unless ``order="bgr"`` asks for the stored blue, green, red.
Raw sensor mosaics come out as they are stored, one sample a pixel in an
(H, W) array, with ``cfa`` giving the colour filter code.

A Movie is for one thread at a time, as a handle of the C library is: open
the movie once in each thread.  Frames are read with the GIL released, so
threads reading movies of their own run in parallel; a second thread that
uses a Movie while another reads it gets a RuntimeError, never a wrong
frame.  A Movie pickles and copies by its path: the copy opens the file
again, and refuses another movie at that path (see Movie.to_dask for what
is compared, and hix.open's worker_path for workers that find the file
at another path).

Errors: ``OSError`` (with the system's errno) when the file cannot be
opened; ``NotAMovie`` when it opens but is not a movie the reader accepts;
``DamagedFrame`` when the file does not hold a frame whole; ``IndexError``
for frames out of range; ``ValueError`` for a closed movie.  ``NotAMovie``
and ``DamagedFrame`` derive from ``Error`` and carry ``reason`` and ``path``.
"""

import datetime
import hashlib
import operator
import os
import sys
import warnings
from collections.abc import Mapping

import numpy as np

from . import _hix, _index
from ._errors import DamagedFrame, Error, NotAMovie

__all__ = ["open", "Movie", "Error", "NotAMovie", "DamagedFrame"]

#: The version of the reader library this module is built on.
__version__ = _hix.version

_DEPTH_CODES = {"full": _hix.FULL_DEPTH, 8: _hix.DEPTH_8, 16: _hix.DEPTH_16}
_ORDERS = ("rgb", "bgr")
_DAMAGED = ("raise", "zero")

# The header's properties: each is an attribute of a Movie and a key of its info.
_PROPERTIES = (
    ("width", "Pixels per row."),
    ("height", "Rows per frame."),
    ("frame_count", "Frames in the movie, as len(m)."),
    ("frame_rate", "Frames per second, as the camera recorded."),
    ("pixel_bits", "Significant bits per stored pixel, as hix_info reports: 8, 10, 12, 14 or 16 "
                   "for one sample, 24 for 8-bit colour, 36 for plain 48-bit colour, 48 for raw 48-bit."),
    ("sample_bits", "Significant bits of one stored sample: 8, 10, 12, 14 or 16."),
    ("colours", "Colours of the picture the movie shows, as hix_info's display bits say: 1 for gray, "
                "3 for colour and for raw mosaics (whose frames still hold one sample a pixel: the "
                "samples of a frame are frame_shape's)."),
    ("compression", "As hix_info reports: 0 plain pixels; for a raw mosaic the colour filter code "
                    "plus one; other codes as stored."),
    ("cfa", "A raw mosaic's colour filter code (1 to 255), or None for other movies."),
    ("saturation", "Saturation setting, as the camera recorded."),
    ("gamma", "Gamma setting, as the camera recorded."),
    ("brightness", "Brightness setting, as the camera recorded."),
    ("contrast", "Contrast setting, as the camera recorded."),
    ("first_image_number", "Frame 0's number relative to the trigger, whose frame is number 0: "
                           "negative when the recording starts before the trigger."),
)


def _depth_code(depth):
    # 8.0 and True compare equal to numbers in the table: only ints and "full" are depths.
    if isinstance(depth, (str, int)) and not isinstance(depth, bool) and depth in _DEPTH_CODES:
        return _DEPTH_CODES[depth]
    raise ValueError(f"depth is 'full', 8 or 16, not {depth!r}")


def _order_is_rgb(order):
    if order not in _ORDERS:
        raise ValueError(f"order is 'rgb' or 'bgr', not {order!r}")
    return order == "rgb"


def _zero_damaged(damaged):
    if damaged not in _DAMAGED:
        raise ValueError(f"damaged is 'raise' or 'zero', not {damaged!r}")
    return damaged == "zero"


# A movie's identity: what tells the movie a Movie has open from another file at its path, here or on
# another machine.  (size, mtime_ns, digest): the file's size and modification time, and the SHA-256 of
# the bytes that describe the movie (the headers, the setup fields read and the frame offset table, as
# the reader's description gives them).  Never the device or inode: each machine that mounts shared
# storage numbers them its own way.
_IDENTITY_PARTS = ("size", "modification time", "header or frame table")


def _time_unit(ns):
    """The coarsest unit, 1 ns to 1 s, that a modification time in ns is a whole number of."""
    unit = 1
    while unit < 10**9 and ns % (unit * 10) == 0:
        unit *= 10
    return unit


def _same_time(a, b):
    """Modification times in ns, equal as far as both filesystems keep them.

    Filesystems keep times to units of their own: whole seconds (squashfs
    and ISO images, ext3, some servers), microseconds, 100 ns (SMB), or
    ns, and a copy of a file on another keeps its time to that unit.  Two
    times are the same when they agree to the coarser of their units, as
    each time's trailing zeros show it (at most a second).
    """
    unit = max(_time_unit(a), _time_unit(b))
    return a // unit == b // unit


def _identity_differences(have, want):
    """The parts of identity have that are not those of want, by name; empty when it is the same movie."""
    if want is None or len(want) != 3:
        return list(_IDENTITY_PARTS)  # an identity of another kind, from another version of hix
    same = (have[0] == want[0], _same_time(have[1], want[1]), have[2] == want[2])
    return [name for name, ok in zip(_IDENTITY_PARTS, same) if not ok]


def _worker_name():
    """The address of the Dask worker this runs on, or None elsewhere."""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        return distributed.get_worker().address
    except (ValueError, AttributeError):
        return None


def _open_checked(path, identity, client_path=None, depth="full", order="rgb"):
    """The Movie at path, when it is the movie identity describes; the errors say where it was looked for."""
    where = _worker_name()
    on = f" on worker {where}" if where else ""
    opened_as = f" (the client opened {os.fsdecode(client_path)})" if client_path not in (None, path) else ""
    try:
        m = Movie(path, depth=depth, order=order)
    except FileNotFoundError as e:
        raise FileNotFoundError(e.errno, f"{e.strerror}{on}{opened_as}", os.fsdecode(path)) from None
    try:
        differ = _identity_differences(m._identity(), identity)
    except BaseException:
        m.close()
        raise
    if differ:
        m.close()
        parts = differ[0] if len(differ) == 1 else ", ".join(differ[:-1]) + " and " + differ[-1]
        raise Error("changed", f"is not the movie that was opened{opened_as}: its {parts} "
                    f"{'differs' if len(differ) == 1 else 'differ'}{on}", os.fsdecode(path))
    return m


def _worker_path_for(absolute, worker_path):
    """Where workers find the file the client has at absolute (bytes): worker_path, a path or a mapping of prefixes."""
    if worker_path is None:
        return absolute
    if isinstance(worker_path, Mapping):
        best = None
        for prefix, there in worker_path.items():
            prefix = os.fsencode(prefix).rstrip(b"/") or b"/"
            if absolute == prefix or absolute.startswith(prefix if prefix.endswith(b"/") else prefix + b"/"):
                if best is None or len(prefix) > len(best[0]):
                    best = (prefix, os.fsencode(there))
        if best is None:
            return absolute
        rest = absolute[len(best[0]):].lstrip(b"/")
        return os.path.join(best[1], rest) if rest else best[1]
    return os.fsencode(worker_path)


def open(path, *, depth="full", order="rgb", worker_path=None):  # noqa: A001 - the module's own open, as in gzip
    """Opens the movie at path and returns a Movie.

    Args:
        path: a str, bytes or os.PathLike path.  Bytes go to the system as
            they are; a str as os.fsencode gives it, so any name the system
            can hold opens, UTF-8 or not.
        depth: the depth of the frames that indexing, iteration and read()
            give when they are not told otherwise: ``"full"`` (the stored
            samples: uint16 for 10- to 16-bit samples, uint8 for 8-bit),
            ``8`` (uint8 always: 16-bit samples shifted down by their
            significant bits, saturating at 255, as the C library's
            hix_read reduces them; raw 48-bit samples, which hix_read
            hands over unreduced, shifted down by 8) or ``16`` (uint16
            always; 8-bit samples keep their values).
        order: ``"rgb"`` (the default) or ``"bgr"``, the order of the three
            samples of a colour pixel; files store blue, green, red.
        worker_path: where other machines find this file, when not at its
            absolute path here: for the Movie pickled (sent to a Dask
            worker, say) and for to_dask's tasks.  A path (as the workers
            see it: a relative one is taken in their working folder), or
            a mapping of prefixes such as ``{"/home/me/data":
            "/mnt/data"}``, where the longest prefix of the absolute path
            that names whole folders is replaced.  See Movie.to_dask for
            what the workers check.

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
    return Movie(path, depth=depth, order=order, worker_path=worker_path)


def _reopen(path, depth, order, identity, client_path=None):
    """The Movie at path, when it is still the movie identity describes (an unpickled or copied Movie)."""
    return _open_checked(path, identity, client_path, depth, order)


class Movie:
    """An open movie: an array of all its frames, read from the file as they are asked for.

    ``m.shape`` is ``(frames, height, width)``, or ``(frames, height,
    width, 3)`` for colour; ``m.frame_shape`` is one frame's, ``m.dtype``
    the frames' dtype.  ``len(m)`` is the frame count.  ``m[i]`` is frame
    i (negative indices count from the end); ``m[a:b:c]``, ``m[[3, 7,
    11]]`` and a boolean mask such as ``m[m.present()]`` give the frames
    stacked along a new first axis.  Any key indexes as it would index
    ``np.asarray(m)``, with numpy's rules and numpy's errors (integer and
    boolean arrays on several axes pair up, ``...`` and None work, and
    ``m[True]`` is a new axis of length 1), but only the frames the result
    takes anything from are read, each once.  (One exception: an unsigned
    index past the end, which numpy takes as a negative one, is refused
    with IndexError.)  Iterating gives each frame in turn, and
    ``np.asarray(m)`` the whole movie (only for movies that fit in memory:
    for others iterate, or use to_dask()).  Rows are top first.

    Use a Movie from one thread at a time; see the module's documentation.
    """

    __slots__ = ("_handle", "_info", "_path", "_absolute", "_depth", "_rgb", "_frame_shape", "_dtype",
                 "_count", "_stat", "_digest", "_worker_path")

    def __init__(self, path, *, depth="full", order="rgb", worker_path=None):
        self._depth = _depth_code(depth)
        self._rgb = _order_is_rgb(order)
        self._path = os.fsencode(path)
        self._absolute = os.path.abspath(self._path)  # for copies made after a change of folder, or elsewhere
        self._handle = _hix.Handle(self._path)
        st = os.stat(self._path)
        self._stat = (st.st_size, st.st_mtime_ns)
        self._digest = None  # the description's digest, made when first needed: see _identity
        self._worker_path = _worker_path_for(self._absolute, worker_path)
        self._info = self._handle.properties()
        self._count = self._info["frame_count"]
        self._frame_shape = self._handle.frame_shape
        self._dtype = self._handle.dtype(self._depth)

    # Properties -----------------------------------------------------------

    # The header's properties (_PROPERTIES) are set on the class below it.

    @property
    def trigger_time(self):
        """The trigger's time as a timezone-aware datetime in UTC, to the microsecond.

        None when the header holds no trigger time.
        """
        seconds, fraction = self._info["trigger_seconds"], self._info["trigger_fraction"]
        if not seconds and not fraction:
            return None
        return (datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
                + datetime.timedelta(microseconds=self._info["trigger_microseconds"]))

    @property
    def image_numbers(self):
        """Each frame's number relative to the trigger, as int64: first_image_number + index."""
        return np.arange(self._count, dtype=np.int64) + self._info["first_image_number"]

    @property
    def times(self):
        """Each frame's time in seconds relative to the trigger, as float64: its number / frame_rate.

        NaN when the header gives no frame rate.
        """
        rate = self._info["frame_rate"]
        if rate <= 0:
            return np.full(self._count, np.nan)
        return self.image_numbers / float(rate)

    @property
    def path(self):
        """The path the movie was opened from, as a str (os.fsdecode of the bytes opened)."""
        return os.fsdecode(self._path)

    @property
    def channels(self):
        """Deprecated: the old name of colours, which it returns; it is not the frames' last axis."""
        warnings.warn("Movie.channels is deprecated: use Movie.colours (the picture's colours; "
                      "a frame's samples are frame_shape's)", DeprecationWarning, stacklevel=2)
        return self._info["colours"]

    @property
    def info(self):
        """All the properties above, and trigger_time, as a new dict.

        It also holds "channels", colours under its deprecated old name.
        """
        d = {name: self._info[name] for name, _ in _PROPERTIES}
        d["channels"] = d["colours"]
        d["trigger_time"] = self.trigger_time
        return d

    @property
    def shape(self):
        """The numpy shape of the whole movie: (frames, height, width) or (frames, height, width, 3)."""
        return (self._count,) + self._frame_shape

    @property
    def frame_shape(self):
        """The numpy shape of one frame: (height, width) or (height, width, 3)."""
        return self._frame_shape

    @property
    def ndim(self):
        """len(shape): 3, or 4 for colour."""
        return 1 + len(self._frame_shape)

    @property
    def dtype(self):
        """The numpy dtype of the frames at the movie's depth."""
        return self._dtype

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
        return self._get(key, self._depth, self._rgb, False)

    def __iter__(self):
        # Frames come a batch of about 2 MiB at a time from the file, each frame an array of its own.
        return self._handle.frames(self._depth, self._rgb)

    def __array__(self, dtype=None, copy=None):
        """The whole movie as one array, read now: only for movies that fit in memory."""
        if copy is False:
            raise ValueError("a Movie's frames are in its file: an array of them is always a copy")
        frames = self._get(slice(None), self._depth, self._rgb, False)
        return frames if dtype is None else frames.astype(dtype, copy=False)

    def read(self, key, *, depth=None, order=None, damaged="raise"):
        """Frame ``key`` as a new array, or frames stacked when key is a slice or a list.

        ``key`` is anything ``m[key]`` takes.  ``depth`` and ``order`` are as
        for hix.open and default to the movie's own.  ``damaged="zero"``
        gives a frame the file does not hold whole as zeros instead of
        raising.

        A result of more than 64 KiB is made only once the file is known to
        hold its frames, so a damaged file claiming huge frames costs no
        memory.

        Raises:
            IndexError: a frame out of range.
            DamagedFrame: the file does not hold the frame whole.
            ValueError: the movie is closed.
        """
        return self._get(key, self._depth if depth is None else _depth_code(depth),
                         self._rgb if order is None else _order_is_rgb(order), _zero_damaged(damaged))

    def read_into(self, key, out, *, depth=None, order=None, damaged="raise"):
        """Reads frame ``key`` into ``out`` in place and returns ``out``.

        ``out`` must be a writeable, C-contiguous numpy array of shape
        ``m.frame_shape`` and of the dtype the depth gives (``m.dtype`` at
        the movie's depth); anything else is refused with TypeError (not an
        array, or the wrong dtype) or ValueError (wrong shape, not
        contiguous, read-only) before the file is touched.  No other copy
        of the frame is made.  ``depth``, ``order`` and ``damaged`` are as
        for read().

        ``key`` may also be a slice, a list or array of indices or a boolean
        mask of frames: ``out`` then has shape ``(count,) + m.frame_shape``
        and takes the frames chosen, all read with the GIL released once.
        For small frames read by several threads this is much faster than a
        call a frame, since each call must take the GIL again.
        """
        if type(key) is int and depth is None and order is None and damaged == "raise" \
                and -self._count <= key < self._count:
            self._handle.read_into(key + self._count if key < 0 else key, out, self._depth, self._rgb)
            return out
        depth = self._depth if depth is None else _depth_code(depth)
        rgb = self._rgb if order is None else _order_is_rgb(order)
        zero = _zero_damaged(damaged)
        if isinstance(key, (slice, list, np.ndarray)):
            idx = self._frame_indices(key)
            self._handle.read_frames_into(idx.ravel(), idx.shape, out, depth, rgb, zero)
        elif zero:
            self._handle.read_frames_into(np.array([self._frame_index(key)], np.int64), (), out, depth, rgb, True)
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
        if isinstance(index, (bool, np.bool_)):  # m[True] is a new axis, as numpy has it; not a frame here
            raise TypeError("a frame is chosen by an integer, not a bool")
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
        # An unsigned key is checked before the cast to int64, where 2**64 - 1 would be -1, the last frame.
        if keys.dtype.kind == "u":
            bad = keys >= n
        else:
            keys = keys.astype(np.int64)
            bad = (keys < -n) | (keys >= n)
        if bad.any():
            raise IndexError(f"frame {int(keys[bad].flat[0])} is out of range for a movie of {n} frames")
        idx = keys.astype(np.int64)
        return np.where(idx < 0, idx + n, idx)

    def _get(self, key, depth, rgb, zero):
        frames, within = _index.plan(key, self.shape)
        if frames is None:  # nothing chosen
            return np.empty(within, self._handle.dtype(depth))
        if isinstance(frames, int):  # one frame, as a stack of one
            if zero:
                stack = self._handle.read_frames(np.array([frames], np.int64), depth, rgb, True)
            else:
                stack = self._handle.read(frames, depth, rgb)[np.newaxis]
        else:
            stack = self._handle.read_frames(frames.ravel(), depth, rgb, zero)
            if within is None:
                return stack.reshape(frames.shape + stack.shape[1:])
        got = stack[within]
        # A small view, such as a row, should not hold a whole frame or stack alive.
        if isinstance(got, np.ndarray) and 2 * got.nbytes < stack.nbytes and np.may_share_memory(got, stack):
            got = got.copy()
        return got

    # Scaling out ----------------------------------------------------------

    def map_frames(self, func, frames=None, *, lazy=False, threads=None, frames_per_task=None, damaged="raise"):
        """``func(frame)`` for each frame chosen, the results stacked as one numpy array.

        ``frames`` chooses them: None for every frame, a slice or range, a
        list or array of indices, or a boolean mask such as m.present().
        Each frame is read into a buffer its worker keeps (a batch of about
        1 MiB of frames, read with the GIL released once), so frames land
        in memory that stays in the caches and no chunk of the movie is
        made.  The frame func gets is a view of that buffer, valid only
        during the call: copy it to keep it.  Every result must have the
        shape of the first; the output has shape ``(frames chosen,) +
        that shape`` and the first result's dtype.

            means = m.map_frames(np.mean)                        # each frame's mean
            sums = m.map_frames(lambda f: f[100:200, 300:400].sum(dtype=np.int64))
            peaks = m.map_frames(np.max, m.present())            # the frames the file holds

        Eagerly, ``threads`` threads (default: one a core), each with the
        movie open once, take runs of frames in turn.  With ``lazy=True``
        the result is a dask.array.Array instead (``threads`` is then
        refused: the scheduler that computes it decides), one task a run of
        ``frames_per_task`` frames (by default as many as make about 64
        MiB), whose task reads the movie wherever it runs (from the movies
        its process keeps open, at the path to_dask's tasks use), on Dask's
        threaded or process schedulers or on a dask.distributed cluster
        (func must then pickle, as Dask's own functions do).
        Either way func is called once here first, on the first frame
        chosen, for the results' shape and dtype.  ``damaged="zero"``
        passes a frame the file does not hold whole as zeros instead of
        raising DamagedFrame.
        """
        from . import _map
        return _map.map_frames(self, func, frames, lazy=lazy, threads=threads, frames_per_task=frames_per_task,
                               damaged=damaged)

    def to_dask(self, frames_per_chunk=None, *, damaged="raise", worker_path=None):
        """The whole movie as a lazy dask.array.Array, chunked along frames.

        Each chunk holds ``frames_per_chunk`` frames (by default as many as
        make about 64 MiB, at least one).  Its task reads them in whichever
        process runs it, on Dask's threaded scheduler or on the workers of
        a dask.distributed cluster, from the movie at the path where
        workers find it: ``worker_path`` (a path, or a mapping of
        prefixes, as for hix.open), else the one hix.open was given, else
        this movie's absolute path.  Each process opens the movie once for
        each of its threads that reads chunks, not once a chunk, keeps it
        open between tasks and closes it 10 seconds after the last.

        A worker reads only the movie this one is.  It compares the file's
        size, its modification time (to the unit of the coarser of the two
        filesystems: whole seconds for a squashfs image, 100 ns for SMB)
        and a SHA-256 digest of what describes
        the movie: the file header, the bitmap header, the setup fields
        the reader uses and the frame offset table.  Never the device or
        inode, which each machine mounting shared storage numbers its own
        way.  Another movie at that path raises hix.Error with reason
        ``"changed"``; no file there raises FileNotFoundError naming the
        path and the worker.  What cannot be told: pixels rewritten in
        place with the size, time, headers and table all kept.

        Damaged frames raise DamagedFrame when computed, or come as zeros
        with ``damaged="zero"``; present() gives the mask.  The memory of
        chunks Dask is done with goes to the next chunks read in the same
        process (at most 8 chunks' worth is kept), and back to the system
        5 seconds after the last of them.

            m.to_dask().mean(axis=(1, 2)).compute()   # each frame's mean

        On workers of one thread, most of what a chunk costs beyond its read
        is Dask's own: two tasks a chunk (the read fused with what follows
        it, and an alias of its result), the next chunk waiting on the
        scheduler for the alias.  ``compute(rename_fused_keys=False)`` (one
        task a chunk) or the scheduler's ``worker-saturation: inf`` cuts it.

        (``dask.array.from_array(m)`` works too, but only on one thread:
        its tasks share this Movie, which is for one thread at a time.)

        Needs Dask (Debian's python3-dask, or ``pip install "dask[array]"``).
        """
        from . import _dask
        return _dask.to_dask(self, frames_per_chunk, damaged=damaged, worker_path=worker_path)

    def to_xarray(self, lazy=True, *, frames_per_chunk=None, damaged="raise", worker_path=None):
        """The movie as an xarray.DataArray with its frame numbers and times.

        Dims are ``frame, y, x`` (and ``channel`` for colour).  Coordinates:
        ``frame`` (the index), ``image`` (each frame's number counted from
        the trigger's) and ``time`` (seconds from the trigger, with attrs
        ``units`` "s" and a ``long_name``, as plotting labels them), the
        last two indexed too, so ``da.sel(time=slice(0, 0.01))`` chooses the
        first 10 ms after the trigger.  ``attrs`` holds the movie's
        properties (the trigger's time as ISO 8601 text).  The data is
        to_dask(frames_per_chunk, damaged=damaged, worker_path=worker_path)
        when lazy, else the whole movie read at once.

        Needs xarray (Debian's python3-xarray, or ``pip install xarray``),
        and Dask when lazy.
        """
        from . import _dask
        return _dask.to_xarray(self, lazy, frames_per_chunk=frames_per_chunk, damaged=damaged,
                               worker_path=worker_path)

    # Lifetime -------------------------------------------------------------

    def close(self):
        """Closes the file.  Reading afterwards raises ValueError; closing again does nothing."""
        self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _identity(self):
        """(size, mtime_ns, digest): the file's size and modification time when opened, and the digest of
        the bytes that describe the movie open, made at the first call (a few ms for a million frames)."""
        if self._digest is None:
            if self.closed:
                raise ValueError("a Movie closed before it was pickled, copied or given to Dask cannot be: "
                                 "what tells its movie from another file is read from the open file")
            h = hashlib.sha256()
            self._handle.feed_description(h.update)
            self._digest = h.hexdigest()
        return self._stat + (self._digest,)

    def _reopen_args(self, path=None):
        depth = next(k for k, v in _DEPTH_CODES.items() if v == self._depth)
        return (self._absolute if path is None else path, depth, _ORDERS[0] if self._rgb else _ORDERS[1],
                self._identity(), self._absolute)

    def __reduce__(self):
        """Pickles as the path where workers find the file (its absolute path unless open() was told
        otherwise), the depth and order, and the movie's identity; unpickling opens it again, and refuses
        another movie with hix.Error("changed")."""
        return _reopen, self._reopen_args(self._worker_path)

    def __copy__(self):
        return _reopen(*self._reopen_args())

    def __deepcopy__(self, memo):
        return _reopen(*self._reopen_args())

    def __repr__(self):
        state = "closed " if self.closed else ""
        return (f"<{state}hix.Movie {self.path!r}: {len(self)} frames of {self._frame_shape}, "
                f"{self.sample_bits}-bit samples>")


def _header_property(name, doc):
    return property(lambda self: self._info[name], doc=doc)


for _name, _doc in _PROPERTIES:
    setattr(Movie, _name, _header_property(_name, _doc))
del _name, _doc
