"""Objects opened with load(path, mmap=True): the same answers as a copy, read-only, safe on
hostile and replaced files, and one copy of the file shared by every process that maps it."""

import os
import pickle
import re
import struct
import subprocess
import sys
from copy import deepcopy

import numpy as np
import pytest

import ombrik
from tests.helpers import assert_rows_equal_queries
from tests.test_format import section_names
from tests.test_persistence import CORRUPTIONS, KINDS, N, UNSEALED, SavedFile, answers



@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    return rng.random((N, 16), dtype=np.float32), rng.random((25, 16), dtype=np.float32)


def saved(kind, data, tmp_path, name="index.omb"):
    path = tmp_path / name
    KINDS[kind](data).save(path)
    return path


def filtered_answers(obj, queries):
    """Answers under a filter of ids, batch and single alike."""
    if isinstance(obj, ombrik.PQCodebook) or obj.size() == 0:
        return []
    queries = np.ascontiguousarray(queries[:, : obj.dim()])
    ids = obj.batch_query(queries[:1], obj.size())[0][0]
    allowed = ids[ids >= 0][::3].copy()
    got = obj.batch_query(queries, 5, filter=allowed)
    assert_rows_equal_queries(obj, queries, 5, filter=allowed)
    return [got[0].tolist(), got[1].view(np.uint32).tolist()]


@pytest.mark.parametrize("kind", KINDS)
def test_a_mapped_object_answers_as_a_loaded_one_bit_for_bit(kind, data, tmp_path):
    path = saved(kind, data, tmp_path)
    raw = path.read_bytes()
    copy = ombrik.load(path)
    for verify in (False, True):
        mapped = ombrik.load(path, mmap=True, verify_checksums=verify)
        assert type(mapped) is type(copy)
        if "untrained" in kind:
            assert answers(mapped, data[1]) == answers(copy, data[1])
            continue
        for threads in (1, 2):
            ombrik.set_num_threads(threads)
            assert answers(mapped, data[1]) == answers(copy, data[1])
            assert filtered_answers(mapped, data[1]) == filtered_answers(copy, data[1])
            if not isinstance(mapped, ombrik.PQCodebook):
                assert_rows_equal_queries(mapped, data[1][:, : mapped.dim()].copy(), 10)
        assert mapped.to_bytes() == raw  # a mapped object saves the bytes it was opened from
    assert path.read_bytes() == raw


# Every call that would change what a file holds, by class.
CHANGES = {
    "add": lambda o, d: o.add(d[0][:2]),
    "add_with_ids": lambda o, d: o.add_with_ids(d[0][:2], np.array([10**9, 10**9 + 1])),
    "remove_ids": lambda o, d: o.remove_ids(np.array([0, 1, 2])),
}
OWN_CHANGES = {
    ombrik.IVFIndex: {
        "train": lambda o, d: o.train(d[0], max_iters=2, seed=1),
        "enable_pq": lambda o, d: o.enable_pq(4, 16),
    },
    ombrik.GraphIndex: {"repair": lambda o, d: o.repair()},
}


@pytest.mark.parametrize(
    "kind", ["flat", "flat-ids", "ivf", "ivf-pq-adc", "ivf-pq-fs", "ivf-untrained", "refine-ivf-pq", "codebook",
             "codebook-untrained", "flat-empty", "graph", "graph-removed", "refine-graph"])
def test_a_mapped_object_refuses_every_change_and_leaves_the_file_alone(kind, data, tmp_path):
    path = saved(kind, data, tmp_path)
    raw = path.read_bytes()
    mapped = ombrik.load(path, mmap=True)
    before = answers(mapped, data[1])
    if isinstance(mapped, ombrik.PQCodebook):
        changes = {"train": lambda o, d: o.train(d[0], max_iters=2, seed=1)}
    else:
        changes = dict(CHANGES, **OWN_CHANGES.get(type(mapped), {}))
    for name, change in changes.items():
        with pytest.raises(ValueError) as refused:
            change(mapped, data)
        message = str(refused.value)
        assert f"cannot {name}" in message and "mapped read-only" in message, message
        assert str(path) in message and "ombrik.load(path)" in message, message
    assert answers(mapped, data[1]) == before
    assert path.read_bytes() == raw
    # A copy of the same file changes freely.
    writable = ombrik.load(path)
    if not isinstance(writable, ombrik.PQCodebook) and writable.size() > 0:
        assert writable.remove_ids(writable.query(data[0][0], 2)[0]) == 2
        assert writable.size() == mapped.size() - 2


