"""Property tests over the whole module: random shapes, dtypes, layouts, k, NaN and infinity.

Every call either gives what a NumPy reference gives (within float32 rounding) or raises the
documented exception, and after a failed call the object answers exactly as before.
"""

import math
import os

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import ombrik

RTOL, ATOL = 1e-5, 1e-6
SPECIALS = [math.nan, math.inf, -math.inf]
NLIST = 100

# Finite values in [-100, 100] with no magnitude below 1e-3 (so float32 and float64 agree on which
# norms count as zero), and small integers so that distances tie often.
FINITE = st.one_of(
    st.integers(-3, 3).map(float),
    st.floats(-100, 100, width=32).map(lambda x: x if abs(x) >= 1e-3 else 0.0),
)

# Arrays the binding converts to float32 (a temporary copy) and arrays it rejects.
CONVERTED = [np.float32, np.float64, np.float16, np.int32, np.int64, np.uint8, np.bool_]
REJECTED = [np.complex64, object]
LAYOUTS = ["c", "fortran", "strided", "reversed", "readonly"]

# Counts beyond any index, up to the largest unsigned 64-bit value.
HUGE_K = [2**40, 2**61, 2**63 - 1, 2**63, 2**64 - 1]


@st.composite
def float_arrays(draw, shape):
    """float32 values of the given shape; sometimes a few of them NaN or infinite."""
    a = draw(hnp.arrays(np.float32, shape, elements=FINITE))
    if a.size and draw(st.integers(0, 3)) == 0:
        for _ in range(draw(st.integers(1, 3))):
            a.flat[draw(st.integers(0, a.size - 1))] = draw(st.sampled_from(SPECIALS))
    return a


@st.composite
def presented(draw, values, dtypes=CONVERTED):
    """The values as some dtype and memory layout a caller may pass, and the float32 C-contiguous
    array the module then sees (None when the binding rejects the dtype)."""
    dtype = draw(st.sampled_from(dtypes))
    if dtype in (np.int32, np.int64, np.uint8, np.bool_):
        low = 0 if dtype in (np.uint8, np.bool_) else -100
        values = np.clip(np.nan_to_num(values, posinf=100, neginf=-100), low, 100).round()
    a = values.astype(dtype)
    layout = draw(st.sampled_from(LAYOUTS))
    if layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "strided":
        wide = np.zeros((a.shape[0] * 2,) + tuple(2 * s for s in a.shape[1:]), dtype=a.dtype)
        index = (slice(None, None, 2),) * a.ndim
        wide[index] = a
        a = wide[index]
    elif layout == "reversed":
        a = a[::-1].copy()[::-1]
    elif layout == "readonly":
        a = a.copy()
        a.flags.writeable = False
    seen = None if dtype in REJECTED else np.ascontiguousarray(a, dtype=np.float32)
    return a, seen


def rows_and_cols(max_rows=12, max_cols=12):
    return st.tuples(st.integers(0, max_rows), st.integers(1, max_cols))


# ---------------------------------------------------------------------------------------------
# Free functions


@np.errstate(all="ignore")
def reference_l2(a, b):
    return ((a.astype(np.float64) - b.astype(np.float64)) ** 2).sum(axis=1)


def reference_cosine(a, b):
    a, b = a.astype(np.float64), b.astype(np.float64)
    with np.errstate(all="ignore"):
        dot, na, nb = (a * b).sum(1), (a * a).sum(1), (b * b).sum(1)
        denom = np.sqrt(na) * np.sqrt(nb)
        return np.where(denom < 1e-10, 1.0, 1.0 - dot / denom)


@given(shape=rows_and_cols(), other=rows_and_cols(), same=st.booleans(), data=st.data())
def test_rowwise_distances(shape, other, same, data):
    b_shape = shape if same else other
    a, a_seen = data.draw(presented(data.draw(float_arrays(shape))))
    b, b_seen = data.draw(presented(data.draw(float_arrays(b_shape)), CONVERTED + REJECTED))
    for fn, reference, atol in [
        (ombrik.l2_distance, reference_l2, ATOL),
        (ombrik.cosine_distance, reference_cosine, 2e-5),
    ]:
        if b_seen is None:
            with pytest.raises(TypeError):
                fn(a, b)
        elif a_seen.shape != b_seen.shape:
            with pytest.raises(ValueError, match="^a and b must have the same shape$"):
                fn(a, b)
        else:
            got = fn(a, b)
            assert got.dtype == np.float32 and got.shape == (a_seen.shape[0],)
            np.testing.assert_allclose(
                got, reference(a_seen, b_seen), rtol=RTOL, atol=atol, equal_nan=True
            )


