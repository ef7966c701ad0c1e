"""What a Dask chunk costs besides its read, for movies of 1k, 100k and 1M frames.

Three movies of 64x32 12-bit samples (4 KiB a frame, so a 64 MiB chunk
holds 16384 frames) are written into $TMPDIR (or /tmp), each with a frame
table of N entries that point in turn at at most 16384 stored frames, so a
movie of a million frames (4 GiB of frames as it claims them) takes 72 MB;
they are read once so that they sit in the page cache, and deleted at the
end.  For each, in ROUNDS rounds, every measurement taken in turn (the
movies' order turned each round):

  open          hix.open and close: the headers and the frame table parsed;
  identity      the first Movie._identity() of an open movie: the SHA-256
                of the description (headers, setup fields, frame table);
  stat          os.stat of the path: what the identity of the module as it
                was cost (device, inode, size and time);
  lend          taking a kept Movie for a task and giving it back
                (_worker_movie: a lock, a dict, one stat);
  read          read_into of the first chunk (64 MiB; the whole movie of
                1000 frames, 4 MiB) into kept memory;
  task          the chunk's task itself (_read_chunk), the movie kept open,
                timed in turn with read, pair by pair;
  task, opened  the same with the kept movies emptied first: a task that
                opens the movie, as every task of the module as it was did.

Then dask.distributed LocalClusters of one worker process of one thread
on 127.0.0.1 compute each frame's mean of each whole movie (persisting
m.to_dask().mean(axis=(1, 2)), the kept movies emptied first) with each of
SETTINGS: the scheduler's worker-saturation as Dask ships it (1.1 in
Debian's dask 2022.12: a worker is sent at most ceil(1.1 x threads) tasks
at a time, and root tasks wait on the scheduler for a place), or inf (no
such queue); and the fused tasks renamed as Dask does by default (the old
key then holds an alias, one more task a chunk) or not (persist's
rename_fused_keys=False).  The settings' order is turned each round too.
Per chunk:

  tasks/chunk   the tasks the worker ran;
  whole - read  the whole time less that of reading the same chunks and
                taking their means on that worker without Dask, into kept
                memory (the tasks read into the memory their pool gives
                back, the same block each chunk): the difference of two
                sums, which swings with the machine's noise;
  between       from the scheduler's task stream, the time the worker's
                one thread spent between one task and the next: Dask's
                dispatch on the worker;
  outside       the time before the first task and after the last:
                building, optimising and sending the graph, the results'
                return;
  in task       a chunk's task (the median of the chunks' tasks, the
                longest ones) less the same read and mean without Dask
                (their median), with the short tasks (aliases,
                aggregations) added;
  sum           between, outside and in task;
  alone ...     the same for the same graph with chunks kept on the
                worker in place of the reads (no hix in it): Dask's own.

The worker's peak resident memory is given for each saturation.  Figures
are medians.

Run with `make cluster-bench` or on its own:
  PYTHONPATH=build/python:build/python-testkit python3 bench/python_open_bench.py [--rounds N]
"""
import argparse
import os
import resource
import shutil
import statistics
import struct
import tempfile
import time

import numpy as np

import hix
import hix._dask as hd
import hix_testkit as tk

FRAME = dict(kind="gray12", width=64, height=32)
CHUNK = 16384  # frames of a 64 MiB chunk, and the most frames stored
COUNTS = (1000, 100_000, 1_000_000)


def write_many(path, count, scratch):
    """A movie of count frames whose table points in turn at at most CHUNK stored frames."""
    stored = min(count, CHUNK)
    tk.write_streamed(scratch, frame_count=stored, **FRAME)
    with open(scratch, "rb") as f:
        data = f.read()
    table_at = struct.unpack_from("<I", data, 32)[0]
    offsets = np.frombuffer(data, "<u8", stored, table_at)
    head = bytearray(data[:table_at])
    struct.pack_into("<I", head, 20, count)
    shift = 8 * (count - stored)
    table = (offsets + np.uint64(shift))[np.arange(count) % stored].astype("<u8")
    with open(path, "wb") as f:
        f.write(head)
        f.write(table.tobytes())
        f.write(data[table_at + 8 * stored:])
    os.remove(scratch)


def timed(call, repeat=1):
    start = time.perf_counter()
    for _ in range(repeat):
        call()
    return (time.perf_counter() - start) / repeat


def empty_kept():
    kept = hd._open_movies
    with kept._lock:
        movies = [m for free in kept._kept.values() for m in free]
        kept._kept.clear()
    for m in movies:
        m.close()


