"""Saving and loading: round trips of every kind and state, and what damaged or hostile files get."""

import copy
import errno
import multiprocessing
import os
import pickle
import socket
import stat
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ombrik
from tests.helpers import assert_rows_equal_queries

DIM = 16
N = 600


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    return rng.random((N, DIM), dtype=np.float32), rng.random((25, DIM), dtype=np.float32)


def ivf(data, pq=0, trained=True, filled=True, mode=ombrik.PQDistance.ADC, metric="l2",
        fast_scan=False):
    index = ombrik.IVFIndex(DIM, 100, 7, metric=metric)
    if pq:
        index.enable_pq(pq, 16, fast_scan=fast_scan)
    if trained:
        index.train(data[0], max_iters=3, seed=5)
    if filled:
        index.add(data[0])
    index.pq_distance = mode
    return index


def refine(base, data, filled=True, k_factor=3):
    wrapper = ombrik.RefineIndex(base, k_factor)
    if filled:
        wrapper.add(data[0])
    return wrapper


def flat(data, filled=True, metric="l2"):
    index = ombrik.FlatIndex(DIM, metric=metric)
    if filled:
        index.add(data[0])
    return index


def keyed(index, data):
    """index filled under caller ids, far from positions and in no order."""
    index.add_with_ids(data[0], np.random.default_rng(4).permutation(N) * 1000 + 7)
    return index


def removed(index):
    """index with every third vector removed."""
    index.remove_ids(np.arange(0, N, 3))
    return index


def repaired(index):
    """index with a twentieth of its vectors removed (too few to repair by themselves), then
    repaired."""
    index.remove_ids(np.arange(7, N * 1000 + 7, 20_000))
    index.repair()
    return index


def dim0():
    """Vectors of dimension 0: five of them, which take no bytes."""
    index = ombrik.FlatIndex(0)
    index.add(np.empty((5, 0), np.float32))
    return index


def graph(data, filled=True, metric="l2"):
    index = ombrik.GraphIndex(DIM, 12, 40, metric=metric)
    index.search_width = 24
    if filled:
        index.add(data[0])
    return index


def codebook(data, trained=True):
    pq = ombrik.PQCodebook(DIM, 4, 16)
    if trained:
        pq.train(data[0], max_iters=3, seed=2)
    return pq


KINDS = {
    "flat-empty": lambda d: flat(d, filled=False),
    "flat": flat,
    "ivf-untrained": lambda d: ivf(d, trained=False, filled=False),
    "ivf-pq-untrained": lambda d: ivf(d, pq=4, trained=False, filled=False),
    "ivf-trained-empty": lambda d: ivf(d, filled=False),
    "ivf": ivf,
    "ivf-pq-adc": lambda d: ivf(d, pq=4),
    "ivf-pq-sdc": lambda d: ivf(d, pq=8, mode=ombrik.PQDistance.SDC),
    "refine-flat": lambda d: refine(flat(d, filled=False), d),
    "refine-ivf": lambda d: refine(ivf(d, filled=False), d),
    "refine-ivf-pq": lambda d: refine(ivf(d, pq=4, filled=False), d, k_factor=5),
    "refine-empty": lambda d: refine(ivf(d, pq=4, filled=False), d, filled=False),
    "refine-refine": lambda d: refine(refine(flat(d, filled=False), d, filled=False), d),
    "flat-ids": lambda d: keyed(flat(d, filled=False), d),
    "flat-removed": lambda d: removed(flat(d)),
    "ivf-pq-ids-removed": lambda d: removed(keyed(ivf(d, pq=4, filled=False), d)),
    "refine-ivf-ids": lambda d: keyed(refine(ivf(d, filled=False), d, filled=False), d),
    "refine-removed": lambda d: removed(refine(ivf(d, filled=False), d)),
    "flat-dim0": lambda d: dim0(),
    "flat-ip": lambda d: flat(d, metric="ip"),
    "flat-cosine-ids": lambda d: keyed(flat(d, filled=False, metric="cosine"), d),
    "ivf-cosine": lambda d: ivf(d, metric="cosine"),
    "ivf-pq-ip": lambda d: ivf(d, pq=4, metric="ip"),
    "refine-ivf-pq-cosine": lambda d: refine(ivf(d, pq=4, filled=False, metric="cosine"), d),
    "refine-flat-ip": lambda d: refine(flat(d, filled=False, metric="ip"), d),
    "graph-empty": lambda d: graph(d, filled=False),
    "graph": graph,
    "graph-ip": lambda d: graph(d, metric="ip"),
    "graph-cosine-ids-removed": lambda d: removed(keyed(graph(d, filled=False, metric="cosine"), d)),
    "graph-removed": lambda d: removed(graph(d)),
    "graph-repaired": lambda d: repaired(keyed(graph(d, filled=False), d)),
    "refine-graph": lambda d: refine(graph(d, filled=False), d),
    "ivf-pq-fs": lambda d: ivf(d, pq=4, fast_scan=True),
    "ivf-pq-fs-odd": lambda d: ivf(d, pq=1, fast_scan=True),
    "ivf-pq-fs-untrained": lambda d: ivf(d, pq=8, fast_scan=True, trained=False, filled=False),
    "ivf-pq-fs-ids-removed": lambda d: removed(keyed(ivf(d, pq=4, filled=False, fast_scan=True), d)),
    "ivf-pq-fs-cosine": lambda d: ivf(d, pq=8, metric="cosine", fast_scan=True),
    "ivf-pq-fs-ip": lambda d: ivf(d, pq=16, metric="ip", fast_scan=True),
    "refine-ivf-pq-fs": lambda d: refine(ivf(d, pq=4, filled=False, fast_scan=True), d, k_factor=4),
    "codebook-untrained": lambda d: codebook(d, trained=False),
    "codebook": codebook,
}


def answers(obj, queries):
    """Everything an object answers, as comparable values (distance bits, not floats)."""
    if isinstance(obj, ombrik.PQCodebook):
        out = [obj.dim(), obj.num_subspaces(), obj.centroids_per_subspace()]
        for q in queries[:5]:
            out.append(obj.encode(q).tolist())
            out.append(obj.compute_adc_table(q).view(np.uint32).tolist())
        return out
    out = [type(obj).__name__, obj.size(), obj.dim(), obj.metric]
    queries = np.ascontiguousarray(queries[:, : obj.dim()])
    for attr in ("nprobe", "pq_distance", "fast_scan", "k_factor", "degree", "build_width",
                 "search_width"):
        out.append(getattr(obj, attr, None))
    try:
        ids, dists = obj.batch_query(queries, 10)
    except RuntimeError as e:  # an untrained inverted file
        return out + [str(e)]
    out += [ids.tolist(), dists.view(np.uint32).tolist()]
    for q in queries[:3]:
        i, d = obj.query(q, 7)
        out += [i.tolist(), d.view(np.uint32).tolist()]
    return out