@given(bad=st.sampled_from([None, [[1.0, 2.0]], np.zeros(3, np.float32), np.zeros((1, 2, 3))]))
def test_rowwise_distances_reject_what_is_no_matrix(bad):
    ok = np.zeros((1, 2), np.float32)
    for fn in (ombrik.l2_distance, ombrik.cosine_distance):
        for args in [(bad, ok), (ok, bad)]:
            with pytest.raises(TypeError):
                fn(*args)


@given(n=st.one_of(st.integers(0, 8), st.sampled_from([2**32, 2**64 - 1])))
def test_thread_setting_round_trips(n):
    ombrik.set_num_threads(n)
    expected = n if n else (os.cpu_count() or 1)
    assert ombrik.num_threads() == expected
    for bad in [-1, 2**64, 1.0, None, "2"]:
        with pytest.raises(TypeError):
            ombrik.set_num_threads(bad)
    assert ombrik.num_threads() == expected


# ---------------------------------------------------------------------------------------------
# Indexes: a model of what each kind must answer


def training_rows(dim):
    return (np.random.default_rng(dim).standard_normal((NLIST, dim)) * 10).astype(np.float32)


class Model:
    """An index of some kind and the float32 rows it was given, with the rule for which stored
    rows may appear in a result:

    - all: every row (FlatIndex, and RefineIndex over one).
    - finite: rows at a finite distance (IVF without PQ scans every list exactly, and never
      returns a NaN or infinite score).
    - pq: every row when the PQ scores are finite (ADC needs a finite query); approximate, so
      only the shape of the answer is checked.
    - refine-pq: re-ranked PQ candidates; k_factor is large enough to fetch every row.

    A GraphIndex may return every row. At its widest search it ranks them all exactly, as
    FlatIndex does; at a narrow width (narrow-graph) it still returns min(k, rows) rows, at
    their exact distances and in order, but may leave out nearer ones.
    """

    def __init__(self, kind, dim, draw):
        self.kind, self.dim = kind, dim
        self.rows = np.zeros((0, dim), np.float32)
        pq = None
        if kind in ("ivf-pq", "refine-ivf-pq"):
            m = draw(st.sampled_from([s for s in range(1, dim + 1) if dim % s == 0]))
            pq = (m, draw(st.integers(1, 16)), draw(st.sampled_from(list(ombrik.PQDistance))))
        self.pq_distance = pq[2] if pq else None
        if kind == "flat":
            self.index = ombrik.FlatIndex(dim)
        elif kind == "make-flat":
            opts = ombrik.IndexOptions()
            opts.capacity = draw(st.integers(0, 64))
            self.index = ombrik.make_index(ombrik.IndexType.Flat, dim, opts)
        elif kind == "refine-flat":
            # The wrapper is the only reference to its base.
            self.index = ombrik.RefineIndex(ombrik.FlatIndex(dim), draw(st.integers(1, 4)))
        elif kind == "graph":
            self.index = ombrik.GraphIndex(dim, draw(st.integers(1, 8)), draw(st.integers(1, 16)))
            self.index.search_width = 2**20
        elif kind == "narrow-graph":
            opts = ombrik.IndexOptions()
            opts.degree, opts.build_width = draw(st.integers(1, 8)), draw(st.integers(1, 16))
            opts.search_width = draw(st.integers(1, 4))
            self.index = ombrik.make_index(ombrik.IndexType.Graph, dim, opts)
        else:
            base = self.trained_ivf(pq, made=kind == "make-ivf")
            if kind == "refine-ivf":
                self.index = ombrik.RefineIndex(base, draw(st.integers(1, 4)))
            elif kind == "refine-ivf-pq":
                self.index = ombrik.RefineIndex(base, 1000)
            else:
                self.index = base
        assert isinstance(self.index, ombrik.Index)

    def trained_ivf(self, pq, made):
        if made:
            opts = ombrik.IndexOptions()
            opts.nprobe = NLIST
            index = ombrik.make_index(ombrik.IndexType.IVF, self.dim, opts)
            assert type(index) is ombrik.IVFIndex
        else:
            index = ombrik.IVFIndex(self.dim, NLIST, NLIST)
        if pq:
            index.enable_pq(pq[0], pq[1])
            index.pq_distance = pq[2]
        index.train(training_rows(self.dim), max_iters=3, seed=7)
        return index

    @property
    def approximate(self):
        return self.kind == "ivf-pq"

    @property
    def complete(self):
        """Whether no row left out of an answer is nearer than the farthest it returns."""
        return self.kind != "narrow-graph"

    def eligible(self, query, ref):
        if self.kind in ("flat", "make-flat", "refine-flat", "graph", "narrow-graph"):
            return np.ones(len(ref), bool)
        if self.kind in ("ivf", "make-ivf", "refine-ivf"):
            return np.isfinite(ref)
        finite_scores = self.pq_distance == ombrik.PQDistance.SDC or np.isfinite(query).all()
        return np.full(len(ref), finite_scores)

    def snapshot(self):
        """Everything the index answers, to compare bit for bit across a failed call."""
        probe = np.linspace(-50, 50, 3 * self.dim, dtype=np.float32).reshape(3, self.dim)
        ids, dists = self.index.batch_query(probe, self.index.size() + 1)
        props = [self.index.size(), self.index.dim()]
        for name in ("nprobe", "pq_distance", "k_factor", "search_width"):
            props.append(getattr(self.index, name, None))
        return props, ids, dists

    def check_unchanged(self, before):
        props, ids, dists = self.snapshot()
        assert props == before[0]
        np.testing.assert_array_equal(ids, before[1])
        np.testing.assert_array_equal(dists, before[2])


