"""IVFIndex from Python: life cycle, errors, exactness, batch equality and reproducibility."""

import numpy as np
import pytest

import ombrik
from ombrik import IVFIndex, PQDistance
from tests.helpers import assert_rows_equal_queries, assert_same_but_ties_at_kth

DIM = 8
NOT_TRAINED = "^train\\(\\) has not be run yet$"


@pytest.fixture(scope="module")
def clustered():
    """Vectors around 120 centres, so that clusters are real."""
    rng = np.random.default_rng(2024)
    centres = rng.standard_normal((120, DIM)).astype(np.float32) * 4
    labels = rng.integers(0, 120, 3000)
    data = centres[labels] + rng.standard_normal((3000, DIM)).astype(np.float32) * 0.5
    queries = centres[rng.integers(0, 120, 40)] + rng.standard_normal((40, DIM)).astype(
        np.float32
    ) * 0.5
    return data.astype(np.float32), queries.astype(np.float32)


def build(data, pq=None, nprobe=10, seed=1, n_add=None):
    index = IVFIndex(DIM, 100, nprobe)
    if pq:
        index.enable_pq(*pq)
    index.train(data, max_iters=10, seed=seed)
    index.add(data if n_add is None else data[:n_add])
    return index


def exact_top(data, q, k):
    d = ombrik.l2_distance(data, np.broadcast_to(q, data.shape))
    order = np.lexsort((np.arange(len(d)), d))[:k]
    return order, d[order]


@pytest.mark.parametrize("nlist", [99, 65536, 0])
def test_nlist_range(nlist):
    with pytest.raises(ValueError, match=r"^nlist must be in \[100, 65535\]$"):
        IVFIndex(DIM, nlist)


def test_defaults_and_properties():
    index = IVFIndex(DIM, 100)
    assert (index.nprobe, index.pq_distance, index.size(), index.dim()) == (
        10,
        PQDistance.ADC,
        0,
        DIM,
    )
    assert isinstance(index, ombrik.Index)
    wide = IVFIndex(DIM, 100, 500)  # accepted at construction: every query scans all lists
    assert wide.nprobe == 500
    for bad in (0, 101):
        with pytest.raises(ValueError, match=r"^nprobe must be in \[1, nlist\]$"):
            wide.nprobe = bad
        assert wide.nprobe == 500
    wide.nprobe = 100
    assert wide.nprobe == 100
    index.pq_distance = PQDistance.SDC
    assert index.pq_distance == PQDistance.SDC
    with pytest.raises(TypeError):
        index.pq_distance = 1
    assert not hasattr(ombrik, "ADC")


def test_zero_nprobe_is_rejected_at_construction():
    with pytest.raises(ValueError, match="nprobe"):
        IVFIndex(DIM, 100, 0)


def test_untrained_index_refuses_work():
    index = IVFIndex(DIM, 100)
    for call in (
        lambda: index.add(np.zeros((3, DIM), np.float32)),
        lambda: index.add(np.zeros((0, DIM), np.float32)),
        lambda: index.query(np.zeros(DIM, np.float32), 3),
        lambda: index.batch_query(np.zeros((2, DIM), np.float32), 3),
    ):
        with pytest.raises(RuntimeError, match=NOT_TRAINED):
            call()
    ids, dists = index.batch_query(np.zeros((0, DIM), np.float32), 4)
    assert ids.shape == dists.shape == (0, 4)


def test_training_life_cycle(clustered):
    data, _ = clustered
    index = IVFIndex(DIM, 100)
    with pytest.raises(ValueError, match="^training vector dimension does not match index"):
        index.train(data[:, :4])
    with pytest.raises(ValueError, match="^training set must have at least nlist vectors$"):
        index.train(data[:99])
    index.enable_pq(4)
    assert index.size() == 0
    with pytest.raises(ValueError, match="^training set must have at least centroids_per_sub"):
        index.train(data[:150])
    with pytest.raises(ValueError, match="^dim must be divisible by num_subspaces$"):
        index.enable_pq(3)
    with pytest.raises(ValueError, match=r"^centroids_per_subspace must be in \[1, 256\]$"):
        index.enable_pq(4, 257)
    index.enable_pq(4, 16)
    index.train(data[:100])
    with pytest.raises(RuntimeError, match=r"^train\(\) has already been called$"):
        index.train(data)
    with pytest.raises(RuntimeError, match=r"^enable_pq must be called before train\(\)/add\(\)$"):
        index.enable_pq(4)
    index.add(data[:10])
    with pytest.raises(RuntimeError, match=r"^train\(\) cannot be called after add\(\)$"):
        index.train(data)


