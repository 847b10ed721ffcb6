"""The benchmark tool: its quick run end to end (with the peer libraries when installed), under
squared L2 and under the inner product and cosine, its exact ground truth under each metric, its
recall count, its cache of ground truths per metric, its cache of built indexes and what keys it,
the peer adapters against the peers' own calls under each metric, the timing rounds, the table's
ratios and marks, the bytes per vector, the settings' rules and the command line, the held-out
parts of the data sets, the pairing of each family with its peers and the summary beside FAISS,
the graph's sweep and its summary beside the HNSW graphs, and the summary of the 4-bit fast-scan
codes."""

import dataclasses
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ombrik
from bench import cli, datasets, groundtruth, measure, peers, report, runners
from bench.cache import Built, IndexCache, data_identity
from bench.cli import progress_factory
from bench.measure import Plan, Point, Searcher, recall
from bench.runners import FAST_SCAN, Context, Settings, ours_store, provides

ROOT = Path(__file__).resolve().parent.parent
# The sanitizer run checks our module; the peers' libraries are not instrumented, so it leaves them out.
SANITIZED = bool(os.environ.get("OMBRIK_SANITIZED"))
PEERS = {lib: peers.installed(lib) and not SANITIZED for lib in peers.PACKAGES}
FAST_SCAN_BUILT = provides(FAST_SCAN)

# Families of the quick run, by the module classes (and features) they need.
EXPECTED = [
    ("NumPy brute force", ()),
    ("FlatIndex", ("FlatIndex",)),
    ("IVF raw", ("IVFIndex",)),
    ("IVF-PQ8 ADC", ("IVFIndex", "PQDistance")),
    ("IVF-PQ16 SDC", ("IVFIndex", "PQDistance")),
    ("Refine IVF-PQ16", ("IVFIndex", "PQDistance", "RefineIndex")),
    ("IVF-PQ16x4 ADC", ("IVFIndex", "PQDistance", FAST_SCAN)),
    ("Refine IVF-PQ16x4", ("IVFIndex", "PQDistance", "RefineIndex", FAST_SCAN)),
    ("GraphIndex", ("GraphIndex",)),
]


def _quick(out: Path, *args: str) -> tuple[Path, str, str, dict]:
    extra = ["--no-peers"] if SANITIZED else []
    proc = subprocess.run([sys.executable, "-m", "bench", "--quick", "--no-progress", "--out", str(out), *args]
                          + extra, cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return out, proc.stdout, proc.stderr, json.loads((out / "results.json").read_text())


@pytest.fixture(scope="module")
def index_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("indexes")


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory, index_cache):
    """The quick run, its indexes built and stored in an empty index cache."""
    return _quick(tmp_path_factory.mktemp("bench"), "--index-cache", str(index_cache))


# Every kind of cached index: ours raw, ours re-ranked (two files, of 8-bit and of 4-bit codes), the
# graph, FAISS's re-ranked IVF-PQ (of both) and both HNSW graphs.
CACHED_FAMILIES = (["ivf", "ivfpq16", "graph"] + (["ivfpq16x4"] if FAST_SCAN_BUILT else [])
                   + [f for f, lib in (("faiss-ivfpq16", "faiss"), ("faiss-ivfpq16x4", "faiss"),
                                       ("hnswlib", "hnswlib"), ("usearch", "usearch")) if PEERS[lib]])


@pytest.fixture(scope="module")
def cached_run(tmp_path_factory, index_cache, quick_run):
    """A second quick run over the same cache."""
    return _quick(tmp_path_factory.mktemp("bench-cached"), "--index-cache", str(index_cache),
                  "--families", ",".join(CACHED_FAMILIES))


