"""PQCodebook as a user drives it: construction, training, encoding, ADC and SDC distances."""

import numpy as np
import pytest

import ombrik

DIM, M, K = 16, 4, 32


@pytest.fixture(scope="module")
def data():
    return np.random.default_rng(7).standard_normal((2000, DIM), dtype=np.float32)


@pytest.fixture(scope="module")
def trained(data):
    pq = ombrik.PQCodebook(DIM, M, K)
    pq.train(data, max_iters=10, seed=42)
    return pq


def float32_sum(values):
    """Float32 sum in order, one rounding per addition."""
    s = np.float32(0)
    for v in values:
        s = np.float32(s + np.float32(v))
    return float(s)


def test_members_docstrings_and_defaults():
    members = [
        "__init__", "train", "encode", "compute_adc_table", "distance_adc", "distance_sdc",
        "dim", "num_subspaces", "centroids_per_subspace",
    ]
    assert [n for n in vars(ombrik.PQCodebook) if n in members] == members
    assert ombrik.PQCodebook.__mro__ == (ombrik.PQCodebook, object)
    docs = {
        "__init__": "Construct a PQ codebook; dim must be divisible by num_subspaces",
        "train": "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table",
        "encode": "Encode a (dim,) vector into num_subspaces uint8 codes",
        "compute_adc_table":
            "Distances from each query slice to every centroid; reuse across many codes",
        "distance_adc": "Approximate squared L2 between the table's query and a code",
        "distance_sdc": "Approximate squared L2 between two codes via the precomputed SDC table",
    }
    for name, doc in docs.items():
        assert getattr(ombrik.PQCodebook, name).__doc__.endswith("\n\n" + doc), name
    pq = ombrik.PQCodebook(8, 2)
    assert (pq.dim(), pq.num_subspaces(), pq.centroids_per_subspace()) == (8, 2, 256)
    pq = ombrik.PQCodebook(dim=12, num_subspaces=3, centroids_per_subspace=1)
    assert (pq.dim(), pq.num_subspaces(), pq.centroids_per_subspace()) == (12, 3, 1)


@pytest.mark.parametrize("args, message", [
    ((10, 3), "dim must be divisible by num_subspaces"),
    ((10, 3, 0), "dim must be divisible by num_subspaces"),
    ((8, 2, 0), "centroids_per_subspace must be in [1, 256]"),
    ((8, 2, 257), "centroids_per_subspace must be in [1, 256]"),
    ((8, 0), "num_subspaces must be at least 1"),
])
def test_construction_rejects_bad_sizes(args, message):
    with pytest.raises(ValueError) as info:
        ombrik.PQCodebook(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(-8, 2), (8, 2.0), (8, None), (8, 2, -1)])
def test_construction_rejects_non_counts(args):
    with pytest.raises(TypeError):
        ombrik.PQCodebook(*args)


def test_untrained_codebook_works_on_zero_centroids():
    pq = ombrik.PQCodebook(6, 3, 4)
    x = np.array([1, 2, 3, -1, 0.5, 0], dtype=np.float32)
    assert pq.encode(x).tolist() == [0, 0, 0]
    slices = (x.reshape(3, 2) ** 2).sum(axis=1)
    np.testing.assert_array_equal(pq.compute_adc_table(x), np.repeat(slices, 4))
    with pytest.raises(RuntimeError, match="train"):
        pq.distance_sdc(np.zeros(3, np.uint8), np.zeros(3, np.uint8))


