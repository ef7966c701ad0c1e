"""Movie.map_frames: a function of each frame chosen, on threads, on Dask's schedulers and on a cluster."""
import os
import threading

import numpy as np
import pytest

import hix
import hix_testkit as tk
from conftest import expected

GRAY = dict(kind="gray12", width=64, height=48, frame_count=400)   # 170 frames a batch: several batches
COLOUR = dict(kind="rgb24", width=200, height=167, frame_count=37)  # 10 a batch


def region_sum(f):
    return f[10:30, 5:40].sum(dtype=np.int64)


def column_means(f):
    return f.mean(axis=0)


def the_frame(f):
    return f  # a view of the worker's buffer: the result must be taken before the buffer's next batch


FUNCS = {"mean": np.mean, "region sum": region_sum, "max": np.max, "column means": column_means,
         "frame": the_frame}
MASK = np.zeros(400, bool)
MASK[[0, 7, 170, 171, 399]] = True
CHOICES = {"all": None, "slice": slice(2, 390, 3), "backwards": range(399, 100, -7), "list": [3, 3, 0, 399, 170],
           "mask": MASK}
MODES = {
    "one thread": dict(threads=1),
    "4 threads": dict(threads=4),
    "default threads": dict(),
    "dask threads": dict(lazy=True, frames_per_task=100, scheduler="threads"),
    "dask sync": dict(lazy=True, frames_per_task=171, scheduler="sync"),
}


@pytest.fixture(scope="module")
def gray(tmp_path_factory):
    path = tmp_path_factory.mktemp("map") / "gray.cine"
    assert tk.write(str(path), **GRAY)
    with hix.open(path) as m:
        yield m


def run(m, func, frames, mode):
    mode = dict(mode)
    scheduler = mode.pop("scheduler", None)
    got = m.map_frames(func, frames, **mode)
    if scheduler:
        da = pytest.importorskip("dask.array")
        assert isinstance(got, da.Array)
        got = got.compute(scheduler=scheduler)
    return got


@pytest.mark.parametrize("mode", MODES, ids=list(MODES))
@pytest.mark.parametrize("choice", CHOICES, ids=list(CHOICES))
@pytest.mark.parametrize("func", FUNCS, ids=list(FUNCS))
def test_map_frames_gives_func_of_each_frame_chosen(gray, func, choice, mode):
    if MODES[mode].get("lazy"):
        pytest.importorskip("dask.array")
    a = np.asarray(gray)
    frames = CHOICES[choice]
    chosen = a if frames is None else a[frames if not isinstance(frames, range) else list(frames)]
    want = np.stack([np.asarray(FUNCS[func](f)) for f in chosen])
    got = run(gray, FUNCS[func], frames, MODES[mode])
    assert isinstance(got, np.ndarray)
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


def test_colour_frames_at_the_depth_and_order_the_movie_opened_with(write):
    path = write(**COLOUR)
    with hix.open(path, depth=16, order="bgr") as m:
        got = m.map_frames(lambda f: f.reshape(-1, 3).max(axis=0), threads=3)
    want = np.stack([expected(f, 16, "bgr", **COLOUR).reshape(-1, 3).max(axis=0) for f in range(37)])
    np.testing.assert_array_equal(got, want)
    assert got.dtype == np.uint16


def test_each_worker_reads_into_a_buffer_it_keeps(gray):
    # Every frame a worker sees lies in one buffer of its own, the same from call to call.
    seen = {}
    lock = threading.Lock()

    def where(f):
        with lock:
            seen.setdefault(threading.get_ident(), set()).add(f.base.__array_interface__["data"][0])
        return f.mean()

    gray.map_frames(where, threads=1)
    gray.map_frames(where, slice(5, 300), threads=1)
    assert len(seen) == 1 and all(len(buffers) == 1 for buffers in seen.values()), seen
    seen.clear()
    gray.map_frames(where, threads=3)
    # The 3 threads, and this one, which calls func once first for the results' shape.
    assert 1 <= len(seen) <= 4 and all(len(buffers) == 1 for buffers in seen.values()), seen
    assert len(set.union(*seen.values())) == len(seen)


def test_damaged_frames_raise_or_come_as_zeros(write):
    path = write(**GRAY)
    os.truncate(path, tk.layout(**GRAY)["frame_offsets"][250] + 9)
    with hix.open(path) as m:
        for mode in ({"threads": 1}, {"threads": 4}):
            with pytest.raises(hix.DamagedFrame) as caught:
                m.map_frames(np.max, **mode)
            assert caught.value.index >= 250
        got = m.map_frames(np.max, damaged="zero", threads=4)
        want = np.array([expected(f, **GRAY).max() for f in range(250)] + [0] * 150)
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(m.map_frames(np.max, m.present()), want[:250])


