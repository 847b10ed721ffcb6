"""The saved file as docs/FORMAT.md describes it, read by a reader written from the document alone:
its header, directory and layout, each kind's settings and sections, and what every field holds
of the object that was saved."""

import struct

import numpy as np
import pytest

import ombrik
from tests.test_persistence import DIM, KINDS, N, flat, graph, keyed, refine

ELEMENTS = {1: np.dtype("<f4"), 2: np.dtype("u1"), 3: np.dtype("<u2"), 4: np.dtype("<u4"),
            5: np.dtype("<u8")}
FLAT, IVF, REFINE, CODEBOOK, GRAPH = 1, 2, 3, 4, 5
METRICS = {ombrik.Metric.L2: 0, ombrik.Metric.INNER_PRODUCT: 1, ombrik.Metric.COSINE: 2}


def section_names(kind, minor):
    """The sections of an object of `kind` in a file of version 1.`minor`, in order."""
    ids = ["row_ids"] if minor >= 1 else []
    norms = ["norms"] if minor >= 5 else []
    return {
        FLAT: ["vectors"] + norms + ids,
        IVF: ["centroids", "list_keys", "list_sizes", "ids", "vectors", "codes", "pq_centroids",
              "pq_sdc"] + norms + ids,
        REFINE: ["vectors"] + ids,
        CODEBOOK: ["centroids", "sdc"],
        GRAPH: ["vectors", "neighbors", "deleted"]
        + (["codes", "code_scale", "code_norms", "norms", "lifts"] if minor >= 4 else []) + ids,
    }[kind]


def setting_names(kind, minor):
    """The settings of an object of `kind` in a file of version 1.`minor`, in order."""
    ids = ["keying", "P"] if minor >= 1 else []
    metric = ["metric"] if minor >= 2 else []
    return {
        FLAT: ["dim", "n"] + ids + metric,
        IVF: ["dim", "nlist", "nprobe", "n", "trained", "pq_distance", "m", "ksub", "L"] + ids
        + metric + (["fast_scan"] if minor >= 4 else []),
        REFINE: ["dim", "k_factor", "n"] + ids + metric,
        CODEBOOK: ["dim", "m", "ksub", "trained"],
        GRAPH: ["dim", "n", "degree", "build_width", "search_width", "entry", "keying", "P",
                "metric"],
    }[kind]


