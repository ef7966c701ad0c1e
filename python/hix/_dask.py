"""Movies as Dask arrays and xarray DataArrays: Movie.to_dask and Movie.to_xarray.

The tasks of a Dask array read their chunks in whichever process runs them,
on Dask's threads or on the worker processes of a cluster; this module holds
what they need there: how a task opens the movie again, and the memory of
chunks Dask is done with.  Dask and xarray themselves are imported only when
an array is made, so that hix imports without them.
"""

import operator
import os
import threading
import time

import numpy as np


# The package is whole by now: importing hix._dask imports hix first, and hix imports this module only when
# an array is made.
from . import _reopen, _zero_damaged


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
    """What a Dask task needs to open a movie again, in whichever process runs it."""

    __slots__ = ("path", "depth", "order", "identity", "damaged")

    def __init__(self, path, depth, order, identity, damaged):
        self.path, self.depth, self.order, self.identity, self.damaged = path, depth, order, identity, damaged

    def __reduce__(self):
        return _Source, (self.path, self.depth, self.order, self.identity, self.damaged)


class _ChunkMemory:
    """A chunk's memory: the arrays on it, views included, hold it, and it goes back when they go."""

    __slots__ = ("_block", "__array_interface__")

    def __init__(self, shape, dtype):
        self._block = _chunk_pool.take(int(np.prod(shape, dtype=np.int64)) * dtype.itemsize)
        self.__array_interface__ = {"shape": tuple(shape), "typestr": dtype.str, "version": 3,
                                    "data": (self._block.ctypes.data, False)}

    def __del__(self, pool=_chunk_pool):  # bound here: module globals may be gone at exit
        pool.give_back(self._block)


def _read_chunk(source, start, stop):
    """Frames start to stop of the movie, for one chunk of a Dask array."""
    with _reopen(source.path, source.depth, source.order, source.identity) as m:
        out = np.asarray(_ChunkMemory((stop - start,) + m.frame_shape, m.dtype))
        return m.read_into(slice(start, stop), out, damaged=source.damaged)


def to_dask(movie, frames_per_chunk=None, *, damaged="raise"):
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
    source = _Source(*movie._reopen_args(), damaged)
    name = "hix-" + tokenize(movie._absolute, movie._identity, movie._depth, movie._rgb, damaged, frames_per_chunk)
    starts = range(0, n, frames_per_chunk) if n else range(1)
    inner = (0,) * len(movie._frame_shape)
    graph = {(name, k) + inner: (_read_chunk, source, start, min(start + frames_per_chunk, n))
             for k, start in enumerate(starts)}
    sizes = tuple(min(frames_per_chunk, n - start) for start in starts)
    return da.Array(graph, name, (sizes,) + tuple((d,) for d in movie._frame_shape), dtype=movie._dtype)


def to_xarray(movie, lazy=True, *, frames_per_chunk=None, damaged="raise"):
    """Movie.to_xarray: see its documentation."""
    try:
        import xarray as xr
    except ImportError as e:
        raise ImportError("Movie.to_xarray needs xarray: install Debian's python3-xarray, "
                          "or pip install xarray") from e
    if lazy:
        data = to_dask(movie, frames_per_chunk, damaged=damaged)
    else:
        data = movie.read(slice(None), damaged=damaged)
    dims = ("frame", "y", "x")
    coords = {"frame": np.arange(movie._count), "image": ("frame", movie.image_numbers),
              "time": ("frame", movie.times)}
    if len(movie._frame_shape) == 3:
        dims += ("channel",)
        coords["channel"] = list("RGB" if movie._rgb else "BGR")
    attrs = {k: v for k, v in movie.info.items() if v is not None}
    if "trigger_time" in attrs:
        attrs["trigger_time"] = attrs["trigger_time"].isoformat()
    array = xr.DataArray(data, dims=dims, coords=coords, attrs=attrs,
                         name=os.path.basename(os.fsdecode(movie._path)))
    return array.set_xindex("image").set_xindex("time")
