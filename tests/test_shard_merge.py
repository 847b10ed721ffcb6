"""The engine-free parts of ombrik_dask: merge_topk, the id layout and manifest, the shard holder."""

import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ombrik
from ombrik_dask import ShardError, merge_topk
from ombrik_dask.layout import KINDS, Manifest, first_ids
from ombrik_dask.shards import ShardHost, fill_shard, load_shard
from tests.helpers import assert_same_but_ties_at_kth

INF = np.inf
NAN = np.nan


def split_search(data, queries, k, bounds, make=ombrik.FlatIndex):
    """Each slice of ``data`` in its own index (a FlatIndex unless ``make(dim)`` makes another),
    answered for k, merged with offsets."""
    parts, offsets = [], []
    for start, stop in zip(bounds[:-1], bounds[1:]):
        shard = make(data.shape[1])
        shard.add(data[start:stop])
        parts.append(shard.batch_query(queries, k))
        offsets.append(start)
    return merge_topk(parts, k, offsets)


def tied_data(rng, n, dim=6):
    # Integer values 0..2 in few dimensions: many exact ties at every rank, across shards.
    data = rng.integers(0, 3, (n, dim)).astype(np.float32)
    queries = rng.integers(0, 3, (30, dim)).astype(np.float32)
    return data, queries


def full_width_graph(dim):
    graph = ombrik.GraphIndex(dim, 8, 16)
    graph.search_width = 2**20  # at least every shard's size: the exact scan answers
    return graph


@pytest.mark.parametrize("make", [ombrik.FlatIndex, full_width_graph], ids=["flat", "graph"])
@pytest.mark.parametrize("k", [0, 1, 5, 37, 120, 300])
@pytest.mark.parametrize(
    "bounds", [[0, 200], [0, 100, 200], [0, 7, 7, 90, 91, 200], [0, 0, 200, 200]],
    ids=["one", "halves", "uneven_and_empty", "empty_ends"],
)
def test_split_flat_search_equals_one_index(rng, k, bounds, make):
    data, queries = tied_data(rng, 200)
    # Rows with NaN and with an overflowing coordinate give NaN and +inf distances; a NaN query
    # gives NaN for every row.
    data[3, 0] = NAN
    data[150, 1] = NAN
    data[60, 2] = 3e38
    queries[0, 0] = NAN
    whole = ombrik.FlatIndex(data.shape[1])
    whole.add(data)
    expected = whole.batch_query(queries, k)
    ids, dists = split_search(data, queries, k, bounds, make)
    np.testing.assert_array_equal(ids, expected[0])
    assert dists.dtype == np.float32 and ids.dtype == np.int64
    assert dists.tobytes() == expected[1].tobytes()


@pytest.fixture(scope="module")
def tied_ivf():
    """A trained empty IVFIndex of each encoding, with integer data full of ties to fill it."""
    rng = np.random.default_rng(21)
    data, queries = tied_data(rng, 1200)
    templates = {}
    for pq in (False, True):
        ivf = ombrik.IVFIndex(data.shape[1], 100, 100)
        if pq:
            ivf.enable_pq(3, 16)
        ivf.train(data, seed=2)
        templates[pq] = ivf.to_bytes()
    return data, queries, templates


@pytest.mark.parametrize("pq", [False, True], ids=["raw", "pq"])
@pytest.mark.parametrize("nprobe", [100, 9])
@pytest.mark.parametrize("shards", [1, 2, 4])
def test_split_ivf_search_has_one_index_distances_and_ids_below_the_kth(tied_ivf, pq, nprobe, shards):
    data, queries, templates = tied_ivf
    whole = ombrik.from_bytes(templates[pq])
    whole.nprobe = nprobe
    whole.add(data)
    bounds = np.linspace(0, len(data), shards + 1).astype(int)
    differ = 0
    for k in (1, 10, 50):
        parts = []
        for start, stop in zip(bounds[:-1], bounds[1:]):
            shard = ombrik.from_bytes(templates[pq])
            shard.nprobe = nprobe
            shard.add(data[start:stop])
            parts.append(shard.batch_query(queries, k))
        got, expected = merge_topk(parts, k, bounds[:-1].tolist()), whole.batch_query(queries, k)
        assert_same_but_ties_at_kth(got, expected)
        differ += int((got[0] != expected[0]).sum())
    # One shard is the one index. Split, each shard keeps the tied vectors it scans first and the
    # merge the smallest ids among those, so ids at the k-th distance can differ (raw vectors of
    # equal distance lie in many lists here; equal PQ scores rarely leave one list).
    if shards == 1:
        assert differ == 0
    elif not pq:
        assert differ > 0


