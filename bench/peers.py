"""Peer libraries beside ours: FAISS (CPU), hnswlib and usearch over the same base, queries, ground
truth, training rows and sweeps, each with its thread count set to the same figure for every timing,
each under the run's metric as its users ask for it: FAISS by squared L2 or by inner product (for
the cosine, on unit vectors: the base and training rows normalised once, each query at search
time, with spherical k-means for the coarse quantizer as ours), hnswlib's spaces "l2", "ip" and
"cosine", usearch's metrics "l2sq", "ip" and "cos"."""

from __future__ import annotations

import importlib
import importlib.metadata
from pathlib import Path
from typing import Callable

import numpy as np

from .cache import Built, Store
from .measure import Point, Searcher, timed
from .runners import BlasLimit, Context, pq_name, setter, training_key

# Import name -> the PyPI package that provides it (the `peers` extra).
PACKAGES = {"faiss": "faiss-cpu", "hnswlib": "hnswlib", "usearch": "usearch"}
# The graph of both HNSW libraries: 16 links a node (32 on the bottom layer), built with a
# candidate list of 200.
HNSW_M = 16
HNSW_EF_CONSTRUCTION = 200
# FAISS keeps 64-bit ids in its inverted lists; our IVF index keeps 32-bit ones.
FAISS_ID_BYTES = 8
# Large enough that FAISS's k-means never subsamples the training rows it is given: every library
# trains on exactly the same rows.
NO_SUBSAMPLING = 1 << 20
HNSWLIB_SPACE = {"l2": "l2", "ip": "ip", "cosine": "cosine"}
USEARCH_METRIC = {"l2": "l2sq", "ip": "ip", "cosine": "cos"}


def installed(library: str) -> bool:
    try:
        importlib.import_module(library)
    except ImportError:
        return False
    return True


def version(library: str) -> str:
    return importlib.metadata.version(PACKAGES[library])


def describe() -> dict:
    """Version and BLAS of every installed peer, for the JSON."""
    out = {}
    for library, package in PACKAGES.items():
        if not installed(library):
            continue
        out[library] = {"package": package, "version": importlib.metadata.version(package)}
    if "faiss" in out:
        from threadpoolctl import threadpool_info

        out["faiss"]["blas"] = [f"{p.get('internal_api')} {p.get('version')} ({p.get('architecture')}, "
                                f"{p.get('threading_layer')} threads) {Path(p['filepath']).name}"
                                for p in threadpool_info() if p.get("user_api") == "blas" and "faiss" in p["filepath"]]
        out["faiss"]["threads"] = "OpenMP (faiss.omp_set_num_threads)"
    if "hnswlib" in out:
        out["hnswlib"].update(blas=None, threads="num_threads argument of add_items and knn_query")
    if "usearch" in out:
        from usearch.index import Index

        simd = Index(ndim=128, metric="l2sq", dtype="f32").hardware_acceleration
        out["usearch"].update(blas=None, simd=simd, threads="threads argument of add and search")
    return out


def hnsw_bytes_per_vector(dim: int, m: int = HNSW_M) -> float:
    """What an HNSW graph stores per vector: the vector, a 64-bit label, the bottom layer's 2 m
    links and their count, and upper layers of m links and a count each, of which a vector holds
    1 / (m - 1) on average (levels drawn with P(level >= l) = m^-l)."""
    return round(4 * dim + 8 + 4 + 4 * 2 * m + (4 + 4 * m) / (m - 1), 1)


# ---- FAISS ------------------------------------------------------------------------------------


class FaissSearcher(Searcher):
    """FAISS's OpenMP threads and its BLAS threads set to the same count. FAISS calls its BLAS from
    the calling thread (exact distances of 20 queries or more, the coarse quantizer); inside its own
    parallel regions its OpenMP build of OpenBLAS runs single-threaded, so the two never compete."""

    def __init__(self, index, normalise: bool = False):
        import faiss

        self.faiss = faiss
        self.index = index
        self.normalise = normalise   # cosine: queries scaled to unit length first, as a FAISS user does
        self.blas = BlasLimit()

    def set_threads(self, n: int) -> None:
        self.blas.set(n)
        self.faiss.omp_set_num_threads(n)

    def close(self) -> None:
        self.blas.close()

    def batch(self, queries, k):
        dists, ids = self.index.search(self._prepared(queries), k)
        return ids, dists

    def single(self, query, k):
        dists, ids = self.index.search(self._prepared(query[None, :]), k)
        return ids[0], dists[0]

    def _prepared(self, queries):
        if not self.normalise:
            return queries
        queries = queries.copy()
        self.faiss.normalize_L2(queries)
        return queries


