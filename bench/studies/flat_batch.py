"""FlatIndex.batch_query against the per-row scan it replaces and a NumPy brute force, one run.

Three ways to answer the same k-NN batch, timed side by side (repeats interleaved, medians):
  batch    FlatIndex.batch_query: blocked matrix-product filter, then the exact kernel.
  scan     the per-row scan: FlatIndex.query once per row on a subset of the queries (a single
           query runs on one thread), its time scaled to all queries and divided by the thread
           count, i.e. as if the rows ran on every thread with perfect scaling (in practice the
           memory-bound scan scales worse, so the figure flatters the scan).
  numpy    a matrix product plus the norm expansion (or, for the inner product and cosine, the
           product alone), np.argpartition and a sort of the k best, in chunks of rows
           (numpy_knn); the stored norms (cosine: the unit-length copy of the stored vectors) are
           computed once, outside the timing.
Also checks that batch_query rows equal query() bit for bit on the scan subset, and reports
the share of theoretical peak: cores x 2 FMA units x 8 float lanes x 2 flops x clock, the clock
read from /proc/cpuinfo ("cpu MHz"), for the 2 n q dim flops of the product alone.

Usage: python -m bench.studies.flat_batch [--dataset sift|text|synthetic] [--base N] [--queries N]
[--k K] [--threads T] [--metric l2|ip|cosine]. The data set is the benchmark's own (prepared and
cached under --data on first use); --base keeps its first N base vectors (synthetic: builds a set
of N). --metric chooses what the index ranks by (squared L2 by default); run the study once per
metric to compare their speeds on the same data.

batch_query uses no BLAS library, so BLAS settings only affect the NumPy baseline. The OPENBLAS_*
variables are printed as found, with the BLAS libraries loaded and their kernels (threadpoolctl,
when installed). Where OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set they slow NumPy's current
OpenBLAS: for a fair baseline unset both for this command alone and check the kernel printed.
"""

import argparse
import os
import statistics
from pathlib import Path

import numpy as np

import ombrik

from .. import datasets
from ..cli import progress_factory
from ..measure import timed

DATA = Path(__file__).resolve().parent.parent / "data"


def numpy_knn(base, base_norms, queries, k, chunk, metric="l2"):
    """The usual brute force. Squared L2: |x|^2 - 2 q.x ranks the stored vectors for each row (the
    factor -2 folded into the queries, exactly); argpartition picks the k best, |q|^2 is added to
    them alone, and they are sorted. Inner product: -q.x. Cosine: 1 - q.x / |q|, base being the
    stored vectors at unit length (zero vectors left at zero)."""
    ids = np.empty((len(queries), k), np.int64)
    dists = np.empty((len(queries), k), np.float32)
    for start in range(0, len(queries), chunk):
        q = queries[start : start + chunk]
        if metric == "l2":
            d = (-2.0 * q) @ base.T
            d += base_norms
            extra = np.einsum("ij,ij->i", q, q)[:, None]
        elif metric == "ip":
            d = -(q @ base.T)
            extra = 0.0
        else:
            q_norms = np.sqrt(np.einsum("ij,ij->i", q, q))[:, None]
            d = -((q / np.where(q_norms > 0, q_norms, 1.0)) @ base.T)
            extra = 1.0
        part = np.argpartition(d, k - 1, axis=1)[:, :k]
        part_d = np.take_along_axis(d, part, axis=1) + extra
        order = np.argsort(part_d, axis=1, kind="stable")
        ids[start : start + chunk] = np.take_along_axis(part, order, axis=1)
        dists[start : start + chunk] = np.take_along_axis(part_d, order, axis=1)
    return ids, dists


def scan(index, queries, k):
    for q in queries:
        index.query(q, k)


def cpu_mhz():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("cpu MHz"):
                return float(line.split(":")[1])
    raise RuntimeError("no 'cpu MHz' line in /proc/cpuinfo")


