"""How shards divide the global ids, and the manifest of a folder of saved shards."""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

MANIFEST = "manifest.json"
FORMAT = "ombrik-shards"
VERSION = 1
KINDS = ("FlatIndex", "IVFIndex", "RefineIndex", "GraphIndex")
TEMPLATE_FILE = "template.ombrik"

_INT64_MAX = 2**63 - 1


def first_ids(sizes: Sequence[int]) -> list[int]:
    """The first global id of every shard: shard i owns [first_ids[i], first_ids[i] + sizes[i]),
    in partition order, so a shard-local position plus its first id is the global id."""
    starts, total = [], 0
    for size in sizes:
        starts.append(total)
        total += int(size)
    if total > _INT64_MAX:
        raise ValueError("the shards hold more vectors than int64 ids can number")
    return starts


def shard_file(shard: int) -> str:
    return f"shard-{shard:05d}.ombrik"


# A saved index starts with a 64-byte header whose last 8 bytes checksum the header, which holds
# the checksum of the directory, which holds the checksum of every section: so those 8 bytes
# identify the whole file's content.
_HEADER_BYTES = 64
_HEADER_CHECKSUM_AT = 56


def header_checksum(path: str | os.PathLike) -> str:
    """The header checksum of the index saved at ``path``, as 16 hex digits."""
    with open(path, "rb") as file:
        header = file.read(_HEADER_BYTES)
    if len(header) < _HEADER_BYTES:
        raise ValueError(f"{os.fspath(path)} is too short to hold the header of a saved index")
    return header[_HEADER_CHECKSUM_AT:].hex()


@dataclass(frozen=True)
class Manifest:
    """What a folder of saved shards holds: one index kind and dimension, the trained empty
    index the shards were filled from, and each shard's file, size (ids follow in order) and
    header checksum. A manifest written before the checksums were recorded has none."""

    kind: str
    dim: int
    sizes: tuple[int, ...]
    files: tuple[str, ...]
    checksums: tuple[str, ...] | None = None
    template: str = TEMPLATE_FILE

    @property
    def first_ids(self) -> list[int]:
        return first_ids(self.sizes)

    def to_json(self) -> dict[str, Any]:
        return {
            "format": FORMAT,
            "version": VERSION,
            "kind": self.kind,
            "dim": self.dim,
            "template": self.template,
            "shards": [
                {"file": f, "first_id": start, "size": size, **self._identity(i)}
                for i, (f, start, size) in enumerate(zip(self.files, self.first_ids, self.sizes))
            ],
        }

    def _identity(self, shard: int) -> dict[str, str]:
        return {} if self.checksums is None else {"header_checksum": self.checksums[shard]}

    def write(self, folder: Path) -> None:
        # Written last and atomically: a folder whose manifest exists is complete.
        target = folder / MANIFEST
        temporary = folder / (MANIFEST + ".tmp")
        temporary.write_text(json.dumps(self.to_json(), indent=1) + "\n")
        os.replace(temporary, target)

    @staticmethod
    def read(folder: Path) -> Manifest:
        path = folder / MANIFEST
        try:
            raw = json.loads(path.read_text())
        except json.JSONDecodeError as exc:
            raise ValueError(f"{path} is not valid JSON: {exc}") from None
        return Manifest.from_json(raw, str(path))

    @staticmethod
    def from_json(raw: Any, where: str = MANIFEST) -> Manifest:
        def fail(condition: str) -> ValueError:
            return ValueError(f"{where}: {condition}")

        if not isinstance(raw, dict) or raw.get("format") != FORMAT:
            raise fail(f'not a manifest of saved shards (format must be "{FORMAT}")')
        if raw.get("version") != VERSION:
            raise fail(f"format version {raw.get('version')!r} is not supported (only {VERSION})")
        kind = raw.get("kind")
        if kind not in KINDS:
            raise fail(f"kind {kind!r} is not one of {', '.join(KINDS)}")
        dim = _count(raw.get("dim"), "dim", fail)
        template = _file_name(raw.get("template"), "template", fail)
        shards = raw.get("shards")
        if not isinstance(shards, list) or not shards:
            raise fail("shards must be a non-empty list")
        sizes, files, checksums, expected = [], [], [], 0
        for i, entry in enumerate(shards):
            if not isinstance(entry, dict):
                raise fail(f"shard {i} must be an object")
            size = _count(entry.get("size"), f"shard {i} size", fail)
            start = _count(entry.get("first_id"), f"shard {i} first_id", fail)
            if start != expected:
                raise fail(f"shard {i} starts at id {start}, but the shards before it end at {expected}")
            expected += size
            files.append(_file_name(entry.get("file"), f"shard {i} file", fail))
            sizes.append(size)
            if "header_checksum" in entry:
                checksums.append(_checksum(entry["header_checksum"], f"shard {i} header_checksum", fail))
        if expected > _INT64_MAX:
            raise fail("the shards hold more vectors than int64 ids can number")
        if len(set(files) | {template}) != len(files) + 1:
            raise fail("every shard and the template need a file of their own")
        if checksums and len(checksums) != len(files):
            raise fail("header_checksum must be given for every shard or for none")
        return Manifest(kind, dim, tuple(sizes), tuple(files), tuple(checksums) or None, template)


def _count(value: Any, name: str, fail: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise fail(f"{name} must be a non-negative integer, not {value!r}")
    return value


def _checksum(value: Any, name: str, fail: Any) -> str:
    if not isinstance(value, str) or len(value) != 16 or any(c not in "0123456789abcdef" for c in value):
        raise fail(f"{name} must be 16 lowercase hex digits, not {value!r}")
    return value


def _file_name(value: Any, name: str, fail: Any) -> str:
    # Plain names only: a manifest must not make anyone read or write outside its folder.
    if (
        not isinstance(value, str)
        or not value
        or value in (".", "..")
        or "/" in value
        or "\\" in value
        or "\0" in value
    ):
        raise fail(f"{name} must be a plain file name inside the folder, not {value!r}")
    return value
