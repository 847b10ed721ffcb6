"""One runner per index family: build the index once (or load it from the index cache), then
measure the settings of its sweep together.
The NumPy brute force a user would write without a library runs beside them as the baseline, and
the peer libraries' families (bench/peers.py) beside ours."""

from __future__ import annotations

import functools
import math
import time
from pathlib import Path
from dataclasses import dataclass, replace
from typing import Callable

import numpy as np

import ombrik

from .cache import Built, IndexCache, Store, checksum
from .measure import Plan, Point, Searcher, Step, measure_sweep, timed

PQ_CENTROIDS = 256
# Centroids per subspace of the 4-bit fast-scan codes: a subspace's table of 16 entries fits one
# SIMD register.
FAST_SCAN_CENTROIDS = 16


@dataclass(frozen=True)
class Settings:
    """Index settings of a run. They follow from the data set's size and dimension by fixed rules;
    nothing is chosen by looking at recall."""
    nlist: int
    train_size: int
    max_iters: int
    seed: int
    nprobes: tuple[int, ...]
    pq_subspaces: tuple[int, ...]
    k_factors: tuple[int, ...]
    refine_nprobe: int
    efs: tuple[int, ...]          # search candidate lists of the HNSW peers
    # search_width sweep of GraphIndex: from about 0.85 to 0.999 recall@10 on SIFT, over the same
    # span as the peers' ef
    widths: tuple[int, ...] = ()
    # M of the IVF indexes with 4-bit fast-scan codes (scored by ADC, and re-ranked), and their
    # sweeps: the run's own, less its widest nprobe and its k_factor 1 (fewer points to time, the
    # sweeps the same for ours and FAISS's)
    fast_scan_subspaces: tuple[int, ...] = ()
    fast_scan_nprobes: tuple[int, ...] = ()
    fast_scan_k_factors: tuple[int, ...] = ()

    @staticmethod
    def for_data(n: int, dim: int, quick: bool) -> "Settings":
        # About 4 sqrt(n) lists, within what IVFIndex accepts. Training on a sample of 32 vectors
        # per list, with 10 k-means iterations, keeps the four trainings of a run affordable on two
        # cores.
        nlist = min(65535, max(100, round(4 * math.sqrt(n))))
        nprobes = (1, 4, 16, 64) if quick else (1, 2, 4, 8, 16, 32, 64, 128)
        subspaces = (8, 16) if quick else (8, 16, 32)
        # 4-bit codes of M half-bytes: M = 32 holds as many bytes as the 8-bit M = 16.
        fast_scan = (16,) if quick else (16, 32, 64)
        k_factors = (1, 4) if quick else (1, 2, 5, 10, 20)
        return Settings(
            nlist=nlist,
            train_size=min(n, max(32 * nlist, PQ_CENTROIDS)),
            max_iters=10,
            seed=1234,
            nprobes=tuple(p for p in nprobes if p <= nlist),
            pq_subspaces=tuple(m for m in subspaces if dim % m == 0),
            k_factors=k_factors,
            refine_nprobe=16 if quick else 32,
            efs=(10, 40, 160) if quick else (10, 20, 40, 80, 160, 320, 640),
            widths=(10, 40, 160) if quick else (10, 16, 24, 32, 48, 64, 96, 128, 192, 256),
            fast_scan_subspaces=tuple(m for m in fast_scan if dim % m == 0),
            fast_scan_nprobes=tuple(p for p in nprobes if p <= nlist)[:None if quick else -1],
            fast_scan_k_factors=k_factors if quick else k_factors[1:],
        )

    def narrowed(self) -> "Settings":
        """One setting per family (nprobe 16, 16 subspaces, 32 of 4 bits, k_factor 10, ef 80,
        search_width 64), for cost-against-size runs."""
        return replace(self, nprobes=(min(16, self.nlist),), pq_subspaces=self.pq_subspaces[1:2] or self.pq_subspaces[:1],
                       k_factors=(10,), refine_nprobe=16, efs=(80,), widths=(64,),
                       fast_scan_subspaces=self.fast_scan_subspaces[1:2] or self.fast_scan_subspaces[:1],
                       fast_scan_nprobes=(min(16, self.nlist),), fast_scan_k_factors=(10,))

    def pq_sweeps(self, fast_scan: bool = False) -> tuple[tuple[int, ...], tuple[int, ...]]:
        """The nprobe and k_factor sweeps of the IVF-PQ families, of 8-bit or of 4-bit codes."""
        if fast_scan:
            return self.fast_scan_nprobes, self.fast_scan_k_factors
        return self.nprobes, self.k_factors


