"""Reports of a run: the compact table (printed and as Markdown), the comparison with the peer
libraries at equal recall, the JSON record and the recall/throughput plot."""

from __future__ import annotations

import json
import math
import re
import os
import platform
import subprocess
from dataclasses import asdict
from pathlib import Path
from typing import Callable

import numpy as np

from .measure import Point

BASELINE = "NumPy brute force"


def machine() -> dict:
    """What the figures were measured on."""
    info = {"cpu": platform.processor() or platform.machine(), "cores": os.cpu_count(),
            "python": platform.python_version(), "numpy": np.__version__, "system": platform.platform()}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
        mem_kb = int(Path("/proc/meminfo").read_text().split()[1])
        info["memory_gib"] = round(mem_kb / 2**20, 1)
    except (OSError, ValueError, IndexError):
        pass
    try:
        from threadpoolctl import threadpool_info
        # NumPy's own BLAS under "numpy"; others (the one the module's k-means calls) by file name.
        info["blas"] = {("numpy" if "numpy" in p["filepath"] else Path(p["filepath"]).name):
                        f"{p.get('prefix')} {p.get('version')} ({p.get('architecture')})"
                        for p in threadpool_info() if p.get("user_api") == "blas"}
    except ImportError:
        pass
    return info


def git_commit() -> str | None:
    out = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                         cwd=Path(__file__).parent)
    return out.stdout.strip() or None


def _fmt_si(x: float) -> str:
    if x >= 1e6:
        return f"{x / 1e6:.2f}M"
    if x >= 1e4:
        return f"{x / 1e3:.0f}k"
    if x >= 1e3:
        return f"{x / 1e3:.1f}k"
    return f"{x:.0f}" if x >= 100 else f"{x:.1f}"


STARVED_NOTE = ("* fewer cores than threads were ours during this timing: the process's CPU seconds "
                "per wall second stayed below 3/4 of its thread count (other work shared the machine)")


CACHED_MARK = "†"


CACHED_NOTE = (f"{CACHED_MARK} loaded from the index cache: the build time shown is the one measured when this "
               "index was built, by an earlier run (results.json: index_cache says where and when); --no-cache "
               "builds every index")


def _build_cell(seconds: float, cached: bool) -> str:
    return f"{seconds:.1f}" + (CACHED_MARK if cached else "")


def _starved(p: Point, mode: str, threads: int) -> bool:
    share = p.cpu_per_wall.get(mode)
    return share is not None and share < 0.75 * threads


def _fmt_ratio(r: float) -> str:
    return f"{r:.0f}" if r >= 10 else f"{r:.2g}"


def table_rows(points: list[Point], threads: tuple[int, ...]) -> tuple[list[str], list[list[str]]]:
    """Header and rows; every throughput has its ratio to the NumPy baseline (of the same base size)
    beside it."""
    baselines = {p.params.get("n"): p for p in points if p.family == BASELINE}
    header = ["family", "setting", "R@1", "R@10"]
    header += [f"QPS batch {t}T" for t in threads] + ["QPS single", "train s", "add s", "B/vec"]
    rows = []
    for p in points:
        base = baselines.get(p.params.get("n"))
        row = [p.family, p.setting, f"{p.recall_at_1:.3f}", f"{p.recall_at_10:.3f}"]
        cells = [(p.qps_batch.get(t, 0.0), base.qps_batch.get(t) if base else None, _starved(p, f"batch {t}T", t))
                 for t in threads]
        cells.append((p.qps_single, base.qps_single if base else None, _starved(p, "single", 1)))
        for value, ref, starved in cells:
            ratio = f" (x{_fmt_ratio(value / ref)})" if ref and p is not base else ""
            row.append(_fmt_si(value) + ratio + ("*" if starved else ""))
        row += [_build_cell(p.train_seconds, p.build_cached), _build_cell(p.add_seconds, p.build_cached),
                f"{p.bytes_per_vector:g}"]
        rows.append(row)
    return header, rows


