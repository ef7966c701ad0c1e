"""What the tests of `hix view` share: fixture movies with their expected
samples, a server started on one of them, and an HTTP client on it.

The build folder comes from HIX_BUILD_DIR; the tool is BUILD/tools/hix and
the fixture writer BUILD/tests/hix_view_fixture.  Every server listens on
127.0.0.1, and every wait below is bounded."""
import contextlib
import ctypes
import http.client
import json
import os
import re
import resource
import select
import signal
import subprocess
import urllib.parse

import numpy as np
import pytest

BUILD = os.path.abspath(os.environ.get("HIX_BUILD_DIR", "build"))
HIX = os.path.join(BUILD, "tools", "hix")
FIXTURE = os.path.join(BUILD, "tests", "hix_view_fixture")


class Movie:
    """A fixture movie, its layout and the samples each frame holds."""

    def __init__(self, folder, kind, size, frames):
        self.path = os.path.join(folder, f"{kind}.cine")
        raw = os.path.join(folder, f"{kind}.raw")
        out = subprocess.run([FIXTURE, kind, size, str(frames), self.path, raw],
                             check=True, capture_output=True, text=True, timeout=60)
        self.layout = json.loads(out.stdout)
        self.width, self.height = (int(v) for v in size.split("x"))
        self.frames = frames
        self.bits = self.layout["bits"]
        self.channels = self.layout["channels"]
        dtype = "<u2" if self.layout["sample_bytes"] == 2 else "u1"
        self.samples = np.fromfile(raw, dtype=dtype).reshape(frames, self.height, self.width, self.channels)

    def frame_bytes(self, i):
        return self.samples[i].tobytes()

    def eight_bit(self, i):
        """The 8-bit form: each sample shifted down to its top 8 significant bits, colour as RGB."""
        v = np.minimum(self.samples[i].astype(np.int64) >> max(self.bits - 8, 0), 255)
        return v[..., ::-1] if self.channels == 3 else v

    def cut_in_frame(self, i):
        """Cuts the file inside frame i's rows: frames i and later are damaged."""
        os.truncate(self.path, self.layout["frame_offsets"][i] + 8 + 3)


@pytest.fixture
def make_movie(tmp_path):
    def make(kind="gray12", size="64x48", frames=40):
        return Movie(str(tmp_path), kind, size, frames)
    return make


def end_with_parent():
    """In the child: SIGTERM when the test process dies, so no server outlives a killed run."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Server:
    """`hix view MOVIE --no-browser`, its address and its process."""

    def __init__(self, movie_path, env=None, cwd=None, args=(), browser=False, limits=()):
        """browser: let it open one (a fake xdg-open on PATH, say); limits: (resource, value) for setrlimit."""
        def child():
            end_with_parent()
            for what, value in limits:
                resource.setrlimit(what, (value, value))
        self.proc = subprocess.Popen([HIX, "view", movie_path, *(() if browser else ("--no-browser",)), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                                     preexec_fn=child)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline().decode() if ready else ""
        m = re.search(r"http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/", line)
        if not m:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError(f"hix view printed no address: {line!r} {self.proc.stderr.read()!r}")
        self.url = m.group(0)
        self.port = int(m.group(1))
        self.token = m.group(2)
        self.root = f"/{self.token}/"

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)

    def get(self, path, method="GET", headers=None, conn=None):
        """(status, headers, body) of one request; path is below the root unless it starts with /."""
        own = conn is None
        conn = conn or self.connection()
        try:
            target = path if path.startswith("/") else self.root + path
            conn.request(method, target, headers=headers or {})
            r = conn.getresponse()
            return r.status, r, r.read()
        finally:
            if own:
                conn.close()

    def peak_kib(self):
        """The server's peak resident memory so far (VmHWM), in KiB."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise


@pytest.fixture
def serve(tmp_path):
    servers = []

    def start(movie_path, **kw):
        kw.setdefault("env", dict(os.environ, TMPDIR=str(tmp_path)))
        s = Server(movie_path, **kw)
        servers.append(s)
        return s
    yield start
    for s in servers:
        with contextlib.suppress(Exception):
            s.stop()
