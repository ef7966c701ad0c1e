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

Then a dask.distributed LocalCluster of one worker process of one thread
on 127.0.0.1 computes each frame's mean of each whole movie (persisting
m.to_dask().mean(axis=(1, 2)), the kept movies emptied first): its time
less that of reading the same chunks and taking their means on that
worker without Dask, over the chunks, is what each chunk costs beyond its
read, the one open, the identity and Dask's dispatch included.  The same
graph with chunks kept on the worker in place of the reads (no hix in it)
gives Dask's own share.  Figures are medians.

Run with `make cluster-bench` or on its own:
  PYTHONPATH=build/python:build/python-testkit python3 bench/python_open_bench.py [--rounds N]
"""
import argparse
import os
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


def cluster_overhead(paths, rounds):
    """Per chunk, what a one-process cluster spends on a whole movie beyond the reads and means, for each
    movie, and what it spends beyond the means on the same graph with kept chunks and no reading (Dask's)."""
    import dask.array as da
    import distributed

    got = {p: [] for p in paths}
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None, silence_logs=40,
                                  death_timeout=60) as cluster, distributed.Client(cluster, timeout=60) as client:
        def reads(path):
            with hix.open(path) as m:
                out = np.empty((CHUNK,) + m.frame_shape, m.dtype)
                start = time.perf_counter()
                for a in range(0, len(m), CHUNK):
                    b = min(a + CHUNK, len(m))
                    m.read_into(slice(a, b), out[:b - a]).mean(axis=(1, 2))
                return time.perf_counter() - start

        def means(count, frames):
            chunk = kept_chunk(frames)
            start = time.perf_counter()
            for _ in range(count):
                chunk.mean(axis=(1, 2))
            return time.perf_counter() - start

        def persisted(lazy):
            start = time.perf_counter()
            held = client.persist(lazy.mean(axis=(1, 2)))
            distributed.wait(held, timeout=600)
            return time.perf_counter() - start

        for r in range(rounds):
            for path in (paths if r % 2 == 0 else paths[::-1]):
                with hix.open(path) as m:
                    lazy = m.to_dask()
                    chunks, frames = lazy.numblocks[0], lazy.chunks[0][0]
                    client.run(empty_kept)
                    whole = persisted(lazy)
                name = f"kept-{r}-{chunks}-{frames}"
                graph = {(name, k, 0, 0): (kept_chunk, frames) for k in range(chunks)}
                kept = da.Array(graph, name, ((frames,) * chunks,) + tuple((d,) for d in m.frame_shape),
                                dtype=np.uint16)
                dask_alone = persisted(kept)
                read = next(iter(client.run(reads, path).values()))
                mean = next(iter(client.run(means, chunks, frames).values()))
                got[path].append(((whole - read) / chunks, (dask_alone - mean) / chunks, chunks))
    return {p: (statistics.median(x for x, _, _ in v), statistics.median(y for _, y, _ in v), v[0][2])
            for p, v in got.items()}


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
        dispatch = cluster_overhead(paths, args.rounds)

        names = ["open", "identity", "stat", "lend", "read", "task", "task - read", "task, opened"]
        print(f"medians of {args.rounds} rounds, in ms; frames of 4 KiB, chunks of {CHUNK} frames (64 MiB)")
        print(f"{'frames':>9} " + " ".join(f"{n:>12}" for n in names)
              + f" {'chunks':>7} {'cluster/chunk':>13} {'Dask alone':>11}")
        for n, path in zip(COUNTS, paths):
            med = {k: statistics.median(x[k] for x in results[path]) for k in names}
            per_chunk, dask_alone, chunks = dispatch[path]
            print(f"{n:>9} " + " ".join(f"{med[k] * 1e3:>12.3f}" for k in names)
                  + f" {chunks:>7} {per_chunk * 1e3:>13.3f} {dask_alone * 1e3:>11.3f}")
        print()
        print("per-chunk overhead as a share of the chunk's read:")
        for n, path in zip(COUNTS, paths):
            med = {k: statistics.median(x[k] for x in results[path]) for k in names}
            per_chunk, dask_alone, chunks = dispatch[path]
            before = med["task, opened"] - med["read"]
            ours = med["task - read"] + (med["open"] + med["identity"]) / chunks
            print(f"{n:>9} frames: hix's own (in the task, and the one open and identity over {chunks} chunks) "
                  f"{ours * 1e3:.3f} ms ({ours / med['read']:.1%}); on the cluster, Dask's dispatch included, "
                  f"{per_chunk * 1e3:.3f} ms ({per_chunk / med['read']:.1%}), of which Dask alone "
                  f"{dask_alone * 1e3:.3f} ms; opening in every task as before {before * 1e3:.3f} ms "
                  f"({before / med['read']:.1%})")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