@np.errstate(all="ignore")
def check_result(model, query, k, ids, dists):
    """ids and distances of one query, as the reference says they must be."""
    assert ids.dtype == np.int64 and dists.dtype == np.float32 and ids.shape == dists.shape
    ref = reference_l2(model.rows, query[None, :]) if len(model.rows) else np.zeros(0)
    eligible = model.eligible(query, ref)
    assert len(ids) == min(k, int(eligible.sum()))
    assert len(set(ids.tolist())) == len(ids)
    assert ((ids >= 0) & (ids < len(model.rows))).all()
    assert eligible[ids].all()
    if model.approximate:
        assert np.isfinite(dists).all() and (dists >= 0).all()
        assert (np.diff(dists) >= 0).all()
        return
    np.testing.assert_allclose(dists, ref[ids], rtol=RTOL, atol=ATOL, equal_nan=True)
    # Ascending (distance, id), NaN after every number.
    for j in range(1, len(ids)):
        a, b = dists[j - 1], dists[j]
        if np.isnan(a) or np.isnan(b):
            assert np.isnan(b) and (not np.isnan(a) or ids[j - 1] < ids[j])
        else:
            assert a < b or (a == b and ids[j - 1] < ids[j])
    if not model.complete:
        return
    # Nothing left out is nearer than the farthest returned (within rounding).
    left_out = eligible.copy()
    left_out[ids] = False
    if left_out.any() and len(ids):
        if np.isnan(dists).any():
            assert np.isnan(ref[left_out]).all()
        else:
            worst = ref[ids].max()
            if np.isfinite(worst):
                worst -= RTOL * worst + ATOL
            others = ref[left_out]
            others = others[~np.isnan(others)]
            assert (others >= worst).all()


def draw_k(draw, size):
    return draw(st.one_of(st.integers(0, size + 3), st.sampled_from(HUGE_K)))


def op_add(model, draw):
    rows = draw(st.integers(0, 15))
    cols = draw(st.one_of(st.just(model.dim), st.integers(1, model.dim + 2)))
    values = draw(float_arrays((rows, cols)))
    arr, seen = draw(presented(values, CONVERTED + REJECTED))
    if seen is None:
        return TypeError, None, lambda: model.index.add(arr)
    if cols != model.dim:
        message = "vector dimension does not match index dimension"
        return ValueError, message, lambda: model.index.add(arr)
    model.index.add(arr)
    model.rows = np.concatenate([model.rows, seen])
    return None


