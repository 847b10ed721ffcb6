"""The bad-input table of docs/bad-inputs.md, row by row: what each public function raises for
each kind of bad input, and that the object it was called on answers exactly as before."""

import numpy as np
import pytest

import ombrik

DIM = 4
ROWS = np.arange(12 * DIM, dtype=np.float32).reshape(12, DIM)
TRAIN = np.random.default_rng(0).standard_normal((300, DIM)).astype(np.float32)
EMPTY_DIM0 = np.zeros((2**60, 0), np.float32)  # 2^60 rows that take no memory


def flat():
    index = ombrik.FlatIndex(DIM)
    index.add(ROWS)
    return index


def ivf(trained=True, pq=False, dim=DIM):
    index = ombrik.IVFIndex(dim, 100, 8)
    if pq:
        index.enable_pq(2, 16)
    if trained:
        index.train(TRAIN[:, :dim] if dim else np.zeros((100, 0), np.float32), max_iters=2, seed=1)
        index.add(ROWS[:, :dim])
    return index


def ivf_pq_cosine():
    index = ombrik.IVFIndex(DIM, 100, 8, metric="cosine")
    index.enable_pq(2, 16)
    index.train(TRAIN, max_iters=2, seed=1)
    index.add(ROWS)
    return index


def trained_empty_ivf():
    index = ivf(False)
    index.train(TRAIN, max_iters=2, seed=1)
    return index


def flat_of_dim0():
    """7 x 2^60 vectors of dimension 0: one more batch of 2^60 passes 2^63 - 1."""
    index = ombrik.FlatIndex(0)
    for _ in range(7):
        index.add(EMPTY_DIM0)
    return index


def refine(base=None):
    wrapper = ombrik.RefineIndex(base if base is not None else ombrik.FlatIndex(DIM), 2)
    wrapper.add(ROWS)
    return wrapper


def emptied_flat():
    """An empty FlatIndex that held vectors: it issued positions 0 to 11."""
    index = flat()
    index.remove_ids(np.arange(12))
    return index


def refine_out_of_step():
    """A RefineIndex whose base holds a vector added to it directly."""
    base = ombrik.FlatIndex(DIM)
    wrapper = refine(base)
    base.add(ROWS[:1])
    return wrapper


def graph():
    index = ombrik.GraphIndex(DIM, 8, 16)
    index.add(ROWS)
    return index


def graph_keyed_removed():
    """A GraphIndex keyed by the caller's ids 0 to 11, whose id 3 was removed."""
    index = ombrik.GraphIndex(DIM, 8, 16)
    index.add_with_ids(ROWS, np.arange(12))
    index.remove_ids([3])
    return index


def keyed(index):
    """index keyed by the caller's ids 0, 3, ..., 33."""
    index.add_with_ids(ROWS, np.arange(12) * 3)
    return index


def keyed_ivf():
    return keyed(trained_empty_ivf())


def keyed_refine():
    return keyed(ombrik.RefineIndex(ombrik.FlatIndex(DIM)))


def keyed_graph():
    return keyed(ombrik.GraphIndex(DIM, 8, 16))


def ivf_fast_scan(sdc_first=False):
    """An inverted file of 4-bit codes, trained and filled; or, with sdc_first, an empty one set
    to SDC scoring before it has codes."""
    index = ombrik.IVFIndex(DIM, 100, 8)
    if sdc_first:
        index.pq_distance = ombrik.PQDistance.SDC
        return index
    index.enable_pq(2, 16, fast_scan=True)
    index.train(TRAIN, max_iters=2, seed=1)
    index.add(ROWS)
    return index


def refine_ids_out_of_step():
    """A RefineIndex whose base lost id 4 and gained a vector directly: the counts agree, the ids
    do not."""
    base = ombrik.FlatIndex(DIM)
    wrapper = refine(base)
    base.remove_ids([4])
    base.add(ROWS[:1])
    return wrapper


def codebook(trained=True):
    pq = ombrik.PQCodebook(DIM, 2, 16)
    if trained:
        pq.train(TRAIN, max_iters=2, seed=1)
    return pq


def state(obj):
    """Everything an object answers, to compare before and after a failed call."""
    if obj is None:
        return None
    if isinstance(obj, ombrik.PQCodebook):
        return obj.compute_adc_table(ROWS[1]).tolist(), obj.encode(ROWS[2]).tolist()
    names = ("nprobe", "pq_distance", "k_factor", "metric", "degree", "build_width", "search_width")
    props = [getattr(obj, p, None) for p in names]
    if obj.size() > 10**6:  # rows of dimension 0: a query would scan them all
        return obj.size(), props
    try:
        ids, dists = obj.batch_query(ROWS[:3, : obj.dim()], obj.size() + 1)
        answer = (ids.tolist(), dists.tolist())
    except RuntimeError as e:  # an untrained index
        answer = str(e)
    return obj.size(), props, answer


