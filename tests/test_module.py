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
    "FlatIndex",
    "PQDistance",
    "IVFIndex",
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