def measure(path):
    r = {}
    r["open"] = timed(lambda: hix.open(path).close(), 3)

    def identity():
        with hix.open(path) as m:
            start = time.perf_counter()
            m._identity()
            return time.perf_counter() - start

    r["identity"] = statistics.median(identity() for _ in range(3))
    r["stat"] = timed(lambda: os.stat(path), 1000)
    with hix.open(path) as m:
        source = hd._source(m)
        frames = min(len(m), CHUNK)
        out = np.empty((frames,) + m.frame_shape, m.dtype)
        hd._read_chunk(source, 0, frames)  # the movie kept, the chunk memory too
        reads, tasks = [], []
        for _ in range(9):
            reads.append(timed(lambda: m.read_into(slice(0, frames), out)))
            tasks.append(timed(lambda: hd._read_chunk(source, 0, frames)))
        r["read"], r["task"] = statistics.median(reads), statistics.median(tasks)
        r["task - read"] = statistics.median(t - d for t, d in zip(tasks, reads))

    def lend():
        with hd._worker_movie(source):
            pass

    r["lend"] = timed(lend, 1000)

    def opened():
        empty_kept()
        return timed(lambda: hd._read_chunk(source, 0, frames))

    r["task, opened"] = statistics.median(opened() for _ in range(3))
    return r


def kept_chunk(frames):
    """A chunk of `frames` frames kept on the worker: Dask's tasks with no reading in them."""
    import distributed

    worker = distributed.get_worker()
    kept = getattr(worker, "_bench_chunk", None)
    if kept is None or len(kept) != frames:
        kept = worker._bench_chunk = np.ones((frames,) + (FRAME["height"], FRAME["width"]), np.uint16)
    return kept


def task_stream_spans(records):
    """The (start, stop) of every task's compute in a task stream, in order: one thread, so one after another."""
    return sorted((s["start"], s["stop"]) for r in records for s in r["startstops"] if s["action"] == "compute")


# Dask's settings compared: the scheduler's worker-saturation as Dask ships it (1.1 in Debian's dask 2022.12)
# or inf (no queue of root tasks), and the graph's fused tasks renamed (Dask's default: the old key then
# holds an alias, one more task) or not (compute's and persist's rename_fused_keys=False).
SETTINGS = (("1.1", None, True), ("inf", float("inf"), True), ("1.1, no alias", None, False))


