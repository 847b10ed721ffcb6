"""Python threads sharing one index: single-query throughput from 1 and 2 serving threads, and a
second thread that keeps running while a long call works.

Serving: a thread pool of T Python threads calls index.query(q, 10) once per query, each thread
on its share of the queries, with set_num_threads(1) so that every call runs on its own thread
alone. Timings at T = 1 and T = 2 are interleaved and repeated; the medians give queries per
second and the ratio of 2 threads to 1 (2.0 would be perfect scaling on two cores). The answers
of the threaded runs are checked against one thread's, bit for bit. CPU seconds of this process
per wall second show whether the cores were ours (about T when they were).

Indexes, with the benchmark's settings for the data set (nlist about 4 sqrt(n), a training sample
of 32 vectors per list, seed 1234): FlatIndex; IVFIndex raw at nprobe 16; IVFIndex with 16 PQ
subspaces (256 centroids, ADC) at nprobe 16.

Progress: a counter thread counts in a Python loop while the main thread runs a long
FlatIndex.batch_query and an IVF-PQ train; its rate during each call is compared with its rate
alone. A call that held the interpreter lock would stop it (rate near 0).

Usage: python -m bench.studies.threads [--dataset sift|text|synthetic] [--size N] [--queries N]
[--repeats R] [--data DIR]. The data set is the benchmark's own (prepared and cached under --data
on first use); --size keeps its first N base vectors.
"""

import argparse
import functools
import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import ombrik

from .. import datasets
from ..runners import Settings

DATA = Path(__file__).resolve().parent.parent / "data"
K = 10
NPROBE = 16
PQ_SUBSPACES = 16


def progress_factory():
    from tqdm import tqdm

    return functools.partial(tqdm, file=sys.stderr, dynamic_ncols=True)


def build(base, settings):
    """The three indexes, built on every core."""
    ombrik.set_num_threads(0)
    rng = np.random.default_rng(settings.seed)
    sample = base[np.sort(rng.choice(len(base), settings.train_size, replace=False))]
    flat = ombrik.FlatIndex(base.shape[1])
    flat.add(base)
    indexes = {"FlatIndex": flat}
    for name, m in (("IVF raw", 0), (f"IVF-PQ{PQ_SUBSPACES}", PQ_SUBSPACES)):
        ivf = ombrik.IVFIndex(base.shape[1], settings.nlist, NPROBE)
        if m:
            ivf.enable_pq(m, 256)
        ivf.train(sample, max_iters=settings.max_iters, seed=settings.seed)
        ivf.add(base)
        indexes[f"{name} nprobe {NPROBE}"] = ivf
    return indexes, sample


def serve(index, queries, threads):
    """Wall seconds, CPU seconds and answers of one query() call per row from `threads` threads."""
    answers = [None] * len(queries)

    def work(first):
        for i in range(first, len(queries), threads):
            answers[i] = index.query(queries[i], K)

    with ThreadPoolExecutor(threads) as pool:
        wall, cpu = time.perf_counter(), time.process_time()
        list(pool.map(work, range(threads)))
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return wall, cpu, answers


def same(a, b):
    return all(np.array_equal(x[0], y[0]) and np.array_equal(x[1].view(np.uint32), y[1].view(np.uint32))
               for x, y in zip(a, b))


