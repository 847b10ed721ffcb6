"""Saving and loading: time and throughput against np.save / np.load of the same number of bytes.

For a raw IVF index and an IVF-PQ16 index over the benchmark's SIFT base, in one run: save (to a
file, atomically: written, flushed to disk, renamed), load, to_bytes, from_bytes and a pickle
round trip, beside np.save (with and without the same flush to disk) and np.load of a uint8 array
of the saved size. Peak memory while loading is measured in a fresh process, as the growth of its
high-water mark against the size of what was loaded. --big adds a pickle round trip of a
FlatIndex larger than 4 GiB (about 13 GiB of memory at its peak).

Usage: python -m bench.studies.persistence [--size N] [--folder DIR] [--big]
"""

import argparse
import os
import pickle
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import ombrik

from .. import datasets
from ..cli import progress_factory
from ..measure import median_seconds

DATA = Path(__file__).resolve().parent.parent / "data"
REPEATS = 5

_PEAK = """
import sys, numpy, ombrik
def hwm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM"))
before = hwm()
index = ombrik.load(sys.argv[1])
print(hwm() - before)
"""


def seconds(fn):
    return median_seconds(fn, REPEATS)[0]


def fsynced_np_save(path, array):
    with open(path, "wb") as f:
        np.save(f, array)
        f.flush()
        os.fsync(f.fileno())


def study(name, index, folder):
    path, npy = folder / "index.omb", folder / "same_bytes.npy"
    index.save(path)
    size = path.stat().st_size
    same_bytes = np.frombuffer(np.random.default_rng(0).bytes(size), np.uint8)
    blob = index.to_bytes()
    rows = {
        "save (with fsync)": seconds(lambda: index.save(path)),
        "np.save": seconds(lambda: np.save(npy, same_bytes)),
        "np.save + fsync": seconds(lambda: fsynced_np_save(npy, same_bytes)),
        "load": seconds(lambda: ombrik.load(path)),
        "np.load": seconds(lambda: np.load(npy)),
        "to_bytes": seconds(index.to_bytes),
        "from_bytes": seconds(lambda: ombrik.from_bytes(blob)),
        "pickle dumps+loads": seconds(lambda: pickle.loads(pickle.dumps(index))),
    }
    peak = int(subprocess.run([sys.executable, "-c", _PEAK, str(path)], capture_output=True,
                              text=True, check=True).stdout)
    print(f"\n{name}: {index.size()} vectors, {size / 2**20:.1f} MiB saved")
    for what, s in rows.items():
        print(f"  {what:<20} {s * 1e3:8.1f} ms  {size / s / 2**30:6.2f} GiB/s")
    print(f"  load / np.load throughput:            {rows['np.load'] / rows['load']:.2f}x")
    print(f"  save / np.save throughput:            {rows['np.save'] / rows['save (with fsync)']:.2f}x")
    print(f"  save / (np.save + fsync) throughput:  "
          f"{rows['np.save + fsync'] / rows['save (with fsync)']:.2f}x")
    print(f"  peak memory while loading: {peak / 2**20:.1f} MiB = {peak / size:.2f}x the saved size")
    path.unlink()
    npy.unlink()


def big_pickle(base, folder):
    rows = (4 * 2**30) // (4 * base.shape[1]) + 50_000  # just past 4 GiB of vectors
    index = ombrik.FlatIndex(base.shape[1])
    for start in range(0, rows, len(base)):
        index.add(base[: min(len(base), rows - start)])
    probe = base[:5]
    want = index.batch_query(probe, 10)
    path = folder / "big.pickle"
    start = time.perf_counter()
    with open(path, "wb") as f:
        pickle.dump(index, f, protocol=pickle.HIGHEST_PROTOCOL)
    dumped = time.perf_counter() - start
    size = path.stat().st_size
    del index
    start = time.perf_counter()
    with open(path, "rb") as f:
        loaded = pickle.load(f)
    got = loaded.batch_query(probe, 10)
    path.unlink()
    same = np.array_equal(want[0], got[0]) and np.array_equal(want[1].view(np.uint32), got[1].view(np.uint32))
    print(f"\npickle of a FlatIndex of {rows} x {base.shape[1]} ({size / 2**30:.2f} GiB): "
          f"dump {dumped:.1f} s, load {time.perf_counter() - start:.1f} s, answers equal: {same}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, help="base vectors (at most the SIFT set's 500,000)")
    parser.add_argument("--data", type=Path, default=DATA, help="the benchmark's data cache folder")
    parser.add_argument("--folder", type=Path, help="where to write (default: a temporary folder)")
    parser.add_argument("--big", action="store_true", help="also pickle an index past 4 GiB")
    args = parser.parse_args()

    ds = datasets.load(datasets.recipe("sift", False, args.size), args.data, progress_factory(False))
    base = ds.base
    train = base[np.random.default_rng(1).choice(len(base), min(100_000, len(base)), replace=False)]
    with tempfile.TemporaryDirectory(dir=args.folder) as tmp:
        folder = Path(tmp)
        print(f"{ds.name}: {base.shape[0]} x {base.shape[1]}, files in {folder}, "
              f"medians of {REPEATS}")
        for name, pq in (("IVF raw (nlist 1024)", 0), ("IVF-PQ16 (nlist 1024)", 16)):
            index = ombrik.IVFIndex(base.shape[1], 1024, 16)
            if pq:
                index.enable_pq(pq)
            index.train(train, max_iters=10, seed=1)
            index.add(base)
            study(name, index, folder)
            del index
        if args.big:
            big_pickle(base, folder)


if __name__ == "__main__":
    main()
