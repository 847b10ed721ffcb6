"""Search within a subset, and removal: filtered search beside the two ways users do without it,
and what removing costs.

On the benchmark's SIFT base, for FlatIndex and a raw IVFIndex (nlist = 4 sqrt(n), nprobe 16,
trained once on a fixed sample), at selectivities of 50 %, 10 %, 1 % and 0.1 % (the allowed ids
drawn at random):
- filtered: batch_query(queries, 10, filter=allowed ids);
- subset index: the same search on an index holding only the allowed vectors (for IVF, the same
  trained quantizer), which a filtered search must equal;
- post-filter: the unfiltered top 10 with the disallowed ids dropped, the common workaround; the
  share of queries it leaves with fewer than 10 results.
Recall@10 is against the exact top 10 among the allowed vectors. Queries per second are medians
of REPEATS runs, on every thread (ombrik.num_threads()).

GraphIndex (default degree 32, build width 128, search_width 64) at selectivities of 50 %, 20 %,
10 %, 5 %, 1 %, 0.5 % and 0.1 %, in a table of its own: a graph over the allowed vectors alone is
another graph, so its answers are not the filtered ones. Beside the filtered batch, single
queries (query(q, 10, filter=allowed), one call each, on the first SINGLES queries); the share of
queries whose filtered answer is the exact filtered top 10, ids and distances bit for bit (all of
them where the filter allows fewer than one vector in 32, which the graph answers by an exact
scan); a graph built over the allowed vectors alone; and the post-filter. Its allowed ids come from
a generator of their own, so the other tables draw what they drew without it.

Removal: remove_ids of 10 % of the vectors in one call and in calls of 1,000 ids (ids per
second), then the queries per second after removing 10 % and 50 %, beside the full index.

Usage: python -m bench.studies.filters [--data DIR] [--queries N] [--size N]
"""

from __future__ import annotations

import argparse
import statistics
import time
import timeit
from pathlib import Path

import numpy as np

import ombrik

from .. import datasets
from ..cli import progress_factory

DATA = Path(__file__).resolve().parent.parent / "data"
REPEATS = 3
K = 10
SHARES = [0.5, 0.1, 0.01, 0.001]
GRAPH_SHARES = [0.5, 0.2, 0.1, 0.05, 0.01, 0.005, 0.001]
SINGLES = 200


def median_seconds(fn) -> float:
    return statistics.median(timeit.repeat(fn, number=1, repeat=REPEATS))


def recall(ids: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean([len(set(a[a >= 0]) & set(t[t >= 0])) / max(1, (t >= 0).sum())
                          for a, t in zip(ids, truth)]))


