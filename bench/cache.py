"""Built indexes kept beside their data set (DATA/SET/indexes/), so that a second run of the
benchmark loads them instead of building them again.

An entry is one file per index, written by its own library (ours through `save` and
`ombrik.load`, FAISS through write_index and read_index, hnswlib through save_index and
load_index, usearch through save and restore), and a JSON record beside it: what the entry is
keyed by, the size and checksum of each file, and the build's measured seconds, which a run that
loads the entry reports as that build's (marked as taken from the cache). The key is a hash of the
data set's identity (its name, preparation version, shape and a checksum of its vectors), the
family, every setting that changes the built index or its build time (the metric and the build's
thread count among them), the library's version (ours: the version and a checksum of the compiled
module) and CACHE_VERSION.

Files are written under temporary names and renamed when complete, the record last: an entry
without its record, or whose files do not match the sizes and checksums it records, is never
loaded. An entry that fails to load or to hold the data set's vectors is built again. One entry
is kept per family and metric: storing a new one removes the others."""

from __future__ import annotations

import hashlib
import json
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np

# Bump when a runner builds an index differently in a way its settings do not show.
CACHE_VERSION = 1
RECORD_SUFFIX = ".json"
TMP_MARK = ".tmp-"
_CHUNK = 1 << 24


@dataclass
class Built:
    """Indexes of one build, by part name ("index" where there is one), and that build's measured
    seconds. `cached`: this run loaded them from the cache, and the seconds are the earlier
    build's, made at `built_at`."""
    parts: dict
    train_seconds: float = 0.0
    add_seconds: float = 0.0
    extra: dict = field(default_factory=dict)   # what the build measured beside its seconds
    cached: bool = False
    built_at: str | None = None
    load_average: list | None = None   # of the machine when the build was stored

    def __getitem__(self, part: str):
        return self.parts[part]

    @property
    def index(self):
        return self.parts["index"]

    def stamp(self) -> dict:
        """The Point fields this build fills."""
        return {"train_seconds": self.train_seconds, "add_seconds": self.add_seconds,
                "build_cached": self.cached}


@dataclass(frozen=True)
class Store:
    """How one library writes and reads an index file, and counts the vectors an index holds."""
    library: str
    version: str
    suffix: str
    save: Callable[[object, Path], None]
    load: Callable[[Path], object]   # raises on a file it cannot read
    count: Callable[[object], int]


def checksum(path: Path) -> str:
    h = hashlib.blake2b(digest_size=20)
    with open(path, "rb") as f:
        while chunk := f.read(_CHUNK):
            h.update(chunk)
    return h.hexdigest()


def data_identity(name: str, prep_version: int, base: np.ndarray) -> dict:
    """What identifies a data set's base vectors: its name, preparation version, shape and a
    checksum of the vectors themselves."""
    h = hashlib.blake2b(digest_size=20)
    h.update(np.ascontiguousarray(base).view(np.uint8).reshape(-1))
    return {"name": name, "prep_version": prep_version, "shape": list(base.shape), "dtype": str(base.dtype),
            "vectors": h.hexdigest()}


