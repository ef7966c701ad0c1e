"""The cluster test's two ends (run by tests/cluster/run.sh, which builds the hosts).

    cluster_check.py write test|bench STAGE [FRAMES] [BENCH OPTIONS]
        writes the movies of each image under STAGE/<image>/data/shot.cine:
        "movie", and for the test "other", another movie of the same size
        and modification time;
    cluster_check.py test SCHEDULER MOVIE WORKERS NET
        on the client host, against the cluster: prints one line a check
        and exits 1 when any failed.

Hosts are told apart by address: host K is NET.(K + 1).  Hosts 1 and 2 mount
the movie, host 3 the other movie, host 4 nothing, host 5 the movie at
$HIX_CLUSTER_ELSEWHERE instead of the movie's folder.  Every wait is bounded.
"""
import os
import sys

import numpy as np

# The test's movie: 240 frames of 64 x 48 12-bit samples, read in chunks of 10.
TEST_MOVIE = dict(kind="gray12", width=64, height=48, frame_count=240, frame_rate=1000)
TEST_CHUNK = 10
# The benchmark's: 1024 x 1024 16-bit samples (2 MiB a frame), 512 frames unless told.
BENCH_MOVIE = dict(kind="gray12", width=1024, height=1024, frame_rate=1000)
# One time for both images, in whole seconds as squashfs keeps it.
MTIME = 1_700_000_000 * 10**9


def write(mode, stage, *bench_args):
    import hix_testkit as tk

    frames = next((a for a in bench_args if not a.startswith("--")), None)

    def movie(image, **params):
        path = os.path.join(stage, image, "data", "shot.cine")
        os.makedirs(os.path.dirname(path))
        if mode == "bench":
            ok = tk.write_streamed(path, **params)
        else:
            ok = tk.write(path, **params)
        if not ok:
            sys.exit(f"the test kit could not write {path}")
        os.utime(path, ns=(MTIME, MTIME))
        return path

    if mode == "bench":
        movie("movie", frame_count=int(frames or 512), **BENCH_MOVIE)
        return
    a = movie("movie", **TEST_MOVIE)
    # Another movie: the same size and time, another first frame number in its header.
    b = movie("other", first_image_number=-7, **TEST_MOVIE)
    assert os.path.getsize(a) == os.path.getsize(b)


def host_of(address, net):
    """The host number of a worker's address tcp://NET.(K+1):port."""
    ip = address.split("://", 1)[-1].rsplit(":", 1)[0]
    assert ip.startswith(net + "."), (address, net)
    return int(ip.rsplit(".", 1)[1]) - 1