@pytest.mark.parametrize("nprobe", [1, 3, 40])
def test_batch_on_a_skewed_index_is_its_single_queries(nprobe, clustered, threads):
    """One list holds nearly every vector and every row probes it: a batch then scores its rows
    in several groups to stay within its working memory, and each row is still its single
    query."""
    data, queries = clustered
    rng = np.random.default_rng(6)
    hub = data[0] + rng.uniform(-1e-3, 1e-3, (20000, DIM)).astype(np.float32)
    index = build(data, nprobe=nprobe, n_add=0)
    index.add(np.concatenate([hub, data]))
    rows = np.concatenate([hub[:2000] + rng.uniform(-1e-3, 1e-3, (2000, DIM)).astype(np.float32),
                           queries])
    rows[[3, 2010], 1] = np.nan
    assert_rows_equal_queries(index, rows, 10)


@pytest.mark.parametrize("seed", [-1, 2**32, 1.5])
def test_seed_range(seed, clustered):
    with pytest.raises(TypeError):
        IVFIndex(DIM, 100).train(clustered[0], seed=seed)


def test_raw_with_all_probes_is_exact(clustered):
    data, queries = clustered
    index = build(data, nprobe=100)
    for q in queries[:10]:
        ids, dists = index.query(q, 20)
        exact_ids, exact_d = exact_top(data, q, 20)
        np.testing.assert_array_equal(dists, exact_d)
        np.testing.assert_array_equal(ids, exact_ids)


def test_ids_are_consecutive_in_row_order(clustered):
    data, _ = clustered
    index = build(data, n_add=3)
    index.add(data[3:4])
    assert index.size() == 4
    index.nprobe = 100
    for row in range(4):
        ids, dists = index.query(data[row], 1)
        assert (ids[0], dists[0]) == (row, 0.0)


@pytest.mark.parametrize("pq", [None, (4, 16), (8, 32)], ids=["raw", "pq4", "pq8"])
@pytest.mark.parametrize("mode", [PQDistance.ADC, PQDistance.SDC])
def test_batch_equals_single(pq, mode, clustered, threads):
    data, queries = clustered
    index = build(data, pq=pq)
    index.pq_distance = mode
    for k in (1, 10, 5000):
        assert_rows_equal_queries(index, queries, k)
        for q in queries:
            assert (np.diff(index.query(q, k)[1]) >= 0).all()


@pytest.mark.parametrize("pq", [None, (4, 16)], ids=["raw", "pq"])
def test_seeded_index_is_the_same_on_every_thread_count(pq, clustered):
    data, queries = clustered
    answers = []
    for n in (1, 2, 8):
        ombrik.set_num_threads(n)
        index = build(data, pq=pq, seed=4294967295)
        answers.append(index.batch_query(queries, 10))
    for ids, dists in answers[1:]:
        np.testing.assert_array_equal(ids, answers[0][0])
        np.testing.assert_array_equal(dists, answers[0][1])


def test_pq_scoring_modes_differ_and_recall_is_sane(clustered):
    data, queries = clustered
    index = build(data, pq=(4, 64), nprobe=20)
    adc = index.batch_query(queries, 10)
    index.pq_distance = PQDistance.SDC
    sdc = index.batch_query(queries, 10)
    assert not np.array_equal(adc[1], sdc[1])
    exact = np.stack([exact_top(data, q, 10)[0] for q in queries])
    recall = np.mean([len(set(a) & set(e)) / 10 for a, e in zip(adc[0], exact)])
    assert recall > 0.5


def test_nprobe_one_scans_only_the_nearest_list(clustered):
    data, queries = clustered
    index = build(data, nprobe=1)
    many = build(data, nprobe=100)
    small = index.query(queries[0], 5000)[0]
    assert 0 < len(small) < len(many.query(queries[0], 5000)[0]) == len(data)


def test_non_finite_vectors_never_appear(clustered):
    data, queries = clustered
    index = build(data, nprobe=100, n_add=200)
    bad = np.full((2, DIM), np.nan, np.float32)
    bad[1] = np.inf
    index.add(bad)
    assert index.size() == 202
    ids, _ = index.query(queries[0], 1000)
    assert len(ids) == 200 and not ({200, 201} & set(ids.tolist()))
    # A NaN query finds nothing, and does no harm.
    ids, dists = index.query(np.full(DIM, np.nan, np.float32), 5)
    assert len(ids) == 0


