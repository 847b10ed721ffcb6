"""GraphIndex from Python: its settings, the exact answers of a full-width search and of narrow
filters against FlatIndex, ids and removal, the same build on any thread count, the codes and the
entry point each add and repair chooses, and recall."""

import os
import subprocess
import sys

import numpy as np
import pytest

import ombrik
from ombrik import FlatIndex, GraphIndex
from tests.helpers import RESIDENT, assert_rows_equal_queries
from tests.test_format import check_graph, ids_of_rows, read

METRICS = ["l2", "ip", "cosine"]
DIM = 16


def clustered(rng, n, dim=DIM, clusters=30, spread=4.0):
    """Gaussian clusters of unit spread around centres drawn at `spread` times that scale."""
    centres = rng.standard_normal((clusters, dim)) * spread
    return (centres[rng.integers(0, clusters, n)] + rng.standard_normal((n, dim))).astype(np.float32)


@pytest.fixture(scope="module")
def clustered_set():
    """3,000 stored vectors and 60 queries from the same 30 clusters."""
    rng = np.random.default_rng(5)
    data = clustered(rng, 3060)
    return data[:3000], data[3000:]


@pytest.fixture(scope="module")
def tied():
    """Integer coordinates -2..2: exact distances that tie at every rank, and zero rows (cosine
    distance 1 to everything)."""
    rng = np.random.default_rng(8)
    data = rng.integers(-2, 3, (600, 8)).astype(np.float32)
    data[[3, 77, 400]] = 0.0
    queries = rng.integers(-2, 3, (30, 8)).astype(np.float32)
    queries[0] = 0.0
    return data, queries


def built(data, metric, degree=12, build_width=40, ids=None):
    index = GraphIndex(data.shape[1], degree, build_width, metric=metric)
    if ids is None:
        index.add(data)
    else:
        index.add_with_ids(data, ids)
    return index


def assert_same(got, want):
    """Two (ids, distances) answers are equal, distances bit for bit."""
    np.testing.assert_array_equal(got[0], want[0])
    assert got[1].dtype == want[1].dtype == np.float32
    np.testing.assert_array_equal(got[1].view(np.uint32), want[1].view(np.uint32))


def recall(got_ids, true_ids):
    return np.mean([len(set(g) & set(t)) / len(t) for g, t in zip(got_ids, true_ids)])


def options(**fields):
    opts = ombrik.IndexOptions()
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


# ---- Construction and settings ------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, settings",
    [
        (lambda: GraphIndex(8), (8, 32, 128, 64, "l2")),
        (lambda: GraphIndex(8, 12, 40, metric="cosine"), (8, 12, 40, 64, "cosine")),
        (lambda: GraphIndex(3, degree=1024, build_width=2**20, metric=ombrik.Metric.INNER_PRODUCT),
         (3, 1024, 2**20, 64, "ip")),
        (lambda: GraphIndex(0, 1, 1), (0, 1, 1, 64, "l2")),
        (lambda: ombrik.make_index(ombrik.IndexType.Graph, 8), (8, 32, 128, 64, "l2")),
        (lambda: ombrik.make_index(ombrik.IndexType.Graph, 5, options(
            degree=7, build_width=9, search_width=11, metric="IP", nlist=3)), (5, 7, 9, 11, "ip")),
    ],
    ids=["defaults", "chosen", "largest", "dim 0", "make_index", "make_index options"],
)
def test_settings_and_repr(make, settings):
    index = make()
    dim, degree, build_width, search_width, metric = settings
    assert type(index) is GraphIndex and isinstance(index, ombrik.Index)
    assert (index.dim(), index.degree, index.build_width, index.search_width) == settings[:4]
    assert index.metric == {"l2": ombrik.Metric.L2, "ip": ombrik.Metric.INNER_PRODUCT,
                            "cosine": ombrik.Metric.COSINE}[metric]
    assert repr(index) == (f"GraphIndex(dim={dim}, degree={degree}, build_width={build_width}, "
                           f"search_width={search_width}, metric='{metric}', size=0)")
    index.search_width = 2**20
    index.add(np.ones((2, dim), np.float32))
    assert index.search_width == 2**20 and index.size() == 2
    assert repr(index).endswith(f"search_width={2**20}, metric='{metric}', size=2)")


