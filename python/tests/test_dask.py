"""Lazy arrays on Dask, on threads and on a cluster of worker processes, and xarray."""
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import hix
import hix._dask
import hix_testkit as tk
from conftest import expected

da = pytest.importorskip("dask.array")

GRAY = dict(kind="gray12", width=6, height=4, frame_count=7)
COLOUR = dict(kind="rgb48", width=5, height=3, frame_count=4, frame_rate=100, first_image_number=-2)


def frames(params):
    return np.stack([expected(f, **params) for f in range(params["frame_count"])])


@pytest.mark.parametrize("params, per_chunk, chunks", [
    (GRAY, 3, (3, 3, 1)),
    (GRAY, None, (7,)),   # 48-byte frames: all in one chunk of at most 64 MiB
    (COLOUR, 1, (1, 1, 1, 1)),
])
def test_to_dask_gives_the_frames_in_chunks_on_threads(write, params, per_chunk, chunks):
    with hix.open(write(**params)) as m:
        lazy = m.to_dask(per_chunk)
        assert lazy.shape == m.shape and lazy.dtype == m.dtype and lazy.chunks[0] == chunks
        assert lazy.chunks[1:] == tuple((d,) for d in m.frame_shape)
        np.testing.assert_array_equal(lazy.compute(scheduler="threads"), frames(params))
        np.testing.assert_array_equal(lazy[-1, 1].compute(scheduler="threads"), m[-1, 1])


def test_dask_takes_a_movie_as_an_array_of_its_own(write):
    # On one thread: the threads of Dask's threaded scheduler would share the one Movie.  to_dask does not.
    with hix.open(write(**COLOUR)) as m:
        a = da.from_array(m, chunks=(3, 2, 5, 3))
        np.testing.assert_array_equal(a[1:, 1:, ::2, 0].compute(scheduler="sync"), frames(COLOUR)[1:, 1:, ::2, 0])


def test_chunks_hold_about_64_mib_by_default(tmp_path):
    path = tmp_path / "claim.cine"
    for width, height, count, chunks in ((4096, 4096, 5, (2, 2, 1)), (4096, 4097, 3, (1, 1, 1)),
                                          (64, 64, 10000, (8192, 1808))):
        assert tk.write_claim(str(path), kind="gray16", width=width, height=height, frame_count=count)
        with hix.open(path) as m:
            assert m.to_dask().chunks[0] == chunks
    with pytest.raises(ValueError):
        m.to_dask(0)


def test_chunks_the_caller_keeps_keep_their_frames(write):
    # Chunks reuse the memory of chunks Dask is done with: never of one still seen through a view.
    with hix.open(write(**GRAY)) as m:
        lazy = m.to_dask(1)
        views = [lazy.blocks[k].compute(scheduler="sync")[:, ::-1] for k in range(len(m))]
        np.testing.assert_array_equal(lazy.sum(axis=0).compute(scheduler="threads"), frames(GRAY).sum(axis=0))
        np.testing.assert_array_equal(np.concatenate(views)[:, ::-1], frames(GRAY))


def test_chunk_memory_goes_back_to_the_system_once_idle(write, monkeypatch):
    pool = hix._dask._chunk_pool
    monkeypatch.setattr(pool, "KEEP_SECONDS", 0.2)
    with hix.open(write(**GRAY)) as m:
        m.to_dask(1).sum().compute(scheduler="threads")
    assert pool.kept_bytes() > 0   # the chunks' blocks, kept for the next computation
    deadline = time.monotonic() + 30
    while pool.kept_bytes() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert pool.kept_bytes() == 0


def test_damaged_frames_raise_when_computed_or_come_as_zeros(write):
    path = write(**GRAY)
    os.truncate(path, tk.layout(**GRAY)["frame_offsets"][5] + 9)
    with hix.open(path) as m:
        lazy = m.to_dask(2)
        np.testing.assert_array_equal(lazy[:4].compute(), frames(GRAY)[:4])
        with pytest.raises(hix.DamagedFrame) as caught:
            lazy.compute()
        assert caught.value.index in (5, 6)  # whichever chunk the scheduler ran first
        want = frames(GRAY)
        want[5:] = 0
        np.testing.assert_array_equal(m.to_dask(2, damaged="zero").compute(), want)
        assert m.present().tolist() == [True] * 5 + [False] * 2


def test_a_task_refuses_a_file_that_changed(write):
    path = write(**GRAY)
    with hix.open(path) as m:
        lazy = m.to_dask(2)
    os.utime(path, ns=(0, 10**9))
    with pytest.raises(hix.Error, match="not the same file"):
        lazy.compute()


def test_to_dask_runs_on_a_cluster_of_two_worker_processes(write):
    distributed = pytest.importorskip("distributed")
    path = write(**COLOUR)
    # Every wait bounded: workers give up on a scheduler after a minute, the client too.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None,
                                  silence_logs=40, death_timeout=60) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        client.wait_for_workers(2, timeout=60)
        with hix.open(path) as m:
            lazy = m.to_dask(1)
            sums = client.compute(lazy.sum(axis=(1, 2, 3), dtype=np.int64)).result(timeout=120)
            np.testing.assert_array_equal(sums, frames(COLOUR).sum(axis=(1, 2, 3), dtype=np.int64))
            # A Movie itself travels to a worker by its path.
            shapes = client.submit(lambda movie: movie[2].shape, m).result(timeout=60)
            assert shapes == m.frame_shape
        where = client.run(os.getpid)
        assert len(where) == 2 and os.getpid() not in where.values()


def test_to_xarray_has_frame_numbers_and_times_as_coordinates(write):
    xr = pytest.importorskip("xarray")
    with hix.open(write(**COLOUR)) as m:
        for lazy in (True, False):
            a = m.to_xarray(lazy=lazy)
            assert isinstance(a, xr.DataArray)
            assert a.dims == ("frame", "y", "x", "channel") and a.shape == m.shape
            assert a.channel.values.tolist() == ["R", "G", "B"]
            assert a.frame.values.tolist() == [0, 1, 2, 3] and a.image.values.tolist() == [-2, -1, 0, 1]
            np.testing.assert_array_equal(a.time.values, np.array([-2, -1, 0, 1]) / 100)
            assert a.attrs["frame_rate"] == 100 and a.attrs["width"] == 5
            after = a.sel(time=slice(0, 0.01))
            assert after.frame.values.tolist() == [2, 3]
            np.testing.assert_array_equal(after.values, frames(COLOUR)[2:])
            np.testing.assert_array_equal(a.sel(image=-1).values, frames(COLOUR)[1])


def test_import_works_without_dask_and_xarray_and_to_dask_says_what_to_install(write):
    path = write(**GRAY)
    script = ("import sys; sys.modules['dask'] = sys.modules['xarray'] = None\n"
              "import hix\n"
              "m = hix.open(sys.argv[1])\n"
              "for f in (m.to_dask, m.to_xarray):\n"
              "    try: f()\n"
              "    except ImportError as e: print(e)\n")
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True,
                         timeout=60, check=True)
    lines = run.stdout.splitlines()
    assert len(lines) == 2 and "python3-dask" in lines[0] and "python3-xarray" in lines[1]
