"""The module frame: metadata, attribute order, the thread setting and argument rules."""

import os

import numpy as np
import pytest

import ombrik

PUBLIC_NAMES = [
    "l2_distance",
    "cosine_distance",
    "set_num_threads",
    "num_threads",
    "Index",
    "Metric",
    "FlatIndex",
    "PQDistance",
    "IVFIndex",
    "GraphIndex",
    "RefineIndex",
    "IndexType",
    "IndexOptions",
    "PQCodebook",
    "make_index",
    "load",
    "from_bytes",
]


def test_metadata():
    assert ombrik.__doc__ == (
        "ombrik: Quantized Approximate Nearest Neighbors (Flat, IVF, PQ, re-ranking)"
    )
    assert ombrik.__version__ == "0.1.0a2"


def test_attributes_registered_in_order():
    names = [n for n in vars(ombrik) if not n.startswith("_")]
    assert names == PUBLIC_NAMES
    keys = list(vars(ombrik))
    assert keys.index("__doc__") < keys.index("__version__") < keys.index(PUBLIC_NAMES[0])


def test_thread_setting_round_trips():
    ombrik.set_num_threads(3)
    assert ombrik.num_threads() == 3
    ombrik.set_num_threads(0)
    assert ombrik.num_threads() == (os.cpu_count() or 1)
    ombrik.set_num_threads(n=np.uint8(2))  # integer-like objects and keywords are accepted
    assert ombrik.num_threads() == 2


@pytest.mark.parametrize("bad", [-1, 2.0, None, "2", 2**64])
def test_thread_setting_rejects_non_counts(bad):
    ombrik.set_num_threads(4)
    with pytest.raises(TypeError):
        ombrik.set_num_threads(bad)
    assert ombrik.num_threads() == 4


def test_arrays_at_odd_addresses_are_read_as_their_values():
    # A float32 array made from a buffer at an odd offset, as a message unpacked from the
    # network may be: every call reads it as the aligned array.
    rng = np.random.default_rng(3)
    x = rng.random((50, 8), dtype=np.float32)
    raw = bytearray(1 + x.nbytes)
    raw[1:] = x.tobytes()
    odd = np.frombuffer(raw, np.float32, offset=1).reshape(x.shape)
    assert odd.ctypes.data % 4 != 0
    np.testing.assert_array_equal(ombrik.l2_distance(odd, x), np.zeros(50, np.float32))
    index = ombrik.FlatIndex(8)
    index.add(odd)
    aligned = ombrik.FlatIndex(8)
    aligned.add(x)
    for a, b in zip(index.batch_query(odd, 3), aligned.batch_query(x, 3)):
        np.testing.assert_array_equal(a, b)
    pq = ombrik.PQCodebook(8, 2, 4)
    pq.train(odd, seed=1)
    np.testing.assert_array_equal(pq.encode(odd[0]), pq.encode(x[0]))