def text_table(header: list[str], rows: list[list[str]], title: str | None = None,
               notes: list[str] = ()) -> str:
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    fmt = lambda r: "  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
    lines = [fmt(header), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows] + _notes(rows) + list(notes)
    return "\n".join(([title] if title else []) + lines)


def markdown_table(header: list[str], rows: list[list[str]], title: str | None = None,
                   notes: list[str] = ()) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" if i < 2 else "---:" for i in range(len(header))) + "|"]
    notes = _notes(rows) + list(notes)
    return "\n".join(([title, ""] if title else []) + lines + ["| " + " | ".join(r) + " |" for r in rows]
                     + ([""] + notes if notes else []))


def metric_notes(metric: str, points: list[Point]) -> list[str]:
    """Notes under the main table on what the metric left out."""
    if metric != "l2" and any(p.kind.startswith("ivfpq") and p.library == OURS for p in points):
        name = "inner product" if metric == "ip" else "cosine"
        return [f"IVF-PQ SDC: not measured under {name}: SDC compares codes by squared L2 between centroids "
                "and serves squared L2 only (ADC scores the codes under the metric)"]
    return []


def _notes(rows: list[list[str]]) -> list[str]:
    """Notes on the marks the rows' cells carry."""
    return ([STARVED_NOTE] if any(c.endswith("*") for r in rows for c in r) else []) + \
        ([CACHED_NOTE] if any(CACHED_MARK in c for r in rows for c in r) else [])


# ---- Comparison with the peer libraries ----------------------------------------------------------

OURS = "ombrik"


def _modes(threads: tuple[int, ...]) -> list[tuple[str, Callable[[Point], float | None]]]:
    return ([(f"batch {t}T", lambda p, t=t: p.qps_batch.get(t)) for t in threads]
            + [("single", lambda p: p.qps_single)])


def frontier(curve: list[tuple[float, float]]) -> list[tuple[float, float]]:
    """The (recall, qps) points no other point beats on both, by ascending recall: what the library
    offers at each recall."""
    best: list[tuple[float, float]] = []
    for r, q in sorted(curve, key=lambda c: (-c[0], -c[1])):
        if not best or q > best[-1][1]:
            best.append((r, q))
    return best[::-1]


def qps_at_recall(curve: list[tuple[float, float]], recall: float) -> float | None:
    """Throughput of a curve at `recall`, log-linear between the two neighbouring points of its
    frontier; None outside the recalls the curve reaches (no extrapolation). Below its frontier's
    first point but within the curve's reach, that point's throughput: it beats every point of
    lower recall. So whether a recall is compared depends on the recalls alone, never on timings."""
    measured = [(r, q) for r, q in curve if q and q > 0]
    pts = frontier(measured)
    if not pts or not min(r for r, _ in measured) <= recall <= pts[-1][0]:
        return None
    if recall < pts[0][0]:
        return pts[0][1]
    for (r0, q0), (r1, q1) in zip(pts, pts[1:]):
        if r0 <= recall <= r1:
            w = (recall - r0) / (r1 - r0)
            return math.exp(math.log(q0) + w * (math.log(q1) - math.log(q0)))
    return pts[0][1]  # a single point, at exactly this recall


def _peers_of(kind: str, peer_kinds: dict[str, list[str]]) -> list[str]:
    """Peer families compared with one of ours: those of the same kind (FAISS's), and every HNSW
    graph, the other answer a user weighs."""
    return peer_kinds.get(kind, []) + (peer_kinds.get("hnsw", []) if kind != "flat" else [])


