"""Caller ids, removal, look-up and filtered search, against NumPy and against rebuilt indexes."""

import os
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import ombrik
from tests.helpers import RESIDENT

DIM = 8
N = 400


def integer_vectors(rng, n):
    """Small integer coordinates: every squared distance is exact in float32 and many tie, so
    the (distance, id) order is what decides."""
    return rng.integers(-4, 5, size=(n, DIM)).astype(np.float32)


@pytest.fixture(scope="module")
def sample():
    rng = np.random.default_rng(21)
    return integer_vectors(rng, N), integer_vectors(rng, 12)


def oracle(stored, query, k, allowed=None):
    """The k smallest (distance, id) pairs among the stored {id: vector} (and allowed ids)."""
    ids = np.array(sorted(i for i in stored if allowed is None or i in allowed), dtype=np.int64)
    if len(ids) == 0:
        return ids, np.zeros(0, np.float32)
    vectors = np.stack([stored[i] for i in ids])
    dists = ((vectors.astype(np.float64) - query) ** 2).sum(axis=1).astype(np.float32)
    order = np.lexsort((ids, dists))[:k]
    return ids[order], dists[order]


def trained_ivf(train, pq=0, mode=ombrik.PQDistance.ADC, fast_scan=False):
    index = ombrik.IVFIndex(DIM, 100, 6)
    if pq:
        index.enable_pq(pq, 16, fast_scan=fast_scan)
    index.train(train, max_iters=4, seed=3)
    index.pq_distance = mode
    return index


def exact_kind(name):
    if name == "flat":
        return ombrik.FlatIndex(DIM)
    return ombrik.RefineIndex(ombrik.FlatIndex(DIM), 2)


def assert_same(got, want):
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1].view(np.uint32), want[1].view(np.uint32))


# A program: batches added under fresh ids, removals of some held and some never-held ids, and
# after each step a plain and a filtered query of every query row, single and batch.
programs = st.lists(
    st.tuples(
        st.sampled_from(["add", "remove"]),
        st.integers(1, 60),
        st.integers(0, 2**32),
    ),
    min_size=1,
    max_size=6,
)


@pytest.mark.parametrize("kind", ["flat", "refine"])
@settings(max_examples=40)
@given(program=programs, k=st.sampled_from([1, 5, 30]), share=st.sampled_from([0.0, 0.05, 0.5]))
def test_exact_kinds_follow_the_oracle(sample, kind, program, k, share):
    data, queries = sample
    index = exact_kind(kind)
    stored = {}
    next_row = 0
    for op, count, seed in program:
        rng = np.random.default_rng(seed)
        if op == "add":
            rows = data[next_row % N : next_row % N + count]
            ids = rng.choice(2**40, size=len(rows), replace=False) + 10 * len(stored)
            ids = np.array([i for i in ids if i not in stored][: len(rows)], dtype=np.int64)
            rows = rows[: len(ids)]
            index.add_with_ids(rows, ids)
            stored.update(zip(ids.tolist(), rows))
            next_row += count
        else:
            held = list(stored)
            gone = rng.choice(held, size=min(count, len(held)), replace=False) if held else []
            absent = rng.integers(2**41, 2**42, size=3)
            assert index.remove_ids(np.concatenate([gone, absent, gone]).astype(np.int64)) == len(gone)
            for i in gone:
                del stored[int(i)]
        assert index.size() == len(stored)
        held = np.array(list(stored), dtype=np.int64)
        allowed = set(np.random.default_rng(seed + 1).choice(held, size=int(share * len(held)), replace=False).tolist()) if len(held) else set()
        filt = np.array(sorted(allowed) + [2**43], dtype=np.int64)  # an id never held
        batch = index.batch_query(queries, k)
        batch_f = index.batch_query(queries, k, filter=filt)
        for r, q in enumerate(queries):
            for got, want in [
                (index.query(q, k), oracle(stored, q, k)),
                (index.query(q, k, filter=filt), oracle(stored, q, k, allowed)),
            ]:
                assert_same(got, want)
            one, one_f = oracle(stored, q, k), oracle(stored, q, k, allowed)
            m, mf = len(one[0]), len(one_f[0])
            assert_same((batch[0][r, :m], batch[1][r, :m]), one)
            assert_same((batch_f[0][r, :mf], batch_f[1][r, :mf]), one_f)
            assert np.all(batch_f[0][r, mf:] == -1) and np.all(np.isinf(batch_f[1][r, mf:]))
        if stored:
            some = held[:5]
            np.testing.assert_array_equal(index.reconstruct(some), np.stack([stored[i] for i in some]))
            assert all(i in index for i in some.tolist())


