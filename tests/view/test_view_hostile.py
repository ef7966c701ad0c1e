"""`hix view` against hostile and careless local clients, over raw sockets on
127.0.0.1: slow and idle connections, floods of request line and headers,
pipelined requests, a stop with clients connected, and the token kept off
every command line.  Every wait is bounded, every loop counted."""
import contextlib
import http.client
import os
import re
import resource
import signal
import socket
import stat
import time

import psutil
import pytest


@pytest.fixture(autouse=True)
def enough_descriptors():
    """Room for a few hundred connections in this process."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2048 if hard == resource.RLIM_INFINITY else min(2048, hard)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    with contextlib.suppress(ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@contextlib.contextmanager
def connections(port, count):
    socks = []
    try:
        for _ in range(count):
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        yield socks
    finally:
        for s in socks:
            s.close()


def request(s, path, method="GET", extra=""):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n{extra}\r\n".encode()


def read_answers(sock, count, heads=(), timeout=5):
    """count answers from sock, in order: (status, headers, body); heads: the indices that answer HEAD."""
    sock.settimeout(timeout)
    data = b""
    answers = []
    deadline = time.monotonic() + timeout
    while len(answers) < count:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            lines = data[:end].decode("latin-1").split("\r\n")
            headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
            length = 0 if len(answers) in heads else int(headers.get("content-length", 0))
            if len(data) >= end + 4 + length:
                answers.append((int(lines[0].split()[1]), headers, data[end + 4:end + 4 + length]))
                data = data[end + 4 + length:]
                continue
        assert time.monotonic() < deadline, f"{len(answers)} answers of {count} came"
        more = sock.recv(1 << 20)
        assert more, f"the connection closed after {len(answers)} answers of {count}"
        data += more
    return answers


def closed_by_server(sock, timeout):
    """Whether the server closes sock within timeout (what it sends first is read and dropped)."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    with contextlib.suppress(ConnectionResetError):
        while time.monotonic() < deadline:
            try:
                if not sock.recv(65536):
                    return True
            except socket.timeout:
                return False
        return False
    return True


def served_within(s, path, seconds):
    """One request on a new connection, answered whole within seconds: its status, or None."""
    try:
        with socket.create_connection(("127.0.0.1", s.port), timeout=seconds) as c:
            c.sendall(request(s, s.root + path))
            return read_answers(c, 1, timeout=seconds)[0][0]
    except (OSError, AssertionError):
        return None


def test_slow_and_idle_clients_do_not_keep_the_page_from_being_served(make_movie, serve):
    """40 clients that send a header line every half second (more than the server has threads) and 300
    that send nothing: a client with the token is still answered, each time within a second, with the
    right frame."""
    m = make_movie("gray12", "64x48", frames=10)
    s = serve(m.path)
    with connections(s.port, 40) as slow, connections(s.port, 300):
        for c in slow:
            c.sendall(b"GET /" + s.token.encode() + b"/frame/0 HTTP/1.1\r\n")
        for k in range(6):
            for c in slow:
                c.sendall(b"X-Slow-%d: 1\r\n" % k)
            assert served_within(s, "movie.json", 1.0) == 200, k
            conn = s.connection()
            conn.timeout = 1.0
            assert s.get(f"frame/{k}", conn=conn)[2] == m.frame_bytes(k)
            conn.close()
            time.sleep(0.5)


def test_connections_from_one_address_are_limited_and_the_crowd_thinned(make_movie, serve):
    """540 connections from 127.0.0.1 that send nothing: the server keeps at most 500 from one address,
    and once that many crowd it closes those waiting for more than a second, so a client that sends
    its request is served again within a few seconds."""
    s = serve(make_movie().path)
    with connections(s.port, 540) as idle:
        time.sleep(0.3)
        held = [c for c in psutil.Process(s.proc.pid).connections(kind="tcp")
                if c.status == psutil.CONN_ESTABLISHED and c.laddr.port == s.port]
        assert len(held) <= 500, f"the server holds {len(held)} connections from one address"
        served = None
        deadline = time.monotonic() + 8
        while served != 200 and time.monotonic() < deadline:
            served = served_within(s, "movie.json", 1.0)
        assert served == 200
        assert sum(closed_by_server(c, 0.01) for c in idle) >= 540 - 500 * 3 // 4


