"""Shards on a worker: filling a copy of the trained empty index, loading a saved shard, and the
long-lived holder that answers queries for the shards of one worker. Engine-free: any engine that
can run a function or keep an object on a worker can drive these."""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from .layout import header_checksum
from .merge import Result, merge_topk

# What one partition of the data can be: rows in memory, or a .npy file the worker reads.
Partition = Union[npt.ArrayLike, str, os.PathLike]

# Rows added per call when a shard reads a file, so that a partition larger than memory is read
# a bounded block at a time.
FILE_BLOCK_ROWS = 65536

# The search settings a sharded index passes on to every shard, and the classes that carry them.
SETTINGS = {
    "nprobe": ("IVFIndex",),
    "pq_distance": ("IVFIndex",),
    "k_factor": ("RefineIndex",),
    "search_width": ("GraphIndex",),
}

# The settings fixed when an index of a class is made, which every shard shares with its template.
FIXED = {"GraphIndex": ("degree", "build_width")}


class ShardError(RuntimeError):
    """A shard failed to build, load, save or answer, or its worker left the cluster while it was
    built or loaded; ``shard`` is its number."""

    def __init__(self, shard: int, message: str):
        super().__init__(f"shard {shard}: {message}")
        self.shard = shard
        self.message = message

    def __reduce__(self) -> tuple[Any, ...]:  # crosses process boundaries intact
        return (type(self), (self.shard, self.message))


def _describe(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def _aligned(rows: Any) -> Any:
    """Arrays unpacked from a message can start at any byte; the index reads whole floats, so
    such an array is copied to aligned memory first."""
    if isinstance(rows, np.ndarray) and not rows.flags.aligned:
        return np.require(rows, requirements=["C", "A"])
    return rows


def fill_shard(shard: int, template: Any, rows: Partition) -> Any:
    """A copy of the trained empty ``template`` holding ``rows`` (an array, or a .npy file's path)."""
    import ombrik

    try:
        index = ombrik.from_bytes(template.to_bytes())
        if isinstance(rows, (str, os.PathLike)):
            data = np.load(rows, mmap_mode="r", allow_pickle=False)
            if data.ndim != 2:
                raise ValueError(f"{os.fspath(rows)} holds an array of {data.ndim} dimensions, not 2")
            for start in range(0, data.shape[0], FILE_BLOCK_ROWS):
                index.add(np.ascontiguousarray(data[start : start + FILE_BLOCK_ROWS]))
        else:
            index.add(_aligned(rows))
    except Exception as exc:
        raise ShardError(shard, f"could not be built: {_describe(exc)}") from exc
    return index


def fixed_settings(index: Any) -> dict[str, Any]:
    """The settings of ``index`` fixed when it was made (FIXED), by name."""
    return {name: getattr(index, name) for name in FIXED.get(type(index).__name__, ())}


def load_shard(
    shard: int,
    path: str,
    kind: str,
    dim: int,
    size: int,
    checksum: str | None = None,
    metric: Any = None,
    fixed: Mapping[str, Any] | None = None,
) -> Any:
    """The index saved at ``path``, checked against what the manifest says of it: its header
    checksum (when the manifest has one) before it is loaded, then its kind, dimension and size,
    its metric against the template's (``metric``, when given) and its fixed settings against
    the template's (``fixed``, from fixed_settings, when given)."""
    import ombrik

    try:
        found = header_checksum(path) if checksum is not None else None
    except Exception as exc:
        raise ShardError(shard, f"could not be loaded from {path}: {_describe(exc)}") from exc
    if found != checksum:
        raise ShardError(
            shard,
            f"{path} is not the file saved as shard {shard}: its header checksum is {found}, "
            f"the manifest's {checksum}",
        )
    try:
        index = ombrik.load(path)
    except Exception as exc:
        raise ShardError(shard, f"could not be loaded from {path}: {_describe(exc)}") from exc
    found = (type(index).__name__, index.dim(), index.size())
    if found != (kind, dim, size):
        raise ShardError(
            shard,
            f"{path} holds a {found[0]} of dimension {found[1]} with {found[2]} vectors; "
            f"the manifest says a {kind} of dimension {dim} with {size}",
        )
    if metric is not None and index.metric != metric:
        raise ShardError(shard, f"{path} ranks by {index.metric}, the template by {metric}")
    found_fixed = fixed_settings(index)
    if fixed is not None and found_fixed != dict(fixed):
        raise ShardError(shard, f"{path} was made with {_listed(found_fixed)}, the template with {_listed(fixed)}")
    return index


def _listed(settings: Mapping[str, Any]) -> str:
    return ", ".join(f"{name} {value}" for name, value in settings.items())


def shard_size(index: Any) -> int:
    return int(index.size())


class ShardHost:
    """Holds the shards of one worker for as long as the sharded index is open.

    ``shards`` is a sequence of (shard number, first global id, index). A search answers the
    queries with every shard in turn and merges them here, so one result per worker travels back.
    """

    def __init__(self, shards: Sequence[tuple[int, int, Any]]):
        self.shards = [(int(n), int(start), index) for n, start, index in shards]

    def numbers(self) -> list[int]:
        return [n for n, _, _ in self.shards]

    def search(self, queries: np.ndarray, k: int, settings: Mapping[str, Any]) -> Result:
        queries = _aligned(queries)
        parts, offsets = [], []
        for n, start, index in self.shards:
            try:
                for name, value in settings.items():
                    if type(index).__name__ in SETTINGS[name]:
                        setattr(index, name, value)
                parts.append(index.batch_query(queries, k))
            except Exception as exc:
                raise ShardError(n, f"query failed: {_describe(exc)}") from exc
            offsets.append(start)
        if not parts:
            return np.full((len(queries), k), -1, np.int64), np.full((len(queries), k), np.inf, np.float32)
        return merge_topk(parts, k, offsets)

    def save(self, paths: Mapping[int, str]) -> dict[int, str]:
        """Saves every shard to its path; returns the header checksum of each file written."""
        checksums: dict[int, str] = {}
        for n, _, index in self.shards:
            try:
                index.save(paths[n])
                checksums[n] = header_checksum(paths[n])
            except Exception as exc:
                raise ShardError(n, f"could not be saved to {paths[n]}: {_describe(exc)}") from exc
        return checksums
