"""Soak: build, fill, query and drop every kind of object in a loop, failed calls included, and
check that the process's heap comes back to where it was and that no object outlives its use.

OMBRIK_SOAK_ITERATIONS sets the length of the loop (`make soak`, in docs/development.md, runs a
long one).
"""

import ctypes
import gc
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ombrik

ITERATIONS = int(os.environ.get("OMBRIK_SOAK_ITERATIONS", "40"))
DIM = 32


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")
    ]


def _heap_reader():
    """Bytes the C allocator has handed out and not got back (every arena, and mmapped blocks),
    or None where glibc's mallinfo2 does not describe the allocator in use (a sanitizer's)."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = _Mallinfo2
    except (OSError, AttributeError):
        return None

    def in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    before = in_use()
    probe = np.ones(1 << 20)  # 8 MiB through malloc
    seen = in_use() - before
    del probe
    return in_use if seen >= 1 << 22 else None


HEAP_IN_USE = _heap_reader()


def expect_error(error, call):
    with pytest.raises(error):
        call()


def cycle(rng):
    """One round of everything a program does with the module, failures included."""
    data = rng.standard_normal((1000, DIM)).astype(np.float32)
    queries = rng.standard_normal((50, DIM)).astype(np.float32)
    ombrik.set_num_threads(int(rng.integers(1, 4)))

    flat = ombrik.FlatIndex(DIM)
    flat.add(data)
    flat.batch_query(queries, 10)
    flat.query(queries[0], 5)
    expect_error(ValueError, lambda: flat.add(data[:, 1:]))
    expect_error(ValueError, lambda: flat.batch_query(queries, 2**61))
    expect_error(ValueError, lambda: flat.batch_query(queries[:0], 2**63))
    if not os.environ.get("OMBRIK_SANITIZED"):  # AddressSanitizer stops at a failed allocation
        expect_error(MemoryError, lambda: flat.batch_query(queries[:1], 2**52))

    for opts_pq in (0, 4):
        opts = ombrik.IndexOptions()
        opts.pq_subspaces, opts.pq_centroids = opts_pq, 16
        ivf = ombrik.make_index(ombrik.IndexType.IVF, DIM, opts)
        expect_error(RuntimeError, lambda: ivf.add(data))
        ivf.train(data[:300], max_iters=3, seed=1)
        expect_error(RuntimeError, lambda: ivf.train(data[:300]))
        ivf.add(data)
        for mode in ombrik.PQDistance:
            ivf.pq_distance = mode
            ivf.batch_query(queries, 10)
        expect_error(ValueError, lambda: ivf.query(queries[0], 2**64 - 1))

    # A wrapper over a base that nothing else refers to, then the same over a factory index.
    base = ombrik.IVFIndex(DIM, 100, 20)
    base.enable_pq(8, 16)
    base.train(data[:300], max_iters=3, seed=2)
    refine = ombrik.RefineIndex(base, 4)
    del base
    refine.add(data)
    refine.batch_query(queries, 10)
    expect_error(ValueError, lambda: refine.add(data[:, :3]))
    refine = ombrik.RefineIndex(ombrik.make_index(ombrik.IndexType.Flat, DIM))
    refine.add(data)
    refine.query(queries[0], 3)
    expect_error(ValueError, lambda: ombrik.RefineIndex(ombrik.FlatIndex(DIM), 0))
    del refine

    # A graph, searched, thinned past the share of removed rows at which it repairs itself, and
    # one from the factory.
    graph = ombrik.GraphIndex(DIM, 8, 16)
    graph.add(data)
    graph.batch_query(queries, 10)
    graph.search_width = 32
    graph.remove_ids(np.arange(0, 1000, 5))
    graph.query(queries[0], 5)
    expect_error(ValueError, lambda: graph.add(data[:, 1:]))
    expect_error(ValueError, lambda: setattr(graph, "search_width", 0))
    graph = ombrik.make_index(ombrik.IndexType.Graph, DIM)
    graph.add(data[:100])
    graph.batch_query(queries, 3)
    del graph

    pq = ombrik.PQCodebook(DIM, 4, 16)
    expect_error(RuntimeError, lambda: pq.distance_sdc(np.zeros(4, np.uint8), np.zeros(4, np.uint8)))
    pq.train(data[:200], max_iters=3, seed=3)
    table = pq.compute_adc_table(queries[0])
    code = pq.encode(data[0])
    pq.distance_adc(table, code)
    pq.distance_sdc(code, code)
    expect_error(ValueError, lambda: pq.distance_adc(table, np.full(4, 255, np.uint8)))
    expect_error(ValueError, lambda: ombrik.PQCodebook(DIM, 3))

    ombrik.l2_distance(data, data)
    ombrik.cosine_distance(data, data)
    expect_error(ValueError, lambda: ombrik.l2_distance(data, queries))
    expect_error(ValueError, lambda: ombrik.IVFIndex(DIM, 5))


@pytest.mark.skipif(HEAP_IN_USE is None, reason="the allocator in use does not report its heap")
def test_heap_returns_to_where_it_was():
    rng = np.random.default_rng(5)
    for _ in range(3):  # warm-up: caches of the interpreter, NumPy and BLAS fill once
        cycle(rng)
    gc.collect()
    before = HEAP_IN_USE()
    for _ in range(ITERATIONS):
        cycle(rng)
    gc.collect()
    grown = HEAP_IN_USE() - before
    # One leaked index of 1000 vectors is 128 KiB; a leaked result array or table, some hundred
    # bytes to kilobytes, repeated every round.
    assert grown < 64 * 1024 + 512 * ITERATIONS, f"heap grew by {grown} bytes"


def test_no_object_outlives_the_interpreter():
    """nanobind reports every bound object still alive when the interpreter shuts down: after a
    cycle, nothing may be (a wrapper must release its base, a factory index its Python object)."""
    script = textwrap.dedent(
        """
        import numpy as np
        import test_soak
        test_soak.cycle(np.random.default_rng(9))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    done = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert "leak" not in done.stderr, done.stderr