def comparison(points: list[Point], threads: tuple[int, ...]) -> dict:
    """For every point of ours, its throughput divided by each compared peer's at the same recall@10
    (per mode), and for every family of ours its train and add time and bytes per vector beside each
    peer's."""
    peers = [p for p in points if p.library not in (OURS, "numpy")]
    peer_families = list(dict.fromkeys(p.family for p in peers))
    peer_kinds: dict[str, list[str]] = {}
    for fam in peer_families:
        peer_kinds.setdefault(next(p.kind for p in peers if p.family == fam), []).append(fam)
    curves = {fam: [p for p in peers if p.family == fam] for fam in peer_families}
    at_recall, build = [], []
    for p in points:
        if p.library != OURS:
            continue
        for fam in _peers_of(p.kind, peer_kinds):
            ratios = {}
            for mode, qps in _modes(threads):
                peer_qps = qps_at_recall([(c.recall_at_10, qps(c)) for c in curves[fam]], p.recall_at_10)
                ratios[mode] = round(qps(p) / peer_qps, 3) if peer_qps else None
            at_recall.append({"family": p.family, "setting": p.setting, "recall_at_10": p.recall_at_10,
                              "peer": fam, "ratio": ratios})
    for fam in dict.fromkeys(p.family for p in points if p.library == OURS):
        ours = next(p for p in points if p.family == fam)
        if fam.endswith(" SDC"):
            continue  # the same index as ADC's
        for peer in _peers_of(ours.kind, peer_kinds):
            other = curves[peer][0]
            build.append({"family": fam, "peer": peer,
                          "train_seconds": [ours.train_seconds, other.train_seconds],
                          "add_seconds": [ours.add_seconds, other.add_seconds],
                          "build_cached": [ours.build_cached, other.build_cached],
                          "build_ratio": round((ours.train_seconds + ours.add_seconds)
                                               / max(other.train_seconds + other.add_seconds, 1e-9), 3),
                          "bytes_per_vector": [ours.bytes_per_vector, other.bytes_per_vector]})
    return {"method": "ours / peer queries per second at our recall@10, the peer's throughput "
                      "interpolated log-linearly between the two neighbouring points of its recall-QPS "
                      "frontier; none outside the recalls the peer reaches",
            "at_recall": at_recall, "build": build}


def comparison_tables(comp: dict, threads: tuple[int, ...]) -> list[tuple[str, list[str], list[list[str]]]]:
    """Two tables: QPS ratios at equal recall, one column per compared peer (ours first, then FAISS's
    index of the same kind, then the HNSW graphs); build time and memory beside each peer's."""
    if not comp["build"]:
        return []
    modes = [m for m, _ in _modes(threads)]
    columns = ["same-kind FAISS"] + list(dict.fromkeys(r["peer"] for r in comp["at_recall"]
                                                        if r["peer"].split()[0] != "FAISS"))
    cells: dict[tuple[str, str], dict] = {}
    for r in comp["at_recall"]:
        col = "same-kind FAISS" if r["peer"].startswith("FAISS") else r["peer"]
        cells.setdefault((r["family"], r["setting"]), {"recall": r["recall_at_10"]})[col] = r["ratio"]
    header = ["family", "setting", "R@10"] + [f"vs {c}" for c in columns]
    rows = []
    for (fam, setting), got in cells.items():
        row = [fam, setting, f"{got['recall']:.3f}"]
        for c in columns:
            ratio = got.get(c)
            row.append(" / ".join(_fmt_ratio(ratio[m]) if ratio and ratio[m] else "-" for m in modes)
                       if ratio else "")
        rows.append(row)
    build_header = ["family", "peer", "train s (ours / peer)", "add s (ours / peer)", "build time ratio",
                    "B/vec (ours / peer)"]
    build_rows = [[b["family"], b["peer"], _pair(b["train_seconds"], b["build_cached"]),
                   _pair(b["add_seconds"], b["build_cached"]), f"x{_fmt_ratio(b['build_ratio'])}",
                   "{:g} / {:g}".format(*(round(v, 1) for v in b["bytes_per_vector"]))] for b in comp["build"]]
    return [(f"Ours / peer: queries per second at the same recall@10, each cell {' / '.join(modes)} "
             "(the peer's interpolated on its curve; - outside the recalls it reaches)", header, rows),
            ("Build and memory beside each peer", build_header, build_rows)]


# ---- Summary beside FAISS -------------------------------------------------------------------------

