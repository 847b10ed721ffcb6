"""Measuring the operating points of a searcher: recall against the exact ground truth, and
throughput as medians of timed runs interleaved over a sweep's points, batch (per thread count)
and single queries."""

from __future__ import annotations

import statistics
import time
from dataclasses import dataclass, field
from typing import Callable

import numpy as np

from .groundtruth import distances

K = 10
# A returned neighbour counts when its exact distance is within this margin of the true k-th
# distance: ties at the k-th place and float32 rounding are not misses. Squared L2: relative to the
# k-th distance; inner product: relative to |q| |x| of the k-th neighbour x (the scale of the
# product's rounding, as the distance itself may be near zero or negative); cosine: absolute (the
# distance is 1 - a similarity of at most 1 in size).
RECALL_TOLERANCE = 1e-5
# Rows whose batch answer is compared with the single-query answer.
COMPARED_ROWS = 1000


@dataclass
class Plan:
    """How hard to measure: shared by every point of a run."""
    queries: np.ndarray       # evaluation queries
    gt_ids: np.ndarray        # their ground truth (num_queries, >= K)
    gt_dist: np.ndarray
    base: np.ndarray
    threads: tuple[int, ...]  # thread counts for batch timings
    repeats: int              # timed runs per figure, one per round over the sweep; the median is reported
    run_seconds: float        # least length of one timed run
    min_timed: int            # fewest queries in a timed batch or run of single queries
    # Pause before the timings of each mode in a round: BLAS libraries keep their threads spinning
    # for about 0.1 s after a call, and those threads would take a core from the next timing.
    settle_seconds: float = 0.0
    metric: str = "l2"        # of the ground truth: "l2", "ip" or "cosine"


@dataclass
class Point:
    family: str               # one curve of the plot, e.g. "IVF-PQ16 ADC"
    setting: str              # e.g. "nprobe=8"
    params: dict
    library: str = "ombrik"   # "ombrik", "numpy" (the baseline) or a peer library
    kind: str = ""            # what the index is ("ivf", "ivfpq16", "refine16", "hnsw"): pairs peers with ours
    recall_at_1: float = 0.0
    recall_at_10: float = 0.0
    qps_batch: dict = field(default_factory=dict)   # thread count -> queries per second
    qps_single: float = 0.0
    timed_queries: dict = field(default_factory=dict)   # mode -> queries of a timed run (median)
    # CPU seconds of this process per wall second during each timing ("batch 2T", "single"): near
    # the thread count when the cores were ours, lower when other work shared the machine.
    cpu_per_wall: dict = field(default_factory=dict)
    train_seconds: float = 0.0
    add_seconds: float = 0.0
    build_cached: bool = False      # the build was loaded from the index cache: its seconds are the earlier build's
    bytes_per_vector: float = 0.0   # computed from what the index stores per vector
    fixed_bytes: int = 0            # computed: centroids, codebooks, tables
    batch_equals_single: bool | None = None
    # Of the first COMPARED_ROWS queries: rows whose single-query answer differs from the batch row
    # (ids or distances, bit for bit), and rows whose ids differ.
    batch_vs_single: dict | None = None