def numpy_blas():
    try:
        import threadpoolctl
    except ImportError:
        return "threadpoolctl not installed"
    info = [i for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"]
    return ", ".join(f"{i['internal_api']} {i['version']} {i.get('architecture')} "
                     f"{i['num_threads']} threads" for i in info)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dataset", choices=datasets.KINDS, default="sift")
    parser.add_argument("--data", type=Path, default=DATA, help="the benchmark's data cache folder")
    parser.add_argument("--base", type=int, default=200_000)
    parser.add_argument("--queries", type=int, default=10_000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--metric", choices=("l2", "ip", "cosine"), default="l2",
                        help="what the index ranks by")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--scan-queries", type=int, default=200,
                        help="rows of the per-row scan timing, scaled to --queries")
    parser.add_argument("--chunk", type=int, default=512, help="rows per NumPy product")
    args = parser.parse_args()

    size = args.base if args.dataset.startswith("synthetic") else None
    ds = datasets.load(datasets.recipe(args.dataset, False, size), args.data, progress_factory(False))
    base = np.ascontiguousarray(ds.base[: args.base])
    queries = np.ascontiguousarray(ds.queries[: args.queries])
    source = ds.name
    n, dim = base.shape
    nq, k = len(queries), args.k
    ombrik.set_num_threads(args.threads)
    # The default metric is passed as nothing, so that the study also runs on a module without it.
    metric = {} if args.metric == "l2" else {"metric": args.metric}
    index = ombrik.FlatIndex(dim, **metric)
    index.add(base)
    base_norms = np.einsum("ij,ij->i", base, base)
    if args.metric == "cosine":  # the NumPy baseline ranks unit-length copies
        lengths = np.sqrt(base_norms)[:, None]
        base = base / np.where(lengths > 0, lengths, 1.0)
    subset = queries[: args.scan_queries]

    env = {key: value for key, value in os.environ.items() if key.startswith("OPENBLAS")}
    print(f"{source}: {n} x {dim} stored, {nq} queries, k {k}, metric {args.metric}, "
          f"{args.threads} threads, {args.repeats} repeats (medians)")
    print(f"OPENBLAS variables: {env or 'none set'}; BLAS libraries loaded: {numpy_blas()}")

    times = {"batch": [], "scan": [], "numpy": []}
    for _ in range(args.repeats):
        t, (ids, dists) = timed(lambda: index.batch_query(queries, k))
        times["batch"].append(t)
        t, _ = timed(lambda: scan(index, subset, k))
        times["scan"].append(t * nq / len(subset) / args.threads)
        t, (np_ids, _) = timed(
            lambda: numpy_knn(base, base_norms, queries, k, args.chunk, args.metric))
        times["numpy"].append(t)
    med = {name: statistics.median(values) for name, values in times.items()}

    same = all(
        np.array_equal(ids[i], one[0]) and np.array_equal(dists[i].view(np.uint32),
                                                         one[1].view(np.uint32))
        for i, one in enumerate(index.query(q, k) for q in subset))
    agree = float(np.mean([len(set(a) & set(b)) / k for a, b in zip(ids, np_ids)]))

    peak = args.threads * 2 * 8 * 2 * cpu_mhz() * 1e6
    flops = 2.0 * n * nq * dim
    print(f"batch_query rows equal query() bit for bit on {len(subset)} rows: {same}; "
          f"ids shared with NumPy: {agree:.4f}")
    print(f"theoretical peak {peak / 1e9:.1f} GFLOPS ({args.threads} cores x 2 FMA x 8 lanes x "
          f"2 flops x {cpu_mhz():.0f} MHz from /proc/cpuinfo)")
    print(f"{'method':>7} {'seconds':>8} {'queries/s':>10} {'GFLOPS':>7} {'of peak':>7}")
    for name in ("batch", "numpy", "scan"):
        t = med[name]
        print(f"{name:>7} {t:8.3f} {nq / t:10.0f} {flops / t / 1e9:7.1f} "
              f"{flops / t / peak:7.1%}")
    print(f"batch vs numpy: {med['numpy'] / med['batch']:.2f} x; "
          f"batch vs scan: {med['scan'] / med['batch']:.2f} x")


if __name__ == "__main__":
    main()
