"""Sharded build and scatter-gather search of ombrik indexes on a Dask cluster.

``merge_topk`` and the shard helpers need only NumPy and ombrik; ``ShardedIndex`` imports Dask
when first used (``pip install ombrik[dask]``).
"""

from __future__ import annotations

from typing import Any

from .merge import merge_topk
from .shards import ShardError

__all__ = ["ShardError", "ShardLostError", "ShardedIndex", "merge_topk"]


def __getattr__(name: str) -> Any:
    # The Dask glue is imported on first use, so the engine-free parts work without Dask.
    if name in ("ShardedIndex", "ShardLostError"):
        from . import engine

        return getattr(engine, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