class IndexCache:
    """The cache of one data set in `folder`; `identity` from data_identity. `entries` lists what
    this run loaded or stored, for the results' JSON."""

    def __init__(self, folder: Path, identity: dict):
        self.folder = folder
        self.identity = identity
        self.entries: list[dict] = []

    def get(self, family: str, settings: dict, store: Store, build: Callable[[], Built]) -> Built:
        """The entry of `family` built with `settings` by `store`'s library: loaded when the cache
        holds a sound one, else built by `build` and stored."""
        key = {"cache_version": CACHE_VERSION, "data": self.identity, "family": family,
               "settings": settings, "library": store.library, "library_version": store.version}
        digest = hashlib.blake2b(json.dumps(key, sort_keys=True).encode(), digest_size=10).hexdigest()
        stem = f"{family}-{settings.get('metric', 'l2')}"
        name = f"{stem}-{digest}"
        start = time.perf_counter()
        found, why = self._load(name, key, store)
        if found is not None:
            self.entries.append({"family": family, "file": name, "cached": True, "built_at": found.built_at,
                                 "load_average_when_built": found.load_average,
                                 "load_seconds": round(time.perf_counter() - start, 2)})
            return found
        if why:
            print(f"index cache: building {family} again: {why}", file=sys.stderr)
        built = build()
        start = time.perf_counter()
        try:
            self._store(stem, name, key, store, built)
        except OSError as e:   # a full disk or a read-only folder: the run goes on without the entry
            print(f"index cache: could not store {family}: {e}", file=sys.stderr)
        self.entries.append({"family": family, "file": name, "cached": False, "built_at": built.built_at,
                             "load_average_when_built": built.load_average,
                             "store_seconds": round(time.perf_counter() - start, 2)})
        return built

    def _load(self, name: str, key: dict, store: Store) -> tuple[Built | None, str | None]:
        """The entry `name`, or None and why it is not used (None when there is none)."""
        try:
            record = json.loads((self.folder / (name + RECORD_SUFFIX)).read_text())
        except FileNotFoundError:
            return None, None
        except (OSError, ValueError) as e:
            return None, f"its record is unreadable ({e})"
        if not isinstance(record, dict) or record.get("key") != key:
            return None, "its record does not match"
        parts = {}
        try:
            for part, info in record["files"].items():
                path = self.folder / info["name"]
                if path.stat().st_size != info["bytes"] or checksum(path) != info["checksum"]:
                    return None, f"{info['name']} does not match its record"
                index = store.load(path)
                if store.count(index) != self.identity["shape"][0]:
                    return None, f"{info['name']} holds {store.count(index)} vectors"
                parts[part] = index
            return Built(parts, record["train_seconds"], record["add_seconds"], record.get("extra", {}),
                         cached=True, built_at=record["built_at"], load_average=record.get("load_average")), None
        except Exception as e:   # noqa: BLE001 - any failure of a reader means: build it again
            return None, f"it failed to load ({type(e).__name__}: {e})"

    def _store(self, stem: str, name: str, key: dict, store: Store, built: Built) -> None:
        self.folder.mkdir(parents=True, exist_ok=True)
        self._remove_others(stem, keep=name)
        tmp = f"{TMP_MARK}{os.getpid()}"
        files = {}
        for part, index in built.parts.items():
            file = f"{name}.{part}{store.suffix}"
            path = self.folder / (file + tmp)
            store.save(index, path)
            files[part] = {"name": file, "bytes": path.stat().st_size, "checksum": checksum(path)}
            path.rename(self.folder / file)
        built.built_at = built.built_at or time.strftime("%Y-%m-%d %H:%M:%S")
        built.load_average = [round(x, 2) for x in os.getloadavg()]
        record = {"key": key, "files": files, "train_seconds": built.train_seconds,
                  "add_seconds": built.add_seconds, "extra": built.extra, "built_at": built.built_at,
                  "load_average": built.load_average}
        path = self.folder / (name + RECORD_SUFFIX + tmp)
        path.write_text(json.dumps(record, indent=1) + "\n")
        path.rename(self.folder / (name + RECORD_SUFFIX))

    def _remove_others(self, stem: str, keep: str) -> None:
        """Other entries of the same family and metric, and files a stopped run left half written."""
        for path in self.folder.glob(f"{stem}-*"):
            if path.name.startswith(keep + ".") and TMP_MARK not in path.name:
                continue
            if TMP_MARK in path.name and _running(path.name.rsplit(TMP_MARK, 1)[1]):
                continue   # another run is writing it
            if path.name[len(stem) + 1:].split(".")[0].isalnum():
                path.unlink(missing_ok=True)


def _running(pid: str) -> bool:
    try:
        os.kill(int(pid), 0)
    except (ValueError, ProcessLookupError):
        return False
    except PermissionError:
        return True
    return True