def build(kind: str, base: np.ndarray, sample: np.ndarray, nlist: int, ids=None):
    dim = base.shape[1]
    if kind == "flat":
        index = ombrik.FlatIndex(dim)
    elif kind == "graph":
        index = ombrik.GraphIndex(dim)
    else:
        index = ombrik.IVFIndex(dim, nlist, 16)
        index.train(sample, max_iters=10, seed=7)
    if ids is None:
        index.add(base)
    else:
        index.add_with_ids(base, ids)
    return index


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=DATA, help="the benchmark's data cache folder")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--size", type=int, help="keep the first N base vectors (default: all 500,000)")
    args = parser.parse_args()

    ds = datasets.load(datasets.recipe("sift", False), args.data, progress_factory(False))
    base, queries = ds.base[: args.size], ds.queries[: args.queries]
    n, dim = base.shape
    nlist = min(max(int(4 * np.sqrt(n)), 100), 65535)
    rng = np.random.default_rng(1234)
    sample = base[rng.choice(n, min(n, 32 * nlist), replace=False)]
    print(f"SIFT: {n} base vectors, {len(queries)} queries, k = {K}, {ombrik.num_threads()} "
          f"threads; IVF nlist {nlist}, nprobe 16; GraphIndex degree 32, build width 128, search_width 64")

    print("\n| index | allowed | filtered QPS | R@10 | subset index QPS | R@10 | equal | "
          "post-filter: short of 10 | R@10 |")
    print("|---|---:|---:|---:|---:|---:|---|---:|---:|")
    for kind in ["flat", "ivf"]:
        full = build(kind, base, sample, nlist)
        plain_ids, _ = full.batch_query(queries, K)
        for share in SHARES:
            allowed = np.sort(rng.choice(n, max(1, int(share * n)), replace=False))
            exact = build("flat", base[allowed], sample, nlist, ids=allowed)
            truth, _ = exact.batch_query(queries, K)
            subset = exact if kind == "flat" else build(kind, base[allowed], sample, nlist, allowed)
            got, got_d = full.batch_query(queries, K, filter=allowed)
            want, want_d = subset.batch_query(queries, K)
            equal = np.array_equal(got, want) and np.array_equal(got_d.view(np.uint32),
                                                                   want_d.view(np.uint32))
            filtered_s = median_seconds(lambda: full.batch_query(queries, K, filter=allowed))
            subset_s = median_seconds(lambda: subset.batch_query(queries, K))
            kept = np.where(np.isin(plain_ids, allowed), plain_ids, -1)
            short = float(np.mean((kept >= 0).sum(axis=1) < K))
            print(f"| {kind} | {share:.1%} | {len(queries) / filtered_s:,.0f} | "
                  f"{recall(got, truth):.3f} | {len(queries) / subset_s:,.0f} | "
                  f"{recall(want, truth):.3f} | {'yes' if equal else 'NO'} | {short:.1%} | "
                  f"{recall(kept, truth):.3f} |")

    graph_table(base, queries, sample, nlist)

    print("\n| index | remove 10 %: one call, ids/s | in calls of 1,000, ids/s | QPS full | "
          "QPS after 10 % removed | after 50 % removed |")
    print("|---|---:|---:|---:|---:|---:|")
    for kind in ["flat", "ivf"]:
        gone = rng.permutation(n)
        full = build(kind, base, sample, nlist)
        full_qps = len(queries) / median_seconds(lambda: full.batch_query(queries, K))
        one = build(kind, base, sample, nlist)
        start = time.perf_counter()
        one.remove_ids(gone[: n // 10])
        one_call = (n // 10) / (time.perf_counter() - start)
        after_10 = len(queries) / median_seconds(lambda: one.batch_query(queries, K))
        one.remove_ids(gone[n // 10 : n // 2])
        after_50 = len(queries) / median_seconds(lambda: one.batch_query(queries, K))
        steps = build(kind, base, sample, nlist)
        start = time.perf_counter()
        for first in range(0, n // 10, 1000):
            steps.remove_ids(gone[first : min(first + 1000, n // 10)])
        in_steps = (n // 10) / (time.perf_counter() - start)
        print(f"| {kind} | {one_call:,.0f} | {in_steps:,.0f} | {full_qps:,.0f} | {after_10:,.0f} | "
              f"{after_50:,.0f} |")


def graph_table(base: np.ndarray, queries: np.ndarray, sample: np.ndarray, nlist: int) -> None:
    """Filtered search of GraphIndex at GRAPH_SHARES, beside a graph of the allowed vectors alone
    and the post-filter."""
    n = len(base)
    rng = np.random.default_rng(4321)
    full = build("graph", base, sample, nlist)
    plain_ids, _ = full.batch_query(queries, K)
    singles = queries[:SINGLES]
    print(f"\nGraphIndex, search_width {full.search_width}; single queries: the first {len(singles)}")
    print("\n| allowed | filtered: batch QPS | single QPS | R@10 | exact answers | graph of the allowed: QPS | "
          "R@10 | post-filter: short of 10 | R@10 |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for share in GRAPH_SHARES:
        allowed = np.sort(rng.choice(n, max(1, int(share * n)), replace=False))
        exact = build("flat", base[allowed], sample, nlist, ids=allowed)
        truth, truth_d = exact.batch_query(queries, K)
        got, got_d = full.batch_query(queries, K, filter=allowed)
        same = np.all(got == truth, axis=1) & np.all(got_d.view(np.uint32) == truth_d.view(np.uint32), axis=1)
        filtered_s = median_seconds(lambda: full.batch_query(queries, K, filter=allowed))
        single_s = median_seconds(lambda: [full.query(q, K, filter=allowed) for q in singles])
        subset = build("graph", base[allowed], sample, nlist, ids=allowed)
        want, _ = subset.batch_query(queries, K)
        subset_s = median_seconds(lambda: subset.batch_query(queries, K))
        kept = np.where(np.isin(plain_ids, allowed), plain_ids, -1)
        short = float(np.mean((kept >= 0).sum(axis=1) < K))
        print(f"| {share:.1%} | {len(queries) / filtered_s:,.0f} | {len(singles) / single_s:,.0f} | "
              f"{recall(got, truth):.3f} | {same.mean():.1%} | {len(queries) / subset_s:,.0f} | "
              f"{recall(want, truth):.3f} | {short:.1%} | {recall(kept, truth):.3f} |")


if __name__ == "__main__":
    main()
