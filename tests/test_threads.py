"""One index used from many Python threads: whole answers, and other threads keep running."""

import functools
import os
import sys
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


def ticks_during(call):
    """Runs call while another thread counts; the call's start and end, and the counter's ticks."""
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
    return start, end, ticks


def assert_counted_through(start, end, ticks):
    """The counter ran through the middle half of the call: the interpreter may hand over its
    lock for a few milliseconds around the call; the middle half shows whether the counter ran
    while the core worked."""
    quarter = (end - start) / 4
    assert quarter > 0.005, "the call was too short to tell"
    assert sum(start + quarter < t < end - quarter for t in ticks) > 100


@pytest.mark.parametrize(
    "make_call", [long_batch_query, long_train, long_graph_add], ids=["batch_query", "train", "graph add"]
)
def test_another_thread_keeps_running_during_a_long_call(make_call):
    ombrik.set_num_threads(1)  # the counter gets the other core
    assert_counted_through(*ticks_during(lasting(make_call, 0.2)))


# ---- Calls that wait for a change let other threads run ------------------------------------------


def ivf_training(scale):
    rows = np.random.default_rng(4).standard_normal((25_000 * scale, 32), dtype=np.float32)
    index = IVFIndex(32, 100)
    return index, lambda: index.train(rows, max_iters=20, seed=1)


def refine_adding(scale):
    rows = np.random.default_rng(5).standard_normal((1000 * scale, 32), dtype=np.float32)
    wrapper = RefineIndex(GraphIndex(32), 2)
    return wrapper, lambda: wrapper.add(rows)


def graph_adding(scale):
    rows = np.random.default_rng(5).standard_normal((1000 * scale, 32), dtype=np.float32)
    index = GraphIndex(32)
    return index, lambda: index.add(rows)


def codebook_training(scale):
    rows = np.random.default_rng(6).standard_normal((5000 * scale, 32), dtype=np.float32)
    codebook = ombrik.PQCodebook(32, 8, 256)
    return codebook, lambda: codebook.train(rows, max_iters=10, seed=1)


def refused(call):
    """call, expected to raise RuntimeError once the change it waited for is done."""

    def run(obj, rows, folder):
        with pytest.raises(RuntimeError):
            call(obj, rows, folder)

    return run


CODE = np.zeros(8, np.uint8)

# Every other call that releases the interpreter lock (docs/threads.md), here waiting for a change
# of its object: (the change, the call).
WAITING = {
    "size": (ivf_training, lambda i, rows, _: i.size()),
    "nprobe": (ivf_training, lambda i, rows, _: i.nprobe),
    "nprobe =": (ivf_training, lambda i, rows, _: setattr(i, "nprobe", 5)),
    "pq_distance": (ivf_training, lambda i, rows, _: i.pq_distance),
    "pq_distance =": (ivf_training, lambda i, rows, _: setattr(i, "pq_distance", PQDistance.SDC)),
    "query": (ivf_training, lambda i, rows, _: i.query(rows[0], K)),
    "add": (ivf_training, lambda i, rows, _: i.add(rows)),
    "enable_pq": (ivf_training, refused(lambda i, rows, _: i.enable_pq(4))),
    "to_bytes": (ivf_training, lambda i, rows, _: i.to_bytes()),
    "save": (ivf_training, lambda i, rows, folder: i.save(folder / "saved.omb")),
    "k_factor": (refine_adding, lambda i, rows, _: i.k_factor),
    "k_factor =": (refine_adding, lambda i, rows, _: setattr(i, "k_factor", 3)),
    "search_width": (graph_adding, lambda i, rows, _: i.search_width),
    "search_width =": (graph_adding, lambda i, rows, _: setattr(i, "search_width", 20)),
    "encode": (codebook_training, lambda p, rows, _: p.encode(rows[0, :32])),
    "compute_adc_table": (codebook_training, lambda p, rows, _: p.compute_adc_table(rows[0, :32])),
    "distance_sdc": (codebook_training, lambda p, rows, _: p.distance_sdc(CODE, CODE)),
}


@functools.cache
def lasting_scale(make, seconds):
    """The smallest power-of-two scale at which the change of make(scale) lasts `seconds`, as
    lasting() finds for a call; found once for each kind of change."""
    scale = 1
    while True:
        _, change = make(scale)
        start = time.perf_counter()
        change()
        if time.perf_counter() - start >= seconds or scale >= 64:
            return scale
        scale *= 2


def sized(make, seconds):
    """A fresh object and change of it, from make(scale), whose change lasts `seconds`."""
    return make(lasting_scale(make, seconds))


@pytest.mark.parametrize("make, call", WAITING.values(), ids=WAITING)
def test_another_thread_keeps_running_while_a_call_waits_for_a_change(make, call, tmp_path):
    ombrik.set_num_threads(1)  # the change gets one core, the counter the other
    obj, change = sized(make, 0.3)
    rows = np.random.default_rng(7).standard_normal((20, obj.dim()), dtype=np.float32)
    writer = threading.Thread(target=change)
    writer.start()
    try:
        time.sleep(0.05)  # the change holds the object: the call waits for it
        start, end, ticks = ticks_during(lambda: call(obj, rows, tmp_path))
    finally:
        writer.join(TIMEOUT)
    assert not writer.is_alive()
    assert_counted_through(start, end, ticks)


def distances(fn):
    a = np.full((50_000, 128), 0.5, np.float32)
    b = np.full((50_000, 128), 2.0, np.float32)
    return lambda: fn(a, b)


def from_bytes():
    index = FlatIndex(64)
    index.add(np.random.default_rng(9).standard_normal((80_000, 64), dtype=np.float32))
    saved = index.to_bytes()
    return lambda: ombrik.from_bytes(saved)