def cluster_overhead(paths, rounds):
    """Per chunk, where a one-process, one-thread cluster spends its time on a whole movie beyond the reads
    and means, for each movie and each of SETTINGS; and the same for the same graph with kept chunks and no
    reading (Dask's own share)."""
    import contextlib

    import dask
    import dask.array as da
    import distributed

    got = {}
    peak = {}
    with contextlib.ExitStack() as stack:
        clients = {}
        for saturation in dict.fromkeys(saturation for _, saturation, _ in SETTINGS):
            settings = {} if saturation is None else {"distributed.scheduler.worker-saturation": saturation}
            with dask.config.set(settings):
                cluster = stack.enter_context(distributed.LocalCluster(
                    n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None,
                    worker_dashboard_address=None, silence_logs=40, death_timeout=60))
            client = stack.enter_context(distributed.Client(cluster, timeout=60, set_as_default=False))
            client.get_task_stream(start=0, stop=0)  # the scheduler's task stream on from the start, for all runs
            clients[saturation] = client

        def reads(path):
            """Each chunk's read and mean, without Dask."""
            with hix.open(path) as m:
                out = np.empty((CHUNK,) + m.frame_shape, m.dtype)
                times = []
                for a in range(0, len(m), CHUNK):
                    b = min(a + CHUNK, len(m))
                    times.append(timed(lambda: m.read_into(slice(a, b), out[:b - a]).mean(axis=(1, 2))))
                return times

        def means(count, frames):
            chunk = kept_chunk(frames)
            return [timed(lambda: chunk.mean(axis=(1, 2))) for _ in range(count)]

        def persisted(client, lazy, rename=True):
            """The whole time, and how the worker's thread spent it: (whole, task times, between, outside)."""
            with client.as_current(), distributed.get_task_stream(client) as stream:
                start = time.perf_counter()
                held = client.persist(lazy.mean(axis=(1, 2)), rename_fused_keys=rename)
                distributed.wait(held, timeout=600)
                whole = time.perf_counter() - start
            del held
            spans = task_stream_spans(stream.data)
            inside = sorted((b - a for a, b in spans), reverse=True)
            between = spans[-1][1] - spans[0][0] - sum(inside)
            return whole, inside, between, whole - sum(inside) - between

        def per_chunk(run, base, chunks):
            """A run's figures per chunk; a chunk's task against the same work without Dask by their medians
            (the tasks that read or take a mean are the chunks longest; the rest, aliases and
            aggregations, count in full)."""
            whole, inside, between, outside = run
            in_task = statistics.median(inside[:chunks]) - statistics.median(base) + sum(inside[chunks:]) / chunks
            return {"tasks/chunk": len(inside) / chunks, "whole - read": (whole - sum(base)) / chunks,
                    "between": between / chunks, "outside": outside / chunks, "in task": in_task,
                    "sum": between / chunks + outside / chunks + in_task}

        for client in clients.values():  # each worker's first graph imports hix, numpy's reductions and more
            with hix.open(paths[0]) as m:
                persisted(client, m.to_dask())
            persisted(client, da.ones((2 * CHUNK,) + m.frame_shape, np.uint16, chunks=CHUNK))
        for r in range(rounds):
            for path in (paths if r % 2 == 0 else paths[::-1]):
                for setting in (range(len(SETTINGS)) if r % 2 == 0 else range(len(SETTINGS) - 1, -1, -1)):
                    label, saturation, rename = SETTINGS[setting]
                    client = clients[saturation]
                    with hix.open(path) as m:
                        lazy = m.to_dask()
                        chunks, frames = lazy.numblocks[0], lazy.chunks[0][0]
                        client.run(empty_kept)
                        whole = persisted(client, lazy, rename)
                    name = f"kept-{r}-{chunks}-{frames}-{setting}"
                    graph = {(name, k, 0, 0): (kept_chunk, frames) for k in range(chunks)}
                    kept = da.Array(graph, name, ((frames,) * chunks,) + tuple((d,) for d in m.frame_shape),
                                    dtype=np.uint16)
                    alone = persisted(client, kept, rename)
                    read = next(iter(client.run(reads, path).values()))
                    mean = next(iter(client.run(means, chunks, frames).values()))
                    figures = per_chunk(whole, read, chunks)
                    figures.update({"alone " + k: v for k, v in per_chunk(alone, mean, chunks).items()})
                    got.setdefault((path, label), []).append(figures)
        for saturation, client in clients.items():
            peak[saturation] = next(iter(client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
                                         .values())) / 1024
    return {k: {n: statistics.median(x[n] for x in v) for n in v[0]} for k, v in got.items()}, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="hix-open-bench-", dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        paths = []
        for n in COUNTS:
            path = os.path.join(folder, f"m{n}.cine")
            write_many(path, n, os.path.join(folder, "scratch.cine"))
            with open(path, "rb") as f:
                while f.read(1 << 24):
                    pass
            paths.append(path)
        results = {p: [] for p in paths}
        for r in range(args.rounds):
            for path in (paths if r % 2 == 0 else paths[::-1]):
                results[path].append(measure(path))
        dispatch, peak = cluster_overhead(paths, args.rounds)

        names = ["open", "identity", "stat", "lend", "read", "task", "task - read", "task, opened"]
        med = {p: {k: statistics.median(x[k] for x in results[p]) for k in names} for p in paths}
        print(f"medians of {args.rounds} rounds, in ms; frames of 4 KiB, chunks of {CHUNK} frames (64 MiB)")
        print(f"{'frames':>9} " + " ".join(f"{n:>12}" for n in names))
        for n, path in zip(COUNTS, paths):
            print(f"{n:>9} " + " ".join(f"{med[path][k] * 1e3:>12.3f}" for k in names))
        print()
        print("on a LocalCluster of one worker process of one thread, per chunk, in ms")
        columns = ["tasks/chunk", "whole - read", "between", "outside", "in task", "sum",
                   "alone between", "alone outside", "alone in task"]
        print(f"{'frames':>9} {'setting':>14} " + " ".join(f"{c:>13}" for c in columns))
        for n, path in zip(COUNTS, paths):
            for label, _, _ in SETTINGS:
                d = dispatch[(path, label)]
                print(f"{n:>9} {label:>14} {d['tasks/chunk']:>13.1f} "
                      + " ".join(f"{d[c] * 1e3:>13.3f}" for c in columns[1:]))
        print("peak resident memory of the worker: " + ", ".join(
            f"{peak[s]:.0f} MiB with worker-saturation {'1.1' if s is None else s}" for s in peak))
        print()
        print("per-chunk overhead as a share of the chunk's read:")
        for n, path in zip(COUNTS, paths):
            m = med[path]
            chunks = round(len(range(0, n, CHUNK)))
            before = m["task, opened"] - m["read"]
            ours = m["task - read"] + (m["open"] + m["identity"]) / chunks
            print(f"{n:>9} frames: hix's own (in the task, and the one open and identity over {chunks} chunks) "
                  f"{ours * 1e3:.3f} ms ({ours / m['read']:.1%}); opening in every task as before "
                  f"{before * 1e3:.3f} ms ({before / m['read']:.1%})")
            for label, _, _ in SETTINGS:
                d = dispatch[(path, label)]
                dask_part = d["between"] + d["outside"]
                print(f"{'':>9}   {label}: Dask's dispatch (between and outside tasks) {dask_part * 1e3:.3f} ms "
                      f"({dask_part / m['read']:.1%}), with hix's own {(dask_part + ours) * 1e3:.3f} ms "
                      f"({(dask_part + ours) / m['read']:.1%}); all of the cluster's, by medians, "
                      f"{d['sum'] * 1e3:.3f} ms ({d['sum'] / m['read']:.1%})")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
