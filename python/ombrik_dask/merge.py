"""merge_topk: the k smallest (distance, id) pairs of several per-shard batch results."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

Result = tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]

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
    The result is the k smallest (distance, id) pairs of the parts: of entries tied at a row's
    k-th distance, those with the smallest ids, whichever vectors each part chose to return.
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
    out_ids = np.full((nq, k), -1, np.int64)
    out_dists = np.full((nq, k), np.inf, np.float32)
    if k == 0 or ids.shape[1] == 0:
        return out_ids, out_dists
    key = _rank_key(dists, ids < 0)

    # Only entries ranked no worse than the row's k-th key can be among its k best (ties at the
    # k-th place included); the rest are dropped before the exact sort.
    if ids.shape[1] > k:
        kth = np.partition(key, k - 1, axis=1)[:, k - 1]
        rows, cols = np.nonzero(key <= kth[:, None])
    else:
        rows, cols = np.nonzero(np.ones(key.shape, bool))
    cand_ids, cand_key = ids[rows, cols], key[rows, cols]
    order = np.lexsort((cand_ids, cand_key, rows))  # by row, then key, then global id
    rows, cols, cand_key = rows[order], cols[order], cand_key[order]
    starts = np.concatenate(([0], np.cumsum(np.bincount(rows, minlength=nq))[:-1]))
    rank = np.arange(len(rows)) - starts[rows]
    keep = (rank < k) & (cand_key < _PADDING)
    rows, cols, rank = rows[keep], cols[keep], rank[keep]
    out_ids[rows, rank] = ids[rows, cols]
    out_dists[rows, rank] = dists[rows, cols]
    return out_ids, out_dists


_NAN = np.int64(0xFFFFFFFF)
_PADDING = np.int64(1 << 32)


def _rank_key(dists: npt.NDArray[np.float32], padded: npt.NDArray[np.bool_]) -> npt.NDArray[np.int64]:
    """An integer per entry that orders as the ranking does: numbers ascending (-0 equal to +0),
    then NaN (all equal), then padding."""
    bits = (dists + np.float32(0)).view(np.uint32).astype(np.int64)  # -0 + 0 is +0
    # Flipping the bits of negatives and setting the sign bit of the rest orders the IEEE
    # patterns as the numbers they encode.
    key = np.where(bits >= 0x80000000, 0xFFFFFFFF - bits, bits + 0x80000000)
    key[np.isnan(dists)] = _NAN
    key[padded] = _PADDING
    return key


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
    if dists.dtype != np.float32:
        raise TypeError(f"part {i}: dists must be float32, not {dists.dtype}")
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