IVF_KINDS = {
    "ivf": {},
    "ivf-pq-adc": {"pq": 4},
    "ivf-pq-sdc": {"pq": 4, "mode": ombrik.PQDistance.SDC},
    # Fast-scan codes: the query's step comes from the probed clusters, whatever their lists hold.
    "ivf-pq-fs": {"pq": 4, "fast_scan": True},
    "ivf-pq-fs-odd": {"pq": 1, "fast_scan": True},
}


@pytest.mark.parametrize("kind", IVF_KINDS)
@settings(max_examples=15)
@given(seed=st.integers(0, 2**32), share=st.sampled_from([0.02, 0.3, 0.9]), k=st.sampled_from([1, 10]))
def test_ivf_removal_and_filter_equal_a_rebuilt_index(sample, kind, seed, share, k):
    data, queries = sample
    rng = np.random.default_rng(seed)
    ids = rng.choice(2**50, size=N, replace=False).astype(np.int64)
    index = trained_ivf(data, **IVF_KINDS[kind])
    index.add_with_ids(data, ids)
    keep = rng.random(N) < share

    # The same quantizer, holding only the kept vectors under the same ids.
    only = trained_ivf(data, **IVF_KINDS[kind])
    only.add_with_ids(data[keep], ids[keep])
    for got, want in [
        (index.batch_query(queries, k, filter=ids[keep][::-1]), only.batch_query(queries, k)),
        (index.query(queries[0], k, filter=ids[keep]), only.query(queries[0], k)),
    ]:
        assert_same(got, want)

    assert index.remove_ids(ids[~keep]) == int((~keep).sum())
    assert index.size() == int(keep.sum())
    assert_same(index.batch_query(queries, k), only.batch_query(queries, k))
    assert_same(ombrik.from_bytes(index.to_bytes()).batch_query(queries, k), only.batch_query(queries, k))


def test_reconstruct_gives_the_stored_or_decoded_vectors(sample):
    data, _ = sample
    raw = trained_ivf(data)
    raw.add(data)
    np.testing.assert_array_equal(raw.reconstruct([5, 3]), data[[5, 3]])
    assert raw.reconstruct(7).shape == (DIM,)
    pq = trained_ivf(data, pq=4)
    pq.add(data)
    approx = pq.reconstruct(np.arange(N))
    assert approx.shape == (N, DIM)
    # Decoded approximations: much nearer their own vectors than the vectors are to each other.
    error = ((approx - data) ** 2).sum(axis=1).mean()
    spread = ((data - data[::-1]) ** 2).sum(axis=1).mean()
    assert error < 0.25 * spread
    assert pq.reconstruct([]).shape == (0, DIM)


def test_positions_keep_their_ids_through_removal(sample):
    data, queries = sample
    index = ombrik.FlatIndex(DIM)
    index.add(data[:100])
    assert index.remove_ids([0, 1, 1, 500]) == 2
    index.add(data[100:110])  # the next positions: 100 to 109
    assert index.size() == 108 and 0 not in index and 109 in index and 110 not in index
    mask = np.zeros(110, bool)  # one entry per position issued, removed ones included
    mask[[0, 5, 105]] = True
    ids, _ = index.query(queries[0], 10, filter=mask)
    assert sorted(ids.tolist()) == [5, 105]
    with pytest.raises(ValueError, match="one entry per position id issued"):
        index.query(queries[0], 10, filter=np.ones(108, bool))


