"""The benchmark's data sets: built from their sources on first use, then cached with their exact
ground truth as .npy files under the data folder (outside git).

Each data set has its metric (METRIC), under which its ground truth is computed and its indexes
are built; another metric can be asked for. The ground truth of each metric is cached beside the
vectors: squared L2's as gt_ids.npy and gt_dist.npy, another metric's as gt_ids_METRIC.npy and
gt_dist_METRIC.npy, each described in meta.json ("ground_truth", "ground_truth_METRIC"), and is
computed from the cached vectors the first time that metric is asked for."""

from __future__ import annotations

import json
import shutil
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import groundtruth

# Bump when a builder changes what it produces: caches of another version are rebuilt.
PREP_VERSION = 1
GT_K = 100
SEED = 20240601

KINDS = ("sift", "text", "synthetic", "synthetic-mips")
METRICS = groundtruth.METRICS
# Each data set's own metric: the SIFT descriptors and the clustered mixture by squared L2, the
# sentence embeddings (unit length) by cosine, the mixture with varied norms by inner product.
METRIC = {"sift": "l2", "text": "cosine", "synthetic": "l2", "synthetic-mips": "ip"}
METRIC_NAMES = {"l2": "squared L2", "ip": "inner product", "cosine": "cosine"}


@dataclass
class Dataset:
    name: str
    base: np.ndarray      # (n, dim) float32, C-contiguous
    queries: np.ndarray   # (num_queries, dim) float32
    gt_ids: np.ndarray    # (num_queries, GT_K) int64, by ascending (distance, id)
    gt_dist: np.ndarray   # (num_queries, GT_K) float64 distances under `metric`
    meta: dict
    metric: str = "l2"    # "l2", "ip" or "cosine"


@dataclass(frozen=True)
class Recipe:
    """How one data set is made: a cache key and the builder's arguments."""
    kind: str
    key: str
    size: int | None
    num_queries: int
    dim: int = 128
    metric: str = "l2"   # of the ground truth (and of the indexes built on it)


def recipe(kind: str, quick: bool, size: int | None = None, dim: int = 128, metric: str | None = None) -> Recipe:
    """The data set `kind`, under its own metric unless `metric` names another."""
    if kind not in KINDS:
        raise ValueError(f"unknown data set {kind!r}; choose from {', '.join(KINDS)}")
    metric = metric or METRIC[kind]
    if metric not in METRICS:
        raise ValueError(f"unknown metric {metric!r}; choose from {', '.join(METRICS)}")
    if kind == "sift":
        # Quick: only the photographs scikit-image ships, so nothing is fetched.
        return Recipe("sift", "sift-quick" if quick else "sift", size or (20_000 if quick else 500_000),
                      500 if quick else 10_000, metric=metric)
    if kind == "text":
        return Recipe("text", "text-quick" if quick else "text", size or (3_000 if quick else None),
                      300 if quick else 10_000, metric=metric)
    n = size or (20_000 if quick else 200_000)
    return Recipe(kind, f"{kind}-{n}x{dim}", n, 500 if quick else 10_000, dim, metric=metric)


def load(r: Recipe, data_dir: Path, progress) -> Dataset:
    """The data set of recipe r under r.metric, built and cached first when the cache is missing or
    stale; the ground truth of r.metric is computed from the cached vectors when it is missing.
    The metadata returned describes r.metric's ground truth (as "metric" and "ground_truth")."""
    folder = data_dir / r.key
    meta = _read_meta(folder)
    if meta is None or meta.get("prep_version") != PREP_VERSION:
        _build(r, data_dir, folder, progress)
        meta = _read_meta(folder)
    base, queries = (np.load(folder / f"{name}.npy") for name in ("base", "queries"))
    ids_file, dist_file, meta_key = _gt_names(r.metric)
    if meta_key not in meta or not (folder / ids_file).exists() or not (folder / dist_file).exists():
        meta[meta_key] = _ground_truth(base, queries, r.metric, folder, progress)
        _write_meta(folder, meta)
    info = meta[meta_key]
    meta = {k: v for k, v in meta.items() if not k.startswith("ground_truth")}
    meta.update(metric=r.metric, ground_truth=info)
    return Dataset(r.key, base, queries, np.load(folder / ids_file), np.load(folder / dist_file), meta, r.metric)


def _gt_names(metric: str) -> tuple[str, str, str]:
    """File names of a metric's ground truth (ids, distances) and its key in meta.json."""
    if metric == "l2":
        return "gt_ids.npy", "gt_dist.npy", "ground_truth"
    return f"gt_ids_{metric}.npy", f"gt_dist_{metric}.npy", f"ground_truth_{metric}"


def _ground_truth(base, queries, metric: str, folder: Path, progress) -> dict:
    """Computes the exact ground truth under `metric`, saves its two files in folder, and returns
    its description."""
    start = time.perf_counter()
    with progress(total=len(queries), desc=f"ground truth ({metric})", unit="query") as bar:
        gt_ids, gt_dist, fallbacks = groundtruth.exact_knn(base, queries, GT_K, bar, metric)
    ids_file, dist_file, _ = _gt_names(metric)
    for name, arr in ((ids_file, gt_ids), (dist_file, gt_dist)):
        tmp = folder / f"{name}.tmp.npy"
        np.save(tmp, arr)
        tmp.rename(folder / name)
    return {"k": GT_K, "metric": metric,
            "method": "float32 matrix product, top candidates re-ranked in float64, certified against the "
                      "float32 error bound" + ("" if metric == "l2" else f" ({METRIC_NAMES[metric]})"),
            "queries_rescanned_in_float64": fallbacks, "seconds": round(time.perf_counter() - start, 1)}


def _write_meta(folder: Path, meta: dict) -> None:
    tmp = folder / "meta.json.tmp"
    tmp.write_text(json.dumps(meta, indent=1) + "\n")
    tmp.rename(folder / "meta.json")


def _read_meta(folder: Path) -> dict | None:
    try:
        return json.loads((folder / "meta.json").read_text())
    except (OSError, ValueError):
        return None


def _build(r: Recipe, data_dir: Path, folder: Path, progress) -> None:
    start = time.perf_counter()
    sources = data_dir / "sources"
    if r.kind == "sift":
        from . import sift
        base, queries, meta = sift.build(sources, with_debian=not r.key.endswith("quick"), base_size=r.size,
                                         num_queries=r.num_queries, seed=SEED, progress=progress)
    elif r.kind == "text":
        from . import text
        base, queries, meta = text.build(sources, r.size, r.num_queries, SEED, progress)
    else:
        from . import synthetic
        build = synthetic.build_mips if r.kind == "synthetic-mips" else synthetic.build
        base, queries, meta = build(r.size, r.dim, r.num_queries, SEED)
    built = time.perf_counter() - start
    tmp = folder.with_name(folder.name + ".tmp")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir(parents=True)
    for name, arr in (("base", base), ("queries", queries)):
        np.save(tmp / f"{name}.npy", arr)
    _, _, meta_key = _gt_names(r.metric)
    meta.update({
        "prep_version": PREP_VERSION, "name": r.key, "n": int(len(base)), "dim": int(base.shape[1]),
        "num_queries": int(len(queries)), "seed": SEED, "metric_of_data_set": METRIC[r.kind],
        meta_key: _ground_truth(base, queries, r.metric, tmp, progress),
        "seconds": {"build": round(built, 1)},
    })
    _write_meta(tmp, meta)
    shutil.rmtree(folder, ignore_errors=True)
    tmp.rename(folder)
