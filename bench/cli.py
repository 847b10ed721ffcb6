"""The benchmark's command line: prepare the data set, run every index family over its sweep
beside the NumPy baseline and the peer libraries, print the tables, write the JSON and draw the plot."""

from __future__ import annotations

import argparse
import functools
import os
import sys
import time
from dataclasses import asdict
from pathlib import Path

import ombrik

from . import datasets, peers, report, runners
from .cache import IndexCache, data_identity
from .measure import Plan, Point

HERE = Path(__file__).resolve().parent
# Timed runs per figure, and the least length of each: every point of a sweep is timed once per
# round, in REPEATS rounds.
REPEATS = 5
RUN_SECONDS = 0.15
QUICK_RUN_SECONDS = 0.03


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="python -m bench", description=__doc__)
    ap.add_argument("--dataset", choices=datasets.KINDS, default="sift",
                    help="sift: real photographs, squared L2 (default); text: sentence embeddings, cosine; "
                    "synthetic: clustered, squared L2; synthetic-mips: clustered with norms log-uniform over "
                    "[0.5, 4], inner product")
    ap.add_argument("--metric", choices=datasets.METRICS,
                    help="rank by this metric instead of the data set's own (its ground truth is computed "
                    "once and cached beside the data set's)")
    ap.add_argument("--quick", action="store_true", help="small sizes and sweeps: a smoke run of under a minute")
    ap.add_argument("--size", type=int, help="base vectors (synthetic: any size; sift/text: at most this many)")
    ap.add_argument("--dim", type=int, default=128, help="dimension of the synthetic set")
    ap.add_argument("--sizes", help="synthetic only: comma-separated base sizes; one setting per family at "
                    "each size, plotted as cost against size")
    ap.add_argument("--queries", type=int, help="evaluation queries, taken in order from the held-out "
                    "queries (default 1000, quick 200)")
    ap.add_argument("--threads", default="1,2", help="thread counts for batch timings (default 1,2)")
    ap.add_argument("--repeats", type=int, default=REPEATS, help="timed runs per figure, in rounds over each "
                    f"sweep's points; the median is reported (default {REPEATS})")
    ap.add_argument("--run-seconds", type=float, help=f"least length of one timed run (default {RUN_SECONDS}, "
                    f"quick {QUICK_RUN_SECONDS})")
    ap.add_argument("--families", help="comma-separated subset of: numpy, flat, ivf, ivfpq8, ivfpq16, ivfpq32, "
                    "ivfpq16x4, ivfpq32x4, ivfpq64x4 (4-bit fast-scan codes), graph, and of the peers faiss-flat, "
                    "faiss-ivf, faiss-ivfpq8, faiss-ivfpq16, faiss-ivfpq32, faiss-ivfpq16x4, faiss-ivfpq32x4, "
                    "faiss-ivfpq64x4, hnswlib, usearch")
    ap.add_argument("--no-peers", action="store_true", help="without the peer libraries (FAISS, hnswlib, usearch)")
    ap.add_argument("--data", type=Path, default=HERE / "data", help="data cache folder (default bench/data)")
    ap.add_argument("--out", type=Path, help="results folder (default bench/results/DATASET)")
    ap.add_argument("--no-cache", action="store_true", help="build every index, neither loading nor keeping "
                    "built indexes")
    ap.add_argument("--index-cache", type=Path, help="folder of built indexes kept between runs (default "
                    "DATA/SET/indexes, beside the data set)")
    ap.add_argument("--no-progress", action="store_true", help="no progress bars")
    return ap.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    start = (time.time(), os.getloadavg())
    progress = progress_factory(args.no_progress)
    threads = tuple(int(t) for t in args.threads.split(","))
    chosen = args.families.split(",") if args.families else None
    if args.sizes:
        if args.dataset not in ("synthetic", "synthetic-mips"):
            raise SystemExit("--sizes needs --dataset synthetic or synthetic-mips")
        return _scaling(args, [int(x) for x in args.sizes.split(",")], threads, chosen, progress, start)

    ds = datasets.load(datasets.recipe(args.dataset, args.quick, args.size, args.dim, args.metric), args.data,
                       progress)
    settings = runners.Settings.for_data(*ds.base.shape, args.quick)
    plan = _plan(ds, args, threads)
    cache = _cache(ds, args)
    points, skipped = _run(ds, settings, plan, chosen, progress, args, cache)

    out = args.out or HERE / "results" / _results_name(ds, args)
    out.mkdir(parents=True, exist_ok=True)
    header, rows = report.table_rows(points, threads)
    comparison = report.comparison(points, threads)
    summary = report.faiss_summary(points, threads)
    fast_scan = report.fast_scan_summary(points, threads)
    graphs = report.hnsw_summary(points, threads)
    notes = report.metric_notes(ds.metric, points)
    tables = ([(None, header, rows, notes)] + [t + ([],) for t in report.comparison_tables(comparison, threads)]
              + ([(report.SUMMARY_TITLE, *report.summary_table(summary, threads), [])] if summary else [])
              + ([(report.FAST_SCAN_TITLE, *report.fast_scan_table(fast_scan, threads), [])] if fast_scan else [])
              + ([(report.HNSW_SUMMARY_TITLE, *report.hnsw_summary_table(graphs, threads), [])] if graphs else []))
    (out / "table.md").write_text("\n\n".join(report.markdown_table(h, r, title, n) for title, h, r, n in tables)
                                  + "\n")
    mach = report.machine()
    report.plot(out / "recall_qps.png", points, _title(ds, plan, mach), threads)
    record = dict(_record(args, plan, settings, mach, skipped, start),
                  dataset={k: v for k, v in ds.meta.items() if k not in ("base_photos", "query_photos")},
                  photos={k: ds.meta[k] for k in ("base_photos", "query_photos") if k in ds.meta},
                  comparison=comparison, summary_vs_faiss=summary, summary_fast_scan=fast_scan,
                  summary_vs_hnsw=graphs,
                  index_cache=_cache_record(cache))
    report.write_json(out / "results.json", record, points)
    print("\n\n".join(report.text_table(h, r, title, n) for title, h, r, n in tables))
    print(f"\n{len(points)} points in {record['seconds']:.0f} s. Table: {out / 'table.md'}  "
          f"JSON: {out / 'results.json'}  Plot: {out / 'recall_qps.png'}")
    return 0


