"""Memory-mapped indexes: open time, copy-load throughput, first and steady-state queries, and the
memory of processes that share one file, on the benchmark's SIFT base.

For FlatIndex, IVF raw and IVF-PQ16 (nlist 1024), RefineIndex over IVF-PQ16, a PQCodebook and a
GraphIndex of the first --graph-size vectors, in one run:
- open: load(path, mmap=True) (validation included) against load(path) and np.load of a .npy of
  the same size, with and without mmap_mode="r";
- copy-load throughput against np.load of the same number of bytes, both from the page cache,
  in the open round above and then each way in a process of its own in two states of memory:
  fresh (the last results kept, ten or as many as fit in 1 GiB, at least two, so every load fills
  memory the process never held, as a starting server does) and reused (each result dropped before the next load, so the allocator
  hands back what the last one freed, without the kernel clearing it);
- first queries: the time to open and answer the first 100 single queries with the file out of
  the page cache (posix_fadvise DONTNEED, which needs no privilege), mapped and copied;
- steady state: batch and single-query QPS of the mapped index against the loaded one, measured in
  thread CPU time, interleaved, medians of --repeats, the file read back into the page cache
  through the mapping;
- memory: four processes serving one IVF raw file, mapped and copied: the proportional set size
  (Pss of /proc/PID/smaps_rollup) they hold together beyond four processes that open nothing.

Usage: python -m bench.studies.mapped [--size N] [--data DIR] [--folder DIR] [--repeats R]
[--synthetic] [--graph-size N]. Without the SIFT set (or with --synthetic) it runs on uniform
random vectors of the same shape and says so.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import ombrik

from .. import datasets
from ..cli import progress_factory

DATA = Path(__file__).resolve().parent.parent / "data"


def median_ms(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def evict(path):
    """Drops the file's pages from the page cache (clean pages only; needs no privilege)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def cpu_qps(fn, n):
    start = time.thread_time()
    fn()
    return n / (time.thread_time() - start)


def open_and_load(name, path, npy, repeats):
    """Each way of opening timed in turn, round after round, so that the machine's load falls
    alike on all of them."""
    size = path.stat().st_size
    np.load(npy)  # both files in the page cache
    ombrik.load(path)
    ways = {
        "load(mmap=True)": lambda: ombrik.load(path, mmap=True),
        "load(mmap=True, verify_checksums=True)":
            lambda: ombrik.load(path, mmap=True, verify_checksums=True),
        "load (copy)": lambda: ombrik.load(path),
        "np.load(mmap_mode='r')": lambda: np.load(npy, mmap_mode="r"),
        "np.load": lambda: np.load(npy),
    }
    times = {what: [] for what in ways}
    for _ in range(repeats):
        for what, fn in ways.items():
            times[what].append(median_ms(fn, 1))
    rows = {what: statistics.median(t) for what, t in times.items()}
    print(f"\n{name}: {size / 2**20:.1f} MiB")
    for what, ms in rows.items():
        print(f"  {what:<40} {ms:8.2f} ms  {size / ms / 2**20:8.2f} GiB/s")
    print(f"  copy-load / np.load throughput: {rows['np.load'] / rows['load (copy)']:.2f}x")
    return rows


_LOADS = """
import collections, statistics, sys, time, numpy as np, ombrik
way, path, kept, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
load = ombrik.load if way == "ombrik" else np.load
held = collections.deque(maxlen=kept)
times = []
for _ in range(repeats + 3):
    start = time.perf_counter()
    result = load(path)
    times.append(time.perf_counter() - start)
    held.append(result)
    del result
print(statistics.median(times[3:]) * 1e3)
"""