@dataclass
class Context:
    base: np.ndarray
    plan: Plan
    settings: Settings
    done: Callable[[Point], None]   # called after each measured point (progress, printing)
    cache: IndexCache | None = None  # where built indexes are kept between runs; None: none are

    @property
    def metric(self) -> str:
        """The run's metric ("l2", "ip" or "cosine"): every index is built under it."""
        return self.plan.metric

    @property
    def build_threads(self) -> int:
        """Every library builds its indexes on the most threads of the run."""
        return max(self.plan.threads)

    def train_sample(self) -> np.ndarray:
        rng = np.random.default_rng(self.settings.seed)
        pick = np.sort(rng.choice(len(self.base), self.settings.train_size, replace=False))
        return np.ascontiguousarray(self.base[pick])

    def measure(self, sweep: list[Step], compare_single: bool = True) -> list[Point]:
        """Every point of a sweep over one built index, timed in interleaved rounds."""
        return measure_sweep(sweep, self.plan, compare_single, self.done)

    def built(self, family: str, settings: dict, store: Store, build: Callable[[], Built]) -> Built:
        """The indexes `build` makes (with `settings`, under the run's metric, on the build's
        threads), taken from the index cache when it holds them."""
        if self.cache is None:
            return build()
        settings = dict(settings, metric=self.metric, build_threads=self.build_threads)
        return self.cache.get(family, settings, store, build)


class BlasLimit:
    """Holds the thread count of every BLAS library in the process until changed or closed."""

    def __init__(self):
        self._limits = None

    def set(self, n: int) -> None:
        from threadpoolctl import threadpool_limits

        self.close()
        self._limits = threadpool_limits(limits=n, user_api="blas")

    def close(self) -> None:
        if self._limits is not None:
            self._limits.restore_original_limits()
            self._limits = None


class IndexSearcher(Searcher):
    def __init__(self, index):
        self.index = index

    def set_threads(self, n: int) -> None:
        ombrik.set_num_threads(n)

    def batch(self, queries, k):
        return self.index.batch_query(queries, k)

    def single(self, query, k):
        return self.index.query(query, k)


