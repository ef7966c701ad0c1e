"""Iteration reads frames a batch at a time: every frame right, each an array of its own, errors in turn."""
import os
import threading
import time

import numpy as np
import pytest

import hix
import hix_testkit as tk
from conftest import expected

# Frames of 6 KB (many a batch), of 100 KB (several), and of 2.25 MB (one a batch), over several batches.
SIZES = [
    dict(kind="gray12", width=64, height=48, frame_count=400),
    dict(kind="rgb24", width=200, height=167, frame_count=37),
    dict(kind="gray16", width=1024, height=1100, frame_count=3),
]


def reference(params):
    return [expected(f, **params) for f in range(params["frame_count"])]


@pytest.mark.parametrize("params", SIZES, ids=[f"{p['width']}x{p['height']}" for p in SIZES])
def test_iteration_gives_every_frame_each_an_array_of_its_own(write, params):
    with hix.open(write(**params)) as m:
        batch = m._handle.batch_frames(hix._hix.FULL_DEPTH)
        assert len(m) > batch or batch == 1, "the movie should span several batches"
        got = []
        for f in m:
            assert f.shape == m.frame_shape and f.dtype == m.dtype
            assert f.flags.writeable and f.flags.c_contiguous
            assert not any(np.shares_memory(f, g) for g in got[-20:])
            got.append(f)
            f[...] = 7  # a frame the caller changes is its own: no other frame changes, nor what comes next
        assert len(got) == len(m)
        # Written over, each frame was a separate array: all sevens, none touched by a later batch.
        assert all((f == 7).all() for f in got)
        again = list(m)
        # Frames dropped give their memory to later frames; frames kept never do.
        every_third = [f for k, f in enumerate(m) if k % 3 == 0]
        for f in m:
            f[...] = 9
    want = reference(params)
    for f, (g, w) in enumerate(zip(again, want)):
        np.testing.assert_array_equal(g, w, err_msg=f"frame {f}")
    for k, g in enumerate(every_third):
        np.testing.assert_array_equal(g, want[3 * k], err_msg=f"frame {3 * k}")


@pytest.mark.parametrize("depth, order", [(8, "rgb"), (16, "bgr"), ("full", "bgr")])
def test_iteration_follows_the_depth_and_order_the_movie_opened_with(write, depth, order):
    params = SIZES[1]
    with hix.open(write(**params), depth=depth, order=order) as m:
        got = np.stack(list(m))
    np.testing.assert_array_equal(got, np.stack([expected(f, depth, order, **params) for f in range(len(got))]))


def test_a_damaged_frame_raises_in_its_turn_after_the_frames_before_it(write):
    params = SIZES[0]
    cut_at = 213  # in the middle of a batch
    path = write(**params)
    os.truncate(path, tk.layout(**params)["frame_offsets"][cut_at] + 9)
    want = reference(params)
    with hix.open(path) as m:
        it = iter(m)
        for f in range(cut_at):
            np.testing.assert_array_equal(next(it), want[f], err_msg=f"frame {f}")
        with pytest.raises(hix.DamagedFrame) as caught:
            next(it)
        assert (caught.value.index, caught.value.reason) == (cut_at, "rows_outside")
        with pytest.raises(StopIteration):  # ended, as a generator ends once it raises
            next(it)


def test_iteration_stops_at_close_and_on_an_empty_movie(write):
    with hix.open(write(**SIZES[0])) as m:
        it = iter(m)
        next(it)
        m.close()
        with pytest.raises(ValueError, match="closed"):
            next(it)  # even with frames of the batch still to come
    with hix.open(write(kind="gray8", width=4, height=3, frame_count=0)) as m:
        assert list(m) == []
    with hix.open(write(kind="gray8", width=0, height=3, frame_count=5)) as m:
        assert [f.shape for f in m] == [(3, 0)] * 5


def test_an_iterator_outlives_the_name_of_its_movie(write):
    params = SIZES[1]
    it = iter(hix.open(write(**params)))
    np.testing.assert_array_equal(np.stack(list(it)), np.stack(reference(params)))


def test_threads_each_iterating_a_movie_of_their_own_get_every_frame(write):
    paths = [write(**dict(SIZES[0], first_image_number=k)) for k in range(8)]
    want = np.stack(reference(SIZES[0]))
    results, errors = [None] * len(paths), []
    start = threading.Barrier(len(paths))

    def run(k):
        try:
            with hix.open(paths[k]) as m:
                start.wait(timeout=60)
                results[k] = [np.stack(list(m)) for _ in range(3)]
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(paths))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors, errors
    for k, got in enumerate(results):
        for g in got:
            np.testing.assert_array_equal(g, want, err_msg=str(paths[k]))


def test_an_iterator_is_for_one_thread_and_a_step_of_a_second_is_refused(write):
    """A step from a second thread while the first's step reads with the GIL released is refused;
    every frame still comes once, in order, to one thread or the other."""
    params = dict(kind="gray12", width=64, height=48, frame_count=2000)  # several batches, each a long read
    want = reference(params)
    index_of = {f.tobytes(): k for k, f in enumerate(want)}
    assert len(index_of) == len(want), "the frames should differ"
    refusals, errors = [], []
    with hix.open(write(**params)) as m:
        deadline = time.monotonic() + 60
        while not refusals and time.monotonic() < deadline:
            it, got = iter(m), [[], []]

            def step_on(k):
                try:
                    while True:
                        try:
                            got[k].append(index_of[next(it).tobytes()])
                        except RuntimeError as e:
                            refusals.append(str(e))
                except StopIteration:
                    pass
                except BaseException as e:  # reported by the main thread
                    errors.append(e)

            threads = [threading.Thread(target=step_on, args=(k,)) for k in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=60)
            assert not errors, errors
            for k in range(2):
                assert got[k] == sorted(got[k]), "each thread's frames come in order"
            assert sorted(got[0] + got[1]) == list(range(len(want)))
    assert refusals, "no step of the second thread met the first's read within a minute"
    assert all("in use by another thread" in text for text in refusals)


def test_a_frame_iterator_made_directly_reads_nothing(write):
    with hix.open(write(**SIZES[0])) as m:
        it = iter(m)
        assert iter(it) is it
    with pytest.raises(TypeError, match="iterating a hix.Movie"):
        next(type(it)())
