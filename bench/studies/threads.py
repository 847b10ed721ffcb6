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

A control row runs l2_distance (which takes no index lock) through the same pool: it shows what
two threads can gain on the machine at that moment, so that a low ratio can be told apart from a
busy machine.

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


def serve(call, queries, threads):
    """Wall seconds, CPU seconds and answers of call(query) once per row from `threads` threads."""
    answers = [None] * len(queries)

    def work(first):
        for i in range(first, len(queries), threads):
            answers[i] = call(queries[i])

    with ThreadPoolExecutor(threads) as pool:
        wall, cpu = time.perf_counter(), time.process_time()
        list(pool.map(work, range(threads)))
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return wall, cpu, answers


def same(a, b):
    bits = lambda x: x.view(np.uint32) if x.dtype == np.float32 else x  # noqa: E731
    return all(all(np.array_equal(bits(u), bits(v)) for u, v in zip(x, y)) for x, y in zip(a, b))


def scaling(name, call, queries, repeats):
    """Median calls per second at 1 and 2 threads, their ratio, and CPU per wall second."""
    ombrik.set_num_threads(1)
    serve(call, queries[: max(1, len(queries) // 10)], 1)  # warm the caches
    qps, load = {1: [], 2: []}, {1: [], 2: []}
    _, _, want = serve(call, queries, 1)
    for _ in range(repeats):
        for t in (1, 2):
            wall, cpu, got = serve(call, queries, t)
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

    ds = datasets.load(datasets.recipe(args.dataset, False, args.size, metric="l2"), args.data, progress_factory())
    base = ds.base[: args.size] if args.size else ds.base
    settings = Settings.for_data(*base.shape, quick=False)
    print(f"{ds.name}: {len(base):,} x {base.shape[1]}, nlist {settings.nlist}, training sample "
          f"{settings.train_size:,}; ombrik {ombrik.__version__}; building...", file=sys.stderr)
    indexes, sample = build(base, settings)

    print("\nSingle query() calls from a pool of Python threads, set_num_threads(1), k=10 "
          f"(medians of {args.repeats} interleaved runs)")
    print(f"{'index':<24}{'queries':>8}{'1 thread q/s':>14}{'2 threads q/s':>15}{'2 vs 1':>8}"
          f"{'CPU/wall 1T':>13}{'CPU/wall 2T':>13}")
    # The control takes no index lock: what two threads gain on this machine at this moment. On
    # a shared machine whose scheduler splits the cores between sessions it stays near 1.
    pairs = ds.queries[: args.queries].reshape(-1, 2, 1, base.shape[1]).repeat(64, axis=2)
    calls = {"control: l2_distance": lambda p: (ombrik.l2_distance(p[0], p[1]),)}
    calls.update({name: functools.partial(index.query, k=K) for name, index in indexes.items()})
    for name, call in calls.items():
        queries = pairs if name.startswith("control") else ds.queries[: args.queries]
        queries = queries[: len(queries) // 10] if name == "FlatIndex" else queries
        r = scaling(name, call, queries, args.repeats)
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
    long_calls = {
        f"FlatIndex.batch_query ({len(batch)} queries)": lambda: flat.batch_query(batch, K),
        f"IVF-PQ{PQ_SUBSPACES} train ({len(few):,} vectors)":
            lambda: fresh.train(few, max_iters=settings.max_iters, seed=settings.seed),
    }
    print(f"{'call':<44}{'seconds':>9}{'counts/s':>12}{'vs alone':>10}")
    print(f"{'(counter alone)':<44}{'':>9}{alone:>12,.0f}{1.0:>9.2f}x")
    for name, call in long_calls.items():
        rate, wall = counter_rate(call)
        print(f"{name:<44}{wall:>9.2f}{rate:>12,.0f}{rate / alone:>9.2f}x")
    ombrik.set_num_threads(0)


if __name__ == "__main__":
    main()
