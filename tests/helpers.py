"""Assertions shared by the tests of the index classes."""

import numpy as np


def assert_rows_equal_queries(index, queries, k, filter=None):
    """batch_query row i is query(row i) bit for bit, then padding (both under the filter)."""
    ids, dists = index.batch_query(queries, k, filter=filter)
    assert ids.shape == dists.shape == (len(queries), k)
    for i, q in enumerate(queries):
        one_ids, one_dists = index.query(q, k, filter=filter)
        m = len(one_ids)
        np.testing.assert_array_equal(ids[i, :m], one_ids)
        # Bit patterns: NaN equals NaN only this way, and -0.0 differs from 0.0.
        np.testing.assert_array_equal(dists[i, :m].view(np.uint32), one_dists.view(np.uint32))
        assert np.all(ids[i, m:] == -1) and np.all(dists[i, m:] == np.inf)


def assert_same_but_ties_at_kth(got, expected):
    """got (ids, dists) has expected's distances bit for bit in every row, and its ids at every
    rank whose distance is below the row's k-th (last) distance. At the k-th distance it may name
    other vectors, each once, in ascending id order as results are listed."""
    got_ids, got_dists = got
    ids, dists = expected
    assert got_ids.shape == ids.shape and got_dists.dtype == dists.dtype
    np.testing.assert_array_equal(got_dists.view(np.uint32), dists.view(np.uint32))
    below = dists < dists[:, -1:]
    np.testing.assert_array_equal(got_ids[below], ids[below])
    for row_ids, row_dists in zip(got_ids, got_dists):
        real = row_ids >= 0
        assert len(set(row_ids[real])) == real.sum()
        order = np.lexsort((row_ids[real], row_dists[real]))
        np.testing.assert_array_equal(order, np.arange(real.sum()))


# The start of a child process's script that measures its resident memory: resident() gives the
# bytes it holds once free heap pages have gone back to the system.
RESIDENT = """
import ctypes, os
libc = ctypes.CDLL("libc.so.6")
def resident():
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
"""