def test_a_request_must_come_whole_within_its_time(make_movie, serve):
    """A client that keeps sending header lines, and one that sends nothing, are closed once the time
    to receive a request (10 s) is over; one that finished a request is answered and then closed once
    idle for as long."""
    s = serve(make_movie().path)
    with connections(s.port, 3) as (trickle, idle, answered):
        trickle.sendall(b"GET " + s.root.encode() + b"movie.json HTTP/1.1\r\n")
        answered.sendall(request(s, s.root + "movie.json"))
        assert read_answers(answered, 1)[0][0] == 200
        start = time.monotonic()
        lines = 0
        while time.monotonic() - start < 14 and lines < 60:
            try:
                trickle.sendall(b"X-Line-%d: 1\r\n" % lines)
            except OSError:
                break
            lines += 1
            trickle.settimeout(0.5)
            with contextlib.suppress(socket.timeout):
                if trickle.recv(65536) == b"":
                    break
        took = time.monotonic() - start
        assert 8 < took < 13, f"the trickling client was closed after {took:.1f} s ({lines} lines)"
        for c in (idle, answered):
            assert closed_by_server(c, 4), "an idle connection stayed open"


def test_a_stop_closes_every_connection_at_once(make_movie, serve):
    s = serve(make_movie().path)
    with connections(s.port, 30) as slow, connections(s.port, 50) as idle:
        for c in slow:
            c.sendall(b"GET " + s.root.encode() + b"movie.json HTTP/1.1\r\nX-Slow: 1\r\n")
        assert served_within(s, "movie.json", 1.0) == 200
        s.proc.send_signal(signal.SIGINT)
        assert s.proc.wait(1.0) == 0  # raises TimeoutExpired when it hangs
        assert all(closed_by_server(c, 1.0) for c in slow + idle)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_ends_it_within_a_fifth_of_a_second(make_movie, serve, sig):
    s = serve(make_movie().path)
    with connections(s.port, 10) as slow:
        for c in slow:
            c.sendall(b"GET / HTTP/1.1\r\n")
        assert served_within(s, "movie.json", 1.0) == 200
        s.proc.send_signal(sig)
        assert s.proc.wait(0.2) == 0


def flood(s, head, piece, most):
    """Sends head and then piece again and again, up to most bytes, until the server stops reading;
    the server's answer (status) or None when it only closed the connection."""
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        sent = 0
        try:
            c.sendall(head)
            while sent < most:
                c.sendall(piece)
                sent += len(piece)
        except OSError:
            pass
        try:
            c.settimeout(5)
            answer = c.recv(4096)
        except OSError:
            return None, sent
        m = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
        return (int(m.group(1)) if m else None), sent


def test_oversized_request_lines_and_headers_are_refused_in_little_memory(make_movie, serve):
    """A 64 MiB request line, 64 MiB of header lines, one header line of 64 MiB and 200 short header
    lines: each refused (414, 431) or cut off long before its end, under an address-space limit of
    1 GiB, the server's resident memory staying under 64 MB; it answers afterwards."""
    m = make_movie()
    s = serve(m.path, limits=[(resource.RLIMIT_AS, 1 << 30)])
    mib = 1 << 20
    cases = [
        (b"GET /" + s.token.encode() + b"/", b"a" * mib, 64 * mib, {414, None}),
        (request(s, s.root + "movie.json")[:-2], b"X-Filler: " + b"b" * 60 + b"\r\n", 64 * mib, {431, None}),
        (request(s, s.root + "movie.json")[:-2] + b"X-Long: ", b"c" * mib, 64 * mib, {431, None}),
    ]
    for k, (head, piece, most, refused) in enumerate(cases * 3):
        status, sent = flood(s, head, piece, most)
        assert status in refused and sent < most, (k, status, sent)
    many = request(s, s.root + "movie.json", extra="".join(f"X-H{i}: {i}\r\n" for i in range(200)))
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
        c.sendall(many)
        assert read_answers(c, 1)[0][0] == 431
    assert s.get("frame/3")[2] == m.frame_bytes(3)
    peak = s.peak_kib()
    assert peak < 64 * 1000, f"the server's peak resident memory is {peak} KiB"
    assert s.stop() == 0


