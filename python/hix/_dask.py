"""Movies as Dask arrays and xarray DataArrays: Movie.to_dask and Movie.to_xarray.

The tasks of a Dask array read their chunks in whichever process runs them,
on Dask's threads or on the worker processes of a cluster; this module holds
what they need there: the movies a worker keeps open from one task to the
next (_worker_movie), and the memory of chunks Dask is done with.  Dask
and xarray themselves are imported only when an array is made, so that
hix imports without them.
"""

import contextlib
import operator
import os
import threading
import time

import numpy as np

# The package is whole by now: importing hix._dask imports hix first, and hix imports this module only when
# an array is made.
from . import _DEPTH_CODES, _identity_differences, _open_checked, _worker_path_for, _zero_damaged


class _ChunkPool:
    """The memory of chunks Dask is done with, for the next chunks of its size.

    A chunk of tens of MiB on fresh pages costs the system a fault and the
    zeroing of every page before a read can fill it, often more than the
    read itself; a chunk on memory a finished chunk gave back costs
    nothing of the kind.  At most KEPT blocks are kept, and each goes back
    to the system once KEEP_SECONDS pass without any block being taken or
    given back, as allocators return memory some time after its last use:
    back-to-back computations on one movie reuse their memory, and an idle
    process holds none for long.
    """

    KEPT = 8
    KEEP_SECONDS = 5.0

    def __init__(self):
        self._reset()

    def _reset(self):
        self._lock = threading.Lock()
        self._free = []
        self._last_use = 0.0
        self._timer = None

    def take(self, nbytes):
        """A block of nbytes, one given back when there is one."""
        with self._lock:
            self._last_use = time.monotonic()
            for k in range(len(self._free) - 1, -1, -1):
                if self._free[k].nbytes == nbytes:
                    return self._free.pop(k)
        return np.empty(nbytes, np.uint8)

    def give_back(self, block):
        with self._lock:
            self._last_use = time.monotonic()
            if len(self._free) >= self.KEPT:
                self._free.pop(0)
            self._free.append(block)
            if self._timer is None:
                try:
                    self._start_timer(self.KEEP_SECONDS)
                except RuntimeError:  # no new threads while the interpreter shuts down
                    self._free.clear()

    def kept_bytes(self):
        with self._lock:
            return sum(b.nbytes for b in self._free)

    def _start_timer(self, seconds):
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._timer.start()

    def _expire(self):
        with self._lock:
            idle = time.monotonic() - self._last_use
            if idle >= self.KEEP_SECONDS or not self._free:
                self._free.clear()
                self._timer = None
            else:
                self._start_timer(self.KEEP_SECONDS - idle)


_chunk_pool = _ChunkPool()
# A child of fork has neither the parent's timer thread nor a use for its blocks.
os.register_at_fork(after_in_child=_chunk_pool._reset)


class _Source:
    """What a task needs to find a movie again, in whichever process runs it.

    path: where the worker finds the file (bytes); identity: the movie's,
    from Movie._identity(); client_path: where the client opened it, for
    errors; depth, order and damaged: how frames are read, as the names
    Movie.read takes.  Made by _source(movie, ...); _worker_movie(source)
    gives the movie itself.
    """

    __slots__ = ("path", "identity", "client_path", "depth", "order", "damaged")

    def __init__(self, path, identity, client_path, depth="full", order="rgb", damaged="raise"):
        self.path, self.identity, self.client_path = path, identity, client_path
        self.depth, self.order, self.damaged = depth, order, damaged

    def __reduce__(self):
        return _Source, (self.path, self.identity, self.client_path, self.depth, self.order, self.damaged)


def _source(movie, damaged="raise", worker_path=None):
    """The _Source of an open movie: its worker path unless worker_path (as for hix.open) says otherwise."""
    path = movie._worker_path if worker_path is None else _worker_path_for(movie._absolute, worker_path)
    _, depth, order, identity, client = movie._reopen_args(path)
    return _Source(path, identity, client, depth, order, damaged)