SUMMARY_TITLE = ("Beside FAISS's index of the same kind: recall@10 at equal settings (ours - FAISS's; goal: "
                 "within 0.005), and ours / FAISS's queries per second at equal recall@10, lowest to "
                 "highest (median) over the points compared (goal for Flat and IVF raw: at least 1.0)")
RECALL_GOAL = 0.005
QPS_GOAL = 1.0
# Families whose throughput at equal recall is held to QPS_GOAL.
QPS_GOAL_KINDS = ("flat", "ivf")


def _setting_key(p: Point) -> tuple:
    """What makes two points of the same kind 'equal settings': nprobe, k_factor (and the base size
    of a scaling run)."""
    return tuple(p.params.get(k) for k in ("n", "nprobe", "k_factor"))


def faiss_summary(points: list[Point], threads: tuple[int, ...]) -> list[dict]:
    """One entry per family of ours with a FAISS index of the same kind (SDC families, which FAISS
    lacks, left out, and the 4-bit fast-scan families, summed up with their own goals by
    fast_scan_summary): the recall differences at equal settings, and the range of the throughput
    ratios at equal recall in each mode."""
    out = []
    faiss_points = [p for p in points if p.library == "faiss"]
    for fam in dict.fromkeys(p.family for p in points if p.library == OURS and not p.family.endswith(" SDC")
                             and fast_scan_subspaces(p.kind) is None):
        ours = [p for p in points if p.family == fam]
        theirs = [p for p in faiss_points if p.kind == ours[0].kind]
        if not theirs:
            continue
        diffs = _recall_diffs(ours, theirs)
        ratios = _ratios_at_equal_recall(ours, theirs, threads)
        kind = ours[0].kind
        out.append({
            "family": fam, "peer": theirs[0].family, "kind": kind,
            "recall_diff_at_equal_settings": diffs,
            "max_abs_recall_diff": max((abs(d) for d in diffs.values()), default=None),
            "recall_goal_met": all(abs(d) <= RECALL_GOAL for d in diffs.values()) if diffs else None,
            "qps_ratio_at_equal_recall": ratios,
            "qps_goal_met": (all(r is not None and r["min"] >= QPS_GOAL for r in ratios.values())
                             if kind in QPS_GOAL_KINDS else None),
        })
    return out


def _recall_diffs(ours: list[Point], theirs: list[Point]) -> dict[str, float]:
    """Our recall@10 minus theirs at each setting both measured, by our setting's name."""
    by_setting = {_setting_key(p): p for p in theirs}
    return {p.setting: round(p.recall_at_10 - by_setting[_setting_key(p)].recall_at_10, 4)
            for p in ours if _setting_key(p) in by_setting}


def _ratios_at_equal_recall(ours: list[Point], theirs: list[Point], threads: tuple[int, ...]) -> dict:
    """In each mode, the range (min, median, max) of our throughput over theirs at our recall@10,
    theirs read off their curve (qps_at_recall); None in a mode where no point of ours lies within
    the recalls theirs reach."""
    ratios = {}
    for mode, qps in _modes(threads):
        curve = [(c.recall_at_10, qps(c)) for c in theirs]
        got = [qps(p) / peer for p in ours if (peer := qps_at_recall(curve, p.recall_at_10))]
        ratios[mode] = ({"min": round(min(got), 3), "median": round(float(np.median(got)), 3),
                         "max": round(max(got), 3), "points": len(got)} if got else None)
    return ratios


def summary_table(summary: list[dict], threads: tuple[int, ...]) -> tuple[list[str], list[list[str]]]:
    modes = [m for m, _ in _modes(threads)]
    header = ["family", "FAISS", "R@10 diff at equal settings", "recall goal"] + [f"QPS ratio {m}" for m in modes]
    header.append("QPS goal")
    rows = []
    for s in summary:
        diffs = list(s["recall_diff_at_equal_settings"].values())
        spread = f"{min(diffs):+.3f} to {max(diffs):+.3f}" if diffs else "-"
        row = [s["family"], s["peer"], spread, _goal(s["recall_goal_met"])]
        for m in modes:
            r = s["qps_ratio_at_equal_recall"][m]
            row.append(f"{_fmt_ratio(r['min'])}-{_fmt_ratio(r['max'])} ({_fmt_ratio(r['median'])})" if r else "-")
        row.append(_goal(s["qps_goal_met"]))
        rows.append(row)
    return header, rows