def test_train_checks_shapes_and_size(data):
    pq = ombrik.PQCodebook(8, 2, 16)
    with pytest.raises(ValueError) as info:
        pq.train(np.zeros((1000, 7), np.float32))
    assert str(info.value) == "training vector dimension does not match codebook dimension"
    with pytest.raises(ValueError) as info:
        pq.train(data[:15, :8].copy(), seed=1)
    assert str(info.value) == "training set must have at least centroids_per_subspace_ vectors"
    assert pq.encode(data[0, :8]).tolist() == [0, 0]  # still untrained
    pq.train(data[:16, :8].copy(), seed=1)  # exactly K rows is enough
    with pytest.raises(TypeError):
        pq.train(data[0, :8])  # one dimension where two are required


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_training_refuses_non_finite_rows(bad, data, trained):
    """A NaN or infinite coordinate would become a NaN or infinite centroid of its subspace: the
    sample is refused, naming its first such row, and the codebook keeps what it had. Encoding
    such a vector is still allowed."""
    sample = data[:500].copy()
    sample[[33, 34, 400], [15, 0, 3]] = bad
    pq = ombrik.PQCodebook(DIM, M, K)
    pq.train(data, max_iters=10, seed=42)
    with pytest.raises(ValueError, match="^training data holds NaN or infinity in row 33$"):
        pq.train(sample, max_iters=10, seed=42)
    assert pq.to_bytes() == trained.to_bytes()
    code = pq.encode(sample[33])
    assert code.shape == (M,) and (code < K).all()


@pytest.mark.parametrize("kwargs", [{"seed": 2**32}, {"seed": -1}, {"seed": 1.0},
                                    {"max_iters": -1}, {"max_iters": None}])
def test_train_rejects_bad_integers(data, kwargs):
    pq = ombrik.PQCodebook(DIM, M, K)
    with pytest.raises(TypeError):
        pq.train(data, **kwargs)


def fingerprint(pq, data):
    """Everything the trained centroids decide, as arrays that compare bit for bit."""
    codes = np.stack([pq.encode(row) for row in data[:200]])
    tables = np.stack([pq.compute_adc_table(row) for row in data[:5]])
    sdc = [pq.distance_sdc(codes[0], c) for c in codes]
    return codes, tables, np.array(sdc)


def test_seeded_training_is_the_same_on_every_thread_count(data, threads):
    ombrik.set_num_threads(1)
    reference = ombrik.PQCodebook(DIM, M, K)
    reference.train(data, 8, 4294967295)
    ombrik.set_num_threads(threads)
    for _ in range(2):
        pq = ombrik.PQCodebook(DIM, M, K)
        pq.train(data, 8, 4294967295)
        for got, want in zip(fingerprint(pq, data), fingerprint(reference, data)):
            np.testing.assert_array_equal(got, want)


def test_default_iterations_and_seeds(data):
    explicit = ombrik.PQCodebook(DIM, M, K)
    explicit.train(data, 25, 9)
    default = ombrik.PQCodebook(DIM, M, K)
    default.train(data, seed=np.uint32(9))
    for got, want in zip(fingerprint(default, data), fingerprint(explicit, data)):
        np.testing.assert_array_equal(got, want)
    other = ombrik.PQCodebook(DIM, M, K)
    other.train(data, 25, 10)
    unseeded = ombrik.PQCodebook(DIM, M, K)
    unseeded.train(data)
    for pq in (other, unseeded):
        assert not np.array_equal(pq.compute_adc_table(data[0]), explicit.compute_adc_table(data[0]))


def test_encode_and_adc_table(trained, data):
    for x in data[:50]:
        code = trained.encode(x)
        table = trained.compute_adc_table(x)
        assert code.dtype == np.uint8 and code.shape == (M,)
        assert table.dtype == np.float32 and table.shape == (M * K,)
        rows = table.reshape(M, K)
        np.testing.assert_array_equal(code, rows.argmin(axis=1))
        assert trained.distance_adc(table, code) == float32_sum(rows.min(axis=1))
    frozen = data[4].copy()
    frozen.setflags(write=False)  # read-only arrays are read in place
    np.testing.assert_array_equal(trained.encode(frozen), trained.encode(data[4]))
    # A float64 vector is converted; the result is that of its float32 copy.
    x64 = data[3].astype(np.float64)
    np.testing.assert_array_equal(trained.encode(x64), trained.encode(data[3]))


