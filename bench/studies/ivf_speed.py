"""Query speed of IVFIndex (raw and IVF-PQ16 scored by ADC) and of FlatIndex beside faiss-cpu, on
the benchmark's SIFT set: queries per second of a batch on 1 and 2 threads and of single queries,
with recall@10 of both libraries at every setting.

Both libraries train on the benchmark's own sample (32 vectors per list, seed 1234) with 10 k-means
iterations and hold the same base vectors. Trained and filled indexes are kept in --cache (ombrik's
and FAISS's own files), so that runs before and after a change of the query code time the very
same indexes. Timings are medians of --repeats runs, interleaved between the two libraries.

Usage: python -m bench.studies.ivf_speed [--data DIR] [--cache DIR] [--queries N] [--singles N]
[--repeats R] [--only flat,ivf1024,ivf2828,pq1024,pq2828] [--no-faiss]. faiss-cpu must be installed
(pip install faiss-cpu) unless --no-faiss.
"""

from __future__ import annotations

import argparse
import statistics
import time
from pathlib import Path

import numpy as np

import ombrik

from .. import datasets
from ..cli import progress_factory
from ..measure import K

HERE = Path(__file__).resolve().parent.parent
SEED, ITERS = 1234, 10
NPROBES = {"ivf1024": (1, 16, 64), "ivf2828": (1, 16, 128), "pq1024": (1, 16, 128), "pq2828": (1, 16, 128)}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=Path, default=HERE / "data")
    ap.add_argument("--cache", type=Path, default=Path("/tmp/ombrik-ivf-speed"))
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--singles", type=int, default=500)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--only", default="flat,ivf1024,ivf2828,pq1024,pq2828")
    ap.add_argument("--no-faiss", action="store_true")
    args = ap.parse_args()
    faiss = None if args.no_faiss else __import__("faiss")
    ds = datasets.load(datasets.recipe("sift", False), args.data, progress_factory(False))
    base, queries = ds.base, ds.queries[:args.queries]
    args.cache.mkdir(parents=True, exist_ok=True)
    print(f"ombrik {ombrik.__version__}" + (f", faiss {faiss.__version__}" if faiss else ""))
    print("| index | setting | R@10 ours / FAISS | batch 1T | batch 2T | single |")
    print("|---|---|---|---|---|---|")
    for name in args.only.split(","):
        ours, theirs = _indexes(name, base, args.cache, faiss)
        for nprobe in NPROBES.get(name, (None,)):
            if nprobe is not None:
                ours.nprobe = nprobe
                if theirs is not None:
                    theirs.nprobe = nprobe
            singles = args.singles if name != "flat" else min(args.singles, 40)
            batch_q = queries if name != "flat" else queries[:400]
            row = _measure(ours, theirs, batch_q, singles, args.repeats, ds, faiss)
            print(f"| {name} | nprobe {nprobe or '-'} | {row}", flush=True)


def _indexes(name, base, cache: Path, faiss):
    d = base.shape[1]
    ours_path, theirs_path = cache / f"{name}.ombrik", cache / f"{name}.faiss"
    if name == "flat":
        ours = ombrik.FlatIndex(d)
        ours.add(base)
        theirs = None
        if faiss:
            theirs = faiss.IndexFlatL2(d)
            theirs.add(base)
        return ours, theirs
    nlist = int(name[-4:])
    if ours_path.exists():
        ours = ombrik.load(str(ours_path))
    else:
        ombrik.set_num_threads(2)
        ours = ombrik.IVFIndex(d, nlist)
        if name.startswith("pq"):
            ours.enable_pq(16, 256)
        ours.train(_sample(base, nlist), ITERS, SEED)
        ours.add(base)
        ours.save(str(ours_path))
    theirs = None
    if faiss:
        if theirs_path.exists():
            theirs = faiss.read_index(str(theirs_path))
        else:
            faiss.omp_set_num_threads(2)
            quantizer = faiss.IndexFlatL2(d)
            if name.startswith("pq"):
                theirs = faiss.IndexIVFPQ(quantizer, d, nlist, 16, 8)
            else:
                theirs = faiss.IndexIVFFlat(quantizer, d, nlist)
            theirs.cp.niter = ITERS
            theirs.train(_sample(base, nlist))
            theirs.add(base)
            faiss.write_index(theirs, str(theirs_path))
    return ours, theirs


def _sample(base, nlist):
    rng = np.random.default_rng(SEED)
    pick = np.sort(rng.choice(len(base), min(len(base), 32 * nlist), replace=False))
    return np.ascontiguousarray(base[pick])


def _measure(ours, theirs, queries, singles, repeats, ds, faiss) -> str:
    def recall(ids):
        gt = ds.gt_dist[:len(ids), K - 1:K] * (1 + 1e-5)
        rows = ds.base[np.where(ids >= 0, ids, 0)].astype(np.float64)
        dd = ((rows - queries[:len(ids), None, :].astype(np.float64)) ** 2).sum(-1)
        return float(((ids >= 0) & (dd <= gt)).sum() / (len(ids) * K))

    def ours_batch(t):
        def run():
            ombrik.set_num_threads(t)
            return ours.batch_query(queries, K)
        return run

    def theirs_batch(t):
        def run():
            faiss.omp_set_num_threads(t)
            return theirs.search(queries, K)
        return run

    def ours_single():
        for q in queries[:singles]:
            ours.query(q, K)

    def theirs_single():
        faiss.omp_set_num_threads(1)
        for q in queries[:singles]:
            theirs.search(q[None, :], K)

    r_ours = recall(ours_batch(2)()[0])
    cells = [f"{r_ours:.3f} / " + (f"{recall(theirs_batch(2)()[1]):.3f}" if theirs else "-")]
    jobs = [(ours_batch(1), theirs and theirs_batch(1), len(queries)),
            (ours_batch(2), theirs and theirs_batch(2), len(queries)),
            (ours_single, theirs and theirs_single, singles)]
    for mine, other, count in jobs:
        a, b = _interleaved(mine, other, repeats)
        qa = count / a
        if other:
            qb = count / b
            cells.append(f"{_fmt(qa)} / {_fmt(qb)} ({qa / qb:.2f}x)")
        else:
            cells.append(_fmt(qa))
    return " | ".join(cells) + " |"


def _interleaved(a, b, repeats):
    ta, tb = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        a()
        ta.append(time.perf_counter() - start)
        if b:
            start = time.perf_counter()
            b()
            tb.append(time.perf_counter() - start)
    return statistics.median(ta), statistics.median(tb) if tb else None


def _fmt(qps: float) -> str:
    return f"{qps / 1000:.2f}k" if qps >= 1000 else f"{qps:.0f}"


if __name__ == "__main__":
    main()