def _goal(met: bool | None) -> str:
    return "" if met is None else ("met" if met else "NOT met")


# ---- Summary of the 4-bit fast-scan codes ---------------------------------------------------------

FAST_SCAN_TITLE = ("4-bit fast-scan codes: ours / the other's queries per second at equal recall@10, lowest "
                   "to highest (median) over the points compared: against our 8-bit ADC scan of as many bytes "
                   "per code (goal: at least 4), and against FAISS's IndexIVFPQFastScan, alone and re-ranked "
                   "(goal: at least 1.0); recall@10 at equal settings beside FAISS's (ours - FAISS's; goal: "
                   "within 0.01)")
FAST_SCAN_SPEEDUP_GOAL = 4.0   # over our 8-bit ADC scan of the same bytes per code
FAST_SCAN_QPS_GOAL = 1.0       # over FAISS's fast-scan index, alone and re-ranked
FAST_SCAN_RECALL_GOAL = 0.01


def fast_scan_subspaces(kind: str) -> int | None:
    """M of a 4-bit fast-scan kind ("ivfpq32x4", "refine32x4"), None for any other kind."""
    found = re.fullmatch(r"(?:ivfpq|refine)(\d+)x4", kind)
    return int(found.group(1)) if found else None


def fast_scan_summary(points: list[Point], threads: tuple[int, ...]) -> list[dict]:
    """One entry per comparison the 4-bit codes are held to, in one run: each ADC family of ours
    against our 8-bit ADC family of the same bytes per code (M / 2 subspaces of 8 bits), and each
    family of ours, alone and re-ranked, against FAISS's fast-scan index of the same kind. Each
    gives the range of the throughput ratios at equal recall@10 in every mode (the other's read off
    its curve, so only where both reach that recall) and the recall differences at equal settings
    (nprobe, k_factor); the goals: FAST_SCAN_SPEEDUP_GOAL at every point over the 8-bit scan,
    FAST_SCAN_QPS_GOAL at every point and FAST_SCAN_RECALL_GOAL at every setting against FAISS."""
    out = []
    for fam in dict.fromkeys(p.family for p in points if p.library == OURS and fast_scan_subspaces(p.kind)):
        ours = [p for p in points if p.family == fam]
        kind, m = ours[0].kind, fast_scan_subspaces(ours[0].kind)
        others = []
        if kind.startswith("ivfpq") and m % 2 == 0:
            same_bytes = [p for p in points if p.library == OURS and p.kind == f"ivfpq{m // 2}"
                          and p.family.endswith(" ADC")]
            others.append((same_bytes, "8-bit ADC, same bytes per code", FAST_SCAN_SPEEDUP_GOAL, None))
        faiss = [p for p in points if p.library == "faiss" and p.kind == kind]
        others.append((faiss, "FAISS fast-scan", FAST_SCAN_QPS_GOAL, FAST_SCAN_RECALL_GOAL))
        for theirs, against, qps_goal, recall_goal in others:
            if not theirs:
                continue
            diffs = _recall_diffs(ours, theirs)
            ratios = _ratios_at_equal_recall(ours, theirs, threads)
            compared = [r for r in ratios.values() if r is not None]
            out.append({
                "family": fam, "against": theirs[0].family, "comparison": against, "kind": kind,
                "recall_diff_at_equal_settings": diffs,
                "max_abs_recall_diff": max((abs(d) for d in diffs.values()), default=None),
                "recall_goal": recall_goal,
                "recall_goal_met": (all(abs(d) <= recall_goal for d in diffs.values())
                                    if recall_goal is not None and diffs else None),
                "qps_ratio_at_equal_recall": ratios,
                "qps_goal": qps_goal,
                # No point of ours within the other's recalls in any mode: nothing to judge.
                "qps_goal_met": (all(r is not None and r["min"] >= qps_goal for r in ratios.values())
                                 if compared else None),
            })
    return out