def split_hosts(template, data, bounds):
    """Shards filled from ``template`` as the workers fill them, held by two hosts (shards 0, 2,
    ... and 1, 3, ...) as two workers hold them: what the driver merges."""
    filled = [(i, int(start), fill_shard(i, template, data[start:stop]))
              for i, (start, stop) in enumerate(zip(bounds[:-1], bounds[1:]))]
    return [ShardHost(filled[0::2]), ShardHost(filled[1::2])]


@pytest.mark.parametrize("pq", [False, True], ids=["raw", "pq"])
@pytest.mark.parametrize("nprobe", [100, 9])
@pytest.mark.parametrize("shards", [1, 2, 4])
@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_split_ivf_search_under_a_metric_has_one_index_distances_and_ids_below_the_kth(metric, shards, nprobe, pq):
    # Values -1..1: inner products of both signs, ties at every distance, a zero row.
    rng = np.random.default_rng(21)
    data, queries = (a - 1.0 for a in tied_data(rng, 1200))
    data[5] = 0.0
    template = ombrik.IVFIndex(data.shape[1], 100, nprobe, metric=metric)
    if pq:
        template.enable_pq(3, 16)
    template.train(data, seed=2)
    whole = ombrik.from_bytes(template.to_bytes())
    whole.add(data)
    hosts = split_hosts(template, data, np.linspace(0, len(data), shards + 1).astype(int))
    for k in (1, 10, 50):
        got, expected = merge_topk([host.search(queries, k, {}) for host in hosts], k), whole.batch_query(queries, k)
        if shards == 1:  # one shard is the one index
            np.testing.assert_array_equal(got[0], expected[0])
        assert_same_but_ties_at_kth(got, expected)


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_split_refine_search_under_a_metric_reranks_at_least_the_one_index_candidates(metric):
    rng = np.random.default_rng(11)
    data = rng.standard_normal((1200, 16)).astype(np.float32)
    data[600:700] = data[:100]  # duplicates in different shards tie exactly
    queries = np.concatenate([data[:10], rng.standard_normal((20, 16)).astype(np.float32)])
    base = ombrik.IVFIndex(16, 100, 100, metric=metric)
    base.enable_pq(4, 16)
    base.train(data, seed=3)
    template = ombrik.RefineIndex(base, k_factor=2)
    whole = ombrik.from_bytes(template.to_bytes())
    whole.add(data)
    hosts = split_hosts(template, data, [0, 500, 550, 1200])
    # Each shard re-ranks its own k * k_factor best codes: every rank is at least as near, under
    # the inner product too, where nearer is a more negative distance.
    got, expected = merge_topk([host.search(queries, 10, {}) for host in hosts], 10), whole.batch_query(queries, 10)
    assert (got[1] <= expected[1]).all() and (got[1] < expected[1]).any()
    # With every vector a candidate, both are exact.
    whole.k_factor = 120
    got = merge_topk([host.search(queries, 10, {"k_factor": 120}) for host in hosts], 10)
    expected = whole.batch_query(queries, 10)
    np.testing.assert_array_equal(got[0], expected[0])
    assert got[1].tobytes() == expected[1].tobytes()


def part(ids, dists):
    return np.array(ids, np.int64), np.array(dists, np.float32)