class Searcher:
    """What the measurement needs from an index: batch and single k-NN, and a thread setting."""

    def set_threads(self, n: int) -> None:
        raise NotImplementedError

    def batch(self, queries: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
        raise NotImplementedError

    def single(self, query: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
        raise NotImplementedError


# One point of a sweep: the point to fill, the searcher that answers its queries, and what sets
# the searcher's index to the point's setting (nprobe, ef, ...), or None.
Step = tuple[Point, Searcher, Callable[[], None] | None]


def measure_sweep(sweep: list[Step], plan: Plan, compare_single: bool = True,
                  done: Callable[[Point], None] | None = None) -> list[Point]:
    """Fills recall and throughput of every point of a sweep over one built index.

    A first pass sets each point in turn and runs a batch of every evaluation query on the most
    threads: its recall, and its cost per query, which sets how many queries a timed batch holds
    (as many as fill run_seconds, at least min_timed). It also runs the first COMPARED_ROWS queries
    one at a time and compares their answers with the batch's, bit for bit.

    Then plan.repeats rounds, each timing every point once in every mode (batch on each thread
    count, single queries), the points in turn, forward in one round and backward in the next: a
    burst of other work on the machine falls on every point of the sweep alike rather than on a
    few, so a curve keeps the shape the index gives it. A timed run repeats its batch, or walks
    its queries one at a time, until run_seconds have passed, and reports the queries it answered
    per second; each figure is the median over the rounds."""
    q = plan.queries
    most = max(plan.threads)
    subsets = []
    for point, searcher, apply in sweep:
        _set(apply)
        searcher.set_threads(most)
        start = time.perf_counter()
        ids, dists = searcher.batch(q, K)
        per_query = (time.perf_counter() - start) * most / max(len(q), 1)
        point.recall_at_1, point.recall_at_10 = recall(ids, q, plan, 1), recall(ids, q, plan, K)
        subsets.append(q[:int(min(len(q), max(plan.min_timed, plan.run_seconds / max(per_query, 1e-9))))])
        if compare_single:
            rows = min(len(q), COMPARED_ROWS)
            singles = [searcher.single(x, K) for x in q[:rows]]
            same_ids = [np.array_equal(s_ids, ids[i, :len(s_ids)]) and bool(np.all(ids[i, len(s_ids):] == -1))
                        for i, (s_ids, _) in enumerate(singles)]
            same = [same_ids[i] and np.array_equal(s_d, dists[i, :len(s_d)]) for i, (_, s_d) in enumerate(singles)]
            point.batch_vs_single = {"rows": rows, "differ": same.count(False), "ids_differ": same_ids.count(False)}
            point.batch_equals_single = all(same)

    modes = [(f"batch {t}T", t) for t in plan.threads] + [("single", most)]
    runs: list[dict[str, list]] = [{mode: [] for mode, _ in modes} for _ in sweep]
    searchers = list({id(s): s for _, s, _ in sweep}.values())
    for round_ in range(plan.repeats):
        order = range(len(sweep)) if round_ % 2 == 0 else range(len(sweep) - 1, -1, -1)
        for mode, threads in modes:
            for searcher in searchers:
                searcher.set_threads(threads)
            time.sleep(plan.settle_seconds)
            for i in order:
                _, searcher, apply = sweep[i]
                _set(apply)
                runs[i][mode].append(_timed_run(searcher, subsets[i], mode == "single", plan))
    for (point, _, _), got in zip(sweep, runs):
        for mode, threads in modes:
            qps, share, count = (statistics.median(r[j] for r in got[mode]) for j in range(3))
            if mode == "single":
                point.qps_single = qps
            else:
                point.qps_batch[threads] = qps
            point.cpu_per_wall[mode] = round(share, 2)
            point.timed_queries[mode] = int(count)
        if done is not None:
            done(point)
    return [point for point, _, _ in sweep]


def _set(apply: Callable[[], None] | None) -> None:
    if apply is not None:
        apply()


def _timed_run(searcher: Searcher, subset: np.ndarray, single: bool, plan: Plan) -> tuple[float, float, int]:
    """One timed run: the batch of `subset` repeated, or its queries one call each in turn, until
    plan.run_seconds have passed (and, one at a time, at least min_timed queries). Queries per
    second, CPU seconds of the process per wall second, and queries answered."""
    answered = 0
    start, cpu = time.perf_counter(), time.process_time()
    while True:
        if single:
            searcher.single(subset[answered % len(subset)], K)
            answered += 1
            enough = answered >= plan.min_timed
        else:
            searcher.batch(subset, K)
            answered += len(subset)
            enough = True
        wall = time.perf_counter() - start
        if enough and wall >= plan.run_seconds:
            break
    return answered / wall, (time.process_time() - cpu) / max(wall, 1e-9), answered


def timed(fn) -> tuple[float, object]:
    """Wall seconds of one call of fn, and what it returned."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def median_seconds(fn, repeats: int) -> tuple[float, float]:
    """Median wall seconds of `repeats` runs of fn, and the median CPU seconds per wall second."""
    times, shares = [], []
    for _ in range(repeats):
        start, cpu = time.perf_counter(), time.process_time()
        fn()
        wall = time.perf_counter() - start
        times.append(wall)
        shares.append((time.process_time() - cpu) / max(wall, 1e-9))
    return statistics.median(times), round(statistics.median(shares), 2)


def recall(ids: np.ndarray, queries: np.ndarray, plan: Plan, k: int) -> float:
    """Mean over queries of (returned neighbours among the first k whose exact distance under the
    plan's metric is at most the true k-th distance) / k. Each id counts once; -1 (no result) never
    counts."""
    ids = ids[:, :k]
    valid = ids >= 0
    # An id repeated within a row counts once.
    first = ~np.any(np.tril(ids[:, :, None] == ids[:, None, :], -1), axis=2)
    d = distances(plan.base[np.where(valid, ids, 0)], queries, plan.metric)
    kth = plan.gt_dist[:, k - 1:k]
    if plan.metric == "l2":
        limit = kth * (1 + RECALL_TOLERANCE)
    elif plan.metric == "ip":
        scale = (np.linalg.norm(queries.astype(np.float64), axis=1)
                 * np.linalg.norm(plan.base[plan.gt_ids[:, k - 1]].astype(np.float64), axis=1))
        limit = kth + RECALL_TOLERANCE * scale[:, None]
    else:
        limit = kth + RECALL_TOLERANCE
    hits = valid & first & (d <= limit)
    return float(hits.sum() / (len(ids) * k))
