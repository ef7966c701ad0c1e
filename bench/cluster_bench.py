"""Each frame's mean on a cluster of hosts against a LocalCluster, on one page-cached movie.

Run by tests/cluster/run.sh bench (`make cluster-bench`), on the client's
host h0 of the namespace cluster it builds: two worker hosts h1 and h2,
each a network namespace with its own mount of the movie's squashfs image
and two worker processes of one thread.  The movie is 512 frames of
1024x1024 12-bit samples (1 GiB; the frame count is the bench's argument
to run.sh), mounted on h0 too.  A LocalCluster of four worker processes of
one thread on 127.0.0.1 in h0 reads the same movie from h0's mount.

Each round computes m.to_dask().mean(axis=(1, 2)) on both, the order
turned each round, after one round on each that puts the movie in each
mount's page cache and opens it on every worker.  Prints the medians and
the ratio of the medians (the namespace cluster over the LocalCluster),
and every round's times: the machine is shared, so rounds vary.

    bench/cluster_bench.py SCHEDULER MOVIE WORKERS NET [FRAMES] [--rounds N]
"""
import argparse
import statistics
import time

import numpy as np

import hix


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("scheduler")
    parser.add_argument("movie")
    parser.add_argument("workers", type=int)
    parser.add_argument("net")
    parser.add_argument("frames", nargs="?", help="frames of the movie, given to the writer")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    import distributed

    with distributed.Client(args.scheduler, timeout=60) as hosts, \
            distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                     dashboard_address=None, worker_dashboard_address=None, silence_logs=40,
                                     death_timeout=60) as cluster, \
            distributed.Client(cluster, timeout=60) as local, hix.open(args.movie) as m:
        hosts.wait_for_workers(args.workers, timeout=120)
        local.wait_for_workers(4, timeout=120)
        where = sorted({a.split("://")[1].rsplit(":", 1)[0] for a in hosts.scheduler_info()["workers"]})
        print(f"movie: {len(m)} frames of {m.frame_shape} {m.dtype} ({len(m) * m[0].nbytes / 2**30:.2f} GiB), "
              f"chunks of {m.to_dask().chunks[0][0]} frames; namespace cluster: {args.workers} worker processes "
              f"on {where}; LocalCluster: 4 processes", flush=True)
        lazy = m.to_dask().mean(axis=(1, 2))
        want = None

        def run(client):
            start = time.perf_counter()
            future = client.compute(lazy)
            got = future.result(timeout=600)
            seconds = time.perf_counter() - start
            if want is not None and not np.allclose(got, want):
                raise SystemExit("the means differ from the first computation's")
            # Until the scheduler has forgotten the results, the next round would be given them.
            del future
            deadline = time.monotonic() + 30
            while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) and \
                    time.monotonic() < deadline:
                time.sleep(0.01)
            return seconds, got

        _, want = run(local)  # warm: the page caches, and every worker's open movie
        run(hosts)
        times = {"namespace cluster": [], "LocalCluster": []}
        for r in range(args.rounds):
            order = [("namespace cluster", hosts), ("LocalCluster", local)]
            for name, client in (order if r % 2 == 0 else order[::-1]):
                times[name].append(run(client)[0])
        ns, lc = (statistics.median(times[k]) for k in ("namespace cluster", "LocalCluster"))
        for name, t in times.items():
            print(f"{name:>18}: median {statistics.median(t):.3f} s "
                  f"({len(m) * m[0].nbytes / statistics.median(t) / 2**30:.2f} GiB/s); rounds: "
                  + " ".join(f"{x:.3f}" for x in t))
        print(f"namespace cluster / LocalCluster: {ns / lc:.2f} (medians of {args.rounds} rounds, interleaved)")


if __name__ == "__main__":
    main()
