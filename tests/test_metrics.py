"""Metrics from Python: how an index is asked for one, and what it reports of it."""

import numpy as np
import pytest

import ombrik

M = ombrik.Metric
DIM = 8


@pytest.mark.parametrize(
    "given, metric",
    [(M.L2, M.L2), ("l2", M.L2), ("L2", M.L2), (M.INNER_PRODUCT, M.INNER_PRODUCT), ("ip", M.INNER_PRODUCT),
     ("IP", M.INNER_PRODUCT), (M.COSINE, M.COSINE), ("cosine", M.COSINE), ("Cosine", M.COSINE)],
)
def test_every_index_takes_a_member_or_a_name(given, metric):
    flat = ombrik.FlatIndex(DIM, metric=given)
    ivf = ombrik.IVFIndex(DIM, 100, 4, metric=given)
    opts = ombrik.IndexOptions()
    opts.metric = given
    made = ombrik.make_index(ombrik.IndexType.IVF, DIM, opts)
    assert opts.metric == metric
    for index in (flat, ivf, made, ombrik.RefineIndex(ombrik.FlatIndex(DIM, metric=given))):
        assert index.metric == metric
    # A RefineIndex may name its base's metric, and takes it when it names none.
    assert ombrik.RefineIndex(ombrik.FlatIndex(DIM, metric=given), metric=given).metric == metric


def test_the_default_is_squared_l2():
    assert ombrik.FlatIndex(DIM).metric == M.L2
    assert ombrik.IVFIndex(DIM, 100).metric == M.L2
    assert ombrik.IndexOptions().metric == M.L2
    assert ombrik.make_index(ombrik.IndexType.Flat, DIM).metric == M.L2


def test_repr_shows_the_settings_and_the_metric():
    flat = ombrik.FlatIndex(DIM, metric="cosine")
    flat.add(np.ones((3, DIM), np.float32))
    assert repr(flat) == "FlatIndex(dim=8, metric='cosine', size=3)"
    ivf = ombrik.IVFIndex(DIM, 128, 6, metric="ip")
    ivf.enable_pq(4, 16)
    assert repr(ivf) == "IVFIndex(dim=8, nlist=128, nprobe=6, metric='ip', pq='4x16', trained=False, size=0)"
    refine = ombrik.RefineIndex(ombrik.IVFIndex(DIM, 100, 3), 4)
    assert repr(refine) == (
        "RefineIndex(base=IVFIndex(dim=8, nlist=100, nprobe=3, metric='l2', pq=None, trained=False, "
        "size=0), k_factor=4, metric='l2', size=0)"
    )