def fast_scan_table(summary: list[dict], threads: tuple[int, ...]) -> tuple[list[str], list[list[str]]]:
    modes = [m for m, _ in _modes(threads)]
    header = (["family", "against", "R@10 diff at equal settings", "recall goal"]
              + [f"QPS ratio {m}" for m in modes] + ["QPS goal"])
    rows = []
    for s in summary:
        diffs = list(s["recall_diff_at_equal_settings"].values())
        row = [s["family"], s["against"], f"{min(diffs):+.3f} to {max(diffs):+.3f}" if diffs else "-",
               _goal(s["recall_goal_met"])]
        for m in modes:
            r = s["qps_ratio_at_equal_recall"][m]
            row.append(f"{_fmt_ratio(r['min'])}-{_fmt_ratio(r['max'])} ({_fmt_ratio(r['median'])})" if r else "-")
        met = _goal(s["qps_goal_met"])
        row.append(f">= {s['qps_goal']:g}" + (f": {met}" if met else ""))
        rows.append(row)
    return header, rows


# ---- Summary beside the HNSW graphs ---------------------------------------------------------------

HNSW_SUMMARY_TITLE = ("Beside the HNSW graphs: ours / the peer's queries per second at recall@10 0.95 and "
                      "0.99, both read off their recall-QPS curves (- where a curve does not reach that "
                      "recall), and build time (ours / the peer's, on the build's threads)")
RECALL_TARGETS = (0.95, 0.99)
# Families of ours summed up against every HNSW peer.
HNSW_SUMMARY_KINDS = ("graph",)


def hnsw_summary(points: list[Point], threads: tuple[int, ...]) -> list[dict]:
    """One entry per graph family of ours and HNSW peer: in each mode, both throughputs at each
    recall of RECALL_TARGETS (each interpolated on its own curve as the comparison interpolates
    the peer's) and their ratio; the build times and bytes per vector side by side."""
    out = []
    hnsw = [p for p in points if p.kind == "hnsw" and p.library != OURS]
    for fam in dict.fromkeys(p.family for p in points if p.library == OURS and p.kind in HNSW_SUMMARY_KINDS):
        ours = [p for p in points if p.family == fam]
        for peer in dict.fromkeys(p.family for p in hnsw):
            theirs = [p for p in hnsw if p.family == peer]
            at = {}
            for target in RECALL_TARGETS:
                cells = {}
                for mode, qps in _modes(threads):
                    mine = qps_at_recall([(p.recall_at_10, qps(p)) for p in ours], target)
                    other = qps_at_recall([(p.recall_at_10, qps(p)) for p in theirs], target)
                    cells[mode] = {"qps": [_round(mine), _round(other)],
                                   "ratio": round(mine / other, 3) if mine and other else None}
                at[f"{target:g}"] = cells
            build = [ours[0].train_seconds + ours[0].add_seconds, theirs[0].train_seconds + theirs[0].add_seconds]
            out.append({"family": fam, "peer": peer, "kind": ours[0].kind,
                        "recall_reached": [max(p.recall_at_10 for p in ours), max(p.recall_at_10 for p in theirs)],
                        "at_recall": at, "build_seconds": [round(b, 2) for b in build],
                        "build_cached": [ours[0].build_cached, theirs[0].build_cached],
                        "build_ratio": round(build[0] / max(build[1], 1e-9), 3),
                        "bytes_per_vector": [ours[0].bytes_per_vector, theirs[0].bytes_per_vector]})
    return out


def _round(x: float | None) -> float | None:
    return None if x is None else round(x, 1)


