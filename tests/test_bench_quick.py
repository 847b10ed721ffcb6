"""The benchmark tool: its quick run end to end (with the peer libraries when installed), under
squared L2 and under the inner product and cosine, its exact ground truth under each metric, its
recall count, its cache of ground truths per metric, its cache of built indexes, the peer adapters
against the peers' own calls, the graph's sweep and its summary beside the HNSW graphs, and the
summary of the 4-bit fast-scan codes."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ombrik
from bench import datasets, groundtruth, peers, report
from bench.cache import Built, IndexCache, data_identity
from bench.cli import progress_factory
from bench.measure import Plan, recall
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


def _clustered_context(rng):
    """5,000 vectors of dimension 16 around 40 centres, 100 queries, their exact neighbours, and a
    one-thread quick-run context over them."""
    centres = rng.standard_normal((40, 16)).astype(np.float32) * 4
    base = (centres[rng.integers(0, 40, 5000)] + rng.standard_normal((5000, 16))).astype(np.float32)
    queries = (centres[rng.integers(0, 40, 100)] + rng.standard_normal((100, 16))).astype(np.float32)
    gt_ids, gt_dist, _ = groundtruth.exact_knn(base, queries, 10)
    settings = Settings.for_data(*base.shape, quick=True)
    plan = Plan(queries, gt_ids, gt_dist, base, threads=(1,), repeats=1, run_seconds=0.0, min_timed=10)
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