def read(raw):
    """The objects of a saved file, each as (kind, {setting: value}, {section: array}), checking
    on the way every rule of the header, the directory and the layout."""
    assert raw[:8] == b"OMBRIK\r\n"
    major, minor, count, dir_end, length, _, top_kind = struct.unpack_from("<HHIQQQI", raw, 8)
    assert (major, length) == (1, len(raw)) and 0 <= minor <= 5 and 1 <= count <= 64
    assert raw[44:56] == bytes(12)
    objects, at, end = [], 64, dir_end
    for _ in range(count):
        kind, n_sections = struct.unpack_from("<II", raw, at)
        values = struct.unpack_from("<15Q", raw, at + 8)
        names = setting_names(kind, minor)
        assert not any(values[len(names):])  # unused settings are zero
        sections = {}
        assert n_sections == len(section_names(kind, minor))
        for s, name in enumerate(section_names(kind, minor)):
            tag, dtype, rows, cols, offset, size, _ = struct.unpack_from(
                "<IIQQQQQ", raw, at + 128 + 48 * s)
            assert tag == s + 1 and size == rows * cols * ELEMENTS[dtype].itemsize
            # Each section starts at the first multiple of 64 after what precedes it; gaps are zero.
            assert offset == -(-end // 64) * 64 and raw[end:offset] == bytes(offset - end)
            sections[name] = np.frombuffer(raw, ELEMENTS[dtype], rows * cols, offset).reshape(
                rows, cols)
            end = offset + size
        objects.append((kind, dict(zip(names, values)), sections))
        at += 128 + 48 * n_sections
    # The directory fits its objects exactly, and the file ends with its last section.
    assert at == dir_end and end == len(raw)
    assert top_kind == objects[-1][0]
    kinds = [o[0] for o in objects]
    assert kinds == [CODEBOOK] or (kinds[0] in (FLAT, IVF, GRAPH) and set(kinds[1:]) <= {REFINE})
    return minor, objects


def ids_of_rows(settings, sections):
    """The id of each row, as the ids' settings and row_ids give it; checks those."""
    n, keying, issued = settings["n"], settings.get("keying", 0), settings.get("P", settings["n"])
    row_ids = sections.get("row_ids", np.empty((0, 1), np.uint64))
    if keying == 0:
        assert issued == n and row_ids.shape == (0, 1)
        return np.arange(n)
    assert row_ids.shape == (n, 1) and len(set(row_ids[:, 0].tolist())) == n
    if keying == 1:
        assert n <= issued <= 2**63 and (row_ids < issued).all()
    else:
        assert keying == 2 and issued == 0 and (row_ids < 2**63).all()
    return row_ids[:, 0].astype(np.int64)


def check_codebook(centroids, sdc, m, ksub, dim, trained):
    """pq_centroids (m x ksub, dim / m), zeros before training; pq_sdc the squared distances
    between the centroids of each subspace once trained, (0, ksub) before."""
    assert centroids.shape == (m * ksub, dim // m) and centroids.dtype == np.float32
    if not trained:
        assert not centroids.any() and sdc.shape == (0, ksub)
        return
    per = centroids.reshape(m, ksub, dim // m).astype(np.float64)
    want = ((per[:, :, None, :] - per[:, None, :, :]) ** 2).sum(-1).reshape(m * ksub, ksub)
    np.testing.assert_allclose(sdc, want, rtol=1e-5, atol=1e-6)


def unpacked(packed, sizes, m):
    """The 4-bit codes of the packed blocks, (entries, m) in list order; checks that what lies
    beyond each list's last entry, and subspace m when m is odd, is zero."""
    out, at = [], 0
    for size in sizes:
        blocks = packed[at:at + -(-size // 32)]
        at += len(blocks)
        halves = blocks.reshape(len(blocks), -1, 16)  # (blocks, m', 16 bytes)
        codes = np.concatenate([halves & 0x0F, halves >> 4], axis=2)  # entry i, then entry i + 16
        codes = codes.transpose(0, 2, 1).reshape(-1, halves.shape[1])  # (32 x blocks, m')
        assert not codes[size:].any() and not codes[:, m:].any()
        out.append(codes[:size, :m])
    assert at == len(packed)
    return np.concatenate(out) if out else np.empty((0, m), np.uint8)


def check_flat(s, sec, vectors):
    n, dim = s["n"], s["dim"]
    assert sec["vectors"].shape == (n, dim)
    np.testing.assert_array_equal(sec["vectors"], vectors)
    if "norms" in sec:
        cosine = s.get("metric") == 2
        assert sec["norms"].shape == ((n, 1) if cosine else (0, 1))
        if cosine:
            check_norms(sec["norms"], sec["vectors"])


def check_norms(norms, vectors):
    """Each norm is the square root of its vector's squared length."""
    want = np.sqrt((vectors.astype(np.float64) ** 2).sum(1))
    np.testing.assert_allclose(norms[:, 0], want, rtol=1e-6)


def check_ivf(index, s, sec, vectors):
    dim, n, m, ksub = s["dim"], s["n"], s["m"], s["ksub"]
    if index is not None:
        assert (dim, s["nprobe"], n) == (index.dim(), index.nprobe, index.size())
        assert s["pq_distance"] == (index.pq_distance == ombrik.PQDistance.SDC)
        assert s.get("fast_scan", 0) == index.fast_scan
    assert s["trained"] in (0, 1)
    assert sec["centroids"].shape == ((s["nlist"], dim) if s["trained"] else (0, dim))
    keys, sizes = sec["list_keys"][:, 0], sec["list_sizes"][:, 0]
    assert keys.dtype == np.uint16 and sizes.dtype == np.uint64 and len(keys) == s["L"]
    sizes = sizes.astype(np.int64)
    assert (keys < s["nlist"]).all() and (np.diff(keys.astype(int)) > 0).all()
    assert (sizes >= 1).all() and sizes.sum() == n
    rows = sec["ids"][:, 0]  # the row of each list entry, one list after another in key order
    assert rows.dtype == np.uint32 and sorted(rows.tolist()) == list(range(n))
    if m == 0:
        assert sec["vectors"].shape == (n, dim) and sec["codes"].shape == (0, 0)
        np.testing.assert_array_equal(sec["vectors"], vectors[rows])
        cosine = s.get("metric") == 2
        if "norms" in sec:
            assert sec["norms"].shape == ((n, 1) if cosine else (0, 1))
            if cosine:
                check_norms(sec["norms"], sec["vectors"])
        assert sec["pq_centroids"].shape == sec["pq_sdc"].shape == (0, 0)
        return
    assert sec["vectors"].shape == (0, dim) and sec.get("norms", np.empty((0, 1))).shape == (0, 1)
    check_codebook(sec["pq_centroids"], sec["pq_sdc"], m, ksub, dim, s["trained"])
    if s.get("fast_scan"):
        assert ksub == 16 and sec["codes"].shape[1] == 16 * (m + m % 2)
        codes = unpacked(sec["codes"], sizes, m)
    else:
        codes = sec["codes"]
    assert codes.shape == (n, m) and (codes < ksub).all()
    if n and index is not None:
        # Each entry decodes to its list's centroid plus its codebook centroid in each subspace.
        book = sec["pq_centroids"].reshape(m, ksub, dim // m)
        decoded = sec["centroids"][np.repeat(keys, sizes)] + np.concatenate(
            [book[j, codes[:, j]] for j in range(m)], axis=1)
        np.testing.assert_allclose(vectors[rows], decoded, rtol=1e-6, atol=1e-6)


def check_graph(index, s, sec, vectors, row_ids):
    dim, n, degree, metric = s["dim"], s["n"], s["degree"], s["metric"]
    if index is not None:
        assert (dim, degree, s["build_width"], s["search_width"]) == (
            index.dim(), index.degree, index.build_width, index.search_width)
    assert (s["entry"] < n) if n else s["entry"] == 0
    deleted = sec["deleted"][:, 0]
    assert sec["deleted"].shape == (n, 1) and set(deleted.tolist()) <= {0, 1}
    live = np.flatnonzero(deleted == 0)  # deleted rows keep their place and their id
    if index is not None:
        assert len(live) == index.size()
        assert [index.contains(int(i)) for i in row_ids] == (deleted == 0).tolist()
        vectors = sec["vectors"].copy()
        vectors[live] = index.reconstruct(row_ids[live]) if len(live) else vectors[live]
    np.testing.assert_array_equal(sec["vectors"], vectors)
    assert sec["neighbors"].shape == (n, degree)
    for row, links in enumerate(sec["neighbors"]):
        ended = links == 0xFFFFFFFF
        listed = links[: np.argmax(ended)] if ended.any() else links
        assert ended[len(listed):].all()
        assert len(set(listed.tolist())) == len(listed) and (listed < n).all() and row not in listed
    assert sec["norms"].shape == ((n, 1) if metric == 2 else (0, 1))
    assert sec["lifts"].shape == ((n, 1) if metric == 1 else (0, 1))
    assert sec["code_norms"].shape == ((0, 1) if metric == 2 else (n, 1))
    assert sec["codes"].shape == (n, dim)
    assert sec["code_scale"].shape == ((2, dim) if n else (0, dim))
    if n == 0:
        return
    x = sec["vectors"]
    squares = (x.astype(np.float64) ** 2).sum(1)
    if metric == 2:
        check_norms(sec["norms"], x)
        x = x / sec["norms"]  # the codes are those of the rows scaled to unit length
    if metric == 1:  # the lift of each row to the largest length
        np.testing.assert_allclose(sec["lifts"][:, 0] ** 2, squares.max() - squares,
                                   rtol=1e-4, atol=1e-5 * squares.max())
    offset, step = sec["code_scale"]
    assert np.isfinite(sec["code_scale"]).all() and (step >= 0).all()
    # Each coordinate's code is its value from the offset in steps, to the nearest, clamped.
    with np.errstate(divide="ignore", invalid="ignore"):
        want = np.clip(np.rint((x - offset) / step), 0, 255)
    want[:, step == 0] = 0
    np.testing.assert_array_equal(sec["codes"], want)
    if metric != 2:
        squared = ((step.astype(np.float64) * sec["codes"]) ** 2).sum(1)  # sum of (step x code)^2
        np.testing.assert_allclose(sec["code_norms"][:, 0], squared, rtol=1e-5)


def marked(index):
    """index with a twentieth of its vectors removed: too few to repair, so they stay as rows."""
    ids = index.batch_query(np.zeros((1, DIM), np.float32), N)[0][0]
    index.remove_ids(ids[::20])
    return index


# Besides every kind that is saved: graphs holding deleted rows (under positions, which keep
# keying 0, and under caller ids), and a cosine base whose norms a RefineIndex's file holds.
FORMAT_KINDS = dict(KINDS, **{
    "graph-marked": lambda d: marked(graph(d)),
    "graph-ip-ids-marked": lambda d: marked(keyed(graph(d, filled=False, metric="ip"), d)),
    "refine-flat-cosine": lambda d: refine(flat(d, filled=False, metric="cosine"), d),
})


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    return rng.random((N, DIM), dtype=np.float32), rng.random((25, DIM), dtype=np.float32)


@pytest.mark.parametrize("kind", FORMAT_KINDS)
def test_a_file_holds_what_the_format_document_describes(kind, data):
    obj = FORMAT_KINDS[kind](data)
    minor, objects = read(obj.to_bytes())
    if isinstance(obj, ombrik.PQCodebook):
        [(_, s, sec)] = objects
        assert (s["dim"], s["m"], s["ksub"]) == (
            obj.dim(), obj.num_subspaces(), obj.centroids_per_subspace())
        assert s["trained"] in (0, 1)
        check_codebook(sec["centroids"], sec["sdc"], s["m"], s["ksub"], s["dim"], s["trained"])
        # The ADC table of a query holds its squared distance to every centroid.
        q = data[1][0]
        book = sec["centroids"].reshape(s["m"], s["ksub"], -1)
        want = ((q.reshape(s["m"], 1, -1) - book) ** 2).sum(-1)
        np.testing.assert_allclose(obj.compute_adc_table(q).reshape(want.shape), want,
                                   rtol=1e-5, atol=1e-6)
        return
    vectors = None  # the full vectors of each row, from the saved index or the wrapper above a base
    for position in reversed(range(len(objects))):
        code, s, sec = objects[position]
        index = obj if position == len(objects) - 1 else None
        assert s["dim"] == obj.dim() and s.get("metric", 0) == METRICS[obj.metric]
        row_ids = ids_of_rows(s, sec)
        if index is not None and code != GRAPH:
            assert s["n"] == obj.size()
            vectors = obj.reconstruct(row_ids) if s["n"] else np.empty((0, s["dim"]), np.float32)
        if position + 1 < len(objects):  # a base has its RefineIndex's ids
            _, above, above_sections = objects[position + 1]
            shared = ("n", "keying", "P")
            assert [s.get(k) for k in shared] == [above.get(k) for k in shared]
            np.testing.assert_array_equal(row_ids, ids_of_rows(above, above_sections))
        if code == REFINE:
            assert sec["vectors"].shape == (s["n"], s["dim"])
            np.testing.assert_array_equal(sec["vectors"], vectors)
            if index is not None:
                assert s["k_factor"] == obj.k_factor
            vectors = sec["vectors"]  # what the base below holds, at full precision
        elif code == FLAT:
            check_flat(s, sec, vectors)
        elif code == IVF:
            check_ivf(index, s, sec, vectors)
        else:
            check_graph(index, s, sec, vectors, row_ids)