def _faiss_build(ctx: Context, fn) -> float:
    """Seconds of fn run with FAISS on the build thread count, its BLAS at the same count."""
    import faiss

    blas = BlasLimit()
    blas.set(ctx.build_threads)
    faiss.omp_set_num_threads(ctx.build_threads)
    try:
        return timed(fn)[0]
    finally:
        blas.close()


def _measure_faiss(ctx: Context, sweep: list[tuple[Point, object, Callable[[], None] | None]]) -> list[Point]:
    """A sweep of (point, FAISS index searched, its setting): one searcher answers from the index
    each point names."""
    searcher = FaissSearcher(None, normalise=ctx.metric == "cosine")

    def aim(index, apply):
        def run():
            searcher.index = index
            if apply is not None:
                apply()
        return run

    try:
        return ctx.measure([(point, searcher, aim(index, apply)) for point, index, apply in sweep])
    finally:
        searcher.close()


def faiss_store() -> Store:
    """FAISS's indexes in the cache: write_index and read_index."""
    import faiss

    return Store("faiss", version("faiss"), ".faiss", save=lambda index, path: faiss.write_index(index, str(path)),
                 load=lambda path: faiss.read_index(str(path)), count=lambda index: index.ntotal)


def _same_kmeans(cp, settings, spherical: bool = False) -> None:
    """Our k-means budget for one FAISS clustering: iterations and seed, every training row used, and
    no warning about the sample size (we train on 32 vectors per list by design); spherical (unit
    centroids) where ours is, for the coarse quantizer under cosine."""
    cp.niter = settings.max_iters
    cp.seed = settings.seed
    cp.max_points_per_centroid = NO_SUBSAMPLING
    cp.min_points_per_centroid = 1
    cp.spherical = spherical


def _faiss_metric(metric: str):
    """FAISS's metric for ours: squared L2, or the inner product (the cosine's on unit vectors)."""
    import faiss

    return faiss.METRIC_L2 if metric == "l2" else faiss.METRIC_INNER_PRODUCT


def _faiss_rows(ctx: Context, rows: np.ndarray) -> np.ndarray:
    """Rows as FAISS gets them: under cosine, a copy scaled to unit length (zero rows stay zero)."""
    if ctx.metric != "cosine":
        return rows
    import faiss

    rows = np.array(rows, np.float32, copy=True)
    faiss.normalize_L2(rows)
    return rows


def _faiss_flat(d: int, metric: str):
    import faiss

    return faiss.IndexFlatL2(d) if metric == "l2" else faiss.IndexFlatIP(d)


def run_faiss_flat(ctx: Context) -> list[Point]:
    d = ctx.base.shape[1]
    index = _faiss_flat(d, ctx.metric)
    point = Point(f"FAISS {type(index).__name__}", "exact", {}, library="faiss", kind="flat",
                  bytes_per_vector=index.code_size)
    point.add_seconds = _faiss_build(ctx, lambda: index.add(_faiss_rows(ctx, ctx.base)))
    return _measure_faiss(ctx, [(point, index, None)])


def run_faiss_ivf(ctx: Context) -> list[Point]:
    import faiss

    s, d = ctx.settings, ctx.base.shape[1]

    def build() -> Built:
        index = faiss.IndexIVFFlat(_faiss_flat(d, ctx.metric), d, s.nlist, _faiss_metric(ctx.metric))
        _same_kmeans(index.cp, s, spherical=ctx.metric == "cosine")
        train = _faiss_build(ctx, lambda: index.train(_faiss_rows(ctx, ctx.train_sample())))
        add = _faiss_build(ctx, lambda: index.add(_faiss_rows(ctx, ctx.base)))
        return Built({"index": index}, train, add)

    built = ctx.built("faiss-ivf", training_key(s), faiss_store(), build)
    index = faiss.downcast_index(built.index)
    return _measure_faiss(ctx, [(Point("FAISS IndexIVFFlat", f"nprobe={nprobe}", {"nlist": s.nlist, "nprobe": nprobe},
                                       library="faiss", kind="ivf", bytes_per_vector=index.code_size + FAISS_ID_BYTES,
                                       fixed_bytes=4 * s.nlist * d, **built.stamp()),
                                 index, setter(index, nprobe=nprobe)) for nprobe in s.nprobes])


