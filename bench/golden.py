"""Golden answers: records, or checks against a record, the exact answers (ids and the bits of every
distance) of every index family and setting the benchmark measures, so that a change meant to
leave answers alone (a faster kernel, a new schedule) can prove it did.

Runs (choose with --runs):
- quick: the data set and settings of `python -m bench --quick`: FlatIndex, IVF raw, IVF-PQ8 and
  IVF-PQ16 scored by ADC and SDC over the nprobe sweep, and RefineIndex over IVF-PQ over its
  k_factor sweep; every held-out query.
- sift: the full SIFT set with the benchmark's own settings and sweeps (IVF-PQ8/16/32), plus IVF raw
  and IVF-PQ16 at nlist 1024; the first --queries held-out queries.
- edge: a small integer-valued set full of ties (duplicated vectors, queries equal to stored
  vectors), with a few rows holding NaN or infinity, through every family at nprobe 1, 3 and nlist;
  the indexes train on the finite rows and hold them all.
- ip, cosine: a small clustered set with norms spread over a factor of 32, zero vectors, duplicates
  and scaled copies (ties under cosine), under the inner product and under cosine: FlatIndex, IVF
  raw, IVF-PQ4 and IVF-PQ8 scored by ADC (SDC serves squared L2 only) at nprobe 1, 3 and nlist, and
  RefineIndex over IVF-PQ; queries are stored vectors, their scaled and negated copies, zero
  vectors and fresh draws.

For every point, the batch answers on 1 and on 2 threads and the single answers of the first
--singles queries must agree with each other bit for bit, whatever is recorded. Each built index is
also fingerprinted (SHA-256 of to_bytes()), so a change in training or insertion shows up even where
it leaves the answers alone.

Usage: python -m bench.golden {record,verify} FOLDER [--runs quick,sift,edge,ip,cosine] [--data DIR]
[--queries N] [--singles N]. FOLDER should lie outside the repository; record refuses to overwrite a
run already there unless --force. verify exits with status 1 on the first run with a difference,
after listing every differing point of it.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys
import time
from pathlib import Path
from typing import Callable, Iterator

import numpy as np

import ombrik

from . import datasets
from .runners import PQ_CENTROIDS, Settings, scorings

HERE = Path(__file__).resolve().parent
K = 10
THREADS = (1, 2)
RUNS = ("quick", "sift", "edge", "ip", "cosine")

# (family, setting) -> answer arrays; fingerprints of the indexes built on the way.
Answers = dict[str, np.ndarray]


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="python -m bench.golden", description=__doc__.split("\n\n")[0])
    ap.add_argument("action", choices=("record", "verify"))
    ap.add_argument("folder", type=Path, help="where the golden answers live (outside the repository)")
    ap.add_argument("--runs", default=",".join(RUNS), help="comma-separated subset of: " + ", ".join(RUNS))
    ap.add_argument("--data", type=Path, default=HERE / "data", help="data cache folder (default bench/data)")
    ap.add_argument("--queries", type=int, default=1000, help="sift run: held-out queries used (default 1000)")
    ap.add_argument("--singles", type=int, default=100,
                    help="queries also answered one at a time at every point (default 100)")
    ap.add_argument("--force", action="store_true", help="record over an existing record")
    return ap.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    runs = args.runs.split(",")
    unknown = sorted(set(runs) - set(RUNS))
    if unknown:
        raise SystemExit(f"unknown runs: {', '.join(unknown)}")
    args.folder.mkdir(parents=True, exist_ok=True)
    status = 0
    for name in runs:
        start = time.perf_counter()
        answers, prints = _collect(name, args)
        path, meta = args.folder / f"{name}.npz", args.folder / f"{name}.json"
        if args.action == "record":
            if path.exists() and not args.force:
                raise SystemExit(f"{path} exists; pass --force to record over it")
            np.savez_compressed(path, **answers)
            meta.write_text(json.dumps({"fingerprints": prints, "ombrik": ombrik.__version__}, indent=1) + "\n")
            print(f"{name}: recorded {len(answers) // 2} points, {len(prints)} indexes "
                  f"in {time.perf_counter() - start:.0f} s")
            continue
        differences = _compare(answers, prints, path, meta)
        for line in differences:
            print(f"{name}: {line}")
        print(f"{name}: {'DIFFERENT' if differences else 'identical'} ({len(answers) // 2} points, "
              f"{len(prints)} indexes, {time.perf_counter() - start:.0f} s)")
        if differences:
            status = 1
            break
    return status


def _compare(answers: Answers, prints: dict, path: Path, meta: Path) -> list[str]:
    if not path.exists():
        return [f"no record at {path}"]
    with np.load(path) as rec:
        golden = {key: rec[key] for key in rec.files}
    out = [f"missing from this run: {key}" for key in sorted(golden.keys() - answers.keys())]
    out += [f"not in the record: {key}" for key in sorted(answers.keys() - golden.keys())]
    for key in sorted(golden.keys() & answers.keys()):
        a, g = answers[key], golden[key]
        if a.shape != g.shape:
            out.append(f"{key}: shape {a.shape}, recorded {g.shape}")
        elif not np.array_equal(a, g):
            rows = int(np.any(a != g, axis=1).sum())
            out.append(f"{key}: {rows} of {len(a)} rows differ")
    recorded = json.loads(meta.read_text())["fingerprints"]
    out += [f"index {name}: built differently" for name in sorted(recorded)
            if prints.get(name) != recorded[name]]
    return out


def _collect(name: str, args) -> tuple[Answers, dict]:
    """Every point's answers, checked across thread counts and against single queries."""
    answers: Answers = {}
    prints: dict[str, str] = {}
    for index_name, index, points in _points(name, args):
        prints[index_name] = hashlib.sha256(index.to_bytes()).hexdigest()
        for key, set_up, queries, singles in points:
            set_up()
            ids, dists = _answers(index, queries, singles, key)
            answers[f"{key}|ids"] = ids
            answers[f"{key}|dist_bits"] = dists.view(np.uint32)
    ombrik.set_num_threads(0)
    return answers, prints


