"""Metrics from Python: how an index is asked for one, and what it reports of it."""

import numpy as np
import pytest

import ombrik

M = ombrik.Metric
DIM = 8


@pytest.mark.parametrize(
    "given, metric",
    [(M.L2, M.L2), ("l2", M.L2), ("L2", M.L2), (M.INNER_PRODUCT, M.INNER_PRODUCT), ("ip", M.INNER_PRODUCT),
     ("IP", M.INNER_PRODUCT), (M.COSINE, M.COSINE), ("cosine", M.COSINE), ("Cosine", M.COSINE)],
)
def test_every_index_takes_a_member_or_a_name(given, metric):
    flat = ombrik.FlatIndex(DIM, metric=given)
    ivf = ombrik.IVFIndex(DIM, 100, 4, metric=given)
    opts = ombrik.IndexOptions()
    opts.metric = given
    made = ombrik.make_index(ombrik.IndexType.IVF, DIM, opts)
    assert opts.metric == metric
    made_graph = ombrik.make_index(ombrik.IndexType.Graph, DIM, opts)
    for index in (flat, ivf, made, ombrik.RefineIndex(ombrik.FlatIndex(DIM, metric=given)),
                  ombrik.GraphIndex(DIM, metric=given), made_graph):
        assert index.metric == metric
    # A RefineIndex may name its base's metric, and takes it when it names none.
    assert ombrik.RefineIndex(ombrik.FlatIndex(DIM, metric=given), metric=given).metric == metric
    # None, as when no metric is given: the base's.
    assert ombrik.RefineIndex(ombrik.FlatIndex(DIM, metric=given), metric=None).metric == metric


def test_the_default_is_squared_l2():
    assert ombrik.FlatIndex(DIM).metric == M.L2
    assert ombrik.IVFIndex(DIM, 100).metric == M.L2
    assert ombrik.IndexOptions().metric == M.L2
    assert ombrik.make_index(ombrik.IndexType.Flat, DIM).metric == M.L2
    assert ombrik.GraphIndex(DIM).metric == M.L2
    assert ombrik.make_index(ombrik.IndexType.Graph, DIM).metric == M.L2


def test_repr_shows_the_settings_and_the_metric():
    flat = ombrik.FlatIndex(DIM, metric="cosine")
    flat.add(np.ones((3, DIM), np.float32))
    assert repr(flat) == "FlatIndex(dim=8, metric='cosine', size=3)"
    ivf = ombrik.IVFIndex(DIM, 128, 6, metric="ip")
    ivf.enable_pq(4, 16)
    assert repr(ivf) == "IVFIndex(dim=8, nlist=128, nprobe=6, metric='ip', pq='4x16', trained=False, size=0)"
    refine = ombrik.RefineIndex(ombrik.IVFIndex(DIM, 100, 3), 4)
    assert repr(refine) == (
        "RefineIndex(base=IVFIndex(dim=8, nlist=100, nprobe=3, metric='l2', pq=None, trained=False, "
        "size=0), k_factor=4, metric='l2', size=0)"
    )


# ---- Exact search against a float64 oracle ------------------------------------------------------


def oracle(base, queries, metric):
    """Every distance under the metric in float64, with the cosine zero rule; NaN where the
    float32 kernels give NaN (a NaN coordinate, or infinities that cancel)."""
    b, q = base.astype(np.float64), queries.astype(np.float64)
    with np.errstate(invalid="ignore", over="ignore"):
        dots = q @ b.T
        if metric == "ip":
            return -dots
        norms = np.sqrt((q * q).sum(1))[:, None] * np.sqrt((b * b).sum(1))[None, :]
        out = 1.0 - dots / norms
        out[norms < 1e-10] = 1.0
        return out


def tolerance(base, queries, metric):
    """How far a float32 distance may lie from the float64 one: the rounding of a dot product is
    bounded by dim x 2^-24 x sum |q_i x_i|."""
    with np.errstate(invalid="ignore"):  # 0 x inf
        scale = np.abs(queries.astype(np.float64)) @ np.abs(base.astype(np.float64)).T
    if metric == "cosine":
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            norms = np.sqrt((queries.astype(np.float64) ** 2).sum(1))[:, None] * np.sqrt(
                (base.astype(np.float64) ** 2).sum(1))[None, :]
            scale = np.where(norms < 1e-10, 0.0, scale / norms)
    return 4 * base.shape[1] * 2.0**-24 * np.nan_to_num(scale, posinf=0.0) + 1e-7