@pytest.mark.parametrize("kind", KINDS)
def test_round_trips_answer_bit_for_bit(kind, data, tmp_path):
    obj = KINDS[kind](data)
    want = answers(obj, data[1])
    saved = obj.to_bytes()
    loaded = [
        ombrik.from_bytes(saved),
        ombrik.from_bytes(bytearray(saved)),
        ombrik.from_bytes(memoryview(saved)),
        ombrik.from_bytes(np.frombuffer(saved, np.uint8)),
        pickle.loads(pickle.dumps(obj)),
        copy.deepcopy(obj),
    ]
    obj.save(tmp_path / "a.omb")  # a PathLike
    loaded.append(ombrik.load(tmp_path / "a.omb"))
    obj.save(str(tmp_path / "b.omb"))
    loaded.append(ombrik.load(str(tmp_path / "b.omb")))
    assert (tmp_path / "a.omb").read_bytes() == saved
    for other in loaded:
        assert type(other) is type(obj)
        assert answers(other, data[1]) == want
        assert other.to_bytes() == saved  # save, load, save: the same bytes
    if kind.endswith("untrained"):
        # What training needs (the PQ settings) came along: the same seed, the same result.
        for a in (obj, loaded[0]):
            a.train(data[0], max_iters=3, seed=9)
        assert answers(loaded[0], data[1]) == answers(obj, data[1])
    assert sorted(os.listdir(tmp_path)) == ["a.omb", "b.omb"]  # no temporary file left


def test_the_sdc_table_is_read_as_saved_and_guarded_by_its_checksum(data):
    # The reader takes the saved table instead of computing it again: a changed byte is caught by
    # the section's checksum, and a table resealed with other values changes SDC distances only.
    book = KINDS["codebook"](data)
    code = book.encode(data[0][0])
    f = SavedFile(book.to_bytes())
    start, _ = f.section(0, 1)
    entry = 3 * book.centroids_per_subspace() + 5  # subspace 0, centroids 3 and 5
    struct.pack_into("<f", f.b, start + 4 * entry, 1000.0)
    with pytest.raises(ValueError, match="checksum mismatch in section sdc"):
        ombrik.from_bytes(bytes(f.b))
    changed = ombrik.from_bytes(f.seal())
    a, b = code.copy(), code.copy()
    a[0], b[0] = 3, 5
    assert changed.distance_sdc(a, b) != book.distance_sdc(a, b)
    assert changed.distance_sdc(a, a) == book.distance_sdc(a, a)
    assert np.array_equal(changed.encode(data[0][0]), code)


GRAPHS_OF_1_3 = Path(__file__).parent / "data"


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_a_graph_file_of_version_1_3_loads_as_the_graph_it_held(metric):
    # Written by the library of format 1.3 (80 vectors of dimension 6, degree 5, build width 8,
    # ids 4 and 17 removed), which saved no codes: the reader computes them from the vectors, so
    # the graph is the one the same adds build today, whose file holds them.
    raw = (GRAPHS_OF_1_3 / f"graph-{metric}-v1.3.omb").read_bytes()
    assert struct.unpack_from("<HH", raw, 8) == (1, 3)
    f = SavedFile(raw)
    start, end = f.section(0, 0)
    vectors = np.frombuffer(raw[start:end], np.float32).reshape(80, 6).copy()
    fresh = ombrik.GraphIndex(6, degree=5, build_width=8, metric=metric)
    fresh.add(vectors)
    fresh.remove_ids(np.array([4, 17]))
    for loaded in (ombrik.from_bytes(raw),
                   ombrik.load(GRAPHS_OF_1_3 / f"graph-{metric}-v1.3.omb", mmap=True)):
        assert loaded.to_bytes() == fresh.to_bytes()
        assert struct.unpack_from("<HH", loaded.to_bytes(), 8) == (1, 4)
        assert answers(loaded, vectors[:10]) == answers(fresh, vectors[:10])
    # Version 1.2 predates the graph.
    older = SavedFile(raw)
    struct.pack_into("<H", older.b, 10, 2)
    with pytest.raises(ValueError, match=r"GraphIndex in a file of format 1\.2, older than the kind \(1\.3\)"):
        ombrik.from_bytes(older.seal())


@pytest.mark.parametrize("kind", ["flat", "ivf"])
def test_a_cosine_file_of_version_1_2_loads_as_the_index_it_held(kind):
    # Written by the library of format 1.4, whose cosine files (of version 1.2) held no norms:
    # the reader computes them from the vectors, so the index is the one the same adds build
    # today, whose file holds them. A FlatIndex of 80 vectors of dimension 6 and an IVFIndex
    # (nlist 100, nprobe 4, trained on all 300 in 5 iterations under seed 3) of 300, ids 4 and 17
    # removed from each.
    path = GRAPHS_OF_1_3 / f"{kind}-cosine-v1.2.omb"
    raw = path.read_bytes()
    assert struct.unpack_from("<HH", raw, 8) == (1, 2)
    vectors = np.random.default_rng(2026).standard_normal((300, 6)).astype(np.float32)
    if kind == "flat":
        fresh = ombrik.FlatIndex(6, metric="cosine")
        fresh.add(vectors[:80])
    else:
        fresh = ombrik.IVFIndex(6, 100, 4, metric="cosine")
        fresh.train(vectors, max_iters=5, seed=3)
        fresh.add(vectors)
    fresh.remove_ids(np.array([4, 17]))
    for loaded in (ombrik.from_bytes(raw), ombrik.load(path, mmap=True)):
        assert loaded.to_bytes() == fresh.to_bytes()
        assert struct.unpack_from("<HH", loaded.to_bytes(), 8) == (1, 5)
        assert answers(loaded, vectors[:10]) == answers(fresh, vectors[:10])


