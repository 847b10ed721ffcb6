"""Coverage-guided fuzzing (atheris) of every entry point of the ombrik module.

Each input is a short program: calls on a few live objects (indexes of every kind, codebooks, the
free functions and the thread setting) with arguments decoded from the input bytes: shapes,
dtypes, memory layouts, any float bit pattern, counts up to 2^64 - 1 and objects of the wrong
kind. A call may succeed or raise one of the module's documented exceptions. Anything else is a
finding: another exception, a result of the wrong shape or with ids out of range, a failed call
that changed its object, or a crash or sanitizer report inside the module.

Sizes are kept where an answer costs little memory: every count is either small or so large that
the module refuses it before allocating (a request for a 16 GiB array would only test the
machine's memory). Run it through `make fuzz` (the sanitizer build of the module, for a fixed
time), or directly: python tests/fuzz/fuzz_module.py -max_total_time=60
"""

import inspect
import os
import sys
import threading
import warnings

import atheris
import numpy as np

import ombrik

ALLOWED = (TypeError, ValueError, RuntimeError, MemoryError)

# Counts so large that the module refuses them before it allocates (the sanitizer build stops at
# an allocation that fails, where a normal build raises MemoryError), and edges of ranges.
HUGE = [2**61, 2**63 - 1, 2**63, 2**64 - 1]
EDGES = [99, 100, 101, 255, 256, 257, 65535, 65536]
DTYPES = [np.float32, np.float64, np.float16, np.int32, np.int64, np.uint8, np.bool_,
          np.complex64, object]
MAX_OBJECTS = 4


def count(fdp, small, edges=True):
    """A small count, an edge, a huge count, or a value that is no unsigned 64-bit count."""
    choice = fdp.ConsumeIntInRange(0, 9)
    if choice == 0:
        return fdp.PickValueInList(HUGE)
    if choice == 1 and edges:
        return fdp.PickValueInList(EDGES)
    if choice == 2:
        return fdp.PickValueInList([-1, 2**64, 1.5, None, "3"])
    return fdp.ConsumeIntInRange(0, small)