M8 = np.zeros((1, 8), np.float32)
# Training samples whose rows 17 and 200 hold a NaN, or an infinity.
NAN_ROW, INF_ROW = TRAIN.copy(), TRAIN.copy()
NAN_ROW[[17, 200], 1] = np.nan
INF_ROW[[17, 200], 3] = -np.inf
V5 = np.zeros(5, np.float32)

# (name, make the object or None, the call, the exception, its message or None for the binding
# library's own TypeError text)
CASES = [
    # Row-wise distances
    ("l2 shapes differ", None, lambda _: ombrik.l2_distance(ROWS, ROWS[:3]), ValueError,
     "a and b must have the same shape"),
    ("cosine shapes differ", None, lambda _: ombrik.cosine_distance(ROWS, M8), ValueError,
     "a and b must have the same shape"),
    ("l2 not a matrix", None, lambda _: ombrik.l2_distance(ROWS[0], ROWS[0]), TypeError, None),
    ("l2 complex", None, lambda _: ombrik.l2_distance(ROWS + 0j, ROWS), TypeError, None),
    ("l2 list", None, lambda _: ombrik.l2_distance([[1.0]], [[1.0]]), TypeError, None),
    # Threads
    ("threads negative", None, lambda _: ombrik.set_num_threads(-1), TypeError, None),
    ("threads 2^64", None, lambda _: ombrik.set_num_threads(2**64), TypeError, None),
    ("threads float", None, lambda _: ombrik.set_num_threads(2.0), TypeError, None),
    # FlatIndex
    ("flat dim negative", None, lambda _: ombrik.FlatIndex(-1), TypeError, None),
    ("flat dim too large", None, lambda _: ombrik.FlatIndex(2**60), ValueError, "vector::reserve"),
    ("flat metric unknown name", None, lambda _: ombrik.FlatIndex(DIM, metric="dot"), ValueError,
     "unknown metric 'dot': choose 'l2', 'ip' or 'cosine' (or an ombrik.Metric)"),
    ("flat metric plain integer", None, lambda _: ombrik.FlatIndex(DIM, metric=1), TypeError,
     "metric must be 'l2', 'ip' or 'cosine' (or an ombrik.Metric), not int"),
    ("flat metric None", None, lambda _: ombrik.FlatIndex(DIM, metric=None), TypeError, None),
    ("ivf metric unknown name", None, lambda _: ombrik.IVFIndex(DIM, 100, metric="euclidean"),
     ValueError, "unknown metric 'euclidean': choose 'l2', 'ip' or 'cosine' (or an ombrik.Metric)"),
    ("ivf metric of another enum", None,
     lambda _: ombrik.IVFIndex(DIM, 100, metric=ombrik.PQDistance.ADC), TypeError,
     "metric must be 'l2', 'ip' or 'cosine' (or an ombrik.Metric), not ombrik.PQDistance"),
    ("metric is read-only", flat, lambda i: setattr(i, "metric", ombrik.Metric.COSINE),
     AttributeError, None),
    ("options metric plain integer", None, lambda _: opts(metric=2), TypeError,
     "metric must be 'l2', 'ip' or 'cosine' (or an ombrik.Metric), not int"),
    ("refine asked for another metric", None,
     lambda _: ombrik.RefineIndex(ombrik.FlatIndex(DIM, metric="ip"), metric="cosine"), ValueError,
     "a RefineIndex ranks by its base's metric ('ip'), not 'cosine'"),
    ("SDC under cosine", ivf_pq_cosine, lambda i: setattr(i, "pq_distance", ombrik.PQDistance.SDC),
     ValueError, "SDC scoring needs the l2 metric: inner-product and cosine scores of a query against codes are only defined by ADC"),
    ("flat add columns", flat, lambda i: i.add(M8), ValueError,
     "vector dimension does not match index dimension"),
    ("flat add 1-D", flat, lambda i: i.add(ROWS[0]), TypeError, None),
    ("flat add None", flat, lambda i: i.add(None), TypeError, None),
    ("flat query length", flat, lambda i: i.query(V5, 1), ValueError,
     "query dimension does not match index dimension"),
    ("flat query 2-D", flat, lambda i: i.query(ROWS, 1), TypeError, None),
    ("flat query k negative", flat, lambda i: i.query(ROWS[0], -1), TypeError, None),
    ("flat query k float", flat, lambda i: i.query(ROWS[0], 1.0), TypeError, None),
    ("flat batch columns", flat, lambda i: i.batch_query(M8, 1), ValueError,
     "query dimension does not match index dimension"),
    ("flat batch too wide", flat, lambda i: i.batch_query(ROWS, 2**61), ValueError,
     "cannot create std::vector larger than max_size()"),
    ("flat batch no rows, too wide", flat, lambda i: i.batch_query(ROWS[:0], 2**60),
     ValueError, "cannot create std::vector larger than max_size()"),
    ("flat beyond 2^63 - 1 vectors", flat_of_dim0,
     lambda i: i.add(EMPTY_DIM0), ValueError,
     "FlatIndex cannot hold more than 9223372036854775807 vectors"),
    # IVFIndex
    ("ivf nlist 99", None, lambda _: ombrik.IVFIndex(DIM, 99), ValueError,
     "nlist must be in [100, 65535]"),
    ("ivf nlist 65536", None, lambda _: ombrik.IVFIndex(DIM, 65536), ValueError,
     "nlist must be in [100, 65535]"),
    ("ivf nprobe 0", None, lambda _: ombrik.IVFIndex(DIM, 100, 0), ValueError,
     "nprobe must be at least 1"),
    ("ivf dim too large", None, lambda _: ombrik.IVFIndex(2**60, 100), ValueError,
     "vector::reserve"),
    ("ivf train columns", lambda: ivf(False), lambda i: i.train(M8), ValueError,
     "training vector dimension does not match index dimension"),
    ("ivf train few rows", lambda: ivf(False), lambda i: i.train(TRAIN[:99]), ValueError,
     "training set must have at least nlist vectors"),
    ("ivf-pq train fewer than K rows", lambda: ombrik.make_index(ombrik.IndexType.IVF, DIM, opts(
        pq_subspaces=2)), lambda i: i.train(TRAIN[:150]), ValueError,
     "training set must have at least centroids_per_subspace_ vectors"),
    ("ivf train NaN row", lambda: ivf(False), lambda i: i.train(NAN_ROW), ValueError,
     "training data holds NaN or infinity in row 17"),
    ("ivf train infinite row", lambda: ivf(False), lambda i: i.train(INF_ROW), ValueError,
     "training data holds NaN or infinity in row 17"),
    ("ivf-pq train NaN row", lambda: ivf(False, pq=True), lambda i: i.train(NAN_ROW), ValueError,
     "training data holds NaN or infinity in row 17"),
    ("ivf train twice", trained_empty_ivf, lambda i: i.train(TRAIN), RuntimeError,
     "train() has already been called"),
    ("ivf train after add", lambda: ivf(pq=True), lambda i: i.train(TRAIN), RuntimeError,
     "train() cannot be called after add()"),
    ("ivf train seed", lambda: ivf(False), lambda i: i.train(TRAIN, seed=2**32), TypeError, None),
    ("ivf enable_pq after train", ivf, lambda i: i.enable_pq(2), RuntimeError,
     "enable_pq must be called before train()/add()"),
    ("ivf enable_pq M", lambda: ivf(False), lambda i: i.enable_pq(3), ValueError,
     "dim must be divisible by num_subspaces"),
    ("ivf enable_pq M 0", lambda: ivf(False), lambda i: i.enable_pq(0), ValueError,
     "num_subspaces must be at least 1"),
    ("ivf enable_pq K", lambda: ivf(False), lambda i: i.enable_pq(2, 257), ValueError,
     "centroids_per_subspace must be in [1, 256]"),
    ("ivf nprobe 0 write", ivf, lambda i: setattr(i, "nprobe", 0), ValueError,
     "nprobe must be in [1, nlist]"),
    ("ivf nprobe > nlist write", ivf, lambda i: setattr(i, "nprobe", 101), ValueError,
     "nprobe must be in [1, nlist]"),
    ("ivf pq_distance int", ivf, lambda i: setattr(i, "pq_distance", 1), TypeError, None),
    ("ivf add untrained", lambda: ivf(False), lambda i: i.add(ROWS), RuntimeError,
     "train() has not be run yet"),
    ("ivf query untrained", lambda: ivf(False), lambda i: i.query(ROWS[0], 1), RuntimeError,
     "train() has not be run yet"),
    ("ivf batch untrained", lambda: ivf(False), lambda i: i.batch_query(ROWS, 1), RuntimeError,
     "train() has not be run yet"),
    ("ivf add columns", ivf, lambda i: i.add(M8), ValueError,
     "vector dimension does not match index dimension"),
    ("ivf query k >= 2^63", ivf, lambda i: i.query(ROWS[0], 2**63), ValueError,
     "vector::reserve"),
    ("ivf beyond 2^32 - 1 vectors", lambda: ivf(dim=0),
     lambda i: i.add(np.zeros((2**32, 0), np.float32)), ValueError,
     "IVFIndex cannot hold more than 4294967295 vectors"),
    # GraphIndex
    ("graph dim negative", None, lambda _: ombrik.GraphIndex(-1), TypeError, None),
    ("graph dim too large", None, lambda _: ombrik.GraphIndex(2**61), ValueError,
     "dim is too large for a GraphIndex"),
    ("graph degree 0", None, lambda _: ombrik.GraphIndex(DIM, 0), ValueError,
     "degree must be between 1 and 1024"),
    ("graph degree 1025", None, lambda _: ombrik.GraphIndex(DIM, 1025), ValueError,
     "degree must be between 1 and 1024"),
    ("graph degree float", None, lambda _: ombrik.GraphIndex(DIM, 8.0), TypeError, None),
    ("graph build_width 0", None, lambda _: ombrik.GraphIndex(DIM, 8, 0), ValueError,
     "build_width must be between 1 and 1048576"),
    ("graph build_width 2^20 + 1", None, lambda _: ombrik.GraphIndex(DIM, 8, 2**20 + 1),
     ValueError, "build_width must be between 1 and 1048576"),
    ("graph build_width negative", None, lambda _: ombrik.GraphIndex(DIM, 8, -1), TypeError, None),
    ("graph metric unknown name", None, lambda _: ombrik.GraphIndex(DIM, metric="dot"), ValueError,
     "unknown metric 'dot': choose 'l2', 'ip' or 'cosine' (or an ombrik.Metric)"),
    ("graph metric plain integer", None, lambda _: ombrik.GraphIndex(DIM, metric=0), TypeError,
     "metric must be 'l2', 'ip' or 'cosine' (or an ombrik.Metric), not int"),
    ("graph metric by position", None, lambda _: ombrik.GraphIndex(DIM, 8, 16, "l2"), TypeError,
     None),
    ("graph search_width 0", graph, lambda i: setattr(i, "search_width", 0), ValueError,
     "search_width must be between 1 and 1048576"),
    ("graph search_width 2^20 + 1", graph, lambda i: setattr(i, "search_width", 2**20 + 1),
     ValueError, "search_width must be between 1 and 1048576"),
    ("graph search_width float", graph, lambda i: setattr(i, "search_width", 8.0), TypeError, None),
    ("graph search_width negative", graph, lambda i: setattr(i, "search_width", -1), TypeError,
     None),
    ("graph search_width None", graph, lambda i: setattr(i, "search_width", None), TypeError, None),
    ("graph degree is read-only", graph, lambda i: setattr(i, "degree", 4), AttributeError, None),
    ("graph build_width is read-only", graph, lambda i: setattr(i, "build_width", 4),
     AttributeError, None),
    ("graph add columns", graph, lambda i: i.add(M8), ValueError,
     "vector dimension does not match index dimension"),
    ("graph add 1-D", graph, lambda i: i.add(ROWS[0]), TypeError, None),
    ("graph query length", graph, lambda i: i.query(V5, 1), ValueError,
     "query dimension does not match index dimension"),
    ("graph batch columns", graph, lambda i: i.batch_query(M8, 1), ValueError,
     "query dimension does not match index dimension"),
    ("graph batch too wide", graph, lambda i: i.batch_query(ROWS, 2**61), ValueError,
     "cannot create std::vector larger than max_size()"),
    ("graph beyond 2^32 - 2 vectors", lambda: ombrik.GraphIndex(0),
     lambda i: i.add(np.zeros((2**32 - 1, 0), np.float32)), ValueError,
     "GraphIndex cannot hold more than 4294967294 vectors"),
    ("graph add_with_ids after add", graph, lambda i: i.add_with_ids(ROWS[:1], [20]), RuntimeError,
     "add_with_ids() cannot be mixed with add(): this index is keyed by insertion positions"),
    ("graph add_with_ids the id of a removed vector", graph_keyed_removed,
     lambda i: i.add_with_ids(ROWS[:1], [3]), ValueError, "id 3 is already in the index"),
    ("graph reconstruct a removed id", graph_keyed_removed, lambda i: i.reconstruct([2, 3]),
     ValueError, "id 3 is not in the index"),
    ("graph reconstruct an absent id", graph_keyed_removed, lambda i: i.reconstruct(12),
     ValueError, "id 12 is not in the index"),
    # RefineIndex
    ("refine base not empty", flat, lambda i: ombrik.RefineIndex(i), ValueError,
     "base index must be empty"),
    ("refine base held vectors", emptied_flat, lambda i: ombrik.RefineIndex(i), ValueError,
     "base index must never have held vectors: its ids would not match the RefineIndex's; "
     "build the RefineIndex over a new index"),
    ("refine k_factor 0", lambda: ombrik.FlatIndex(DIM),
     lambda i: ombrik.RefineIndex(i, 0), ValueError, "k_factor must be >= 1"),
    ("refine base None", None, lambda _: ombrik.RefineIndex(None), TypeError, None),
    ("refine base codebook", codebook, lambda i: ombrik.RefineIndex(i), TypeError, None),
    ("refine k_factor 0 write", refine, lambda i: setattr(i, "k_factor", 0), ValueError,
     "k_factor must be >= 1"),
    ("refine add untrained base", lambda: ombrik.RefineIndex(ivf(False)),
     lambda i: i.add(ROWS), RuntimeError, "train() has not be run yet"),
    ("refine add columns", refine, lambda i: i.add(M8), ValueError,
     "vector dimension does not match index dimension"),
    # PQCodebook
    ("pq M divides", None, lambda _: ombrik.PQCodebook(10, 3), ValueError,
     "dim must be divisible by num_subspaces"),
    ("pq M 0", None, lambda _: ombrik.PQCodebook(8, 0), ValueError,
     "num_subspaces must be at least 1"),
    ("pq K 257", None, lambda _: ombrik.PQCodebook(8, 2, 257), ValueError,
     "centroids_per_subspace must be in [1, 256]"),
    ("pq dim too large", None, lambda _: ombrik.PQCodebook(2**62, 1), ValueError,
     "dim is too large for a codebook"),
    ("pq train columns", codebook, lambda p: p.train(M8), ValueError,
     "training vector dimension does not match codebook dimension"),
    ("pq train fewer than K", codebook, lambda p: p.train(TRAIN[:15]), ValueError,
     "training set must have at least centroids_per_subspace_ vectors"),
    ("pq train NaN row", codebook, lambda p: p.train(NAN_ROW), ValueError,
     "training data holds NaN or infinity in row 17"),
    ("pq train infinite row", codebook, lambda p: p.train(INF_ROW), ValueError,
     "training data holds NaN or infinity in row 17"),
    ("pq train seed", codebook, lambda p: p.train(TRAIN, seed=-1), TypeError, None),
    ("pq encode length", codebook, lambda p: p.encode(V5), ValueError,
     "vector dimension does not match codebook dimension"),
    ("pq encode 2-D", codebook, lambda p: p.encode(ROWS), TypeError, None),
    ("pq adc table length", codebook, lambda p: p.compute_adc_table(V5), ValueError,
     "query dimension does not match codebook dimension"),
    ("pq distance_adc table", codebook,
     lambda p: p.distance_adc(np.zeros(33, np.float32), np.zeros(2, np.uint8)), ValueError,
     "table must come from compute_adc_table"),
    ("pq distance_adc code length", codebook,
     lambda p: p.distance_adc(np.zeros(32, np.float32), np.zeros(3, np.uint8)), ValueError,
     "code length must equal num_subspaces"),
    ("pq distance_adc code byte", codebook,
     lambda p: p.distance_adc(np.zeros(32, np.float32), np.array([0, 16], np.uint8)), ValueError,
     "code values must be below centroids_per_subspace"),
    ("pq distance_sdc code length", codebook,
     lambda p: p.distance_sdc(np.zeros(2, np.uint8), np.zeros(1, np.uint8)), ValueError,
     "code length must equal num_subspaces"),
    ("pq distance_sdc code byte", codebook,
     lambda p: p.distance_sdc(np.array([255, 0], np.uint8), np.zeros(2, np.uint8)), ValueError,
     "code values must be below centroids_per_subspace"),
    ("pq distance_sdc untrained", lambda: codebook(False),
     lambda p: p.distance_sdc(np.zeros(2, np.uint8), np.zeros(2, np.uint8)), RuntimeError,
     "distance_sdc needs a trained codebook: train() has not been run"),
    # Factory
    ("make_index int type", None, lambda _: ombrik.make_index(0, DIM), TypeError, None),
    ("make_index nlist", None, lambda _: ombrik.make_index(ombrik.IndexType.IVF, DIM, opts(
        nlist=5)), ValueError, "nlist must be in [100, 65535]"),
    ("make_index pq M", None, lambda _: ombrik.make_index(ombrik.IndexType.IVF, DIM, opts(
        pq_subspaces=3)), ValueError, "dim must be divisible by num_subspaces"),
    ("make_index capacity", None, lambda _: ombrik.make_index(ombrik.IndexType.Flat, DIM, opts(
        capacity=2**62)), ValueError, "vector::reserve"),
    ("make_index degree 0", None, lambda _: ombrik.make_index(ombrik.IndexType.Graph, DIM, opts(
        degree=0)), ValueError, "degree must be between 1 and 1024"),
    ("make_index build_width 0", None, lambda _: ombrik.make_index(ombrik.IndexType.Graph, DIM,
     opts(build_width=0)), ValueError, "build_width must be between 1 and 1048576"),
    ("make_index search_width 0", None, lambda _: ombrik.make_index(ombrik.IndexType.Graph, DIM,
     opts(search_width=0)), ValueError, "search_width must be between 1 and 1048576"),
    ("options negative", None, lambda _: opts(nlist=-1), TypeError, None),
    ("options degree negative", None, lambda _: opts(degree=-1), TypeError, None),
    ("options search_width float", None, lambda _: opts(search_width=8.0), TypeError, None),
    ("options float", None, lambda _: opts(capacity=1.5), TypeError, None),
    # Saving and loading
    ("from_bytes not bytes", None, lambda _: ombrik.from_bytes("text"), TypeError,
     "from_bytes needs bytes, a bytearray, a contiguous memoryview or a uint8 array"),
    ("from_bytes float array", None, lambda _: ombrik.from_bytes(np.zeros(4, np.float32)),
     TypeError, "from_bytes needs bytes or an array of single bytes (uint8)"),
    ("from_bytes not saved", None, lambda _: ombrik.from_bytes(bytes(64)), ValueError,
     "invalid ombrik file: wrong magic number: this is not a saved ombrik object"),
    ("from_bytes truncated", None, lambda _: ombrik.from_bytes(ombrik.FlatIndex(DIM).to_bytes()[:100]),
     ValueError, "invalid ombrik file: truncated: the data ends before the object does"),
    ("load missing file", None, lambda _: ombrik.load("/nonexistent/ombrik.omb"),
     FileNotFoundError, "[Errno 2] No such file or directory: '/nonexistent/ombrik.omb'"),
    ("save into missing folder", flat, lambda f: f.save("/nonexistent/ombrik.omb"),
     FileNotFoundError, "[Errno 2] No such file or directory: '/nonexistent/ombrik.omb'"),
    ("save a wrapper out of step with its base", refine_out_of_step, lambda r: r.to_bytes(),
     RuntimeError, "cannot save: RefineIndex count differs from its base's; a RefineIndex and "
     "its base must hold the same vectors (add and remove them through the RefineIndex, not on "
     "its base directly)"),
    ("save a flat index of dimension 0 with more vectors than bytes", flat_of_dim0,
     lambda i: i.to_bytes(), RuntimeError, "cannot save: a FlatIndex of dimension 0 holding more "
     "vectors (8070450532247928832) than its file has bytes (256)"),
    ("setstate of another class", None, lambda _: ombrik.IVFIndex.__new__(ombrik.IVFIndex)
     .__setstate__(ombrik.FlatIndex(DIM).__getstate__()), TypeError,
     "the pickled state holds an object of another class"),
    ("graph setstate of another class", None, lambda _: ombrik.GraphIndex.__new__(ombrik.GraphIndex)
     .__setstate__(ombrik.FlatIndex(DIM).__getstate__()), TypeError,
     "the pickled state holds an object of another class"),
    ("flat setstate of a graph", None, lambda _: ombrik.FlatIndex.__new__(ombrik.FlatIndex)
     .__setstate__(graph().__getstate__()), TypeError,
     "the pickled state holds an object of another class"),
    # Metrics of every kind: the name is quoted as given.
    ("refine metric unknown name", None,
     lambda _: ombrik.RefineIndex(ombrik.FlatIndex(DIM), metric="dot"), ValueError,
     "unknown metric 'dot': choose 'l2', 'ip' or 'cosine' (or an ombrik.Metric)"),
    ("options metric unknown name", None, lambda _: opts(metric="Dot"), ValueError,
     "unknown metric 'Dot': choose 'l2', 'ip' or 'cosine' (or an ombrik.Metric)"),
    ("refine metric plain integer", None,
     lambda _: ombrik.RefineIndex(ombrik.FlatIndex(DIM), metric=1), TypeError,
     "metric must be 'l2', 'ip' or 'cosine' (or an ombrik.Metric), not int"),
    ("options metric float", None, lambda _: opts(metric=1.0), TypeError,
     "metric must be 'l2', 'ip' or 'cosine' (or an ombrik.Metric), not float"),
    ("ivf metric None", None, lambda _: ombrik.IVFIndex(DIM, 100, metric=None), TypeError, None),
    ("graph metric None", None, lambda _: ombrik.GraphIndex(DIM, metric=None), TypeError, None),
    ("options metric None", None, lambda _: opts(metric=None), TypeError, None),
    ("ivf metric is read-only", ivf, lambda i: setattr(i, "metric", "l2"), AttributeError, None),
    ("refine metric is read-only", refine, lambda i: setattr(i, "metric", "l2"), AttributeError,
     None),
    ("graph metric is read-only", graph, lambda i: setattr(i, "metric", "l2"), AttributeError,
     None),
    # Shapes and result sizes on the kinds not covered above.
    ("ivf batch columns", ivf, lambda i: i.batch_query(M8, 1), ValueError,
     "query dimension does not match index dimension"),
    ("refine query length", refine, lambda i: i.query(V5, 1), ValueError,
     "query dimension does not match index dimension"),
    ("refine batch columns", refine, lambda i: i.batch_query(M8, 1), ValueError,
     "query dimension does not match index dimension"),
    ("ivf batch too wide", ivf, lambda i: i.batch_query(ROWS, 2**61), ValueError,
     "cannot create std::vector larger than max_size()"),
    ("refine batch too wide", refine, lambda i: i.batch_query(ROWS, 2**61), ValueError,
     "cannot create std::vector larger than max_size()"),
    ("ivf batch of one row, k >= 2^63", ivf, lambda i: i.batch_query(ROWS[:1], 2**63), ValueError,
     "vector::reserve"),
    # Product quantization.
    ("pq K 0", None, lambda _: ombrik.PQCodebook(8, 2, 0), ValueError,
     "centroids_per_subspace must be in [1, 256]"),
    ("ivf enable_pq K 0", lambda: ivf(False), lambda i: i.enable_pq(2, 0), ValueError,
     "centroids_per_subspace must be in [1, 256]"),
    ("make_index pq_centroids", None, lambda _: ombrik.make_index(ombrik.IndexType.IVF, DIM, opts(
        pq_subspaces=2, pq_centroids=257)), ValueError,
     "centroids_per_subspace must be in [1, 256]"),
    ("ivf enable_pq fast_scan under SDC", lambda: ivf_fast_scan(sdc_first=True),
     lambda i: i.enable_pq(2, 16, fast_scan=True), ValueError,
     "SDC scoring is not available with fast_scan codes: they are scored by ADC through 8-bit "
     "tables; set pq_distance to ADC"),
    ("ivf SDC with fast_scan codes", ivf_fast_scan,
     lambda i: setattr(i, "pq_distance", ombrik.PQDistance.SDC), ValueError,
     "SDC scoring is not available with fast_scan codes: they are scored by ADC through 8-bit "
     "tables; set pq_distance to ADC"),
    # A RefineIndex whose base was changed directly.
    ("refine query meeting a vector added to its base", refine_out_of_step,
     lambda i: i.query(ROWS[0], 1), RuntimeError,
     "base index returned a vector the RefineIndex does not hold: add vectors through the "
     "RefineIndex, not to its base directly"),
    ("refine batch meeting a vector added to its base", refine_out_of_step,
     lambda i: i.batch_query(ROWS[:3], 1), RuntimeError,
     "base index returned a vector the RefineIndex does not hold: add vectors through the "
     "RefineIndex, not to its base directly"),
    ("save a wrapper whose base's ids differ", refine_ids_out_of_step, lambda r: r.to_bytes(),
     RuntimeError, "cannot save: RefineIndex ids differ from its base's; a RefineIndex and its "
     "base must hold the same vectors (add and remove them through the RefineIndex, not on its "
     "base directly)"),
    # Ids and filters on every kind, word for word (tests/test_ids.py tries each on a FlatIndex).
    ("ivf add_with_ids repeated id", keyed_ivf, lambda i: i.add_with_ids(ROWS[:2], [100, 100]),
     ValueError, "id 100 is repeated in ids"),
    ("refine add_with_ids an id held", keyed_refine, lambda i: i.add_with_ids(ROWS[:2], [100, 3]),
     ValueError, "id 3 is already in the index"),
    ("graph add_with_ids negative id", keyed_graph, lambda i: i.add_with_ids(ROWS[:2], [100, -1]),
     ValueError, "ids must be non-negative"),
    ("ivf add_with_ids 2^63", keyed_ivf,
     lambda i: i.add_with_ids(ROWS[:1], np.array([2**63], np.uint64)), ValueError,
     "ids must be below 2^63: larger ids are out of range"),
    ("refine add_with_ids too few ids", keyed_refine, lambda i: i.add_with_ids(ROWS[:2], [100]),
     ValueError, "ids must hold one id per row of data"),
    ("graph remove float ids", keyed_graph, lambda i: i.remove_ids(np.array([3.0])), TypeError,
     "ids must be integers, not float64"),
    ("ivf reconstruct boolean ids", keyed_ivf, lambda i: i.reconstruct(np.array([True])),
     TypeError, "ids must be integers, not bool"),
    ("refine add_with_ids float32 ids", keyed_refine,
     lambda i: i.add_with_ids(ROWS[:1], np.array([50.0], np.float32)), TypeError,
     "ids must be integers, not float32"),
    ("graph contains a float", keyed_graph, lambda i: i.contains(3.5), TypeError,
     "id must be an integer, not float64"),
    ("ivf contains a bool", keyed_ivf, lambda i: i.contains(True), TypeError,
     "id must be an integer, not bool"),
    ("refine in with a string", keyed_refine, lambda i: "3" in i, TypeError,
     "id must be an integer, not str32"),
    ("graph reconstruct 2-D ids", keyed_graph, lambda i: i.reconstruct([[3, 6]]), ValueError,
     "ids must be one-dimensional"),
    ("ivf add on caller ids", keyed_ivf, lambda i: i.add(ROWS[:1]), RuntimeError,
     "add() cannot be mixed with add_with_ids(): this index is keyed by the caller's ids"),
    ("refine add_with_ids on positions", refine, lambda i: i.add_with_ids(ROWS[:1], [100]),
     RuntimeError,
     "add_with_ids() cannot be mixed with add(): this index is keyed by insertion positions"),
    ("ivf add_with_ids untrained", lambda: ivf(False), lambda i: i.add_with_ids(ROWS[:1], [1]),
     RuntimeError, "train() has not be run yet"),
    ("ivf reconstruct an absent id", keyed_ivf, lambda i: i.reconstruct([3, 4]), ValueError,
     "id 4 is not in the index"),
    ("ivf float filter", keyed_ivf, lambda i: i.query(ROWS[0], 3, filter=[3.0]), TypeError,
     "filter must be an integer array of ids or a boolean mask, not float64"),
    ("graph scalar filter", keyed_graph, lambda i: i.batch_query(ROWS[:2], 3, filter=3),
     TypeError, "filter must be an array of ids or a boolean mask"),
    ("refine string filter", keyed_refine, lambda i: i.query(ROWS[0], 3, filter="3"), TypeError,
     "filter must be an array of ids or a boolean mask"),
    ("graph negative filter id", keyed_graph, lambda i: i.query(ROWS[0], 3, filter=[-3]),
     ValueError, "ids must be non-negative"),
    ("ivf mask on caller ids", keyed_ivf,
     lambda i: i.query(ROWS[0], 3, filter=np.ones(12, bool)), ValueError,
     "a boolean filter needs an index keyed by positions; pass the allowed ids"),
    ("refine short mask", refine, lambda i: i.batch_query(ROWS[:2], 3, filter=np.ones(11, bool)),
     ValueError, "a boolean filter needs one entry per position id issued (size() while nothing "
     "has been removed)"),
]


def opts(**fields):
    o = ombrik.IndexOptions()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


@pytest.mark.parametrize(
    "make, call, error, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_bad_input(make, call, error, message):
    obj = make() if make else None
    before = state(obj)
    with pytest.raises(error) as raised:
        call(obj)
    if message is not None:
        assert str(raised.value) == message
    assert state(obj) == before


def test_query_through_a_wrapper_after_adding_to_its_base_directly():
    base = ombrik.FlatIndex(DIM)
    wrapper = ombrik.RefineIndex(base)
    wrapper.add(ROWS[:2])
    base.add(ROWS[2:4])
    with pytest.raises(RuntimeError, match="^base index returned a vector the RefineIndex does"):
        wrapper.query(ROWS[2], 1)
    assert wrapper.size() == 2 and base.size() == 4


@pytest.mark.out_of_memory
@pytest.mark.parametrize("make", [ivf, refine, graph], ids=["ivf", "refine", "graph"])
def test_a_padded_result_too_large_for_memory_is_a_memory_error(make):
    # 2^60 - 1 entries pass the size check; their 12 bytes each cannot be had.
    index = make()
    before = state(index)
    with pytest.raises(MemoryError):
        index.batch_query(ROWS[:1], 2**60 - 1)
    assert state(index) == before