def _scaling(args, sizes, threads, chosen, progress, start) -> int:
    """The synthetic set at each size, with one setting per family: cost against size."""
    points, datasets_meta, settings_by_size, skipped, caches = [], [], {}, [], []
    for n in sizes:
        ds = datasets.load(datasets.recipe(args.dataset, False, n, args.dim, args.metric), args.data, progress)
        settings = runners.Settings.for_data(*ds.base.shape, quick=False).narrowed()
        plan = _plan(ds, args, threads)
        cache = _cache(ds, args)
        run_points, skipped = _run(ds, settings, plan, chosen, progress, args, cache)
        caches.append(_cache_record(cache))
        for p in run_points:
            p.params["n"] = n
            p.setting = f"n={n:,} {p.setting}"
        points += run_points
        datasets_meta.append(ds.meta)
        settings_by_size[n] = asdict(settings)
    suffix = "" if ds.metric == datasets.METRIC[args.dataset] else f"-{ds.metric}"
    out = args.out or HERE / "results" / f"{args.dataset}-scaling-{args.dim}{suffix}"
    out.mkdir(parents=True, exist_ok=True)
    header, rows = report.table_rows(points, threads)
    (out / "table.md").write_text(report.markdown_table(header, rows) + "\n")
    mach = report.machine()
    report.plot_scaling(out / "cost_vs_size.png", points, threads[0],
                        f"{args.dataset}, d={args.dim}, {datasets.METRIC_NAMES[ds.metric]} | {mach.get('cpu')}, "
                        f"{mach.get('cores')} cores | "
                        f"ombrik {ombrik.__version__}")
    record = dict(_record(args, plan, None, mach, skipped, start), datasets=datasets_meta,
                  settings_by_size=settings_by_size, index_cache=caches)
    report.write_json(out / "results.json", record, points)
    print(report.text_table(header, rows))
    print(f"\n{len(points)} points in {record['seconds']:.0f} s. Table: {out / 'table.md'}  "
          f"JSON: {out / 'results.json'}  Plot: {out / 'cost_vs_size.png'}")
    return 0


def _plan(ds: datasets.Dataset, args, threads) -> Plan:
    num_queries = min(len(ds.queries), args.queries or (200 if args.quick else 1000))
    return Plan(queries=ds.queries[:num_queries], gt_ids=ds.gt_ids[:num_queries], gt_dist=ds.gt_dist[:num_queries],
                base=ds.base, threads=threads, repeats=args.repeats,
                run_seconds=args.run_seconds or (QUICK_RUN_SECONDS if args.quick else RUN_SECONDS),
                min_timed=min(num_queries, 20),
                settle_seconds=0.05 if args.quick else 0.15, metric=ds.metric)


def _results_name(ds: datasets.Dataset, args) -> str:
    """The results folder: the data set's name, with the metric when it is not the set's own."""
    return ds.name if ds.metric == datasets.METRIC[args.dataset] else f"{ds.name}-{ds.metric}"


def _cache(ds: datasets.Dataset, args) -> IndexCache | None:
    """The index cache of the data set, unless --no-cache."""
    if args.no_cache:
        return None
    folder = args.index_cache or args.data / ds.name / "indexes"
    return IndexCache(folder, data_identity(ds.name, ds.meta.get("prep_version", datasets.PREP_VERSION), ds.base))


def _cache_record(cache: IndexCache | None) -> dict | None:
    return None if cache is None else {"folder": str(cache.folder), "entries": cache.entries}