@pytest.mark.parametrize(
    "parts, k, offsets, want_ids, want_dists",
    [
        # Ties across parts go to the smaller global id.
        ([part([[0, 1]], [[1, 2]]), part([[0, 1]], [[1, 2]])], 3, [10, 5], [[5, 10, 6]], [[1, 1, 2]]),
        # NaN after every number (+inf too), in id order; padding after NaN.
        ([part([[4, 2, -1]], [[NAN, NAN, INF]]), part([[0, 1]], [[INF, 3]])], 5, None,
         [[1, 0, 2, 4, -1]], [[3, INF, NAN, NAN, INF]]),
        # Fewer real entries than k: padded again at the end.
        ([part([[3, -1]], [[0.5, INF]]), part([[-1]], [[INF]])], 4, [0, 9], [[3, -1, -1, -1]],
         [[0.5, INF, INF, INF]]),
        # -0.0 and 0.0 tie, decided by id.
        ([part([[7]], [[0.0]]), part([[2]], [[-0.0]])], 2, None, [[2, 7]], [[-0.0, 0.0]]),
    ],
    ids=["ties", "nan_inf_padding", "repad", "signed_zero"],
)
def test_merge_ranks_like_flat_index(parts, k, offsets, want_ids, want_dists):
    ids, dists = merge_topk(parts, k, offsets)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(dists, np.array(want_dists, np.float32))


def test_merge_with_no_rows_and_with_k_zero():
    empty = part(np.zeros((0, 3)), np.zeros((0, 3)))
    ids, dists = merge_topk([empty, empty], 5)
    assert ids.shape == dists.shape == (0, 5)
    ids, dists = merge_topk([part([[1, 2]], [[0, 1]])], 0)
    assert ids.shape == dists.shape == (1, 0)


GOOD = part([[0, 1]], [[0.0, 1.0]])


@pytest.mark.parametrize(
    "parts, k, offsets, error, message",
    [
        ([GOOD], -1, None, ValueError, "k must not be negative"),
        ([GOOD], 2.0, None, TypeError, "k must be an integer"),
        ([GOOD], True, None, TypeError, "k must be an integer"),
        ([], 2, None, ValueError, "at least one part"),
        ([GOOD, part([[0], [1]], [[0], [1]])], 2, None, ValueError, "part 1 has 2 rows"),
        ([(GOOD[0], GOOD[1][:, :1])], 2, None, ValueError, "one shape"),
        ([(GOOD[0][0], GOOD[1][0])], 2, None, ValueError, "one shape"),
        ([GOOD], 2, [0, 1], ValueError, "one integer per part"),
        ([GOOD], 2, [-1], ValueError, "must not be negative"),
        ([GOOD], 2, [1.5], TypeError, "must be an integer"),
        ([GOOD], 2, [2**63 - 1], ValueError, "past the int64 range"),
        ([(GOOD[0].astype(np.float32), GOOD[1])], 2, None, TypeError, "ids must be signed"),
        ([(GOOD[0].astype(np.uint64), GOOD[1])], 2, None, TypeError, "ids must be signed"),
        ([(GOOD[0], GOOD[1].astype(np.int32))], 2, None, TypeError, "dists must be float32"),
        ([(GOOD[0], GOOD[1].astype(np.float64))], 2, None, TypeError, "dists must be float32"),
        ([part([[0, -2]], [[0, 1]])], 2, None, ValueError, "below -1"),
        ([GOOD[0]], 2, None, TypeError, "pair"),
    ],
)
def test_merge_rejects_bad_input(parts, k, offsets, error, message):
    with pytest.raises(error, match=message):
        merge_topk(parts, k, offsets)


