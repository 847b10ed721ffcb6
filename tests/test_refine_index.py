"""RefineIndex and the factory from Python: keep-alive, exact re-ranking, errors and types."""

import gc
import sys

import numpy as np
import pytest

import ombrik
from ombrik import FlatIndex, IndexOptions, IndexType, IVFIndex, RefineIndex, make_index

DIM = 16


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((150, DIM)).astype(np.float32) * 3
    base = centres[rng.integers(0, 150, 4000)] + rng.standard_normal((4000, DIM)).astype(
        np.float32
    )
    queries = centres[rng.integers(0, 150, 50)] + rng.standard_normal((50, DIM)).astype(
        np.float32
    )
    return base.astype(np.float32), queries.astype(np.float32)


def ivf_pq(train, nprobe=8):
    index = IVFIndex(DIM, 100, nprobe)
    index.enable_pq(4, 32)
    index.train(train, max_iters=10, seed=3)
    return index


def exact_ids(base, queries, k):
    d = ((queries[:, None, :].astype(np.float64) - base[None]) ** 2).sum(-1)
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)])


def test_defaults():
    wrapper = RefineIndex(FlatIndex(4))
    assert (wrapper.k_factor, wrapper.size(), wrapper.dim()) == (10, 0, 4)
    assert isinstance(wrapper, ombrik.Index)


def test_construction_errors():
    full = FlatIndex(4)
    full.add(np.ones((1, 4), np.float32))
    for k_factor in (0, 3):
        with pytest.raises(ValueError, match="^base index must be empty$"):
            RefineIndex(full, k_factor)
    with pytest.raises(ValueError, match="^k_factor must be >= 1$"):
        RefineIndex(FlatIndex(4), 0)
    for bad in (None, 3, np.zeros(4)):
        with pytest.raises(TypeError):
            RefineIndex(bad)


def _emptied(index, data, ids=None):
    """index after holding three vectors and losing them again."""
    if ids is None:
        index.add(data[:3])
    else:
        index.add_with_ids(data[:3], ids)
    index.remove_ids([0, 1, 2] if ids is None else ids)
    return index


def _trained_ivf(data):
    index = ombrik.IVFIndex(DIM, 100, 4)
    index.train(data, max_iters=2, seed=1)
    return index


USED_BASES = {
    "flat, positions issued": lambda d: _emptied(FlatIndex(DIM), d),
    "flat, caller ids taken": lambda d: _emptied(FlatIndex(DIM), d, [7, 8, 9]),
    "ivf, positions issued": lambda d: _emptied(_trained_ivf(d), d),
    "wrapper, positions issued": lambda d: _emptied(RefineIndex(FlatIndex(DIM)), d),
}


@pytest.mark.parametrize("make", USED_BASES.values(), ids=USED_BASES)
def test_a_base_that_held_vectors_is_refused(data, make):
    # Its ids would continue where it stopped while the wrapper's start at 0: every answer
    # would name another vector.
    base = make(data[0])
    assert base.size() == 0
    with pytest.raises(ValueError, match="never have held vectors"):
        RefineIndex(base)
    fresh = RefineIndex(FlatIndex(DIM))
    fresh.add(data[0][:3])
    assert fresh.query(data[0][1], 1)[0].tolist() == [1]


def test_k_factor_property():
    wrapper = RefineIndex(FlatIndex(4), 5)
    with pytest.raises(ValueError, match="^k_factor must be >= 1$"):
        wrapper.k_factor = 0
    assert wrapper.k_factor == 5
    wrapper.k_factor = 3
    assert wrapper.k_factor == 3


def test_base_stays_alive_through_the_wrapper(data):
    base_vectors, queries = data
    base = FlatIndex(DIM)
    refs = sys.getrefcount(base)
    wrapper = RefineIndex(base)
    assert sys.getrefcount(base) == refs + 1  # the wrapper holds the base
    del base
    gc.collect()
    wrapper.add(base_vectors[:100])
    ids, dists = wrapper.query(queries[0], 5)
    assert len(ids) == 5 and (np.diff(dists) >= 0).all()
    with pytest.raises(ValueError):
        RefineIndex(FlatIndex(DIM), 0)  # a failed construction holds nothing


def test_adds_reach_base_and_wrapper(data):
    base_vectors, _ = data
    base = FlatIndex(DIM)
    wrapper = RefineIndex(base)
    wrapper.add(base_vectors[:30])
    wrapper.add(base_vectors[30:31])
    assert wrapper.size() == base.size() == 31
    with pytest.raises(ValueError, match="^vector dimension does not match index dimension$"):
        wrapper.add(np.zeros((2, DIM + 1), np.float32))
    assert wrapper.size() == base.size() == 31


def test_untrained_base_changes_nothing(data):
    wrapper = RefineIndex(IVFIndex(DIM, 100))
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        wrapper.add(data[0][:10])
    assert wrapper.size() == 0


def test_over_flat_equals_flat(data, threads):
    base_vectors, queries = data
    base = FlatIndex(DIM)
    wrapper = RefineIndex(base, 2)
    wrapper.add(base_vectors)
    for k in (1, 10, 100):
        a = wrapper.batch_query(queries, k)
        b = base.batch_query(queries, k)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])


