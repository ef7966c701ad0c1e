"""How close the Python module comes to the reader's own full-depth read.

For each format a movie of 16 frames is written into $TMPDIR (or /tmp) by
the shared movie writer, so that it sits in the page cache, and one frame
is read over and over in rounds, each round timing in turn:

  C          reader_read_frame at full depth in stored order into a kept
             buffer, timed in C++ (hix_testkit.c_read_seconds): the
             yardstick of the stored order;
  C rgb      the same in the reader's RGB form: the yardstick of RGB;
  into bgr   m.read_into(i, out, order="bgr"): stored order;
  into rgb   m.read_into(i, out): the default RGB order;
  m[i]       a new array each time, RGB;
  m[i] bgr   m.read(i, order="bgr"), a new array in stored order.

The single-thread part runs pinned to one core.  The table gives the
medians over all rounds and their ratios to C (stored order) or to C rgb
(RGB order); for gray movies the two forms are the same.

Then threads: one thread reading every frame of its movie, against 8
threads each reading a movie of its own: with read_into a frame a call,
with m[i], with `for f in m` (which reads about 2 MiB of frames per
release of the GIL, each frame a new array), with read_into of all the
frames at once into a kept stack, and
with the reader's own loop in C++ (hix_testkit.c_read_movie) as what the
machine allows.  A run is timed from the first thread's first read to the
last thread's last, every thread started with its movie open and its frame
kept from run to run (C's as Python's), so that neither the starting and
ending of threads nor the faults of fresh pages weigh on a run of 100
reads.  Each of 15 rounds times every way, one thread and then 8, the
order turned each round; the speed-up is 8 times the one thread's median
time over the 8 threads' median time, and each Python way's speed-up is
also given as a fraction of the C loop's in the same run.  Two frame
sizes: 2 MB frames, whose copies out of the page cache are bounded by
memory bandwidth, and 150 KB frames, in movies of 16 frames, which stay in
the caches, and in movies of 480 frames, which do not.

Run with `make python-bench` (`python_bench.py threads` runs the threads alone).  Every read is checked against the frame
reference before anything is timed.
"""
import os
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

import hix
import hix_testkit as tk

FORMATS = [
    ("gray8 640x480", dict(kind="gray8", width=640, height=480)),
    ("gray16 (12-bit) 1280x800", dict(kind="gray12", width=1280, height=800)),
    ("rgb24 1280x800", dict(kind="rgb24", width=1280, height=800)),
    ("rgb48 1024x768", dict(kind="rgb48", width=1024, height=768)),
    ("gray16 (12-bit) 1001x600", dict(kind="gray12", width=1001, height=600)),
]
FRAMES = 16
INDEX = 5
ROUNDS = 50
REPEATS = 20
THREADS = 8
THREAD_ROUNDS = 15
# Each: name, movie, frames, passes.  The last: movies of 480 frames (74 MB each), read twice, which
# no cache holds; a movie of 16 frames of 150 KB stays in the shared cache from pass to pass.
THREAD_FORMATS = [("gray16 (12-bit) 1280x800", dict(kind="gray12", width=1280, height=800), FRAMES, 6),
                  ("gray16 (12-bit) 320x240", dict(kind="gray12", width=320, height=240), FRAMES, 60),
                  ("gray16 (12-bit) 320x240", dict(kind="gray12", width=320, height=240), 480, 2)]


def check(m, params):
    """Every frame, as the module gives it, against the reference."""
    d = tk.describe(**params)
    dtype = np.uint16 if d["sample_bytes"] == 2 else np.uint8
    for f in range(len(m)):
        want = np.frombuffer(tk.full_frame(f, **params), dtype).reshape(m.frame_shape)
        if not np.array_equal(m.read(f, order="bgr"), want):
            sys.exit(f"{m.path}: frame {f} differs from the reference")
        if d["samples"] == 3 and not np.array_equal(m[f], want[..., ::-1]):
            sys.exit(f"{m.path}: frame {f} in RGB differs from the reference")


def seconds_each(call, repeats):
    call()  # the buffers back in the caches after the other ways' turns
    out = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        out.append(time.perf_counter() - start)
    return out


