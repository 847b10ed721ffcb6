"""PQCodebook training speed: 16 subspaces x 256 centroids over 100,000 vectors of dim 128.

Prints the median wall time of a few trainings with one thread and with the thread setting in
force; the CPU seconds per wall second of this process (2.0 means both cores busy) and of every
other process on the machine (on a shared machine, anything above 0 takes cores away from the
run); and where the CPU time of one training goes: the BLAS matrix product (cblas_sgemm), the
rest of the library, and threads waiting inside the BLAS library.

The split is measured by sampling, not estimated: the training is run once more in a child
process under `perf record -e cpu-clock` (a software timer, so it works without hardware
counters), with sampling switched on just before train() and off right after it, and every
sample is attributed to the function it hit. Without `perf` the split is skipped.

Usage: python -m bench.studies.pq_train [--runs R]. The vectors are the base of the benchmark's
synthetic clustered set of 100,000 x 128.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from pathlib import Path

import numpy as np

import ombrik

from .. import datasets, synthetic

N, DIM, M, K, ITERS, SEED = 100_000, 128, 16, 256, 25, 1234
ROOT = Path(__file__).resolve().parent.parent.parent


def make_data() -> np.ndarray:
    """The base vectors of the benchmark's synthetic clustered set of N x DIM, so that k-means has
    structure to find."""
    return synthetic.build(N, DIM, 0, datasets.SEED)[0]


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def machine_busy_seconds() -> float:
    """CPU seconds all processes on the machine have run so far (from /proc/stat)."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    busy = sum(fields[:3]) + sum(fields[5:8])  # user nice system, irq softirq steal
    return busy / os.sysconf("SC_CLK_TCK")


def train_once(data: np.ndarray) -> tuple[float, float, float]:
    """Wall seconds of one seeded training, and per wall second: the CPU seconds of this process
    (all its threads) and of every other process on the machine."""
    pq = ombrik.PQCodebook(DIM, M, K)
    cpu, busy, wall = cpu_seconds(), machine_busy_seconds(), time.perf_counter()
    pq.train(data, ITERS, SEED)
    wall = time.perf_counter() - wall
    cpu = cpu_seconds() - cpu
    return wall, cpu / wall, max(0.0, machine_busy_seconds() - busy - cpu) / wall


def blas_threads() -> str:
    try:
        lib = ctypes.CDLL("libopenblas.so.0")
        return str(lib.openblas_get_num_threads())
    except (OSError, AttributeError):
        return "unknown"


def child(ctl: str, ack: str) -> None:
    """Runs under perf: samples only while train() runs."""
    data = make_data()

    def command(word: str) -> None:
        with open(ctl, "w") as f:
            f.write(word + "\n")
        with open(ack) as f:
            f.readline()

    command("enable")
    ombrik.PQCodebook(DIM, M, K).train(data, ITERS, SEED)
    command("disable")


FRAME = re.compile(r"^\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")
GROUPS = ("cblas_sgemm", "library outside the BLAS", "BLAS threads waiting", "other")


def classify(frames: list[tuple[str, str]], library_thread: bool) -> str:
    """The group of one sample from its call chain (innermost frame first)."""
    if any("sched_yield" in symbol for symbol, _ in frames):
        return "BLAS threads waiting"  # only the BLAS library yields the processor in a loop
    for symbol, dso in frames:  # the innermost frame of the BLAS or the library decides
        if dso.startswith("libopenblas"):
            if symbol == "blas_thread_server":
                return "BLAS threads waiting"
            return "cblas_sgemm"
        if dso.startswith("ombrik"):
            return "library outside the BLAS"
    # A thread that never runs library code is one of the BLAS library's own workers.
    return "other" if library_thread else "BLAS threads waiting"


def split_samples(script: str) -> dict[str, float]:
    """Percent of samples per group, from `perf script -F tid,ip,sym,dso` with call chains."""
    samples = []
    for block in script.split("\n\n"):
        lines = block.strip("\n").splitlines()
        if not lines or not lines[0].strip().isdigit():
            continue
        frames = []
        for line in lines[1:]:
            match = FRAME.match(line)
            if match:
                frames.append((match.group(1), os.path.basename(match.group(2))))
        samples.append((lines[0].strip(), frames))
    library_threads = {tid for tid, frames in samples
                       if any(dso.startswith("ombrik") for _, dso in frames)}
    counts = dict.fromkeys(GROUPS, 0)
    for tid, frames in samples:
        counts[classify(frames, tid in library_threads)] += 1
    total = max(1, len(samples))
    return {group: 100.0 * n / total for group, n in counts.items()}


def profile() -> dict[str, float] | None:
    """Shares of the sampled CPU time of one training, by where it was spent."""
    if shutil.which("perf") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        ctl, ack, out = (os.path.join(tmp, name) for name in ("ctl", "ack", "perf.data"))
        os.mkfifo(ctl)
        os.mkfifo(ack)
        record = ["perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", "1000", "-D", "-1",
                  "--control", f"fifo:{ctl},{ack}", "-o", out, "--",
                  sys.executable, "-m", "bench.studies.pq_train", "--child", ctl, ack]
        if subprocess.run(record, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          cwd=ROOT).returncode:
            return None
        script = subprocess.run(["perf", "script", "-i", out, "-F", "tid,ip,sym,dso"],
                                capture_output=True, text=True, check=True).stdout
    return split_samples(script)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="trainings per setting (median)")
    parser.add_argument("--child", nargs=2, metavar=("CTL", "ACK"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    data = make_data()
    print(f"ombrik {ombrik.__version__}: PQCodebook({DIM}, {M}, {K}).train on {N} x {DIM} "
          f"float32, {ITERS} iterations, seed {SEED}")
    print(f"BLAS threads per product: {blas_threads()} (OPENBLAS_NUM_THREADS="
          f"{os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}); "
          f"cores: {os.cpu_count()}; load average before: {os.getloadavg()[0]:.2f}")
    # The settings take turns, so that both see the same load from the rest of the machine.
    settings = {1: [], 0: []}
    for _ in range(args.runs):
        for setting, runs in settings.items():
            ombrik.set_num_threads(setting)
            runs.append(train_once(data))
    ombrik.set_num_threads(0)
    medians = {}
    for setting, runs in settings.items():
        ombrik.set_num_threads(setting)
        threads = ombrik.num_threads()
        medians[setting] = statistics.median(r[0] for r in runs)
        print(f"threads {threads}: median {medians[setting]:.2f} s over {args.runs} runs "
              f"({', '.join(f'{r[0]:.2f}' for r in runs)}); per wall second, CPU seconds of "
              f"this process {statistics.median(r[1] for r in runs):.2f}, "
              f"of other processes {statistics.median(r[2] for r in runs):.2f}")
    ombrik.set_num_threads(0)
    print(f"speed-up of {ombrik.num_threads()} threads over 1: {medians[1] / medians[0]:.2f}x")

    shares = profile()
    if shares is None:
        print("CPU time split: perf is not available, not measured")
        return
    print(f"CPU time split of one training with {ombrik.num_threads()} threads "
          "(perf cpu-clock samples, all threads):")
    for group in GROUPS:
        print(f"  {group:26s} {shares[group]:5.1f}%")


if __name__ == "__main__":
    main()