def test_options_carry_the_graph_settings():
    opts = ombrik.IndexOptions()
    assert (opts.degree, opts.build_width, opts.search_width) == (32, 128, 64)
    for bad in (-1, 1.5, None):
        with pytest.raises(TypeError):
            opts.search_width = bad
    for name in ("degree", "build_width", "search_width"):
        zero = options(**{name: 0})
        with pytest.raises(ValueError, match=f"^{name} must be between 1 and "):
            ombrik.make_index(ombrik.IndexType.Graph, 4, zero)


def test_a_refine_index_over_a_graph_index_shows_it():
    wrapper = ombrik.RefineIndex(GraphIndex(4, 8, 16), 2)
    assert repr(wrapper) == ("RefineIndex(base=GraphIndex(dim=4, degree=8, build_width=16, "
                             "search_width=64, metric='l2', size=0), k_factor=2, metric='l2', size=0)")


# ---- Batches, threads and the build -------------------------------------------------------------


@pytest.mark.parametrize("metric", METRICS)
def test_batch_rows_are_single_queries_on_one_and_two_threads(clustered_set, metric):
    data, queries = clustered_set
    index = built(data, metric)
    index.search_width = 16  # narrow: the walk, not the exact scan, answers
    even = np.arange(0, len(data), 2)
    mask = np.zeros(len(data), bool)
    mask[::40] = True  # one in forty: the filtered rows are scored exactly
    for threads in (1, 2):
        ombrik.set_num_threads(threads)
        for k in (1, 10, 40):
            for allowed in (None, even, mask):
                assert_rows_equal_queries(index, queries, k, filter=allowed)


def grown(data, metric, threads, ids=None):
    """The same adds (three calls, the second a single vector) on `threads` threads."""
    ombrik.set_num_threads(threads)
    index = GraphIndex(data.shape[1], 12, 40, metric=metric)
    cuts = [0, 2000, 2001, len(data)]
    for a, b in zip(cuts[:-1], cuts[1:]):
        if ids is None:
            index.add(data[a:b])
        else:
            index.add_with_ids(data[a:b], ids[a:b])
    return index


@pytest.mark.parametrize("keyed", [False, True], ids=["positions", "caller ids"])
@pytest.mark.parametrize("metric", METRICS)
def test_the_build_is_the_same_on_one_and_two_threads(clustered_set, metric, keyed):
    data, queries = clustered_set
    ids = np.arange(len(data), dtype=np.int64)[::-1] * 3 + 11 if keyed else None
    one, two = grown(data, metric, 1, ids), grown(data, metric, 2, ids)
    assert one.to_bytes() == two.to_bytes()  # every list, the entry point, the ids
    ombrik.set_num_threads(2)
    # At width 1 a query is a greedy descent: its path follows the neighbour lists, so any
    # difference between the two graphs shows in some answer.
    for width, k in ((1, 1), (4, 3), (16, 10)):
        one.search_width = two.search_width = width
        assert_same(two.batch_query(queries, k), one.batch_query(queries, k))
    # The comparison above tells graphs apart: one add call builds another graph than three.
    other = built(data, metric, ids=ids)
    for index in (one, other):
        index.search_width = 1
    rows = [one.batch_query(data[i : i + 300], 1)[0] for i in range(0, 3000, 300)]
    other_rows = [other.batch_query(data[i : i + 300], 1)[0] for i in range(0, 3000, 300)]
    assert any((a != b).any() for a, b in zip(rows, other_rows))


# ---- Codes and entry point ----------------------------------------------------------------------


def assert_trained_over(graph, rows, metric):
    """The saved graph holds `rows` in order, its codes span them all (under cosine, the rows at unit
    length), and it enters at the row nearest their mean (by cosine distance under cosine, else by
    squared L2)."""
    _, [(_, settings, sections)] = read(graph.to_bytes())
    check_graph(graph, settings, sections, None, ids_of_rows(settings, sections))  # codes, lifts, lists
    np.testing.assert_array_equal(sections["vectors"], rows)
    x = rows / sections["norms"] if metric == "cosine" else rows
    offset, step = sections["code_scale"]
    np.testing.assert_array_equal(offset, x.min(axis=0))
    np.testing.assert_array_equal(step, (x.max(axis=0) - x.min(axis=0)) / np.float32(255))
    mean = rows.astype(np.float64).mean(axis=0)
    if metric == "cosine":
        far = 1 - rows @ mean / (np.linalg.norm(rows.astype(np.float64), axis=1) * np.linalg.norm(mean))
    else:
        far = ((rows - mean) ** 2).sum(axis=1)
    assert far[settings["entry"]] == pytest.approx(far.min(), rel=1e-4, abs=1e-6)