def recover_centroids(pq):
    """The (M, K, dim / M) centroids, read back from the ADC tables of the origin and the unit
    vectors: within the subspace of coordinate t, |e_t - c|^2 - |c|^2 = 1 - 2 c_t."""
    m, k, dim = pq.num_subspaces(), pq.centroids_per_subspace(), pq.dim()
    sd = dim // m
    origin = pq.compute_adc_table(np.zeros(dim, np.float32)).reshape(m, k).astype(np.float64)
    centroids = np.zeros((m, k, sd))
    for t in range(dim):
        e = np.zeros(dim, np.float32)
        e[t] = 1
        shifted = pq.compute_adc_table(e).reshape(m, k)[t // sd]
        centroids[t // sd, :, t % sd] = (1 - (shifted - origin[t // sd])) / 2
    return centroids


def test_adc_table_holds_squared_slice_distances(trained, data):
    centroids = recover_centroids(trained)
    for x in data[10:15]:
        slices = x.astype(np.float64).reshape(M, 1, DIM // M)
        expected = ((slices - centroids) ** 2).sum(axis=2).ravel()
        np.testing.assert_allclose(trained.compute_adc_table(x), expected, rtol=1e-4, atol=1e-5)


def test_distance_adc_checks(trained, data):
    table = trained.compute_adc_table(data[0])
    code = trained.encode(data[0])
    with pytest.raises(ValueError) as info:
        trained.distance_adc(np.append(table, 0), code[:-1])  # the table is checked first
    assert str(info.value) == "table must come from compute_adc_table"
    with pytest.raises(ValueError) as info:
        trained.distance_adc(table, code[:-1])
    assert str(info.value) == "code length must equal num_subspaces"
    high = code.copy()
    high[1] = K
    with pytest.raises(ValueError, match="below centroids_per_subspace"):
        trained.distance_adc(table, high)
    # Any float32 array of the right length serves as a table.
    arbitrary = np.arange(M * K, dtype=np.float32)
    assert trained.distance_adc(arbitrary, code) == float(sum(m * K + int(c) for m, c in enumerate(code)))
    with pytest.raises(TypeError):
        trained.distance_adc(table, code.astype(np.float32).reshape(M, 1))


def test_distance_sdc(trained, data):
    codes = [trained.encode(x) for x in data[:30]]
    for a in codes:
        assert trained.distance_sdc(a, a) == 0.0
        for b in codes[:5]:
            assert trained.distance_sdc(a, b) == trained.distance_sdc(b, a)
    # The distance between two codes sums the squared distances of their centroids.
    centroids = recover_centroids(trained)
    a, b = codes[0], codes[1]
    expected = sum(((centroids[m, a[m]] - centroids[m, b[m]]) ** 2).sum() for m in range(M))
    assert expected > 0
    assert trained.distance_sdc(a, b) == pytest.approx(expected, rel=1e-4)
    short = np.zeros(M - 1, np.uint8)
    for args in [(short, a), (a, short)]:
        with pytest.raises(ValueError) as info:
            trained.distance_sdc(*args)
        assert str(info.value) == "code length must equal num_subspaces"
    with pytest.raises(ValueError, match="below centroids_per_subspace"):
        trained.distance_sdc(a, np.full(M, K, np.uint8))


def test_full_byte_codebook(data):
    pq = ombrik.PQCodebook(DIM, 2, 256)
    pq.train(data, 3, 1)
    codes = np.stack([pq.encode(x) for x in data[:500]])
    assert codes.max() < 256 and len(np.unique(codes[:, 0])) > 100
    top = np.full(2, 255, np.uint8)
    assert pq.distance_sdc(top, top) == 0.0


def test_single_centroid_codebook(data):
    pq = ombrik.PQCodebook(DIM, M, 1)
    pq.train(data, 2, 3)
    mean = data.astype(np.float64).mean(axis=0)
    for x in data[:10]:
        code = pq.encode(x)
        assert code.tolist() == [0] * M
        assert pq.distance_sdc(code, code) == 0.0
        expected = ((x - mean) ** 2).sum()
        assert pq.distance_adc(pq.compute_adc_table(x), code) == pytest.approx(expected, rel=1e-4)


@pytest.mark.parametrize("method, message", [
    ("encode", "vector dimension does not match codebook dimension"),
    ("compute_adc_table", "query dimension does not match codebook dimension"),
])
@pytest.mark.parametrize("length", [DIM - 1, DIM + 1, 0])
def test_vector_length_checks(trained, method, message, length):
    with pytest.raises(ValueError) as info:
        getattr(trained, method)(np.ones(length, np.float32))
    assert str(info.value) == message
    with pytest.raises(TypeError):
        getattr(trained, method)(np.ones((DIM, 1), np.float32))
