#!/usr/bin/env python3
"""How fast `hix view` serves and shows frames (a benchmark, not a test).

The server: full-depth frames of a 1280x800 12-bit movie to one local client
with the server on one core (taskset), then to 8 parallel clients with the
server on every core, and the time from a request to the first byte of its
answer (the response's headers), warm, the client on a core of its own; the
one client and the first byte again with 200 slow clients connected (each
sends a header line every half second and never ends its request; one the
server closes is opened again at once).  The
page, in headless Chromium: it plays at 60 frames a second and counts in
itself the frames it drew and the time slots it skipped; then, in a browser
started afresh, it is sent to random frames and times, in itself, each
scrub from the ask to the drawn frame.

  bench/view_bench.py --hix build/tools/hix [--seconds 5] [--frames 120]
"""
import argparse
import ctypes
import http.client
import multiprocessing
import os
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def start_server(hix, movie, cpu=None):
    cmd = [hix, "view", movie, "--no-browser"]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    # SIGTERM to the server when this script dies, so none outlives a killed run
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE,
                            preexec_fn=lambda: ctypes.CDLL(None).prctl(1, signal.SIGTERM))
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    line = proc.stdout.readline().decode() if ready else ""
    m = re.search(r"http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)", line)
    if not m:
        proc.kill()
        sys.exit(f"hix view printed no address: {line!r}")
    return proc, int(m.group(1)), m.group(2), m.group(0)


def stop_server(proc):
    proc.send_signal(signal.SIGINT)
    proc.wait(20)


def client(port, root, frames, frame_bytes, seconds, cpu, out):
    """Fetches frames over one kept connection for seconds; puts (frames, bytes) on out."""
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    buf = bytearray(frame_bytes)
    view = memoryview(buf)
    got = 0
    k = random.randrange(frames)
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        conn.request("GET", f"{root}frame/{k % frames}")
        r = conn.getresponse()
        n = 0
        while n < frame_bytes:
            m = r.readinto(view[n:])
            if not m:
                break
            n += m
        if r.status != 200 or n != frame_bytes:
            out.put((-1, 0))
            return
        got += 1
        k += 1
    conn.close()
    out.put((got, got * frame_bytes))


SAMPLES = 256  # bytes of each body compared with the frame's, evenly spread


def reference(port, root, frames, frame_bytes, path):
    """Each frame's bytes at the sampled places, as one plain request gets them, into path for the C clients."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    step = frame_bytes // SAMPLES
    with open(path, "wb") as f:
        for k in range(frames):
            conn.request("GET", f"{root}frame/{k}")
            r = conn.getresponse()
            body = r.read()
            if r.status != 200 or len(body) != frame_bytes:
                sys.exit(f"frame {k}: {r.status}, {len(body)} bytes")
            f.write(bytes(body[j * step] for j in range(SAMPLES)))
    conn.close()


def compiled_client(folder):
    """bench/view_client.c compiled into folder, or None without a C compiler."""
    cc = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc") or shutil.which("clang")
    if not cc:
        return None
    exe = os.path.join(folder, "view_client")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "view_client.c")
    subprocess.run([cc, "-O2", "-Wall", "-o", exe, source], check=True, timeout=120)
    return exe


def c_throughput(exe, ref, port, root, frames, frame_bytes, seconds, clients, cpus):
    """clients C clients in processes of their own, each on cpus[k] when given; frames/s and bytes/s in all."""
    procs = []
    for k in range(clients):
        cmd = [exe, str(port), root, str(frames), str(frame_bytes), str(seconds), str(random.randrange(frames)),
               ref, str(SAMPLES)]
        if cpus:
            cmd = ["taskset", "-c", str(cpus[k % len(cpus)])] + cmd
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE))
    got = []
    for p in procs:
        out, _ = p.communicate(timeout=seconds + 60)
        if p.returncode != 0:
            sys.exit("a client got a wrong answer")
        got.append(out.split())
    return sum(int(g[0]) for g in got) / seconds, sum(int(g[1]) for g in got) / seconds


def throughput(port, root, frames, frame_bytes, seconds, clients, cpus, c_client=None):
    if c_client:
        return c_throughput(*c_client, port, root, frames, frame_bytes, seconds, clients, cpus)
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(port, root, frames, frame_bytes, seconds,
                                                          cpus[k % len(cpus)] if cpus else None, out))
             for k in range(clients)]
    for p in procs:
        p.start()
    results = [out.get(timeout=seconds + 60) for _ in procs]
    for p in procs:
        p.join(30)
    if any(n < 0 for n, _ in results):
        sys.exit("a client got a wrong answer")
    return sum(n for n, _ in results) / seconds, sum(b for _, b in results) / seconds


def first_byte(port, root, frames, count, cpu):
    """From sending each request to having its status and headers, on a core the server is not on."""
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        return first_byte_times(port, root, frames, count)
    finally:
        os.sched_setaffinity(0, cores)


def first_byte_times(port, root, frames, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    for k in range(count + 20):
        t0 = time.perf_counter()
        conn.request("GET", f"{root}frame/{k % frames}")
        r = conn.getresponse()  # returns once the status line and headers are in
        t1 = time.perf_counter()
        r.read()
        if k >= 20:  # the first ones warm the connection and the page cache
            times.append((t1 - t0) * 1000)
    conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99)], times[-1]


def slow_clients(port, root, count, cpu, ready, stop):
    """Keeps count connections that send a request's headers a line at a time, never ending them."""
    import socket
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    start = f"GET {root}frame/0 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()

    def opened():
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        c.sendall(start)
        return c
    socks = [opened() for _ in range(count)]
    ready.set()
    line = 0
    while not stop.wait(0.5):
        line += 1
        for k, c in enumerate(socks):
            try:
                c.sendall(b"X-Slow-%d: 1\r\n" % line)
            except OSError:
                c.close()
                try:
                    socks[k] = opened()
                except OSError:
                    pass
    for c in socks:
        c.close()


