"""Fast-scan codes of the inverted file: 4-bit codes packed in blocks and scored in registers
through 8-bit tables, against the one-byte codes of the same 16-centroid codebook."""

import numpy as np
import pytest

import ombrik
from tests.helpers import assert_rows_equal_queries

DIM = 24
N = 6000
NLIST = 100
METRICS = ["l2", "ip", "cosine"]


@pytest.fixture(scope="module")
def sample():
    """Clustered vectors of varied norms, and queries drawn like them."""
    rng = np.random.default_rng(17)
    centers = rng.normal(size=(40, DIM)) * 2.0
    data = centers[rng.integers(0, 40, N)] + rng.normal(size=(N, DIM))
    data *= rng.uniform(0.5, 2.0, size=(N, 1))
    queries = centers[rng.integers(0, 40, 200)] + rng.normal(size=(200, DIM))
    return data.astype(np.float32), queries.astype(np.float32)


def built(data, m, fast_scan, metric="l2", nprobe=12, seed=5, rows=None):
    index = ombrik.IVFIndex(DIM, NLIST, nprobe, metric=metric)
    index.enable_pq(m, 16, fast_scan=fast_scan)
    index.train(data[:3000], max_iters=8, seed=seed)
    index.add(data if rows is None else data[rows])
    return index


def recall(found, truth):
    return np.mean([len(set(a) & set(b)) / truth.shape[1] for a, b in zip(found, truth)])


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("m", [3, 8, 24])
def test_recall_is_that_of_the_byte_codes_within_a_small_margin(sample, metric, m):
    data, queries = sample
    exact = ombrik.FlatIndex(DIM, metric=metric)
    exact.add(data)
    truth = exact.batch_query(queries, 10)[0]
    fast = built(data, m, True, metric)
    byte = built(data, m, False, metric)
    assert fast.fast_scan and not byte.fast_scan
    got, want = recall(fast.batch_query(queries, 10)[0], truth), recall(byte.batch_query(queries, 10)[0], truth)
    assert abs(got - want) <= 0.02, (got, want)


@pytest.mark.parametrize("metric", METRICS)
def test_codes_are_the_byte_codes_of_the_same_training(sample, metric):
    """The same seeded k-means, the same codes: decoding gives the one-byte index's vectors bit
    for bit, whatever the thread count."""
    data, _ = sample
    want = built(data, 8, False, metric).reconstruct(np.arange(N))
    for threads in (1, 2):
        ombrik.set_num_threads(threads)
        got = built(data, 8, True, metric).reconstruct(np.arange(N))
        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
    ombrik.set_num_threads(0)


@pytest.mark.parametrize("metric", METRICS)
def test_distances_are_the_float_adc_scores_within_the_quantization_step(sample, metric):
    """Every stored vector scored (all lists probed): each fast-scan distance is the byte index's
    float ADC score of the same vector, up to half a step on each of the m table entries, with a
    step of 1/255 of the widest table row; a mistake in the bias or the step would be a multiple
    of the whole range."""
    data, queries = sample
    m = 8
    fast = built(data, m, True, metric, nprobe=NLIST)
    byte = built(data, m, False, metric, nprobe=NLIST)
    for q in queries[:10]:
        f_ids, f_dists = fast.query(q, N)
        b_ids, b_dists = byte.query(q, N)
        assert sorted(f_ids) == sorted(b_ids) == list(range(N))
        f_by_id = f_dists[np.argsort(f_ids)]
        b_by_id = b_dists[np.argsort(b_ids)]
        span = float(b_dists.max() - b_dists.min())
        error = np.abs(f_by_id.astype(np.float64) - b_by_id)
        # The widest row of any table is at most the range of the scores (one row differs while
        # the others are held); m rows each rounded by at most half a step.
        assert error.max() <= m * (span / 255) / 2 * 1.001 + 1e-5 * abs(b_dists).max()
        assert error.max() > 0  # the scores are quantized, not the float ones


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("threads", [1, 2])
def test_a_batch_is_its_single_queries_bit_for_bit(sample, metric, threads):
    data, queries = sample
    ombrik.set_num_threads(threads)
    try:
        index = built(data, 8, True, metric)
        allowed = np.arange(0, N, 3)
        for k in (1, 10, 100):
            assert_rows_equal_queries(index, queries[:60], k)
            assert_rows_equal_queries(index, queries[:60], k, filter=allowed)
        ombrik.set_num_threads(3 - threads)
        other = index.batch_query(queries, 10)
        ombrik.set_num_threads(threads)
        mine = index.batch_query(queries, 10)
        np.testing.assert_array_equal(other[0], mine[0])
        np.testing.assert_array_equal(other[1].view(np.uint32), mine[1].view(np.uint32))
    finally:
        ombrik.set_num_threads(0)


def test_seeded_training_saves_the_same_bytes_on_any_thread_count(sample):
    data, _ = sample
    saved = []
    for threads in (1, 2):
        ombrik.set_num_threads(threads)
        saved.append(built(data, 8, True).to_bytes())
    ombrik.set_num_threads(0)
    assert saved[0] == saved[1]