@pytest.mark.parametrize("metric", METRICS)
def test_each_add_and_repair_trains_the_codes_over_the_rows_held_and_enters_nearest_their_mean(metric):
    rng = np.random.default_rng(9)
    narrow = rng.random((300, 8), dtype=np.float32)
    wide = rng.random((300, 8), dtype=np.float32) * 40 - 20  # far beyond the first add's range
    graph = GraphIndex(8, 8, 16, metric=metric)
    graph.add(narrow)
    assert_trained_over(graph, narrow, metric)
    # Trained again over every row: the first add's codes would clamp the second's.
    graph.add(wide)
    rows = np.concatenate([narrow, wide])
    assert_trained_over(graph, rows, metric)
    # Rows only marked removed (a thirtieth, the widest) still count at the next add,
    gone = np.argsort(np.abs(rows).max(axis=1))[-20:]
    assert graph.remove_ids(gone) == 20
    graph.add(narrow[:10] / 2)
    rows = np.concatenate([rows, narrow[:10] / 2])
    assert_trained_over(graph, rows, metric)
    # until a repair drops them, the rows left keeping their order.
    graph.repair()
    assert_trained_over(graph, np.delete(rows, gone, axis=0), metric)


# ---- Exact answers: full width, narrow filters ------------------------------------------------


def flat_twin(data, metric, removed=()):
    flat = FlatIndex(data.shape[1], metric=metric)
    flat.add(data)
    flat.remove_ids(np.asarray(removed, np.int64))
    return flat


@pytest.mark.parametrize("metric", METRICS)
def test_a_search_width_of_at_least_the_size_answers_as_flat_index(tied, metric):
    data, queries = tied
    graph = built(data, metric)
    flat = flat_twin(data, metric)
    thirds = np.arange(0, len(data), 3)
    mask = np.arange(len(data)) % 5 != 0
    for width in (len(data), 2**20):
        graph.search_width = width
        for allowed in (None, thirds, mask):
            for k in (1, 10, 599, 600, 650):
                assert_same(graph.batch_query(queries, k, filter=allowed),
                            flat.batch_query(queries, k, filter=allowed))
    # Removed vectors leave the count the width is compared with, and the answers.
    removed = np.arange(0, len(data), 7)
    assert graph.remove_ids(removed) == len(removed)
    flat = flat_twin(data, metric, removed)
    graph.search_width = graph.size()
    for k in (1, 10, 600):
        assert_same(graph.batch_query(queries, k), flat.batch_query(queries, k))
        assert_same(graph.batch_query(queries, k, filter=thirds), flat.batch_query(queries, k, filter=thirds))


@pytest.mark.parametrize("metric", METRICS)
def test_a_dimension_0_index_answers_as_flat_index(metric):
    graph = GraphIndex(0, metric=metric)
    graph.add(np.zeros((100, 0), np.float32))
    flat = flat_twin(np.zeros((100, 0), np.float32), metric)
    for k in (1, 10, 120):
        assert_same(graph.batch_query(np.zeros((3, 0), np.float32), k),
                    flat.batch_query(np.zeros((3, 0), np.float32), k))


@pytest.mark.parametrize("form", ["ids", "mask"])
@pytest.mark.parametrize("metric", METRICS)
def test_a_narrow_filter_gives_the_exact_filtered_top_k(clustered_set, metric, form):
    data, queries = clustered_set
    graph = built(data, metric)
    flat = flat_twin(data, metric)
    rng = np.random.default_rng(3)
    for share in (93, 5, 1, 0):  # of the 3,000 vectors: 93 is the most below one in 32
        chosen = rng.choice(len(data), share, replace=False)
        if form == "mask":
            allowed = np.zeros(len(data), bool)
            allowed[chosen] = True
        else:
            allowed = chosen
        for k in (1, 10, 70):
            got = graph.batch_query(queries, k, filter=allowed)
            assert_same(got, flat.batch_query(queries, k, filter=allowed))
            assert (got[0] >= 0).sum(axis=1).tolist() == [min(k, share)] * len(queries)


