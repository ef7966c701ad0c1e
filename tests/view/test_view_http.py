"""`hix view` at the HTTP level, with the standard library's client only."""
import json
import os
import random
import signal
import socket
import subprocess
import threading

import psutil
import pytest

from conftest import HIX


def damaged_frames(presence):
    return sorted(i for first, last, _ in presence["damaged"] for i in range(first, last + 1))


def security_headers_ok(r):
    csp = r.getheader("Content-Security-Policy") or ""
    return (r.getheader("Cache-Control") == "no-store" and r.getheader("X-Content-Type-Options") == "nosniff"
            and "default-src 'none'" in csp and "script-src 'self'" in csp and "unsafe" not in csp)


def test_token_is_needed(make_movie, serve):
    s = serve(make_movie().path)
    other = s.token[:-1] + ("0" if s.token[-1] != "0" else "1")
    for path, status in [("/", 403), ("/index.html", 403), (f"/{other}/", 403), (f"/{other}/frame/0", 403),
                         (f"/{s.token}", 403), (f"/{s.token.upper()}/", 403), (f"/x{s.token}/", 403),
                         (f"/{s.token[:16]}/", 403), (f"/{s.token}/", 200), (f"/{s.token}/frame/0", 200)]:
        got, r, body = s.get(path)
        assert got == status, path
        assert security_headers_ok(r), path
        if status == 403:
            assert "error" in json.loads(body), path


def test_two_servers_have_different_tokens(make_movie, serve):
    m = make_movie()
    assert serve(m.path).token != serve(m.path).token


def test_host_must_be_this_server(make_movie, serve):
    s = serve(make_movie().path)
    p = s.port
    for host, status in [(f"127.0.0.1:{p}", 200), (f"localhost:{p}", 200), ("127.0.0.1", 403), ("localhost", 403),
                         (f"127.0.0.1:{p + 1}", 403), (f"evil.example:{p}", 403), ("evil.example", 403),
                         (f"localhost.evil.example:{p}", 403), (f"127.0.0.1:{p}.evil.example", 403), ("", 403)]:
        got, r, _ = s.get("movie.json", headers={"Host": host})
        assert got == status, host
        assert security_headers_ok(r)


def test_listens_on_loopback_only(make_movie, serve):
    s = serve(make_movie().path)
    listening = [c for c in psutil.Process(s.proc.pid).connections(kind="inet") if c.status == psutil.CONN_LISTEN]
    assert [(c.laddr.ip, c.laddr.port) for c in listening] == [("127.0.0.1", s.port)]


def test_port_option(make_movie, serve):
    m = make_movie()
    with socket.socket() as probe:  # a port that was free a moment ago
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    s = serve(m.path, args=("--port", str(port)))
    assert s.port == port and s.get("movie.json")[0] == 200
    taken = subprocess.run([HIX, "view", m.path, "--no-browser", "--port", str(port)], capture_output=True,
                           text=True, timeout=30)
    assert taken.returncode == 1 and f"could not listen on 127.0.0.1:{port}" in taken.stderr


def test_only_get_and_head(make_movie, serve):
    s = serve(make_movie().path)
    for method in ["POST", "PUT", "DELETE", "PATCH", "OPTIONS"]:
        status, r, body = s.get("frame/0", method=method)
        assert status == 405, method
        assert r.getheader("Allow") == "GET, HEAD"
        assert security_headers_ok(r)
    get_status, get_r, get_body = s.get("frame/3")
    head_status, head_r, head_body = s.get("frame/3", method="HEAD")
    assert (get_status, head_status, head_body) == (200, 200, b"")
    assert head_r.getheader("Content-Length") == str(len(get_body))


def test_no_request_reaches_the_file_system(make_movie, serve, tmp_path):
    m = make_movie()
    # Files a path might reach: beside the movie, and in the server's working folder.
    (tmp_path / "index.html").write_text("SECRET-BESIDE")
    (tmp_path / "secret.txt").write_text("SECRET-BESIDE")
    s = serve(m.path, cwd=str(tmp_path))
    movie_bytes = open(m.path, "rb").read()
    for path in ["../secret.txt", "..%2fsecret.txt", "%2e%2e/secret.txt", "secret.txt", "gray12.cine",
                 "frame/../secret.txt", "frame/..%2f..%2fsecret.txt", f"frame/{m.path}", "frame//etc/passwd",
                 "frame/0/../../secret.txt", "view.js/../secret.txt", "index.html%00.js", "..", "./",
                 "frame/0.cine", "frame/0.png/x", "frame/0.txt",
                 # frame indices are canonical decimal numbers within the movie
                 "frame/-1", "frame/+1", "frame/01", "frame/1e1", "frame/0x1", "frame/%201", "frame/1%20",
                 "frame/40", "frame/4294967296", "frame/99999999999", "frame/1.", "frame/"]:
        status, r, body = s.get(path)
        assert status == 404, path
        assert b"SECRET" not in body and (not body or movie_bytes[:64] not in body), path
        assert "error" in json.loads(body), path