def op_query(model, draw):
    d = draw(st.one_of(st.just(model.dim), st.integers(0, model.dim + 2)))
    arr, seen = draw(presented(draw(float_arrays((d,)))))
    k = draw_k(draw, len(model.rows))
    if d != model.dim:
        message = "query dimension does not match index dimension"
        return ValueError, message, lambda: model.index.query(arr, k)
    if k > 2**63 - 1 and model.kind in ("ivf", "make-ivf", "ivf-pq"):
        # Room for 2k candidates cannot be reserved.
        return ValueError, "vector::reserve", lambda: model.index.query(arr, k)
    check_result(model, seen, k, *model.index.query(arr, k))
    return None


def op_batch_query(model, draw):
    rows = draw(st.integers(0, 6))
    d = draw(st.one_of(st.just(model.dim), st.integers(0, model.dim + 2)))
    arr, seen = draw(presented(draw(float_arrays((rows, d)))))
    # No k between the sizes that fit in memory and those the length check refuses: a padded
    # result of terabytes would only test the machine's allocator.
    k = draw(st.one_of(st.integers(0, len(model.rows) + 3), st.sampled_from(HUGE_K[1:])))
    call = lambda: model.index.batch_query(arr, k)  # noqa: E731
    if d != model.dim:
        return ValueError, "query dimension does not match index dimension", call
    if rows and k > 2**63 - 1 and model.kind in ("ivf", "make-ivf", "ivf-pq"):
        return ValueError, "vector::reserve", call
    if k > 2**60 - 1 or rows * k > 2**60 - 1:
        return ValueError, "cannot create std::vector larger than max_size()", call
    ids, dists = call()
    assert ids.shape == dists.shape == (rows, k)
    for r in range(rows):
        single_ids, single_dists = model.index.query(arr[r], k)
        m = len(single_ids)
        # Bit for bit the single query, padded with -1 and +infinity.
        np.testing.assert_array_equal(ids[r, :m], single_ids)
        np.testing.assert_array_equal(dists[r, :m], single_dists)
        assert (ids[r, m:] == -1).all() and (dists[r, m:] == np.inf).all()
        check_result(model, seen[r], k, single_ids, single_dists)
    return None


def op_threads(model, draw):
    ombrik.set_num_threads(draw(st.sampled_from([0, 1, 2, 3, 8])))
    return None


def op_misuse(model, draw):
    """A call the module must refuse, with what it raises."""
    index, dim = model.index, model.dim
    ok_matrix, ok_vector = np.zeros((1, dim), np.float32), np.zeros(dim, np.float32)
    calls = [
        (TypeError, None, lambda: index.add(None)),
        (TypeError, None, lambda: index.add([[0.0] * dim])),
        (TypeError, None, lambda: index.add(ok_vector)),
        (TypeError, None, lambda: index.add(ok_matrix[None])),
        (TypeError, None, lambda: index.query(ok_matrix, 1)),
        (TypeError, None, lambda: index.query(ok_vector, -1)),
        (TypeError, None, lambda: index.query(ok_vector, 1.5)),
        (TypeError, None, lambda: index.query(ok_vector, None)),
        (TypeError, None, lambda: index.batch_query(ok_vector, 1)),
        (TypeError, None, lambda: index.batch_query(ok_matrix, 2**64)),
    ]
    if isinstance(index, ombrik.IVFIndex):
        trained_msg = (
            "train() cannot be called after add()" if len(model.rows) else
            "train() has already been called"
        )
        calls += [
            (RuntimeError, trained_msg, lambda: index.train(training_rows(dim))),
            (RuntimeError, "enable_pq must be called before train()/add()",
             lambda: index.enable_pq(1)),
            (ValueError, "nprobe must be in [1, nlist]", lambda: setattr(index, "nprobe", 0)),
            (ValueError, "nprobe must be in [1, nlist]",
             lambda: setattr(index, "nprobe", NLIST + 1)),
            (TypeError, None, lambda: setattr(index, "nprobe", -1)),
            (TypeError, None, lambda: setattr(index, "pq_distance", 1)),
        ]
    if isinstance(index, ombrik.GraphIndex):
        message = "search_width must be between 1 and 1048576"
        calls += [
            (ValueError, message, lambda: setattr(index, "search_width", 0)),
            (ValueError, message, lambda: setattr(index, "search_width", 2**20 + 1)),
            (TypeError, None, lambda: setattr(index, "search_width", 2.0)),
            (AttributeError, None, lambda: setattr(index, "degree", 4)),
        ]
    if isinstance(index, ombrik.RefineIndex):
        calls += [
            (ValueError, "k_factor must be >= 1", lambda: setattr(index, "k_factor", 0)),
            (TypeError, None, lambda: setattr(index, "k_factor", None)),
        ]
    return draw(st.sampled_from(calls))


