"""The benchmark tool: its quick run end to end (with the peer libraries when installed), its exact
ground truth, its recall count, and the peer adapters against the peers' own calls."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ombrik
from bench import groundtruth, peers, report
from bench.measure import Plan, recall
from bench.runners import Context, Settings

ROOT = Path(__file__).resolve().parent.parent
# The sanitizer run checks our module; the peers' libraries are not instrumented, so it leaves them out.
SANITIZED = bool(os.environ.get("OMBRIK_SANITIZED"))
PEERS = {lib: peers.installed(lib) and not SANITIZED for lib in peers.PACKAGES}

# Families of the quick run, by the module classes they need.
EXPECTED = [
    ("NumPy brute force", ()),
    ("FlatIndex", ("FlatIndex",)),
    ("IVF raw", ("IVFIndex",)),
    ("IVF-PQ8 ADC", ("IVFIndex", "PQDistance")),
    ("IVF-PQ16 SDC", ("IVFIndex", "PQDistance")),
    ("Refine IVF-PQ16", ("IVFIndex", "PQDistance", "RefineIndex")),
]


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    extra = ["--no-peers"] if SANITIZED else []
    proc = subprocess.run([sys.executable, "-m", "bench", "--quick", "--no-progress", "--out", str(out)] + extra,
                          cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return out, proc.stdout, proc.stderr, json.loads((out / "results.json").read_text())


def test_quick_run_writes_table_json_and_plot(quick_run):
    out, stdout, _, record = quick_run
    families = {p["family"] for p in record["points"]}
    for family, needs in EXPECTED:
        if all(hasattr(ombrik, c) for c in needs):
            assert family in families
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
        assert "Ours / peer" in (out / "table.md").read_text() and "Ours / peer" in stdout
    if not any(PEERS.values()):
        assert record["comparison"]["at_recall"] == []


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


@pytest.mark.skipif(not PEERS["faiss"], reason="FAISS is not installed (or the run is sanitized)")
def test_faiss_recall_matches_a_direct_faiss_search(rng):
    """The benchmark's FAISS adapter gives FAISS's own answers: recall counted by the benchmark equals
    recall of a FAISS index built and searched directly, counted by set overlap with the exact ids."""
    import faiss

    centres = rng.standard_normal((40, 16)).astype(np.float32) * 4
    base = (centres[rng.integers(0, 40, 5000)] + rng.standard_normal((5000, 16))).astype(np.float32)
    queries = (centres[rng.integers(0, 40, 100)] + rng.standard_normal((100, 16))).astype(np.float32)
    gt_ids, gt_dist, _ = groundtruth.exact_knn(base, queries, 10)
    settings = Settings.for_data(*base.shape, quick=True)
    plan = Plan(queries, gt_ids, gt_dist, base, threads=(1,), repeats=1, run_seconds=0.0, min_timed=10)
    ctx = Context(base, plan, settings, done=lambda point: None)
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
