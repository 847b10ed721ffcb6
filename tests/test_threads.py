"""One index used from many Python threads: whole answers, and other threads keep running."""

import threading
import time

import numpy as np
import pytest

import ombrik
from ombrik import FlatIndex, GraphIndex, IVFIndex, PQDistance, RefineIndex

DIM = 16
ROWS = 2000
K = 10
TIMEOUT = 120  # seconds; a thread still alive after this counts as a hang


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(16)
    return (
        rng.standard_normal((ROWS, DIM)).astype(np.float32),
        rng.standard_normal((12, DIM)).astype(np.float32),
    )


def run_threads(*targets):
    """Runs each target on its own thread; re-raises the first failure; fails on a hang."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    deadline = time.monotonic() + TIMEOUT
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if errors:
        raise errors[0]


def scenario(kind, data):
    """A fresh index of one kind, and the changes one writer makes to it, in order."""
    base_rows = data[0]
    if kind == "flat":
        index = FlatIndex(DIM)
        steps = []
    elif kind == "graph":
        index = GraphIndex(DIM, 12, 40)
        index.search_width = 16  # narrow: the walk answers, not the exact scan
        steps = []
    else:
        ivf = IVFIndex(DIM, 100, 8)
        if kind != "ivf":
            ivf.enable_pq(4, 16)
        if kind == "ivf-pq-sdc":
            ivf.pq_distance = PQDistance.SDC
        index = RefineIndex(ivf, 3) if kind == "refine" else ivf
        # A fresh index is trained while it is queried; under a wrapper the base is trained.
        steps = [lambda: ivf.train(base_rows, max_iters=5, seed=4)]
    steps.append(lambda: index.add(base_rows[:700]))
    steps += [lambda i=i: index.add(base_rows[i : i + 1]) for i in range(700, 703)]
    steps.append(lambda: index.remove_ids(np.arange(0, 700, 3)))
    if kind == "graph":  # a removal too small to repair by itself, then a repair
        steps += [lambda: index.remove_ids([700, 701]), lambda: index.repair()]
    steps += [lambda i=i: index.add(base_rows[i : i + 217]) for i in range(703, ROWS, 217)]
    return index, steps


def answer(call):
    """What a call returns, as comparable bytes, or the message of the RuntimeError it raises."""
    try:
        ids, dists = call()
    except RuntimeError as e:
        return str(e)
    return ids.tobytes(), dists.tobytes()


def calls(index, queries):
    """The calls a reader makes: one query per row, then the whole batch."""
    return [lambda q=q: index.query(q, K) for q in queries] + [
        lambda: index.batch_query(queries, K)
    ]


@pytest.mark.parametrize("kind", ["flat", "ivf", "ivf-pq-adc", "ivf-pq-sdc", "refine", "graph"])
def test_answers_during_training_and_adds_are_those_of_a_whole_state(kind, data):
    queries = data[1]
    ombrik.set_num_threads(2)
    alone, steps = scenario(kind, data)
    states = [[answer(c) for c in calls(alone, queries)]]
    for step in steps:
        step()
        states.append([answer(c) for c in calls(alone, queries)])

    index, steps = scenario(kind, data)
    writing = threading.Event()
    writing.set()

    def writer():
        try:
            for step in steps:
                step()
        finally:
            writing.clear()

    def reader(offset):
        def run():
            seen, rounds = 0, 0  # states only move forward, so one reader never sees one go back
            index_calls = calls(index, queries)
            while writing.is_set() or rounds < len(index_calls):
                j = (offset + rounds) % len(index_calls)
                got = answer(index_calls[j])
                matches = [s for s in range(seen, len(states)) if states[s][j] == got]
                assert matches, f"call {j} answered as no whole state does"
                seen, rounds = matches[0], rounds + 1

        return run

    run_threads(writer, reader(0), reader(5), reader(9))
    assert index.size() == alone.size()


@pytest.mark.parametrize("kind", ["ivf-pq", "refine", "graph"])
def test_settings_change_between_queries_never_during_one(kind, data):
    base_rows, queries = data
    ivf = IVFIndex(DIM, 100, 4)
    ivf.enable_pq(4, 16)
    ivf.train(base_rows, max_iters=5, seed=4)
    if kind == "graph":
        index = GraphIndex(DIM, 8, 16)
        settings = [lambda w=w: setattr(index, "search_width", w) for w in (K, 4 * K, ROWS)]
    elif kind == "refine":
        index = RefineIndex(ivf, 1)
        settings = [lambda f=f: setattr(index, "k_factor", f) for f in (1, 4)]
    else:
        index = ivf
        settings = [
            lambda p=p, m=m: (setattr(ivf, "nprobe", p), setattr(ivf, "pq_distance", m))
            for p in (4, 16)
            for m in (PQDistance.ADC, PQDistance.SDC)
        ]
    index.add(base_rows)
    index_calls = calls(index, queries)
    expected = []
    for apply in settings:
        apply()
        expected.append([answer(c) for c in index_calls])
    # Every setting answers differently, so an answer that fits none shows a mix.
    assert len({tuple(e) for e in expected}) == len(expected)

    done = threading.Event()

    def setter():
        for r in range(40):
            settings[r % len(settings)]()
        done.set()

    def reader():
        rounds = 0
        while not done.is_set() or rounds < len(index_calls):
            j = rounds % len(index_calls)
            got = answer(index_calls[j])
            assert any(e[j] == got for e in expected), f"call {j} mixed two settings"
            rounds += 1

    run_threads(setter, reader, reader)


def test_wrapper_base_filled_directly_reports_foreign_ids_and_never_crashes(data):
    base_rows, queries = data
    base = FlatIndex(DIM)
    wrapper = RefineIndex(base, 2)
    wrapper.add(base_rows[:100])
    adding = threading.Event()
    adding.set()

    def reader():
        while adding.is_set():
            try:
                wrapper.batch_query(queries, K)
                wrapper.query(queries[0], K)
            except RuntimeError as e:
                assert "base index returned a vector the RefineIndex does not hold" in str(e)

    def through_wrapper():
        for i in range(100, 300, 20):
            wrapper.add(base_rows[i : i + 20])

    def direct():
        base.add(base_rows[300:])

    def writers():
        try:
            run_threads(through_wrapper, direct)
        finally:
            adding.clear()

    run_threads(writers, reader, reader)
    assert (wrapper.size(), base.size()) == (300, ROWS)


def test_arrays_written_during_a_call_give_torn_reads_not_crashes(data):
    base_rows, queries = data
    index = FlatIndex(DIM)
    index.add(base_rows)
    shared = np.array(np.tile(queries, (50, 1)))
    stop = threading.Event()

    def scribbler():
        rng = np.random.default_rng(1)
        while not stop.is_set():
            shared[rng.integers(len(shared))] = rng.standard_normal(DIM, dtype=np.float32)

    def querier():
        try:
            for _ in range(20):
                ids, dists = index.batch_query(shared, K)
                assert ids.shape == dists.shape == (len(shared), K)
                assert ((ids >= 0) & (ids < ROWS)).all()
        finally:
            stop.set()

    run_threads(scribbler, querier)


def long_batch_query(scale):
    rng = np.random.default_rng(3)
    index = FlatIndex(64)
    index.add(rng.standard_normal((10000 * scale, 64), dtype=np.float32))
    queries = rng.standard_normal((1000, 64), dtype=np.float32)
    return lambda: index.batch_query(queries, 10)


def long_train(scale):
    rng = np.random.default_rng(4)
    rows = rng.standard_normal((25_000 * scale, 32), dtype=np.float32)
    return lambda: IVFIndex(32, 100).train(rows, max_iters=20, seed=1)


def long_graph_add(scale):
    rng = np.random.default_rng(5)
    rows = rng.standard_normal((1000 * scale, 32), dtype=np.float32)
    return lambda: GraphIndex(32).add(rows)


def lasting(make_call, seconds):
    """make_call(scale) at the smallest power-of-two scale whose call lasts `seconds`: the size
    follows the machine's speed, so that the test below sees a long call on any machine."""
    scale = 1
    while True:
        call = make_call(scale)
        start = time.perf_counter()
        call()
        if time.perf_counter() - start >= seconds or scale >= 64:
            return call
        scale *= 2


@pytest.mark.parametrize(
    "make_call", [long_batch_query, long_train, long_graph_add], ids=["batch_query", "train", "graph add"]
)
def test_another_thread_keeps_running_during_a_long_call(make_call):
    ombrik.set_num_threads(1)  # the counter gets the other core
    call = lasting(make_call, 0.2)
    ticks = []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join(TIMEOUT)
    assert not thread.is_alive()
    # The interpreter may hand over its lock for a few milliseconds around the call; the middle
    # half of the call shows whether the counter ran while the core worked.
    quarter = (end - start) / 4
    assert quarter > 0.005, "the call was too short to tell"
    assert sum(start + quarter < t < end - quarter for t in ticks) > 100