def scoring_all(index, setting, value):
    """index set to score every vector it holds: the filtered answer is never short."""
    setattr(index, setting, value)
    return index


# The other kinds, keyed by positions: the same rule as the FlatIndex above.
POSITION_KINDS = {
    "ivf": lambda d: scoring_all(trained_ivf(d), "nprobe", 100),
    "ivf-pq": lambda d: scoring_all(trained_ivf(d, pq=4), "nprobe", 100),
    "refine": lambda d: ombrik.RefineIndex(scoring_all(trained_ivf(d, pq=4), "nprobe", 100), 3),
    "graph": lambda d: scoring_all(ombrik.GraphIndex(DIM, 8, 16), "search_width", 200),
}


@pytest.mark.parametrize("kind", POSITION_KINDS)
def test_every_kind_keeps_positions_through_removal(sample, kind):
    data, queries = sample
    index, twin = POSITION_KINDS[kind](data), POSITION_KINDS[kind](data)
    index.add(data[:100])
    twin.add(data[:110])  # never removed from: what positions 100 to 109 hold
    kept = index.reconstruct(np.arange(2, 99))
    assert index.remove_ids([0, 1, 1, 99, 500]) == 3
    index.add(data[100:110])  # the next positions: 100 to 109, whatever was removed
    assert index.size() == 107 and 0 not in index and 99 not in index
    assert 100 in index and 109 in index and 110 not in index
    np.testing.assert_array_equal(index.reconstruct(np.arange(2, 99)), kept)
    np.testing.assert_array_equal(index.reconstruct([100, 109]), twin.reconstruct([100, 109]))
    mask = np.zeros(110, bool)  # one entry per position issued, removed ones included
    mask[[0, 5, 105]] = True
    ids, _ = index.query(queries[0], 10, filter=mask)
    assert sorted(ids.tolist()) == [5, 105]


def test_a_filter_allowing_nothing_pads(sample):
    data, queries = sample
    index = ombrik.RefineIndex(trained_ivf(data, pq=4), 3)
    index.add(data)
    for empty in ([], np.array([], np.int64), np.zeros(N, bool), [N + 5]):
        ids, dists = index.batch_query(queries, 4, filter=empty)
        assert np.all(ids == -1) and np.all(dists == np.inf)
        assert len(index.query(queries[0], 4, filter=empty)[0]) == 0


def _keyed_flat(data):
    index = ombrik.FlatIndex(DIM)
    index.add_with_ids(data[:10], np.arange(10) * 3)
    return index


def _positions_flat(data):
    index = ombrik.FlatIndex(DIM)
    index.add(data[:10])
    return index