class Refused(Exception):
    pass


def test_refusals(gray):
    def fails_at_300(f):
        if f[0, 0] == expected(300, **GRAY)[0, 0]:
            raise Refused("frame 300")
        return f[0, 0]

    assert expected(300, **GRAY)[0, 0] not in {expected(f, **GRAY)[0, 0] for f in range(300)}
    with pytest.raises(Refused):
        gray.map_frames(fails_at_300, threads=4)
    with pytest.raises(ValueError, match="shape"):
        gray.map_frames(lambda f: f[0, : 1 + int(f[0, 0] % 2)])  # a result of another shape
    with pytest.raises(ValueError, match="no frames"):
        gray.map_frames(np.mean, [])
    with pytest.raises(TypeError):
        gray.map_frames(np.mean, 3)
    with pytest.raises(TypeError):
        gray.map_frames("mean")
    with pytest.raises(ValueError):
        gray.map_frames(np.mean, threads=0)
    with pytest.raises(ValueError):
        gray.map_frames(np.mean, damaged="skip")
    with pytest.raises(IndexError):
        gray.map_frames(np.mean, [400])
    with pytest.raises(ValueError):
        gray.map_frames(np.mean, np.array([[0, 1]]))


def test_lazily_on_dask_in_tasks_of_the_size_asked(gray):
    da = pytest.importorskip("dask.array")
    lazy = gray.map_frames(np.mean, slice(0, 390), lazy=True, frames_per_task=100)
    assert isinstance(lazy, da.Array) and lazy.chunks == ((100, 100, 100, 90),)
    np.testing.assert_array_equal(lazy[150:160].compute(), np.asarray(gray)[150:160].mean(axis=(1, 2)))
    # Tasks of about 64 MiB by default: here one for all.
    assert gray.map_frames(column_means, lazy=True).chunks == ((400,), (64,))
    with pytest.raises(ValueError):
        gray.map_frames(np.mean, lazy=True, frames_per_task=0)


def test_lazily_on_dasks_process_scheduler(gray):
    pytest.importorskip("dask.array")
    got = gray.map_frames(region_sum, slice(None, None, 5), lazy=True, frames_per_task=30)
    np.testing.assert_array_equal(got.compute(scheduler="processes", num_workers=2),
                                  np.stack([region_sum(f) for f in np.asarray(gray)[::5]]))


def test_lazily_on_a_cluster_of_two_worker_processes(gray):
    distributed = pytest.importorskip("distributed")
    # Every wait bounded: workers give up on a scheduler after a minute, the client too.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None,
                                  silence_logs=40, death_timeout=60) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        client.wait_for_workers(2, timeout=60)
        lazy = gray.map_frames(region_sum, MASK | (np.arange(400) % 3 == 0), lazy=True, frames_per_task=20)
        got = client.compute(lazy).result(timeout=120)
        where = client.run(os.getpid)
    chosen = np.asarray(gray)[MASK | (np.arange(400) % 3 == 0)]
    np.testing.assert_array_equal(got, np.stack([region_sum(f) for f in chosen]))
    assert len(where) == 2 and os.getpid() not in where.values()


@pytest.mark.parametrize("mode", ["one thread", "4 threads", "dask threads"])
def test_frames_of_more_than_a_batch_are_read_one_at_a_time(write, mode):
    if MODES[mode].get("lazy"):
        pytest.importorskip("dask.array")
    params = dict(kind="gray16", width=1024, height=600, frame_count=9)  # 1.2 MB frames
    path = write(**params)
    os.truncate(path, tk.layout(**params)["frame_offsets"][7] + 9)
    want = np.stack([expected(f, **params) for f in range(7)])
    with hix.open(path) as m:
        for func in (region_sum, the_frame):
            np.testing.assert_array_equal(run(m, func, [6, 0, 3, 3], MODES[mode]),
                                          np.stack([func(want[f]) for f in (6, 0, 3, 3)]))
        with pytest.raises(hix.DamagedFrame):
            run(m, np.max, None, MODES[mode])
        got = run(m, np.max, slice(5, None), dict(MODES[mode], damaged="zero"))
        np.testing.assert_array_equal(got, [want[5].max(), want[6].max(), 0, 0])