def test_a_failed_allocation_is_answered_and_the_server_goes_on(make_movie, serve):
    """With the server's address space cut to what it holds now and a little more, a 72 MiB frame (too
    large for the room the allocator keeps in reserve) and its download cannot be had: each is answered
    503 (or its connection closed), and once the limit is lifted the same connection is served again."""
    m = make_movie("gray12", "6144x6144", frames=1)
    s = serve(m.path)
    conn = s.connection()
    assert s.get("movie.json", conn=conn)[0] == 200
    proc = psutil.Process(s.proc.pid)
    before = proc.rlimit(psutil.RLIMIT_AS)
    proc.rlimit(psutil.RLIMIT_AS, (proc.memory_info().vms + (4 << 20), before[1]))
    try:
        for route in ["frame/0", "frame/0.png", "frame/0"]:
            try:
                status, r, body = s.get(route, conn=conn)
                assert status == 503 and "memory" in body.decode(), route
            except (ConnectionError, http.client.HTTPException):
                conn.close()
                conn = s.connection()
            assert s.proc.poll() is None, route
    finally:
        proc.rlimit(psutil.RLIMIT_AS, before)
    assert s.get("frame/0", conn=conn)[2] == m.frame_bytes(0)
    conn.close()
    assert s.stop() == 0


def test_many_byte_ranges_of_a_large_frame_cost_no_copies(make_movie, serve):
    """400 ranges of an 8 MiB frame: the whole frame once, and memory as for one frame."""
    m = make_movie("gray12", "2048x2048", frames=2)
    s = serve(m.path, limits=[(resource.RLIMIT_AS, 1 << 30)])
    ranges = "bytes=" + ",".join(f"{k * 1000}-{k * 1000 + 999}" for k in range(400))
    conn = s.connection()
    for _ in range(3):
        status, r, body = s.get("frame/1", headers={"Range": ranges}, conn=conn)
        assert (status, r.getheader("Content-Range"), body == m.frame_bytes(1)) == (200, None, True)
    conn.close()
    peak = s.peak_kib()
    assert peak < 64 * 1000, f"the server's peak resident memory is {peak} KiB"


def test_clients_that_never_read_their_frames_hold_little_memory(make_movie, serve):
    """150 clients ask for an 8 MiB frame and read nothing (1.2 GB if every answer were held): the
    server's memory stays within its bound for answers waiting to be sent, and a client that reads is
    served (at once, or after a 503 that asks it to come back)."""
    m = make_movie("gray12", "2048x2048", frames=2)
    s = serve(m.path)
    socks = []
    try:
        for _ in range(150):
            c = socket.socket()
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.settimeout(5)
            c.connect(("127.0.0.1", s.port))
            c.sendall(request(s, s.root + "frame/0"))
            socks.append(c)
        answers = []
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and 200 not in answers:
            status, r, body = s.get("frame/1")
            answers.append(status)
            if status == 200:
                assert body == m.frame_bytes(1)
            else:
                assert (status, r.getheader("Retry-After")) == (503, "1")
                time.sleep(0.25)
        assert 200 in answers, answers
        peak = s.peak_kib()
        assert peak < 400 * 1000, f"the server's peak resident memory is {peak} KiB"
    finally:
        for c in socks:
            c.close()
    assert s.stop() == 0


def test_pipelined_requests_are_answered_in_order(make_movie, serve):
    m = make_movie("gray12", "64x48", frames=10)
    s = serve(m.path)
    paths = ["frame/1", "movie.json", "frame/7", "frame/2", "nothing-here", "frame/3"]
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
        c.sendall(b"".join(request(s, s.root + p, method="HEAD" if p == "frame/2" else "GET") for p in paths))
        answers = read_answers(c, len(paths), heads=(3,))
    assert [a[0] for a in answers] == [200, 200, 200, 200, 404, 200]
    for k in (0, 2, 5):
        i = int(paths[k].split("/")[1])
        assert answers[k][2] == m.frame_bytes(i) and answers[k][1]["x-hix-frame"] == str(i)
    assert answers[3][2] == b"" and answers[3][1]["content-length"] == str(len(m.frame_bytes(2)))
    assert answers[1][2].startswith(b'{"name":')


def fake_browser(folder):
    """An xdg-open that keeps what it was given: its arguments, the file's mode and text; then it waits."""
    bin_dir = folder / "bin"
    bin_dir.mkdir()
    record = folder / "opened"
    script = bin_dir / "xdg-open"
    script.write_text(f"""#!/bin/sh
f="${{1#file://}}"
stat -c %a "$f" > "{record}.mode"
stat -c %a "$(dirname "$f")" > "{record}.folder-mode"
cat "$f" > "{record}.page"
printf '%s\\n' "$@" > "{record}.tmp" && mv "{record}.tmp" "{record}"
exec sleep 5
""")
    script.chmod(0o755)
    return bin_dir, record


