"""Threads on movies of their own read in parallel; threads sharing one Movie are refused."""
import threading
import time

import numpy as np
import pytest

import hix
from conftest import expected

THREADS = 8


def test_threads_reading_their_own_movies_get_what_one_thread_gets(write):
    paths = [write(kind=kind, width=33 + k, height=17, frame_count=12)
             for k, kind in enumerate(["gray12", "rgb24", "rgb48", "raw12"] * 2)]
    alone = []
    for p in paths:
        with hix.open(p) as m:
            alone.append(m[:])
    results = [None] * THREADS
    errors = []
    start = threading.Barrier(THREADS)

    def run(k):
        try:
            with hix.open(paths[k]) as m:
                start.wait()
                got = [np.stack([m[i] for i in range(len(m))]) for _ in range(5)]
                got.append(m[::-1][::-1])
                out = np.empty(m.frame_shape, m.dtype)
                got.append(np.stack([m.read_into(i, out).copy() for i in range(len(m))]))
                results[k] = got
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for k in range(THREADS):
        for got in results[k]:
            np.testing.assert_array_equal(got, alone[k], err_msg=str(paths[k]))


PARAMS = dict(kind="gray16", width=1024, height=512, frame_count=16)


def test_a_movie_used_by_two_threads_at_once_refuses_the_second(write):
    """While one thread reads a Movie, another's calls on it are refused at once.

    The second thread can meet the first inside a read only because the read
    runs without the GIL, so this shows that too.
    """
    frames = np.stack([expected(f, **PARAMS) for f in range(PARAMS["frame_count"])])
    many = np.arange(64) % PARAMS["frame_count"]  # 64 MB a read: long enough to be met inside
    m = hix.open(write(**PARAMS))
    stop = threading.Event()
    reader_errors = []

    def read_on():
        try:
            while not stop.is_set():
                np.testing.assert_array_equal(m[many], frames[many])
        except BaseException as e:  # reported by the main thread
            reader_errors.append(e)

    deadline = time.monotonic() + 60

    def refusal(call, check):
        """Calls until refused; a call that goes through must give the right result."""
        while time.monotonic() < deadline and not reader_errors:
            try:
                got = call()
            except RuntimeError as e:
                return str(e)
            check(got)
        pytest.fail(f"not refused within a minute; the reading thread: {reader_errors}")

    def first_frame(got):
        np.testing.assert_array_equal(got, frames[0])

    reader = threading.Thread(target=read_on)
    reader.start()
    try:
        texts = [refusal(lambda: m[0], first_frame),
                 refusal(lambda: m.read_into(0, np.empty(m.frame_shape, m.dtype)), first_frame),
                 refusal(m.present, lambda got: np.testing.assert_array_equal(got, True))]
        # Closing is tried just after a read was refused: while the other thread is inside a read.
        refusal(lambda: m[0], first_frame)
        with pytest.raises(RuntimeError, match="another thread"):
            m.close()
    finally:
        stop.set()
        reader.join()
    assert not reader_errors, reader_errors
    assert all("another thread" in text for text in texts)
    # The refusals left the movie whole and open.
    assert not m.closed
    np.testing.assert_array_equal(m[3], frames[3])
    m.close()