def test_over_ivf_pq_distances_are_exact_and_recall_improves(data, threads):
    base_vectors, queries = data
    plain = ivf_pq(base_vectors)
    plain.add(base_vectors)
    wrapped_base = ivf_pq(base_vectors)
    wrapper = RefineIndex(wrapped_base, 10)
    wrapper.add(base_vectors)
    ids, dists = wrapper.batch_query(queries, 10)
    for row, q in enumerate(queries):
        exact = ((base_vectors[ids[row]].astype(np.float64) - q) ** 2).sum(1)
        np.testing.assert_allclose(dists[row], exact, rtol=1e-5, atol=1e-5)
        single = wrapper.query(q, 10)
        np.testing.assert_array_equal(single[0], ids[row])
        np.testing.assert_array_equal(single[1], dists[row])
    truth = exact_ids(base_vectors, queries, 10)
    assert recall(ids, truth) > recall(plain.batch_query(queries, 10)[0], truth) + 0.1


def test_k_factor_one_reorders_the_base_answer(data):
    base_vectors, queries = data
    base = ivf_pq(base_vectors)
    wrapper = RefineIndex(base, 1)
    wrapper.add(base_vectors)
    for q in queries[:10]:
        refined, _ = wrapper.query(q, 10)
        coarse, _ = base.query(q, 10)
        assert set(refined.tolist()) == set(coarse.tolist())


def test_vectors_added_to_the_base_directly_give_a_clear_error(data):
    base_vectors, queries = data
    base = FlatIndex(DIM)
    wrapper = RefineIndex(base)
    wrapper.add(base_vectors[:10])
    base.add(queries[:1])  # bypasses the wrapper's raw storage
    with pytest.raises(RuntimeError, match="through the RefineIndex"):
        wrapper.query(queries[0], 3)


def test_index_options_defaults_and_writes():
    opts = IndexOptions()
    assert (opts.capacity, opts.nlist, opts.nprobe, opts.pq_subspaces, opts.pq_centroids) == (
        1024,
        100,
        10,
        0,
        256,
    )
    opts.nlist = 5
    with pytest.raises(ValueError, match=r"^nlist must be in \[100, 65535\]$"):
        make_index(IndexType.IVF, 8, opts)
    for bad in (-1, 1.5, None):
        with pytest.raises(TypeError):
            opts.nprobe = bad
    assert opts.nprobe == 10


def test_make_index_returns_the_concrete_class(data):
    flat = make_index(IndexType.Flat, 4)
    assert type(flat) is FlatIndex and (flat.dim(), flat.size()) == (4, 0)
    ivf = make_index(IndexType.IVF, DIM)
    assert type(ivf) is IVFIndex and ivf.nprobe == 10
    with pytest.raises(RuntimeError, match=r"^train\(\) has not be run yet$"):
        ivf.add(data[0][:5])
    ivf.train(data[0], max_iters=5, seed=1)
    ivf.add(data[0][:5])
    assert ivf.size() == 5
    with pytest.raises(TypeError):
        make_index(0, 4)


def test_make_index_with_pq():
    opts = IndexOptions()
    opts.pq_subspaces = 4
    pq = make_index(IndexType.IVF, 8, opts)
    pq.enable_pq(2)  # still allowed before training
    opts.pq_subspaces = 3
    with pytest.raises(ValueError, match="^dim must be divisible by num_subspaces$"):
        make_index(IndexType.IVF, 8, opts)
    opts.pq_subspaces = 3
    opts.nlist = 7
    flat = make_index(IndexType.Flat, 8, opts)  # IVF fields are ignored
    assert type(flat) is FlatIndex


def test_wrapper_over_a_factory_index(data):
    base_vectors, queries = data
    wrapper = RefineIndex(make_index(IndexType.Flat, DIM))
    gc.collect()
    wrapper.add(base_vectors[:50])
    assert len(wrapper.query(queries[0], 5)[0]) == 5


def test_make_index_without_options_starts_from_fresh_defaults():
    # Whatever the function exposes as its default must not carry over between calls.
    defaults = [d for sig in getattr(make_index, "__nb_signature__", ()) for d in sig[2]]
    for d in defaults:
        if isinstance(d, IndexOptions):
            d.nprobe = 3
            d.nlist = 5
    ivf = make_index(IndexType.IVF, 8)
    assert ivf.nprobe == 10
    opts = IndexOptions()
    opts.nprobe = 20
    assert make_index(IndexType.IVF, 8, opts).nprobe == 20
    assert make_index(IndexType.IVF, 8).nprobe == 10
    assert make_index(IndexType.IVF, 8, None).nprobe == 10


@pytest.mark.parametrize("cls", [FlatIndex, IVFIndex, RefineIndex, ombrik.GraphIndex, ombrik.PQCodebook])
def test_classes_carry_their_constructor_docstring(cls):
    assert cls.__doc__ and cls.__init__.__doc__.endswith(cls.__doc__)