def run_faiss_ivf_pq(ctx: Context, m: int, fast_scan: bool = False) -> list[Point]:
    """IndexIVFPQ with m subspaces of 8 bits over the nprobe sweep, and the same index wrapped in an
    IndexRefineFlat over the k_factor sweep, built as ours are: one training, the vectors added
    through the wrapper. FAISS scores by ADC (with its precomputed per-list tables) only.

    With fast_scan, IndexIVFPQFastScan with m subspaces of 4 bits (codes packed in blocks of 32,
    scanned in registers), encoding residuals to the list's centroid as ours do: FAISS's fast-scan
    index encodes the vectors themselves unless told otherwise (by_residual), which on a small
    clustered set halved its recall at equal settings."""
    import faiss

    s, d = ctx.settings, ctx.base.shape[1]
    nbits = 4 if fast_scan else 8
    nprobes, k_factors = s.pq_sweeps(fast_scan)
    kind = pq_name(m, fast_scan)[2:]
    name = f"IVFPQFastScan{m}" if fast_scan else f"IVFPQ{m}"

    def build() -> Built:
        make = faiss.IndexIVFPQFastScan if fast_scan else faiss.IndexIVFPQ
        index = make(_faiss_flat(d, ctx.metric), d, s.nlist, m, nbits, _faiss_metric(ctx.metric))
        index.by_residual = True
        _same_kmeans(index.cp, s, spherical=ctx.metric == "cosine")
        _same_kmeans(index.pq.cp, s)
        train = _faiss_build(ctx, lambda: index.train(_faiss_rows(ctx, ctx.train_sample())))
        refine = faiss.IndexRefineFlat(index)
        add = _faiss_build(ctx, lambda: refine.add(_faiss_rows(ctx, ctx.base)))
        return Built({"index": refine}, train, add)   # the wrapper's object keeps its base's alive

    key = dict(training_key(s), m=m, nbits=nbits) | ({"by_residual": True} if fast_scan else {})
    built = ctx.built(f"faiss-ivfpq{kind}", key, faiss_store(), build)
    refine = faiss.downcast_index(built.index)
    index = faiss.downcast_index(refine.base_index)
    fixed = 4 * s.nlist * d + 4 * index.pq.ksub * d + 4 * index.precomputed_table.size()
    params = {"nlist": s.nlist, "M": m, "nbits": nbits, "scoring": "ADC"}
    refine_nprobe = min(s.refine_nprobe, s.nlist)
    sweep = [(Point(f"FAISS Index{name}", f"nprobe={nprobe}", dict(params, nprobe=nprobe), library="faiss",
                    kind=f"ivfpq{kind}", bytes_per_vector=index.code_size + FAISS_ID_BYTES, fixed_bytes=fixed,
                    **built.stamp()),
              index, setter(index, nprobe=nprobe)) for nprobe in nprobes]
    sweep += [(Point(f"FAISS IndexRefineFlat {name}", f"k_factor={k_factor}",
                     dict(params, nprobe=refine_nprobe, k_factor=k_factor), library="faiss", kind=f"refine{kind}",
                     bytes_per_vector=index.code_size + FAISS_ID_BYTES + 4 * d, fixed_bytes=fixed, **built.stamp()),
               refine, setter(refine, setter(index, nprobe=refine_nprobe), k_factor=k_factor))
              for k_factor in k_factors]
    return _measure_faiss(ctx, sweep)


def run_faiss_ivf_pq_fast_scan(ctx: Context, m: int) -> list[Point]:
    return run_faiss_ivf_pq(ctx, m, fast_scan=True)


# ---- HNSW: hnswlib and usearch ----------------------------------------------------------------