def test_quick_run_writes_table_json_and_plot(quick_run):
    out, stdout, stderr, record = quick_run
    families = {p["family"] for p in record["points"]}
    for family, needs in EXPECTED:
        if all(provides(c) for c in needs):
            assert family in families
    if not FAST_SCAN_BUILT:
        assert f"skipping ivfpq16x4: this build of ombrik has no {FAST_SCAN}" in stderr.splitlines()
    assert record["dataset"]["name"] == "sift-quick"
    assert record["dataset"]["ground_truth"]["k"] == 100
    assert record["machine"]["cores"] and record["evaluation"]["threads"] == [1, 2]
    assert "NumPy brute force" in stdout and "FlatIndex" in stdout
    assert (out / "table.md").read_text().startswith("| family | setting |")
    assert (out / "recall_qps.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_quick_run_figures_are_sound(quick_run):
    _, _, _, record = quick_run
    for p in record["points"]:
        assert 0.0 <= p["recall_at_10"] <= 1.0 and 0.0 <= p["recall_at_1"] <= 1.0
        assert p["qps_single"] > 0 and all(v > 0 for v in p["qps_batch"].values())
        assert p["bytes_per_vector"] > 0
        if p["family"] in ("NumPy brute force", "FlatIndex"):
            assert p["recall_at_1"] == 1.0 and p["recall_at_10"] == 1.0
        if p["library"] == "ombrik":
            assert p["batch_equals_single"] is True, p
        if p["library"] != "numpy":
            assert p["batch_vs_single"]["rows"] == record["evaluation"]["queries"], p
            assert p["batch_equals_single"] == (p["batch_vs_single"]["differ"] == 0)


def test_quick_run_compares_with_the_installed_peers(quick_run):
    out, stdout, stderr, record = quick_run
    ran = {p["library"] for p in record["points"]}
    for lib, present in PEERS.items():
        assert (lib in ran) == present, lib
        if present:
            assert record["peers"][lib]["version"]
        elif not SANITIZED:
            assert f"{peers.PACKAGES[lib]} is not installed" in stderr
    if PEERS["faiss"]:
        assert record["peers"]["faiss"]["blas"]
        # The exact indexes agree, and each of ours has its FAISS counterpart in the comparison.
        flat = next(p for p in record["points"] if p["family"] == "FAISS IndexFlatL2")
        assert flat["recall_at_10"] == 1.0
        compared = {(r["family"], r["peer"]) for r in record["comparison"]["at_recall"]}
        assert ("FlatIndex", "FAISS IndexFlatL2") in compared and ("IVF raw", "FAISS IndexIVFFlat") in compared
        assert ("Refine IVF-PQ16", "FAISS IndexRefineFlat IVFPQ16") in compared
        assert {"FAISS IndexIVFPQFastScan16", "FAISS IndexRefineFlat IVFPQFastScan16"} <= {
            p["family"] for p in record["points"]}
        if FAST_SCAN_BUILT:
            assert ("Refine IVF-PQ16x4", "FAISS IndexRefineFlat IVFPQFastScan16") in compared
        assert "Ours / peer" in (out / "table.md").read_text() and "Ours / peer" in stdout
    if not any(PEERS.values()):
        assert record["comparison"]["at_recall"] == []


def test_second_run_takes_its_builds_from_the_cache(quick_run, cached_run):
    """The second run loads every index the first built: same answers, the first run's build times
    marked as cached in the tables and the JSON."""
    _, _, _, first = quick_run
    out, stdout, _, second = cached_run
    assert not any(p["build_cached"] for p in first["points"])
    assert all(not e["cached"] for e in first["index_cache"]["entries"])
    built = {p["family"]: p for p in first["points"]}
    assert {e["family"] for e in second["index_cache"]["entries"]} == set(CACHED_FAMILIES)
    assert all(e["cached"] for e in second["index_cache"]["entries"])
    assert {p["family"] for p in second["points"]} >= {"IVF raw", "IVF-PQ16 SDC", "Refine IVF-PQ16", "GraphIndex"}
    for p in second["points"]:
        was = next(q for q in first["points"] if (q["family"], q["setting"]) == (p["family"], p["setting"]))
        assert p["build_cached"] is True, p["family"]
        for figure in ("recall_at_1", "recall_at_10", "train_seconds", "add_seconds", "batch_equals_single",
                       "params"):
            assert p[figure] == was[figure], (p["family"], p["setting"], figure)
    assert built["GraphIndex"]["add_seconds"] > 0
    table = (out / "table.md").read_text()
    assert report.CACHED_NOTE in table and report.CACHED_NOTE in stdout
    graph_row = next(line for line in table.splitlines() if line.startswith("| GraphIndex | search_width=10 |"))
    assert f"{built['GraphIndex']['add_seconds']:.1f}{report.CACHED_MARK}" in graph_row
    if PEERS["hnswlib"]:
        summary = next(s for s in second["summary_vs_hnsw"] if s["peer"] == "hnswlib HNSW")
        assert summary["build_cached"] == [True, True]


BASE = np.arange(40 * 4, dtype=np.float32).reshape(40, 4)


def _entry(cache: IndexCache) -> tuple[Built, bool]:
    """A FlatIndex of BASE from the cache, and whether it was built for the call."""
    calls = []

    def build():
        calls.append(1)
        index = ombrik.FlatIndex(4)
        index.add(BASE)
        return Built({"index": index}, add_seconds=1.5, extra={"note": "first"})

    return cache.get("flat", {"metric": "l2"}, ours_store(), build), bool(calls)


def _damage(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


def _forge(folder: Path) -> None:
    """A file its record vouches for that is no index: the reader must refuse it."""
    from bench.cache import checksum

    record_path = next(folder.glob("*.json"))
    record = json.loads(record_path.read_text())
    file = folder / record["files"]["index"]["name"]
    file.write_bytes(b"not an index at all" * 10)
    record["files"]["index"].update(bytes=file.stat().st_size, checksum=checksum(file))
    record_path.write_text(json.dumps(record))


@pytest.mark.parametrize("harm", [
    pytest.param(lambda folder: _damage(next(folder.glob("*.omb"))), id="damaged file"),
    pytest.param(lambda folder: next(folder.glob("*.omb")).write_bytes(next(folder.glob("*.omb")).read_bytes()[:-9]),
                 id="truncated file"),
    pytest.param(lambda folder: next(folder.glob("*.json")).unlink(), id="no record"),
    pytest.param(lambda folder: next(folder.glob("*.json")).write_text("{"), id="broken record"),
    pytest.param(_forge, id="file the reader refuses"),
])
def test_index_cache_builds_again_what_it_cannot_trust(tmp_path, harm):
    identity = data_identity("tiny", 1, BASE)
    first, built = _entry(IndexCache(tmp_path, identity))
    again, built_again = _entry(IndexCache(tmp_path, identity))
    assert built and not first.cached
    assert not built_again and again.cached and again.add_seconds == 1.5 and again.extra == {"note": "first"}
    harm(tmp_path)
    rebuilt, built = _entry(IndexCache(tmp_path, identity))
    assert built and not rebuilt.cached
    np.testing.assert_array_equal(rebuilt.index.batch_query(BASE, 3)[0], first.index.batch_query(BASE, 3)[0])
    # The rebuilt entry is whole again, and the only one of its family.
    assert _entry(IndexCache(tmp_path, identity))[0].cached
    assert len(list(tmp_path.glob("*.json"))) == 1 and len(list(tmp_path.glob("*.omb"))) == 1


def test_index_cache_keys_by_the_data_and_ignores_half_written_files(tmp_path):
    _entry(IndexCache(tmp_path, data_identity("tiny", 1, BASE)))
    # What a run stopped while writing leaves: a file under its temporary name, from a process gone.
    leftover = tmp_path / "flat-l2-0123456789abcdef0123.index.omb.tmp-999999999"
    leftover.write_bytes(b"partial")
    changed = BASE.copy()
    changed[3, 1] += 1
    entry, built = _entry(IndexCache(tmp_path, data_identity("tiny", 1, changed)))
    assert built and not entry.cached
    # Storing the other data's entry replaced the first one's files and removed the leftover.
    assert len(list(tmp_path.glob("*.json"))) == 1 and len(list(tmp_path.glob("*.omb"))) == 1
    assert not leftover.exists()
    assert _entry(IndexCache(tmp_path, data_identity("tiny", 1, changed)))[0].cached
    assert not _entry(IndexCache(tmp_path, data_identity("tiny", 1, BASE)))[0].cached


def _through_context(folder: Path, threads=(1, 2), metric="l2", settings=None, version=None) -> tuple[Built, bool]:
    """A FlatIndex of BASE from the cache, asked for as a runner asks (the run's metric and build
    threads added to its settings), and whether it was built for the call."""
    calls = []

    def build():
        calls.append(1)
        index = ombrik.FlatIndex(4)
        index.add(BASE)
        return Built({"index": index}, add_seconds=1.5)

    plan = Plan(BASE[:2], np.zeros((2, 1), np.int64), np.zeros((2, 1)), BASE, threads=threads, repeats=1,
                run_seconds=0.0, min_timed=1, metric=metric)
    ctx = Context(BASE, plan, Settings.for_data(*BASE.shape, quick=True), done=lambda point: None,
                  cache=IndexCache(folder, data_identity("tiny", 1, BASE)))
    store = ours_store() if version is None else dataclasses.replace(ours_store(), version=version)
    return ctx.built("flat", settings or {"nlist": 8}, store, build), bool(calls)


@pytest.mark.parametrize("change, beside", [
    pytest.param({"settings": {"nlist": 9}}, False, id="another setting"),
    pytest.param({"threads": (1,)}, False, id="another build thread count"),
    pytest.param({"version": "another build of the module"}, False, id="another library version"),
    pytest.param({"metric": "ip"}, True, id="another metric"),
])
def test_index_cache_builds_afresh_for_another_key_and_keeps_one_entry_per_metric(tmp_path, change, beside):
    assert _through_context(tmp_path)[1]
    assert not _through_context(tmp_path)[1]
    other, built = _through_context(tmp_path, **change)
    assert built and not other.cached
    # A new build replaces the entry of its family and metric; another metric's stays beside it.
    assert len(list(tmp_path.glob("*.json"))) == len(list(tmp_path.glob("*.omb"))) == (2 if beside else 1)
    assert _through_context(tmp_path)[1] is not beside


def test_index_cache_builds_again_an_entry_of_another_number_of_vectors(tmp_path):
    identity = data_identity("tiny", 1, BASE)

    def short():
        index = ombrik.FlatIndex(4)
        index.add(BASE[:30])
        return Built({"index": index})

    IndexCache(tmp_path, identity).get("flat", {"metric": "l2"}, ours_store(), short)
    entry, built = _entry(IndexCache(tmp_path, identity))
    assert built and not entry.cached and entry.index.size() == len(BASE)
    assert _entry(IndexCache(tmp_path, identity))[0].cached


def test_the_first_run_keeps_every_index_it_builds_but_the_flat_ones(quick_run, index_cache):
    from bench.cache import checksum

    _, _, _, record = quick_run
    every = runners.families(Settings(**record["settings"]), peers=not SANITIZED)
    skipped = {s["family"] for s in record["skipped"]}
    built = {f.name for f in every if f.name not in skipped} - {"numpy", "flat", "faiss-flat"}
    entries = record["index_cache"]["entries"]
    assert sorted(e["family"] for e in entries) == sorted(built)
    assert not any(e["cached"] for e in entries)
    # Each entry: its files (ours re-ranked: the IVF-PQ index and its RefineIndex) and a record of
    # the build's seconds, the files' sizes and checksums and when it was built, keyed by our module's
    # version and a checksum of its compiled file.
    module = f"{ombrik.__version__} {checksum(Path(getattr(ombrik, '_core', ombrik).__file__))}"
    for entry in entries:
        kept = json.loads((index_cache / f"{entry['file']}.json").read_text())
        ours_reranked = entry["family"].startswith("ivfpq")
        assert set(kept["files"]) == ({"index", "refine"} if ours_reranked else {"index"}), entry["family"]
        for info in kept["files"].values():
            file = index_cache / info["name"]
            assert (info["bytes"], info["checksum"]) == (file.stat().st_size, checksum(file))
        assert kept["add_seconds"] > 0 and kept["train_seconds"] >= 0 and kept["built_at"]
        if not entry["family"].startswith(("faiss", "hnswlib", "usearch")):
            assert kept["key"]["library_version"] == module, entry["family"]


def _graph_points(record) -> list[dict]:
    return [p for p in record["points"] if p["family"] == "GraphIndex"]


def test_quick_run_sweeps_the_graph_width_on_one_build(quick_run):
    out, stdout, _, record = quick_run
    graph = _graph_points(record)
    widths = record["settings"]["widths"]
    assert [p["setting"] for p in graph] == [f"search_width={w}" for w in widths] and len(widths) >= 3
    assert all(p["params"] == {"degree": 32, "build_width": 128, "search_width": w} for p, w in zip(graph, widths))
    # One build serves the sweep: every point carries its time.
    assert len({p["add_seconds"] for p in graph}) == 1 and graph[0]["add_seconds"] > 0
    recalls = [p["recall_at_10"] for p in graph]
    assert recalls[0] < recalls[-1] and recalls[-1] >= 0.99, recalls
    assert all(p["bytes_per_vector"] > 4 * 128 + 4 * 32 for p in graph)
    assert "search_width=160" in stdout and "| GraphIndex | search_width=160 |" in (out / "table.md").read_text()


def _stored_bytes(point: dict, dim: int, metric: str) -> float:
    """What an index stores per vector: the vectors (under cosine with their norms in our flat and raw
    IVF indexes), the ids of the inverted lists (64-bit in FAISS's, 32-bit in ours), PQ codes of M
    bytes (M / 2 of 4 bits), a re-ranking copy of the vectors; the graph's vector, code, float
    beside the code (under the inner product a second one, the lift), list and removed flag; an HNSW
    graph's vector, label, bottom layer of 2M links and upper layers."""
    ours, params, kind = point["library"] == "ombrik", point["params"], point["kind"]
    ids, norm = (4, 4 if metric == "cosine" else 0) if ours else (8, 0)
    if kind == "flat":
        return 4 * dim + norm
    if kind == "ivf":
        return 4 * dim + ids + norm
    if kind.startswith(("ivfpq", "refine")):
        code = params["M"] // 2 if params["nbits"] == 4 else params["M"]
        return code + ids + (4 * dim if kind.startswith("refine") else 0)
    if kind == "graph":
        return 5 * dim + 4 * params["degree"] + 5 + (4 if metric == "ip" else 0)
    assert kind == "hnsw"
    return round(4 * dim + 12 + 8 * 16 + 4 * 17 / 15, 1)


def _assert_bytes_per_vector(record: dict) -> None:
    dim, metric = record["dataset"]["dim"], record["evaluation"]["metric"]
    for p in record["points"]:
        if p["library"] != "numpy":
            assert p["bytes_per_vector"] == _stored_bytes(p, dim, metric), (p["family"], p["setting"])
        if p["kind"] == "graph":
            assert p["fixed_bytes"] == 2 * 4 * dim  # the codes' offset and step per coordinate


def test_bytes_per_vector_are_what_each_index_stores(quick_run):
    _assert_bytes_per_vector(quick_run[3])
    graph = next(p for p in quick_run[3]["points"] if p["family"] == "GraphIndex")
    assert graph["bytes_per_vector"] == 773  # d = 128, degree 32


def test_one_training_serves_each_ivf_pq_familys_scans_and_its_refine_index(quick_run):
    """Each IVF-PQ index is wrapped in its RefineIndex before the vectors go in through the wrapper:
    the ADC and SDC scans and the re-ranked family share the training, and the wrapper's add."""
    by_code: dict[str, list] = {}
    for p in quick_run[3]["points"]:
        if p["library"] == "ombrik" and p["kind"].startswith(("ivfpq", "refine")):
            by_code.setdefault(p["kind"].replace("refine", "ivfpq"), []).append(p)
    assert {"ivfpq8", "ivfpq16"} <= set(by_code)
    for code, group in by_code.items():
        assert len({p["family"] for p in group}) == (2 if code.endswith("x4") else 3), code
        assert len({(p["train_seconds"], p["add_seconds"]) for p in group}) == 1, code


def test_the_json_records_each_timings_cpu_share_and_the_runs_load(quick_run):
    _, _, _, record = quick_run
    modes = {f"batch {t}T" for t in record["evaluation"]["threads"]} | {"single"}
    for p in record["points"]:
        assert set(p["cpu_per_wall"]) == set(p["timed_queries"]) == modes, p["family"]
        assert all(share > 0 for share in p["cpu_per_wall"].values()), p["family"]
    assert len(record["load_average"]["start"]) == len(record["load_average"]["end"]) == 3

@pytest.mark.skipif(not PEERS["hnswlib"], reason="hnswlib is not installed (or the run is sanitized)")
def test_quick_run_sums_up_the_graph_against_the_hnsw_peers(quick_run):
    out, stdout, _, record = quick_run
    compared = {(r["family"], r["peer"]) for r in record["comparison"]["at_recall"]}
    assert ("GraphIndex", "hnswlib HNSW") in compared
    summary = {(s["family"], s["peer"]): s for s in record["summary_vs_hnsw"]}
    peers_run = {p["family"] for p in record["points"] if p["kind"] == "hnsw"}
    assert set(summary) == {("GraphIndex", peer) for peer in peers_run}
    got = summary[("GraphIndex", "hnswlib HNSW")]
    # Both curves span 0.95 and 0.99 on the quick set, so every mode has a ratio at both.
    assert set(got["at_recall"]) == {"0.95", "0.99"}
    for target, cells in got["at_recall"].items():
        assert set(cells) == {"batch 1T", "batch 2T", "single"}, target
        for mode, cell in cells.items():
            assert cell["ratio"] > 0 and all(q > 0 for q in cell["qps"]), (target, mode)
    assert all(s > 0 for s in got["build_seconds"]) and got["build_ratio"] > 0
    assert report.HNSW_SUMMARY_TITLE in stdout and report.HNSW_SUMMARY_TITLE in (out / "table.md").read_text()


def _curve(family, library, kind, points, add_seconds):
    return [report.Point(family, f"w={i}", {}, library=library, kind=kind, recall_at_10=r,
                         qps_batch={1: q, 2: 2 * q}, qps_single=q / 2, add_seconds=add_seconds,
                         bytes_per_vector=100.0) for i, (r, q) in enumerate(points)]


def test_graph_summary_reads_both_curves_at_each_recall():
    ours = _curve("GraphIndex", "ombrik", "graph", [(0.90, 1000.0), (0.96, 500.0), (0.995, 100.0)], 30.0)
    reaching = _curve("hnswlib HNSW", "hnswlib", "hnsw", [(0.93, 800.0), (0.99, 200.0)], 60.0)
    short = _curve("usearch HNSW", "usearch", "hnsw", [(0.96, 400.0), (0.98, 100.0)], 20.0)
    ivf = _curve("IVF raw", "ombrik", "ivf", [(0.95, 1.0), (0.99, 1.0)], 1.0)
    summary = report.hnsw_summary(ours + ivf + reaching + short, (1, 2))
    assert [(s["family"], s["peer"]) for s in summary] == [("GraphIndex", "hnswlib HNSW"),
                                                           ("GraphIndex", "usearch HNSW")]
    at = summary[0]["at_recall"]
    # Ours at 0.95: 1000 to 500 over 0.90 to 0.96, log-linearly; the peer's at 0.95: 800 to 200 over 0.93 to 0.99.
    mine, theirs = 1000.0 * 0.5 ** (5 / 6), 800.0 * 0.25 ** (1 / 3)
    for mode, scale in (("batch 1T", 1), ("batch 2T", 2), ("single", 0.5)):
        assert at["0.95"][mode]["ratio"] == pytest.approx(mine / theirs, abs=1e-3)
        assert at["0.95"][mode]["qps"] == [pytest.approx(scale * mine, abs=0.1),
                                           pytest.approx(scale * theirs, abs=0.1)]
    assert at["0.99"]["single"]["ratio"] == pytest.approx(500.0 * 0.2 ** (3 / 3.5) / 200.0, abs=1e-3)
    assert summary[0]["build_seconds"] == [30.0, 60.0] and summary[0]["build_ratio"] == 0.5
    # A peer whose curve starts above 0.95 or stops below 0.99 has no ratio there.
    assert all(c["ratio"] is None for target in ("0.95", "0.99") for c in summary[1]["at_recall"][target].values())
    header, rows = report.hnsw_summary_table(summary, (1, 2))
    assert rows[1][2:4] == ["- / - / -", "- / - / -"] and rows[0][5] == "x0.5"


def _sweep(family, library, kind, setting, points):
    """Points of one family at settings 1, 2, 4 ...: (recall@10, batch QPS on one thread); two
    threads answer twice as many, single queries half as many."""
    return [report.Point(family, f"{setting}={v}", {setting: v}, library=library, kind=kind, recall_at_10=r,
                         qps_batch={1: q, 2: 2 * q}, qps_single=q / 2) for v, (r, q) in zip((1, 2, 4), points)]


def test_fast_scan_summary_holds_each_4bit_family_to_its_goals():
    ours = _sweep("IVF-PQ32x4 ADC", "ombrik", "ivfpq32x4", "nprobe", [(0.5, 8000.0), (0.6, 5000.0), (0.7, 3000.0)])
    eight_bit = _sweep("IVF-PQ16 ADC", "ombrik", "ivfpq16", "nprobe", [(0.55, 1000.0), (0.65, 800.0), (0.75, 600.0)])
    # The SDC scan of the same index is no ADC scan: its faster curve must not be the one compared.
    sdc = _sweep("IVF-PQ16 SDC", "ombrik", "ivfpq16", "nprobe", [(0.6, 1e6), (0.7, 1e6)])
    faiss = _sweep("FAISS IndexIVFPQFastScan32", "faiss", "ivfpq32x4", "nprobe",
                   [(0.505, 6000.0), (0.62, 5000.0), (0.69, 4000.0)])
    refined = _sweep("Refine IVF-PQ32x4", "ombrik", "refine32x4", "k_factor", [(0.8, 900.0), (0.9, 700.0)])
    faiss_refined = _sweep("FAISS IndexRefineFlat IVFPQFastScan32", "faiss", "refine32x4", "k_factor",
                           [(0.8, 600.0), (0.9, 500.0)])
    faiss_8bit = _sweep("FAISS IndexIVFPQ16", "faiss", "ivfpq16", "nprobe", [(0.55, 900.0), (0.75, 500.0)])
    points = ours + eight_bit + sdc + faiss + refined + faiss_refined + faiss_8bit
    summary = {(s["family"], s["against"]): s for s in report.fast_scan_summary(points, (1, 2))}
    assert list(summary) == [("IVF-PQ32x4 ADC", "IVF-PQ16 ADC"), ("IVF-PQ32x4 ADC", "FAISS IndexIVFPQFastScan32"),
                             ("Refine IVF-PQ32x4", "FAISS IndexRefineFlat IVFPQFastScan32")]

    # Against the 8-bit scan: 0.5 lies below its curve; at 0.6 and 0.7 it is read between its
    # points, log-linearly: at least 4 times at both, so the goal is met.
    same_bytes = summary[("IVF-PQ32x4 ADC", "IVF-PQ16 ADC")]
    low, high = 3000.0 / (800.0 * 600.0) ** 0.5, 5000.0 / (1000.0 * 800.0) ** 0.5
    for mode in ("batch 1T", "batch 2T", "single"):
        ratio = same_bytes["qps_ratio_at_equal_recall"][mode]
        assert ratio["points"] == 2 and ratio["min"] == pytest.approx(low, abs=1e-3), mode
        assert ratio["max"] == pytest.approx(high, abs=1e-3), mode
    assert same_bytes["qps_goal"] == 4.0 and same_bytes["qps_goal_met"] is True
    assert same_bytes["recall_goal_met"] is None

    # Against FAISS: only 0.6 lies within its recalls, below FAISS's speed there; the recall at
    # nprobe 2 is 0.02 from FAISS's, beyond 0.01.
    beside = summary[("IVF-PQ32x4 ADC", "FAISS IndexIVFPQFastScan32")]
    assert beside["recall_diff_at_equal_settings"] == {"nprobe=1": -0.005, "nprobe=2": -0.02, "nprobe=4": 0.01}
    assert beside["recall_goal_met"] is False and beside["max_abs_recall_diff"] == 0.02
    faiss_at = 6000.0 * (5000.0 / 6000.0) ** ((0.6 - 0.505) / (0.62 - 0.505))
    assert beside["qps_ratio_at_equal_recall"]["batch 1T"]["points"] == 1
    assert beside["qps_ratio_at_equal_recall"]["batch 1T"]["min"] == pytest.approx(5000.0 / faiss_at, abs=1e-3)
    assert beside["qps_goal_met"] is False
    reranked = summary[("Refine IVF-PQ32x4", "FAISS IndexRefineFlat IVFPQFastScan32")]
    assert reranked["recall_goal_met"] is True and reranked["qps_goal_met"] is True

    # The 4-bit families have their own goals: the summary beside FAISS keeps to the others.
    assert [s["family"] for s in report.faiss_summary(points, (1, 2))] == ["IVF-PQ16 ADC"]
    header, rows = report.fast_scan_table(list(summary.values()), (1, 2))
    assert [row[-1] for row in rows] == [">= 4: met", ">= 1: NOT met", ">= 1: met"]
    assert rows[1][2:4] == ["-0.020 to +0.010", "NOT met"]


@pytest.mark.skipif(not FAST_SCAN_BUILT, reason="this build of the module has no 4-bit fast-scan codes")
def test_quick_run_sums_up_the_fast_scan_codes(quick_run):
    out, stdout, _, record = quick_run
    summary = {(s["family"], s["against"]): s for s in record["summary_fast_scan"]}
    expected = [("IVF-PQ16x4 ADC", "IVF-PQ8 ADC")]
    if PEERS["faiss"]:
        expected += [("IVF-PQ16x4 ADC", "FAISS IndexIVFPQFastScan16"),
                     ("Refine IVF-PQ16x4", "FAISS IndexRefineFlat IVFPQFastScan16")]
        settings = record["settings"]
        assert set(summary[expected[1]]["recall_diff_at_equal_settings"]) == {
            f"nprobe={n}" for n in settings["fast_scan_nprobes"]}
        assert set(summary[expected[2]]["recall_diff_at_equal_settings"]) == {
            f"k_factor={k}" for k in settings["fast_scan_k_factors"]}
    assert list(summary) == expected
    # Half a byte a code: a 4-bit index of 16 subspaces keeps as many bytes per vector as the 8-bit one of 8.
    by_family = {p["family"]: p for p in record["points"]}
    assert by_family["IVF-PQ16x4 ADC"]["bytes_per_vector"] == by_family["IVF-PQ8 ADC"]["bytes_per_vector"]
    assert report.FAST_SCAN_TITLE in stdout and report.FAST_SCAN_TITLE in (out / "table.md").read_text()


def test_missing_peers_are_skipped_with_one_line_each(tmp_path):
    hide = "import sys; sys.modules.update(faiss=None, hnswlib=None, usearch=None); " \
           "from bench.cli import main; sys.exit(main(sys.argv[1:]))"
    proc = subprocess.run([sys.executable, "-c", hide, "--quick", "--no-progress", "--queries", "20", "--out",
                           str(tmp_path), "--families", "numpy,faiss-flat,faiss-ivf,hnswlib,usearch"],
                          cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = [line for line in proc.stderr.splitlines() if line.startswith("skipping")]
    assert lines == ["skipping faiss-flat, faiss-ivf: faiss-cpu is not installed (pip install '.[peers]' "
                     "installs the peer libraries)",
                     "skipping hnswlib: hnswlib is not installed (pip install '.[peers]' installs the peer libraries)",
                     "skipping usearch: usearch is not installed (pip install '.[peers]' installs the peer libraries)"]
    record = json.loads((tmp_path / "results.json").read_text())
    assert [p["family"] for p in record["points"]] == ["NumPy brute force"]
    assert {s["family"] for s in record["skipped"]} == {"faiss-flat", "faiss-ivf", "hnswlib", "usearch"}


def _clustered_context(rng, metric="l2"):
    """5,000 vectors of dimension 16 around 40 centres, 100 queries, their exact neighbours under
    `metric`, and a one-thread quick-run context over them."""
    centres = rng.standard_normal((40, 16)).astype(np.float32) * 4
    base = (centres[rng.integers(0, 40, 5000)] + rng.standard_normal((5000, 16))).astype(np.float32)
    queries = (centres[rng.integers(0, 40, 100)] + rng.standard_normal((100, 16))).astype(np.float32)
    gt_ids, gt_dist, _ = groundtruth.exact_knn(base, queries, 10, metric=metric)
    settings = Settings.for_data(*base.shape, quick=True)
    plan = Plan(queries, gt_ids, gt_dist, base, threads=(1,), repeats=1, run_seconds=0.0, min_timed=10,
                metric=metric)
    return base, queries, gt_ids, settings, Context(base, plan, settings, done=lambda point: None)


@pytest.mark.skipif(not PEERS["faiss"], reason="FAISS is not installed (or the run is sanitized)")
def test_faiss_recall_matches_a_direct_faiss_search(rng):
    """The benchmark's FAISS adapter gives FAISS's own answers: recall counted by the benchmark equals
    recall of a FAISS index built and searched directly, counted by set overlap with the exact ids."""
    import faiss

    base, queries, gt_ids, settings, ctx = _clustered_context(rng)
    points = peers.run_faiss_ivf(ctx)

    faiss.omp_set_num_threads(1)
    direct = faiss.IndexIVFFlat(faiss.IndexFlatL2(16), 16, settings.nlist)
    direct.cp.niter, direct.cp.seed = settings.max_iters, settings.seed
    direct.cp.min_points_per_centroid = 1
    direct.train(ctx.train_sample())
    direct.add(base)
    assert [p.params["nprobe"] for p in points] == list(settings.nprobes)
    for point in points:
        direct.nprobe = point.params["nprobe"]
        _, ids = direct.search(queries, 10)
        overlap = np.mean([len(set(found) & set(true)) / 10 for found, true in zip(ids, gt_ids)])
        assert point.recall_at_10 == pytest.approx(overlap, abs=1e-12), point.setting
    assert 0.3 < points[0].recall_at_10 < points[-1].recall_at_10


@pytest.mark.skipif(not PEERS["faiss"], reason="FAISS is not installed (or the run is sanitized)")
def test_faiss_fast_scan_recall_matches_a_direct_faiss_search(rng):
    """The fast-scan adapter builds what a FAISS user gets from IndexIVFPQFastScan encoding residuals,
    trained on the same rows with the same k-means budget, alone and re-ranked."""
    import faiss

    base, queries, gt_ids, settings, ctx = _clustered_context(rng)
    points = peers.run_faiss_ivf_pq_fast_scan(ctx, 8)

    faiss.omp_set_num_threads(1)
    direct = faiss.IndexIVFPQFastScan(faiss.IndexFlatL2(16), 16, settings.nlist, 8, 4)
    direct.by_residual = True
    for cp in (direct.cp, direct.pq.cp):
        cp.niter, cp.seed = settings.max_iters, settings.seed
        cp.min_points_per_centroid, cp.max_points_per_centroid = 1, 1 << 20
    direct.train(ctx.train_sample())
    refine = faiss.IndexRefineFlat(direct)
    refine.add(base)
    nprobes, k_factors = settings.pq_sweeps(fast_scan=True)
    assert [p.family for p in points] == (["FAISS IndexIVFPQFastScan8"] * len(nprobes)
                                          + ["FAISS IndexRefineFlat IVFPQFastScan8"] * len(k_factors))
    assert {p.kind for p in points} == {"ivfpq8x4", "refine8x4"} and points[0].bytes_per_vector == 4 + 8
    for point in points:
        direct.nprobe = point.params["nprobe"]
        refine.k_factor = point.params.get("k_factor", 1)
        _, ids = (refine if "k_factor" in point.params else direct).search(queries, 10)
        overlap = np.mean([len(set(found) & set(true)) / 10 for found, true in zip(ids, gt_ids)])
        assert point.recall_at_10 == pytest.approx(overlap, abs=1e-12), (point.family, point.setting)
    assert points[0].recall_at_10 < points[len(nprobes) - 1].recall_at_10 < points[-1].recall_at_10


@pytest.mark.skipif(not PEERS["faiss"], reason="FAISS is not installed (or the run is sanitized)")
@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_faiss_under_a_metric_is_searched_as_its_users_ask(rng, metric):
    """Under the inner product, IndexIVFFlat by inner product over an IndexFlatIP quantizer; under
    cosine the same over unit vectors: the training rows and the base normalised once, each query
    batch at search time, and spherical k-means for the coarse quantizer."""
    import faiss

    base, queries, gt_ids, settings, ctx = _clustered_context(rng, metric)
    points = peers.run_faiss_ivf(ctx)

    def as_faiss_gets(rows):
        rows = rows.copy()
        if metric == "cosine":
            faiss.normalize_L2(rows)
        return rows

    faiss.omp_set_num_threads(1)
    direct = faiss.IndexIVFFlat(faiss.IndexFlatIP(16), 16, settings.nlist, faiss.METRIC_INNER_PRODUCT)
    direct.cp.niter, direct.cp.seed, direct.cp.spherical = settings.max_iters, settings.seed, metric == "cosine"
    direct.cp.min_points_per_centroid = 1
    direct.train(as_faiss_gets(ctx.train_sample()))
    direct.add(as_faiss_gets(base))
    assert [p.family for p in points] == ["FAISS IndexIVFFlat"] * len(settings.nprobes)
    for point in points:
        direct.nprobe = point.params["nprobe"]
        _, ids = direct.search(as_faiss_gets(queries), 10)
        assert point.recall_at_10 == recall(ids, queries, ctx.plan, 10), point.setting
    assert 0.3 < points[0].recall_at_10 < points[-1].recall_at_10


def _direct_hnswlib(base, metric):
    """Search (queries, ef) -> ids of an hnswlib graph built as its users build one."""
    import hnswlib

    index = hnswlib.Index(space={"l2": "l2", "ip": "ip", "cosine": "cosine"}[metric], dim=base.shape[1])
    index.init_index(max_elements=len(base), ef_construction=200, M=16, random_seed=1234)
    index.add_items(base, np.arange(len(base)), num_threads=1)

    def search(queries, ef):
        index.set_ef(ef)
        return index.knn_query(queries, 10, num_threads=1)[0]
    return search


def _direct_usearch(base, metric):
    """Search (queries, ef) -> ids of a usearch graph built as its users build one."""
    from usearch.index import Index

    index = Index(ndim=base.shape[1], metric={"l2": "l2sq", "ip": "ip", "cosine": "cos"}[metric], dtype="f32",
                  connectivity=16, expansion_add=200)
    index.add(np.arange(len(base)), base, threads=1)

    def search(queries, ef):
        index.expansion_search = ef
        return index.search(queries, 10, threads=1).keys
    return search


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
@pytest.mark.parametrize("library, run, direct", [
    ("hnswlib", peers.run_hnswlib, _direct_hnswlib),
    ("usearch", peers.run_usearch, _direct_usearch),
])
def test_hnsw_peers_are_the_graphs_their_users_build(rng, library, run, direct, metric):
    """M 16, ef_construction 200, float32 vectors, the library's own name of the run's metric: the
    same answers as a graph built and searched directly (on one thread a build is reproducible)."""
    if not PEERS[library]:
        pytest.skip(f"{library} is not installed (or the run is sanitized)")
    base, queries, _, settings, ctx = _clustered_context(rng, metric)
    points = run(ctx)
    assert [p.params["ef"] for p in points] == list(settings.efs)
    search = direct(base, metric)
    for point in points:
        ids = search(queries, point.params["ef"])
        assert point.recall_at_10 == recall(ids.astype(np.int64), queries, ctx.plan, 10), point.setting


# ---- Measurement ---------------------------------------------------------------------------------


class _Logged(Searcher):
    """Answers every query with its exact neighbours and logs each call as (searcher, call, threads,
    queries); its single answers differ from its batch rows where `changed` says (row -> "ids" or
    "distance")."""

    def __init__(self, name, queries, gt_ids, gt_dist, log, changed=None):
        self.name, self.queries, self.log, self.changed = name, queries, log, changed or {}
        self.ids, self.dists = gt_ids, gt_dist.astype(np.float32)
        self.threads = None

    def set_threads(self, n):
        self.threads = n

    def _row(self, query):
        return int(np.flatnonzero((self.queries == query).all(axis=1))[0])

    def batch(self, queries, k):
        self.log.append((self.name, "batch", self.threads, len(queries)))
        rows = [self._row(q) for q in queries]
        return self.ids[rows, :k].copy(), self.dists[rows, :k].copy()

    def single(self, query, k):
        self.log.append((self.name, "single", self.threads, 1))
        row = self._row(query)
        ids, dists = self.ids[row, :k].copy(), self.dists[row, :k].copy()
        if self.changed.get(row) == "ids":
            ids[[0, 1]] = ids[[1, 0]]
        elif self.changed.get(row) == "distance":
            dists[0] = np.nextafter(dists[0], np.float32(np.inf))
        return ids, dists


def test_a_sweep_is_timed_in_rounds_forward_then_backward_and_reports_medians(rng, monkeypatch):
    base = rng.standard_normal((50, 4)).astype(np.float32)
    queries = rng.standard_normal((12, 4)).astype(np.float32)
    gt_ids, gt_dist, _ = groundtruth.exact_knn(base, queries, 10)
    plan = Plan(queries, gt_ids, gt_dist, base, threads=(1, 2), repeats=4, run_seconds=0.0, min_timed=3)
    log = []
    sweep = [(Point(f"p{i}", "s", {}), _Logged(i, queries, gt_ids, gt_dist, log, {3: "distance", 5: "ids"} if i == 1
                                                 else None), None) for i in range(3)]
    # Each timed run gives the figures of its round: the medians over the four rounds are 4 and 0.9.
    real, calls = measure._timed_run, []

    def scripted(searcher, subset, single, plan):
        real(searcher, subset, single, plan)
        calls.append(1)
        round_ = (len(calls) - 1) // 9
        return [5.0, 1.0, 100.0, 3.0][round_], [1.0, 0.5, 2.0, 0.8][round_], 3

    monkeypatch.setattr(measure, "_timed_run", scripted)
    points = measure.measure_sweep(sweep, plan)

    # First each point answers every query in a batch on the most threads, and one at a time.
    first = [entry for i in range(3) for entry in [(i, "batch", 2, 12)] + [(i, "single", 2, 1)] * 12]
    assert log[:len(first)] == first
    # Then each round times every point once in each mode, forward in one round and backward in the
    # next; a timed batch holds min_timed queries at the least, and single queries run as many.
    timed = []
    for round_ in range(4):
        order = (0, 1, 2) if round_ % 2 == 0 else (2, 1, 0)
        for call, threads in (("batch", 1), ("batch", 2), ("single", 2)):
            timed += [entry for i in order for entry in ([(i, call, threads, 3)] if call == "batch"
                                                         else [(i, "single", 2, 1)] * 3)]
    assert log[len(first):] == timed
    for i, point in enumerate(points):
        assert point.recall_at_1 == point.recall_at_10 == 1.0
        assert (point.qps_batch, point.qps_single) == ({1: 4.0, 2: 4.0}, 4.0)
        assert point.cpu_per_wall == {"batch 1T": 0.9, "batch 2T": 0.9, "single": 0.9}
        # Rows whose single answer differs from the batch's: in ids or distances bit for bit, and in ids.
        assert point.batch_vs_single == ({"rows": 12, "differ": 2, "ids_differ": 1} if i == 1
                                         else {"rows": 12, "differ": 0, "ids_differ": 0})
        assert point.batch_equals_single is (i != 1)


# A true nearest row, then one just within the tolerance of its distance and one just beyond: relative
# to the distance under squared L2, 1e-5 |q| |x_k| under the inner product (the distance itself near
# zero), absolute under cosine (the distance itself zero).
@pytest.mark.parametrize("metric, rows", [
    ("l2", [[10.0, 0.0], [10.0 * np.sqrt(1 + 5e-6), 0.0], [10.0 * np.sqrt(1 + 2e-5), 0.0]]),
    ("ip", [[1e-3, 100.0], [1e-3 - 5e-4, 0.0], [1e-3 - 2e-3, 0.0]]),
    ("cosine", [[1.0, 0.0], [np.cos(np.sqrt(1e-5)), np.sin(np.sqrt(1e-5))],
                [np.cos(np.sqrt(4e-5)), np.sin(np.sqrt(4e-5))]]),
])
def test_recall_counts_a_neighbour_within_the_metrics_tolerance_of_the_kth_distance(metric, rows):
    base = np.array(rows, np.float32)
    query = np.array([[0.0, 0.0] if metric == "l2" else [1.0, 0.0]], np.float32)
    gt_ids, gt_dist, _ = groundtruth.exact_knn(base, query, 1, metric=metric)
    assert gt_ids[0, 0] == 0
    plan = Plan(query, gt_ids, gt_dist, base, threads=(1,), repeats=1, run_seconds=0.0, min_timed=1, metric=metric)
    assert [recall(np.array([[row]]), query, plan, 1) for row in range(3)] == [1.0, 1.0, 0.0]


def test_the_table_gives_each_timing_its_ratio_to_the_baseline_and_marks_starved_and_cached_ones():
    baseline = Point("NumPy brute force", "matmul+argpartition", {}, library="numpy", kind="numpy",
                     qps_batch={1: 100.0, 2: 150.0}, qps_single=50.0,
                     cpu_per_wall={"batch 1T": 1.0, "batch 2T": 1.9, "single": 1.0})
    # Starved below 3/4 of the thread count: 1.4 of 2 threads and 0.7 of the single query's one.
    ours = Point("IVF raw", "nprobe=4", {"nprobe": 4}, kind="ivf", qps_batch={1: 300.0, 2: 600.0}, qps_single=25.0,
                 train_seconds=2.0, add_seconds=1.0, build_cached=True, bytes_per_vector=516.0,
                 cpu_per_wall={"batch 1T": 0.76, "batch 2T": 1.4, "single": 0.7})
    header, rows = report.table_rows([baseline, ours], (1, 2))
    assert header[4:7] == ["QPS batch 1T", "QPS batch 2T", "QPS single"]
    assert rows[0][4:7] == ["100", "150", "50.0"]
    mark = report.CACHED_MARK
    assert rows[1][4:] == ["300 (x3)", "600 (x4)*", "25.0 (x0.5)*", f"2.0{mark}", f"1.0{mark}", "516"]
    table = report.markdown_table(header, rows)
    assert report.STARVED_NOTE in table and report.CACHED_NOTE in table


# The full run's sweeps; an nprobe beyond nlist is left out.
FULL_SWEEPS = dict(nprobes=(1, 2, 4, 8, 16, 32, 64, 128), k_factors=(1, 2, 5, 10, 20), refine_nprobe=32,
                   efs=(10, 20, 40, 80, 160, 320, 640), widths=(10, 16, 24, 32, 48, 64, 96, 128, 192, 256))


@pytest.mark.parametrize("n, dim, nlist, subspaces, fast_scan", [
    (500_000, 128, 2828, (8, 16, 32), (16, 32, 64)),   # SIFT
    (30_699, 384, 701, (8, 16, 32), (16, 32, 64)),     # text
    (10_000, 24, 400, (8,), ()),                       # the subspaces that divide the dimension
    (400, 128, 100, (8, 16, 32), (16, 32, 64)),        # at least 100 lists
    (400_000_000, 16, 65535, (8, 16), (16,)),          # at most 65,535
])
def test_settings_follow_from_the_size_by_fixed_rules(n, dim, nlist, subspaces, fast_scan):
    s = Settings.for_data(n, dim, quick=False)
    # 4 sqrt(n) lists, training on 32 vectors a list, 10 k-means iterations, seed 1234.
    assert (s.nlist, s.train_size, s.max_iters, s.seed) == (nlist, min(n, 32 * nlist), 10, 1234)
    assert (s.pq_subspaces, s.fast_scan_subspaces) == (subspaces, fast_scan)
    nprobes = tuple(p for p in FULL_SWEEPS["nprobes"] if p <= nlist)
    assert {name: getattr(s, name) for name in FULL_SWEEPS} == dict(FULL_SWEEPS, nprobes=nprobes)
    # The 4-bit families leave out the widest nprobe and k_factor 1; the quick run keeps the same sweeps.
    assert s.pq_sweeps(fast_scan=True) == (nprobes[:-1], s.k_factors[1:])
    quick = Settings.for_data(n, dim, quick=True)
    assert quick.widths == (10, 40, 160) and quick.fast_scan_subspaces == tuple(m for m in (16,) if dim % m == 0)
    assert quick.pq_sweeps(fast_scan=True) == quick.pq_sweeps()


def test_a_run_measures_the_first_queries_in_rounds_of_timed_runs(tmp_path):
    """1,000 queries (quick: 200), each figure the median of 5 timed runs of at least 0.15 s (quick:
    0.03 s) and 20 queries, each mode after a pause of 0.15 s; the metric the data set's."""
    ds = datasets.Dataset("set", np.zeros((50, 2), np.float32), np.zeros((1500, 2), np.float32),
                          np.zeros((1500, 100), np.int64), np.zeros((1500, 100)), {}, "ip")
    for options, want in (([], (1000, 5, 0.15, 20, 0.15)), (["--quick"], (200, 5, 0.03, 20, 0.05)),
                          (["--queries", "12", "--repeats", "3", "--run-seconds", "1"], (12, 3, 1.0, 12, 0.15))):
        plan = cli._plan(ds, cli.parse_args(options), (1, 2))
        assert (len(plan.queries), plan.repeats, plan.run_seconds, plan.min_timed, plan.settle_seconds) == want
        assert plan.metric == "ip" and plan.gt_ids.shape == (want[0], 100)


def test_each_peer_family_runs_right_after_the_family_of_ours_it_matches():
    settings = Settings.for_data(500_000, 128, quick=False)
    assert [f.name for f in runners.families(settings)] == [
        "numpy", "flat", "faiss-flat", "ivf", "faiss-ivf", "ivfpq8", "faiss-ivfpq8", "ivfpq16", "faiss-ivfpq16",
        "ivfpq32", "faiss-ivfpq32", "ivfpq16x4", "faiss-ivfpq16x4", "ivfpq32x4", "faiss-ivfpq32x4", "ivfpq64x4",
        "faiss-ivfpq64x4", "graph", "hnswlib", "usearch"]
    # --no-peers: ours and the NumPy baseline only.
    assert {f.library for f in runners.families(settings, peers=False)} == {"numpy", "ombrik"}


def test_our_k_means_calls_blas_on_the_builds_threads_but_on_one_in_pq_training(rng, monkeypatch):
    base, queries, gt_ids, settings, ctx = _clustered_context(rng)
    ctx.plan.threads = (1, 2)  # built on 2
    held = []
    real = runners.BlasLimit.set

    def recorded(self, n):
        held.append(n)
        real(self, n)

    monkeypatch.setattr(runners.BlasLimit, "set", recorded)
    runners.run_ivf(ctx)
    assert held == [2, 2]  # training, add
    held.clear()
    runners.run_ivf_pq(ctx, 8)
    assert held == [1, 2]


def test_the_command_line_takes_the_documented_options(tmp_path):
    args = cli.parse_args(["--dataset", "synthetic-mips", "--metric", "cosine", "--quick", "--size", "5000",
                           "--queries", "50", "--threads", "1,2", "--repeats", "3", "--run-seconds", "0.2",
                           "--families", "flat,ivf,graph,faiss-ivf,hnswlib", "--no-peers", "--no-cache",
                           "--index-cache", str(tmp_path), "--sizes", "10000,100000"])
    assert (args.dataset, args.metric, args.quick, args.size, args.queries, args.threads, args.repeats) == (
        "synthetic-mips", "cosine", True, 5000, 50, "1,2", 3)
    assert (args.run_seconds, args.families, args.no_peers, args.no_cache, args.index_cache, args.sizes) == (
        0.2, "flat,ivf,graph,faiss-ivf,hnswlib", True, True, tmp_path, "10000,100000")
    for option, values in (("--dataset", ("sift", "text", "synthetic", "synthetic-mips")),
                           ("--metric", ("l2", "ip", "cosine"))):
        assert [getattr(cli.parse_args([option, v]), option[2:]) for v in values] == list(values)
    # Ranked by another metric than the data set's own, the results go to a folder of their own.
    for kind, metric, folder in (("sift", "l2", "sift"), ("sift", "cosine", "sift-cosine"),
                                 ("text", "cosine", "text"), ("synthetic", "ip", "synthetic-2000x16-ip")):
        name = "synthetic-2000x16" if kind == "synthetic" else kind
        dataset = datasets.Dataset(name, None, None, None, None, {}, metric)
        assert cli._results_name(dataset, cli.parse_args(["--dataset", kind])) == folder


def test_a_run_over_sizes_plots_cost_against_size(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "bench", "--dataset", "synthetic", "--sizes", "2000,4000", "--dim",
                           "16", "--families", "numpy,flat,graph", "--queries", "20", "--repeats", "1",
                           "--run-seconds", "0.01", "--no-cache", "--no-progress", "--data", str(tmp_path / "data"),
                           "--out", str(tmp_path / "out")], cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert (tmp_path / "out" / "cost_vs_size.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    record = json.loads((tmp_path / "out" / "results.json").read_text())
    # One setting per family at each size (the graph at search_width 64).
    got = sorted((p["family"], p["params"]["n"]) for p in record["points"])
    assert got == sorted((fam, n) for fam in ("NumPy brute force", "FlatIndex", "GraphIndex") for n in (2000, 4000))
    assert {p["params"]["search_width"] for p in record["points"] if p["family"] == "GraphIndex"} == {64}


# A peer's sweep: (0.6, 200) is beaten on both counts by (0.8, 400), so it is off the frontier.
SWEEP = [(0.5, 1000.0), (0.6, 200.0), (0.8, 400.0), (0.9, 100.0)]


@pytest.mark.parametrize("curve, at, expected", [
    (SWEEP, 0.5, 1000.0),
    (SWEEP, 0.9, 100.0),
    (SWEEP, 0.85, 200.0),                            # halfway in log between 400 and 100
    (SWEEP, 0.6, 1000.0 * 0.4 ** (1 / 3)),           # between (0.5, 1000) and (0.8, 400)
    (SWEEP, 0.45, None),                             # below the peer's range: no extrapolation
    (SWEEP[1:], 0.65, 400.0),                        # below the frontier, beaten by (0.8, 400)
    (SWEEP[1:], 0.55, None),
    (SWEEP, 0.95, None),                             # above it
    ([(1.0, 50.0)], 1.0, 50.0),                      # an exact index: one point
    ([(1.0, 50.0)], 0.99, None),
])
def test_peer_throughput_is_interpolated_log_linearly_on_its_frontier(curve, at, expected):
    got = report.qps_at_recall(curve, at)
    assert got == (pytest.approx(expected) if expected is not None else None)


HNSW_PEERS = ("hnswlib HNSW", "usearch HNSW")


def test_each_family_meets_faiss_of_its_kind_and_every_approximate_one_the_hnsw_graphs():
    ivf = _sweep("IVF raw", "ombrik", "ivf", "nprobe", [(0.5, 900.0), (0.7, 600.0), (0.9, 300.0)])
    for p in ivf:
        p.add_seconds, p.build_cached = 2.0, True
    ours = (_sweep("FlatIndex", "ombrik", "flat", "exact", [(1.0, 500.0)]) + ivf
            + _sweep("IVF-PQ16 ADC", "ombrik", "ivfpq16", "nprobe", [(0.4, 900.0), (0.5, 700.0)])
            + _sweep("IVF-PQ16 SDC", "ombrik", "ivfpq16", "nprobe", [(0.3, 900.0), (0.4, 700.0)])
            + _sweep("Refine IVF-PQ16", "ombrik", "refine16", "k_factor", [(0.8, 500.0), (0.9, 400.0)])
            + _sweep("GraphIndex", "ombrik", "graph", "search_width", [(0.8, 900.0), (0.95, 500.0)]))
    faiss = (_sweep("FAISS IndexFlatL2", "faiss", "flat", "exact", [(1.0, 600.0)])
             + _sweep("FAISS IndexIVFFlat", "faiss", "ivf", "nprobe", [(0.505, 800.0), (0.695, 500.0), (0.9, 250.0)])
             + _sweep("FAISS IndexIVFPQ16", "faiss", "ivfpq16", "nprobe", [(0.4, 800.0), (0.5, 600.0)])
             + _sweep("FAISS IndexRefineFlat IVFPQ16", "faiss", "refine16", "k_factor", [(0.806, 450.0), (0.9, 300.0)]))
    hnsw = [p for peer in HNSW_PEERS
            for p in _sweep(peer, peer.split()[0], "hnsw", "ef", [(0.3, 5000.0), (0.8, 1000.0), (0.99, 300.0)])]
    comparison = report.comparison(ours + faiss + hnsw, (1, 2))
    same_kind = {"FlatIndex": "FAISS IndexFlatL2", "IVF raw": "FAISS IndexIVFFlat",
                 "IVF-PQ16 ADC": "FAISS IndexIVFPQ16", "IVF-PQ16 SDC": "FAISS IndexIVFPQ16",
                 "Refine IVF-PQ16": "FAISS IndexRefineFlat IVFPQ16"}
    want = ({("FlatIndex", "FAISS IndexFlatL2")}
            | {(fam, peer) for fam, faiss_peer in same_kind.items() if fam != "FlatIndex"
               for peer in (faiss_peer, *HNSW_PEERS)}
            | {("GraphIndex", peer) for peer in HNSW_PEERS})
    compared = [(r["family"], r["peer"]) for r in comparison["at_recall"]]
    assert set(compared) == want
    for fam, peer in want:  # every point of ours, once against each of its peers
        assert compared.count((fam, peer)) == sum(p.family == fam for p in ours)
    # Build and memory: one row per family and peer, the SDC scan left out (the ADC scan's index).
    assert [(b["family"], b["peer"]) for b in comparison["build"]] == list(dict.fromkeys(
        pair for pair in compared if not pair[0].endswith(" SDC")))
    _, build_header, build_rows = report.comparison_tables(comparison, (1, 2))[1]
    row = next(r for r in build_rows if r[:2] == ["IVF raw", "hnswlib HNSW"])
    assert row[3] == f"2.0{report.CACHED_MARK} / 0.0"

    # Beside FAISS: recall within 0.005 at every equal setting, and for the flat and raw IVF indexes
    # at least FAISS's queries per second at every recall compared.
    summary = {s["family"]: s for s in report.faiss_summary(ours + faiss + hnsw, (1, 2))}
    assert {fam: (s["peer"], s["recall_goal_met"], s["qps_goal_met"]) for fam, s in summary.items()} == {
        "FlatIndex": ("FAISS IndexFlatL2", True, False),        # 500 against 600
        "IVF raw": ("FAISS IndexIVFFlat", True, True),          # recall 0.005 off at most
        "IVF-PQ16 ADC": ("FAISS IndexIVFPQ16", True, None),    # no speed goal
        "Refine IVF-PQ16": ("FAISS IndexRefineFlat IVFPQ16", False, None),   # recall 0.006 off
    }
    assert summary["IVF raw"]["recall_diff_at_equal_settings"] == {"nprobe=1": -0.005, "nprobe=2": 0.005,
                                                                   "nprobe=4": 0.0}
    # nprobe 1 lies below FAISS's recalls: two points compared, lowest to highest with the median.
    faiss_at_07 = 500.0 * (250.0 / 500.0) ** ((0.7 - 0.695) / (0.9 - 0.695))
    assert summary["IVF raw"]["qps_ratio_at_equal_recall"]["batch 1T"] == {
        "min": 1.2, "median": round((600.0 / faiss_at_07 + 1.2) / 2, 3), "max": round(600.0 / faiss_at_07, 3),
        "points": 2}


# ---- Metrics ---------------------------------------------------------------------------------------


def _brute_force(base, queries, k, metric):
    """(ids, distances of the k nearest, every distance): all in float64, ranked by (distance, id)."""
    d = groundtruth.distances(np.broadcast_to(base, (len(queries), *base.shape)), queries, metric)
    order = np.lexsort((np.broadcast_to(np.arange(len(base)), d.shape), d), axis=1)[:, :k]
    return order, np.take_along_axis(d, order, axis=1), d


def _varied_set(rng, n=3000, dim=24):
    """Clustered rows with norms over [0.1, 10], zero rows, duplicates and scaled copies; queries
    that are stored rows, scaled copies, zero vectors and fresh rows."""
    centres = rng.standard_normal((30, dim))
    x = centres[rng.integers(0, 30, n + 60)] + 0.3 * rng.standard_normal((n + 60, dim))
    x *= (np.exp(rng.uniform(np.log(0.1), np.log(10), n + 60)) / np.linalg.norm(x, axis=1))[:, None]
    base, fresh = x[:n].astype(np.float32), x[n:].astype(np.float32)
    base[rng.choice(n, 5, replace=False)] = 0
    base[rng.choice(n, 30, replace=False)] = base[rng.choice(n, 30, replace=False)]
    base[rng.choice(n, 30, replace=False)] = 2 * base[rng.choice(n, 30, replace=False)]
    queries = np.concatenate([base[:20], 3 * base[20:40], np.zeros((2, dim), np.float32), fresh])
    return np.ascontiguousarray(base), np.ascontiguousarray(queries, np.float32)


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_ground_truth_is_the_float64_ranking_under_each_metric(rng, metric):
    base, queries = _varied_set(rng)
    ids, dists, fallbacks = groundtruth.exact_knn(base, queries, 20, metric=metric)
    want_ids, want_dists, every = _brute_force(base, queries, 20, metric)
    # float64 sums in another order may differ in the last bits, which can swap rows whose
    # distances differ by no more (a row and its scaled copy under cosine): each returned row is
    # at the true distance of its rank, and none twice.
    np.testing.assert_allclose(dists, want_dists, rtol=0, atol=1e-12)
    np.testing.assert_allclose(np.take_along_axis(every, ids, axis=1), want_dists, rtol=0, atol=1e-12)
    assert all(len(set(row)) == len(row) for row in ids)
    assert np.mean(ids == want_ids) > 0.99
    if metric == "cosine":
        # A zero query is at distance 1 from every row: all tie, which only the float64 scan settles.
        assert fallbacks >= 2
        assert np.all(dists[40:42] == 1.0) and np.array_equal(ids[40], np.arange(20))


def test_ground_truth_certificate_rejects_near_ties_under_inner_product():
    """Rows whose inner products with the query differ by less than float32 can resolve: the float32
    pass cannot order them, and the query is rescanned."""
    dim = 8
    base = np.zeros((200, dim), np.float32)
    base[:, 0] = 1.0
    base[:, 1] = np.arange(200, dtype=np.float32) * 2.0**-30   # beyond float32's reach beside 1
    query = np.zeros((1, dim), np.float32)
    query[0, :2] = 1.0
    ids, dists, fallbacks = groundtruth.exact_knn(base, query, 10, metric="ip")
    assert fallbacks == 1
    np.testing.assert_array_equal(ids[0], np.arange(199, 189, -1))


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_recall_counts_the_true_neighbours_under_each_metric(rng, metric):
    base, queries = _varied_set(rng)
    queries = queries[42:]   # no zero queries: every row has one true answer
    gt_ids, gt_dist, _ = groundtruth.exact_knn(base, queries, 10, metric=metric)
    plan = Plan(queries, gt_ids, gt_dist, base, threads=(1,), repeats=1, run_seconds=0.0, min_timed=10,
                metric=metric)
    assert recall(gt_ids, queries, plan, 10) == 1.0
    farthest, _, _ = _brute_force(base, queries, len(base), metric)
    assert recall(farthest[:, ::-1][:, :10], queries, plan, 10) == 0.0
    # Rows ranked by another metric are mostly other rows (the set's norms vary over a factor of 100).
    other = "l2" if metric != "l2" else "ip"
    other_ids, _, _ = groundtruth.exact_knn(base, queries, 10, metric=other)
    assert recall(other_ids, queries, plan, 10) < 0.8


def test_ground_truth_of_each_metric_is_cached_beside_the_others(tmp_path):
    def load(metric):
        return datasets.load(datasets.recipe("synthetic", True, 1500, 16, metric), tmp_path, progress_factory(True))

    l2 = load(None)
    folder = tmp_path / "synthetic-1500x16"
    written = {f.name: f.stat().st_mtime_ns for f in folder.iterdir()}
    cosine, ip = load("cosine"), load("ip")
    again = load("l2")
    # The vectors and squared L2's files stay as they were; each metric adds its own.
    assert {f.name: f.stat().st_mtime_ns for f in folder.iterdir() if f.name in written and f.name != "meta.json"} \
        == {k: v for k, v in written.items() if k != "meta.json"}
    assert {"gt_ids_cosine.npy", "gt_dist_ip.npy"} <= {f.name for f in folder.iterdir()}
    np.testing.assert_array_equal(again.gt_ids, l2.gt_ids)
    for ds, metric in ((l2, "l2"), (cosine, "cosine"), (ip, "ip"), (again, "l2")):
        assert ds.metric == ds.meta["metric"] == ds.meta["ground_truth"]["metric"] == metric
        np.testing.assert_array_equal(ds.gt_ids, groundtruth.exact_knn(ds.base, ds.queries, 100, metric=metric)[0])
    assert not np.array_equal(ip.gt_ids, l2.gt_ids)


def test_each_data_set_has_its_metric():
    assert {kind: datasets.recipe(kind, True).metric for kind in datasets.KINDS} == {
        "sift": "l2", "text": "cosine", "synthetic": "l2", "synthetic-mips": "ip"}
    assert datasets.recipe("sift", True, metric="cosine").metric == "cosine"


@pytest.mark.parametrize("kind, size, queries, dim", [
    ("sift", 500_000, 10_000, 128),
    ("synthetic", 200_000, 10_000, 128),
    ("synthetic-mips", 200_000, 10_000, 128),
])
def test_each_data_set_has_its_documented_size(kind, size, queries, dim):
    r = datasets.recipe(kind, False)
    assert (r.size, r.num_queries, r.dim) == (size, queries, dim)


def test_the_mips_set_spreads_its_norms_log_uniformly():
    from bench import synthetic

    base, queries, meta = synthetic.build_mips(20000, 16, 500, 3)
    norms = np.linalg.norm(base.astype(np.float64), axis=1)
    low, high = synthetic.MIPS_NORMS
    assert low * (1 - 1e-6) <= norms.min() and norms.max() <= high * (1 + 1e-6)
    # log-uniform: each octave of [0.5, 4] holds a third of the rows
    counts = np.histogram(np.log2(norms / low), bins=3, range=(0, 3))[0]
    assert np.all(np.abs(counts / len(norms) - 1 / 3) < 0.02)
    assert np.linalg.norm(queries, axis=1).max() > 2 * np.linalg.norm(queries, axis=1).min()


def test_every_fifth_photograph_and_document_by_name_is_held_out():
    from bench import sift, text

    photos, _ = sift.find_photos(ROOT / "no-sources", with_debian=False)
    names = [p.name for p in photos]
    assert names == sorted(names) and len(names) >= 10
    base, held = sift.split_photos(photos)
    assert held == photos[4::5] and base == [p for p in photos if p not in held]
    # Documents come in any order; a sentence of a held-out document that a base document holds too
    # is no query, and no sentence is kept twice.
    docs = {f"doc{i}": [f"Sentence {i}.", "Shared by all."] for i in (7, 2, 9, 0, 5, 3, 8, 1, 6, 4)}
    docs["doc0"].append("Sentence 0.")
    base_sentences, queries = text.split_sentences(docs)
    assert queries == ["Sentence 4.", "Sentence 9."]
    assert base_sentences == ["Sentence 0.", "Shared by all."] + [f"Sentence {i}." for i in (1, 2, 3, 5, 6, 7, 8)]
    # The base descriptors are deduplicated, each kept once in order of first appearance.
    rows = np.array([[1, 2], [3, 4], [1, 2], [5, 6], [3, 4]], np.float32)
    np.testing.assert_array_equal(sift._unique_rows(rows), rows[[0, 1, 3]])


@pytest.mark.parametrize("a, b", [
    ([0.0, 0.0], [1.0, 2.0]),     # a zero vector: 1
    ([1e-6, 0.0], [1e-6, 0.0]),   # the product of the norms below 1e-10: 1
    ([2e-5, 0.0], [2e-5, 0.0]),   # above it: the same direction, 0
    ([1.0, 2.0], [-2.0, 1.0]),
    ([1.0, 0.0], [-3.0, 0.0]),
])
def test_ground_truth_takes_the_cosine_distance_as_the_library_defines_it(a, b):
    q, x = np.array([a], np.float32), np.array([b], np.float32)
    got = groundtruth.distances(x[None], q, "cosine")[0, 0]
    assert got == pytest.approx(float(ombrik.cosine_distance(q, x)[0]), abs=1e-6)

METRIC_RUNS = {
    "ip": ["--dataset", "synthetic-mips"],
    "cosine": ["--dataset", "synthetic", "--metric", "cosine"],
}


@pytest.fixture(scope="module", params=sorted(METRIC_RUNS))
def metric_run(request, tmp_path_factory):
    out = tmp_path_factory.mktemp(f"bench-{request.param}")
    extra = ["--no-peers"] if SANITIZED else []
    proc = subprocess.run([sys.executable, "-m", "bench", "--quick", "--size", "5000", "--no-progress", "--no-cache",
                           "--out", str(out)] + METRIC_RUNS[request.param] + extra,
                          cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return request.param, out, proc.stdout, json.loads((out / "results.json").read_text())


def test_quick_run_under_a_metric_ranks_by_it(metric_run):
    """Every family is built under the run's metric and its recall counted against that metric's
    ground truth: the exact indexes find all of it, ours and the peers'; SDC is left out, with a
    note."""
    metric, out, stdout, record = metric_run
    assert record["evaluation"]["metric"] == record["dataset"]["metric"] == metric
    assert record["dataset"]["ground_truth"]["metric"] == metric
    by_family = {}
    for p in record["points"]:
        by_family.setdefault(p["family"], []).append(p)
    assert not any(f.endswith(" SDC") for f in by_family)
    exact = ["NumPy brute force", "FlatIndex"] + (["FAISS IndexFlatIP"] if PEERS["faiss"] else [])
    for family in exact:
        assert by_family[family][0]["recall_at_10"] == 1.0, family
    assert "FAISS IndexFlatL2" not in by_family
    # Scanning every list is exact too, and re-ranking raises IVF-PQ's recall.
    ivf = {p["setting"]: p["recall_at_10"] for p in by_family["IVF raw"]}
    assert ivf["nprobe=64"] > 0.95 and ivf["nprobe=64"] > ivf["nprobe=1"]
    refine = max(p["recall_at_10"] for p in by_family["Refine IVF-PQ16"])
    assert refine > max(p["recall_at_10"] for p in by_family["IVF-PQ16 ADC"])
    # The graph is built and walked under the metric too: a wider walk finds more of its answer.
    graph = [p["recall_at_10"] for p in by_family["GraphIndex"]]
    assert len(graph) == len(record["settings"]["widths"]) and graph[0] < graph[-1] and graph[-1] > 0.85, graph
    for p in record["points"]:
        if p["library"] == "ombrik":
            assert p["batch_equals_single"] is True, p
    name = "inner product" if metric == "ip" else "cosine"
    assert f"IVF-PQ SDC: not measured under {name}" in (out / "table.md").read_text()
    assert f"IVF-PQ SDC: not measured under {name}" in stdout


def test_bytes_per_vector_under_a_metric_are_what_each_index_stores(metric_run):
    _, _, _, record = metric_run
    _assert_bytes_per_vector(record)


def test_a_run_without_the_cache_builds_every_index(metric_run):
    _, _, _, record = metric_run
    assert record["index_cache"] is None
    assert not any(p["build_cached"] for p in record["points"])


@pytest.mark.skipif(not PEERS["faiss"], reason="FAISS is not installed (or the run is sanitized)")
def test_quick_run_under_a_metric_sums_up_against_faiss(metric_run):
    metric, out, stdout, record = metric_run
    summary = {s["family"]: s for s in record["summary_vs_faiss"]}
    assert summary["FlatIndex"]["peer"] == "FAISS IndexFlatIP"
    assert summary["FlatIndex"]["recall_diff_at_equal_settings"] == {"exact": 0.0}
    assert summary["IVF raw"]["peer"] == "FAISS IndexIVFFlat"
    assert set(summary["IVF raw"]["recall_diff_at_equal_settings"]) == {"nprobe=1", "nprobe=4", "nprobe=16",
                                                                         "nprobe=64"}
    assert summary["Refine IVF-PQ8"]["peer"] == "FAISS IndexRefineFlat IVFPQ8"
    for mode, ratio in summary["FlatIndex"]["qps_ratio_at_equal_recall"].items():
        assert ratio["points"] == 1 and ratio["min"] > 0, mode
    assert summary["FlatIndex"]["qps_goal_met"] is not None and summary["IVF-PQ8 ADC"]["qps_goal_met"] is None
    assert report.SUMMARY_TITLE in stdout and report.SUMMARY_TITLE in (out / "table.md").read_text()