class _OpenMovies:
    """The movies this process has open for tasks, kept from one task to the next.

    Opening a movie parses its frame table and digests its description (a
    few ms for a million frames): a worker does so once per movie and
    thread, not once per chunk.  Movies are kept by path and identity, each
    Movie lent to one task at a time (a Movie is for one thread at a time);
    at most KEPT movies, each with at most HANDLES Movies, the least lately
    used going first, and every Movie is closed once KEEP_SECONDS pass
    without any task taking one, so an idle worker holds no file open.
    The identity is checked when a Movie is opened, and the file's size
    and time at each task (one stat): a file written or replaced since is
    opened again, and refused when it is another movie.
    """

    KEPT = 8
    HANDLES = 16
    KEEP_SECONDS = 10.0

    def __init__(self):
        self._reset()

    def _reset(self):
        # A child of fork starts empty: the parent's Movies are the parent's, and its timer thread is not here.
        self._lock = threading.Lock()
        self._kept = {}  # (path, identity) -> free Movies, least lately used first in the dict's order
        self._last_use = 0.0
        self._timer = None
        self.opened = 0  # Movies opened since the process started: for tests and benchmarks

    @contextlib.contextmanager
    def lend(self, source):
        key = (source.path, source.identity)
        m = None
        with self._lock:
            self._last_use = time.monotonic()
            free = self._kept.pop(key, None)
            if free:
                m = free.pop()
            if free is not None:
                self._kept[key] = free  # again the most lately used
        if m is not None and not self._still_there(source):
            # Written or replaced since: the kept Movies go, and opening again says what differs.
            with self._lock:
                stale = self._kept.pop(key, [])
            for old in stale + [m]:
                old.close()
            m = None
        if m is None:
            m = _open_checked(source.path, source.identity, source.client_path)
            with self._lock:
                self.opened += 1
        try:
            yield m
        finally:
            self._give_back(key, m)

    @staticmethod
    def _still_there(source):
        """Whether the file at the path still has the size and time of the movie: one stat a task."""
        try:
            st = os.stat(source.path)
        except OSError:
            return False
        return not _identity_differences((st.st_size, st.st_mtime_ns, source.identity[2]), source.identity)

    def _give_back(self, key, m):
        if m.closed:  # closed by the task, against _worker_movie's word: nothing to keep
            return
        closing = []
        with self._lock:
            self._last_use = time.monotonic()
            free = self._kept.pop(key, [])
            free.append(m)
            self._kept[key] = free
            if len(free) > self.HANDLES:
                closing.append(free.pop(0))
            while len(self._kept) > self.KEPT:
                closing += self._kept.pop(next(iter(self._kept)))
            if self._timer is None:
                try:
                    self._start_timer(self.KEEP_SECONDS)
                except RuntimeError:  # no new threads while the interpreter shuts down
                    closing += [m for free in self._kept.values() for m in free]
                    self._kept.clear()
        for m in closing:
            m.close()

    def kept(self):
        """How many Movies are kept, open, for the next tasks."""
        with self._lock:
            return sum(len(free) for free in self._kept.values())

    def _start_timer(self, seconds):
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._timer.start()

    def _expire(self):
        closing = []
        with self._lock:
            idle = time.monotonic() - self._last_use
            if idle >= self.KEEP_SECONDS or not self._kept:
                closing = [m for free in self._kept.values() for m in free]
                self._kept.clear()
                self._timer = None
            else:
                self._start_timer(self.KEEP_SECONDS - idle)
        for m in closing:
            m.close()


_open_movies = _OpenMovies()
os.register_at_fork(after_in_child=_open_movies._reset)


def _worker_movie(source):
    """A context manager lending the calling task an open Movie of source (a _Source), kept for the next tasks.

        with _worker_movie(source) as m:
            m.read_into(slice(a, b), out, depth=source.depth, order=source.order)

    The Movie is this task's alone until the block ends; do not close it
    or keep it.  Opening it raises FileNotFoundError naming the path (and
    the worker, on a dask.distributed worker) when the file is not there,
    and hix.Error("changed") when the file there is another movie.
    """
    return _open_movies.lend(source)