def test_saved_norms_are_what_a_cosine_scan_divides_by(data):
    # The reader takes the norms as saved (guarded by their checksum) rather than reading every
    # vector: a norm resealed at twice its value halves that vector's cosine similarity, and
    # nothing else changes.
    index = KINDS["flat-cosine-ids"](data)
    f = SavedFile(index.to_bytes())
    start, _ = f.section(0, 1)
    norm = struct.unpack_from("<f", f.b, start)[0]  # row 0's
    struct.pack_into("<f", f.b, start, 2 * norm)
    with pytest.raises(ValueError, match="checksum mismatch in section norms"):
        ombrik.from_bytes(bytes(f.b))
    changed = ombrik.from_bytes(f.seal())
    row0 = int(np.random.default_rng(4).permutation(N)[0]) * 1000 + 7  # keyed()'s id of row 0
    q = data[0][0]
    before = dict(zip(*(a.tolist() for a in index.query(q, N))))
    after = dict(zip(*(a.tolist() for a in changed.query(q, N))))
    assert after.keys() == before.keys()
    assert 1 - after[row0] == pytest.approx((1 - before[row0]) / 2, rel=1e-5)
    assert all(np.float32(after[i]) == np.float32(before[i]) for i in before if i != row0)


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_a_graph_saves_the_same_bytes_from_any_thread_count_and_grows_on_after_loading(data, metric):
    saved = []
    for threads in (1, 2):
        ombrik.set_num_threads(threads)
        index = graph(data, filled=False, metric=metric)
        index.add(data[0][:400])
        index.add(data[0][400:401])
        saved.append(index.to_bytes())
    assert saved[0] == saved[1]
    # A loaded graph is the saved one: the same adds to both give the same graph again.
    loaded = ombrik.from_bytes(saved[0])
    for grown in (index, loaded):
        grown.add(data[0][401:])
        grown.remove_ids(np.arange(0, N, 5))
    assert loaded.to_bytes() == index.to_bytes()
    # The bytes tell graphs apart: the same vectors added in one call link otherwise.
    grown_once = graph(data, filled=False, metric=metric)
    grown_once.add(data[0])
    grown_once.remove_ids(np.arange(0, N, 5))
    assert grown_once.to_bytes() != index.to_bytes()


def test_loaded_objects_stay_usable(data):
    wrapper = ombrik.from_bytes(KINDS["refine-ivf-pq"](data).to_bytes())
    import gc

    gc.collect()  # the base, which only the wrapper refers to, stays alive
    wrapper.add(data[1])
    assert wrapper.size() == N + len(data[1])
    wrapper.k_factor = 2
    index = ombrik.from_bytes(ivf(data).to_bytes())
    index.nprobe = 100
    index.add(data[1])
    assert index.query(data[1][0], 1)[1][0] == 0.0


@pytest.mark.parametrize("kind", ["flat-cosine-ids", "ivf-cosine", "ivf-pq-fs-cosine", "flat", "ivf"])
def test_a_loaded_index_changes_as_the_one_it_was_saved_from(kind, data):
    # What a loaded index holds views the arrays it was read into; its first change takes copies
    # of its own (the norms kept under cosine among them), so that adds and removals after
    # loading leave it equal, byte for byte, to the saved index changed alike.
    original = KINDS[kind](data)
    loaded = ombrik.from_bytes(original.to_bytes())
    extra = data[1][:50]
    for index in (original, loaded):
        if kind.endswith("-ids"):
            index.add_with_ids(extra, np.arange(10**9, 10**9 + len(extra)))
            index.remove_ids(np.array([10**9 + 3, 7, 1007]))
        else:
            index.add(extra)
            index.remove_ids(np.arange(0, N + len(extra), 7))
    assert loaded.size() == original.size() < N + len(extra)
    assert loaded.to_bytes() == original.to_bytes()
    assert answers(loaded, data[1]) == answers(original, data[1])


def _answer_in_child(saved, queries):
    index = pickle.loads(saved)
    ids, dists = index.batch_query(queries, 10)
    return ids, dists.view(np.uint32)


def test_spawned_process_answers_the_same(data):
    index = refine(ivf(data, pq=4, filled=False), data)
    ids, dists = index.batch_query(data[1], 10)
    context = multiprocessing.get_context("spawn")
    with context.Pool(1) as pool:
        got_ids, got_bits = pool.apply(_answer_in_child, (pickle.dumps(index), data[1]))
    np.testing.assert_array_equal(got_ids, ids)
    np.testing.assert_array_equal(got_bits, dists.view(np.uint32))


# ---- The file, as the format document describes it -------------------------------------------

MASK = 2**64 - 1
P1, P2, P3 = 0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def checksum(b):
    """The format's section checksum, computed independently of the library."""
    padded = bytes(b) + bytes(-len(b) % 32)
    words = np.frombuffer(padded, "<u8").reshape(-1, 4)  # blocks x lanes
    weights = np.arange(len(words), 0, -1, dtype=np.uint64)[:, None]  # blocks from here to the end
    sums = [int(v) for v in words.sum(axis=0, dtype=np.uint64)]
    weighted = [int(v) for v in (words * weights).sum(axis=0, dtype=np.uint64)]
    h = len(b) * P3 & MASK
    for v in sums:
        h = (rotl(h ^ v, 27) * P1 + P3) & MASK
    for v in weighted:
        h = (rotl(h ^ v, 31) * P2 + P1) & MASK
    h ^= h >> 33
    h = h * P2 & MASK
    h ^= h >> 29
    h = h * P3 & MASK
    h ^= h >> 32
    return h


class SavedFile:
    """A saved file's bytes with its fields at hand; seal() recomputes every checksum."""

    def __init__(self, raw):
        self.b = bytearray(raw)
        count = struct.unpack_from("<I", self.b, 12)[0]
        self.dir_bytes = struct.unpack_from("<Q", self.b, 16)[0]
        self.objects = []  # (offset of the object header, [offsets of section entries])
        at = 64
        for _ in range(count):
            n = struct.unpack_from("<I", self.b, at + 4)[0]
            self.objects.append((at, [at + 128 + 48 * s for s in range(n)]))
            at += 128 + 48 * n

    def setting(self, obj, i, value=None):
        at = self.objects[obj][0] + 8 + 8 * i
        if value is None:
            return struct.unpack_from("<Q", self.b, at)[0]
        struct.pack_into("<Q", self.b, at, value)

    def field(self, obj, sec, name, value=None):
        offset = {"tag": (0, "<I"), "dtype": (4, "<I"), "rows": (8, "<Q"), "cols": (16, "<Q"),
                  "offset": (24, "<Q"), "bytes": (32, "<Q"), "checksum": (40, "<Q")}[name]
        at = self.objects[obj][1][sec] + offset[0]
        if value is None:
            return struct.unpack_from(offset[1], self.b, at)[0]
        struct.pack_into(offset[1], self.b, at, value)

    def section(self, obj, sec):
        start = self.field(obj, sec, "offset")
        return start, start + self.field(obj, sec, "bytes")

    def seal(self, sections=True):
        if sections:
            for obj, (_, entries) in enumerate(self.objects):
                for sec in range(len(entries)):
                    start, end = self.section(obj, sec)
                    if end <= len(self.b):
                        self.field(obj, sec, "checksum", checksum(self.b[start:end]))
        struct.pack_into("<Q", self.b, 32, checksum(self.b[64:self.dir_bytes]))
        struct.pack_into("<Q", self.b, 56, checksum(self.b[:56]))
        return bytes(self.b)


