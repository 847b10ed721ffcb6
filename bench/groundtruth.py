"""Exact k nearest neighbours under a metric, computed once per data set and certified against
rounding. Distances are "smaller is nearer", as the indexes report them: squared L2, the negated
inner product -q.x, or the cosine distance 1 - q.x / (|q| |x|) (1 where either vector is zero, or
the product of the norms is below 1e-10)."""

from __future__ import annotations

import numpy as np

# Candidates kept from the float32 pass beyond k: the float64 re-ranking picks the exact top k among
# them, and the certificate below proves no vector outside them could belong there.
EXTRA_CANDIDATES = 64
QUERY_BLOCK = 256
BASE_BLOCK = 65536
# Unit roundoff of float32.
U32 = 2.0**-24
METRICS = ("l2", "ip", "cosine")
# Below this product of norms the cosine distance is 1, as the library defines it.
COSINE_MIN_NORM_PRODUCT = 1e-10


def exact_knn(base: np.ndarray, queries: np.ndarray, k: int, progress=None,
              metric: str = "l2") -> tuple[np.ndarray, np.ndarray, int]:
    """Returns (ids, distances, fallbacks): for each query the k nearest base rows under `metric`
    ("l2", "ip" or "cosine"), ordered by ascending (distance, id), distances in float64.

    A float32 matrix-product pass keeps k + EXTRA_CANDIDATES candidates per query; their distances
    are recomputed in float64. A query is certified when its k-th float64 distance lies below the
    smallest float32 distance any rejected vector could have, less a worst-case bound on the float32
    error; queries that fail the check (fallbacks) are answered by a full float64 scan.
    """
    if metric not in METRICS:
        raise ValueError(f"unknown metric {metric!r}; choose from {', '.join(METRICS)}")
    if metric != "l2":
        return _exact_knn_by_product(base, queries, k, progress, metric)
    n, d = base.shape
    k = min(k, n)
    keep = min(n, k + EXTRA_CANDIDATES)
    base_norms = np.einsum("ij,ij->i", base, base, dtype=np.float64)
    max_base_norm = float(np.sqrt(base_norms.max())) if n else 0.0
    base_norms32 = base_norms.astype(np.float32)
    # |fl(x.y) - x.y| <= gamma_d |x| |y| for a dot product of length d (and likewise for the norms).
    gamma = (d + 2) * U32 / (1 - (d + 2) * U32)

    nq = len(queries)
    ids = np.empty((nq, k), np.int64)
    dists = np.empty((nq, k), np.float64)
    fallbacks = 0
    for q0 in range(0, nq, QUERY_BLOCK):
        q = queries[q0:q0 + QUERY_BLOCK]
        cand_ids, cand_d32 = _float32_candidates(base, base_norms32, q, keep)
        q_norms = np.einsum("ij,ij->i", q, q, dtype=np.float64)
        for row in range(len(q)):
            cid = cand_ids[row]
            exact = _exact_distances(base[cid], q[row])
            order = np.lexsort((cid, exact))[:k]
            ids[q0 + row] = cid[order]
            dists[q0 + row] = exact[order]
            if keep < n:
                qn = float(np.sqrt(q_norms[row]))
                bound = gamma * (q_norms[row] + max_base_norm**2 + 2 * qn * max_base_norm) * 2
                # Every rejected vector has a float32 distance >= the largest kept one.
                if dists[q0 + row, -1] >= float(cand_d32[row].max()) - bound:
                    fallbacks += 1
                    ids[q0 + row], dists[q0 + row] = _full_float64(base, q[row], k)
        if progress is not None:
            progress.update(len(q))
    return ids, dists, fallbacks


def _float32_candidates(base, base_norms32, q, keep):
    """Top `keep` rows per query by float32 distance ||b||^2 - 2 q.b + ||q||^2, over base blocks."""
    q_norms32 = np.einsum("ij,ij->i", q, q).astype(np.float32)

    def scores(block, b0):
        d = base_norms32[b0:b0 + len(block)][None, :] - 2.0 * (q @ block.T)
        d += q_norms32[:, None]
        return d

    return _top_candidates(base, len(q), keep, scores)


def _top_candidates(base, rows, keep, scores):
    """Top `keep` base rows per query by the float32 scores(block, first row of block), smallest
    first, over blocks of BASE_BLOCK base rows."""
    best_ids = np.empty((rows, 0), np.int64)
    best_d = np.empty((rows, 0), np.float32)
    for b0 in range(0, len(base), BASE_BLOCK):
        d = scores(base[b0:b0 + BASE_BLOCK], b0)
        m = min(keep, d.shape[1])
        part = np.argpartition(d, m - 1, axis=1)[:, :m]
        cat_ids = np.concatenate([best_ids, part + b0], axis=1)
        cat_d = np.concatenate([best_d, np.take_along_axis(d, part, axis=1)], axis=1)
        m = min(keep, cat_d.shape[1])
        sel = np.argpartition(cat_d, m - 1, axis=1)[:, :m]
        best_ids = np.take_along_axis(cat_ids, sel, axis=1)
        best_d = np.take_along_axis(cat_d, sel, axis=1)
    return best_ids, best_d