class _ChunkMemory:
    """A chunk's memory: the arrays on it, views included, hold it, and it goes back when they go."""

    __slots__ = ("_block", "__array_interface__")

    def __init__(self, shape, dtype):
        self._block = _chunk_pool.take(int(np.prod(shape, dtype=np.int64)) * dtype.itemsize)
        self.__array_interface__ = {"shape": tuple(shape), "typestr": dtype.str, "version": 3,
                                    "data": (self._block.ctypes.data, False)}

    def __del__(self, pool=_chunk_pool):  # bound here: module globals may be gone at exit
        block = getattr(self, "_block", None)  # None when taking the block itself failed
        if block is not None:
            pool.give_back(block)


def _read_chunk(source, start, stop):
    """Frames start to stop of the movie, for one chunk of a Dask array."""
    with _worker_movie(source) as m:
        depth = _DEPTH_CODES[source.depth]
        if source.damaged == "raise":  # no memory for frames the file does not hold, as read() takes none
            m._handle.check_held(np.arange(start, stop, dtype=np.int64), depth)
        out = np.asarray(_ChunkMemory((stop - start,) + m.frame_shape, m._handle.dtype(depth)))
        return m.read_into(slice(start, stop), out, depth=source.depth, order=source.order, damaged=source.damaged)


def to_dask(movie, frames_per_chunk=None, *, damaged="raise", worker_path=None):
    """Movie.to_dask: see its documentation."""
    try:
        import dask.array as da
        from dask.base import tokenize
    except ImportError as e:
        raise ImportError('Movie.to_dask needs Dask\'s arrays: install Debian\'s python3-dask, '
                          'or pip install "dask[array]"') from e
    _zero_damaged(damaged)
    n = movie._count
    frame_bytes = int(np.prod(movie._frame_shape, dtype=np.int64)) * movie._dtype.itemsize
    if frames_per_chunk is None:
        frames_per_chunk = max(1, (64 << 20) // frame_bytes) if frame_bytes else max(n, 1)
    frames_per_chunk = operator.index(frames_per_chunk)
    if frames_per_chunk < 1:
        raise ValueError(f"frames_per_chunk is at least 1, not {frames_per_chunk}")
    source = _source(movie, damaged, worker_path)
    name = "hix-" + tokenize(source.path, source.identity, source.depth, source.order, damaged, frames_per_chunk)
    starts = range(0, n, frames_per_chunk) if n else range(1)
    inner = (0,) * len(movie._frame_shape)
    graph = {(name, k) + inner: (_read_chunk, source, start, min(start + frames_per_chunk, n))
             for k, start in enumerate(starts)}
    sizes = tuple(min(frames_per_chunk, n - start) for start in starts)
    return da.Array(graph, name, (sizes,) + tuple((d,) for d in movie._frame_shape), dtype=movie._dtype)


def to_xarray(movie, lazy=True, *, frames_per_chunk=None, damaged="raise", worker_path=None):
    """Movie.to_xarray: see its documentation."""
    try:
        import xarray as xr
    except ImportError as e:
        raise ImportError("Movie.to_xarray needs xarray: install Debian's python3-xarray, "
                          "or pip install xarray") from e
    if lazy:
        data = to_dask(movie, frames_per_chunk, damaged=damaged, worker_path=worker_path)
    else:
        data = movie.read(slice(None), damaged=damaged)
    dims = ("frame", "y", "x")
    coords = {"frame": np.arange(movie._count),
              "image": ("frame", movie.image_numbers,
                        {"long_name": "image number, counted from the trigger's image (0)"}),
              "time": ("frame", movie.times, {"units": "s", "long_name": "time from the trigger"})}
    if len(movie._frame_shape) == 3:
        dims += ("channel",)
        coords["channel"] = list("RGB" if movie._rgb else "BGR")
    attrs = {k: v for k, v in movie.info.items() if v is not None}
    if "trigger_time" in attrs:
        attrs["trigger_time"] = attrs["trigger_time"].isoformat()
    array = xr.DataArray(data, dims=dims, coords=coords, attrs=attrs,
                         name=os.path.basename(os.fsdecode(movie._path)))
    return array.set_xindex("image").set_xindex("time")