# Calls bound by memory, a few milliseconds each on arrays of tens of MB.
SHORT = {
    "l2_distance": lambda: distances(ombrik.l2_distance),
    "cosine_distance": lambda: distances(ombrik.cosine_distance),
    "from_bytes": from_bytes,
}


def ticks_inside(call, repeats=60):
    """Ticks of a counter thread that fall in the middle half of `repeats` calls, and the calls'
    total time. The counter hands the interpreter lock back after every tick, and the switch
    interval is long enough that it never takes the lock by force: only a call that releases the
    lock lets it tick while the call runs."""
    spans, ticks = [], []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    thread = threading.Thread(target=counter)
    try:
        thread.start()
        for _ in range(repeats):
            start = time.perf_counter()
            call()
            spans.append((start, time.perf_counter()))
    finally:
        stop.set()
        thread.join(TIMEOUT)
        sys.setswitchinterval(interval)
    assert not thread.is_alive()
    starts, ends = np.array(spans).T
    quarters = (ends - starts) / 4
    ticks = np.array(ticks)
    inside = np.searchsorted(ticks, ends - quarters) - np.searchsorted(ticks, starts + quarters)
    return int(inside.sum()), float((ends - starts).sum())


@pytest.mark.parametrize("make_call", SHORT.values(), ids=SHORT)
def test_another_thread_keeps_running_inside_calls_of_a_few_milliseconds(make_call):
    ombrik.set_num_threads(1)
    inside, total = ticks_inside(make_call())
    assert total > 0.05, "the calls were too short to tell"
    assert inside > 50  # a call that held the lock leaves none, as the test below shows


def test_a_call_holding_the_interpreter_lock_leaves_no_tick_inside():
    # The measure above tells the two apart: a call in C that keeps the lock (summing a range)
    # lets no tick fall inside it.
    inside, total = ticks_inside(lambda: sum(range(200_000)))
    assert total > 0.05 and inside == 0


def test_a_change_of_one_object_never_holds_up_calls_on_another():
    ombrik.set_num_threads(1)
    busy, change = sized(graph_adding, 0.3)
    other, _ = graph_adding(1)
    other.add(np.random.default_rng(10).standard_normal((300, 32), dtype=np.float32))
    wrapper = RefineIndex(FlatIndex(32))
    rows = np.random.default_rng(11).standard_normal((5, 32), dtype=np.float32)
    writer = threading.Thread(target=change)
    writer.start()
    try:
        time.sleep(0.05)
        for call in (lambda: other.query(rows[0], K), lambda: other.batch_query(rows, K),
                     lambda: other.add(rows), lambda: setattr(other, "search_width", 30),
                     lambda: wrapper.add(rows), other.to_bytes):
            call()
            assert writer.is_alive(), "a call on another object waited for the change"
    finally:
        writer.join(TIMEOUT)
    assert not writer.is_alive() and busy.size() > 0


# ---- The thread setting -------------------------------------------------------------------------


def most_threads_added(call, repeats=30):
    """The most threads running beside the caller's during repeated calls, as /proc/self/task
    counts them, a sampling thread of its own aside."""
    call()  # a thread a library starts once is there before the count
    time.sleep(0.01)
    alone = len(os.listdir("/proc/self/task"))
    most = alone + 1
    stop = threading.Event()

    def sampler():
        nonlocal most
        while not stop.is_set():
            most = max(most, len(os.listdir("/proc/self/task")))

    thread = threading.Thread(target=sampler)
    thread.start()
    try:
        for _ in range(repeats):
            call()
            # A joined thread may stay listed for a moment after it ends: let it go before the
            # next call, so that threads of two calls are never counted as one call's.
            time.sleep(0.01)
    finally:
        stop.set()
        thread.join(TIMEOUT)
    return most - alone - 1


def filled(kind):
    """An index of the kind holding 100,000 vectors of 32 floats (a graph 20,000)."""
    rows = np.random.default_rng(12).standard_normal((100_000, 32), dtype=np.float32)
    if kind == "flat":
        index = FlatIndex(32)
    elif kind == "graph":
        index = GraphIndex(32, 8, 16)
        rows = rows[:20_000]
    else:
        ivf = IVFIndex(32, 100, 100)
        if kind != "ivf":
            ivf.enable_pq(8, 16)
        ivf.train(rows[:5000], max_iters=2, seed=1)
        index = RefineIndex(ivf, 4) if kind == "refine" else ivf
    index.add(rows)
    return index


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs Linux /proc")
@pytest.mark.parametrize("kind", ["flat", "ivf", "ivf-pq", "refine", "graph"])
def test_any_thread_setting_is_accepted_and_a_batch_starts_no_more_threads_than_rows(kind):
    index = filled(kind)
    queries = np.random.default_rng(13).standard_normal((3, 32), dtype=np.float32)
    ombrik.set_num_threads(1)
    want = index.batch_query(queries, K)
    ombrik.set_num_threads(2**64 - 1)
    got = index.batch_query(queries, K)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
    assert most_threads_added(lambda: index.batch_query(queries, K)) <= len(queries) - 1
    assert most_threads_added(lambda: index.query(queries[0], K)) == 0  # on its caller alone
    if kind == "ivf-pq":  # an add with product codes encodes its rows on as many threads at most
        assert most_threads_added(lambda: index.add(queries[:2])) <= 1
    if kind == "graph":  # an add recomputes the codes of every stored vector, 4,096 at a time
        blocks = -(-(index.size() + 31) // 4096)
        assert most_threads_added(lambda: index.add(queries[:1])) <= blocks - 1
