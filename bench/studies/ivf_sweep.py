"""IVFIndex sweep: recall@10, queries per second and memory per vector, raw and PQ, ADC and SDC.

Re-ranking rows (PQ16+rr) show RefineIndex over IVF-PQ at nprobe 16 for each k_factor; their
memory includes the raw copy of every vector.

Usage: python -m bench.studies.ivf_sweep [--dataset sift|text|synthetic] [--size N] [--train N]
[--queries N]. The data set and its exact ground truth are the benchmark's own (prepared and
cached under --data on first use); recall is counted as the benchmark counts it.
"""

import argparse
import ctypes
import os
from pathlib import Path

import numpy as np

import ombrik

from .. import datasets
from ..cli import progress_factory
from ..measure import K, Plan, median_seconds, recall, timed

DATA = Path(__file__).resolve().parent.parent / "data"
REPEATS = 3


def rss_bytes() -> int:
    ctypes.CDLL("libc.so.6").malloc_trim(0)  # hand freed memory back, so RSS tells what is held
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dataset", choices=datasets.KINDS, default="sift")
    parser.add_argument("--size", type=int, help="base vectors (synthetic: any size; sift/text: at most this many)")
    parser.add_argument("--data", type=Path, default=DATA, help="the benchmark's data cache folder")
    parser.add_argument("--train", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--nlist", type=int, default=1024)
    args = parser.parse_args()

    ds = datasets.load(datasets.recipe(args.dataset, False, args.size, metric="l2"), args.data, progress_factory(False))
    base, source = ds.base, ds.name
    queries = ds.queries[: args.queries]
    plan = Plan(queries, ds.gt_ids[: args.queries], ds.gt_dist[: args.queries], base,
                threads=(ombrik.num_threads(),), repeats=REPEATS, run_seconds=0.0, min_timed=len(queries))

    def recall_at_10(ids):
        return recall(ids, queries, plan, K)

    def seconds_of(fn):
        return median_seconds(fn, REPEATS)[0]

    n, dim = base.shape
    train = base[np.random.default_rng(1).choice(n, min(args.train, n), replace=False)]
    print(f"{source}: {n} x {dim} base, {len(queries)} queries, nlist {args.nlist}, "
          f"train sample {len(train)}, {ombrik.num_threads()} threads")
    print(f"{'storage':>8} {'score':>5} {'nprobe':>6} {'recall@10':>9} {'QPS':>9} {'B/vector':>9}")

    for m in (None, 16):
        index = ombrik.IVFIndex(dim, args.nlist, 1)
        if m:
            index.enable_pq(m)
        train_s, _ = timed(lambda: index.train(train, seed=1))
        before = rss_bytes()
        add_s, _ = timed(lambda: index.add(base))
        per_vector = (rss_bytes() - before) / n
        label = f"PQ{m}" if m else "raw"
        print(f"# {label}: train {train_s:.1f} s, add {add_s:.1f} s")
        for mode in (ombrik.PQDistance.ADC, ombrik.PQDistance.SDC) if m else (None,):
            if mode is not None:
                index.pq_distance = mode
            for nprobe in (1, 4, 16, 64):
                index.nprobe = nprobe
                ids, _ = index.batch_query(queries, 10)
                seconds = seconds_of(lambda: index.batch_query(queries, 10))
                score = mode.name if mode is not None else "-"
                print(f"{label:>8} {score:>5} {nprobe:>6} {recall_at_10(ids):>9.3f} "
                      f"{len(queries) / seconds:>9.0f} {per_vector:>9.1f}")
        del index

    # Exact re-ranking of IVF-PQ candidates: recall against the plain PQ index at the same nprobe.
    pq_index = ombrik.IVFIndex(dim, args.nlist, 16)
    pq_index.enable_pq(16)
    pq_index.train(train, seed=1)
    refine = ombrik.RefineIndex(pq_index)
    refine.add(base)
    for k_factor in (1, 2, 5, 10, 20):
        refine.k_factor = k_factor
        ids, _ = refine.batch_query(queries, 10)
        seconds = seconds_of(lambda: refine.batch_query(queries, 10))
        print(f"{'PQ16+rr':>8} {'k' + str(k_factor):>5} {16:>6} {recall_at_10(ids):>9.3f} "
              f"{len(queries) / seconds:>9.0f} {20 + 4 * dim:>9.1f}")


if __name__ == "__main__":
    main()
