"""Sharded search on a local Dask cluster beside the single index: build time, queries per second,
recall@10, and the share of the search time that merging takes.

For FlatIndex and a raw IVFIndex (nlist = 4 sqrt(n), nprobe 32) over the benchmark's SIFT base, in
one run: the single index on the driver (2 threads, the whole machine), then 1, 2 and 4 shards on a
LocalCluster of 2 worker processes of one thread each. Build time is the single index's add, or
the sharded build (scatter of the rows, one filling task per shard, the holders); the training is
shared and reported once. Search: `batch_query` of the queries, the median of REPEATS runs. The
merge's share is merge_topk's time on results of the same shapes (each worker merges its shards,
the driver merges one result per worker), over the search time.

Usage: python -m bench.studies.shards [--data DIR] [--queries N] [--shards 1,2,4]
"""

from __future__ import annotations

import argparse
import statistics
import time
import timeit
from pathlib import Path

import numpy as np

import ombrik
from ombrik_dask import ShardedIndex, merge_topk

from .. import datasets

try:
    from ..cli import progress_factory
except ImportError:  # its name before the studies moved here
    from ..cli import _progress_factory as progress_factory

DATA = Path(__file__).resolve().parent.parent / "data"
REPEATS = 3
K = 10
WORKERS = 2


def median_seconds(fn, repeats: int = REPEATS) -> float:
    return statistics.median(timeit.repeat(fn, number=1, repeat=repeats))


def recall_at_10(ids: np.ndarray, gt_ids: np.ndarray) -> float:
    return float(np.mean([len(set(f[:K]) & set(g[:K])) / K for f, g in zip(ids, gt_ids)]))


def merge_seconds(nq: int, shards: int) -> float:
    """merge_topk's time for one search: a worker's merge of its shards, then the driver's."""
    rng = np.random.default_rng(0)

    def parts(count):
        return [(rng.integers(0, 10**6, (nq, K)), np.sort(rng.random((nq, K), np.float32), axis=1))
                for _ in range(count)]

    per_worker, workers = parts(-(-shards // WORKERS)), parts(min(shards, WORKERS))
    return median_seconds(lambda: merge_topk(per_worker, K, [0] * len(per_worker)), 5) + \
        median_seconds(lambda: merge_topk(workers, K), 5)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=DATA, help="the benchmark's data cache folder")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--shards", default="1,2,4")
    args = parser.parse_args()
    shard_counts = [int(s) for s in args.shards.split(",")]

    from distributed import Client, LocalCluster

    ds = datasets.load(datasets.recipe("sift", False), args.data, progress_factory(False))
    base, queries, gt_ids = ds.base, ds.queries[: args.queries], ds.gt_ids[: args.queries]
    n, dim = base.shape
    nlist = min(max(int(4 * np.sqrt(n)), 100), 65535)
    print(f"SIFT: {n} base vectors, {len(queries)} queries, k = {K}; IVF nlist {nlist}, nprobe 32")

    ivf = ombrik.IVFIndex(dim, nlist, 32)
    sample = base[np.random.default_rng(1234).choice(n, min(n, 32 * nlist), replace=False)]
    start = time.perf_counter()
    ivf.train(sample, max_iters=10, seed=1234)
    print(f"IVF training on the driver: {time.perf_counter() - start:.1f} s (shared by every build)")
    templates = {"FlatIndex": lambda: ombrik.FlatIndex(dim), "IVF raw": lambda: ombrik.from_bytes(ivf.to_bytes())}

    rows = []
    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        # One core per worker process. (A lambda travels by value; the module's function would not.)
        client.run(lambda: __import__("ombrik").set_num_threads(1))
        for family, template in templates.items():
            ombrik.set_num_threads(WORKERS)
            single = template()
            start = time.perf_counter()
            single.add(base)
            build = time.perf_counter() - start
            expected = single.batch_query(queries, K)
            search = median_seconds(lambda: single.batch_query(queries, K))
            rows.append((family, "single, 2 threads", build, len(queries) / search,
                         recall_at_10(expected[0], gt_ids), None, None))
            del single
            for count in shard_counts:
                bounds = np.linspace(0, n, count + 1).astype(int)
                start = time.perf_counter()
                sharded = ShardedIndex.build(client, template(), [base[a:b] for a, b in zip(bounds[:-1], bounds[1:])])
                build = time.perf_counter() - start
                with sharded:
                    got = sharded.batch_query(queries, K)
                    search = median_seconds(lambda: sharded.batch_query(queries, K))
                same = np.array_equal(got[0], expected[0]) and got[1].tobytes() == expected[1].tobytes()
                rows.append((family, f"{count} shard{'s' * (count > 1)}", build, len(queries) / search,
                             recall_at_10(got[0], gt_ids), merge_seconds(len(queries), count) / search, same))
                print(rows[-1])

    print()
    print("| index | setup | build s | QPS | R@10 | merge share | equals single |")
    print("|---|---|---:|---:|---:|---:|---|")
    for family, setup, build, qps, rec, share, same in rows:
        share_text = "" if share is None else f"{100 * share:.2f}%"
        same_text = "" if same is None else ("yes" if same else "no")
        print(f"| {family} | {setup} | {build:.1f} | {qps:.0f} | {rec:.3f} | {share_text} | {same_text} |")


if __name__ == "__main__":
    main()