def _answers(index, queries: np.ndarray, singles: int, key: str) -> tuple[np.ndarray, np.ndarray]:
    results = []
    for t in THREADS:
        ombrik.set_num_threads(t)
        results.append(index.batch_query(queries, K))
    ids, dists = results[0]
    for t, (other_ids, other_dists) in zip(THREADS[1:], results[1:]):
        if not (np.array_equal(ids, other_ids) and np.array_equal(dists.view(np.uint32), other_dists.view(np.uint32))):
            raise SystemExit(f"{key}: the batch on {t} threads differs from the batch on {THREADS[0]}")
    for i, q in enumerate(queries[:singles]):
        s_ids, s_dists = index.query(q, K)
        n = len(s_ids)
        if not (np.array_equal(s_ids, ids[i, :n]) and np.array_equal(s_dists.view(np.uint32), dists[i, :n].view(np.uint32))
                and np.all(ids[i, n:] == -1)):
            raise SystemExit(f"{key}: the single answer to query {i} differs from its batch row")
    return ids, dists


# A point: (key, set-up before answering, queries, how many to also answer one at a time).
Point = tuple[str, Callable[[], None], np.ndarray, int]


def _points(name: str, args) -> Iterator[tuple[str, object, list[Point]]]:
    """(index name, index, its points) of a run; indexes are built one at a time."""
    if name == "edge":
        base, queries = _edge_set()
        settings = Settings(nlist=100, train_size=len(base), max_iters=10, seed=1234, nprobes=(1, 3, 100),
                            pq_subspaces=(4, 8), k_factors=(1, 4), refine_nprobe=3, efs=())
        yield from _families(name, base, queries, settings, PQ_CENTROIDS // 16, (), len(queries))
        return
    if name in ("ip", "cosine"):
        base, queries = _metric_set()
        settings = Settings(nlist=100, train_size=len(base), max_iters=10, seed=1234, nprobes=(1, 3, 100),
                            pq_subspaces=(4, 8), k_factors=(1, 4), refine_nprobe=3, efs=())
        yield from _families(name, base, queries, settings, PQ_CENTROIDS // 4, (), len(queries), metric=name)
        return
    quick = name == "quick"
    ds = datasets.load(datasets.recipe("sift", quick), args.data, _no_progress)
    queries = ds.queries if quick else ds.queries[:args.queries]
    settings = Settings.for_data(*ds.base.shape, quick)
    yield from _families(name, ds.base, queries, settings, PQ_CENTROIDS, () if quick else (1024,), args.singles)


def _families(run: str, base, queries, s: Settings, ksub: int, extra_nlists, singles: int, metric: str = "l2"):
    def noop() -> None:
        pass

    # Samples come from the rows free of NaN and infinity (every row of the SIFT runs), so that
    # training sees finite data; the other rows are still added and met by the queries.
    trainable = np.flatnonzero(np.isfinite(base).all(axis=1))

    def sample(train_size: int) -> np.ndarray:
        # The benchmark's own training sample: a seeded choice of rows, kept in row order.
        rng = np.random.default_rng(s.seed)
        pick = np.sort(rng.choice(len(trainable), train_size, replace=False))
        return np.ascontiguousarray(base[trainable[pick]])

    ombrik.set_num_threads(2)
    flat = ombrik.FlatIndex(base.shape[1], metric=metric)
    flat.add(base)
    yield f"{run}/flat", flat, [("Flat|exact", noop, queries, singles)]
    del flat

    for nlist in (s.nlist, *extra_nlists):
        train_size = min(len(trainable), max(32 * nlist, ksub))
        nprobes = tuple(p for p in (*s.nprobes, nlist) if p <= nlist)
        ivf = ombrik.IVFIndex(base.shape[1], nlist, metric=metric)
        ivf.train(sample(train_size), s.max_iters, s.seed)
        ivf.add(base)
        yield (f"{run}/ivf{nlist}", ivf,
               [(f"IVF raw {nlist}|nprobe={p}", lambda p=p: setattr(ivf, "nprobe", p), queries, singles)
                for p in dict.fromkeys(nprobes)])
        del ivf
        for m in s.pq_subspaces if nlist == s.nlist else (16,):
            if base.shape[1] % m:
                continue
            ivf = ombrik.IVFIndex(base.shape[1], nlist, metric=metric)
            ivf.enable_pq(m, ksub)
            ivf.train(sample(train_size), s.max_iters, s.seed)
            refine = ombrik.RefineIndex(ivf, 1)
            refine.add(base)

            def scored(mode, p, ivf=ivf):
                ivf.pq_distance = mode
                ivf.nprobe = p

            points = [(f"IVF-PQ{m} {nlist} {mode.name}|nprobe={p}", lambda mode=mode, p=p: scored(mode, p),
                       queries, singles)
                      for mode in scorings(metric) for p in dict.fromkeys(nprobes)]
            yield f"{run}/ivfpq{m}-{nlist}", ivf, points

            def refined(f, ivf=ivf, refine=refine):
                ivf.pq_distance = ombrik.PQDistance.ADC
                ivf.nprobe = min(s.refine_nprobe, nlist)
                refine.k_factor = f

            yield (f"{run}/refine{m}-{nlist}", refine,
                   [(f"Refine IVF-PQ{m} {nlist}|k_factor={f}", lambda f=f: refined(f), queries, singles)
                    for f in s.k_factors])
            del refine, ivf


def _edge_set() -> tuple[np.ndarray, np.ndarray]:
    """3,000 vectors of 16 small integers: many exact duplicates and equal distances; a few rows
    with NaN or infinity. Queries: stored vectors, their neighbours, and rows with NaN."""
    rng = np.random.default_rng(7)
    distinct = rng.integers(0, 4, (600, 16)).astype(np.float32)
    base = distinct[rng.integers(0, len(distinct), 3000)]
    base[rng.choice(3000, 6, replace=False), 3] = np.nan
    base[rng.choice(3000, 6, replace=False), 5] = np.inf
    queries = np.concatenate([base[:100], base[100:200] + rng.integers(-1, 2, (100, 16)),
                              rng.integers(0, 4, (100, 16))]).astype(np.float32)
    queries[[7, 150, 250], 2] = np.nan
    return np.ascontiguousarray(base), np.ascontiguousarray(queries)


def _metric_set() -> tuple[np.ndarray, np.ndarray]:
    """3,000 vectors of 32 dimensions for the inner product and cosine runs: 40 clusters whose rows
    get norms log-uniform over [0.25, 8]; 10 zero rows, 40 exact duplicates and 40 copies scaled by 2
    or 0.5 (equal directions: ties under cosine). Queries: 50 stored vectors, 50 scaled copies of
    stored vectors, 25 negated ones, 3 zero vectors and 172 fresh draws of the same law."""
    rng = np.random.default_rng(11)
    dim, clusters = 32, 40
    centres = rng.standard_normal((clusters, dim))

    def draw(count: int) -> np.ndarray:
        x = centres[rng.integers(0, clusters, count)] + 0.4 * rng.standard_normal((count, dim))
        norms = np.exp(rng.uniform(np.log(0.25), np.log(8.0), count))
        return x / np.linalg.norm(x, axis=1, keepdims=True) * norms[:, None]

    base = draw(3000)
    base[rng.choice(3000, 10, replace=False)] = 0.0
    base[rng.choice(3000, 40, replace=False)] = base[rng.choice(3000, 40, replace=False)]
    scaled = rng.choice(3000, 40, replace=False)
    base[scaled] = base[rng.choice(3000, 40, replace=False)] * rng.choice([2.0, 0.5], (40, 1))
    stored = rng.choice(3000, 125, replace=False)
    queries = np.concatenate([base[stored[:50]], base[stored[50:100]] * rng.uniform(0.3, 3.0, (50, 1)),
                              -base[stored[100:]], np.zeros((3, dim)), draw(172)])
    return np.ascontiguousarray(base, np.float32), np.ascontiguousarray(queries, np.float32)


def _no_progress(iterable=None, **_kwargs):
    """Stands in for tqdm when the data set is built here: wraps an iterable, or is a silent bar."""
    if iterable is not None:
        return iterable

    class Bar:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def update(self, *_a):
            pass

        def set_postfix_str(self, *_a):
            pass

    return Bar()


if __name__ == "__main__":
    sys.exit(main())
