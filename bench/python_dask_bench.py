"""What Movie.to_dask costs on a movie of more than 2 GB in the page cache.

One movie of 1100 frames of 1280x800 12-bit samples (2.25 GB) is written a
frame at a time into $TMPDIR (or /tmp) by the shared movie writer, read
once so that it sits in the page cache, and deleted at the end.  Then, in
ROUNDS rounds, each timing every way in turn (the order turned each round):

  dask threads   m.to_dask().mean(axis=(1, 2)).compute() on the threaded
                 scheduler with 8 workers: each frame's mean, in chunks of
                 about 64 MiB read by tasks that open the movie by path;
  threads        8 Python threads, each with a Movie of its own, reading
                 its eighth of the frames with read_into into a kept frame
                 and taking each frame's mean: the reading and the means
                 without Dask;
  dask memory    Dask's own mean of the same frames already in memory, in
                 the same chunks (da.from_array(..., name=False)), on the
                 same scheduler: what Dask's tasks and means cost;
  map_frames     m.map_frames(np.mean, threads=8): 8 threads reading
                 batches of about 1 MiB of frames into buffers they keep,
                 against "threads" (the aim: at most 1.15 times its time)
                 and against "dask threads" (at least 1.25 times faster);
  map dask       m.map_frames(np.mean, lazy=True) computed on the threaded
                 scheduler with 8 workers, against "dask threads";

and the same with 4: to_dask on a dask.distributed LocalCluster of 4
worker processes of one thread each, on 127.0.0.1, against 4 threads and
Dask's in-memory mean on 4 threaded workers.  The ratios compare the first
way with the sum of the other two, medians of all rounds.  Every mean is
checked against numpy's on the frames in memory first.

Run with `make python-bench` (after bench/python_bench.py) or on its own:
  PYTHONPATH=build/python:build/python-testkit python3 bench/python_dask_bench.py [--rounds N]
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

import hix
import hix_testkit as tk

PARAMS = dict(kind="gray12", width=1280, height=800, frame_count=1100)


def thread_means(path, workers):
    """Each frame's mean, read by `workers` threads each with a Movie of its own."""
    n = PARAMS["frame_count"]
    means = np.empty(n)
    bounds = [n * k // workers for k in range(workers + 1)]
    errors = []

    def work(first, last):
        try:
            with hix.open(path) as m:
                out = np.empty(m.frame_shape, m.dtype)
                for i in range(first, last):
                    means[i] = m.read_into(i, out).mean()
        except BaseException as e:  # reported below
            errors.append(e)

    ts = [threading.Thread(target=work, args=(bounds[k], bounds[k + 1])) for k in range(workers)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise errors[0]
    return means


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    import dask
    import dask.array as da
    import distributed

    # The threaded runs are asked for by name while the cluster's client is open: that is the point.
    warnings.filterwarnings("ignore", message="Running on a single-machine scheduler")

    print(f"hix {hix.__version__}, dask {dask.__version__}, distributed {distributed.__version__}, "
          f"numpy {np.__version__}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(prefix="hix-dask-bench-", dir=os.environ.get("TMPDIR", "/tmp")) as folder:
        path = os.path.join(folder, "big.cine")
        if not tk.write_streamed(path, **PARAMS):
            sys.exit(f"could not write {path}")
        with hix.open(path) as m:
            whole = m[:]  # also brings the file into the page cache
            lazy = m.to_dask()
            mapped = m.map_frames(np.mean, lazy=True)
        print(f"{os.path.getsize(path) / 1e9:.2f} GB movie, {lazy.numblocks[0]} chunks of "
              f"{lazy.chunks[0][0]} frames ({lazy.chunks[0][0] * whole[0].nbytes / 2**20:.0f} MiB)\n")
        want = whole.mean(axis=(1, 2))
        in_memory = da.from_array(whole, chunks=lazy.chunks, name=False)

        with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None, worker_dashboard_address=None,
                                      silence_logs=40) as cluster, distributed.Client(cluster) as client:
            mover = hix.open(path)  # map_frames' own Movie, open for the whole run
            ways = {
                "dask threads 8": lambda: lazy.mean(axis=(1, 2)).compute(scheduler="threads", num_workers=8),
                "threads 8": lambda: thread_means(path, 8),
                "map_frames 8": lambda: mover.map_frames(np.mean, threads=8),
                "map dask 8": lambda: mapped.compute(scheduler="threads", num_workers=8),
                "dask memory 8": lambda: in_memory.mean(axis=(1, 2)).compute(scheduler="threads", num_workers=8),
                "dask cluster 4": lambda: client.compute(lazy.mean(axis=(1, 2))).result(),
                "threads 4": lambda: thread_means(path, 4),
                "dask memory 4": lambda: in_memory.mean(axis=(1, 2)).compute(scheduler="threads", num_workers=4),
            }
            for name, call in ways.items():  # checked, and each way once before timing
                got = call()
                if not np.allclose(got, want, rtol=1e-12, atol=0):
                    sys.exit(f"{name}: the means differ from numpy's")
            times = {name: [] for name in ways}
            order = list(ways)
            for r in range(args.rounds):
                for name in order[r % len(order):] + order[:r % len(order)]:
                    times[name].append(timed(ways[name])[0])

    med = {name: statistics.median(t) for name, t in times.items()}
    print(f"{'way':16}{'median (s)':>12}{'min (s)':>10}{'max (s)':>10}")
    for name in ways:
        print(f"{name:16}{med[name]:12.3f}{min(times[name]):10.3f}{max(times[name]):10.3f}")
    print()
    for workers, lazy_way, limit in ((8, "dask threads 8", 1.2), (4, "dask cluster 4", 1.5)):
        total = med[f"threads {workers}"] + med[f"dask memory {workers}"]
        print(f"{lazy_way} / (threads {workers} + dask memory {workers}): {med[lazy_way] / total:.2f} "
              f"(the aim: at most {limit})")
    print(f"map_frames 8 / threads 8: {med['map_frames 8'] / med['threads 8']:.2f} (the aim: at most 1.15)")
    for way in ("map_frames 8", "map dask 8"):
        print(f"dask threads 8 / {way}: {med['dask threads 8'] / med[way]:.2f} (the aim: at least 1.25)")


if __name__ == "__main__":
    main()