def test_frames_equal_the_written_samples_from_parallel_clients(make_movie, serve):
    for kind, size in [("gray12", "64x48"), ("gray8", "33x7"), ("rgb24", "21x10"), ("rgb48", "16x9")]:
        m = make_movie(kind, size, frames=40)
        s = serve(m.path)
        wrong = []

        def client(seed):
            conn = s.connection()
            order = list(range(m.frames)) * 2
            random.Random(seed).shuffle(order)
            for i in order:
                status, r, body = s.get(f"frame/{i}", conn=conn)
                shape = [r.getheader("X-Hix-" + h) for h in ["Width", "Height", "Channels", "Bits", "Sample-Bytes"]]
                if (status, body, shape) != (200, m.frame_bytes(i),
                                             [str(v) for v in (m.width, m.height, m.channels, m.bits,
                                                               m.layout["sample_bytes"])]):
                    wrong.append((kind, i, status, shape))
            conn.close()

        threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert wrong == []
        assert s.stop() == 0


def test_damaged_frames_are_404_with_the_reason(make_movie, serve):
    m = make_movie(frames=40)
    m.cut_in_frame(30)
    s = serve(m.path)
    status, r, body = s.get("presence.json")
    assert status == 200
    presence = json.loads(body)
    assert damaged_frames(presence) == list(range(30, 40))
    reasons = {i: why for first, last, why in presence["damaged"] for i in range(first, last + 1)}
    for i in [29, 30, 35, 39]:
        status, r, body = s.get(f"frame/{i}")
        if i < 30:
            assert (status, body) == (200, m.frame_bytes(i))
        else:
            assert status == 404 and security_headers_ok(r)
            reply = json.loads(body)
            assert reply["frame"] == i and reply["error"] == reasons[i]


def test_a_movie_cut_while_served(make_movie, serve):
    m = make_movie(frames=40)
    s = serve(m.path)
    conn = s.connection()
    for i in [10, 25, 39]:
        assert s.get(f"frame/{i}", conn=conn)[0] == 200
    m.cut_in_frame(25)
    for i in [10, 24, 25, 30, 39]:
        status, r, body = s.get(f"frame/{i}", conn=conn)
        if i < 25:
            assert (status, body) == (200, m.frame_bytes(i)), i
        else:
            assert status == 404 and json.loads(body)["frame"] == i, i
    assert damaged_frames(json.loads(s.get("presence.json")[2])) == list(range(25, 40))
    conn.close()


def test_download_is_what_export_writes(make_movie, serve, tmp_path):
    m = make_movie("gray12", "64x48", frames=20)
    s = serve(m.path)
    for kind in ["png", "tif"]:
        status, r, body = s.get(f"frame/7.{kind}")
        assert status == 200, kind
        assert r.getheader("Content-Disposition") == f'attachment; filename="gray12-7.{kind}"'
        out = tmp_path / f"export-7.{kind}"
        subprocess.run([HIX, "export", m.path, "--frames", "7", "--depth", "16", "-o", str(out)],
                       check=True, capture_output=True, timeout=60)
        assert body == out.read_bytes(), kind
    assert s.get("frame/20.png")[0] == 404
    # the movie's name goes into the header made safe: no quote, no line break, no second header
    odd = str(tmp_path / 'a"b\r\nX-Evil: 1\\.cine')
    os.rename(m.path, odd)
    status, r, _ = serve(odd).get("frame/2.png")
    assert status == 200 and r.getheader("X-Evil") is None
    assert r.getheader("Content-Disposition") == 'attachment; filename="a_b__X-Evil: 1_-2.png"'


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_ends_it_cleanly(make_movie, serve, tmp_path, sig):
    s = serve(make_movie().path)
    assert s.get("frame/1.png")[0] == 200
    assert s.stop(sig) == 0
    assert [p for p in os.listdir(tmp_path) if p.startswith("hix-view-")] == []


