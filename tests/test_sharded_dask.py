"""ShardedIndex on a local Dask cluster of two worker processes: builds, searches, saving and
opening, and failures, each crossing real process boundaries."""

import contextlib
import gc
import json
import os
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed", reason="needs dask[distributed] (the dask extra)")

import dask  # noqa: E402  (after the skip: only with Dask installed)
import dask.array as da  # noqa: E402
from distributed.diagnostics.plugin import WorkerPlugin  # noqa: E402

import ombrik  # noqa: E402
from ombrik_dask import ShardError, ShardedIndex, ShardLostError, merge_topk  # noqa: E402
from tests.helpers import assert_same_but_ties_at_kth  # noqa: E402

SIZES = [40, 0, 3, 157]  # uneven, one empty, k = 200 below exceeds every shard
DIM = 6


# Clusters that did not close when replaced. They are held until the process ends: one that could
# not be closed warns when it is collected, which would fail the whole run after its last test.
ABANDONED = []


class TwoWorkers:
    """A local Dask cluster of two worker processes, started afresh when a worker that a test
    killed does not come back under its nanny (seen now and then: the wait would never end)."""

    def __init__(self):
        self._start()

    def _start(self):
        # A free port for the dashboard: the default may be taken on a shared machine.
        self.cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        )
        self.client = distributed.Client(self.cluster)

    def close(self):
        self.client.close(timeout=30)
        self.cluster.close(timeout=30)

    def shutdown(self):
        self.close()
        for cluster in ABANDONED:  # closed now that their workers have settled, where they can be
            try:
                cluster.close(timeout=60)
            except Exception:  # still held in ABANDONED, so never collected while the tests run
                pass

    def ready(self):
        try:
            self.client.wait_for_workers(2, timeout=90)
        except TimeoutError:
            try:
                self.close()
            except Exception:  # a cluster missing a worker may not close cleanly
                ABANDONED.append(self.cluster)
            self._start()
            self.client.wait_for_workers(2, timeout=120)
        return self.client


@pytest.fixture(scope="module")
def workers():
    cluster = TwoWorkers()
    yield cluster
    cluster.shutdown()


@pytest.fixture(scope="module")
def client(workers):
    return workers.client


@pytest.fixture
def cluster_client(workers):
    return workers.ready()  # a worker killed by an earlier test comes back under the nanny


@pytest.fixture(scope="module")
def tied():
    # Integer values 0..2: exact ties at every rank, across shard boundaries.
    rng = np.random.default_rng(7)
    data = rng.integers(0, 3, (sum(SIZES), DIM)).astype(np.float32)
    queries = rng.integers(0, 3, (25, DIM)).astype(np.float32)
    return data, queries