def data_sets():
    rng = np.random.default_rng(11)
    g = rng.standard_normal((600, 24)).astype(np.float32)
    norms = np.exp(rng.uniform(np.log(0.2), np.log(20), 600)).astype(np.float32)
    varied = g / np.linalg.norm(g, axis=1, keepdims=True) * norms[:, None]
    unit = g / np.linalg.norm(g, axis=1, keepdims=True)
    awkward = rng.integers(-2, 3, (600, 24)).astype(np.float32)  # exact ties at every rank
    awkward[::50] = 0.0  # zero vectors
    awkward[1::50] = awkward[2::50]  # duplicates
    special = varied.copy()
    special[7, 3] = np.nan
    special[8, 0] = np.inf
    special[9] = -np.inf
    queries = rng.standard_normal((30, 24)).astype(np.float32)
    queries[0] = 0.0  # a zero query: every cosine distance is 1
    return {"gaussian": (g, queries), "varied norms": (varied, queries), "unit": (unit, queries / 3),
            "ties, zeros, duplicates": (awkward, np.round(queries)), "NaN and infinity": (special, queries)}


DATA = data_sets()


def close(got, want, tol):
    """got within tol of want, an infinity equal to itself only."""
    infinite = np.isinf(want)
    with np.errstate(invalid="ignore"):
        return np.all(np.where(infinite, got == want, np.abs(got - want) <= tol))


@pytest.mark.parametrize("metric", ["ip", "cosine"])
@pytest.mark.parametrize("name", DATA)
def test_flat_index_is_exact_under_the_metric(name, metric):
    base, queries = DATA[name]
    index = ombrik.FlatIndex(base.shape[1], metric=metric)
    index.add(base)
    k = 15
    ids, dists = index.batch_query(queries, k)
    exact, tol = oracle(base, queries, metric), tolerance(base, queries, metric)
    for r in range(len(queries)):
        # Each reported distance is the vector's own, within the rounding of float32.
        want = exact[r, ids[r]]
        nan = np.isnan(want)
        np.testing.assert_array_equal(np.isnan(dists[r]), nan)
        assert close(dists[r][~nan], want[~nan], tol[r, ids[r]][~nan]), (name, r)
        # And they are the k smallest, NaN last: ties may name other vectors of equal distance.
        best = np.sort(exact[r])[:k]  # np.sort puts NaN last, as the index ranks it
        finite = ~np.isnan(best)
        np.testing.assert_array_equal(np.isnan(dists[r]), ~finite)
        assert close(dists[r][finite], best[finite], 2 * tol[r].max()), (name, r)
        # Within a distance, ascending ids.
        assert np.all(np.diff(dists[r][finite]) >= 0)


def test_distances_convert_back_to_similarities_as_the_readme_says():
    base, queries = DATA["varied norms"]
    cos = ombrik.FlatIndex(base.shape[1], metric="cosine")
    ip = ombrik.FlatIndex(base.shape[1], metric="ip")
    cos.add(base)
    ip.add(base)
    q = queries[3]
    ids, dists = cos.query(q, 5)
    similarity = base[ids] @ q / (np.linalg.norm(base[ids], axis=1) * np.linalg.norm(q))
    np.testing.assert_allclose(1 - dists, similarity, rtol=1e-5, atol=1e-6)
    # The row-wise function gives the very numbers the index reports.
    row_wise = ombrik.cosine_distance(base[ids], np.tile(q, (5, 1)))
    np.testing.assert_array_equal(row_wise.view(np.uint32), dists.view(np.uint32))
    ids, dists = ip.query(q, 5)
    np.testing.assert_allclose(-dists, base[ids] @ q, rtol=1e-5)
    assert ids[0] == np.argmax(base @ q) and dists[0] < 0
    # Vectors are stored as given, never normalised.
    np.testing.assert_array_equal(cos.reconstruct(ids), base[ids])


# ---- Every index under every metric ------------------------------------------------------------