def test_ombrik_and_the_engine_free_parts_need_no_dask():
    # A process in which importing Dask fails: the module, merge_topk, the manifest and the shard
    # holder still import and work.
    script = textwrap.dedent(
        """
        import sys
        sys.modules["dask"] = sys.modules["distributed"] = None  # import dask raises ImportError
        import numpy as np
        import ombrik
        from ombrik_dask import ShardError, merge_topk
        from ombrik_dask.layout import Manifest
        from ombrik_dask.shards import ShardHost, fill_shard

        rows = np.eye(3, dtype=np.float32)
        host = ShardHost([(0, 0, fill_shard(0, ombrik.FlatIndex(3), rows[:2])),
                          (1, 2, fill_shard(1, ombrik.FlatIndex(3), rows[2:]))])
        ids, dists = merge_topk([host.search(rows, 2, {})], 2, [10])
        assert ids[:, 0].tolist() == [10, 11, 12], ids
        print("ran")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout == "ran\n", done.stderr


def test_every_index_class_can_be_a_template_whose_shards_are_saved():
    assert set(KINDS) == {cls.__name__ for cls in ombrik.Index.__subclasses__()}


def test_first_ids_are_contiguous_in_partition_order():
    assert first_ids([3, 0, 5, 2]) == [0, 3, 3, 8]
    with pytest.raises(ValueError, match="int64"):
        first_ids([2**62, 2**62])


def manifest_json(**changes):
    raw = Manifest("IVFIndex", 16, (3, 0, 5), ("a", "b", "c")).to_json()
    raw.update(changes)
    return raw


CHECKSUMS = ("0123456789abcdef", "0000000000000000", "ffffffffffffffff")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("checksums", [CHECKSUMS, None], ids=["checksums", "none"])
def test_manifest_round_trip(tmp_path, checksums, kind):
    manifest = Manifest(kind, 16, (3, 0, 5), ("a", "b", "c"), checksums)
    manifest.write(tmp_path)
    assert Manifest.read(tmp_path) == manifest
    shards = manifest.to_json()["shards"]
    assert [s["first_id"] for s in shards] == [0, 3, 3]
    assert [s.get("header_checksum") for s in shards] == list(checksums or [None] * 3)


@pytest.mark.parametrize(
    "raw, message",
    [
        ([], "not a manifest"),
        (manifest_json(format="other"), "not a manifest"),
        (manifest_json(version=2), "version 2"),
        (manifest_json(kind="HNSW"), "kind 'HNSW'"),
        (manifest_json(dim=-1), "dim must be"),
        (manifest_json(dim=True), "dim must be"),
        (manifest_json(shards=[]), "non-empty list"),
        (manifest_json(shards=[{"file": "a", "first_id": 1, "size": 2}]), "starts at id 1"),
        (manifest_json(shards=[{"file": "a", "first_id": 0, "size": 2},
                               {"file": "b", "first_id": 1, "size": 2}]), "shard 1 starts at id 1"),
        (manifest_json(shards=[{"file": "a", "first_id": 0, "size": 2.5}]), "size must be"),
        (manifest_json(shards=[{"file": "../x", "first_id": 0, "size": 1}]), "plain file name"),
        (manifest_json(shards=[{"file": "/etc/x", "first_id": 0, "size": 1}]), "plain file name"),
        (manifest_json(template=".."), "plain file name"),
        (manifest_json(shards=[{"file": "a", "first_id": 0, "size": 1},
                               {"file": "a", "first_id": 1, "size": 1}]), "file of their own"),
        (manifest_json(shards=[{"file": "a", "first_id": 0, "size": 2**63}]), "int64"),
        (manifest_json(shards=["a"]), "must be an object"),
        (manifest_json(shards=[{"file": "a", "first_id": 0, "size": 1, "header_checksum": "0123456789ABCDEF"}]),
         "shard 0 header_checksum must be 16 lowercase hex digits"),
        (manifest_json(shards=[{"file": "a", "first_id": 0, "size": 1, "header_checksum": "0123"}]),
         "16 lowercase hex digits"),
        (manifest_json(shards=[{"file": "a", "first_id": 0, "size": 1, "header_checksum": 81985529216486895}]),
         "16 lowercase hex digits"),
        (manifest_json(shards=[{"file": "a", "first_id": 0, "size": 1, "header_checksum": CHECKSUMS[0]},
                               {"file": "b", "first_id": 1, "size": 1}]), "for every shard or for none"),
    ],
)
def test_manifest_rejects_damaged_contents(raw, message):
    with pytest.raises(ValueError, match=message):
        Manifest.from_json(raw)


def test_manifest_that_is_not_json(tmp_path):
    (tmp_path / "manifest.json").write_text("{")
    with pytest.raises(ValueError, match="not valid JSON"):
        Manifest.read(tmp_path)


class Failing:
    def batch_query(self, queries, k):
        raise ValueError("broken")


def test_host_names_the_shard_that_fails_and_the_error_crosses_pickle(rng):
    data, queries = tied_data(rng, 20)
    good = fill_shard(0, ombrik.FlatIndex(data.shape[1]), data)
    host = ShardHost([(0, 0, good), (4, 20, Failing())])
    with pytest.raises(ShardError, match="shard 4: query failed: ValueError: broken") as caught:
        host.search(queries, 3, {})
    again = pickle.loads(pickle.dumps(caught.value))
    assert (again.shard, str(again)) == (4, str(caught.value))


def test_host_applies_each_setting_only_to_the_shards_it_belongs_to(rng):
    data = rng.standard_normal((400, 8)).astype(np.float32)
    ivf = ombrik.IVFIndex(8, 100, 1)
    ivf.train(data, seed=1)
    ivf_shard = fill_shard(0, ivf, data[:200])
    flat_shard = fill_shard(1, ombrik.FlatIndex(8), data[200:300])
    graph_shard = ombrik.GraphIndex(8)
    graph_shard.add(data[300:])
    host = ShardHost([(0, 0, ivf_shard), (1, 200, flat_shard), (2, 300, graph_shard)])
    host.search(data[:2], 3, {"nprobe": 100, "k_factor": 4, "search_width": 9})
    assert (ivf_shard.nprobe, graph_shard.search_width) == (100, 9)


def test_load_shard_checks_the_file_is_the_one_saved_before_loading_it(tmp_path, rng):
    data, _ = tied_data(rng, 20)
    for name, rows in (("first", data[:10]), ("second", data[10:])):
        index = ombrik.FlatIndex(data.shape[1])
        index.add(rows)
        index.save(str(tmp_path / name))
    first = (tmp_path / "first").read_bytes()[56:64].hex()
    for checksum in (first, None):  # None: a manifest without checksums
        assert load_shard(0, str(tmp_path / "first"), "FlatIndex", data.shape[1], 10, checksum).size() == 10
    with pytest.raises(ShardError, match="shard 3: .*second is not the file saved as shard 3: its header "
                                         f"checksum is [0-9a-f]{{16}}, the manifest's {first}"):
        load_shard(3, str(tmp_path / "second"), "FlatIndex", data.shape[1], 10, first)
    # A file too short for a header, or none at all, cannot be loaded.
    (tmp_path / "short").write_bytes(b"OMBRIK")
    for name in ("short", "missing"):
        with pytest.raises(ShardError, match=f"shard 1: could not be loaded from .*{name}"):
            load_shard(1, str(tmp_path / name), "FlatIndex", data.shape[1], 10, first)


def test_fill_shard_reads_a_file_in_blocks_and_names_its_shard(tmp_path, rng, monkeypatch):
    import ombrik_dask.shards as shards

    monkeypatch.setattr(shards, "FILE_BLOCK_ROWS", 7)
    data = rng.standard_normal((30, 4)).astype(np.float32)
    np.save(tmp_path / "rows.npy", data)
    index = fill_shard(2, ombrik.FlatIndex(4), tmp_path / "rows.npy")
    whole = ombrik.FlatIndex(4)
    whole.add(data)
    assert index.batch_query(data, 5)[0].tolist() == whole.batch_query(data, 5)[0].tolist()
    np.save(tmp_path / "flat.npy", data.ravel())
    with pytest.raises(ShardError, match="shard 3: could not be built: ValueError: .* 1 dimensions"):
        fill_shard(3, ombrik.FlatIndex(4), tmp_path / "flat.npy")
