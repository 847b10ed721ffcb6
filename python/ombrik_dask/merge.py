"""merge_topk: the k best of several per-shard batch results, ranked as one index ranks them."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

Result = tuple[npt.NDArray[np.int64], npt.NDArray[np.floating]]

_INT64_MAX = np.iinfo(np.int64).max


def merge_topk(
    parts: Sequence[tuple[npt.ArrayLike, npt.ArrayLike]],
    k: int,
    offsets: Sequence[int] | None = None,
) -> Result:
    """The k best entries of every row over all parts, as (ids, dists) of shape (nq, k).

    Each part is a padded batch result (ids, dists) of shape (nq, k_i), as ``batch_query``
    returns it. ``offsets[i]``, when given, is added to every real id of part i to make it
    global. Entries rank by ascending distance, then ascending global id, with NaN distances after
    every number; padding (id -1) is dropped and re-applied (-1 / inf) after the real entries.
    """
    if isinstance(k, (bool, np.bool_)) or not isinstance(k, (int, np.integer)):
        raise TypeError("k must be an integer")
    if k < 0:
        raise ValueError("k must not be negative")
    if len(parts) == 0:
        raise ValueError("merge_topk needs at least one part")
    if offsets is not None and len(offsets) != len(parts):
        raise ValueError("offsets must hold one integer per part")

    all_ids, all_dists = [], []
    nq = None
    for i, part in enumerate(parts):
        ids, dists = _check_part(i, part)
        if nq is None:
            nq = ids.shape[0]
        elif ids.shape[0] != nq:
            raise ValueError(f"part {i} has {ids.shape[0]} rows, part 0 has {nq}")
        if offsets is not None:
            ids = _shift(i, ids, offsets[i])
        all_ids.append(ids)
        all_dists.append(dists)
    assert nq is not None

    ids = np.concatenate(all_ids, axis=1)
    dists = np.concatenate(all_dists, axis=1)
    dtype = np.result_type(*all_dists)
    if dtype.itemsize < 4:
        dtype = np.dtype(np.float32)
    padded = ids < 0
    # lexsort's last key is the primary one: real entries first, then distance (NaN after every
    # number, NaN ties equal), then id. Its sorts are stable, so the order is total.
    order = np.lexsort((ids, dists, padded), axis=-1)[:, :k]
    out_ids = np.take_along_axis(ids, order, axis=1)
    out_dists = np.take_along_axis(dists, order, axis=1).astype(dtype, copy=False)
    out_padded = np.take_along_axis(padded, order, axis=1)

    if out_ids.shape[1] < k:  # fewer columns in all than k
        width = k - out_ids.shape[1]
        out_ids = np.concatenate([out_ids, np.full((nq, width), -1, np.int64)], axis=1)
        out_dists = np.concatenate([out_dists, np.full((nq, width), np.inf, dtype)], axis=1)
        out_padded = np.concatenate([out_padded, np.ones((nq, width), bool)], axis=1)
    out_ids = np.where(out_padded, np.int64(-1), out_ids)
    out_dists = np.where(out_padded, dtype.type(np.inf), out_dists)
    return np.ascontiguousarray(out_ids), np.ascontiguousarray(out_dists)


def _check_part(i: int, part: tuple[npt.ArrayLike, npt.ArrayLike]) -> Result:
    try:
        raw_ids, raw_dists = part
    except (TypeError, ValueError):
        raise TypeError(f"part {i} must be a pair (ids, dists)") from None
    ids = np.asarray(raw_ids)
    dists = np.asarray(raw_dists)
    if ids.ndim != 2 or dists.ndim != 2 or ids.shape != dists.shape:
        raise ValueError(
            f"part {i} must hold ids and dists of one shape (nq, k_i), "
            f"not {ids.shape} and {dists.shape}"
        )
    if ids.dtype.kind not in "iu" or (ids.dtype.kind == "u" and ids.dtype.itemsize == 8):
        raise TypeError(f"part {i}: ids must be signed integers (int64), not {ids.dtype}")
    if dists.dtype.kind != "f":
        raise TypeError(f"part {i}: dists must be floating point (float32), not {dists.dtype}")
    ids = ids.astype(np.int64, copy=False)
    if (ids < -1).any():
        raise ValueError(f"part {i} holds an id below -1 (-1 marks padding)")
    return ids, dists


def _shift(i: int, ids: npt.NDArray[np.int64], offset: object) -> npt.NDArray[np.int64]:
    if isinstance(offset, (bool, np.bool_)) or not isinstance(offset, (int, np.integer)):
        raise TypeError(f"offsets[{i}] must be an integer")
    offset = int(offset)
    if offset < 0:
        raise ValueError(f"offsets[{i}] must not be negative")
    if ids.size and offset > _INT64_MAX - int(ids.max(initial=0)):
        raise ValueError(f"offsets[{i}] moves an id of part {i} past the int64 range")
    return np.where(ids < 0, ids, ids + np.int64(offset))