def build(kind, metric, base, nprobe=12):
    dim = base.shape[1]
    if kind == "graph":
        index = ombrik.GraphIndex(dim, 12, 40, metric=metric)
        index.search_width = 24
        index.add(base)
        return index
    if kind == "flat":
        index = ombrik.FlatIndex(dim, metric=metric)
        index.add(base)
        return index
    ivf = ombrik.IVFIndex(dim, 100, nprobe, metric=metric)
    if "pq" in kind:
        ivf.enable_pq(6, 16)
    ivf.train(base, max_iters=4, seed=3)
    if kind.startswith("refine"):
        index = ombrik.RefineIndex(ivf, 4)
        index.add(base)
        return index
    ivf.add(base)
    return ivf


KINDS = ["flat", "ivf", "ivf-pq", "refine-ivf-pq", "graph"]


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
@pytest.mark.parametrize("kind", KINDS)
def test_batch_equals_single_and_a_save_answers_the_same(kind, metric):
    from tests.helpers import assert_rows_equal_queries

    base, queries = DATA["varied norms"]
    index = build(kind, metric, base)
    for threads in (1, 2):
        ombrik.set_num_threads(threads)
        assert_rows_equal_queries(index, queries, 10)
        ids, dists = index.batch_query(queries, 10, filter=np.arange(0, len(base), 3))
        for r, q in enumerate(queries[:5]):
            one_ids, one_dists = index.query(q, 10, filter=np.arange(0, len(base), 3))
            m = len(one_ids)
            np.testing.assert_array_equal(ids[r, :m], one_ids)
            np.testing.assert_array_equal(dists[r, :m].view(np.uint32), one_dists.view(np.uint32))
    ombrik.set_num_threads(0)
    loaded = ombrik.from_bytes(index.to_bytes())
    assert loaded.metric == index.metric
    for got, want in zip(loaded.batch_query(queries, 10), index.batch_query(queries, 10)):
        np.testing.assert_array_equal(got.view(np.uint32) if got.dtype == np.float32 else got,
                                      want.view(np.uint32) if want.dtype == np.float32 else want)


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_inverted_file_finds_what_exact_search_finds(metric):
    """Probing every list, a raw inverted file and a re-ranked PQ one rank by the metric: recall
    against the exact answer is complete for the one and high for the other."""
    base, queries = DATA["varied norms"]
    queries = queries[1:]  # not the zero query, whose distances all tie
    exact = build("flat", metric, base).batch_query(queries, 10)[0]
    for kind, floor in (("ivf", 1.0), ("refine-ivf-pq", 0.8)):
        index = build(kind, metric, base, nprobe=100)
        got = index.batch_query(queries, 10)[0]
        recall = np.mean([len(set(g) & set(e)) / 10 for g, e in zip(got, exact)])
        assert recall >= floor, (kind, recall)


def test_pq_reconstruct_under_cosine_is_the_decoded_direction():
    """docs/metrics.md: a PQ index under cosine codes the unit vector, so reconstruct gives a
    decoded direction near unit length, not the vector's own length; raw lists give the vector."""
    base, _ = DATA["varied norms"]
    ids = np.arange(0, len(base), 7)
    pq = build("ivf-pq", "cosine", base)
    norms = np.linalg.norm(pq.reconstruct(ids), axis=1)
    assert np.all(np.abs(norms - 1) < 0.35) and np.median(np.abs(norms - 1)) < 0.1
    assert np.ptp(np.linalg.norm(base[ids], axis=1)) > 10  # the vectors' own lengths vary widely
    np.testing.assert_array_equal(build("ivf", "cosine", base).reconstruct(ids), base[ids])


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
@pytest.mark.parametrize("kind", KINDS)
def test_results_are_listed_by_distance_then_id_nan_last(kind, metric):
    """Whatever an index finds, it lists by ascending distance, then ascending id, NaN distances
    last: on integer vectors, zero vectors and duplicates every distance ties (product codes tie
    more still), and rows holding NaN are added once the index is trained."""
    base, queries = DATA["ties, zeros, duplicates"]
    index = build(kind, metric, base, nprobe=100)
    odd = base[:40].copy()
    odd[:, 3] = np.nan
    index.add(odd)
    for k in (1, 10, 100, len(base) + len(odd)):
        ids, dists = index.batch_query(queries, k)
        for row_ids, row_dists in zip(ids, dists):
            held = row_ids >= 0
            found, scores = row_ids[held], row_dists[held]
            nan = np.isnan(scores)
            order = np.lexsort((found, np.where(nan, 0, scores), nan))
            np.testing.assert_array_equal(order, np.arange(len(found)))
            assert np.all(row_dists[~held] == np.inf)