@pytest.mark.parametrize("metric", METRICS)
def test_answers_hold_allowed_vectors_only_at_their_exact_distances(clustered_set, metric):
    data, queries = clustered_set
    graph = built(data, metric)  # at the default width, 64
    flat = flat_twin(data, metric)
    exact_ids, exact_dists = flat.batch_query(queries, len(data))
    tenth = np.arange(0, len(data), 10)  # above one in 32: the walk answers
    found = {}
    for name, allowed in (("none", None), ("half", np.arange(1, len(data), 2)), ("tenth", tenth)):
        ids, dists = graph.batch_query(queries, 10, filter=allowed)
        if allowed is not None:
            assert np.isin(ids, allowed).all()
        for row in range(len(queries)):
            where = {int(i): j for j, i in enumerate(exact_ids[row])}
            want = exact_dists[row][[where[int(i)] for i in ids[row]]]
            np.testing.assert_array_equal(dists[row].view(np.uint32), want.view(np.uint32))
            # Listed by ascending distance, then ascending id.
            np.testing.assert_array_equal(np.lexsort((ids[row], dists[row])), np.arange(len(ids[row])))
        found[name] = recall(ids, flat.batch_query(queries, 10, filter=allowed)[0])
    # The walk widens as the filter narrows: a filter costs little recall.
    assert found["none"] >= 0.9
    assert min(found["half"], found["tenth"]) >= found["none"] - 0.02
    # Never short: as many results as are allowed, up to k.
    for k, allowed in ((250, tenth), (290, tenth), (1400, np.arange(1, len(data), 2))):
        assert (graph.batch_query(queries, k, filter=allowed)[0] >= 0).all()


# ---- Ids, removal, look-up ----------------------------------------------------------------------


@pytest.mark.parametrize("metric", METRICS)
def test_caller_ids_removal_and_look_up(clustered_set, metric):
    data, queries = clustered_set
    rng = np.random.default_rng(12)
    keys = rng.permutation(len(data)).astype(np.int64) * 1_000_003 + 2**40
    graph = built(data, metric, ids=keys)
    flat = FlatIndex(DIM, metric=metric)
    flat.add_with_ids(data, keys)
    graph.search_width = len(data)
    assert_same(graph.batch_query(queries, 10), flat.batch_query(queries, 10))

    np.testing.assert_array_equal(graph.reconstruct(keys[::-1]), data[::-1])  # exactly as added
    assert graph.reconstruct(int(keys[5])).shape == (DIM,)
    assert keys[9] in graph and graph.contains(int(keys[9])) and not graph.contains(5)

    removed = keys[rng.choice(len(data), 900, replace=False)]
    assert graph.remove_ids(removed.tolist() + removed[:10].tolist() + [5, 2**63]) == 900
    assert graph.remove_ids(removed[:3]) == 0
    flat.remove_ids(removed)
    assert graph.size() == 2100 and not graph.contains(int(removed[0]))
    with pytest.raises(ValueError, match=f"^id {removed[1]} is not in the index$"):
        graph.reconstruct(removed[1:3])
    gone = set(removed.tolist())
    # Removed vectors still route the walk but are never returned, at any width, under any filter.
    for width in (1, 16, 64, 2100):
        graph.search_width = width
        for allowed in (None, removed, np.concatenate([removed, keys[:40]])):
            ids = graph.batch_query(queries, 30, filter=allowed)[0]
            assert not gone & set(ids.ravel().tolist())
    graph.search_width = graph.size()
    assert_same(graph.batch_query(queries, 10), flat.batch_query(queries, 10))
    assert (graph.batch_query(queries, 5, filter=removed)[0] == -1).all()


def test_a_removed_id_is_held_until_a_repair_drops_it():
    # One row in twenty removed stays below the share that repairs by itself: the row is only
    # marked, and its id cannot be given again until a repair drops it.
    rng = np.random.default_rng(3)
    data = rng.standard_normal((20, 4)).astype(np.float32)
    graph = GraphIndex(4)
    graph.add_with_ids(data, np.arange(10, 30))
    assert graph.remove_ids([11]) == 1
    with pytest.raises(ValueError, match="^id 11 is already in the index$"):
        graph.add_with_ids(np.ones((1, 4), np.float32), [11])
    assert graph.size() == 19 and 11 not in graph
    graph.repair()
    graph.add_with_ids(np.ones((1, 4), np.float32), [11])
    assert graph.size() == 20 and 11 in graph
    assert np.array_equal(graph.reconstruct([11])[0], np.ones(4, np.float32))
    assert np.array_equal(graph.reconstruct([12])[0], data[2])