def test_checksums_follow_the_format_document(data):
    saved = KINDS["refine-ivf-pq"](data).to_bytes()
    assert SavedFile(saved).seal() == saved


@pytest.mark.parametrize(
    "kind,version",
    [("flat", 0), ("refine-ivf-pq", 0), ("flat-ids", 1), ("flat-removed", 1), ("refine-ivf-ids", 1),
     ("flat-ip", 2), ("ivf-pq-ip", 2), ("refine-flat-ip", 2), ("refine-ivf-pq-cosine", 2),
     ("ivf-pq-fs", 4), ("ivf-pq-fs-untrained", 4), ("refine-ivf-pq-fs", 4),
     ("flat-cosine-ids", 5), ("ivf-cosine", 5)],
)
def test_a_file_takes_the_lowest_version_that_holds_it(kind, version, data):
    """1.1 only where ids need it, 1.2 only where a metric other than squared L2 does, 1.5 only
    where cosine vectors keep their norms: the files of squared L2 indexes stay readable by older
    readers."""
    assert struct.unpack_from("<HH", KINDS[kind](data).to_bytes(), 8) == (1, version)


# IVF section numbers: centroids, list_keys, list_sizes, ids, vectors, codes, pq_centroids, pq_sdc,
# row_ids (format 1.1). IVF settings: dim, nlist, nprobe, count, trained, pq_distance, m, ksub,
# lists, keying, positions issued, metric (1.2). FlatIndex: vectors, row_ids; dim, count, keying,
# positions, metric. RefineIndex: vectors, row_ids; dim, k_factor, count, keying, positions, metric.
def _ids(f, value):
    start, _ = f.section(0, 3)
    struct.pack_into("<I", f.b, start, value)


def _list_size(f, delta):
    start, _ = f.section(0, 2)
    struct.pack_into("<Q", f.b, start, struct.unpack_from("<Q", f.b, start)[0] + delta)


def _row_id(f, obj, sec, row, value=None):
    at = f.section(obj, sec)[0] + 8 * row
    if value is None:
        return struct.unpack_from("<Q", f.b, at)[0]
    struct.pack_into("<Q", f.b, at, value)


def _grow_rows(f, obj, sec, rows):
    f.field(obj, sec, "rows", rows)
    f.field(obj, sec, "bytes", rows * f.field(obj, sec, "cols") * 4)