def scaling(name, index, queries, repeats):
    """Median queries per second at 1 and 2 threads, their ratio, and CPU per wall second."""
    ombrik.set_num_threads(1)
    serve(index, queries[: max(1, len(queries) // 10)], 1)  # warm the caches
    qps, load = {1: [], 2: []}, {1: [], 2: []}
    _, _, want = serve(index, queries, 1)
    for _ in range(repeats):
        for t in (1, 2):
            wall, cpu, got = serve(index, queries, t)
            assert same(got, want), f"{name}: {t} threads answered differently"
            qps[t].append(len(queries) / wall)
            load[t].append(cpu / wall)
    q1, q2 = statistics.median(qps[1]), statistics.median(qps[2])
    return {"index": name, "queries": len(queries), "qps1": q1, "qps2": q2, "ratio": q2 / q1,
            "cpu1": statistics.median(load[1]), "cpu2": statistics.median(load[2])}


def counter_rate(call, seconds=None):
    """Counts per second of a Python loop on a second thread while `call` runs (or, without a
    call, for `seconds` alone), and the call's wall time."""
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    thread = threading.Thread(target=counter)
    thread.start()
    time.sleep(0.05)
    start, before = time.perf_counter(), count[0]
    if call is None:
        time.sleep(seconds)
    else:
        call()
    wall, ticks = time.perf_counter() - start, count[0] - before
    stop.set()
    thread.join()
    return ticks / wall, wall


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dataset", choices=datasets.KINDS, default="sift")
    parser.add_argument("--size", type=int, help="base vectors kept (synthetic: builds a set of N)")
    parser.add_argument("--queries", type=int, default=2000, help="queries per timed run (FlatIndex: a tenth)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per thread count; medians reported")
    parser.add_argument("--data", type=Path, default=DATA, help="the benchmark's data cache folder")
    args = parser.parse_args()

    ds = datasets.load(datasets.recipe(args.dataset, False, args.size), args.data, progress_factory())
    base = ds.base[: args.size] if args.size else ds.base
    settings = Settings.for_data(*base.shape, quick=False)
    print(f"{ds.name}: {len(base):,} x {base.shape[1]}, nlist {settings.nlist}, training sample "
          f"{settings.train_size:,}; ombrik {ombrik.__version__}; building...", file=sys.stderr)
    indexes, sample = build(base, settings)

    print("\nSingle query() calls from a pool of Python threads, set_num_threads(1), k=10 "
          f"(medians of {args.repeats} interleaved runs)")
    print(f"{'index':<24}{'queries':>8}{'1 thread q/s':>14}{'2 threads q/s':>15}{'2 vs 1':>8}"
          f"{'CPU/wall 1T':>13}{'CPU/wall 2T':>13}")
    for name, index in indexes.items():
        queries = ds.queries[: args.queries // 10 if name == "FlatIndex" else args.queries]
        r = scaling(name, index, queries, args.repeats)
        print(f"{r['index']:<24}{r['queries']:>8}{r['qps1']:>14.1f}{r['qps2']:>15.1f}{r['ratio']:>7.2f}x"
              f"{r['cpu1']:>13.2f}{r['cpu2']:>13.2f}")

    print("\nA counter thread (a Python loop) during long calls, set_num_threads(1)")
    ombrik.set_num_threads(1)
    alone, _ = counter_rate(None, 1.0)
    flat = indexes["FlatIndex"]
    batch = ds.queries[: args.queries // 4]
    fresh = ombrik.IVFIndex(base.shape[1], settings.nlist, NPROBE)
    fresh.enable_pq(PQ_SUBSPACES, 256)
    few = sample[: max(settings.nlist, 20_000)]  # a few seconds are enough to show it
    calls = {
        f"FlatIndex.batch_query ({len(batch)} queries)": lambda: flat.batch_query(batch, K),
        f"IVF-PQ{PQ_SUBSPACES} train ({len(few):,} vectors)":
            lambda: fresh.train(few, max_iters=settings.max_iters, seed=settings.seed),
    }
    print(f"{'call':<44}{'seconds':>9}{'counts/s':>12}{'vs alone':>10}")
    print(f"{'(counter alone)':<44}{'':>9}{alone:>12,.0f}{1.0:>9.2f}x")
    for name, call in calls.items():
        rate, wall = counter_rate(call)
        print(f"{name:<44}{wall:>9.2f}{rate:>12,.0f}{rate / alone:>9.2f}x")
    ombrik.set_num_threads(0)


if __name__ == "__main__":
    main()