@pytest.mark.parametrize("metric", METRICS)
def test_a_repaired_graph_answers_as_flat_index_without_the_removed_vectors(clustered_set, metric):
    data, queries = clustered_set
    keys = np.arange(len(data), dtype=np.int64) * 7 + 3
    graph = built(data, metric, ids=keys)
    flat = FlatIndex(DIM, metric=metric)
    flat.add_with_ids(data, keys)
    gone = keys[::25]  # too few to repair by themselves
    graph.remove_ids(gone)
    flat.remove_ids(gone)
    before = graph.batch_query(queries, 10)
    graph.repair()
    assert graph.size() == flat.size() and not any(int(i) in graph for i in gone)
    np.testing.assert_array_equal(graph.reconstruct(keys[1::25]), data[1::25])
    found = graph.batch_query(queries, 10)
    assert not set(found[0].ravel().tolist()) & set(gone.tolist())
    truth = flat.batch_query(queries, 10)[0]
    assert recall(found[0], truth) >= recall(before[0], truth) - 0.02
    graph.search_width = graph.size()
    assert_same(graph.batch_query(queries, 10), flat.batch_query(queries, 10))
    # A repair with nothing removed changes nothing.
    saved = graph.to_bytes()
    graph.repair()
    assert graph.to_bytes() == saved


def test_removing_a_tenth_repairs_by_itself():
    rng = np.random.default_rng(4)
    data = rng.standard_normal((40, 4)).astype(np.float32)
    graph = GraphIndex(4)
    graph.add_with_ids(data, np.arange(40))
    graph.remove_ids([0, 1, 2])  # below a tenth: only marked
    with pytest.raises(ValueError, match="already in the index"):
        graph.add_with_ids(data[:1], [0])
    graph.remove_ids([3])  # a tenth: repaired, the ids free again
    graph.add_with_ids(data[:4], [0, 1, 2, 3])
    assert graph.size() == 40
    graph.search_width = 40
    ids, _ = graph.query(data[5], 1)
    assert ids[0] == 5


def test_a_refine_index_over_a_graph_saves_once_a_repair_drops_the_rows_it_removed():
    rng = np.random.default_rng(2)
    data = rng.standard_normal((40, 4)).astype(np.float32)
    graph = GraphIndex(4, 8, 16)
    wrapper = ombrik.RefineIndex(graph, 2)
    wrapper.add(data)
    wrapper.remove_ids([1])  # below a tenth: the graph keeps the row, marked
    with pytest.raises(RuntimeError, match="^cannot save: RefineIndex count differs from its base's"):
        wrapper.to_bytes()
    graph.repair()
    loaded = ombrik.from_bytes(wrapper.to_bytes())
    assert loaded.size() == 39
    assert_same(loaded.batch_query(data, 5), wrapper.batch_query(data, 5))


# ---- Result length and padding ------------------------------------------------------------------


def test_results_are_padded_only_past_what_the_index_holds(clustered_set):
    data, queries = clustered_set
    graph = built(data[:500], "l2")
    graph.search_width = 8
    # k beyond the width widens the walk: k results wherever k vectors are held.
    for k in (9, 50, 499, 500):
        ids, dists = graph.batch_query(queries, k)
        assert (ids >= 0).all() and np.isfinite(dists).all()
        assert len(graph.query(queries[0], k)[0]) == k
    ids, dists = graph.batch_query(queries, 510)
    assert (ids[:, 500:] == -1).all() and (dists[:, 500:] == np.inf).all() and (ids[:, :500] >= 0).all()
    assert len(graph.query(queries[0], 510)[0]) == 500
    graph.remove_ids(np.arange(0, 500, 2))
    assert len(graph.query(queries[0], 300)[0]) == 250
    assert graph.batch_query(queries, 0)[0].shape == (len(queries), 0)
    empty = GraphIndex(DIM)
    ids, dists = empty.batch_query(queries[:3], 4)
    assert (ids == -1).all() and (dists == np.inf).all() and len(empty.query(queries[0], 4)[0]) == 0