def partitions(data, form, tmp_path):
    bounds = np.cumsum([0] + SIZES)
    blocks = [data[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    if form == "arrays":
        return blocks
    if form == "files":
        paths = [tmp_path / f"part{i}.npy" for i in range(len(blocks))]
        for path, block in zip(paths, blocks):
            np.save(path, block)
        return [str(p) for p in paths]
    return da.from_array(data, chunks=(tuple(SIZES), DIM))


def assert_same(got, expected):
    np.testing.assert_array_equal(got[0], expected[0])
    assert got[1].dtype == expected[1].dtype and got[1].tobytes() == expected[1].tobytes()


@pytest.mark.parametrize("form", ["arrays", "files", "dask_array"])
def test_sharded_flat_equals_one_flat_index(cluster_client, tied, tmp_path, form):
    data, queries = tied
    whole = ombrik.FlatIndex(DIM)
    whole.add(data)
    with ShardedIndex.build(cluster_client, ombrik.FlatIndex(DIM), partitions(data, form, tmp_path)) as sharded:
        assert sharded.id_ranges == [(0, 40), (40, 40), (40, 43), (43, 200)]
        assert len(set(sharded.workers.values())) == 2
        assert (sharded.size(), sharded.dim()) == (200, DIM)
        for k in (1, 10, 45, 200, 230):
            assert_same(sharded.batch_query(queries, k), whole.batch_query(queries, k))


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_sharded_flat_under_a_metric_equals_one_flat_index_and_keeps_it(cluster_client, tied, tmp_path, metric):
    # Values -1..1: inner products of both signs, exact ties, zero rows (cosine distance 1).
    data, queries = tied[0] - 1.0, tied[1] - 1.0
    data[5] = 0.0
    whole = ombrik.FlatIndex(DIM, metric=metric)
    whole.add(data)
    template = ombrik.FlatIndex(DIM, metric=metric)
    with ShardedIndex.build(cluster_client, template, partitions(data, "arrays", tmp_path)) as sharded:
        assert sharded.metric == whole.metric
        for k in (1, 10, 200):
            assert_same(sharded.batch_query(queries, k), whole.batch_query(queries, k))
        sharded.save(tmp_path / "saved")
    with ShardedIndex.open(cluster_client, tmp_path / "saved") as opened:
        assert opened.metric == whole.metric
        assert_same(opened.batch_query(queries, 10), whole.batch_query(queries, 10))

    # A shard of another metric in the folder (a manifest of old, without checksums) is named.
    folder = tmp_path / "saved"
    manifest = json.loads((folder / "manifest.json").read_text())
    for entry in manifest["shards"]:
        entry.pop("header_checksum", None)
    (folder / "manifest.json").write_text(json.dumps(manifest))
    other = ombrik.FlatIndex(DIM, metric="l2")
    other.add(data[:40])
    other.save(str(folder / manifest["shards"][0]["file"]))
    with pytest.raises(ShardError, match="shard 0: .* ranks by Metric.L2, the template by"):
        ShardedIndex.open(cluster_client, folder)


def test_shard_i_goes_to_worker_i_mod_w_of_the_workers_chosen(cluster_client, tied, tmp_path):
    data, queries = tied
    whole = ombrik.FlatIndex(DIM)
    whole.add(data)
    first, second = sorted(cluster_client.nthreads())
    parts = partitions(data, "arrays", tmp_path)
    for chosen, expected in (
        (None, [first, second, first, second]),  # every worker of the cluster
        ([second, first], [second, first, second, first]),
        ([second], [second] * 4),
    ):
        with ShardedIndex.build(cluster_client, ombrik.FlatIndex(DIM), parts, workers=chosen) as sharded:
            assert sharded.workers == dict(enumerate(expected))
            assert_same(sharded.batch_query(queries, 45), whole.batch_query(queries, 45))
            if chosen is None:
                sharded.save(tmp_path / "saved")
    with ShardedIndex.open(cluster_client, tmp_path / "saved", workers=[second, first]) as opened:
        assert opened.workers == dict(enumerate([second, first, second, first]))
        assert_same(opened.batch_query(queries, 45), whole.batch_query(queries, 45))


class CountingClient:
    """A Dask client that notes what it scatters, and to which workers."""

    def __init__(self, client):
        self._client = client
        self.sent = []

    def scatter(self, data, workers=None, **options):
        self.sent.append((type(data).__name__, tuple(workers)))
        return self._client.scatter(data, workers=workers, **options)

    def __getattr__(self, name):
        return getattr(self._client, name)


def test_the_template_travels_once_to_each_worker_and_rows_once_to_their_shard(cluster_client, tied, tmp_path):
    data, queries = tied
    whole = ombrik.FlatIndex(DIM)
    whole.add(data)
    # Rows held on the driver for shards 0 to 2, a file the workers read for shard 3.
    parts = partitions(data, "arrays", tmp_path)
    np.save(tmp_path / "last.npy", parts[3])
    parts[3] = str(tmp_path / "last.npy")
    counting = CountingClient(cluster_client)
    with ShardedIndex.build(counting, ombrik.FlatIndex(DIM), parts) as sharded:
        placed = sharded.workers
        assert_same(sharded.batch_query(queries, 10), whole.batch_query(queries, 10))
    templates = sorted(workers for kind, workers in counting.sent if kind == "FlatIndex")
    rows = [workers for kind, workers in counting.sent if kind != "FlatIndex"]
    assert templates == [(w,) for w in sorted(set(placed.values()))]
    assert rows == [(placed[0],), (placed[1],), (placed[2],)]


@pytest.mark.parametrize("ending", ["close", "with"])
def test_the_holders_stay_while_the_index_is_open_and_go_when_it_closes(cluster_client, tied, tmp_path, ending):
    data, queries = tied
    whole = ombrik.FlatIndex(DIM)
    whole.add(data)
    before = set(cluster_client.who_has())

    def kept(settled):
        """The keys the build left on the cluster, once only those that satisfy settled remain."""
        deadline = time.monotonic() + 60
        while True:
            new = set(cluster_client.who_has()) - before
            if settled(new) or time.monotonic() > deadline:
                return new
            gc.collect()  # what the test itself still refers to in cycles
            time.sleep(0.1)

    def only_holders(keys):
        return all(str(key).startswith("ShardHost") for key in keys)

    sharded = ShardedIndex.build(cluster_client, ombrik.FlatIndex(DIM), partitions(data, "arrays", tmp_path))
    with sharded if ending == "with" else contextlib.nullcontext():
        held = kept(only_holders)
        assert only_holders(held) and len(held) == 2  # one holder on each worker
        assert_same(sharded.batch_query(queries, 10), whole.batch_query(queries, 10))
        if ending == "close":
            sharded.close()
    assert kept(lambda keys: not keys) == set()


def trained_ivf(data, pq, refine, nprobe=3):
    ivf = ombrik.IVFIndex(data.shape[1], 100, nprobe)
    if pq:
        ivf.enable_pq(4, 16, fast_scan=pq == "fast_scan")
    ivf.train(data, seed=3)
    return ombrik.RefineIndex(ivf, k_factor=2) if refine else ivf


@pytest.fixture(scope="module")
def ivf_data():
    rng = np.random.default_rng(11)
    data = rng.standard_normal((1200, 16)).astype(np.float32)
    data[600:700] = data[:100]  # duplicates in different shards tie exactly
    queries = np.concatenate([data[:10], rng.standard_normal((20, 16)).astype(np.float32)])
    return data, queries, [data[:500], data[500:550], data[550:]]


# Fast-scan codes too: a query's step depends on the query and the clusters it probes, which every
# shard shares with the one index, never on what a shard's lists hold.
@pytest.mark.parametrize("pq", [False, True, "fast_scan"], ids=["raw", "pq", "fast_scan"])
@pytest.mark.parametrize("shards", [1, 2, 4])
def test_sharded_ivf_has_one_index_distances_and_ids_below_the_kth(cluster_client, pq, shards):
    # Integer values 0..2: vectors tied at every distance, in many lists and across shards.
    rng = np.random.default_rng(17)
    data = rng.integers(0, 3, (1200, 8)).astype(np.float32)
    queries = rng.integers(0, 3, (40, 8)).astype(np.float32)
    template = trained_ivf(data, pq, refine=False)
    whole = ombrik.from_bytes(template.to_bytes())
    whole.add(data)
    with ShardedIndex.build(cluster_client, template, np.array_split(data, shards)) as sharded:
        for nprobe in (100, 7):  # every list, and a few
            sharded.nprobe = whole.nprobe = nprobe
            for k in (1, 10, 60):
                got, expected = sharded.batch_query(queries, k), whole.batch_query(queries, k)
                if shards == 1:  # one shard is the one index
                    assert_same(got, expected)
                else:
                    assert_same_but_ties_at_kth(got, expected)


def test_sharded_refine_reranks_at_least_the_one_index_candidates(cluster_client, ivf_data):
    data, queries, blocks = ivf_data
    template = trained_ivf(data, pq=True, refine=True, nprobe=100)
    whole = ombrik.from_bytes(template.to_bytes())
    whole.add(data)
    with ShardedIndex.build(cluster_client, template, blocks) as sharded:
        # Each shard re-ranks its own k * k_factor best codes, a superset of the one index's
        # candidates in that shard: every rank is at least as near.
        got, expected = sharded.batch_query(queries, 10), whole.batch_query(queries, 10)
        assert (got[1] <= expected[1]).all() and (got[1] < expected[1]).any()
        # With every vector a candidate, both are exact.
        sharded.k_factor = whole.k_factor = 120
        assert_same(sharded.batch_query(queries, 10), whole.batch_query(queries, 10))


def test_saved_shards_open_again(cluster_client, tied, tmp_path):
    data, queries = tied
    template = ombrik.IVFIndex(DIM, 100, 100)
    template.train(np.repeat(data, 1, axis=0), seed=1)
    whole = ombrik.from_bytes(template.to_bytes())
    whole.add(data)
    with ShardedIndex.build(cluster_client, template, partitions(data, "arrays", tmp_path)) as built:
        built.nprobe = 100
        built.save(tmp_path / "saved")
    manifest = json.loads((tmp_path / "saved" / "manifest.json").read_text())
    assert manifest["kind"] == "IVFIndex"
    assert [(s["first_id"], s["size"]) for s in manifest["shards"]] == [(0, 40), (40, 0), (40, 3), (43, 157)]
    with ShardedIndex.open(cluster_client, tmp_path / "saved") as opened:
        assert opened.id_ranges == [(0, 40), (40, 40), (40, 43), (43, 200)]
        assert_same(opened.batch_query(queries, 30), whole.batch_query(queries, 30))

    # A damaged shard file and a shard of the wrong size are named when opening.
    shard2 = tmp_path / "saved" / manifest["shards"][2]["file"]
    shard2.write_bytes(shard2.read_bytes()[:-9])
    with pytest.raises(ShardError, match="shard 2: could not be loaded"):
        ShardedIndex.open(cluster_client, tmp_path / "saved")
    manifest["shards"][2]["file"] = manifest["shards"][3]["file"]
    manifest["shards"][3]["file"] = manifest["shards"][0]["file"]
    manifest["shards"][0]["file"] = "gone.ombrik"
    (tmp_path / "saved" / "manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(ShardError, match="shard 0: could not be loaded .*gone.ombrik"):
        ShardedIndex.open(cluster_client, tmp_path / "saved")
    with pytest.raises(FileNotFoundError):
        ShardedIndex.open(cluster_client, tmp_path / "nothing")


def test_a_saved_folder_holds_a_manifest_the_template_and_every_shard_as_an_ordinary_saved_index(
    cluster_client, tied, tmp_path
):
    data, queries = tied
    template = ombrik.IVFIndex(DIM, 100, 100)
    template.train(data, seed=1)
    parts = partitions(data, "arrays", tmp_path)
    folder = tmp_path / "saved"
    with ShardedIndex.build(cluster_client, template, parts) as built:
        built.save(folder)
    files = [f"shard-{i:05d}.ombrik" for i in range(4)]
    assert sorted(os.listdir(folder)) == ["manifest.json", *files, "template.ombrik"]
    assert json.loads((folder / "manifest.json").read_text()) == {
        "format": "ombrik-shards",
        "version": 1,
        "kind": "IVFIndex",
        "dim": DIM,
        "template": "template.ombrik",
        "shards": [
            {"file": file, "first_id": start, "size": len(rows),
             "header_checksum": (folder / file).read_bytes()[56:64].hex()}
            for file, start, rows in zip(files, [0, 40, 40, 43], parts)
        ],
    }
    assert ombrik.load(str(folder / "template.ombrik")).to_bytes() == template.to_bytes()
    for file, rows in zip(files, parts):  # each the index its rows make from the template
        shard = ombrik.load(str(folder / file))
        one = ombrik.from_bytes(template.to_bytes())
        one.add(rows)
        assert_same(shard.batch_query(queries, 10), one.batch_query(queries, 10))


def test_pq_distance_reaches_every_shard(cluster_client):
    rng = np.random.default_rng(17)
    data = rng.integers(0, 3, (1200, 8)).astype(np.float32)
    queries = rng.integers(0, 3, (40, 8)).astype(np.float32)
    template = trained_ivf(data, pq=True, refine=False, nprobe=7)
    whole = ombrik.from_bytes(template.to_bytes())
    whole.add(data)
    adc = whole.batch_query(queries, 10)
    with ShardedIndex.build(cluster_client, template, np.array_split(data, 3)) as sharded:
        sharded.pq_distance = whole.pq_distance = ombrik.PQDistance.SDC
        assert sharded.pq_distance == ombrik.PQDistance.SDC
        sdc = whole.batch_query(queries, 10)
        assert adc[1].tobytes() != sdc[1].tobytes()
        assert_same_but_ties_at_kth(sharded.batch_query(queries, 10), sdc)


def test_swapped_shard_files_are_refused_and_a_manifest_without_checksums_opens(cluster_client, tmp_path):
    data = np.random.default_rng(4).standard_normal((200, DIM)).astype(np.float32)
    whole = ombrik.FlatIndex(DIM)
    whole.add(data)
    folder = tmp_path / "saved"
    with ShardedIndex.build(cluster_client, ombrik.FlatIndex(DIM), [data[:100], data[100:]]) as built:
        built.save(folder)
    path = folder / "manifest.json"
    manifest = json.loads(path.read_text())
    first, second = (folder / s["file"] for s in manifest["shards"])
    for entry, file in zip(manifest["shards"], (first, second)):
        assert entry["header_checksum"] == file.read_bytes()[56:64].hex()

    # Two files of one size swapped by name would load and answer with each other's ids.
    one, two = first.read_bytes(), second.read_bytes()
    assert len(one) == len(two)
    first.write_bytes(two)
    second.write_bytes(one)
    with pytest.raises(ShardError, match="shard 0: .*shard-00000.ombrik is not the file saved as shard 0"):
        ShardedIndex.open(cluster_client, folder)

    # A manifest without checksums, as saved before they were recorded, opens unchecked.
    first.write_bytes(one)
    second.write_bytes(two)
    for entry in manifest["shards"]:
        del entry["header_checksum"]
    path.write_text(json.dumps(manifest))
    with ShardedIndex.open(cluster_client, folder) as opened:
        assert_same(opened.batch_query(data[:20], 7), whole.batch_query(data[:20], 7))


def test_a_closed_client_is_named(cluster_client, tmp_path):
    data = np.random.default_rng(9).standard_normal((50, DIM)).astype(np.float32)
    other = distributed.Client(cluster_client.scheduler.address)
    sharded = ShardedIndex.build(other, ombrik.FlatIndex(DIM), [data[:20], data[20:]])
    sharded.save(tmp_path / "saved")
    other.close()
    calls = [
        lambda: ShardedIndex.build(other, ombrik.FlatIndex(DIM), [data]),
        lambda: ShardedIndex.open(other, tmp_path / "saved"),
        lambda: sharded.batch_query(data[:2], 3),
        lambda: sharded.save(tmp_path / "again"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^the Dask client is closed$"):
            call()
    assert not (tmp_path / "again").exists()


@pytest.fixture(scope="module")
def clustered_data():
    rng = np.random.default_rng(23)
    centres = rng.standard_normal((20, 12)) * 3
    data = (centres[rng.integers(0, 20, 1530)] + rng.standard_normal((1530, 12))).astype(np.float32)
    return data[:1500], data[1500:]


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_sharded_graph_at_full_width_equals_one_flat_index(cluster_client, tied, tmp_path, metric):
    data, queries = tied[0] - 1.0, tied[1] - 1.0  # values -1..1: ties, both signs, zero rows
    whole = ombrik.FlatIndex(DIM, metric=metric)
    whole.add(data)
    template = ombrik.GraphIndex(DIM, 8, 16, metric=metric)
    with ShardedIndex.build(cluster_client, template, partitions(data, "arrays", tmp_path)) as sharded:
        assert (sharded.kind, sharded.search_width) == ("GraphIndex", 64)
        sharded.search_width = 157  # the largest shard's size: every shard scores every vector
        for k in (1, 10, 200, 230):
            assert_same(sharded.batch_query(queries, k), whole.batch_query(queries, k))
        sharded.save(tmp_path / "saved")
    with ShardedIndex.open(cluster_client, tmp_path / "saved") as opened:
        opened.search_width = 2**20
        assert_same(opened.batch_query(queries, 10), whole.batch_query(queries, 10))


def test_sharded_graph_finds_what_one_flat_index_finds_and_opens_again(cluster_client, clustered_data, tmp_path):
    data, queries = clustered_data
    truth = ombrik.FlatIndex(12)
    truth.add(data)
    true_ids = truth.batch_query(queries, 10)[0]
    with ShardedIndex.build(cluster_client, ombrik.GraphIndex(12), [data[:700], data[700:]]) as sharded:
        got = sharded.batch_query(queries, 10)
        hits = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(got[0], true_ids)])
        assert hits >= 0.95
        # Each shard is the graph one GraphIndex builds of its rows, in any process, on any
        # thread count: the merge of their answers here is the sharded answer, bit for bit.
        parts = []
        for rows in (data[:700], data[700:]):
            one = ombrik.GraphIndex(12)
            one.add(rows)
            parts.append(one.batch_query(queries, 10))
        assert_same(got, merge_topk(parts, 10, [0, 700]))
        sharded.save(tmp_path / "saved")
    with ShardedIndex.open(cluster_client, tmp_path / "saved") as opened:
        assert_same(opened.batch_query(queries, 10), got)


def test_a_saved_graph_shard_of_other_settings_is_named(cluster_client, clustered_data, tmp_path):
    data, _ = clustered_data
    folder = tmp_path / "saved"
    with ShardedIndex.build(cluster_client, ombrik.GraphIndex(12, 8, 16), [data[:700], data[700:]]) as built:
        built.save(folder)
    manifest = json.loads((folder / "manifest.json").read_text())
    for entry in manifest["shards"]:
        entry.pop("header_checksum")
    (folder / "manifest.json").write_text(json.dumps(manifest))
    other = ombrik.GraphIndex(12, 12, 16)
    other.add(data[700:])
    other.save(str(folder / manifest["shards"][1]["file"]))
    with pytest.raises(ShardError, match="shard 1: .* was made with degree 12, build_width 16, the template with "
                                         "degree 8, build_width 16"):
        ShardedIndex.open(cluster_client, folder)


def test_graph_search_width_reaches_every_shard_and_is_checked_on_the_driver(cluster_client, clustered_data):
    data, queries = clustered_data
    whole = ombrik.FlatIndex(12)
    whole.add(data)
    exact = whole.batch_query(queries, 10)
    with ShardedIndex.build(cluster_client, ombrik.GraphIndex(12, 8, 16), [data[:700], data[700:]]) as sharded:
        sharded.search_width = 10
        narrow = sharded.batch_query(queries, 10)
        assert not np.array_equal(narrow[0], exact[0])
        sharded.search_width = 800  # at least every shard's size: each scores all its vectors
        assert_same(sharded.batch_query(queries, 10), exact)
        for bad, error in ((0, ValueError), (2**20 + 1, ValueError), (1.5, TypeError)):
            with pytest.raises(error):
                sharded.search_width = bad
        assert sharded.search_width == 800
        assert_same(sharded.batch_query(queries, 10), exact)
        with pytest.raises(AttributeError, match="nprobe is a setting of IVFIndex shards, not of GraphIndex"):
            sharded.nprobe = 3


@pytest.fixture(scope="module")
def small(client):
    rng = np.random.default_rng(3)
    data = rng.standard_normal((50, DIM)).astype(np.float32)
    sharded = ShardedIndex.build(client, ombrik.FlatIndex(DIM), [data[:20], data[20:]])
    yield sharded
    sharded.close()


@pytest.mark.parametrize(
    "queries, k, error, message",
    [
        (np.zeros((3, DIM + 1), np.float32), 2, ValueError, "query dimension does not match index dimension"),
        (np.zeros(DIM, np.float32), 2, TypeError, None),
        (np.zeros((3, DIM), np.float32), -1, TypeError, None),
        ("queries", 2, TypeError, None),
    ],
)
def test_bad_queries_get_a_single_index_error(small, queries, k, error, message):
    single = ombrik.FlatIndex(DIM)
    with pytest.raises(error, match=message):
        single.batch_query(queries, k)
    with pytest.raises(error, match=message):
        small.batch_query(queries, k)


def untrained():
    return ombrik.IVFIndex(DIM, 100, 3)


def filled():
    index = ombrik.FlatIndex(DIM)
    index.add(np.zeros((1, DIM), np.float32))
    return index


@pytest.mark.parametrize(
    "template, parts, error, message",
    [
        (untrained, [np.zeros((5, DIM), np.float32)], RuntimeError, "train\\(\\) has not be run yet"),
        (filled, [np.zeros((5, DIM), np.float32)], ValueError, "template must be empty"),
        (lambda: ombrik.PQCodebook(DIM, 2, 4), [np.zeros((5, DIM), np.float32)], TypeError, "template must be"),
        (lambda: ombrik.FlatIndex(DIM), [np.zeros((5, DIM + 1), np.float32)], ValueError,
         "vector dimension does not match index dimension"),
        (lambda: ombrik.FlatIndex(DIM), [np.zeros(DIM, np.float32)], TypeError, None),
        (lambda: ombrik.FlatIndex(DIM), [], ValueError, "partitions must not be empty"),
        (lambda: ombrik.FlatIndex(DIM), np.zeros((5, DIM), np.float32), TypeError, "sequence of arrays"),
        (lambda: ombrik.FlatIndex(DIM), da.zeros((5, DIM + 1)), ValueError, "vector dimension"),
    ],
)
def test_bad_builds_fail_before_anything_is_sent(cluster_client, template, parts, error, message):
    before = set(cluster_client.who_has())
    with pytest.raises(error, match=message):
        ShardedIndex.build(cluster_client, template(), parts)
    # Nothing new on the cluster; keys of earlier tests may still be on their way out.
    assert set(cluster_client.who_has()) <= before


def test_settings_are_checked_on_the_driver(cluster_client, small):
    with pytest.raises(AttributeError, match="nprobe is a setting of IVFIndex shards"):
        small.nprobe = 4
    data = np.random.default_rng(1).standard_normal((300, DIM)).astype(np.float32)
    with ShardedIndex.build(cluster_client, trained_ivf(data, False, False), [data]) as sharded:
        sharded.nprobe = 9
        for bad in (0, 101):
            with pytest.raises(ValueError, match="nprobe must be in \\[1, nlist\\]"):
                sharded.nprobe = bad
        assert sharded.nprobe == 9
        with pytest.raises(AttributeError, match="k_factor is a setting of RefineIndex shards"):
            sharded.k_factor = 2


def test_a_sharded_refine_index_keeps_its_base_settings_from_the_template(cluster_client, ivf_data):
    data, queries, blocks = ivf_data
    template = trained_ivf(data, pq=True, refine=True, nprobe=5)
    whole = ombrik.from_bytes(template.to_bytes())
    whole.add(data)
    with ShardedIndex.build(cluster_client, template, blocks) as sharded:
        for name, value in (("nprobe", 100), ("pq_distance", ombrik.PQDistance.SDC)):
            with pytest.raises(AttributeError, match=f"^{name} is a setting of IVFIndex shards, not of RefineIndex$"):
                setattr(sharded, name, value)
        # The shards still probe the template's 5 lists: with every vector a candidate, the
        # answer is the one index's at nprobe 5, not an exact one.
        sharded.k_factor = whole.k_factor = 120
        got, expected = sharded.batch_query(queries, 10), whole.batch_query(queries, 10)
        assert_same(got, expected)
        exact = ombrik.FlatIndex(16)
        exact.add(data)
        assert not np.array_equal(got[0], exact.batch_query(queries, 10)[0])


def test_a_partition_that_fails_on_its_worker_is_named(cluster_client, tmp_path):
    np.save(tmp_path / "good.npy", np.zeros((4, DIM), np.float32))
    np.save(tmp_path / "bad.npy", np.zeros((4, DIM + 2), np.float32))
    with pytest.raises(ShardError, match="shard 1: could not be built: ValueError: vector dimension"):
        ShardedIndex.build(cluster_client, ombrik.FlatIndex(DIM), [tmp_path / "good.npy", tmp_path / "bad.npy"])


def stand_in_shards(client, behaviour):
    """A sharded index whose shard 1 is a stand-in that does ``behaviour`` when queried or saved."""

    class StandIn:
        def size(self):
            return 1

        def batch_query(self, queries, k):
            behaviour()

        def save(self, path):
            behaviour()

    workers = sorted(client.nthreads())
    real = ombrik.FlatIndex(DIM)
    real.add(np.ones((3, DIM), np.float32))
    shards = [client.scatter(real, workers=[workers[0]], hash=False),
              client.submit(StandIn, workers=[workers[1]], pure=False)]
    return ShardedIndex._hold(client, ombrik.FlatIndex(DIM), shards, workers, [3, 1])


def fail():
    raise RuntimeError("out of disk")


@pytest.mark.parametrize(
    "call, message",
    [("search", "shard 1: query failed: RuntimeError: out of disk"),
     ("save", "shard 1: could not be saved to \\S+shard-00001.ombrik: RuntimeError: out of disk")],
)
def test_a_shard_that_raises_is_named(cluster_client, tmp_path, call, message):
    with stand_in_shards(cluster_client, fail) as sharded:
        with pytest.raises(ShardError, match=message):
            if call == "search":
                sharded.batch_query(np.zeros((2, DIM), np.float32), 2)
            else:
                sharded.save(tmp_path / "saved")
    assert not (tmp_path / "saved" / "manifest.json").exists()


def die():
    os._exit(1)


@pytest.mark.parametrize("call", ["search", "save"])
def test_a_worker_killed_mid_search_or_save_fails_it(cluster_client, tmp_path, call):
    def run(sharded):
        if call == "search":
            sharded.batch_query(np.zeros((2, DIM), np.float32), 2)
        else:
            sharded.save(tmp_path / "saved")

    lost = sorted(cluster_client.nthreads())[1]  # the worker of shard 1
    with stand_in_shards(cluster_client, die) as sharded:
        with pytest.raises(ShardLostError, match="which holds shards \\[1\\]"):
            ends(lambda: run(sharded))
        # Later calls fail too, before sending anything, rather than go on without shard 1. The
        # scheduler lists the dead worker until it notices the loss: wait for that first (under
        # load it took a few seconds), then for its replacement.
        deadline = time.monotonic() + 90
        while lost in cluster_client.nthreads() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert lost not in cluster_client.nthreads()
        cluster_client.wait_for_workers(2, timeout=90)
        with pytest.raises(ShardLostError, match="has left the cluster"):
            run(sharded)
    assert not (tmp_path / "saved" / "manifest.json").exists()


def ends(call, guard=600):
    """What call() returns or raises, run aside so that a hang fails the test rather than stop the
    run; the guard is far above any build here, even on a loaded machine."""
    box = {}

    def run():
        try:
            box["value"] = call()
        except BaseException as exc:  # handed to the test as it is
            box["error"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(guard)
    assert not thread.is_alive(), f"still running after {guard} s"
    if "error" in box:
        raise box["error"]
    return box["value"]


def claim(marker):
    """True for the first caller on any process of this machine, False for every later one."""
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        return False
    return True


class KillFirst(WorkerPlugin):
    """Kills the first worker on which a key whose name begins with ``prefix`` reaches ``state``
    ("executing" for a task, "memory" for data), once."""

    def __init__(self, prefix, state, marker):
        self.prefix = prefix
        self.state = state
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        name = key[0] if isinstance(key, tuple) else key
        if finish == self.state and str(name).startswith(self.prefix) and claim(self.marker):
            os._exit(1)


@pytest.fixture
def kill_first(cluster_client, tmp_path):
    """Arms KillFirst for one key name; disarmed after the test."""
    armed = []

    def arm(prefix, state="executing"):
        plugin = KillFirst(prefix, state, str(tmp_path / "killed"))
        cluster_client.register_plugin(plugin, name="kill-first")
        armed.append(prefix)

    yield arm
    if armed:
        cluster_client.unregister_worker_plugin("kill-first")


def rows_or_die(rows, marker):
    """The rows; but the first call kills its worker."""
    if claim(marker):
        os._exit(1)
    return rows


def delayed_blocks(data, marker=None):
    """A Dask array of delayed blocks of 100 rows; the last one kills the first worker that
    computes it when a marker is given."""
    blocks = []
    for start in range(0, len(data), 100):
        rows = data[start : start + 100]
        if marker is not None and start + 100 >= len(data):
            rows = dask.delayed(rows_or_die, pure=False)(rows, marker)
        else:
            rows = dask.delayed(rows)
        blocks.append(da.from_delayed(rows, (len(data[start : start + 100]), data.shape[1]), np.float32))
    return da.concatenate(blocks)


@pytest.mark.parametrize(
    "form, stage",
    [
        ("arrays", "FlatIndex"),  # as the template arrives
        ("arrays", "ndarray"),  # as a partition's rows arrive
        ("arrays", "fill_shard"),  # filling a shard
        ("arrays", "shard_size"),  # after the shards are filled
        ("arrays", "ShardHost"),  # making the holders
        ("files", "fill_shard"),
        ("delayed", "fill_shard"),
        ("delayed", "ShardHost"),
        ("delayed", None),  # computing a block of the Dask array
    ],
)
def test_a_worker_killed_mid_build_fails_it_with_shard_error(cluster_client, kill_first, tmp_path, form, stage):
    data = np.random.default_rng(5).standard_normal((400, DIM)).astype(np.float32)
    if form == "arrays":
        parts = [data[i : i + 100] for i in range(0, 400, 100)]
    elif form == "files":
        parts = []
        for i in range(0, 400, 100):
            parts.append(tmp_path / f"part{i}.npy")
            np.save(parts[-1], data[i : i + 100])
    else:
        parts = delayed_blocks(data, None if stage else str(tmp_path / "killed"))
    if stage:
        kill_first(stage, "memory" if stage in ("FlatIndex", "ndarray") else "executing")
    # Every worker holds shards, so the one killed takes some with it: the build cannot finish.
    # A worker killed as data reaches it may not be known as gone yet when the sending fails.
    with pytest.raises(ShardError, match="its worker \\S+ (left the cluster during the build|could not take)"):
        ends(lambda: ShardedIndex.build(cluster_client, ombrik.FlatIndex(DIM), parts))


def test_a_worker_killed_mid_opening_fails_it_with_shard_error(cluster_client, kill_first, tmp_path):
    data = np.random.default_rng(6).standard_normal((400, DIM)).astype(np.float32)
    with ShardedIndex.build(cluster_client, ombrik.FlatIndex(DIM), [data[:200], data[200:]]) as built:
        built.save(tmp_path / "saved")
    kill_first("load_shard")
    with pytest.raises(ShardError, match="left the cluster during the opening"):
        ends(lambda: ShardedIndex.open(cluster_client, tmp_path / "saved"))