# (name, make the index, the failing call, exception, message)
BAD = [
    ("repeated id", _keyed_flat, lambda i, d: i.add_with_ids(d[:2], [100, 100]), ValueError, "repeated"),
    ("id already held", _keyed_flat, lambda i, d: i.add_with_ids(d[:2], [100, 3]), ValueError, "already in the index"),
    ("negative id", _keyed_flat, lambda i, d: i.add_with_ids(d[:2], [100, -1]), ValueError, "non-negative"),
    ("too few ids", _keyed_flat, lambda i, d: i.add_with_ids(d[:2], [100]), ValueError, "one id per row"),
    ("float ids", _keyed_flat, lambda i, d: i.add_with_ids(d[:2], [1.0, 2.0]), TypeError, "integers"),
    ("boolean ids", _keyed_flat, lambda i, d: i.add_with_ids(d[:2], [True, False]), TypeError, "integers"),
    ("2-D ids", _keyed_flat, lambda i, d: i.add_with_ids(d[:2], [[100, 101]]), ValueError, "one-dimensional"),
    ("add on caller ids", _keyed_flat, lambda i, d: i.add(d[:2]), RuntimeError, "cannot be mixed"),
    ("ids on positions", _positions_flat, lambda i, d: i.add_with_ids(d[:2], [100, 101]), RuntimeError, "cannot be mixed"),
    ("remove a negative id", _keyed_flat, lambda i, d: i.remove_ids([3, -3]), ValueError, "non-negative"),
    ("remove float ids", _keyed_flat, lambda i, d: i.remove_ids(np.array([3.0])), TypeError, "integers"),
    ("reconstruct an absent id", _keyed_flat, lambda i, d: i.reconstruct([3, 4]), ValueError, "id 4 is not in the index"),
    ("float filter", _keyed_flat, lambda i, d: i.query(d[0], 3, filter=[3.0]), TypeError, "boolean mask"),
    ("scalar filter", _keyed_flat, lambda i, d: i.batch_query(d[:2], 3, filter=3), TypeError, "boolean mask"),
    ("negative filter id", _keyed_flat, lambda i, d: i.query(d[0], 3, filter=[-3]), ValueError, "non-negative"),
    ("mask on caller ids", _keyed_flat, lambda i, d: i.query(d[0], 3, filter=np.ones(10, bool)), ValueError, "keyed by positions"),
    ("short mask", _positions_flat, lambda i, d: i.batch_query(d[:2], 3, filter=np.ones(9, bool)), ValueError, "one entry per position"),
    ("contains a float", _keyed_flat, lambda i, d: i.contains(3.5), TypeError, "an integer"),
    # Ids of 2^63 and more, whatever NumPy makes of them (uint64, float64 or object arrays).
    ("uint64 id of 2^63", _keyed_flat, lambda i, d: i.add_with_ids(d[:1], np.array([2**63], np.uint64)), ValueError, "below 2\\^63"),
    ("list mixing 2^63", _keyed_flat, lambda i, d: i.add_with_ids(d[:2], [100, 2**63]), ValueError, "below 2\\^63"),
    ("list holding 2^64", _keyed_flat, lambda i, d: i.add_with_ids(d[:2], [100, 2**64]), ValueError, "below 2\\^63"),
    ("reconstruct 2^63", _keyed_flat, lambda i, d: i.reconstruct([3, 2**63]), ValueError, "below 2\\^63"),
    ("list below -2^63", _keyed_flat, lambda i, d: i.remove_ids([3, -2**64]), ValueError, "non-negative"),
]


@pytest.mark.parametrize("name,make,call,error,message", BAD, ids=[b[0] for b in BAD])
def test_bad_ids_and_filters_are_refused_and_change_nothing(sample, name, make, call, error, message):
    data, _ = sample
    index = make(data)
    before = index.to_bytes()
    with pytest.raises(error, match=message):
        call(index, data)
    assert index.to_bytes() == before


@pytest.mark.parametrize("huge", [[2**63], np.array([2**63, 2**64 - 1], np.uint64), [2**64, 2**63]],
                         ids=["list", "uint64", "beyond uint64"])
def test_ids_of_2_to_the_63_and_more_are_absent(sample, huge):
    data, _ = sample
    index = _keyed_flat(data)
    assert index.remove_ids(huge) == 0
    assert index.remove_ids(list(np.asarray(huge, dtype=object)) + [3]) == 1
    assert not index.contains(huge[0]) and huge[0] not in index
    ids, _ = index.query(data[0], 5, filter=list(np.asarray(huge, dtype=object)) + [6, 9])
    assert sorted(ids.tolist()) == [6, 9]
    assert index.query(data[0], 5, filter=huge)[0].size == 0
    assert index.size() == 9 and 3 not in index  # only id 3 went


def test_untrained_ivf_refuses_ids_and_a_refine_base_follows_its_wrapper(sample):
    data, queries = sample
    with pytest.raises(RuntimeError, match="train"):
        ombrik.IVFIndex(DIM, 100, 4).add_with_ids(data[:3], [1, 2, 3])
    base = trained_ivf(data)
    wrapper = ombrik.RefineIndex(base, 4)
    wrapper.add_with_ids(data, np.arange(N) + 1000)
    assert wrapper.remove_ids(np.arange(1000, 1100)) == 100
    assert base.size() == wrapper.size() == N - 100 and 1000 not in base
    base.nprobe = 100  # every list: the filtered answer is never short
    ids, _ = wrapper.query(queries[0], 5, filter=np.arange(1050, 1200))
    assert len(ids) == 5 and np.all((ids >= 1100) & (ids < 1200))