# ---- Recall -------------------------------------------------------------------------------------


@pytest.mark.parametrize("metric", METRICS)
def test_recall_at_the_default_width_is_high_and_grows_with_the_width(metric):
    rng = np.random.default_rng(31)
    data = clustered(rng, 10_200, dim=32, clusters=50, spread=1.0)
    base, queries = data[:10_000], data[10_000:]
    truth = flat_twin(base, metric).batch_query(queries, 10)[0]
    graph = GraphIndex(32, metric=metric)
    graph.add(base)
    assert graph.search_width == 64
    at_default = recall(graph.batch_query(queries, 10)[0], truth)
    assert at_default >= 0.95
    found = []
    for width in (10, 32, 128, 512):
        graph.search_width = width
        found.append(recall(graph.batch_query(queries, 10)[0], truth))
    assert found == sorted(found) and found[0] < at_default <= found[-1]
    assert found[-1] >= 0.995


# ---- Memory -------------------------------------------------------------------------------------

_GROWTH_OF_ONE_ADD = """
import os, sys
import numpy as np
import ombrik
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
n, dim, degree, metric = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
data = np.random.default_rng(1).standard_normal((n, dim), dtype=np.float32)
warm = ombrik.GraphIndex(dim, degree, 16, metric=metric)
warm.add(data[:100])  # the module's own first allocations come before the measurement
before = resident()
index = ombrik.GraphIndex(dim, degree, 16, metric=metric)
index.add(data)
print((resident() - before) / n)
"""


# Set by scripts/sanitize.sh: AddressSanitizer's shadow memory and red zones grow the resident
# memory of every allocation several times over.
SANITIZED = bool(os.environ.get("OMBRIK_SANITIZED"))


@pytest.mark.skipif(SANITIZED, reason="a sanitized build's resident memory is not the index's")
@pytest.mark.parametrize("metric", ["l2", "cosine", "ip"])
@pytest.mark.parametrize("dim, degree", [(64, 8), (16, 64)])
def test_memory_per_vector_is_the_vector_its_code_and_its_list(dim, degree, metric):
    # Measured in a fresh process as the growth of its resident memory over one add.
    # The vector, its code, the float beside the code (its squared length, or under cosine the
    # vector's norm), under the inner product the lift, its list and its removed mark.
    stored = 4 * dim + dim + 4 + (4 if metric == "ip" else 0) + 4 * degree + 1
    out = subprocess.run([sys.executable, "-c", _GROWTH_OF_ONE_ADD, "60000", str(dim), str(degree), metric],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    grown = float(out.stdout)
    assert 0.97 * stored <= grown <= 1.1 * stored, f"{grown:.0f} bytes per vector, {stored} stored"


_GROWTH_OVER_REMOVALS = RESIDENT + """
import numpy as np
import ombrik
n = 60000
data = np.random.default_rng(1).standard_normal((n, 64), dtype=np.float32)
index = ombrik.GraphIndex(64, 8, 16)
start = resident()
index.add(data)
added = resident()
index.remove_ids(np.arange(0, n, 20))  # a twentieth: marked only
marked = resident()
index.remove_ids(np.arange(1, n, 5))  # and a fifth more: repaired by itself
print((added - start) / n, (marked - start) / n, (resident() - start) / index.size())
"""


@pytest.mark.skipif(SANITIZED, reason="a sanitized build's resident memory is not the index's")
def test_removed_vectors_keep_their_memory_until_a_repair_gives_it_back():
    stored = 4 * 64 + 64 + 4 + 4 * 8 + 1
    out = subprocess.run([sys.executable, "-c", _GROWTH_OVER_REMOVALS], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    added, marked, repaired = (float(x) for x in out.stdout.split())
    assert 0.97 * stored <= added <= 1.1 * stored
    assert abs(marked - added) < 1  # marked only: nothing given back (a page either way)
    # After the repair: the remaining vectors' stores, and their ids, which a removal makes the
    # index hold (at most 40 bytes a vector, ids-and-filters.md).
    assert repaired <= 1.1 * stored + 40, f"{repaired:.0f} bytes per remaining vector"
