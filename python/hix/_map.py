"""Movie.map_frames: a function of each frame, the frames read a batch at a time into a buffer kept per worker.

The work is cut into runs of frames.  A worker (a thread here, or a task on
Dask's schedulers or a dask.distributed worker) borrows an open movie from
the ones its process keeps (hix._dask's, shared with to_dask), reads each batch of about 1 MiB of frames into a buffer it keeps
from run to run (so the frames land in memory that stays in the caches,
never in a chunk of the whole movie), and calls the function on each frame
of the batch in turn, storing each result in the run's part of the output
before the buffer takes the next batch.
"""
import itertools
import operator
import os
import threading

import numpy as np

# Frames a batch: about this many bytes, at least one, counted as iteration counts them.  Half
# of iteration's batch, where map_frames' figures were measured: these frames go into one buffer
# a thread, which the function reads right after.
BATCH_BYTES = 1 << 20
# Frames a Dask task by default: about 64 MiB of them, as a chunk of to_dask.  Smaller tasks
# share the frames more evenly but each costs a turn of the scheduler's thread, which must take
# the GIL to hand out the next: tasks of 16 MiB took a third longer, on 8 threads, than 64 MiB.
TASK_BYTES = 64 << 20

_kept = threading.local()


def _batch_buffer(frames, frame_shape, dtype):
    """This thread's buffer for a batch of frames, kept from call to call (one buffer a thread)."""
    buf = getattr(_kept, "buffer", None)
    if buf is None or buf.shape[1:] != tuple(frame_shape) or buf.dtype != dtype or len(buf) < frames:
        buf = _kept.buffer = np.empty((frames,) + tuple(frame_shape), dtype)
    return buf[:frames]