class slow_load:
    """200 (or count) slow clients in a process of their own while the block runs."""

    def __init__(self, port, root, count, cpu):
        self.ready, self.stop = multiprocessing.Event(), multiprocessing.Event()
        self.proc = multiprocessing.Process(target=slow_clients, args=(port, root, count, cpu, self.ready, self.stop))

    def __enter__(self):
        self.proc.start()
        if not self.ready.wait(60):
            self.proc.kill()
            sys.exit("the slow clients could not connect")
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.proc.join(30)


def browser(url, seconds):
    """Headless Chromium on the page, once the page says it is ready."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    options.add_argument("--headless=new")
    options.add_argument("--window-size=1600,1100")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox does not start as root
    d = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    try:
        d.set_script_timeout(seconds + 60)
        d.get(url + "#frame=0")
        WebDriverWait(d, 30).until(lambda d: d.execute_script("return document.body.dataset.ready === '1'"))
    except BaseException:
        d.quit()
        raise
    return d


def page(url, frames, seconds, scrubs):
    d = browser(url, seconds)
    try:
        # playback at 60 frames a second, counted by the page itself
        played = d.execute_async_script("""
            const done = arguments[arguments.length - 1], seconds = arguments[0];
            document.getElementById('rate-mode').value = 'fps';
            document.getElementById('rate-value').value = '60';
            const s = window.hixStats;
            setTimeout(() => {
              s.drawn = 0; s.skipped = 0;
              const t0 = performance.now(), times = [];
              let last = t0;
              const watch = () => { const now = performance.now(); times.push(now - last); last = now;
                                    if (now - t0 < seconds * 1000) requestAnimationFrame(watch); };
              document.getElementById('play').click();
              requestAnimationFrame(watch);
              setTimeout(() => {
                document.getElementById('play').click();
                const elapsed = (performance.now() - t0) / 1000;
                times.sort((a, b) => a - b);
                done([s.drawn, s.skipped, elapsed, times[times.length >> 1], s.lastDrawMs]);
              }, seconds * 1000);
            }, 1000);
        """, seconds)
    finally:
        d.quit()
    # scrubs to random frames, each timed by the page from the ask to the drawn frame, in a browser of
    # their own: no frame is in the page's cache, so each scrub fetches its frame, and none of the
    # played page's memory is still being given back (a page loaded again in the same browser spent
    # its first scrubs on that)
    d = browser(url, seconds)
    try:
        targets = random.Random(7).sample(range(frames), min(scrubs, frames))
        latencies = d.execute_async_script("""
            const done = arguments[arguments.length - 1], targets = arguments[0], out = [];
            const s = window.hixStats;
            const next = (k) => {
              if (k === targets.length) { done(out); return; }
              const before = s.latencies.length;
              location.hash = '#frame=' + targets[k];
              const wait = () => {
                if (s.latencies.length > before) { out.push(s.lastLatencyMs); setTimeout(() => next(k + 1), 30); }
                else setTimeout(wait, 1);
              };
              wait();
            };
            next(0);
        """, targets)
    finally:
        d.quit()
    return played, latencies


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--hix", default="build/tools/hix")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--server-cpu", type=int, default=2, help="the one core of the one-core run")
    ap.add_argument("--scrubs", type=int, default=60)
    ap.add_argument("--no-page", action="store_true", help="the server's figures only")
    ap.add_argument("--slow", type=int, default=200, help="slow clients connected in the second one-core run")
    ap.add_argument("--client", choices=["c", "python"], default="c",
                    help="the frame clients: bench/view_client.c compiled here (the default), or Python's http.client")
    args = ap.parse_args()
    width, height = 1280, 800
    frame_bytes = width * height * 2
    folder = tempfile.mkdtemp(prefix="hix-view-bench-")
    movie = os.path.join(folder, "bench.cine")
    try:
        subprocess.run([args.hix, "sample", movie, "--format", "gray12", "--size", f"{width}x{height}",
                        "--frames", str(args.frames)], check=True, stdout=subprocess.DEVNULL, timeout=300)
        exe = compiled_client(folder) if args.client == "c" else None
        if args.client == "c" and not exe:
            print("no C compiler: the frame clients are Python's http.client")
        ref = os.path.join(folder, "reference")
        cores = sorted(os.sched_getaffinity(0))
        others = [c for c in cores if c != args.server_cpu]
        print(f"movie: {width}x{height} 12-bit gray, {args.frames} frames of {frame_bytes} bytes; "
              f"{len(cores)} cores; {args.seconds:g} s a run; clients: {'C' if exe else 'Python'}")

        proc, port, root, url = start_server(args.hix, movie, cpu=args.server_cpu)
        try:
            throughput(port, root, args.frames, frame_bytes, 1, 1, others[:1])  # warm the page cache
            reference(port, root, args.frames, frame_bytes, ref)
            cc = (exe, ref) if exe else None
            one, one_bytes = throughput(port, root, args.frames, frame_bytes, args.seconds, 1, others[:1], cc)
            fb = first_byte(port, root, args.frames, 500, others[0])
            with slow_load(port, root, args.slow, others[1]):
                time.sleep(1)
                slow_one, slow_one_bytes = throughput(port, root, args.frames, frame_bytes, args.seconds, 1,
                                                      others[:1], cc)
                slow_fb = first_byte(port, root, args.frames, 500, others[0])
        finally:
            stop_server(proc)
        proc, port, root, url = start_server(args.hix, movie)
        try:
            eight, eight_bytes = throughput(port, root, args.frames, frame_bytes, args.seconds, 8, None, cc)
            played = latencies = None
            if not args.no_page:
                played, latencies = page(url, args.frames, max(args.seconds, 10), args.scrubs)
        finally:
            stop_server(proc)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print()
    print("| server                                  | frames/s | MB/s  |")
    print("|-----------------------------------------|---------:|------:|")
    print(f"| 1 client, server on one core (taskset)  | {one:8.0f} | {one_bytes / 1e6:5.0f} |")
    print(f"| 8 clients, server on every core         | {eight:8.0f} | {eight_bytes / 1e6:5.0f} |")
    print(f"| ratio 8 clients / 1 client              | {eight / one:8.2f} |       |")
    print()
    print(f"first byte, warm, one core, 500 requests: median {fb[0]:.3f} ms, 99th percentile {fb[1]:.3f} ms, "
          f"worst {fb[2]:.3f} ms")
    print()
    print(f"with {args.slow} slow clients connected, server on one core: 1 client {slow_one:.0f} frames/s "
          f"({slow_one_bytes / 1e6:.0f} MB/s, {slow_one / one:.2f} of the run without them); first byte median "
          f"{slow_fb[0]:.3f} ms, 99th percentile {slow_fb[1]:.3f} ms, worst {slow_fb[2]:.3f} ms")
    if played:
        drawn, skipped, elapsed, tick, draw_ms = played
        print()
        print(f"page, playing at 60 frames/s for {elapsed:.1f} s: {drawn} frames drawn ({drawn / elapsed:.1f}/s), "
              f"{skipped} skipped ({100 * skipped / max(drawn + skipped, 1):.2f} %), display tick "
              f"{tick:.2f} ms, last draw {draw_ms:.2f} ms")
        lat = sorted(latencies)
        print(f"page, {len(lat)} scrubs to random frames, each fetched: median {statistics.median(lat):.1f} ms, "
              f"90th percentile {lat[int(len(lat) * 0.9)]:.1f} ms, worst {lat[-1]:.1f} ms")


if __name__ == "__main__":
    main()