def hnsw_summary_table(summary: list[dict], threads: tuple[int, ...]) -> tuple[list[str], list[list[str]]]:
    modes = [m for m, _ in _modes(threads)]
    header = (["family", "peer"] + [f"QPS ratio at R@10 {t:g} ({' / '.join(modes)})" for t in RECALL_TARGETS]
              + ["build s (ours / peer)", "build time ratio", "B/vec (ours / peer)"])
    rows = []
    for s in summary:
        row = [s["family"], s["peer"]]
        for target in RECALL_TARGETS:
            cells = s["at_recall"][f"{target:g}"]
            row.append(" / ".join(_fmt_ratio(cells[m]["ratio"]) if cells[m]["ratio"] else "-" for m in modes))
        row += [_pair(s["build_seconds"], s.get("build_cached", [False, False])), f"x{_fmt_ratio(s['build_ratio'])}",
                "{:g} / {:g}".format(*(round(v, 1) for v in s["bytes_per_vector"]))]
        rows.append(row)
    return header, rows


def _pair(seconds: list[float], cached: list[bool]) -> str:
    """Ours / the peer's seconds, each marked when taken from the index cache."""
    return " / ".join(_build_cell(x, c) for x, c in zip(seconds, cached))


def write_json(path: Path, record: dict, points: list[Point]) -> None:
    record = dict(record, points=[asdict(p) for p in points])
    path.write_text(json.dumps(record, indent=1, default=_json_default) + "\n")


def _json_default(x):
    if isinstance(x, np.generic):
        return x.item()
    raise TypeError(f"cannot serialise {type(x).__name__}")


# Colour per number of PQ subspaces, the 4-bit codes' apart; line style per kind of curve. A
# peer's curve takes the colour of the kind of ours it compares with, dash-dotted with hollow
# markers; the HNSW graphs are grey, beside our graph in orange.
_COLOURS = {8: "tab:blue", 16: "tab:green", 32: "tab:purple"}
_FAST_SCAN_COLOURS = {16: "tab:olive", 32: "tab:cyan", 64: "tab:brown"}
_HNSW_GREYS = {"hnswlib": "0.3", "usearch": "0.6"}


def _style(p: Point) -> dict:
    if p.kind == "numpy":
        return {"color": "0.35", "marker": "*", "markersize": 12, "linestyle": "none"}
    if p.kind == "hnsw":
        return {"color": _HNSW_GREYS.get(p.library, "0.45"), "marker": "x", "linestyle": "--"}
    if p.kind == "flat":
        style = {"color": "tab:red", "marker": "D", "markersize": 8, "linestyle": "none"}
    elif p.kind == "ivf":
        style = {"color": "black", "marker": "o", "linestyle": "-"}
    elif p.kind == "graph":
        style = {"color": "tab:orange", "marker": "P", "linestyle": "-", "linewidth": 2}
    else:
        m = fast_scan_subspaces(p.kind)
        colour = (_FAST_SCAN_COLOURS.get(m, "tab:pink") if m is not None
                  else _COLOURS.get(int("".join(c for c in p.kind if c.isdigit())), "tab:orange"))
        if p.kind.startswith("refine"):
            style = {"color": colour, "marker": "s", "linestyle": ":"}
        elif p.family.endswith("SDC"):
            style = {"color": colour, "marker": "v", "linestyle": "--", "alpha": 0.8}
        else:
            style = {"color": colour, "marker": "^", "linestyle": "-"}
    if p.library != OURS:
        style.update(markerfacecolor="none", alpha=0.75, linestyle="-." if style["linestyle"] != "none" else "none")
    return style


def _log_x(ax) -> None:
    """Log-scale x axis labelled 1, 2, 5 per decade in plain short numbers (2k, 50k)."""
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    ax.set_xscale("log")
    ax.xaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: _fmt_si(x) if x >= 1000 else f"{x:g}"))
    ax.xaxis.set_minor_formatter(NullFormatter())


# The lower row of the recall plot: recall@10 on a logit scale over this range, where the graphs
# and the re-ranked indexes differ by thousandths.
HIGH_RECALL = (0.85, 0.999)
HIGH_RECALL_TICKS = (0.85, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999)