def test_a_movie_renamed_over_while_served_is_not_mixed_in(make_movie, serve, tmp_path):
    m = make_movie("gray12", "64x48", frames=20)
    s = serve(m.path)
    assert s.get("frame/3")[2] == m.frame_bytes(3)
    other = make_movie("gray8", "64x48", frames=20)
    os.replace(other.path, m.path)
    # parallel connections, so new handles too: every frame is still the first file's
    answers = {}

    def fetch(k):
        answers[k] = [(st, body == m.frame_bytes(i)) for i in range(20) for st, _, body in [s.get(f"frame/{i}")]]
    threads = [threading.Thread(target=fetch, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == {k: [(200, True)] * 20 for k in range(8)}


def test_a_header_claiming_huge_frames_costs_no_memory_of_their_size(make_movie, serve):
    """Frames of 20000 x 20000 12-bit samples (800 MB) in a file of a few hundred bytes: each is
    refused as damaged before a buffer of its size is taken, for the samples and for a download."""
    import struct
    m = make_movie("gray12", "8x4", frames=2)
    with open(m.path, "r+b") as f:  # the width and height in the bitmap header, whose offset the header gives
        f.seek(24)
        bitmap, = struct.unpack("<I", f.read(4))
        f.seek(bitmap + 4)
        f.write(struct.pack("<ii", 20000, 20000))
    s = serve(m.path)
    presence = json.loads(s.get("presence.json")[2])
    assert damaged_frames(presence) == [0, 1]
    for route, i in [("frame/0", 0), ("frame/1", 1), ("frame/1.png", 1)]:
        status, r, body = s.get(route)
        assert status == 404 and json.loads(body) == {"frame": i, "error": presence["damaged"][0][2]}, route
    peak_kib = s.peak_kib()
    assert peak_kib < 200 * 1024, f"the server's peak memory is {peak_kib} KiB"


def test_byte_ranges_are_not_offered(make_movie, serve):
    """Every answer is the whole body with 200: no Accept-Ranges, and a Range header, well formed or not,
    past the end or one of many, changes nothing (a server may ignore it; the page never asks)."""
    m = make_movie("gray12", "64x48", frames=3)  # frames of 6144 bytes
    s = serve(m.path)
    many = "bytes=" + ",".join(f"{k}-{k}" for k in range(400))
    conn = s.connection()
    for route in ["frame/2", "frame/2.png", "movie.json", ""]:
        status, r, whole = s.get(route, conn=conn)
        assert status == 200 and r.getheader("Accept-Ranges") is None, route
        for value in ["bytes=-5", "bytes=0-0", "bytes=6000-99999", "bytes=99999-", "bytes=6144-", "bytes=6143-",
                      "bytes=5-2", "bytes=x-y", "items=0-1", many]:
            status, r, body = s.get(route, headers={"Range": value}, conn=conn)
            assert (status, body, r.getheader("Content-Range"), r.getheader("Accept-Ranges")) == \
                (200, whole, None, None), (route, value[:40])
    conn.close()
    assert whole != b"" and s.get("frame/2")[2] == m.frame_bytes(2)


def test_every_page_file_is_served_by_its_name_with_its_type(make_movie, serve):
    """From index.html, every file it names and every module a script imports, followed to the end: each
    comes from under the token with the media type of its ending (modules load only as JavaScript)."""
    import re
    types = {".html": "text/html", ".css": "text/css", ".js": "text/javascript", ".mjs": "text/javascript"}
    s = serve(make_movie().path)
    conn = s.connection()
    seen, todo = set(), ["index.html"]
    while todo and len(seen) < 100:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        status, r, body = s.get(name, conn=conn)
        ending = os.path.splitext(name)[1]
        assert status == 200 and (r.getheader("Content-Type") or "").split(";")[0] == types[ending], name
        assert security_headers_ok(r), name
        text = body.decode()
        if ending == ".html":
            todo += re.findall(r'(?:src|href)="([\w./-]+\.(?:css|m?js))"', text)
        elif ending in (".js", ".mjs"):
            todo += [os.path.normpath(os.path.join(os.path.dirname(name), m))
                     for m in re.findall(r'''from\s+['"](\.{1,2}/[\w./-]+)['"]''', text)]
    conn.close()
    assert {"index.html", "view.css", "view.js"} <= seen and len(seen) > 3