def array(fdp, shape):
    """An array of the given shape: any float32 bit patterns or small integers, in any dtype and
    layout, and sometimes an object that is no array or has the wrong number of dimensions."""
    size = int(np.prod(shape))
    if fdp.ConsumeBool():
        raw = fdp.ConsumeBytes(4 * min(size, 64))
        values = np.frombuffer(raw[: len(raw) // 4 * 4], dtype=np.float32)
    else:
        values = np.array([fdp.ConsumeIntInRange(-3, 3) for _ in range(min(size, 16))], np.float32)
    # Short inputs are repeated to fill the shape, which also gives many equal rows.
    a = np.resize(values, shape) if values.size else np.zeros(shape, np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a = a.astype(fdp.PickValueInList(DTYPES))
    layout = fdp.ConsumeIntInRange(0, 7)
    if layout == 1:
        a = np.asfortranarray(a)
    elif layout == 2 and a.ndim:
        a = np.repeat(a, 2, axis=-1)[..., ::2]
    elif layout == 3:
        a.flags.writeable = False
    elif layout == 4:
        a = a[None]
    elif layout == 5 and a.ndim:
        a = a[..., 0] if a.shape[-1] else a.reshape(-1)
    elif layout == 6:
        a = a.tolist()
    return a


def matrix(fdp, cols, max_rows=24):
    rows = fdp.ConsumeIntInRange(0, max_rows)
    if fdp.ConsumeIntInRange(0, 5) == 0:
        cols = fdp.ConsumeIntInRange(0, 17)
    return array(fdp, (rows, cols))


def vector(fdp, length):
    if fdp.ConsumeIntInRange(0, 5) == 0:
        length = fdp.ConsumeIntInRange(0, 17)
    return array(fdp, (length,))


def subspaces(fdp):
    """A number of subspaces. Never a large one that a codebook could accept: dimension 0 is
    divisible by any number, and 65536 subspaces of 256 centroids need a 16 GiB SDC table."""
    return count(fdp, 16, edges=False)


def training_rows(fdp, cols):
    return array(fdp, (fdp.PickValueInList([0, 1, 99, 100, 160, 300]), cols))


def dim_of(fdp):
    """A dimension: small, or so large that no object of it can be built (a codebook of a large
    but affordable dimension could still ask for an SDC table of many gigabytes)."""
    if fdp.ConsumeIntInRange(0, 7):
        return fdp.PickValueInList([0, 1, 2, 3, 4, 5, 8, 16])
    return fdp.PickValueInList(HUGE + [-1, None])


def snapshot(obj):
    """What an object answers, to compare across a failed call."""
    try:
        if isinstance(obj, ombrik.PQCodebook):
            probe = np.linspace(-1, 1, obj.dim(), dtype=np.float32)
            return ("pq", obj.compute_adc_table(probe).tobytes())
        probe = np.linspace(-1, 1, 2 * obj.dim(), dtype=np.float32).reshape(2, obj.dim())
        ids, dists = obj.batch_query(probe, obj.size() + 1)
        names = ("nprobe", "pq_distance", "k_factor", "degree", "build_width", "search_width")
        extra = [getattr(obj, name, None) for name in names]
        return ("index", obj.size(), ids.tobytes(), dists.tobytes(), extra)
    except ALLOWED as e:
        return ("error", type(e), str(e))


def check_neighbors(index, ids, dists, rows, k):
    assert ids.dtype == np.int64 and dists.dtype == np.float32
    assert ids.shape == dists.shape == ((rows, k) if rows is not None else ids.shape)
    assert (ids >= -1).all()
    for row_ids, row_dists in zip(np.atleast_2d(ids), np.atleast_2d(dists)):
        real = row_ids[row_ids >= 0]
        assert len(set(real.tolist())) == len(real)
        assert all(i in index for i in real.tolist())
        assert (row_dists[row_ids < 0] == np.inf).all()


class Program:
    def __init__(self, fdp):
        self.fdp = fdp
        self.objects = []

    def pick(self, kinds):
        candidates = [o for o in self.objects if isinstance(o, kinds)]
        return self.fdp.PickValueInList(candidates) if candidates else None

    def keep(self, obj):
        if len(self.objects) >= MAX_OBJECTS:
            self.objects.pop(self.fdp.ConsumeIntInRange(0, len(self.objects) - 1))
        self.objects.append(obj)

    # Each step makes one call; it returns the object whose answers a failure must not change.

    def free_functions(self):
        fdp = self.fdp
        fn = fdp.PickValueInList([ombrik.l2_distance, ombrik.cosine_distance])
        cols = fdp.ConsumeIntInRange(0, 17)
        a = matrix(fdp, cols)
        b = matrix(fdp, cols) if fdp.ConsumeBool() else a
        out = fn(a, b)
        assert out.dtype == np.float32 and out.shape == (np.asarray(a).shape[0],)

    def threads(self):
        n = count(self.fdp, 8)
        ombrik.set_num_threads(n)
        assert ombrik.num_threads() == n or n == 0

    def new_index(self):
        fdp = self.fdp
        dim = dim_of(fdp)
        kind = fdp.ConsumeIntInRange(0, 4)
        if kind == 0:
            self.keep(ombrik.FlatIndex(dim))
        elif kind == 4:
            metric = fdp.PickValueInList(["l2", "ip", "cosine", "dot", 1, None])
            self.keep(ombrik.GraphIndex(dim, count(fdp, 40), count(fdp, 64), metric=metric))
        elif kind == 1:
            index = ombrik.IVFIndex(dim, count(fdp, 200), count(fdp, 200))
            self.keep(index)
        elif kind == 2:
            opts = ombrik.IndexOptions()
            for field in ("capacity", "nlist", "nprobe", "pq_centroids", "degree", "build_width",
                          "search_width"):
                if fdp.ConsumeBool():
                    setattr(opts, field, count(fdp, 300))
            if fdp.ConsumeBool():
                opts.pq_subspaces = subspaces(fdp)
            if fdp.ConsumeBool():
                opts.pq_fast_scan = True
            kind_value = fdp.PickValueInList(list(ombrik.IndexType) + [0, None])
            self.keep(ombrik.make_index(kind_value, dim, opts))
        else:
            base = self.pick(ombrik.Index) if fdp.ConsumeBool() else ombrik.FlatIndex(dim)
            self.keep(ombrik.RefineIndex(base, count(fdp, 20)))

    def train(self):
        index = self.pick((ombrik.IVFIndex, ombrik.PQCodebook))
        if index is None:
            return None
        fdp = self.fdp
        data = training_rows(fdp, index.dim())
        seed = fdp.PickValueInList([None, 0, 7, 2**32 - 1, 2**32, -1])
        index.train(data, max_iters=fdp.ConsumeIntInRange(0, 3), seed=seed)
        return index

    def enable_pq(self):
        index = self.pick(ombrik.IVFIndex)
        if index is not None:
            # Fast-scan codes, with 16 centroids mostly, so that their files are built and read.
            fast_scan = self.fdp.ConsumeBool()
            centroids = 16 if fast_scan and self.fdp.ConsumeBool() else count(self.fdp, 300)
            index.enable_pq(subspaces(self.fdp), centroids, fast_scan=fast_scan)
        return index

    def add(self):
        index = self.pick(ombrik.Index)
        if index is not None:
            before = index.size()
            data = matrix(self.fdp, index.dim(), max_rows=64)
            index.add(data)
            assert index.size() == before + np.asarray(data).shape[0]
        return index

    def query(self):
        index = self.pick(ombrik.Index)
        if index is not None:
            k = count(self.fdp, 70)
            ids, dists = index.query(vector(self.fdp, index.dim()), k)
            assert len(ids) <= k
            check_neighbors(index, ids, dists, None, k)
        return index

    def batch_query(self):
        index = self.pick(ombrik.Index)
        if index is not None:
            queries = matrix(self.fdp, index.dim())
            k = count(self.fdp, 70)
            ids, dists = index.batch_query(queries, k)
            check_neighbors(index, ids, dists, np.asarray(queries).shape[0], k)
        return index

    def ids(self, length):
        """Ids a caller might pass: fresh, repeated, negative, huge, of the wrong length or dtype
        (length is small: a large one only costs the harness time)."""
        fdp = self.fdp
        kind = fdp.ConsumeIntInRange(0, 5)
        if kind == 0:
            return np.arange(length, dtype=np.int64) + fdp.ConsumeIntInRange(0, 2**62)
        if kind == 1:
            return [fdp.ConsumeIntInRange(-2, 40) for _ in range(length)]
        if kind == 2:
            return np.arange(max(0, length + fdp.ConsumeIntInRange(-2, 2)))
        if kind == 3:
            value, dtype = fdp.PickValueInList([(2**63 - 1, np.int64), (-(2**63), np.int64),
                                                (2**63, np.uint64), (2**64 - 1, np.uint64),
                                                (1e19, np.float64)])
            return np.full(length, value, dtype)
        if kind == 4:
            return np.ones(length, bool)
        return fdp.PickValueInList([None, "ids", [[1, 2]], 3])

    def add_with_ids(self):
        index = self.pick(ombrik.Index)
        if index is not None:
            data = matrix(self.fdp, index.dim(), max_rows=40)
            index.add_with_ids(data, self.ids(np.asarray(data).shape[0]))
        return index

    def remove_ids(self):
        index = self.pick(ombrik.Index)
        if index is not None:
            before = index.size()
            removed = index.remove_ids(self.ids(self.fdp.ConsumeIntInRange(0, 30)))
            assert index.size() == before - removed
        return index

    def filtered_query(self):
        index = self.pick(ombrik.Index)
        if index is not None:
            fdp = self.fdp
            if fdp.ConsumeBool():
                allowed = self.ids(fdp.ConsumeIntInRange(0, 60))
            else:
                allowed = np.array([fdp.ConsumeBool() for _ in range(fdp.ConsumeIntInRange(0, 80))], bool)
            queries = matrix(fdp, index.dim())
            k = count(fdp, 70)
            ids, dists = index.batch_query(queries, k, filter=allowed)
            check_neighbors(index, ids, dists, np.asarray(queries).shape[0], k)
        return index

    def look_up(self):
        index = self.pick(ombrik.Index)
        if index is not None:
            wanted = self.ids(self.fdp.ConsumeIntInRange(0, 10))
            if self.fdp.ConsumeBool():
                out = index.reconstruct(wanted)
                assert out.dtype == np.float32 and out.shape[-1] == index.dim()
            else:
                for i in np.atleast_1d(np.asarray(wanted)).tolist():
                    assert isinstance(index.contains(i), bool)
        return index

    def settings(self):
        fdp = self.fdp
        index = self.pick((ombrik.IVFIndex, ombrik.RefineIndex, ombrik.GraphIndex))
        if isinstance(index, ombrik.GraphIndex):
            index.search_width = count(fdp, 64)
        elif isinstance(index, ombrik.IVFIndex):
            if fdp.ConsumeBool():
                index.nprobe = count(fdp, 200)
            else:
                index.pq_distance = fdp.PickValueInList(list(ombrik.PQDistance) + [1, None])
        elif index is not None:
            index.k_factor = count(fdp, 20)
        return index

    def new_codebook(self):
        fdp = self.fdp
        self.keep(ombrik.PQCodebook(dim_of(fdp), subspaces(fdp), count(fdp, 300)))

    def codebook_call(self):
        pq = self.pick(ombrik.PQCodebook)
        if pq is None:
            return None
        fdp = self.fdp
        m, k = pq.num_subspaces(), pq.centroids_per_subspace()
        choice = fdp.ConsumeIntInRange(0, 3)
        if choice == 0:
            code = pq.encode(vector(fdp, pq.dim()))
            assert code.shape == (m,) and (code < k).all()
        elif choice == 1:
            table = pq.compute_adc_table(vector(fdp, pq.dim()))
            assert table.shape == (m * k,)
        elif choice == 2:
            table = vector(fdp, m * k) if fdp.ConsumeBool() else np.zeros(m * k, np.float32)
            pq.distance_adc(table, self.code(m))
        else:
            pq.distance_sdc(self.code(m), self.code(m))
        return pq

    def code(self, m):
        fdp = self.fdp
        length = m if fdp.ConsumeIntInRange(0, 5) else fdp.ConsumeIntInRange(0, 17)
        raw = fdp.ConsumeBytes(length)
        code = np.frombuffer(raw.ljust(length, b"\0"), np.uint8)
        return code if fdp.ConsumeIntInRange(0, 7) else code.astype(np.int64)

    def accessors(self):
        obj = self.pick((ombrik.Index, ombrik.PQCodebook))
        if isinstance(obj, ombrik.PQCodebook):
            obj.dim(), obj.num_subspaces(), obj.centroids_per_subspace()
        elif obj is not None:
            assert obj.size() >= 0 and obj.dim() >= 0

    def load_saved(self):
        """A saved object's bytes, changed in a few places (most often in the header and the
        directory, where sizes and offsets live), truncated or extended, then loaded from memory,
        from a pipe, whose length the reader cannot know in advance, or mapped."""
        obj = self.pick((ombrik.Index, ombrik.PQCodebook))
        if obj is None:
            return None
        fdp = self.fdp
        raw = bytearray(obj.to_bytes())
        for _ in range(fdp.ConsumeIntInRange(0, 4)):
            head = fdp.ConsumeBool()
            end = min(len(raw), 64 + 128 + 48 * 8) if head else len(raw)
            at = fdp.ConsumeIntInRange(0, end - 1)
            width = fdp.PickValueInList([1, 2, 4, 8])
            value = fdp.ConsumeBytes(width).ljust(width, b"\0")
            raw[at:at + width] = value[: len(raw) - at]
        cut = fdp.ConsumeIntInRange(0, 3)
        if cut == 1:
            raw = raw[: fdp.ConsumeIntInRange(0, len(raw))]
        elif cut == 2:
            raw += fdp.ConsumeBytes(fdp.ConsumeIntInRange(1, 64))
        way = fdp.ConsumeIntInRange(0, 2)
        if way == 2:
            loaded = load_mapped(bytes(raw), fdp.ConsumeBool())
        else:
            loaded = load_piped(bytes(raw)) if way == 1 else ombrik.from_bytes(bytes(raw))
        assert type(loaded).__name__ in ("FlatIndex", "IVFIndex", "RefineIndex", "GraphIndex",
                                         "PQCodebook")
        if way == 2:
            # A mapping checks the structure but not every checksum of values: what it accepted
            # saves to a file that a copy-load accepts, and that answers as the mapping does.
            copy = ombrik.from_bytes(loaded.to_bytes())
            assert copy.to_bytes() == loaded.to_bytes()
            if loaded.dim() <= 4096:
                assert snapshot(copy) == snapshot(loaded)
        else:
            # A file the reader accepts gives an object that works and saves to what it loaded
            # from.
            assert loaded.to_bytes() == bytes(raw)
        if loaded.dim() > 4096:
            return obj  # accepted, but too wide to query without asking for gigabytes
        if isinstance(loaded, ombrik.Index):
            try:
                ids, dists = loaded.batch_query(matrix(fdp, loaded.dim()), 5)
                check_neighbors(loaded, ids, dists, None, 5)
            except RuntimeError as e:  # an untrained inverted file
                assert "train()" in str(e)
        self.keep(loaded)
        return obj

    def drop(self):
        if self.objects:
            self.objects.pop(self.fdp.ConsumeIntInRange(0, len(self.objects) - 1))


def load_mapped(raw, verify):
    """ombrik.load(mmap=True) of raw, held in a file in memory that the mapping keeps alive."""
    fd = os.memfd_create("fuzz")
    try:
        view = memoryview(raw)
        while view:
            view = view[os.write(fd, view):]
        return ombrik.load(f"/proc/self/fd/{fd}", mmap=True, verify_checksums=verify)
    finally:
        os.close(fd)


def load_piped(raw):
    """ombrik.load of raw written into a pipe by another thread."""
    read_end, write_end = os.pipe()

    def feed():
        try:
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(raw)
        except BrokenPipeError:
            pass  # the reader refused the object before its end

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        return ombrik.load(f"/proc/self/fd/{read_end}")
    finally:
        os.close(read_end)
        feeder.join()


STEPS = [Program.free_functions, Program.threads, Program.new_index, Program.train,
         Program.enable_pq, Program.add, Program.query, Program.batch_query, Program.settings,
         Program.new_codebook, Program.codebook_call, Program.accessors, Program.load_saved,
         Program.add_with_ids, Program.remove_ids, Program.filtered_query, Program.look_up,
         Program.drop]
# The steps that receive an existing object, whose answers a failure must leave alone.
CHANGING = {Program.train, Program.enable_pq, Program.add, Program.query, Program.batch_query,
            Program.settings, Program.codebook_call, Program.load_saved, Program.add_with_ids,
            Program.remove_ids, Program.filtered_query, Program.look_up}


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    program = Program(fdp)
    try:
        for _ in range(fdp.ConsumeIntInRange(1, 12)):
            step = fdp.PickValueInList(STEPS)
            before = {id(o): snapshot(o) for o in program.objects} if step in CHANGING else {}
            try:
                step(program)
            except ALLOWED:
                # Whichever object the call reached, a failure left it answering as before.
                for obj in program.objects:
                    if id(obj) in before:
                        assert snapshot(obj) == before[id(obj)], step.__name__
    finally:
        ombrik.set_num_threads(0)


def main():
    warnings.simplefilter("ignore")
    # Coverage of this harness's own branches guides the search; the module's native code is
    # checked by the sanitizers it was built with.
    for name, fn in list(globals().items()):
        if inspect.isfunction(fn) and fn.__module__ == __name__ and name != "main":
            globals()[name] = atheris.instrument_func(fn)
    for name, fn in list(vars(Program).items()):
        if inspect.isfunction(fn):
            setattr(Program, name, atheris.instrument_func(fn))
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