OPERATIONS = {
    "add": op_add,
    "query": op_query,
    "batch_query": op_batch_query,
    "threads": op_threads,
    "misuse": op_misuse,
}
KINDS = ["flat", "make-flat", "refine-flat", "ivf", "make-ivf", "ivf-pq", "refine-ivf",
         "refine-ivf-pq", "graph", "narrow-graph"]


@given(
    kind=st.sampled_from(KINDS),
    dim=st.one_of(st.just(1), st.integers(1, 12)),
    data=st.data(),
)
def test_index_calls(kind, dim, data):
    model = Model(kind, dim, data.draw)
    steps = data.draw(st.lists(st.sampled_from(sorted(OPERATIONS)), min_size=1, max_size=8))
    for name in steps:
        note(f"{name} with {len(model.rows)} rows stored")
        failure = OPERATIONS[name](model, data.draw)
        if failure is None:
            assert model.index.size() == len(model.rows)
            continue
        error, message, call = failure
        before = model.snapshot()
        with pytest.raises(error) as raised:
            call()
        if message is not None:
            assert str(raised.value) == message
        model.check_unchanged(before)


# ---------------------------------------------------------------------------------------------
# PQCodebook


def codebook_case():
    return st.integers(1, 12).flatmap(
        lambda dim: st.tuples(
            st.just(dim),
            st.sampled_from([m for m in range(1, dim + 1) if dim % m == 0]),
            st.integers(1, 16),
        )
    )


def reference_adc_table(vec, centroids, m, k):
    """Squared distance from each slice to each centroid; zero centroids before training."""
    slices = vec.astype(np.float64).reshape(m, 1, -1)
    return ((slices - centroids.reshape(m, k, -1)) ** 2).sum(axis=2).ravel()