def plot(path: Path, points: list[Point], title: str, threads: tuple[int, ...]) -> None:
    """Recall@10 against queries per second (log scale), one curve per family: batch on one
    thread, and single queries; above over every recall, below over HIGH_RECALL on a logit scale
    (a recall of 1 leaves that panel at its top)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter, NullLocator

    panels = [(f"batch, {threads[0]} thread{'s' if threads[0] > 1 else ''}", lambda p: p.qps_batch[threads[0]]),
              ("single queries", lambda p: p.qps_single)]
    fig, axes = plt.subplots(2, len(panels), figsize=(13, 10), sharey="row", sharex="col",
                             gridspec_kw={"height_ratios": (1, 1.2)})
    families = list(dict.fromkeys(p.family for p in points))
    for col, (label, qps) in enumerate(panels):
        for row, ax in enumerate(axes[:, col]):
            for fam in families:
                pts = [p for p in points if p.family == fam]
                recalls = [p.recall_at_10 for p in pts]
                if row == 1:  # the logit of 0 or 1 is infinite: such points sit beyond the panel's edge
                    recalls = list(np.clip(recalls, 1e-6, 1 - 1e-6))
                ax.plot([qps(p) for p in pts], recalls, label=fam, **_style(pts[0]))
            _log_x(ax)
            ax.grid(True, which="both", alpha=0.3)
        axes[0, col].set_title(label)
        axes[1, col].set_xlabel(f"queries per second ({label}, log scale)")
        axes[1, col].tick_params(labelbottom=True)
    axes[0, 0].set_ylabel("recall@10")
    axes[0, 0].set_ylim(0, 1.02)
    high = axes[1, 0]
    high.set_yscale("logit")
    high.set_ylim(*HIGH_RECALL)
    high.yaxis.set_major_locator(FixedLocator(HIGH_RECALL_TICKS))
    high.yaxis.set_major_formatter(FuncFormatter(lambda y, _: f"{y:g}"))
    high.yaxis.set_minor_locator(NullLocator())
    high.yaxis.set_minor_formatter(NullFormatter())
    high.set_ylabel(f"recall@10 from {HIGH_RECALL[0]:g} to {HIGH_RECALL[1]:g} (logit scale)")
    _save(fig, axes[0, 0], title, path)


def plot_scaling(path: Path, points: list[Point], threads: int, title: str) -> None:
    """Cost against base size, one curve per family: time per query (batch), build time, recall@10."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(f"ms per query (batch, {threads} thread{'s' if threads > 1 else ''})",
               lambda p: 1e3 / p.qps_batch[threads], "log"),
              ("build seconds (train + add)", lambda p: max(p.train_seconds + p.add_seconds, 1e-3), "log"),
              ("recall@10", lambda p: p.recall_at_10, "linear")]
    fig, axes = plt.subplots(1, len(panels), figsize=(15, 4.8))
    families = list(dict.fromkeys(p.family for p in points))
    for ax, (label, value, yscale) in zip(axes, panels):
        for fam in families:
            pts = sorted((p for p in points if p.family == fam), key=lambda p: p.params["n"])
            style = dict(_style(pts[0]), linestyle=_style(pts[0])["linestyle"] if pts[0].kind not in ("numpy", "flat") else "-")
            ax.plot([p.params["n"] for p in pts], [value(p) for p in pts], label=fam, **style)
        _log_x(ax)
        ax.set_yscale(yscale)
        ax.set_xlabel("base vectors (log scale)")
        ax.set_title(label)
        ax.grid(True, which="both", alpha=0.3)
    axes[-1].set_ylim(0, 1.02)
    _save(fig, axes[0], title, path)


def _save(fig, legend_from, title: str, path: Path) -> None:
    """Legend of every curve on the right, title on top, PNG written and the figure released."""
    import matplotlib.pyplot as plt

    handles, labels = legend_from.get_legend_handles_labels()
    fig.legend(handles, labels, loc="center right", fontsize=8, frameon=False)
    fig.suptitle(title, fontsize=10)
    fig.tight_layout(rect=(0, 0, 0.85, 0.95))
    fig.savefig(path, dpi=90)
    plt.close(fig)