def copy_load_memory(path, npy, repeats, rounds=3):
    """Copy-load and np.load each timed in a process of its own, in fresh and reused memory, the
    processes of both ways interleaved over `rounds` rounds; the median of their medians."""
    ratios = {}
    fresh = min(10, max(2, (1 << 30) // path.stat().st_size))
    for state, kept in (("fresh", fresh), ("reused", 0)):
        runs = {"ombrik": [], "np.load": []}
        for _ in range(rounds):
            for way, file in (("ombrik", path), ("np.load", npy)):
                run = subprocess.run([sys.executable, "-c", _LOADS, way, str(file), str(kept),
                                      str(max(repeats, 15))],
                                     capture_output=True, text=True, check=True)
                runs[way].append(float(run.stdout))
        ms = {way: statistics.median(t) for way, t in runs.items()}
        ratios[state] = ms["np.load"] / ms["ombrik"]
        print(f"  {state} memory: load (copy) {ms['ombrik']:.2f} ms, np.load {ms['np.load']:.2f} ms,"
              f" throughput {ratios[state]:.2f}x")
    return ratios


def first_queries(path, queries, setup):
    """Seconds to open the file out of the page cache and answer the first 100 queries."""
    out = {}
    for mode in ("mapped", "copy"):
        evict(path)
        start = time.perf_counter()
        index = ombrik.load(path, mmap=mode == "mapped")
        setup(index)
        opened = time.perf_counter() - start
        for q in queries[:100]:
            index.query(q, 10)
        out[mode] = (opened, time.perf_counter() - start)
    return out


def steady(path, queries, setup, repeats):
    # The file comes back into the page cache through the mapping, as on a server that maps a
    # file it did not just write: pages read for a mapping that asks for huge pages come in
    # 2 MiB folios, which the mapping then maps whole, where a file just written by save sits in
    # the small folios of its writes.
    evict(path)
    mapped = ombrik.load(path, mmap=True)
    mapped.to_bytes()  # every page read through the mapping
    copy = ombrik.load(path)
    for index in (mapped, copy):
        setup(index)
        index.batch_query(queries, 10)  # every page touched once
    ombrik.set_num_threads(1)
    batch = {"mapped": [], "copy": []}
    single = {"mapped": [], "copy": []}
    for _ in range(repeats):
        for mode, index in (("mapped", mapped), ("copy", copy)):
            batch[mode].append(cpu_qps(lambda: index.batch_query(queries, 10), len(queries)))
            single[mode].append(cpu_qps(lambda: [index.query(q, 10) for q in queries[:200]], 200))
    ombrik.set_num_threads(os.cpu_count() or 1)
    return ({m: statistics.median(v) for m, v in batch.items()},
            {m: statistics.median(v) for m, v in single.items()})


_WORKER = """
import sys, numpy as np, ombrik
path, mode = sys.argv[1], sys.argv[2]
if mode != "idle":
    index = ombrik.load(path, mmap=(mode == "map"))
    index.nprobe = 1024
    for q in np.random.default_rng(1).random((20, index.dim()), dtype=np.float32):
        index.query(q, 10)
print("ready", flush=True)
sys.stdin.readline()
"""


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return int(re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M).group(1))


def shared_memory(path, processes=4):
    """Pss held together by `processes` processes serving the file, beyond as many idle ones."""
    out = {}
    for mode in ("map", "copy"):
        workers = [subprocess.Popen([sys.executable, "-c", _WORKER, str(path), m], text=True,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                   for m in [mode] * processes + ["idle"]]
        for w in workers:
            w.stdout.readline()
        pss = [pss_kib(w.pid) for w in workers]
        for w in workers:
            w.stdin.close()
            w.wait()
            w.stdout.close()
        out[mode] = (sum(pss[:-1]) - processes * pss[-1]) * 1024
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=int, help="base vectors (at most the SIFT set's 500,000)")
    ap.add_argument("--data", type=Path, default=DATA)
    ap.add_argument("--folder", type=Path, help="where to write (default: a temporary folder)")
    ap.add_argument("--cache", type=Path, help="keep the saved indexes here and reuse them")
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--synthetic", action="store_true", help="uniform random vectors, no SIFT")
    ap.add_argument("--graph-size", type=int, default=100_000,
                    help="vectors of the GraphIndex, the first of the base (its build takes the "
                         "longest: about 40 s for 100,000 on 2 cores)")
    args = ap.parse_args()
    graph_name = f"GraphIndex ({args.graph_size // 1000}k)"

    size = args.size or 500_000
    source = "SIFT"
    if not args.synthetic:
        try:
            ds = datasets.load(datasets.recipe("sift", False, args.size), args.data,
                               progress_factory(False))
            base, queries = ds.base, ds.queries[:1000]
        except Exception as e:  # noqa: BLE001 - any failure to fetch or build the set
            print(f"SIFT set unavailable ({type(e).__name__}: {e}); using synthetic data")
            args.synthetic = True
    if args.synthetic:
        source = "synthetic uniform [0, 1)"
        rng = np.random.default_rng(1234)
        base = rng.random((size, 128), dtype=np.float32)
        queries = rng.random((1000, 128), dtype=np.float32)
    train = base[np.random.default_rng(1).choice(len(base), min(100_000, len(base)), replace=False)]
    print(f"{source}: {base.shape[0]} x {base.shape[1]}, ombrik {ombrik.__version__}, "
          f"medians of {args.repeats}")

    with tempfile.TemporaryDirectory(dir=args.folder) as tmp:
        folder = args.cache or Path(tmp)
        folder.mkdir(parents=True, exist_ok=True)

        def ivf(pq):
            index = ombrik.IVFIndex(base.shape[1], 1024, 16)
            if pq:
                index.enable_pq(pq)
            index.train(train, max_iters=10, seed=1)
            return index

        def flat():
            index = ombrik.FlatIndex(base.shape[1])
            index.add(base)
            return index

        def filled(index):
            index.add(base)
            return index

        def codebook():
            pq = ombrik.PQCodebook(base.shape[1], 16, 256)
            pq.train(train[:20_000], max_iters=10, seed=1)
            return pq

        def graph():
            index = ombrik.GraphIndex(base.shape[1])
            index.add(base[:args.graph_size])
            return index

        kinds = {"FlatIndex": flat, "IVF raw": lambda: filled(ivf(0)),
                 "IVF-PQ16": lambda: filled(ivf(16)),
                 "RefineIndex(IVF-PQ16)": lambda: filled(ombrik.RefineIndex(ivf(16), 4)),
                 "PQCodebook": codebook, graph_name: graph}
        paths = {}
        for name, build in kinds.items():
            paths[name] = folder / (re.sub(r"\W", "_", name) + ".omb")
            if not paths[name].exists():
                build().save(paths[name])

        for name, path in paths.items():
            npy = folder / "same.npy"
            np.save(npy, np.frombuffer(np.random.default_rng(0).bytes(path.stat().st_size), np.uint8))
            open_and_load(name, path, npy, args.repeats)
            copy_load_memory(path, npy, args.repeats)
            npy.unlink()

        def nprobe16(index):
            if hasattr(index, "nprobe"):
                index.nprobe = 16

        print("\n| index | open + 100 queries, cold: mapped | copied | steady batch QPS mapped / "
              "loaded | single QPS mapped / loaded |")
        print("|---|---|---|---|---|")
        for name in ("FlatIndex", "IVF raw", "IVF-PQ16", "RefineIndex(IVF-PQ16)", graph_name):
            qs = queries[:100] if name == "FlatIndex" else queries
            cold = first_queries(paths[name], qs, nprobe16)
            batch, single = steady(paths[name], qs, nprobe16, args.repeats)
            print(f"| {name} | {cold['mapped'][1] * 1e3:.0f} ms (open {cold['mapped'][0] * 1e3:.1f}) "
                  f"| {cold['copy'][1] * 1e3:.0f} ms (open {cold['copy'][0] * 1e3:.0f}) "
                  f"| {batch['mapped']:.0f} / {batch['copy']:.0f} = "
                  f"{batch['mapped'] / batch['copy']:.3f} "
                  f"| {single['mapped']:.0f} / {single['copy']:.0f} = "
                  f"{single['mapped'] / single['copy']:.3f} |")

        file_bytes = paths["IVF raw"].stat().st_size
        memory = shared_memory(paths["IVF raw"])
        print(f"\nfour processes serving IVF raw ({file_bytes / 2**20:.0f} MiB, every list probed): "
              f"mapped {memory['map'] / file_bytes:.2f}x the file, "
              f"copied {memory['copy'] / file_bytes:.2f}x (Pss beyond four idle processes)")


if __name__ == "__main__":
    main()