def same_float(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@np.errstate(all="ignore")
def adc_sum(table, code, k):
    s = np.float32(0)
    for m, c in enumerate(code):
        s = np.float32(s + table[m * k + c])
    return s


@given(case=codebook_case(), trained=st.booleans(), data=st.data())
def test_codebook_calls(case, trained, data):
    dim, m, k = case
    pq = ombrik.PQCodebook(dim, m, k)
    assert (pq.dim(), pq.num_subspaces(), pq.centroids_per_subspace()) == (dim, m, k)
    if trained:
        rows = data.draw(st.integers(0, 40))
        values = data.draw(float_arrays((rows, dim)))
        arr, seen = data.draw(presented(values))
        if rows < k:
            with pytest.raises(ValueError, match="at least centroids_per_subspace_ vectors$"):
                pq.train(arr, max_iters=3, seed=1)
            trained = False
        elif not np.isfinite(seen).all():
            first = int(np.flatnonzero(~np.isfinite(seen).all(axis=1))[0])
            with pytest.raises(ValueError, match=f"^training data holds NaN or infinity in row {first}$"):
                pq.train(arr, max_iters=3, seed=1)
            trained = False
        else:
            pq.train(arr, max_iters=3, seed=data.draw(st.none() | st.integers(0, 2**32 - 1)))
    vec, seen = data.draw(presented(data.draw(float_arrays((dim,)))))
    table = pq.compute_adc_table(vec)
    assert table.dtype == np.float32 and table.shape == (m * k,)
    code = pq.encode(vec)
    assert code.dtype == np.uint8 and code.shape == (m,) and (code < k).all()
    # encode picks, per subspace, the first smallest table entry (0 when none is a number).
    for s in range(m):
        row = np.where(np.isnan(table[s * k:(s + 1) * k]), np.inf, table[s * k:(s + 1) * k])
        assert code[s] == (np.argmin(row) if row.min() < np.inf else 0)
    if not trained:
        np.testing.assert_allclose(
            table, reference_adc_table(seen, np.zeros(k * dim), m, k), rtol=RTOL, atol=ATOL,
            equal_nan=True,
        )
    assert same_float(pq.distance_adc(table, code), adc_sum(table, code, k))

    # Any code byte, any length: a number, or the documented refusal; never a read past a table.
    other = data.draw(hnp.arrays(np.uint8, st.integers(0, m + 1)))
    other_table = data.draw(float_arrays((data.draw(st.sampled_from([m * k, m * k + 1, 0])),)))
    if len(other_table) != m * k:
        with pytest.raises(ValueError, match="^table must come from compute_adc_table$"):
            pq.distance_adc(other_table, other)
    elif len(other) != m:
        with pytest.raises(ValueError, match="^code length must equal num_subspaces$"):
            pq.distance_adc(other_table, other)
    elif (other >= k).any():
        with pytest.raises(ValueError, match="^code values must be below centroids_per_subspace$"):
            pq.distance_adc(other_table, other)
    else:
        assert same_float(pq.distance_adc(other_table, other), adc_sum(other_table, other, k))

    if len(other) != m:
        with pytest.raises(ValueError, match="^code length must equal num_subspaces$"):
            pq.distance_sdc(code, other)
    elif not trained:
        with pytest.raises(RuntimeError, match="train"):
            pq.distance_sdc(code, other)
    elif (other >= k).any():
        with pytest.raises(ValueError, match="^code values must be below centroids_per_subspace$"):
            pq.distance_sdc(other, code)
    else:
        d = pq.distance_sdc(code, other)
        assert d == pq.distance_sdc(other, code) and d >= 0
        assert pq.distance_sdc(other, other) == 0.0
    # A failed call changed nothing.
    np.testing.assert_array_equal(pq.compute_adc_table(vec), table)


@given(
    dim=st.integers(1, 8),
    nlist=st.one_of(st.integers(0, 99), st.integers(65536, 2**64 - 1), st.just(NLIST)),
    data=st.data(),
)
def test_ivf_training_on_any_data(dim, nlist, data):
    """Training on any values either works, leaving an index whose answers are well formed, or
    is refused as documented (too few rows; NaN or infinity anywhere) and may then be tried again.
    Rows holding NaN or infinity can still be added."""
    if nlist != NLIST:
        with pytest.raises(ValueError, match=r"^nlist must be in \[100, 65535\]$"):
            ombrik.IVFIndex(dim, nlist)
        return
    index = ombrik.IVFIndex(dim, NLIST, data.draw(st.integers(1, 2 * NLIST)))
    pq = data.draw(st.none() | st.integers(1, 16))
    if pq is not None:
        index.enable_pq(1, pq)
    rows = data.draw(st.sampled_from([0, NLIST - 1, NLIST, NLIST + 7]))
    arr, seen = data.draw(presented(data.draw(float_arrays((rows, dim)))))
    if rows < NLIST:
        with pytest.raises(ValueError, match="^training set must have at least nlist vectors$"):
            index.train(arr, max_iters=2)
        arr, seen = training_rows(dim), training_rows(dim)
    elif not np.isfinite(seen).all():
        first = int(np.flatnonzero(~np.isfinite(seen).all(axis=1))[0])
        with pytest.raises(ValueError, match=f"^training data holds NaN or infinity in row {first}$"):
            index.train(arr, max_iters=2)
        arr = training_rows(dim)
    index.train(arr, max_iters=data.draw(st.integers(0, 3)), seed=3)
    index.add(seen)
    queries = data.draw(float_arrays((3, dim)))
    ids, dists = index.batch_query(queries, 5)
    assert ((ids >= -1) & (ids < len(seen))).all()
    assert not np.isnan(dists).any()
    assert index.size() == len(seen)