def command_lines_holding(token, pids):
    """Every process here whose command line holds token, and of pids whichever it could not read."""
    holding, unread = [], []
    for p in psutil.process_iter():
        try:
            with open(f"/proc/{p.pid}/cmdline", "rb") as f:
                if token.encode() in f.read():
                    holding.append(p.pid)
        except OSError:
            if p.pid in pids:
                unread.append(p.pid)
    return holding, unread


@pytest.mark.parametrize("runtime_dir", [True, False])
def test_the_token_is_on_no_command_line(make_movie, serve, tmp_path, runtime_dir):
    bin_dir, record = fake_browser(tmp_path)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    temp = tmp_path / "temp"
    temp.mkdir()
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", DISPLAY=":99", TMPDIR=str(temp))
    env.pop("XDG_RUNTIME_DIR", None)
    if runtime_dir:
        env["XDG_RUNTIME_DIR"] = str(runtime)
    s = serve(make_movie().path, env=env, browser=True)
    deadline = time.monotonic() + 10
    while not record.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert record.exists(), "the browser was not started"
    started = [s.proc.pid] + [c.pid for c in psutil.Process(s.proc.pid).children(recursive=True)]
    assert len(started) >= 2, "the fake browser is not running"
    assert command_lines_holding(s.token, started) == ([], [])
    opened = record.read_text().split("\n")[0]
    page = opened[len("file://"):]
    assert opened.startswith("file://") and s.token not in opened
    assert os.path.dirname(os.path.dirname(page)) == str(runtime if runtime_dir else temp)
    assert (tmp_path / "opened.mode").read_text().strip() == "600"
    assert (tmp_path / "opened.folder-mode").read_text().strip() == "700"
    assert s.url in (tmp_path / "opened.page").read_text()
    assert stat.S_IMODE(os.stat(page).st_mode) == 0o600
    assert s.stop() == 0
    assert not os.path.exists(page) and not os.path.exists(os.path.dirname(page))


def test_the_page_file_sends_a_real_browser_on_to_the_viewer(make_movie, serve, tmp_path):
    """Headless Chromium opened on the page file, as xdg-open would open it, arrives at the viewer."""
    import shutil
    chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver_path:
        pytest.skip("not run: Debian's chromium and chromium-driver are needed (scripts/view-deps.sh)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
    bin_dir, record = fake_browser(tmp_path)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", DISPLAY=":99", XDG_RUNTIME_DIR=str(runtime))
    s = serve(make_movie().path, env=env, browser=True)
    deadline = time.monotonic() + 10
    while not record.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    opened = record.read_text().split("\n")[0]
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for a in ["--headless=new", "--disable-gpu", "--no-first-run"] + (["--no-sandbox"] if os.geteuid() == 0 else []):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    try:
        driver.set_page_load_timeout(30)
        driver.get(opened)
        WebDriverWait(driver, 15, poll_frequency=0.05).until(
            lambda d: d.current_url.split("#")[0] == s.url
            and d.execute_script("return document.body.dataset.ready === '1'"))
    finally:
        driver.quit()


def test_without_a_browser_the_address_goes_to_the_terminal_only(make_movie, serve, tmp_path):
    """--no-browser (or no desktop) starts nothing and writes no page file; the address is printed."""
    bin_dir, record = fake_browser(tmp_path)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", TMPDIR=str(tmp_path))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    s = serve(make_movie().path, env=env, browser=True)
    assert s.get("movie.json")[0] == 200
    assert not record.exists() and psutil.Process(s.proc.pid).children() == []
    assert [p for p in os.listdir(tmp_path) if p.startswith("hix-view-")] == []
    assert s.stop() == 0


def test_a_missing_browser_is_said_and_serving_goes_on(make_movie, serve, tmp_path):
    env = dict(os.environ, PATH=str(tmp_path / "none"), DISPLAY=":99", TMPDIR=str(tmp_path))
    env.pop("XDG_RUNTIME_DIR", None)
    s = serve(make_movie().path, env=env, browser=True)
    assert s.get("movie.json")[0] == 200
    assert s.stop() == 0
    assert "could not start xdg-open" in s.proc.stderr.read().decode()
    assert [p for p in os.listdir(tmp_path) if p.startswith("hix-view-")] == []