@pytest.mark.parametrize("kind,name,change", [
    ("ivf", "add", CHANGES["add"]),
    ("refine-ivf-pq", "add_with_ids", CHANGES["add_with_ids"]),
    ("flat-ids", "remove_ids", CHANGES["remove_ids"]),
    ("ivf-untrained", "train", OWN_CHANGES[ombrik.IVFIndex]["train"]),
    ("ivf-untrained", "enable_pq", OWN_CHANGES[ombrik.IVFIndex]["enable_pq"]),
    ("graph-removed", "repair", OWN_CHANGES[ombrik.GraphIndex]["repair"]),
    ("codebook", "train", lambda o, d: o.train(d[0], max_iters=2, seed=1)),
])
def test_a_refused_change_names_itself_the_class_and_the_file(kind, name, change, data, tmp_path):
    path = saved(kind, data, tmp_path)
    mapped = ombrik.load(path, mmap=True)
    with pytest.raises(ValueError) as refused:
        change(mapped, data)
    assert str(refused.value) == (
        f"cannot {name}: this {type(mapped).__name__} is mapped read-only from the file '{path}'; "
        "load the file without mmap (ombrik.load(path), load_file(path)) for a writable copy")


@pytest.mark.parametrize("kind,settings", [
    ("refine-ivf-pq", {"k_factor": 7}),
    ("ivf-pq-adc", {"nprobe": 30, "pq_distance": ombrik.PQDistance.SDC}),
    ("graph", {"search_width": 90}),
])
def test_query_settings_change_in_memory_only(kind, settings, data, tmp_path):
    path = saved(kind, data, tmp_path)
    raw = path.read_bytes()
    mapped, copy = ombrik.load(path, mmap=True), ombrik.load(path)
    for obj in (mapped, copy):
        for name, value in settings.items():
            setattr(obj, name, value)
    assert answers(mapped, data[1]) == answers(copy, data[1])
    assert path.read_bytes() == raw