class _GraphSearcher(Searcher):
    """A graph index whose search calls take their thread count as an argument."""

    def __init__(self, index):
        self.index = index
        self.threads = 1

    def set_threads(self, n: int) -> None:
        self.threads = n


class HnswlibSearcher(_GraphSearcher):
    def batch(self, queries, k):
        ids, dists = self.index.knn_query(queries, k, num_threads=self.threads)
        return ids.astype(np.int64), dists

    def single(self, query, k):
        ids, dists = self.index.knn_query(query, k, num_threads=self.threads)
        return ids[0].astype(np.int64), dists[0]


class UsearchSearcher(_GraphSearcher):
    def batch(self, queries, k):
        found = self.index.search(queries, k, threads=self.threads)
        return found.keys.astype(np.int64), found.distances

    def single(self, query, k):
        found = self.index.search(query, k, threads=self.threads)
        return found.keys.astype(np.int64), found.distances


def run_hnswlib(ctx: Context) -> list[Point]:
    import hnswlib

    s, (n, d) = ctx.settings, ctx.base.shape
    space = HNSWLIB_SPACE[ctx.metric]

    def build() -> Built:
        index = hnswlib.Index(space=space, dim=d)
        index.init_index(max_elements=n, ef_construction=HNSW_EF_CONSTRUCTION, M=HNSW_M, random_seed=s.seed)
        add = timed(lambda: index.add_items(ctx.base, np.arange(n), num_threads=ctx.build_threads))[0]
        return Built({"index": index}, add_seconds=add)

    def load(path: Path):
        index = hnswlib.Index(space=space, dim=d)
        index.load_index(str(path), max_elements=n)
        return index

    store = Store("hnswlib", version("hnswlib"), ".hnsw", save=lambda index, path: index.save_index(str(path)),
                  load=load, count=lambda index: index.get_current_count())
    built = ctx.built("hnswlib", {"M": HNSW_M, "ef_construction": HNSW_EF_CONSTRUCTION, "seed": s.seed}, store,
                      build)
    index, searcher = built.index, HnswlibSearcher(built.index)
    return ctx.measure([(Point("hnswlib HNSW", f"ef={ef}", {"M": HNSW_M, "ef_construction": HNSW_EF_CONSTRUCTION,
                                                           "ef": ef},
                               library="hnswlib", kind="hnsw", bytes_per_vector=hnsw_bytes_per_vector(d),
                               **built.stamp()),
                         searcher, lambda ef=ef: index.set_ef(ef)) for ef in s.efs])


def run_usearch(ctx: Context) -> list[Point]:
    from usearch.index import Index

    s, (n, d) = ctx.settings, ctx.base.shape

    def build() -> Built:
        # float32 storage, as every other index here keeps its vectors (usearch can also store halves).
        index = Index(ndim=d, metric=USEARCH_METRIC[ctx.metric], dtype="f32", connectivity=HNSW_M,
                      expansion_add=HNSW_EF_CONSTRUCTION)
        add = timed(lambda: index.add(np.arange(n), ctx.base, threads=ctx.build_threads))[0]
        # What it holds in memory as built (a restored index reserves its own way).
        return Built({"index": index}, add_seconds=add,
                     extra={"memory_usage_per_vector": round(index.memory_usage / n, 1)})

    def load(path: Path):
        index = Index.restore(str(path))
        if index is None:
            raise ValueError("not a usearch index")
        return index

    store = Store("usearch", version("usearch"), ".usearch", save=lambda index, path: index.save(str(path)),
                  load=load, count=len)
    built = ctx.built("usearch", {"M": HNSW_M, "ef_construction": HNSW_EF_CONSTRUCTION, "dtype": "f32"}, store,
                      build)
    index, searcher = built.index, UsearchSearcher(built.index)
    return ctx.measure([(Point("usearch HNSW", f"ef={ef}",
                               {"M": HNSW_M, "ef_construction": HNSW_EF_CONSTRUCTION, "ef": ef,
                                "memory_usage_per_vector": built.extra["memory_usage_per_vector"]},
                               library="usearch", kind="hnsw", bytes_per_vector=hnsw_bytes_per_vector(d),
                               **built.stamp()),
                         searcher, setter(index, expansion_search=ef)) for ef in s.efs])