@pytest.mark.parametrize("m", [3, 8])
def test_removal_equals_an_index_that_never_held_the_vectors(sample, m):
    """Lists of about 60 entries span several blocks: compaction moves codes across blocks and
    clears the tail of the last, leaving the bytes of an index built without the removed ones."""
    data, queries = sample
    rng = np.random.default_rng(3)
    ids = rng.choice(2**40, size=N, replace=False).astype(np.int64)
    keep = rng.random(N) < 0.6
    index = ombrik.IVFIndex(DIM, NLIST, 12)
    index.enable_pq(m, 16, fast_scan=True)
    index.train(data[:3000], max_iters=8, seed=5)
    only = ombrik.IVFIndex(DIM, NLIST, 12)
    only.enable_pq(m, 16, fast_scan=True)
    only.train(data[:3000], max_iters=8, seed=5)
    index.add_with_ids(data, ids)
    only.add_with_ids(data[keep], ids[keep])
    # A filter first: the same answers as the removal gives afterwards.
    filtered = index.batch_query(queries, 10, filter=ids[keep])
    assert index.remove_ids(ids[~keep]) == int((~keep).sum())
    want = only.batch_query(queries, 10)
    for got in (filtered, index.batch_query(queries, 10)):
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
    assert index.to_bytes() == only.to_bytes()
    # Adding after the removal fills the tail blocks as adding to the rebuilt index does.
    more = rng.normal(size=(77, DIM)).astype(np.float32)
    index.add_with_ids(more, np.arange(77) + 2**41)
    only.add_with_ids(more, np.arange(77) + 2**41)
    assert index.to_bytes() == only.to_bytes()


def test_a_refine_index_re_ranks_the_candidates_exactly(sample):
    data, queries = sample
    exact = ombrik.FlatIndex(DIM)
    exact.add(data)
    truth = exact.batch_query(queries, 10)
    fast = ombrik.IVFIndex(DIM, NLIST, 12)
    fast.enable_pq(8, 16, fast_scan=True)
    fast.train(data[:3000], max_iters=8, seed=5)
    refined = ombrik.RefineIndex(fast, 8)
    refined.add(data)
    ids, dists = refined.batch_query(queries, 10)
    assert recall(ids, truth[0]) > recall(fast.batch_query(queries, 10)[0], truth[0]) + 0.1
    # Re-ranked distances are exact squared distances.
    np.testing.assert_allclose(dists[:, 0], ((data[ids[:, 0]] - queries) ** 2).sum(axis=1), rtol=1e-4)
    assert_rows_equal_queries(refined, queries[:40], 10)


def test_the_factory_builds_fast_scan_codes(sample):
    data, queries = sample
    opts = ombrik.IndexOptions()
    opts.nlist, opts.pq_subspaces, opts.pq_centroids, opts.pq_fast_scan = NLIST, 8, 16, True
    index = ombrik.make_index(ombrik.IndexType.IVF, DIM, opts)
    assert isinstance(index, ombrik.IVFIndex) and index.fast_scan
    assert "fast_scan" in repr(index)
    opts.pq_centroids = 256
    with pytest.raises(ValueError, match="fast_scan needs centroids_per_subspace 16"):
        ombrik.make_index(ombrik.IndexType.IVF, DIM, opts)


def _sdc_first(index):
    index.pq_distance = ombrik.PQDistance.SDC
    index.enable_pq(8, 16, fast_scan=True)


BAD = [
    ("256 centroids", lambda i: i.enable_pq(8, 256, fast_scan=True), r"fast_scan needs centroids_per_subspace 16 \(4-bit codes\), got 256"),
    ("8 centroids", lambda i: i.enable_pq(8, 8, fast_scan=True), r"fast_scan needs centroids_per_subspace 16 \(4-bit codes\), got 8"),
    ("subspaces not dividing dim", lambda i: i.enable_pq(5, 16, fast_scan=True), "dim must be divisible by num_subspaces"),
    ("SDC before fast_scan", _sdc_first, "SDC scoring is not available with fast_scan codes"),
    ("fast_scan positional", lambda i: i.enable_pq(8, 16, True), "incompatible function arguments"),
]


@pytest.mark.parametrize("name,call,message", BAD, ids=[b[0] for b in BAD])
def test_bad_settings_are_refused_and_change_nothing(name, call, message):
    index = ombrik.IVFIndex(DIM, NLIST, 12)
    with pytest.raises((ValueError, TypeError), match=message):
        call(index)
    assert not index.fast_scan
    assert "pq=None" in repr(index)  # no codebook came of it


def test_more_subspaces_than_16_bit_sums_hold_are_refused_and_change_nothing():
    # 65,536 entries of at least 1 would wrap the 16-bit lanes a block's sums accumulate in.
    index = ombrik.IVFIndex(65536, NLIST, 12)
    with pytest.raises(ValueError) as refused:
        index.enable_pq(65536, 16, fast_scan=True)
    assert str(refused.value) == "fast_scan needs num_subspaces at most 65535"
    assert not index.fast_scan and "pq=None" in repr(index)


def test_sdc_is_refused_with_fast_scan_codes(sample):
    data, queries = sample
    index = built(data, 8, True)
    before = index.batch_query(queries, 10)
    with pytest.raises(ValueError, match="SDC scoring is not available with fast_scan codes"):
        index.pq_distance = ombrik.PQDistance.SDC
    assert index.pq_distance == ombrik.PQDistance.ADC
    after = index.batch_query(queries, 10)
    np.testing.assert_array_equal(after[1].view(np.uint32), before[1].view(np.uint32))
    # fast_scan is read-only: chosen once, with enable_pq.
    with pytest.raises(AttributeError):
        index.fast_scan = False


def test_queries_with_non_finite_coordinates_score_nothing(sample):
    """A table holding NaN or infinity has no 8-bit form: its lists score nothing, as the float
    scores of such a query would all be NaN."""
    data, queries = sample
    index = built(data, 8, True)
    bad = queries[:3].copy()
    bad[0, 0] = np.nan
    bad[1, :] = np.inf
    ids, dists = index.batch_query(bad, 5)
    assert np.all(ids[:2] == -1) and np.all(np.isinf(dists[:2]))
    assert np.all(ids[2] >= 0)
    assert_rows_equal_queries(index, bad, 5)