def test_refine_filtered_batch_rows_are_single_queries_across_chunks(sample):
    # More rows than the wrapper asks of its base at once: every row, in every chunk, is the
    # single filtered query bit for bit.
    data, _ = sample
    queries = np.random.default_rng(5).random((2100, DIM), dtype=np.float32) * 8 - 4
    wrapper = ombrik.RefineIndex(trained_ivf(data, pq=4), 3)
    wrapper.add_with_ids(data, np.arange(N) * 5)
    allowed = np.arange(0, 5 * N, 15)
    ids, dists = wrapper.batch_query(queries, 7, filter=allowed)
    for row in range(0, len(queries), 7):
        one = wrapper.query(queries[row], 7, filter=allowed)
        m = len(one[0])
        assert_same((ids[row, :m], dists[row, :m]), one)
        assert np.all(ids[row, m:] == -1)


_MEMORY_OF_IDS = RESIDENT + """
import sys
import numpy as np
import ombrik
kind, n, dim = sys.argv[1], 200_000, 32
data = np.random.default_rng(1).standard_normal((n, dim), dtype=np.float32)
ids = np.arange(n, dtype=np.int64) * 7 + 3
def make():
    if kind == "flat":
        return ombrik.FlatIndex(dim)
    ivf = ombrik.IVFIndex(dim, 100, 4)
    if kind == "ivf-pq":
        ivf.enable_pq(16)
    ivf.train(data[:10_000], max_iters=2, seed=1)
    return ombrik.RefineIndex(ivf, 2) if kind == "refine" else ivf
positions, keyed = make(), make()
start = resident()
positions.add(data)
grown = resident() - start
start = resident()
keyed.add_with_ids(data, ids)
extra = (resident() - start - grown) / n
start = resident()
positions.remove_ids([0])  # the first removal makes it keep every id
removed = (resident() - start) / (n - 1)
start = resident()
positions.remove_ids(np.arange(1, n, 3))  # a third of the store free: kept for the next adds
third = (resident() - start) / grown
start = resident()
positions.remove_ids(np.arange(2, n, 3))  # two thirds free: handed back
two_thirds = (resident() - start) / grown
print(grown / n, extra, removed, third, two_thirds)
"""


@pytest.mark.skipif(bool(os.environ.get("OMBRIK_SANITIZED")),
                    reason="a sanitized build's resident memory is not the index's")
@pytest.mark.parametrize("kind, stored, holders", [
    ("flat", 4 * 32, 1),
    ("ivf", 4 * 32 + 4, 1),  # the vector and its list entry's id
    ("ivf-pq", 16 + 4, 1),  # 16 bytes of code and the entry's id
    ("refine", 4 * 32 + 4 * 32 + 4, 2),  # the wrapper's vector, and its base's entry
])
def test_ids_cost_24_to_40_bytes_a_vector_and_a_half_free_store_is_handed_back(kind, stored,
                                                                                 holders):
    # Measured in a fresh process as the growth of its resident memory. Keyed by positions with
    # nothing removed, an index holds what it stores of each vector only; keyed by the caller's
    # ids, or after a removal, each of the RefineIndex and its base holds 8 bytes of id and 16 to
    # 32 of hash table per vector.
    out = subprocess.run([sys.executable, "-c", _MEMORY_OF_IDS, kind], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    per_vector, extra, removed, third, two_thirds = (float(x) for x in out.stdout.split())
    assert stored <= per_vector <= stored + 4, per_vector  # no id held, beside the store
    for cost in (extra, removed):
        assert 24 * holders - 0.5 <= cost <= 40 * holders + 0.5, (extra, removed)
    # Removal compacts in place; the store goes back to the system once more than half is free.
    assert abs(third) < 0.01, third
    assert two_thirds < -0.5, two_thirds  # about two thirds of what it grew by
