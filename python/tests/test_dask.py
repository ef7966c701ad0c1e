"""Lazy arrays on Dask, on threads and on a cluster of worker processes, and xarray."""
import os
import pickle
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
    with pytest.raises(hix.Error, match="modification time differs") as caught:
        lazy.compute()
    assert caught.value.reason == "changed"


@pytest.fixture
def open_movies(monkeypatch):
    """The process's kept movies, emptied first, and closed a moment after their last use."""
    kept = hix._dask._open_movies
    for free in kept._kept.values():
        for m in free:
            m.close()
    kept._kept.clear()
    monkeypatch.setattr(kept, "KEEP_SECONDS", 0.3)
    return kept


def wait_until(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


def test_a_process_opens_a_movie_once_for_all_its_chunks_and_closes_it_when_idle(write, open_movies, monkeypatch):
    path = write(**GRAY)
    with hix.open(path) as m:
        lazy = m.to_dask(1)
    before = open_movies.opened
    for _ in range(2):
        np.testing.assert_array_equal(lazy.compute(scheduler="sync"), frames(GRAY))
    assert open_movies.opened == before + 1 and open_movies.kept() == 1
    # Threads take Movies of their own: a Movie is for one thread at a time.  Those past HANDLES are closed.
    monkeypatch.setattr(open_movies, "HANDLES", 1)
    np.testing.assert_array_equal(lazy.compute(scheduler="threads", num_workers=3), frames(GRAY))
    assert before + 1 <= open_movies.opened <= before + 3 and open_movies.kept() == 1
    kept = next(iter(open_movies._kept.values()))[0]
    assert not kept.closed
    assert wait_until(lambda: open_movies.kept() == 0)
    assert kept.closed
    # The next computation opens the file again.
    np.testing.assert_array_equal(lazy[:2].compute(scheduler="sync"), frames(GRAY)[:2])
    assert open_movies.opened > before + 1


def test_kept_movies_are_bounded_and_the_least_lately_used_go_first(write, open_movies, monkeypatch):
    monkeypatch.setattr(open_movies, "KEPT", 2)
    monkeypatch.setattr(open_movies, "KEEP_SECONDS", 60)
    paths = [write(**GRAY) for _ in range(3)]
    arrays = []
    for p in paths:
        with hix.open(p) as m:
            arrays.append(m.to_dask())
    for a in arrays + arrays[1:2]:
        a.sum().compute(scheduler="sync")
    assert [os.fsdecode(k[0]) for k in open_movies._kept] == [str(paths[2]), str(paths[1])]
    handles = [m for free in open_movies._kept.values() for m in free]
    assert all(not m.closed for m in handles)
    np.testing.assert_array_equal(arrays[0].compute(scheduler="sync"), frames(GRAY))


def test_a_kept_movie_is_not_used_once_the_file_changed(write, open_movies):
    path = write(**GRAY)
    with hix.open(path) as m:
        first = m.to_dask(3)
    first.sum().compute(scheduler="sync")
    other = dict(GRAY, first_image_number=5, frame_count=5)
    os.replace(write(**other), path)
    with hix.open(path) as m:
        np.testing.assert_array_equal(m.to_dask(3).compute(scheduler="sync"), frames(other))
    with pytest.raises(hix.Error) as caught:
        first.compute(scheduler="sync")
    assert caught.value.reason == "changed"
    assert [os.fsdecode(k[0]) for k in open_movies._kept] == [str(path)]  # the new movie's alone


def test_a_child_of_fork_keeps_none_of_its_parents_movies(write, open_movies):
    path = write(**GRAY)
    with hix.open(path) as m:
        lazy = m.to_dask(2)
    lazy.sum().compute(scheduler="sync")
    assert open_movies.kept() == 1
    read, written = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report what it kept at the fork, and that it reads
        try:
            kept = open_movies.kept()
            ok = np.array_equal(lazy.compute(scheduler="sync"), frames(GRAY))
            os.write(written, f"{kept} {ok} {open_movies.kept()}".encode())
        finally:
            os._exit(0)
    os.close(written)
    ended = []

    def child_ended():
        if not ended and os.waitpid(pid, os.WNOHANG)[0]:
            ended.append(pid)
        return bool(ended)

    try:
        assert wait_until(child_ended), "the child did not end"
        assert os.read(read, 100).decode() == "0 True 1"
    finally:
        os.close(read)
    assert open_movies.kept() == 1


@pytest.mark.parametrize("prefixes, path, there", [
    ({"/data": "/mnt/d"}, "/data/a/shot.cine", "/mnt/d/a/shot.cine"),
    ({"/data/": "/mnt/d/"}, "/data/shot.cine", "/mnt/d/shot.cine"),
    ({"/data": "/mnt/d"}, "/database/shot.cine", "/database/shot.cine"),  # whole folders only
    ({"/data": "/mnt/d", "/data/a": "/fast"}, "/data/a/shot.cine", "/fast/shot.cine"),  # the longest prefix
    ({"/": "/mnt/"}, "/data/shot.cine", "/mnt/data/shot.cine"),
    ({b"/data": b"/mnt/\xff"}, "/data/shot.cine", b"/mnt/\xff/shot.cine"),
    ({"/other": "/mnt"}, "/data/shot.cine", "/data/shot.cine"),
])
def test_prefixes_map_the_clients_path_to_the_workers(prefixes, path, there):
    assert hix._worker_path_for(os.fsencode(path), prefixes) == os.fsencode(there)


def test_workers_find_the_movie_where_they_are_told(write, tmp_path, open_movies):
    path = write(**COLOUR)
    there = tmp_path / "mounted" / "elsewhere.cine"
    there.parent.mkdir()
    there.write_bytes(path.read_bytes())
    st = os.stat(path)
    os.utime(there, ns=(st.st_atime_ns, st.st_mtime_ns))
    with hix.open(path) as m:
        for worker_path in (there, {path.parent: there.parent}):
            if isinstance(worker_path, dict):
                os.replace(there, there.parent / path.name)
            lazy = m.to_dask(2, worker_path=worker_path)
            path.rename(str(path) + ".gone")  # read from the worker's path, or not at all
            try:
                np.testing.assert_array_equal(lazy.compute(scheduler="sync"), frames(COLOUR))
            finally:
                os.rename(str(path) + ".gone", path)
    # A Movie opened with a worker path pickles as it, and is checked there the same way.
    with hix.open(path, worker_path=there.parent / path.name) as m:
        data = pickle.dumps(m)
    with pickle.loads(data) as back:
        assert back.path == str(there.parent / path.name)
    os.utime(there.parent / path.name, ns=(0, 10**9))
    with pytest.raises(hix.Error) as caught:
        pickle.loads(data)
    assert caught.value.reason == "changed" and str(path) in caught.value.message


def test_a_worker_without_the_file_says_which_path_it_looked_for(write, tmp_path, open_movies):
    path = write(**GRAY)
    missing = tmp_path / "not-mounted" / "shot.cine"
    with hix.open(path) as m:
        lazy = m.to_dask(2, worker_path=missing)
    with pytest.raises(FileNotFoundError) as caught:
        lazy.compute(scheduler="sync")
    assert caught.value.filename == str(missing) and str(path) in caught.value.strerror


def test_to_dask_runs_on_a_cluster_of_two_worker_processes(write):
    distributed = pytest.importorskip("distributed")
    path = write(**COLOUR)
    # Every wait bounded: workers give up on a scheduler after a minute, the client too.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", worker_dashboard_address=None,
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
            # The errors come back to the client naming the path and the worker, and end the computation.
            missing = os.path.join(os.path.dirname(path), "not-there.cine")
            with pytest.raises(FileNotFoundError, match="on worker tcp://127.0.0.1:") as caught:
                client.compute(m.to_dask(1, worker_path=missing).sum()).result(timeout=120)
            assert caught.value.filename == missing
        os.utime(path, ns=(0, 10**9))
        with pytest.raises(hix.Error, match="on worker tcp://127.0.0.1:") as caught:
            client.compute(lazy.sum()).result(timeout=120)
        assert caught.value.reason == "changed"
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
            assert a.time.attrs["units"] == "s" and "trigger" in a.time.attrs["long_name"]
            assert "trigger" in a.image.attrs["long_name"] and "units" not in a.image.attrs
            assert a.sel(time=slice(0, 0.01)).time.attrs == a.time.attrs  # kept through selection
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