def single(folder):
    ways = ["C", "C rgb", "into bgr", "into rgb", "m[i]", "m[i] bgr"]
    ratios = [("into bgr", "C"), ("m[i] bgr", "C"), ("into rgb", "C rgb"), ("m[i]", "C rgb")]
    print(f"{'format':28}{'C (us)':>10}{'C rgb (us)':>12}" + "".join(f"{f'{a} / {b}':>18}" for a, b in ratios))
    for name, params in FORMATS:
        params = dict(params, frame_count=FRAMES)
        path = os.path.join(folder, params["kind"] + f"-{params['width']}.cine")
        tk.write(path, **params)
        with hix.open(path) as m:
            check(m, params)
            out = np.empty(m.frame_shape, m.dtype)
            calls = {
                "C": lambda: tk.c_read_seconds(path, INDEX, REPEATS + 1)[1:],
                "C rgb": lambda: tk.c_read_seconds(path, INDEX, REPEATS + 1, rgb=True)[1:],
                "into bgr": lambda: seconds_each(lambda: m.read_into(INDEX, out, order="bgr"), REPEATS),
                "into rgb": lambda: seconds_each(lambda: m.read_into(INDEX, out), REPEATS),
                "m[i]": lambda: seconds_each(lambda: m[INDEX], REPEATS),
                "m[i] bgr": lambda: seconds_each(lambda: m.read(INDEX, order="bgr"), REPEATS),
            }
            times = {w: [] for w in ways}
            for r in range(ROUNDS):
                for w in ways[r % len(ways):] + ways[:r % len(ways)]:  # each way first in turn
                    times[w] += calls[w]()
        med = {w: statistics.median(t) for w, t in times.items()}
        print(f"{name:28}{med['C'] * 1e6:10.1f}{med['C rgb'] * 1e6:12.1f}"
              + "".join(f"{med[a] / med[b]:18.2f}" for a, b in ratios))
        os.remove(path)


def threads(folder, name, params, frames, passes):
    params = dict(params, frame_count=frames)
    paths = []
    for k in range(THREADS):
        paths.append(os.path.join(folder, f"thread{k}.cine"))
        tk.write(paths[-1], **params)

    # Each thread's frame and stack are kept from run to run, for C and Python alike: on fresh
    # memory every run would also time the faults of its pages, which cost from run to run what
    # the host makes them cost.
    with hix.open(paths[0]) as m:
        outs = [np.ones(m.frame_shape, m.dtype) for _ in paths]
        stacks = [np.ones((len(m),) + m.frame_shape, m.dtype) for _ in paths]

    def work(k, way, ready, spans):
        """Thread k's reads, once every thread has its movie open; its span goes into spans[k]."""
        path, out = paths[k], outs[k]
        if way == "C":
            spans[k] = tk.c_read_movie(path, passes, out, ready)
            return
        with hix.open(path) as m:
            ready.wait()
            start = time.monotonic()
            if way == "stack into":
                for _ in range(passes):
                    m.read_into(slice(None), stacks[k])
            elif way == "for f in m":
                for _ in range(passes):
                    for f in m:
                        pass
            else:
                for _ in range(passes):
                    for i in range(len(m)):
                        if way == "read_into":
                            m.read_into(i, out)
                        else:
                            m[i]
            spans[k] = (start, time.monotonic())

    def run(n, way):
        """From the first thread's first read to the last thread's last, threads started and movies open."""
        ready, spans = threading.Barrier(n), [None] * n
        ts = [threading.Thread(target=work, args=(k, way, ready, spans)) for k in range(n)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        if None in spans:
            sys.exit(f"{way}: a thread failed")
        return max(end for _, end in spans) - min(start for start, _ in spans)

    with hix.open(paths[0]) as m:
        check(m, params)
    for k in range(len(paths)):  # into the page cache
        work(k, "read_into", threading.Barrier(1), [None] * len(paths))
    print(f"\n{THREADS} threads on {THREADS} movies against one thread on one movie: {name}, "
          f"{frames} frames read {passes} times (medians of {THREAD_ROUNDS} rounds)")
    # Every round runs every way, one thread and then all, the order turned each round, so that
    # what the host does meanwhile weighs on every way alike.
    ways = ("C", "read_into", "m[i]", "for f in m", "stack into")
    times = {(way, n): [] for way in ways for n in (1, THREADS)}
    for r in range(THREAD_ROUNDS):
        for way in ways[r % len(ways):] + ways[:r % len(ways)]:
            for n in (1, THREADS):
                times[way, n].append(run(n, way))
    speed_up = {}
    for way in ways:
        one, many = (statistics.median(times[way, n]) for n in (1, THREADS))
        speed_up[way] = THREADS * one / many
        print(f"  {way:10} one thread {one * 1e3:7.1f} ms, {THREADS} threads {many * 1e3:7.1f} ms: "
              f"speed-up {speed_up[way]:.2f}" + ("" if way == "C" else f", {speed_up[way] / speed_up['C']:.2f} of C's"))
    for p in paths:
        os.remove(p)


def main():
    part = sys.argv[1] if len(sys.argv) > 1 else "all"
    if part not in ("all", "single", "threads"):
        sys.exit("usage: python_bench.py [all|single|threads]")
    print(f"hix {hix.__version__} under {sys.executable} (Python {sys.version.split()[0]}, numpy {np.__version__}); "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores\n")
    with tempfile.TemporaryDirectory(prefix="hix-bench-", dir=os.environ.get("TMPDIR", "/tmp")) as folder:
        cores = os.sched_getaffinity(0)
        if part != "threads":
            os.sched_setaffinity(0, {max(cores)})
            single(folder)
            os.sched_setaffinity(0, cores)
        if part != "single":
            for name, params, frames, passes in THREAD_FORMATS:
                threads(folder, name, params, frames, passes)


if __name__ == "__main__":
    main()