def test(scheduler, movie, workers, net):
    import distributed

    import hix

    failures = []

    def check(name, ok, detail=""):
        print(("ok      " if ok else "FAILED  ") + name + (f": {detail}" if detail else ""), flush=True)
        if not ok:
            failures.append(name)

    def expect_error(name, run, kind, ok):
        try:
            run()
        except kind as e:
            check(name, ok(e), f"{type(e).__name__}: {e}")
        except Exception as e:  # noqa: BLE001 - the wrong error is a failed check, said as it is
            check(name, False, f"{type(e).__name__}: {e}")
        else:
            check(name, False, "no error")

    with distributed.Client(scheduler, timeout=60) as client:
        client.wait_for_workers(workers, timeout=120)
        hosts = {}
        for address in client.scheduler_info()["workers"]:
            hosts.setdefault(host_of(address, net), []).append(address)
        print(f"workers by host: {dict(sorted(hosts.items()))}", flush=True)
        good = hosts.get(1, []) + hosts.get(2, [])
        on = dict(workers=good, allow_other_workers=False)

        # What the old identity tripped on: each host numbers the file's device its own way.
        devices = client.run(lambda: os.stat(movie).st_dev, workers=good)
        devices[None] = os.stat(movie).st_dev
        check("the client's host and the two hosts of the movie see it under device numbers of their own",
              len(set(devices.values())) == 3, f"devices {sorted(set(devices.values()))}")

        with hix.open(movie) as m:
            local = np.array([f.sum(dtype=np.int64) for f in m])
            lazy = m.to_dask(TEST_CHUNK)
            chunks = lazy.numblocks[0]
            try:
                held = client.persist(lazy, **on)
                distributed.wait(held, timeout=180)
                where = client.who_has(distributed.futures_of(held))
                read_on = sorted({host_of(w, net) for ws in where.values() for w in ws})
                sums = client.compute(held.sum(axis=(1, 2), dtype=np.int64)).result(timeout=120)
                check("the cluster's per-frame sums equal a local read", np.array_equal(sums, local),
                      f"{chunks} chunks")
                check("chunks were read on more than one host", read_on == [1, 2], f"read on hosts {read_on}")
                del held
            except Exception as e:  # noqa: BLE001
                check("the cluster reads the movie", False, f"{type(e).__name__}: {e}")

            def opened():
                import hix._dask
                return hix._dask._open_movies.opened

            try:
                opened = client.run(opened, workers=good)
                check("each worker opened the movie once a thread, not once a chunk",
                      sum(opened.values()) <= 2 * len(good) < chunks, f"opens by worker {opened}")
            except Exception as e:  # noqa: BLE001
                check("each worker opened the movie once a thread, not once a chunk", False,
                      f"{type(e).__name__}: {e}")

            try:
                shape = client.submit(lambda movie: movie[3].shape, m, workers=good[:1]).result(timeout=60)
                check("a Movie sent to a worker of the same movie opens there", shape == m.frame_shape)
            except Exception as e:  # noqa: BLE001
                check("a Movie sent to a worker of the same movie opens there", False, f"{type(e).__name__}: {e}")

            # Each refusal on chunks of its own size: chunks the scheduler still knows would not run again.
            other = dict(workers=hosts.get(3, []), allow_other_workers=False)
            expect_error("a host holding another movie at the path refuses the chunks",
                         lambda: client.compute(m.to_dask(TEST_CHUNK + 1).sum(), **other).result(timeout=120),
                         hix.Error,
                         lambda e: e.reason == "changed" and f"{net}.4:" in str(e))
            expect_error("a host holding another movie at the path refuses a Movie sent to it",
                         lambda: client.submit(lambda movie: movie.shape, m, **other).result(timeout=60),
                         hix.Error, lambda e: e.reason == "changed")

            none = dict(workers=hosts.get(4, []), allow_other_workers=False)
            expect_error("a host without the file says which file, and which worker",
                         lambda: client.compute(m.to_dask(TEST_CHUNK + 2).sum(), **none).result(timeout=120),
                         FileNotFoundError,
                         lambda e: e.filename == movie and f"on worker tcp://{net}.5:" in str(e))

            # Host 5 finds the movie where it is told to, and checks it the same way.
            there = os.environ.get("HIX_CLUSTER_ELSEWHERE")
            mounted = os.path.dirname(os.path.dirname(movie))
            elsewhere = dict(workers=hosts.get(5, []), allow_other_workers=False)
            try:
                sums = client.compute(m.to_dask(TEST_CHUNK + 3, worker_path={mounted: there}).sum(axis=(1, 2)),
                                      **elsewhere).result(timeout=120)
                check("a host that mounts the movie elsewhere reads it there, told by worker_path",
                      np.array_equal(sums, local))
                with hix.open(movie, worker_path=os.path.join(there, "data", "shot.cine")) as sent:
                    path = client.submit(lambda movie: movie.path, sent, **elsewhere).result(timeout=60)
                check("a Movie opened with worker_path opens there on the worker", path.startswith(there), path)
            except Exception as e:  # noqa: BLE001
                check("a host that mounts the movie elsewhere reads it there, told by worker_path", False,
                      f"{type(e).__name__}: {e}")

            try:
                sums = client.compute(lazy.sum(axis=(1, 2), dtype=np.int64), **on).result(timeout=120)
                check("the cluster still reads after the refusals", np.array_equal(sums, local))
            except Exception as e:  # noqa: BLE001
                check("the cluster still reads after the refusals", False, f"{type(e).__name__}: {e}")

    if failures:
        print(f"{len(failures)} of the cluster's checks failed", flush=True)
        sys.exit(1)
    print("every cluster check passed", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(*sys.argv[2:])
    elif sys.argv[1] == "test":
        scheduler, movie, workers, net = sys.argv[2:6]
        test(scheduler, movie, int(workers), net)
    else:
        sys.exit(f"{sys.argv[0]}: write or test, not {sys.argv[1]}")