class NumpySearcher(Searcher):
    """Brute force as a NumPy user writes it: one matrix product per block of queries (squared L2:
    ||b||^2 - 2 q.b with the norms computed once; inner product: -q.b; cosine: -q.b over unit
    vectors, the base's normalised once and each query's at search time), np.argpartition for the k
    smallest, then a sort of those k. Threads limit NumPy's BLAS."""

    def __init__(self, base: np.ndarray, metric: str = "l2"):
        self.metric = metric
        if metric == "cosine":
            base = _unit_rows(base)
        self.base = base
        self.norms = np.einsum("ij,ij->i", base, base) if metric == "l2" else None
        # Rows of queries per matrix product: about 128 MB of distances at a time.
        self.block = int(min(1024, max(1, 2**25 // max(len(base), 1))))
        self.blas = BlasLimit()

    def set_threads(self, n: int) -> None:
        self.blas.set(n)

    def close(self) -> None:
        self.blas.close()

    def batch(self, queries, k):
        if self.metric == "cosine":
            queries = _unit_rows(queries)
        ids = np.empty((len(queries), k), np.int64)
        dists = np.empty((len(queries), k), np.float32)
        for q0 in range(0, len(queries), self.block):
            q = queries[q0:q0 + self.block]
            if self.metric == "l2":
                d = self.norms[None, :] - 2.0 * (q @ self.base.T)
            else:
                d = -(q @ self.base.T)
            part = np.argpartition(d, k - 1, axis=1)[:, :k]
            pd = np.take_along_axis(d, part, axis=1)
            order = np.argsort(pd, axis=1)
            ids[q0:q0 + len(q)] = np.take_along_axis(part, order, axis=1)
            dists[q0:q0 + len(q)] = np.take_along_axis(pd, order, axis=1) + self._offset(q)[:, None]
        return ids, dists

    def single(self, query, k):
        if self.metric == "cosine":
            query = _unit_rows(query[None, :])[0]
        d = self.norms - 2.0 * (self.base @ query) if self.metric == "l2" else -(self.base @ query)
        part = np.argpartition(d, k - 1)[:k]
        order = np.argsort(d[part])
        offset = query @ query if self.metric == "l2" else self._offset(query[None, :])[0]
        return part[order], d[part][order] + offset

    def _offset(self, q: np.ndarray) -> np.ndarray:
        """What turns the ranked scores into distances: ||q||^2 (squared L2), 0 (inner product) or
        1 (cosine)."""
        if self.metric == "l2":
            return np.einsum("ij,ij->i", q, q)
        return np.full(len(q), 1.0 if self.metric == "cosine" else 0.0, np.float32)


def _unit_rows(x: np.ndarray) -> np.ndarray:
    """x's rows scaled to unit length (float32); zero rows stay zero."""
    norms = np.sqrt(np.einsum("ij,ij->i", x, x))
    return x / np.where(norms > 0, norms, 1)[:, None]


def _seconds(fn, blas_threads: int | None = None) -> float:
    """Seconds of one run of fn; with blas_threads, every BLAS library held at that many threads."""
    blas = BlasLimit()
    if blas_threads is not None:
        blas.set(blas_threads)
    try:
        return timed(fn)[0]
    finally:
        blas.close()


def _norm_bytes(metric: str) -> int:
    """Bytes a vector's norm adds where an index keeps it beside the vector: under cosine, in
    FlatIndex and the raw IVF lists (a RefineIndex computes its candidates' norms)."""
    return 4 if metric == "cosine" else 0


def run_numpy(ctx: Context) -> list[Point]:
    d = ctx.base.shape[1]
    start = time.perf_counter()
    searcher = NumpySearcher(ctx.base, ctx.metric)  # the norms or unit vectors, as a user precomputes them
    point = Point("NumPy brute force", "matmul+argpartition", {}, library="numpy", kind="numpy",
                  bytes_per_vector=4 * d + (4 if ctx.metric == "l2" else 0),
                  add_seconds=time.perf_counter() - start)
    try:
        # Its distances come from a different formula, so batch and single are not compared bit for bit.
        return ctx.measure([(point, searcher, None)], compare_single=False)
    finally:
        searcher.close()


def run_flat(ctx: Context) -> list[Point]:
    d = ctx.base.shape[1]
    index = ombrik.FlatIndex(d, metric=ctx.metric)
    point = Point("FlatIndex", "exact", {}, kind="flat", bytes_per_vector=4 * d + _norm_bytes(ctx.metric))
    point.add_seconds = _seconds(lambda: index.add(ctx.base))
    return ctx.measure([(point, IndexSearcher(index), None)])


def run_ivf(ctx: Context) -> list[Point]:
    s, d = ctx.settings, ctx.base.shape[1]

    def build() -> Built:
        index = ombrik.IVFIndex(d, s.nlist, metric=ctx.metric)
        # The k-means assignment is one BLAS product at a time from the calling thread: BLAS gets
        # the build's threads.
        train = _seconds(lambda: index.train(ctx.train_sample(), s.max_iters, s.seed), ctx.build_threads)
        add = _seconds(lambda: index.add(ctx.base), ctx.build_threads)
        return Built({"index": index}, train, add)

    built = ctx.built("ivf", training_key(s), ours_store(), build)
    index, searcher = built.index, IndexSearcher(built.index)
    return ctx.measure([(Point("IVF raw", f"nprobe={nprobe}", {"nlist": s.nlist, "nprobe": nprobe}, kind="ivf",
                               bytes_per_vector=4 * d + 4 + _norm_bytes(ctx.metric), fixed_bytes=4 * s.nlist * d,
                               **built.stamp()),
                         searcher, setter(index, nprobe=nprobe)) for nprobe in s.nprobes])


def run_ivf_pq(ctx: Context, m: int, fast_scan: bool = False) -> list[Point]:
    """IVF-PQ with m subspaces, scored by ADC and (under squared L2, the only metric SDC serves) by
    SDC over the nprobe sweep, and the same index wrapped in a RefineIndex over the k_factor sweep.
    With fast_scan, the codes are 4-bit (16 centroids a subspace, two codes a byte) scanned in
    registers, scored by ADC alone. The wrapper is made before any add (it needs an empty base) and
    the vectors go in through it, so one training serves both families; the add time shown for both
    is the wrapper's, which also copies the raw vectors.

    The cache keeps the IVF-PQ index and the wrapper in a file each, the wrapper's base set to the
    wrapper's nprobe and ADC (they are saved with it): loaded, the wrapper has its own copy of the
    base, which the settings of the ADC and SDC sweeps leave alone."""
    s, d = ctx.settings, ctx.base.shape[1]
    refine_nprobe = min(s.refine_nprobe, s.nlist)
    centroids = FAST_SCAN_CENTROIDS if fast_scan else PQ_CENTROIDS
    nprobes, k_factors = s.pq_sweeps(fast_scan)

    def build() -> Built:
        index = ombrik.IVFIndex(d, s.nlist, metric=ctx.metric)
        if fast_scan:   # the keyword only where it is needed: a build without fast-scan codes refuses it
            index.enable_pq(m, centroids, fast_scan=True)
        else:
            index.enable_pq(m, centroids)
        # Our workers train the subspaces' codebooks side by side, each calling BLAS: one BLAS
        # thread apiece keeps the BLAS library's own threads from competing with them.
        train = _seconds(lambda: index.train(ctx.train_sample(), s.max_iters, s.seed), blas_threads=1)
        refine = ombrik.RefineIndex(index, 1)
        add = _seconds(lambda: refine.add(ctx.base), ctx.build_threads)
        index.pq_distance, index.nprobe = ombrik.PQDistance.ADC, refine_nprobe
        return Built({"index": index, "refine": refine}, train, add)

    name = pq_name(m, fast_scan)
    built = ctx.built(f"ivf{name.lower()}", dict(training_key(s), m=m, centroids=centroids, fast_scan=fast_scan),
                      ours_store(), build)
    index, refine = built.index, built["refine"]
    code_bytes = m // 2 if fast_scan else m
    pq_fixed = 4 * s.nlist * d + 2 * 4 * centroids * d + 4 * m * centroids**2
    sweep: list[Step] = []
    searcher = IndexSearcher(index)
    for mode in (ombrik.PQDistance.ADC,) if fast_scan else scorings(ctx.metric):
        scoring = "ADC" if mode == ombrik.PQDistance.ADC else "SDC"
        sweep += [(Point(f"IVF-{name} {scoring}", f"nprobe={nprobe}",
                         {"nlist": s.nlist, "nprobe": nprobe, "M": m, "nbits": 4 if fast_scan else 8,
                          "scoring": scoring}, kind=f"ivf{name.lower()}",
                         bytes_per_vector=code_bytes + 4, fixed_bytes=pq_fixed, **built.stamp()),
                   searcher, setter(index, pq_distance=mode, nprobe=nprobe)) for nprobe in nprobes]
    refined = IndexSearcher(refine)
    sweep += [(Point(f"Refine IVF-{name}", f"k_factor={k_factor}",
                     {"nlist": s.nlist, "nprobe": refine_nprobe, "M": m, "nbits": 4 if fast_scan else 8,
                      "scoring": "ADC", "k_factor": k_factor},
                     kind=f"refine{name[2:]}", bytes_per_vector=code_bytes + 4 + 4 * d, fixed_bytes=pq_fixed,
                     **built.stamp()),
               refined, setter(refine, setter(index, pq_distance=ombrik.PQDistance.ADC, nprobe=refine_nprobe),
                                k_factor=k_factor))
              for k_factor in k_factors]
    return ctx.measure(sweep)


def pq_name(m: int, fast_scan: bool = False) -> str:
    """How the families of a PQ code are named: "PQ16" (8-bit codes), "PQ32x4" (4-bit fast-scan
    codes, as FAISS's factory strings spell them)."""
    return f"PQ{m}x4" if fast_scan else f"PQ{m}"


def graph_bytes_per_vector(dim: int, degree: int, metric: str = "l2") -> int:
    """What a GraphIndex holds per vector: the vector (4 dim), its 8-bit code (dim), one float
    beside it (the code's squared length, or under cosine the vector's norm), under the inner
    product a second float (the lift the graph is built with), its neighbour list (4 degree) and
    its deleted flag (1). Keyed by positions with nothing removed, it stores no ids."""
    return 4 * dim + dim + 4 + (4 if metric == "ip" else 0) + 4 * degree + 1


def run_graph(ctx: Context) -> list[Point]:
    """GraphIndex at its default degree and build width, built once on the build's threads, then
    searched over the search_width sweep."""
    s, d = ctx.settings, ctx.base.shape[1]
    empty = ombrik.GraphIndex(d, metric=ctx.metric)
    degree, build_width = empty.degree, empty.build_width

    def build() -> Built:
        index = ombrik.GraphIndex(d, degree, build_width, metric=ctx.metric)
        return Built({"index": index}, add_seconds=_seconds(lambda: index.add(ctx.base)))

    built = ctx.built("graph", {"degree": degree, "build_width": build_width}, ours_store(), build)
    index = built.index
    return ctx.measure([(Point("GraphIndex", f"search_width={width}",
                               {"degree": degree, "build_width": build_width, "search_width": width},
                               kind="graph", bytes_per_vector=graph_bytes_per_vector(d, degree, ctx.metric),
                               fixed_bytes=2 * 4 * d,  # the codes' offset and step per coordinate
                               **built.stamp()),
                         IndexSearcher(index), setter(index, search_width=width)) for width in s.widths])


def training_key(s: Settings) -> dict:
    """The settings of an IVF training: the key of its index in the cache."""
    return {"nlist": s.nlist, "train_size": s.train_size, "max_iters": s.max_iters, "seed": s.seed}


def setter(target, then: Callable[[], None] | None = None, **values) -> Callable[[], None]:
    """What sets a sweep point's setting: `values` as attributes of `target`, then `then`."""
    def apply() -> None:
        for name, value in values.items():
            setattr(target, name, value)
        if then is not None:
            then()
    return apply


_MODULE_VERSION: str | None = None


def ours_store() -> Store:
    """Our indexes in the cache: `save` and `ombrik.load`, the version being this build of the
    module (its version and a checksum of its compiled file)."""
    global _MODULE_VERSION
    if _MODULE_VERSION is None:
        compiled = getattr(ombrik, "_core", ombrik).__file__
        _MODULE_VERSION = f"{ombrik.__version__} {checksum(Path(compiled))}"
    return Store("ombrik", _MODULE_VERSION, ".omb", save=lambda index, path: index.save(path), load=ombrik.load,
                 count=lambda index: index.size())


def scorings(metric: str) -> tuple:
    """How IVF-PQ codes are scored under a metric: ADC always, SDC under squared L2 only (it
    compares codes by the squared distances between centroids)."""
    return (ombrik.PQDistance.ADC, ombrik.PQDistance.SDC) if metric == "l2" else (ombrik.PQDistance.ADC,)


# What a family may need of the module beyond its classes, and how to tell whether this build has it.
FAST_SCAN = "IVFIndex.enable_pq(fast_scan=True)"


@functools.cache
def _has_fast_scan() -> bool:
    """Whether IVFIndex takes 4-bit fast-scan codes: a build without them refuses the keyword."""
    if not hasattr(ombrik, "IVFIndex"):
        return False
    try:
        ombrik.IVFIndex(32, 100).enable_pq(16, FAST_SCAN_CENTROIDS, fast_scan=True)
    except TypeError:
        return False
    return True


FEATURES: dict[str, Callable[[], bool]] = {FAST_SCAN: _has_fast_scan}


def provides(need: str) -> bool:
    """Whether this build of the module has `need`: a class of it, or one of FEATURES."""
    probe = FEATURES.get(need)
    return probe() if probe is not None else hasattr(ombrik, need)


@dataclass(frozen=True)
class Family:
    name: str                               # as --families spells it
    run: Callable[[Context], list[Point]]
    points: int                             # settings it measures
    library: str = "ombrik"
    needs: tuple[str, ...] = ()             # classes of our module it uses, and FEATURES


def families(settings: Settings, peers: bool = True, metric: str = "l2") -> list[Family]:
    """Every family, baseline first, each peer right after the family of ours it matches (so both
    see the same load on a shared machine), our graph and the HNSW peers last."""
    from . import peers as p

    s = settings
    pq, ivf_pq = ("IVFIndex", "PQDistance", "RefineIndex"), len(s.nprobes)
    scored = 2 if metric == "l2" else 1
    out = [Family("numpy", run_numpy, 1, "numpy"), Family("flat", run_flat, 1, needs=("FlatIndex",))]
    out += [Family("faiss-flat", p.run_faiss_flat, 1, "faiss")] if peers else []
    out += [Family("ivf", run_ivf, ivf_pq, needs=("IVFIndex",))]
    out += [Family("faiss-ivf", p.run_faiss_ivf, ivf_pq, "faiss")] if peers else []
    for m in s.pq_subspaces:
        out.append(Family(f"ivfpq{m}", lambda ctx, m=m: run_ivf_pq(ctx, m), scored * ivf_pq + len(s.k_factors), needs=pq))
        if peers:
            out.append(Family(f"faiss-ivfpq{m}", lambda ctx, m=m: p.run_faiss_ivf_pq(ctx, m),
                              ivf_pq + len(s.k_factors), "faiss"))
    fast_scan = sum(len(sweep) for sweep in s.pq_sweeps(fast_scan=True))
    for m in s.fast_scan_subspaces:
        name = pq_name(m, fast_scan=True).lower()
        out.append(Family(f"ivf{name}", lambda ctx, m=m: run_ivf_pq(ctx, m, fast_scan=True), fast_scan,
                          needs=pq + (FAST_SCAN,)))
        if peers:
            out.append(Family(f"faiss-ivf{name}", lambda ctx, m=m: p.run_faiss_ivf_pq_fast_scan(ctx, m), fast_scan,
                              "faiss"))
    out.append(Family("graph", run_graph, len(s.widths), needs=("GraphIndex",)))
    if peers:
        out += [Family("hnswlib", p.run_hnswlib, len(s.efs), "hnswlib"),
                Family("usearch", p.run_usearch, len(s.efs), "usearch")]
    return out