def _batch_frames(frame_bytes):
    """The count of frames nearest to BATCH_BYTES, at least one, as iteration counts them."""
    return max(1, (BATCH_BYTES + frame_bytes // 2) // frame_bytes) if frame_bytes else 1024


def _worker_movie(source):
    """A context manager lending this worker an open Movie of source (a hix._dask._Source).

    The movies a worker keeps open from task to task are hix._dask's, shared
    with to_dask's tasks.  The Movie lent reads at its own depth and order:
    _apply reads at the source's.
    """
    from . import _dask
    return _dask._worker_movie(source)


def _source(movie, damaged):
    from . import _dask
    return _dask._source(movie, damaged)


def _apply(m, source, func, indices, out):
    """func of each frame at indices (checked in range) into out[k], a batch of frames at a time."""
    from . import _DEPTH_CODES
    handle, depth, rgb, zero = m._handle, _DEPTH_CODES[source.depth], source.order == "rgb", source.damaged == "zero"
    dtype = handle.dtype(depth)
    frame_bytes = int(np.prod(m.frame_shape, dtype=np.int64)) * dtype.itemsize
    per_batch = min(_batch_frames(frame_bytes), len(indices))
    if not zero:  # no buffer for a frame the file does not hold, as read() takes no memory for one
        handle.check_held(indices[:1], depth)
    buf = _batch_buffer(per_batch, m.frame_shape, dtype)
    shape = out.shape[1:]
    if per_batch == 1 and not zero:  # frames of a MiB or more: one a read, by the quickest call
        frame = buf[0]
        for k, i in enumerate(indices.tolist()):
            handle.read_into(i, frame, depth, rgb)
            result = func(frame)
            if np.shape(result) != shape:
                _refuse_shape(result, i, shape)
            out[k] = result
        return
    for first in range(0, len(indices), per_batch):
        chosen = indices[first:first + per_batch]
        frames = buf[:len(chosen)]
        handle.read_frames_into(chosen, frames.shape[:1], frames, depth, rgb, zero)
        for k in range(len(chosen)):
            result = func(frames[k])
            if np.shape(result) != shape:
                _refuse_shape(result, int(chosen[k]), shape)
            out[first + k] = result


def _refuse_shape(result, index, shape):
    raise ValueError(f"func gave a result of shape {np.shape(result)} for frame {index}, and of shape "
                     f"{shape} for the first frame: every result has one shape")


def _task(source, func, indices, shape, dtype):
    """One Dask task: the results for the frames at indices."""
    out = np.empty((len(indices),) + shape, dtype)
    with _worker_movie(source) as m:
        _apply(m, source, func, indices, out)
    return out


def chosen_frames(movie, frames):
    """The indices (int64) of the frames chosen: all, a slice, a list or array of indices, or a mask."""
    n = len(movie)
    if frames is None:
        return np.arange(n, dtype=np.int64)
    if isinstance(frames, range):
        frames = slice(frames.start, frames.stop, frames.step)
    if not isinstance(frames, (slice, list, tuple, np.ndarray)):
        raise TypeError("frames is None, a slice or range, a list or array of frame indices, or a boolean "
                        f"mask of the frames, not {type(frames).__name__}")
    idx = movie._frame_indices(list(frames) if isinstance(frames, tuple) else frames)
    if idx.ndim != 1:
        raise ValueError(f"frames chooses frames along one axis, not in an array of shape {idx.shape}")
    return idx


def _first_result(movie, func, indices, damaged):
    """func of the first frame chosen, as an array: its shape and dtype are every result's."""
    frame_bytes = int(np.prod(movie.frame_shape, dtype=np.int64)) * movie.dtype.itemsize
    if damaged == "raise":  # no buffer for a frame the file does not hold, as read() takes no memory for one
        movie._handle.check_held(indices[:1], movie._depth)
    buf = _batch_buffer(min(_batch_frames(frame_bytes), len(indices)), movie.frame_shape, movie.dtype)
    movie.read_into(indices[:1], buf[:1], damaged=damaged)
    return np.array(func(buf[0]))  # a copy: a result may be a view of its frame


def map_frames(movie, func, frames=None, *, lazy=False, threads=None, frames_per_task=None, damaged="raise"):
    indices = chosen_frames(movie, frames)
    if damaged not in ("raise", "zero"):
        raise ValueError(f"damaged is 'raise' or 'zero', not {damaged!r}")
    if not callable(func):
        raise TypeError(f"func must be callable, not {type(func).__name__}")
    if not len(indices):
        raise ValueError("no frames chosen: the results' shape and dtype come from the first")
    first = _first_result(movie, func, indices, damaged)
    shape, dtype = first.shape, first.dtype
    if lazy:
        if threads is not None:
            raise ValueError("threads is for map_frames run now; a lazy one runs on the scheduler that computes it")
        return _lazy(movie, func, indices, shape, dtype, frames_per_task, damaged)
    out = np.empty((len(indices),) + shape, dtype)
    out[0] = first
    rest, rest_out = indices[1:], out[1:]
    if not len(rest):
        return out
    workers = (os.cpu_count() or 1) if threads is None else operator.index(threads)
    if workers < 1:
        raise ValueError(f"threads is at least 1, not {workers}")
    frame_bytes = int(np.prod(movie.frame_shape, dtype=np.int64)) * movie.dtype.itemsize
    per_batch = _batch_frames(frame_bytes)
    # Runs of a few batches, taken in turn by the threads, so that a slow frame holds up no other thread.
    per_run = per_batch * max(1, min(16, -(-len(rest) // (per_batch * workers * 4))))
    runs = [(s, min(s + per_run, len(rest))) for s in range(0, len(rest), per_run)]
    source = _source(movie, damaged)
    if workers == 1 or len(runs) == 1:
        with _worker_movie(source) as m:
            _apply(m, source, func, rest, rest_out)
        return out
    taken = itertools.count()  # next() of a count is one step under the GIL: each run goes to one thread
    errors = []

    def work():
        try:
            with _worker_movie(source) as m:
                for r in taken:
                    if r >= len(runs) or errors:
                        return
                    s, e = runs[r]
                    _apply(m, source, func, rest[s:e], rest_out[s:e])
        except BaseException as e:  # the caller's, raised below
            errors.append(e)

    pool = [threading.Thread(target=work, name=f"hix-map-{k}", daemon=True)
            for k in range(min(workers, len(runs)))]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    if errors:
        raise errors[0]
    return out


def _lazy(movie, func, indices, shape, dtype, frames_per_task, damaged):
    try:
        import dask.array as da
        from dask.base import tokenize
    except ImportError as e:
        raise ImportError('Movie.map_frames(lazy=True) needs Dask\'s arrays: install Debian\'s python3-dask, '
                          'or pip install "dask[array]"') from e
    frame_bytes = int(np.prod(movie.frame_shape, dtype=np.int64)) * movie.dtype.itemsize
    if frames_per_task is None:
        frames_per_task = max(1, TASK_BYTES // frame_bytes) if frame_bytes else len(indices)
    frames_per_task = operator.index(frames_per_task)
    if frames_per_task < 1:
        raise ValueError(f"frames_per_task is at least 1, not {frames_per_task}")
    source = _source(movie, damaged)
    name = "hix-map-" + tokenize(source.path, source.identity, source.depth, source.order, damaged, func, indices,
                                 shape, dtype.str, frames_per_task)
    starts = range(0, len(indices), frames_per_task)
    inner = (0,) * len(shape)
    graph = {(name, k) + inner: (_task, source, func, indices[s:s + frames_per_task], shape, dtype)
             for k, s in enumerate(starts)}
    sizes = tuple(min(frames_per_task, len(indices) - s) for s in starts)
    return da.Array(graph, name, (sizes,) + tuple((d,) for d in shape), dtype=dtype)