def _run(ds, settings, plan, chosen, progress, args, cache) -> tuple[list[Point], list[dict]]:
    """Every selected family over its sweep; families whose classes the module lacks, or whose peer
    library is not installed, are skipped with one line saying so."""
    n, dim = ds.base.shape
    print(f"data set {ds.name}: {n} x {dim} base vectors, {len(plan.queries)} of {len(ds.queries)} held-out "
          f"queries, {datasets.METRIC_NAMES[ds.metric]}; nlist {settings.nlist}, training sample "
          f"{settings.train_size}; ombrik {ombrik.__version__}", file=sys.stderr)
    every = runners.families(settings, peers=not args.no_peers, metric=ds.metric)
    unknown = sorted(set(chosen or ()) - {f.name for f in every})
    if unknown:
        raise SystemExit(f"unknown or inapplicable families: {', '.join(unknown)}")
    selected, skipped = [], []
    for f in every:
        if chosen is not None and f.name not in chosen:
            continue
        if f.library in peers.PACKAGES:
            missing = [] if peers.installed(f.library) else [peers.PACKAGES[f.library]]
        else:
            missing = [c for c in f.needs if not runners.provides(c)]
            if ds.metric != "l2" and not hasattr(ombrik, "Metric"):
                missing.append("Metric")
        (skipped.append({"family": f.name, "library": f.library, "missing": missing}) if missing
         else selected.append(f))
    for s in skipped:
        if s["library"] == "ombrik":
            print(f"skipping {s['family']}: this build of ombrik has no {', '.join(s['missing'])}", file=sys.stderr)
    for library, package in peers.PACKAGES.items():
        names = [s["family"] for s in skipped if s["library"] == library]
        if names:
            print(f"skipping {', '.join(names)}: {package} is not installed (pip install '.[peers]' installs "
                  "the peer libraries)", file=sys.stderr)

    ombrik.set_num_threads(max(plan.threads))  # for the builds; each timing sets its own count
    points: list[Point] = []
    with progress(total=sum(f.points for f in selected), desc="measuring", unit="point") as bar:
        def done(point: Point) -> None:
            bar.set_postfix_str(f"{point.family} {point.setting}"[:40])
            bar.update(1)

        ctx = runners.Context(ds.base, plan, settings, done, cache)
        for f in selected:
            points.extend(f.run(ctx))
    ombrik.set_num_threads(0)
    return points, skipped


def _title(ds, plan, mach) -> str:
    n, dim = ds.base.shape
    return (f"{ds.name}: {n:,} x {dim}, {datasets.METRIC_NAMES[ds.metric]}, {len(plan.queries)} queries, k=10 | "
            f"{mach.get('cpu')}, "
            f"{mach.get('cores')} cores | ombrik {ombrik.__version__}")


def _record(args, plan, settings, mach, skipped, start) -> dict:
    """The run's context for the JSON; `start` is (time, load average) at the start. The load
    averages show whether other work shared the machine during the run."""
    started, load_at_start = start
    return {
        "evaluation": {"queries": len(plan.queries), "k": 10, "metric": plan.metric,
                       "recall_tolerance": RECALL_TOLERANCE_TEXT[plan.metric],
                       "threads": list(plan.threads), "repeats": args.repeats, "run_seconds": plan.run_seconds,
                       "settle_seconds": plan.settle_seconds,
                       "timing": "median of repeated runs, interleaved: in each round every point of a sweep "
                                 "is timed once in each mode, the points forward in one round and backward "
                                 "in the next; each run repeats its batch, or its single queries, until "
                                 "run_seconds have passed; batch timings at each thread count, single "
                                 "queries one call each from the calling thread, every library set to "
                                 f"{max(plan.threads)} threads; indexes built with {max(plan.threads)} threads "
                                 "(or loaded from the index cache, with the build time measured when built)",
                       "thread_settings": "each timing sets every library's own count (ombrik.set_num_threads, "
                                  "FAISS's OpenMP, the thread arguments of hnswlib and usearch, the NumPy "
                                  "baseline's BLAS threads) and holds FAISS's BLAS at the same count; our "
                                  "k-means runs BLAS on the build's threads, except in PQ training, where "
                                  "our workers each call it and BLAS gets one thread",
                       "bytes_per_vector": "computed from what each index stores per vector; fixed_bytes "
                                           "(centroids, codebooks, tables) apart"},
        "settings": asdict(settings) if settings else None,
        "skipped": skipped,
        "machine": mach,
        "peers": peers.describe() if not args.no_peers else None,
        "load_average": {"start": load_at_start, "end": os.getloadavg()},
        "ombrik": ombrik.__version__,
        "git_commit": report.git_commit(),
        "started": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(started)),
        "seconds": round(time.time() - started, 1),
    }


RECALL_TOLERANCE_TEXT = {
    "l2": "relative 1e-5 of the true k-th distance",
    "ip": "1e-5 of |q| |x| of the true k-th neighbour x, added to the true k-th distance",
    "cosine": "1e-5 added to the true k-th distance",
}


def progress_factory(disabled: bool):
    from tqdm import tqdm

    return functools.partial(tqdm, disable=disabled, file=sys.stderr, dynamic_ncols=True)
