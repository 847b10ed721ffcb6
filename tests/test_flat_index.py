"""The exact index from Python: results against a NumPy reference, batch rows against single
queries bit for bit, padding, shapes and errors."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import ombrik
from tests.helpers import assert_rows_equal_queries

I64_MAX_ELEMENTS = 2**60 - 1  # the largest int64 array the padded results may need


def reference(data, query, k):
    """The k smallest (distance, id) pairs, with distances from the library's own kernel.

    Taking the distances from ombrik.l2_distance makes ties exact, so the ids can be compared
    one for one. NaN distances rank after every number.
    """
    n = len(data)
    dists = ombrik.l2_distance(data, np.broadcast_to(query, data.shape).copy())
    nan = np.isnan(dists)
    order = np.lexsort((np.arange(n), np.where(nan, 0, dists), nan))
    top = order[: min(k, n)]
    return top.astype(np.int64), dists[top]


def filled(data):
    index = ombrik.FlatIndex(data.shape[1])
    index.add(data)
    return index


def assert_same(got, expected):
    ids, dists = got
    assert ids.dtype == np.int64 and dists.dtype == np.float32
    np.testing.assert_array_equal(ids, expected[0])
    np.testing.assert_array_equal(dists, expected[1])


@pytest.fixture
def tied(rng):
    """300 vectors of small integers in dim 3: distances tie everywhere, duplicates abound."""
    return rng.integers(-2, 3, size=(300, 3)).astype(np.float32)


@pytest.mark.parametrize("dim", [1, 3, 8, 17, 128])
@pytest.mark.parametrize("k", [1, 5, 64, 1000])
def test_matches_reference(rng, dim, k):
    data = rng.standard_normal((500, dim)).astype(np.float32)
    queries = rng.standard_normal((4, dim)).astype(np.float32)
    index = filled(data)
    for q in np.concatenate([queries, data[[0, 250, 499]]]):
        assert_same(index.query(q, k), reference(data, q, k))


@pytest.mark.parametrize("k", [1, 2, 7, 40, 299, 300])
def test_ties_keep_smallest_ids(tied, rng, k):
    index = filled(tied)
    for q in rng.integers(-2, 3, size=(10, 3)).astype(np.float32):
        assert_same(index.query(q, k), reference(tied, q, k))


def test_exact_duplicates():
    index = filled(np.ones((3, 4), np.float32))
    assert_same(index.query(np.ones(4, np.float32), 2), ([0, 1], [0.0, 0.0]))
    # A stored vector comes back first at distance 0 unless a smaller id holds the same vector.
    data = np.array([[0, 0], [5, 5], [1, 1], [5, 5]], np.float32)
    index = filled(data)
    assert index.query(data[2], 1)[0].tolist() == [2]
    assert index.query(data[3], 2)[0].tolist() == [1, 3]


def test_ids_continue_across_adds(rng):
    first = rng.standard_normal((10, 4)).astype(np.float32)
    second = rng.standard_normal((5, 4)).astype(np.float32)
    index = filled(first)
    before = index.query(second[0], 3)
    index.add(second)
    assert index.size() == 15
    for j, row in enumerate(second):
        ids, dists = index.query(row, 1)
        assert ids.tolist() == [10 + j] and dists.tolist() == [0.0]
    # Returned arrays are independent of later adds.
    assert_same(before, reference(first, second[0], 3))


def test_more_than_reserved_vectors(rng):
    data = rng.standard_normal((3000, 2)).astype(np.float32)
    index = ombrik.FlatIndex(2)
    for chunk in np.array_split(data, 7):  # crosses the initial reservation of 1024 vectors
        index.add(chunk)
    assert index.size() == 3000
    assert_same(index.query(data[2999], 10), reference(data, data[2999], 10))


def test_new_index_is_empty():
    index = ombrik.FlatIndex(4)
    assert (index.size(), index.dim()) == (0, 4)
    ids, dists = index.query(np.zeros(4, np.float32), 5)
    assert ids.shape == dists.shape == (0,)
    assert ids.dtype == np.int64 and dists.dtype == np.float32
    ids, dists = index.batch_query(np.zeros((2, 4), np.float32), 3)
    assert ids.shape == dists.shape == (2, 3)
    assert np.all(ids == -1) and np.all(dists == np.inf)


def test_k_beyond_size_pads_batch_only():
    data = np.array([[3, 0], [1, 0], [2, 0]], np.float32)
    index = filled(data)
    q = np.zeros(2, np.float32)
    assert_same(index.query(q, 5), ([1, 2, 0], [1.0, 4.0, 9.0]))
    ids, dists = index.batch_query(q[None, :], 5)
    assert ids.tolist() == [[1, 2, 0, -1, -1]]
    assert dists.tolist() == [[1.0, 4.0, 9.0, np.inf, np.inf]]


def test_k_zero_gives_empty_results(tied):
    index = filled(tied)
    ids, dists = index.query(tied[0], 0)
    assert ids.shape == dists.shape == (0,)
    ids, dists = index.batch_query(tied[:3], 0)
    assert ids.shape == dists.shape == (3, 0)
    assert ids.dtype == np.int64 and dists.dtype == np.float32


@pytest.mark.parametrize("k", [0, 1, 4])
def test_empty_batch(tied, k):
    ids, dists = filled(tied).batch_query(np.zeros((0, 3), np.float32), k)
    assert ids.shape == dists.shape == (0, k)


def test_dim_zero():
    index = ombrik.FlatIndex(0)
    index.add(np.zeros((3, 0), np.float32))
    index.add(np.zeros((0, 0), np.float32))
    assert (index.size(), index.dim()) == (3, 0)
    assert_same(index.query(np.zeros(0, np.float32), 2), ([0, 1], [0.0, 0.0]))
    ids, dists = index.batch_query(np.zeros((2, 0), np.float32), 4)
    assert ids.tolist() == [[0, 1, 2, -1]] * 2
    assert dists.tolist() == [[0.0, 0.0, 0.0, np.inf]] * 2


def test_batch_equals_single(tied, rng, threads):
    data = np.concatenate([tied, rng.standard_normal((200, 3)).astype(np.float32)])
    index = filled(data)
    queries = np.concatenate([tied[:20], rng.standard_normal((30, 3)).astype(np.float32)])
    for k in [1, 3, 17, 600]:
        assert_rows_equal_queries(index, queries, k)


def test_nan_vectors_rank_last(rng):
    data = rng.standard_normal((50, 4)).astype(np.float32)
    data[[3, 20, 41], 1] = np.nan
    index = filled(data)
    q = data[7]
    assert_same(index.query(q, 10), reference(data, q, 10))  # no NaN vector crowds out a number
    ids, dists = index.query(q, 50)
    assert ids[-3:].tolist() == [3, 20, 41] and np.all(np.isnan(dists[-3:]))
    assert_same((ids, dists), reference(data, q, 50))
    # A NaN query makes every distance NaN: the first ids come back, in order.
    ids, dists = index.query(np.full(4, np.nan, np.float32), 5)
    assert ids.tolist() == [0, 1, 2, 3, 4] and np.all(np.isnan(dists))
    ids, _ = index.batch_query(np.full((2, 4), np.nan, np.float32), 3)
    assert ids.tolist() == [[0, 1, 2]] * 2


def test_foreign_inputs_are_converted(tied):
    """float64, strided and read-only arrays give the same answers as float32 C arrays."""
    index = filled(tied)
    from_float64 = ombrik.FlatIndex(3)
    from_float64.add(data=tied.astype(np.float64))
    readonly = tied[:5].copy()
    readonly.flags.writeable = False
    strided = np.repeat(tied[:5], 2, axis=1)[:, ::2]
    expected = index.batch_query(tied[:5], 4)
    for q in [readonly, strided, tied[:5].astype(np.float64), np.asfortranarray(tied[:5])]:
        assert_same(index.batch_query(q, 4), expected)
        assert_same(from_float64.batch_query(query=q, k=4), expected)
        assert_same(index.query(q[1], 4), index.query(tied[1], 4))
    assert from_float64.size() == index.size()


@pytest.mark.parametrize(
    "shape",
    [(10, 5), (10, 3), (0, 5), (1, 0)],
    ids=["wider", "narrower", "empty-wider", "zero-width"],
)
def test_add_wrong_width_changes_nothing(tied, shape):
    index = ombrik.FlatIndex(4)
    index.add(np.ones((2, 4), np.float32))
    with pytest.raises(ValueError, match="^vector dimension does not match index dimension$"):
        index.add(np.zeros(shape, np.float32))
    assert index.size() == 2
    assert index.query(np.ones(4, np.float32), 5)[0].tolist() == [0, 1]


@pytest.mark.parametrize(
    "call",
    [
        lambda index: index.query(np.zeros(5, np.float32), 1),
        lambda index: index.query(np.zeros(3, np.float32), 1),
        lambda index: index.batch_query(np.zeros((1, 5), np.float32), 1),
        lambda index: index.batch_query(np.zeros((0, 3), np.float32), 1),
    ],
    ids=["query-long", "query-short", "batch-wide", "batch-empty-narrow"],
)
def test_query_wrong_width(call):
    index = filled(np.ones((2, 4), np.float32))
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        call(index)


@pytest.mark.parametrize(
    "call",
    [
        lambda index: index.query(np.zeros((1, 4), np.float32), 1),
        lambda index: index.batch_query(np.zeros(4, np.float32), 1),
        lambda index: index.add(np.zeros(4, np.float32)),
        lambda index: index.add(None),
        lambda index: index.query(np.zeros(4, np.float32), -1),
        lambda index: index.query(np.zeros(4, np.float32), 1.0),
        lambda index: index.batch_query(np.zeros((1, 4), np.float32), None),
    ],
    ids=["query-2d", "batch-1d", "add-1d", "add-none", "k-negative", "k-float", "k-none"],
)
def test_wrong_argument_kinds(call):
    index = filled(np.ones((2, 4), np.float32))
    with pytest.raises(TypeError):
        call(index)
    assert index.size() == 2


@pytest.mark.parametrize(
    "rows, k",
    [(1, 2**60), (3, I64_MAX_ELEMENTS // 2), (2, 2**63), (16, 2**60)],
    ids=["one-row", "three-rows", "wraps-to-zero", "sixteen-rows-wrap-to-zero"],
)
def test_padded_result_too_large(rows, k):
    """rows * k above the largest int64 array is refused, also when the product wraps."""
    index = ombrik.FlatIndex(0)
    index.add(np.zeros((2, 0), np.float32))
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        index.batch_query(np.zeros((rows, 0), np.float32), k)


@pytest.mark.out_of_memory
def test_padded_result_at_the_limit_runs_out_of_memory():
    index = filled(np.ones((1, 1), np.float32))
    with pytest.raises(MemoryError):
        index.batch_query(np.ones((1, 1), np.float32), I64_MAX_ELEMENTS)
    assert index.query(np.ones(1, np.float32), I64_MAX_ELEMENTS)[0].tolist() == [0]


@pytest.mark.parametrize("dim", [2**52, 2**54, 2**54 + 1, 2**64 - 1])
def test_unreservable_dimension(dim):
    """dim x 1024 floats beyond any vector fails, also when the product wraps to a small one."""
    with pytest.raises(ValueError, match=r"^vector::reserve$"):
        ombrik.FlatIndex(dim)


@pytest.mark.parametrize("bad", [-1, 2.0, None, 2**64])
def test_constructor_rejects_non_counts(bad):
    with pytest.raises(TypeError):
        ombrik.FlatIndex(bad)


def test_class_structure_and_docstrings():
    with pytest.raises(TypeError):
        ombrik.Index()
    index = ombrik.FlatIndex(dim=4)
    assert isinstance(index, ombrik.Index) and issubclass(ombrik.FlatIndex, ombrik.Index)
    members = [n for n in vars(ombrik.FlatIndex) if not n.startswith("_") or n == "__init__"]
    assert members == [
        "__init__",
        "add",
        "query",
        "batch_query",
        "size",
        "dim",
        "add_with_ids",
        "remove_ids",
        "reconstruct",
        "contains",
        "metric",
        "save",
        "to_bytes",
    ]
    assert not [n for n in vars(ombrik.Index) if not n.startswith("_")]
    docs = {
        "__init__": "Construct FlatIndex with vector dimension",
        "add": "Add matrix of vectors to index",
        "query": "Query k-NN for a (dim,) vector; returns 1D (indices, distances)",
        "batch_query": "Query k-NN for each row; returns (indices, distances) arrays of shape "
        "(num_queries, k), padded with -1 / inf",
        "size": "Get number of indexed vectors",
        "dim": "Get vector dimension",
    }
    for name, doc in docs.items():
        assert getattr(ombrik.FlatIndex, name).__doc__.splitlines()[-1] == doc


# The batch path: blocked matrix-product filter, whose rows must equal single queries.


@pytest.mark.parametrize("k", [1, 10, 100, 4999, 5000, 5003])
def test_dim128_against_single_queries(rng, threads, k):
    data = rng.standard_normal((5000, 128)).astype(np.float32)
    queries = np.concatenate([rng.standard_normal((150, 128)), data[:30]]).astype(np.float32)
    assert_rows_equal_queries(filled(data), queries, k)


@pytest.mark.parametrize("offset", [0.0, 1e3, 1e5, 1e7])
def test_near_ties_under_a_large_offset(rng, offset):
    """Distances of a few units between vectors of norm up to ~1e8: the norm expansion alone
    cannot tell them apart, let alone order them."""
    data = (offset + rng.integers(-3, 4, size=(3000, 16))).astype(np.float32)
    data[1000:1500] = data[:500]  # exact duplicates at larger ids
    queries = (offset + rng.integers(-3, 4, size=(80, 16))).astype(np.float32)
    index = filled(data)
    for k in [1, 10, 100, 700]:
        assert_rows_equal_queries(index, queries, k)


def test_vectors_of_very_different_norms(rng):
    scales = 2.0 ** rng.integers(-50, 51, size=(2000, 1))
    data = (rng.standard_normal((2000, 24)) * scales).astype(np.float32)
    queries = (rng.standard_normal((100, 24)) * 2.0 ** rng.integers(-50, 51, size=(100, 1)))
    assert_rows_equal_queries(filled(data), queries.astype(np.float32), 10)


def test_nan_and_inf_rows(rng, threads):
    data = rng.standard_normal((1200, 9)).astype(np.float32)
    data[[0, 7, 300, 1199], 4] = np.nan
    data[[1, 500]] = np.inf
    data[2, 0] = 1e30  # its square overflows
    queries = rng.standard_normal((40, 9)).astype(np.float32)
    queries[0] = np.nan
    queries[1, 3] = np.nan
    queries[2, 5] = np.inf
    queries[3] = data[2]
    index = filled(data)
    for k in [1, 10, 100, 1199, 1300]:
        assert_rows_equal_queries(index, queries, k)


@pytest.mark.parametrize("rows", [0, 1, 3, 4, 9, 257])
def test_batch_sizes(rng, threads, rows):
    data = rng.integers(-4, 5, size=(2500, 5)).astype(np.float32)
    queries = rng.integers(-4, 5, size=(rows, 5)).astype(np.float32)
    assert_rows_equal_queries(filled(data), queries, 10)


def float_arrays(shape, elements):
    return hnp.arrays(np.float32, shape, elements=elements)


@st.composite
def problems(draw):
    dim = draw(st.integers(0, 20))
    n = draw(st.integers(0, 400))
    rows = draw(st.integers(0, 40))
    kind = draw(st.sampled_from(["ties", "floats", "wide"]))
    if kind == "ties":
        elements = st.integers(-2, 2).map(float)
    elif kind == "floats":
        elements = st.floats(-10, 10, width=32)
    else:
        elements = st.floats(width=32, allow_nan=True, allow_infinity=True)
    data = draw(float_arrays((n, dim), elements))
    # Queries often repeat stored vectors, so exact ties at distance 0 are common.
    queries = draw(float_arrays((rows, dim), elements))
    if n and rows and draw(st.booleans()):
        picks = draw(st.lists(st.integers(0, n - 1), min_size=rows, max_size=rows))
        queries = data[picks].copy()
    k = draw(st.integers(0, n + 3))
    threads = draw(st.sampled_from([1, 2, 8]))
    return data, queries, k, threads


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(problems())
def test_any_input_batch_equals_single(problem):
    data, queries, k, threads = problem
    ombrik.set_num_threads(threads)
    try:
        assert_rows_equal_queries(filled(data), queries, k)
    finally:
        ombrik.set_num_threads(0)