@pytest.mark.parametrize("name,kind,change,message", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_a_hostile_file_is_refused_when_mapped(name, kind, change, message, data, tmp_path):
    f = SavedFile(KINDS[kind](data).to_bytes())
    change(f)
    path = tmp_path / "bad.omb"
    path.write_bytes(bytes(f.b) if name in UNSEALED else f.seal())
    with pytest.raises(ValueError, match=message):
        ombrik.load(path, mmap=True, verify_checksums=True)
    # Codes of fewer than 256 centroids are structure: read, checked and checksummed.
    with pytest.raises(ValueError, match=message):
        ombrik.load(path, mmap=True)


def test_a_file_cut_anywhere_is_refused_when_mapped(data, tmp_path):
    raw = KINDS["refine-ivf-pq"](data).to_bytes()
    f = SavedFile(raw)
    cuts = {0, 1, 63, 64, f.dir_bytes - 1, f.dir_bytes, len(raw) - 1}
    for obj, (_, entries) in enumerate(f.objects):
        for sec in range(len(entries)):
            start, end = f.section(obj, sec)
            cuts |= {start, (start + end) // 2, end}
    path = tmp_path / "cut.omb"
    for cut in sorted(c for c in cuts if 0 <= c < len(raw)):
        path.write_bytes(raw[:cut])
        with pytest.raises(ValueError, match="truncated|magic"):
            ombrik.load(path, mmap=True)
    path.write_bytes(raw + b"\0")
    with pytest.raises(ValueError, match="trailing bytes"):
        ombrik.load(path, mmap=True)


def test_what_is_not_a_mappable_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.omb"):
        ombrik.load(tmp_path / "missing.omb", mmap=True)
    with pytest.raises(IsADirectoryError):
        ombrik.load(tmp_path, mmap=True)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDWR)  # so that opening it does not wait for a writer
    try:
        with pytest.raises(OSError, match="not a regular file") as refused:
            ombrik.load(fifo, mmap=True)
        assert refused.value.filename == str(fifo)
    finally:
        os.close(fd)


def test_a_pipe_no_program_writes_to_is_refused_at_once(tmp_path):
    """A pipe is never mapped, so opening one must not wait for a writer that may never come.
    The load runs in a child process, so that a wait fails the test instead of hanging it."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    script = (
        "import sys, ombrik\n"
        "try:\n"
        "    ombrik.load(sys.argv[1], mmap=True)\n"
        "except OSError as e:\n"
        "    print(e.filename, '|', e.strerror)\n"
    )
    try:
        done = subprocess.run([sys.executable, "-c", script, str(fifo)], capture_output=True,
                              text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("load(mmap=True) waited for a writer of the pipe")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"{fifo} | not a regular file: only a regular file can be mapped"


def assert_found_by_a_copy_and_by_verify_checksums(path, section=""):
    """The file's stale checksum (of `section`, where named) refused by a copy-load and by a
    mapping asked to verify every checksum."""
    for load in (ombrik.load, lambda p: ombrik.load(p, mmap=True, verify_checksums=True)):
        with pytest.raises(ValueError, match=f"checksum mismatch in section {section}"):
            load(path)


def test_the_checksums_of_values_are_checked_on_request(data, tmp_path):
    """Vectors and codes are not read at open unless asked; their bits cannot lead a query
    outside the file, and a copy or verify_checksums=True finds any change."""
    path = saved("flat", data, tmp_path)
    f = SavedFile(path.read_bytes())
    start, _ = f.section(0, 0)
    struct.pack_into("<f", f.b, start, 1e30)  # vector 0, coordinate 0, checksum left stale
    path.write_bytes(bytes(f.b))
    assert_found_by_a_copy_and_by_verify_checksums(path, "vectors")
    mapped = ombrik.load(path, mmap=True)
    assert mapped.reconstruct(np.array([0]))[0, 0] == np.float32(1e30)
    assert 0 not in mapped.query(data[0][0], 5)[0]
    # Saved again, the changed value goes on under a fresh, valid checksum.
    passed_on = ombrik.from_bytes(mapped.to_bytes())
    assert passed_on.reconstruct(np.array([0]))[0, 0] == np.float32(1e30)


@pytest.mark.parametrize("kind", KINDS)
def test_a_changed_byte_in_any_section_is_found_by_a_copy_and_by_verify_checksums(kind, data, tmp_path):
    raw = KINDS[kind](data).to_bytes()
    f = SavedFile(raw)
    path = tmp_path / "changed.omb"
    for obj, (_, entries) in enumerate(f.objects):
        for sec in range(len(entries)):
            start, end = f.section(obj, sec)
            if start == end:
                continue
            changed = bytearray(raw)
            changed[(start + end) // 2] ^= 1  # its checksum left as it was
            path.write_bytes(changed)
            assert_found_by_a_copy_and_by_verify_checksums(path)


@pytest.mark.parametrize("kind,section", [("flat-cosine-ids", 1), ("ivf-cosine", 8)])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -1.0, 0.0, 1e-38])
def test_norms_changed_on_disk_change_distances_only(kind, section, value, data, tmp_path):
    """The norms a cosine scan divides by are values: mapped without verify_checksums they are
    not read at open, and whatever their bits, queries stay within the index (batch equal to
    single, ids it holds); a copy or verify_checksums=True finds the change."""
    path = saved(kind, data, tmp_path)
    f = SavedFile(path.read_bytes())
    start, end = f.section(0, section)
    for at in range(start, end, 12):  # every third norm, checksum left stale
        struct.pack_into("<f", f.b, at, value)
    path.write_bytes(bytes(f.b))
    assert_found_by_a_copy_and_by_verify_checksums(path, "norms")
    mapped = ombrik.load(path, mmap=True)
    if hasattr(mapped, "nprobe"):
        mapped.nprobe = 100
    queries = data[1][:20]
    for threads in (1, 2):
        ombrik.set_num_threads(threads)
        assert_rows_equal_queries(mapped, queries, 7)
    ids, _ = mapped.batch_query(queries, 7)
    assert all(mapped.contains(int(i)) for i in ids.ravel() if i != -1)


def _indexed_with(f):
    """(start, end) of every section of a saved file that a query indexes with: all but the
    vectors, their norms, the SDC tables, and the codes of a graph, of 256 centroids or packed."""
    minor = struct.unpack_from("<H", f.b, 10)[0]
    for obj, (at, entries) in enumerate(f.objects):
        kind = struct.unpack_from("<I", f.b, at)[0]
        ksub, fast_scan = (f.setting(obj, 7), f.setting(obj, 12)) if kind == 2 else (0, 0)
        for sec, name in enumerate(section_names(kind, minor)):
            in_place = name in ("vectors", "norms", "pq_sdc", "sdc") or name == "codes" and (
                kind == 5 or ksub == 256 or fast_scan)
            if not in_place:
                yield f.section(obj, sec)


@pytest.mark.parametrize("kind", ["flat-ids", "ivf-pq-ids-removed", "ivf-cosine", "refine-ivf-pq",
                                  "graph-cosine-ids-removed", "graph-ip", "codebook"])
def test_bytes_written_into_the_file_after_opening_change_nothing_a_query_indexes_with(
        kind, data, tmp_path):
    # Rows, lists, ids, neighbour lists, tables: read into the object's own memory at open, so
    # another program writing over them in place changes no answer.
    path = saved(kind, data, tmp_path)
    f = SavedFile(path.read_bytes())
    mapped = ombrik.load(path, mmap=True)
    before = answers(mapped, data[1])
    overwritten = 0
    with open(path, "r+b") as file:
        for start, end in _indexed_with(f):
            file.seek(start)
            file.write(b"\xff" * (end - start))
            overwritten += end - start
    assert overwritten > 0
    assert answers(mapped, data[1]) == before


def test_a_file_replaced_by_save_keeps_serving_the_old_contents(data, tmp_path):
    path = tmp_path / "index.omb"
    first = KINDS["ivf-pq-adc"](data)
    first.save(path)
    mapped = ombrik.load(path, mmap=True)
    want = answers(mapped, data[1])
    second = KINDS["ivf"](data)
    second.remove_ids(np.arange(0, N, 2))
    second.save(path)  # a new file renamed over the mapped one
    assert answers(mapped, data[1]) == want
    assert answers(ombrik.load(path, mmap=True), data[1]) == answers(second, data[1])


@pytest.mark.parametrize("copier", [lambda o: pickle.loads(pickle.dumps(o)), deepcopy],
                         ids=["pickle", "deepcopy"])
def test_a_mapped_object_copies_into_a_writable_one(copier, data, tmp_path):
    path = saved("refine-ivf", data, tmp_path)
    mapped = ombrik.load(path, mmap=True)
    copy = copier(mapped)
    assert answers(copy, data[1]) == answers(mapped, data[1])
    copy.add(data[0][:3])
    assert copy.size() == N + 3 and mapped.size() == N


@pytest.mark.skipif(not os.path.exists("/proc/self/smaps"), reason="needs Linux smaps")
@pytest.mark.parametrize("kind", ["ivf-fast-scan", "codebook"])
def test_fast_scan_codes_and_sdc_tables_stay_in_the_file_at_open(kind, tmp_path):
    # Every nibble of a fast-scan code names one of 16 centroids, and an SDC table holds
    # distances: neither indexes anything, so a mapped object views them where they lie and skips
    # their checksums unless asked, as it does for vectors.
    rng = np.random.default_rng(12)
    if kind == "codebook":
        built = ombrik.PQCodebook(64, 16, 256)
        built.train(rng.standard_normal((4_000, 64), dtype=np.float32), max_iters=2, seed=1)
        section = 1  # sdc: 16 x 256 x 256 floats
    else:
        vectors = rng.standard_normal((64_000, 256), dtype=np.float32)
        built = ombrik.IVFIndex(256, 100, 4)
        built.enable_pq(128, 16, fast_scan=True)
        built.train(vectors[:8_000], max_iters=2, seed=1)
        built.add(vectors)
        section = 5  # codes: 64 bytes per vector
    path = tmp_path / "saved.omb"
    built.save(path)
    start, end = SavedFile(path.read_bytes()).section(0, section)
    values = end - start
    assert values >= 4_000_000
    mapped = ombrik.load(path, mmap=True)
    opened = _resident_bytes_of_mapping(path)
    assert opened <= path.stat().st_size - values + (2 << 20) + values // 4, (opened, values)
    verified = ombrik.load(path, mmap=True, verify_checksums=True)  # reads them whole
    assert _resident_bytes_of_mapping(path) >= opened + values // 2
    assert verified.to_bytes() == mapped.to_bytes()


@pytest.mark.parametrize("kind", ["refine-ivf-pq", "ivf-pq-fs", "graph-removed", "codebook"])
def test_a_mapped_object_saves_the_bytes_it_was_opened_from_even_over_its_file(kind, data, tmp_path):
    path = saved(kind, data, tmp_path)
    raw = path.read_bytes()
    mapped = ombrik.load(path, mmap=True)
    before = answers(mapped, data[1])
    mapped.save(tmp_path / "other.omb")
    assert (tmp_path / "other.omb").read_bytes() == raw
    assert raw in pickle.dumps(mapped)
    # Saved over the file it maps: a new file renamed over it, the mapping keeps the old pages.
    mapped.save(path)
    assert path.read_bytes() == raw and answers(mapped, data[1]) == before
    assert sorted(os.listdir(tmp_path)) == ["index.omb", "other.omb"]


def test_a_device_or_an_unreadable_file_is_an_os_error_when_mapped(tmp_path):
    with pytest.raises(OSError) as refused:
        ombrik.load("/dev/null", mmap=True)
    assert refused.value.strerror == "not a regular file: only a regular file can be mapped"
    assert refused.value.filename == "/dev/null"
    if os.geteuid() != 0:  # root reads anything
        path = tmp_path / "locked.omb"
        ombrik.FlatIndex(4).save(path)
        path.chmod(0)
        with pytest.raises(PermissionError, match="locked.omb"):
            ombrik.load(path, mmap=True)


# ---- Processes sharing one mapped file -------------------------------------------------------

_WORKER = """
import sys, numpy as np, ombrik
path, mode = sys.argv[1], sys.argv[2]
queries = np.random.default_rng(11).random((50, 128), dtype=np.float32)
out = b""
if mode != "idle":
    index = ombrik.load(path, mmap=(mode == "map"))
    index.nprobe = 128  # every list, every page
    for q in queries:  # single queries: their working memory is a few KiB
        ids, dists = index.query(q, 10)
        out += ids.tobytes() + dists.tobytes()
sys.stdout.buffer.write(out.ljust(50 * 10 * 12, b"-"))
sys.stdout.flush()
sys.stdin.readline()  # hold the index until told to let go
"""


def _pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return int(re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M).group(1))


def _serve(path, mode, processes=4):
    """The answers of each of `processes` processes that open the file, and the proportional set
    size they hold together beyond as many processes that do not open it (KiB), measured while
    all of them run."""
    modes = [mode] * processes + ["idle"]
    workers = [subprocess.Popen([sys.executable, "-c", _WORKER, str(path), m],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE) for m in modes]
    try:
        answers = [w.stdout.read(50 * 10 * 12) for w in workers]
        pss = [_pss_kib(w.pid) for w in workers]
    finally:
        for w in workers:
            w.stdin.close()
            w.wait(timeout=120)
            w.stdout.close()
    return answers[:processes], sum(pss[:processes]) - processes * pss[-1]


@pytest.mark.skipif(not os.path.exists("/proc/self/smaps_rollup"), reason="needs Linux smaps_rollup")
@pytest.mark.skipif(bool(os.environ.get("OMBRIK_SANITIZED")),
                    reason="a sanitized build's resident memory is not the index's")
def test_processes_that_map_one_file_share_one_copy_of_it(tmp_path):
    rng = np.random.default_rng(5)
    vectors = rng.random((60_000, 128), dtype=np.float32)  # about 31 MB of lists
    index = ombrik.IVFIndex(128, 128, 8)
    index.train(vectors[:10_000], max_iters=2, seed=1)
    index.add(vectors)
    path = tmp_path / "shared.omb"
    index.save(path)
    file_kib = path.stat().st_size / 1024
    mapped, mapped_kib = _serve(path, "map")
    copied, copied_kib = _serve(path, "copy")
    assert all(a == copied[0] for a in mapped + copied)
    # Each copy holds the whole file; the mappings hold it once between them.
    assert copied_kib > 3.5 * file_kib, (copied_kib, file_kib)
    assert mapped_kib < 1.3 * file_kib, (mapped_kib, file_kib)


def _resident_bytes_of_mapping(path):
    """The bytes of this process's mappings of the file that are resident (Rss in smaps): the
    pages it has touched since mapping them."""
    total, inside = 0, False
    with open("/proc/self/smaps") as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                inside = line.rstrip().endswith(str(path))
            elif inside and line.startswith("Rss:"):
                total += int(line.split()[1]) * 1024
    return total


def _graph(vectors, metric):
    index = ombrik.GraphIndex(vectors.shape[1], degree=8, build_width=16, metric=metric)
    index.add(vectors)
    return index


def _ivf(vectors, metric, m=0, fast_scan=False):
    index = ombrik.IVFIndex(vectors.shape[1], 100, 4, metric=metric)
    if m:
        index.enable_pq(m, 16 if fast_scan else 256, fast_scan=fast_scan)
    index.train(vectors, max_iters=2, seed=1)
    index.add(vectors)
    return index


def _flat(vectors, metric):
    index = ombrik.FlatIndex(vectors.shape[1], metric=metric)
    index.add(vectors)
    return index


# The sections of each kind that hold only values, which a mapped object reads where they lie.
_VALUE_SECTIONS = {"flat": [0], "ivf": [4], "ivf-pq": [5, 7], "graph": [0, 3, 6],
                   "flat-cosine": [0, 1], "ivf-cosine": [4, 8]}


@pytest.mark.skipif(not os.path.exists("/proc/self/smaps"), reason="needs Linux smaps")
@pytest.mark.parametrize("build,metric,kind", [
    (_flat, "l2", "flat"), (_flat, "ip", "flat"), (_flat, "cosine", "flat-cosine"),
    (_ivf, "l2", "ivf"), (_ivf, "cosine", "ivf-cosine"),
    (lambda v, metric: _ivf(v, metric, m=32), "l2", "ivf-pq"),
    (_graph, "l2", "graph"), (_graph, "ip", "graph"), (_graph, "cosine", "graph"),
], ids=["flat", "flat-ip", "flat-cosine", "ivf", "ivf-cosine", "ivf-pq", "graph", "graph-ip",
        "graph-cosine"])
def test_opening_a_mapped_index_reads_none_of_its_values(build, metric, kind, tmp_path):
    # What a query only scores with (vectors, codes, SDC tables, norms, a graph's codes) stays
    # in the file until a query reads it; what it indexes with (rows, lists) is read and checked
    # at open. The kernel may map a few MiB around what the open touches (a large folio of the
    # page cache maps whole), so the bound leaves room for that, and the values are large enough
    # that reading them would exceed it.
    rng = np.random.default_rng(11)
    vectors = rng.standard_normal((4_000, 256), dtype=np.float32)  # 4 MB of vectors
    path = tmp_path / "index.omb"
    build(vectors, metric).save(path)
    f = SavedFile(path.read_bytes())
    values = sum(end - start for start, end in (f.section(0, i) for i in _VALUE_SECTIONS[kind]))
    assert values >= 4_000_000
    mapped = ombrik.load(path, mmap=True)
    opened = _resident_bytes_of_mapping(path)
    assert opened <= path.stat().st_size - values + (2 << 20) + values // 4, (opened, values)
    mapped.batch_query(vectors[:50], 5)
    assert _resident_bytes_of_mapping(path) > opened  # the mapping is what was measured