def _exact_distances(rows: np.ndarray, q: np.ndarray, metric: str = "l2") -> np.ndarray:
    """float64 distances from q to each row."""
    if metric != "l2":
        return distances(rows[None], q[None], metric)[0]
    diff = rows.astype(np.float64) - q.astype(np.float64)
    return np.einsum("ij,ij->i", diff, diff)


def distances(rows: np.ndarray, queries: np.ndarray, metric: str) -> np.ndarray:
    """float64 distances under `metric` from queries[i] (shape (nq, d)) to each of rows[i] (shape
    (nq, r, d)): shape (nq, r)."""
    rows = rows.astype(np.float64)
    q = queries.astype(np.float64)
    if metric == "l2":
        diff = rows - q[:, None, :]
        return np.einsum("qkd,qkd->qk", diff, diff)
    dots = np.einsum("qrd,qd->qr", rows, q)
    if metric == "ip":
        return -dots
    norms = np.sqrt(np.einsum("qrd,qrd->qr", rows, rows)) * np.sqrt(np.einsum("qd,qd->q", q, q))[:, None]
    tiny = norms < COSINE_MIN_NORM_PRODUCT
    return np.where(tiny, 1.0, 1.0 - dots / np.where(tiny, 1.0, norms))


def _full_float64(base, q, k, metric: str = "l2"):
    all_d = np.concatenate([_exact_distances(base[b0:b0 + BASE_BLOCK], q, metric)
                            for b0 in range(0, len(base), BASE_BLOCK)])
    order = np.lexsort((np.arange(len(base)), all_d))[:k]
    return order.astype(np.int64), all_d[order]


def _unit_rows(x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(x's rows scaled to unit length in float64 and rounded to float32, zero rows left zero;
    their float64 norms)."""
    norms = np.sqrt(np.einsum("ij,ij->i", x, x, dtype=np.float64))
    scale = np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0)
    return (x.astype(np.float64) * scale[:, None]).astype(np.float32), norms


def _exact_knn_by_product(base, queries, k, progress, metric):
    """exact_knn under the inner product or the cosine distance.

    Candidates are ranked by -fl(q.x), a float32 matrix product: of the vectors themselves for the
    inner product, of the unit vectors (rounded to float32) for the cosine. Any summation order of a
    product of length d errs by at most gamma_d |q| |x|, gamma_d = d u / (1 - d u), u = 2^-24:
    for the inner product that is gamma_d |q| max|x|; for the cosine gamma_d (1 + u)^2 plus the
    rounding of the unit vectors (each within u of its exact direction: 2u + u^2). A rejected vector
    has a float32 score at least the largest kept one, so its exact distance is at least that less
    the bound; the bound is doubled for the float64 re-ranking and the conversions. A query whose
    k-th distance is not below it, or (cosine) that could meet a pair whose product of norms is
    below 1e-10 (where the distance is 1 by definition), is rescanned in float64."""
    n, d = base.shape
    k = min(k, n)
    keep = min(n, k + EXTRA_CANDIDATES)
    gamma = (d + 2) * U32 / (1 - (d + 2) * U32)
    if metric == "cosine":
        scan_base, base_norms = _unit_rows(base)
        scan_queries, query_norms = _unit_rows(queries)
        offset = 1.0
        bounds = np.full(len(queries), 2 * (gamma * (1 + U32)**2 + (2 + U32) * U32))
        nonzero = base_norms[base_norms > 0]
        smallest = float(nonzero.min()) if len(nonzero) else 0.0
        # A zero query is 1 from every vector: it ties them all, which the float64 scan orders by id.
        rescan = (query_norms * smallest < COSINE_MIN_NORM_PRODUCT) | (query_norms == 0)
    else:
        scan_base, scan_queries, offset = base, queries, 0.0
        base_norms = np.sqrt(np.einsum("ij,ij->i", base, base, dtype=np.float64))
        query_norms = np.sqrt(np.einsum("ij,ij->i", queries, queries, dtype=np.float64))
        bounds = 2 * gamma * query_norms * (float(base_norms.max()) if n else 0.0)
        rescan = np.zeros(len(queries), bool)

    nq = len(queries)
    ids = np.empty((nq, k), np.int64)
    dists = np.empty((nq, k), np.float64)
    fallbacks = 0
    for q0 in range(0, nq, QUERY_BLOCK):
        q = scan_queries[q0:q0 + QUERY_BLOCK]
        cand_ids, cand_d32 = _float32_candidates_by_product(scan_base, q, keep)
        for row in range(len(q)):
            i = q0 + row
            cid = cand_ids[row]
            exact = _exact_distances(base[cid], queries[i], metric)
            order = np.lexsort((cid, exact))[:k]
            ids[i] = cid[order]
            dists[i] = exact[order]
            if keep < n:
                # Every rejected vector has a float32 score >= the largest kept one.
                nearest_rejected = offset + float(cand_d32[row].max()) - bounds[i]
                if rescan[i] or dists[i, -1] >= nearest_rejected:
                    fallbacks += 1
                    ids[i], dists[i] = _full_float64(base, queries[i], k, metric)
        if progress is not None:
            progress.update(len(q))
    return ids, dists, fallbacks


def _float32_candidates_by_product(base, q, keep):
    """Top `keep` rows per query by the float32 score -q.b, over base blocks."""
    return _top_candidates(base, len(q), keep, lambda block, _b0: -(q @ block.T))