@pytest.mark.parametrize("pq", [None, (4, 16)], ids=["raw", "pq"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_training_refuses_non_finite_rows(pq, bad, clustered):
    """One NaN or infinite row would give a NaN or infinite centroid, whose cluster every row
    joins or none does: the sample is refused, naming its first such row, and the index stays as
    it was. Vectors and queries holding NaN or infinity are still accepted."""
    data, queries = clustered
    sample = data[:1500].copy()
    sample[[417, 1203], [5, 0]] = bad
    index = IVFIndex(DIM, 100, 10)
    if pq:
        index.enable_pq(*pq)
    before = index.to_bytes()
    with pytest.raises(ValueError, match="^training data holds NaN or infinity in row 417$"):
        index.train(sample, max_iters=10, seed=1)
    assert index.to_bytes() == before
    index.train(data, max_iters=10, seed=1)
    assert index.to_bytes() == build(data, pq=pq, n_add=0).to_bytes()
    index.add(sample)
    odd = queries[:3].copy()
    odd[0, 2], odd[1] = np.nan, bad
    assert_rows_equal_queries(index, odd, 5)


def test_shape_errors_change_nothing(clustered):
    data, queries = clustered
    index = build(data, n_add=50)
    before = index.batch_query(queries, 5)
    with pytest.raises(ValueError, match="^vector dimension does not match index dimension$"):
        index.add(np.zeros((3, DIM + 1), np.float32))
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        index.query(np.zeros(DIM - 1, np.float32), 3)
    with pytest.raises(TypeError):
        index.query(np.zeros((1, DIM), np.float32), 3)
    assert index.size() == 50
    after = index.batch_query(queries, 5)
    np.testing.assert_array_equal(before[0], after[0])


@pytest.mark.parametrize("values", ["integers", "clustered"])
def test_every_list_probed_gives_flat_distances_and_ids_below_the_kth(clustered, values):
    if values == "integers":
        # Values 0..2 in DIM dimensions: many vectors at every distance, ties at every rank.
        rng = np.random.default_rng(8)
        data = rng.integers(0, 3, (1500, DIM)).astype(np.float32)
        queries = rng.integers(0, 3, (50, DIM)).astype(np.float32)
    else:
        data, queries = clustered
    ivf = build(data, nprobe=100)
    flat = ombrik.FlatIndex(DIM)
    flat.add(data)
    differ = 0
    for k in (1, 10, 60):
        got, expected = ivf.batch_query(queries, k), flat.batch_query(queries, k)
        assert_same_but_ties_at_kth(got, expected)
        # Every id named is at the distance given with it: ties swap only vectors of one distance.
        ids, dists = got
        named = ombrik.l2_distance(data[ids.ravel()], np.repeat(queries, k, axis=0))
        np.testing.assert_array_equal(named.reshape(dists.shape), dists)
        differ += int((got[0] != expected[0]).sum())
    # Of vectors tied at the k-th distance FlatIndex keeps the smallest ids, IVFIndex those it
    # scans first: with ties, the two name different vectors.
    assert (differ > 0) == (values == "integers")


@pytest.mark.parametrize(
    "metric, pq, mode",
    [("l2", None, PQDistance.ADC), ("l2", (4, 16), PQDistance.ADC), ("l2", (4, 16), PQDistance.SDC),
     ("cosine", None, PQDistance.ADC), ("cosine", (4, 16), PQDistance.ADC),
     ("ip", None, PQDistance.ADC), ("ip", (4, 16), PQDistance.ADC)],
    ids=["raw", "pq-adc", "pq-sdc", "cosine-raw", "cosine-pq", "ip-raw", "ip-pq"],
)
def test_no_score_is_nan_or_infinite_whatever_the_vectors_and_queries_hold(clustered, metric, pq,
                                                                          mode):
    """Stored vectors and queries holding NaN, an infinity or a value whose square overflows:
    scores of codes and tables included, every score returned is a number; under the inner
    product, whose distance is a negated product, an infinite product is -inf as in FlatIndex."""
    data, queries = clustered
    index = IVFIndex(DIM, 100, 100, metric=metric)
    if pq:
        index.enable_pq(*pq)
    index.train(data, max_iters=10, seed=1)
    index.pq_distance = mode
    index.add(data)
    odd = np.zeros((4, DIM), np.float32)
    odd[0, 1], odd[1], odd[2, 0], odd[3, 3] = np.nan, np.inf, 1e30, -np.inf
    index.add(odd)
    rows = np.concatenate([odd, queries[:4]])
    ids, dists = index.batch_query(rows, len(data) + len(odd))
    found = dists[ids >= 0]
    assert np.isfinite(found[found != -np.inf] if metric == "ip" else found).all()
    assert (ids >= 0).sum(axis=1)[len(odd):].min() > 0  # the plain queries find vectors


@pytest.mark.parametrize("ids, expected", [
    ([9, 5], 5),  # both held before the pool's first cut, which keeps the smaller id
    ([9, 8, 7, 6, 5, 4, 3, 2, 1], 8),  # after the cut at 2k, a tie is not below the threshold
])
def test_tied_candidates_enter_while_the_pool_holds_fewer_than_2k(ids, expected):
    index = IVFIndex(1, 100, 1)
    index.train((np.arange(100, dtype=np.float32) * 10)[:, None], max_iters=5, seed=1)
    index.add_with_ids(np.full((len(ids), 1), 6.0, np.float32), np.array(ids))
    found, _ = index.query(np.array([5.25], np.float32), 1)
    assert found.tolist() == [expected]