def _packed_codes_for_other_lists(f):
    """Moves entries of other lists into the first (the total unchanged, every list still holding
    some) until it needs one block of packed codes more than the codes section holds for it."""
    start, _ = f.section(0, 2)
    lists = f.setting(0, 8)
    sizes = list(struct.unpack_from(f"<{lists}Q", f.b, start))
    target = ((sizes[0] + 31) // 32) * 32 + 1
    for j in range(1, lists):
        move = min(sizes[j] - 1, target - sizes[0])
        sizes[j] -= move
        sizes[0] += move
    assert sizes[0] == target
    struct.pack_into(f"<{lists}Q", f.b, start, *sizes)


def _packed_codes_reshaped(f):
    """The codes section of a fast-scan index seen as half-width rows: the same bytes."""
    f.field(0, 5, "rows", f.field(0, 5, "rows") * 2)
    f.field(0, 5, "cols", f.field(0, 5, "cols") // 2)


def _list_keys(f, change):
    """The list keys of a saved IVFIndex, changed in place by change(keys)."""
    start, _ = f.section(0, 1)
    keys = list(struct.unpack_from(f"<{f.setting(0, 8)}H", f.b, start))
    change(keys)
    struct.pack_into(f"<{len(keys)}H", f.b, start, *keys)


def _empty_first_list(f):
    """The entries of the first list given to the second, the total unchanged."""
    start, _ = f.section(0, 2)
    first, second = struct.unpack_from("<QQ", f.b, start)
    struct.pack_into("<QQ", f.b, start, 0, first + second)


def _directory_end(f, delta):
    f.dir_bytes += delta
    struct.pack_into("<Q", f.b, 16, f.dir_bytes)


def _longer_than_its_sections(f):
    """64 bytes more after the last section, the header's file length saying so."""
    f.b += bytes(64)
    struct.pack_into("<Q", f.b, 24, len(f.b))


def huge_graph_dim(f):
    """An empty GraphIndex's file claiming a dimension of which no vector can be held."""
    f.setting(0, 0, 2**62)
    f.field(0, 0, "cols", 2**62)


CORRUPTIONS = [
    # (name, kind, change, message)
    ("graph dim beyond any vector", "graph-empty", huge_graph_dim,
     "GraphIndex dim 4611686018427387904 is too large for a vector"),
    ("wrong magic", "flat", lambda f: f.b.__setitem__(slice(0, 6), b"NUMPY!"), "wrong magic number"),
    ("newer major version", "flat", lambda f: struct.pack_into("<H", f.b, 8, 2), "newer than this library"),
    ("unknown kind", "flat", lambda f: struct.pack_into("<I", f.b, 64, 9), "unknown object kind 9"),
    ("header checksum", "flat", lambda f: struct.pack_into("<Q", f.b, 24, 1), "checksum mismatch in the header"),
    ("directory checksum", "flat", lambda f: f.setting(0, 0, 3), "checksum mismatch in the directory"),
    ("section checksum", "ivf-pq-adc", lambda f: f.b.__setitem__(f.section(0, 5)[0], 255), "checksum mismatch in section codes"),
    ("byte length overflows", "flat", lambda f: (f.field(0, 0, "rows", 2**62), f.field(0, 0, "cols", 2**40)), "byte length"),
    ("byte length disagrees", "flat", lambda f: f.field(0, 0, "bytes", 4), "byte length"),
    ("section past the end", "flat", lambda f: _grow_rows(f, 0, 0, 2**40), "past the end"),
    ("sections overlap", "ivf", lambda f: f.field(0, 1, "offset", f.field(0, 0, "offset")), "does not start where"),
    ("rows vs count", "flat", lambda f: f.setting(0, 1, N + 1), "shape"),
    ("element type", "flat", lambda f: f.field(0, 0, "dtype", 4), "element type"),
    ("unknown element type", "flat", lambda f: f.field(0, 0, "dtype", 77), "unknown element type 77"),
    ("list lengths vs total", "ivf", lambda f: _list_size(f, 1), "list lengths add up"),
    ("code width vs M", "ivf-pq-adc", lambda f: f.setting(0, 6, 8), "shape"),
    ("codebook shape vs dim", "codebook", lambda f: f.setting(0, 0, DIM * 2), "shape"),
    ("M does not divide dim", "codebook", lambda f: f.setting(0, 1, 3), "not a multiple"),
    ("id out of range", "ivf", lambda f: _ids(f, N), "an id not below the count"),
    ("id twice", "ivf", lambda f: _ids(f, struct.unpack_from("<I", f.b, f.section(0, 3)[0] + 4)[0]), "stored twice"),
    ("nprobe 0", "ivf", lambda f: f.setting(0, 2, 0), r"nprobe outside \[1, nlist\]"),
    ("nprobe above nlist", "ivf", lambda f: f.setting(0, 2, 101), r"nprobe outside \[1, nlist\]"),
    ("nlist out of range", "ivf", lambda f: f.setting(0, 1, 99), "nlist outside"),
    ("pq_distance out of range", "ivf-pq-adc", lambda f: f.setting(0, 5, 2), "pq_distance"),
    ("trained flag", "ivf", lambda f: f.setting(0, 4, 2), "trained flag"),
    ("ksub out of range", "codebook", lambda f: f.setting(0, 2, 300), r"\[1, 256\]"),
    ("code out of range", "ivf-pq-adc", lambda f: f.b.__setitem__(f.section(0, 5)[0], 200), "a code not below"),
    ("refine count vs base", "refine-flat", lambda f: f.setting(1, 2, N - 1), "count differs"),
    ("refine k_factor 0", "refine-flat", lambda f: f.setting(1, 1, 0), "k_factor"),
    ("refine first", "refine-flat", lambda f: struct.pack_into("<I", f.b, 64, 3), "base"),
    ("count beyond 2^32", "ivf", lambda f: f.setting(0, 3, 2**32), "4294967295"),
    ("huge count, tiny file", "flat", lambda f: (f.setting(0, 1, 2**40), _grow_rows(f, 0, 0, 2**40)), "past the end"),
    ("row id twice", "flat-ids", lambda f: _row_id(f, 0, 1, 1, _row_id(f, 0, 1, 0)), "id stored twice"),
    ("row id 2^63", "flat-ids", lambda f: _row_id(f, 0, 1, 0, 2**63), "id out of range"),
    ("position id not issued", "flat-removed", lambda f: _row_id(f, 0, 1, 0, N), "id out of range"),
    ("keying out of range", "flat-ids", lambda f: f.setting(0, 2, 3), "keyed neither"),
    ("positions issued below count", "flat-removed", lambda f: f.setting(0, 3, N // 2), "positions issued"),
    ("row ids vs count", "ivf-pq-ids-removed", lambda f: (f.field(0, 8, "rows", 1), f.field(0, 8, "bytes", 8)), "shape"),
    ("refine ids vs base", "refine-ivf-ids", lambda f: _row_id(f, 1, 1, 0, 1), "ids differ from its base"),
    ("reserved header bytes", "flat", lambda f: struct.pack_into("<I", f.b, 48, 1), "reserved header bytes"),
    ("unused setting", "ivf", lambda f: f.setting(0, 14, 1), "setting 15 is unused"),
    ("unused ids setting of 1.0", "flat", lambda f: f.setting(0, 2, 1), "setting 3 is unused"),
    ("unused metric setting of 1.1", "flat-ids", lambda f: f.setting(0, 4, 1), "setting 5 is unused"),
    ("newer minor version", "flat", lambda f: struct.pack_into("<H", f.b, 10, 6), "1.6 is newer than this library"),
    ("metric out of range", "flat-ip", lambda f: f.setting(0, 4, 3), "metric 3 is none of"),
    ("metric beyond 32 bits", "ivf-cosine", lambda f: f.setting(0, 11, 2**32 + 1), "metric 4294967297 is none of"),
    ("refine metric vs base", "refine-flat-ip", lambda f: f.setting(1, 5, 2), "metric differs from its base"),
    ("SDC under inner product", "ivf-pq-ip", lambda f: f.setting(0, 5, 1), "SDC scoring with a metric other than l2"),
    ("codebook unused setting", "codebook", lambda f: f.setting(0, 4, 7), "setting 5 is unused"),
    ("packed codes for other list lengths", "ivf-pq-fs", _packed_codes_for_other_lists,
     "packed codes: section codes holds [0-9]+ blocks, the list lengths need [0-9]+"),
    ("packed codes of another width", "ivf-pq-fs", _packed_codes_reshaped,
     "section codes does not hold the packed blocks of 600 fast_scan codes"),
    ("fast_scan flag out of range", "ivf-pq-fs", lambda f: f.setting(0, 12, 2), "fast_scan flag is not 0 or 1"),
    ("fast_scan with SDC", "ivf-pq-fs", lambda f: f.setting(0, 5, 1), "SDC scoring with fast_scan codes"),
    ("fast_scan with 256 centroids", "ivf-pq-fs", lambda f: f.setting(0, 7, 256),
     "fast_scan codes without a codebook of 16 centroids per subspace"),
    ("fast_scan without PQ", "ivf-cosine", lambda f: f.setting(0, 12, 1), "fast_scan codes without a codebook"),
    ("fast_scan in a file of 1.3", "ivf-pq-fs", lambda f: struct.pack_into("<H", f.b, 10, 3),
     "setting 13 is unused but not zero"),
    ("norms in a file of 1.4", "flat-cosine-ids", lambda f: struct.pack_into("<H", f.b, 10, 4),
     "FlatIndex with 3 sections"),
    ("norms under another metric", "ivf-cosine", lambda f: f.setting(0, 11, 1),
     r"IVFIndex section norms has shape \(600, 1\), expected \(0, 1\)"),
    ("norms of a flat index under l2", "flat-cosine-ids", lambda f: f.setting(0, 4, 0),
     r"FlatIndex section norms has shape \(600, 1\), expected \(0, 1\)"),
    ("object count 0", "flat", lambda f: struct.pack_into("<I", f.b, 12, 0), r"object count outside \[1, 64\]"),
    ("object count 65", "refine-refine", lambda f: struct.pack_into("<I", f.b, 12, 65), r"object count outside \[1, 64\]"),
    ("directory longer than its objects", "flat-cosine-ids", lambda f: _directory_end(f, 48),
     "directory longer than its objects"),
    ("directory shorter than its sections", "ivf", lambda f: _directory_end(f, -48),
     "directory shorter than its sections"),
    ("section tag", "ivf", lambda f: f.field(0, 1, "tag", 3), "sections out of order"),
    ("non-zero padding", "flat-cosine-ids", lambda f: f.b.__setitem__(f.dir_bytes, 1),
     "non-zero padding before section vectors"),
    ("file longer than its last section", "flat", _longer_than_its_sections,
     "file length does not match the end of its last section"),
    ("header kind not the saved object's", "refine-flat", lambda f: struct.pack_into("<I", f.b, 40, 1),
     "header kind differs from the saved object's"),
    ("list keys out of order", "ivf", lambda f: _list_keys(f, list.reverse), "list keys not in ascending order"),
    ("list key not below nlist", "ivf", lambda f: _list_keys(f, lambda k: k.__setitem__(-1, 100)),
     "a list key not below nlist"),
    ("an empty list", "ivf", _empty_first_list, "an empty list"),
    # Vectors of dimension 0 take no bytes: a few bytes must not claim 2^63 - 1 of them.
    ("dimension 0, 2^63 - 1 vectors", "flat-dim0", lambda f: (f.setting(0, 1, 2**63 - 1), f.field(0, 0, "rows", 2**63 - 1)), "dimension 0"),
]


# Changes to a checksum-covered part are left unsealed; every other change is sealed, so that the
# rule it breaks is what the reader reports.
UNSEALED = {"header checksum", "directory checksum", "section checksum"}


@pytest.mark.parametrize("name,kind,change,message", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_corrupt_files_are_refused(name, kind, change, message, data, tmp_path):
    f = SavedFile(KINDS[kind](data).to_bytes())
    change(f)
    raw = bytes(f.b) if name in UNSEALED else f.seal()
    for attempt in (lambda: ombrik.from_bytes(raw), lambda: _load_written(tmp_path, raw)):
        with pytest.raises(ValueError, match=message):
            attempt()


def _pickled_with(obj, raw):
    """The pickle of obj with raw in place of its saved bytes."""
    func, args, state = obj.__reduce_ex__(pickle.DEFAULT_PROTOCOL)[:3]
    assert obj.to_bytes() in state

    class Forged:
        __class__ = type(obj)  # what the pickle names, as obj's own reduction does

        def __reduce__(self):
            return func, args, tuple(raw if part == obj.to_bytes() else part for part in state)

    return pickle.dumps(Forged())


@pytest.mark.parametrize("name,kind,change,message", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_unpickling_refuses_what_loading_refuses(name, kind, change, message, data):
    obj = KINDS[kind](data)
    f = SavedFile(obj.to_bytes())
    change(f)
    with pytest.raises(ValueError, match=message):
        pickle.loads(_pickled_with(obj, bytes(f.b) if name in UNSEALED else f.seal()))


def _with_centroids(raw, rows):
    """A saved IVFIndex with the centroids of some clusters replaced, resealed."""
    f = SavedFile(raw)
    start, _ = f.section(0, 0)
    for c, values in rows.items():
        at = start + c * DIM * 4
        f.b[at:at + DIM * 4] = np.asarray(values, np.float32).tobytes()
    return f.seal()


def test_non_finite_centroids_rank_after_every_finite_one(data):
    """A file may hold NaN or infinite centroids (training accepted such samples once, and the
    reader takes any float). Their clusters are probed after every cluster at a finite distance,
    exactly as clusters that are merely far would be, and a batch is still its single queries."""
    nan_row, inf_row, one_nan = np.full(DIM, np.nan), np.zeros(DIM), np.zeros(DIM)
    inf_row[2], one_nan[5] = np.inf, np.nan
    raw = ivf(data).to_bytes()
    odd = ombrik.from_bytes(_with_centroids(raw, {0: nan_row, 1: inf_row, 2: one_nan}))
    far = ombrik.from_bytes(_with_centroids(raw, {c: np.full(DIM, 1e18) for c in (0, 1, 2)}))
    queries = np.random.default_rng(3).random((64, DIM), dtype=np.float32)
    unusual = queries.copy()
    unusual[0, 2] = np.inf  # NaN against centroid 1, +inf against the others
    unusual[1, 4] = np.nan  # NaN against every centroid
    for nprobe in (1, 7, 97):
        odd.nprobe = far.nprobe = nprobe
        for threads in (1, 2):
            ombrik.set_num_threads(threads)
            assert answers(odd, queries) == answers(far, queries)
            assert_rows_equal_queries(odd, unusual, 10)


def _load_written(tmp_path, raw):
    path = tmp_path / "bad.omb"
    path.write_bytes(raw)
    return ombrik.load(path)


def test_truncation_anywhere_and_trailing_bytes(data):
    saved = KINDS["refine-ivf-pq"](data).to_bytes()
    f = SavedFile(saved)
    cuts = {0, 1, 63, 64, 65, f.dir_bytes - 1, f.dir_bytes, len(saved) - 1}
    for obj, (_, entries) in enumerate(f.objects):
        for sec in range(len(entries)):
            start, end = f.section(obj, sec)
            cuts |= {start, start + 1, (start + end) // 2, end}
    for cut in sorted(c for c in cuts if 0 <= c < len(saved)):
        with pytest.raises(ValueError, match="truncated|magic"):
            ombrik.from_bytes(saved[:cut])
    for extra in (b"\0", b"garbage" * 20):
        with pytest.raises(ValueError, match="trailing bytes"):
            ombrik.from_bytes(saved + extra)


def _padding_of_packed_codes_set(raw):
    """A saved fast-scan IVFIndex with every bit of its packed blocks that no entry owns set (the
    codes past each list's last entry, and subspace m when m is odd), resealed."""
    f = SavedFile(raw)
    m, lists = f.setting(0, 6), f.setting(0, 8)
    sizes = struct.unpack_from(f"<{lists}Q", f.b, f.section(0, 2)[0])
    start, end = f.section(0, 5)
    blocks = np.frombuffer(bytes(f.b[start:end]), np.uint8).reshape(-1, m + m % 2, 16).copy()
    first = 0
    for size in sizes:
        last = first + (size + 31) // 32 - 1  # the list's last block, where its padding is
        blocks[first:last + 1, m:] = 0xFF
        free = np.arange(32) >= size - 32 * (last - first)  # entries of the last block past the list
        blocks[last, :, :] |= (0x0F * free[:16] | 0xF0 * free[16:]).astype(np.uint8)
        first = last + 1
    f.b[start:end] = blocks.tobytes()
    return f.seal()


@pytest.mark.parametrize("kind", ["ivf-pq-fs", "ivf-pq-fs-odd", "ivf-pq-fs-ids-removed"])
def test_the_padding_of_packed_codes_is_ignored_on_reading(kind, data, tmp_path):
    # Every list probed and every entry asked for: a scan that read a padding code as an entry
    # would return an id the index does not hold, or score a list's entries otherwise.
    index = KINDS[kind](data)
    raw = _padding_of_packed_codes_set(index.to_bytes())
    assert raw != index.to_bytes()
    path = tmp_path / "padded.omb"
    path.write_bytes(raw)
    index.nprobe = 100
    want = index.batch_query(data[1], N + 40)
    for loaded in (ombrik.from_bytes(raw), ombrik.load(path, mmap=True)):
        assert loaded.to_bytes() == raw  # the padding kept as read, and saved as it was
        loaded.nprobe = 100
        got = loaded.batch_query(data[1], N + 40)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
        assert answers(loaded, data[1]) == answers(index, data[1])


def test_wrong_class_in_pickled_state_and_bad_arguments(data):
    state = flat(data).__getstate__()
    target = ombrik.IVFIndex.__new__(ombrik.IVFIndex)
    with pytest.raises(TypeError, match="another class"):
        target.__setstate__(state)
    for bad in ("text", 3, np.zeros(4, np.float32), np.zeros((4, 4), np.uint8)[:, ::2]):
        with pytest.raises(TypeError):
            ombrik.from_bytes(bad)


def test_file_errors_are_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        ombrik.load(tmp_path / "missing.omb")
    with pytest.raises(IsADirectoryError):
        ombrik.load(tmp_path)
    with pytest.raises(FileNotFoundError):
        ombrik.FlatIndex(4).save(tmp_path / "no" / "such" / "folder.omb")
    if os.geteuid() != 0:  # root reads and writes anything
        path = tmp_path / "locked.omb"
        ombrik.FlatIndex(4).save(path)
        path.chmod(0)
        with pytest.raises(PermissionError):
            ombrik.load(path)


_FAILING_SAVE = """
import resource, signal, sys
import numpy as np, ombrik
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
index = ombrik.FlatIndex(64)
index.add(np.ones((4096, 64), np.float32))
resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))
try:
    index.save(sys.argv[1])
except OSError as e:
    print("refused", e.errno)
"""


def test_a_failed_save_leaves_the_previous_file_whole(data, tmp_path):
    path = tmp_path / "index.omb"
    flat(data).save(path)
    before = path.read_bytes()
    # A file-size limit makes the write of the larger index fail part way.
    out = subprocess.run([sys.executable, "-c", _FAILING_SAVE, str(path)], capture_output=True,
                         text=True, timeout=120, check=True)
    assert out.stdout.startswith("refused")
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["index.omb"]
    assert answers(ombrik.load(path), data[1]) == answers(flat(data), data[1])


def test_saving_while_another_thread_adds_gives_a_whole_state(data):
    import threading

    index = ombrik.FlatIndex(DIM)
    batches = np.array_split(data[0], 30)
    done = threading.Event()

    def adder():
        for b in batches:
            index.add(b)
        done.set()

    thread = threading.Thread(target=adder)
    thread.start()
    sizes = set()
    while not done.is_set() or not sizes:
        copy_ = ombrik.from_bytes(index.to_bytes())
        n = copy_.size()
        sizes.add(n)
        # A prefix of the batches, whole: every saved vector is the one added under its id.
        assert n in np.cumsum([0] + [len(b) for b in batches])
        if n:
            ids, dists = copy_.batch_query(data[0][:n], 1)
            assert (dists[:, 0] == 0).all()
    thread.join(timeout=60)
    assert not thread.is_alive()


OUT_OF_STEP = {
    # A RefineIndex whose base was changed directly: the reader would refuse its file.
    "base added to": lambda w, b, d: b.add(d[1][:1]),
    "base removed from": lambda w, b, d: b.remove_ids([4]),
}


@pytest.mark.parametrize("change", OUT_OF_STEP.values(), ids=OUT_OF_STEP)
def test_a_save_refuses_what_the_reader_would_refuse(change, data, tmp_path):
    base = ombrik.FlatIndex(DIM)
    wrapper = refine(base, data)
    path = tmp_path / "wrapper.omb"
    wrapper.save(path)
    before = path.read_bytes()
    change(wrapper, base, data)
    for attempt in (lambda: wrapper.save(path), lambda: wrapper.save(tmp_path / "new.omb"),
                    wrapper.to_bytes, lambda: pickle.dumps(wrapper), lambda: copy.deepcopy(wrapper)):
        with pytest.raises(RuntimeError, match="cannot save: RefineIndex .* its base"):
            attempt()
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["wrapper.omb"]
    # The base alone still saves.
    assert ombrik.from_bytes(base.to_bytes()).size() == base.size()


_LOAD_FROM_OWN_PIPE = """
import os, sys, threading
import ombrik
raw = open(sys.argv[1], "rb").read()
fifo = sys.argv[2]
os.mkfifo(fifo)

def feed():
    with open(fifo, "wb") as pipe:  # blocks until the reader opens it
        for i in range(0, len(raw), 1000):
            pipe.write(raw[i : i + 1000])

feeder = threading.Thread(target=feed)
feeder.start()
loaded = ombrik.load(fifo)
feeder.join()
print(loaded.to_bytes() == raw)
"""


def test_load_reads_a_pipe_that_a_thread_of_the_same_process_feeds(data, tmp_path):
    # The thread that feeds the pipe needs the interpreter: a load that held it would wait for
    # the thread, and the thread for the load, for ever (the timeout only ends such a wait).
    saved = KINDS["refine-ivf-pq"](data).to_bytes()
    (tmp_path / "saved.omb").write_bytes(saved)
    out = subprocess.run([sys.executable, "-c", _LOAD_FROM_OWN_PIPE, str(tmp_path / "saved.omb"),
                          str(tmp_path / "fifo")], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


_PEAK_OF_A_PIPED_LOAD = """
import os, resource, sys
import ombrik
raw = sys.stdin.buffer.read()  # a few KiB: the pipe holds them all
r, w = os.pipe()
os.write(w, raw)
os.close(w)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    ombrik.load(f"/proc/self/fd/{r}")
except ValueError as e:
    print("refused:", e)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("kind", ["codebook", "ivf-pq-adc", "flat"])
def test_a_false_size_read_from_a_pipe_runs_out_of_data_not_memory(kind, data):
    # A few hundred bytes whose settings claim a large object: read from a pipe, whose length is
    # not known in advance, the loader must fail on the missing data having allocated no more
    # than its reading step (16 MiB) ahead of what arrived. The dimension claims vectors or
    # codebooks of 256 MiB and more.
    dim = 2**22
    f = SavedFile(KINDS[kind](data).to_bytes())
    obj = len(f.objects) - 1
    f.setting(obj, 0, dim)
    if kind == "flat":
        f.field(obj, 0, "cols", dim)
        f.field(obj, 0, "bytes", dim * N * 4)
    else:  # the codebook's sections: (m x ksub, dim / m) centroids
        first = 0 if kind == "codebook" else 6
        m = 4
        f.field(obj, first, "cols", dim // m)
        f.field(obj, first, "bytes", f.field(obj, first, "rows") * dim // m * 4)
        if kind != "codebook":
            # An untrained, empty inverted file, whose codebook comes first.
            f.field(obj, 0, "cols", dim)
            f.field(obj, 4, "cols", dim)
            f.setting(obj, 4, 0)
            for field in (3, 8):
                f.setting(obj, field, 0)
            for sec in (0, 1, 2, 3, 4, 5, 7):
                f.field(obj, sec, "rows", 0)
                f.field(obj, sec, "bytes", 0)
                f.field(obj, sec, "checksum", checksum(b""))
    # Offsets follow from the lengths; the file's length is what the sections claim.
    at = f.dir_bytes
    for sec in range(len(f.objects[obj][1])):
        at = (at + 63) // 64 * 64
        f.field(obj, sec, "offset", at)
        at += f.field(obj, sec, "bytes")
    struct.pack_into("<Q", f.b, 24, at)
    raw = f.seal(sections=False)[: f.dir_bytes + 4096]
    out = subprocess.run([sys.executable, "-c", _PEAK_OF_A_PIPED_LOAD], input=raw,
                         capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()
    lines = out.stdout.decode().splitlines()
    assert lines[0].startswith("refused:") and "truncated" in lines[0], lines
    assert int(lines[1]) < 40, f"peak memory grew by {lines[1]} MiB"


def test_saves_replace_regular_files_only_and_follow_links(data, tmp_path):
    index = flat(data)
    want = index.to_bytes()
    # A file keeps its permissions.
    private = tmp_path / "private.omb"
    private.write_bytes(b"old")
    private.chmod(0o600)
    index.save(private)
    assert private.read_bytes() == want and (private.stat().st_mode & 0o777) == 0o600
    # A link is kept and the file it names is replaced, through relative and chained links;
    # a link to a file not there yet makes it.
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "real.omb").write_bytes(b"old")
    os.symlink("sub/real.omb", tmp_path / "link")
    os.symlink(tmp_path / "link", tmp_path / "link-to-link")
    os.symlink("not-yet.omb", tmp_path / "dangling")
    for name in ("link", "link-to-link", "dangling"):
        index.save(tmp_path / name)
        assert (tmp_path / name).is_symlink() and (tmp_path / name).read_bytes() == want
    assert (tmp_path / "sub" / "real.omb").read_bytes() == want
    assert (tmp_path / "not-yet.omb").read_bytes() == want
    os.symlink("loop-b", tmp_path / "loop-a")
    os.symlink("loop-a", tmp_path / "loop-b")
    with pytest.raises(OSError, match="loop-a"):
        index.save(tmp_path / "loop-a")
    # A name as long as the file system allows.
    longest = tmp_path / ("n" * 250)
    index.save(longest)
    assert longest.read_bytes() == want
    # Anything but a regular file is refused and left alone.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    targets = [fifo]
    if os.geteuid() == 0:  # a character device node, as /dev/null is
        os.mknod(tmp_path / "device", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        targets.append(tmp_path / "device")
    for target in targets:
        mode = os.lstat(target).st_mode
        with pytest.raises(OSError, match="not a regular file"):
            index.save(target)
        assert os.lstat(target).st_mode == mode
    with pytest.raises(IsADirectoryError):
        index.save(tmp_path / "sub")
    leftovers = {p.name for p in tmp_path.iterdir()} - {
        "private.omb", "sub", "link", "link-to-link", "dangling", "not-yet.omb", "loop-a", "loop-b",
        "n" * 250, "fifo", "device"}
    assert not leftovers


def test_a_save_over_a_socket_is_refused_before_anything_is_written(data, tmp_path):
    path = tmp_path / "socket"
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))
        with pytest.raises(OSError, match="not a regular file") as refused:
            flat(data).save(path)
        assert refused.value.filename == str(path)
        assert stat.S_ISSOCK(os.lstat(path).st_mode)
    assert os.listdir(tmp_path) == ["socket"]


def _wrapped(depth):
    """A RefineIndex `depth` wrappers above a FlatIndex, filled through the outermost."""
    index = ombrik.FlatIndex(4)
    for _ in range(depth):
        index = ombrik.RefineIndex(index, 2)
    index.add(np.arange(12, dtype=np.float32).reshape(3, 4))
    return index


def test_a_file_holds_at_most_64_objects_and_a_save_never_writes_more(tmp_path):
    deepest = _wrapped(63)  # 64 objects: the base and its 63 wrappers
    raw = deepest.to_bytes()
    assert struct.unpack_from("<I", raw, 12)[0] == 64
    assert answers(ombrik.from_bytes(raw), np.ones((2, 4), np.float32)) == answers(
        deepest, np.ones((2, 4), np.float32))
    deeper = _wrapped(64)
    path = tmp_path / "deeper.omb"
    for attempt in (deeper.to_bytes, lambda: deeper.save(path), lambda: pickle.dumps(deeper)):
        with pytest.raises(ValueError, match="too many RefineIndex wrappers around one base to save"):
            attempt()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("target", ["a pipe", "a link to a pipe", "a link to a device"])
def test_a_save_over_what_is_no_regular_file_is_einval_naming_the_path(target, tmp_path):
    os.mkfifo(tmp_path / "fifo")
    os.symlink("fifo", tmp_path / "link to fifo")
    os.symlink("/dev/null", tmp_path / "link to device")
    path = tmp_path / {"a pipe": "fifo", "a link to a pipe": "link to fifo",
                       "a link to a device": "link to device"}[target]
    kind = stat.S_IFMT(os.stat(path).st_mode)
    with pytest.raises(OSError) as refused:
        ombrik.FlatIndex(4).save(path)
    assert refused.value.errno == errno.EINVAL
    assert refused.value.strerror == "not a regular file: save replaces regular files only"
    assert refused.value.filename == str(path)
    assert stat.S_IFMT(os.stat(path).st_mode) == kind
    assert sorted(os.listdir(tmp_path)) == ["fifo", "link to device", "link to fifo"]
