"""ShardedIndex: shards built, held and queried on a Dask cluster (``dask.distributed``).

The Dask-specific part of the package: where tasks run, how the holders stay on their workers,
and how a lost worker is told apart from a shard that failed. Everything else is engine-free.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from .layout import KINDS, TEMPLATE_FILE, Manifest, first_ids, shard_file
from .merge import Result, merge_topk
from .shards import (
    SETTINGS,
    Partition,
    ShardError,
    ShardHost,
    fill_shard,
    fixed_settings,
    load_shard,
    shard_size,
)

Partitions = Union[Sequence[Partition], Any]  # a sequence of partitions, or a Dask array


class ShardLostError(RuntimeError):
    """A worker holding shards left the cluster: the sharded index can no longer answer."""


@dataclass
class _Host:
    worker: str  # the worker's address
    future: Any  # the actor lives as long as its future is held
    actor: Any
    numbers: list[int]  # the shards it holds


def _search_setting(name: str, doc: str) -> Any:
    """A property read from and checked on the driver's template, then passed to every shard."""
    return property(lambda self: self._setting(name), lambda self, value: self._set(name, value), doc=doc)


class ShardedIndex:
    """One index split into shards that live on the workers of a Dask cluster.

    Shard i owns a contiguous range of global ids, in the order of the partitions it was built
    from. ``batch_query`` sends the queries once to every worker, each worker answers for its
    shards, and the driver merges. FlatIndex shards give the one index's answer bit for bit;
    IVFIndex shards give its distances bit for bit, and its ids at every rank below a row's k-th
    distance (of vectors tied there, each shard keeps those it scans first). GraphIndex shards
    each walk a graph of their own vectors: the k best of their answers, which at a search_width
    of at least every shard's size is one FlatIndex's answer bit for bit.
    Make one with :meth:`build` or :meth:`open`; ``close`` frees the workers' memory.
    """

    def __init__(self, client: Any, template: Any, hosts: list[_Host], sizes: Sequence[int]):
        # Use build() or open(): the shards must already sit on their workers.
        self._client = client
        self._template = template
        self._hosts = hosts
        self._sizes = tuple(int(s) for s in sizes)
        self._settings: dict[str, Any] = {}
        import ombrik

        # An empty exact index of the same dimension rejects bad queries with exactly the errors
        # of a single index, before anything is sent.
        self._probe = ombrik.FlatIndex(template.dim())

    # ----------------------------------------------------------------------------------- making

    @classmethod
    def build(
        cls,
        client: Any,
        template: Any,
        partitions: Partitions,
        workers: Sequence[str] | None = None,
    ) -> ShardedIndex:
        """Shards filled in parallel on the workers, one per partition, from ``template``: a
        trained, empty index (train it on a sample on the driver). A partition is an array of
        rows, the path of a .npy file that the workers can read, or a row block of a Dask array.
        Shard i goes to ``workers[i % len(workers)]`` (default: every worker of the cluster)."""
        _check_client(client)
        _check_template(template)
        sources = _partition_sources(client, template, partitions)
        placement = _placement(client, workers, len(sources))
        watch = _Watch(client, placement, "build")
        with watch.translating():
            # The template travels once to every worker; each task fills its own copy. It is sent
            # to each worker in turn rather than broadcast: Dask's broadcast waits forever for a
            # worker that dies while it copies.
            shared = {w: watch.send(template, placement.index(w), "the template") for w in set(placement)}
            filled = []
            for shard, (source, worker) in enumerate(zip(sources, placement)):
                if isinstance(source, np.ndarray):
                    source = watch.send(source, shard, "its rows")
                filled.append(
                    client.submit(
                        fill_shard, shard, shared[worker], source,
                        workers=[worker], allow_other_workers=False, pure=False,
                    )
                )
            counted = [
                client.submit(shard_size, f, workers=[w], allow_other_workers=False, pure=False)
                for f, w in zip(filled, placement)
            ]
            sizes = watch.results(counted, list(range(len(counted))))
            return cls._hold(client, template, filled, placement, sizes, watch)

    @classmethod
    def open(cls, client: Any, folder: str | os.PathLike, workers: Sequence[str] | None = None) -> ShardedIndex:
        """The shards saved in ``folder`` by :meth:`save`, loaded on the workers (which must see
        the folder at the same path, as on one machine or a shared file system). Each shard file
        must be the one saved as that shard, as the manifest's header checksums say."""
        import ombrik

        _check_client(client)
        folder = Path(folder).resolve()
        manifest = Manifest.read(folder)
        template = ombrik.load(str(folder / manifest.template))
        if type(template).__name__ != manifest.kind or template.dim() != manifest.dim or template.size() != 0:
            raise ValueError(
                f"{folder / manifest.template} is not an empty {manifest.kind} of dimension {manifest.dim}"
            )
        placement = _placement(client, workers, len(manifest.files))
        checksums = manifest.checksums or (None,) * len(manifest.files)
        watch = _Watch(client, placement, "opening")
        with watch.translating():
            loaded = [
                client.submit(
                    load_shard, shard, str(folder / name), manifest.kind, manifest.dim, size, checksum,
                    template.metric, fixed_settings(template),
                    workers=[worker], allow_other_workers=False, pure=False,
                )
                for shard, (name, size, checksum, worker) in enumerate(
                    zip(manifest.files, manifest.sizes, checksums, placement)
                )
            ]
            watch.settle(loaded, list(range(len(loaded))))
            return cls._hold(client, template, loaded, placement, manifest.sizes, watch)

    @classmethod
    def _hold(
        cls,
        client: Any,
        template: Any,
        shards: list[Any],
        placement: list[str],
        sizes: Sequence[int],
        watch: _Watch | None = None,
    ) -> ShardedIndex:
        # One long-lived holder per worker, made on that worker from the shards already there.
        watch = watch or _Watch(client, placement, "build")
        starts = first_ids(sizes)
        workers = sorted(set(placement))
        numbers = [[s for s, w in enumerate(placement) if w == worker] for worker in workers]
        futures = [
            client.submit(
                ShardHost, [(s, starts[s], shards[s]) for s in held],
                workers=[worker], allow_other_workers=False, actor=True,
            )
            for worker, held in zip(workers, numbers)
        ]
        actors = watch.results(futures, [held[0] for held in numbers])
        hosts = [_Host(*host) for host in zip(workers, futures, actors, numbers)]  # in field order
        # The holders keep the indexes; the build tasks' results are released with `shards`.
        return cls(client, template, hosts, sizes)

    # ---------------------------------------------------------------------------------- queries

    def batch_query(self, queries: npt.ArrayLike, k: int) -> Result:
        """The k nearest of all shards for every row (see the class), padded with -1 / inf."""
        self._probe.batch_query(queries, k)  # raises what a single index raises
        queries = np.ascontiguousarray(queries, dtype=np.float32)
        self._check_alive()
        settings = dict(self._settings)
        parts = self._on_every_host("search", lambda host: host.actor.search(queries, k, settings))
        return merge_topk(parts, k)

    nprobe = _search_setting("nprobe", "Lists each IVFIndex shard scans per query")
    pq_distance = _search_setting("pq_distance", "How IVFIndex shards score PQ codes (ADC or SDC)")
    k_factor = _search_setting("k_factor", "Candidates each RefineIndex shard re-ranks per result")
    search_width = _search_setting("search_width", "Nodes the walk of each GraphIndex shard keeps per query")

    def _setting(self, name: str) -> Any:
        self._owns(name)
        return self._settings.get(name, getattr(self._template, name))

    def _set(self, name: str, value: Any) -> None:
        # Checked on the driver's copy of the template first, so a bad value raises the single
        # index's error and reaches no shard; every later search passes it to every shard.
        self._owns(name)
        setattr(self._template, name, value)
        self._settings[name] = getattr(self._template, name)

    def _owns(self, name: str) -> None:
        kind = type(self._template).__name__
        if kind not in SETTINGS[name]:
            raise AttributeError(f"{name} is a setting of {' and '.join(SETTINGS[name])} shards, not of {kind}")

    # ------------------------------------------------------------------------- the whole index

    def size(self) -> int:
        return sum(self._sizes)

    def dim(self) -> int:
        return int(self._template.dim())

    @property
    def kind(self) -> str:
        return type(self._template).__name__

    @property
    def metric(self) -> Any:
        """What every shard ranks by (an ombrik.Metric): the template's. The merge ranks the
        shards' distances as one index does, negative inner-product distances included."""
        return self._template.metric

    @property
    def id_ranges(self) -> list[tuple[int, int]]:
        """[start, stop) of the global ids each shard owns, in shard order."""
        return [(start, start + size) for start, size in zip(first_ids(self._sizes), self._sizes)]

    @property
    def workers(self) -> dict[int, str]:
        """The worker that holds each shard."""
        return {s: host.worker for host in self._hosts for s in host.numbers}

    def save(self, folder: str | os.PathLike) -> None:
        """Every shard to its own file in ``folder`` (written by the workers), the trained empty
        index beside them, and a manifest, written last, that ``open`` reads: it names each shard's
        file, size and header checksum."""
        self._check_alive()
        folder = Path(folder).resolve()
        folder.mkdir(parents=True, exist_ok=True)
        written = self._on_every_host(
            "save", lambda host: host.actor.save({s: str(folder / shard_file(s)) for s in host.numbers})
        )
        checksums = {s: checksum for answer in written for s, checksum in answer.items()}
        self._template.save(str(folder / TEMPLATE_FILE))
        shards = range(len(self._sizes))
        files = tuple(shard_file(s) for s in shards)
        Manifest(self.kind, self.dim(), self._sizes, files, tuple(checksums[s] for s in shards)).write(folder)

    def close(self) -> None:
        """Lets the holders go; the workers free the shards."""
        hosts, self._hosts = self._hosts, []
        for host in hosts:
            # Released now, not when the collector reaches the handle's cycles.
            host.future.release()

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _on_every_host(self, what: str, call: Any) -> list[Any]:
        """Starts ``call`` on every holder at once, then collects the answers in worker order. A
        shard's own failure comes back as its ShardError; any other is the worker's loss."""
        self._check_alive()
        pending = [(host, call(host)) for host in self._hosts]
        answers = []
        for host, answer in pending:
            try:
                answers.append(answer.result())
            except ShardError:
                raise
            except Exception as exc:
                raise ShardLostError(
                    f"{what} failed on worker {host.worker}, which holds shards {host.numbers}: "
                    f"{type(exc).__name__}: {exc}"
                ) from exc
        return answers

    def _check_alive(self) -> None:
        if not self._hosts:
            raise RuntimeError("the sharded index is closed")
        _check_client(self._client)
        alive = self._client.nthreads()
        for host in self._hosts:
            if host.worker not in alive:
                raise ShardLostError(
                    f"worker {host.worker}, which holds shards {host.numbers}, has left the cluster; "
                    "open the index again from a saved folder, or build it again"
                )


def _check_template(template: Any) -> None:
    import ombrik

    if type(template).__name__ not in KINDS or not isinstance(template, ombrik.Index):
        raise TypeError(f"the template must be one of {', '.join(KINDS)}, not {type(template).__name__}")
    if template.size() != 0:
        raise ValueError("the template must be empty: shards are filled from copies of it")
    # An untrained IVFIndex (or one under a RefineIndex) raises its own error here, on the driver.
    template.query(np.zeros(template.dim(), np.float32), 1)


def _partition_sources(client: Any, template: Any, partitions: Partitions) -> list[Any]:
    """What each build task receives: an array, a path, or a future of a Dask array's block. Rows
    held on the driver are checked here with the errors of ``add``, before anything is sent."""
    import ombrik

    if _is_dask_array(partitions):
        if partitions.ndim != 2:
            raise TypeError("a Dask array of partitions must have two dimensions")
        if partitions.shape[1] != template.dim():
            raise ValueError("vector dimension does not match index dimension")
        if len(partitions.chunks[1]) > 1:
            partitions = partitions.rechunk({1: -1})  # a partition holds whole rows
        return list(client.compute(list(partitions.to_delayed().ravel())))
    if isinstance(partitions, (str, os.PathLike, np.ndarray)) or not isinstance(partitions, Sequence):
        raise TypeError("partitions must be a sequence of arrays or .npy paths, or a Dask array")
    if len(partitions) == 0:
        raise ValueError("partitions must not be empty")
    probe = ombrik.FlatIndex(template.dim())
    sources = []
    for rows in partitions:
        if isinstance(rows, (str, os.PathLike)):
            sources.append(os.fspath(rows))
            continue
        rows = np.asarray(rows)
        probe.add(rows[:0] if rows.ndim else rows)  # the errors of add: shape, type
        sources.append(rows)
    return sources


def _is_dask_array(obj: Any) -> bool:
    try:
        import dask.array as da
    except ImportError:
        return False
    return isinstance(obj, da.Array)


def _placement(client: Any, workers: Sequence[str] | None, count: int) -> list[str]:
    alive = sorted(client.nthreads())
    if workers is None:
        workers = alive
    else:
        workers = list(workers)
        unknown = [w for w in workers if w not in alive]
        if unknown:
            raise ValueError(f"not workers of this cluster: {unknown}")
    if not workers:
        raise ValueError("the cluster has no workers")
    return [workers[i % len(workers)] for i in range(count)]


def _check_client(client: Any) -> None:
    # A closed client fails deep inside Dask with an AttributeError; say what is wrong instead.
    if getattr(client, "status", None) in ("closing", "closed"):
        raise RuntimeError("the Dask client is closed")


# How often a wait for shard tasks looks whether their workers are still in the cluster. It
# bounds how late a lost worker is noticed, never how long a task may take.
_WATCH_SECONDS = 0.5


class _Watch:
    """The workers that a build or an opening places shards on, watched while it runs.

    A task pinned to a worker that has left the cluster waits for that worker forever (a worker
    that comes back has a new address), and data scattered to it is gone: so a shard whose worker
    leaves fails the build or opening with a ShardError that names the shard and the worker.
    """

    def __init__(self, client: Any, placement: list[str], stage: str):
        self._client = client
        self._placement = placement
        self._stage = stage

    def lost(self) -> ShardError | None:
        """The error of the first shard, in shard order, whose worker has left."""
        alive = self._client.nthreads()
        for shard, worker in enumerate(self._placement):
            if worker not in alive:
                return ShardError(shard, f"its worker {worker} left the cluster during the {self._stage}")
        return None

    def check(self) -> None:
        lost = self.lost()
        if lost is not None:
            raise lost

    def send(self, data: Any, shard: int, what: str) -> Any:
        """A future of ``data`` scattered to the worker of ``shard``. Scattered data gets a key of
        its own (hash=False), never one that an earlier build of the same content is still
        releasing. A worker that cannot take it fails the shard: the scheduler may not know yet
        that the worker has died."""
        worker = self._placement[shard]
        try:
            return self._client.scatter(data, workers=[worker], hash=False)
        except Exception as exc:
            self.check()
            message = f"its worker {worker} could not take {what}: {type(exc).__name__}: {exc}"
            raise ShardError(shard, message) from exc

    @contextmanager
    def translating(self) -> Iterator[None]:
        """Any other failure while a worker of the shards is gone is that worker's loss."""
        try:
            yield
        except ShardError:
            raise
        except Exception as exc:
            lost = self.lost()
            if lost is not None:
                raise lost from exc
            raise

    def settle(self, futures: list[Any], shards: list[int]) -> None:
        """Waits for every future (futures[i] works for shard shards[i]) for as long as the
        workers stay, then raises the first failure in shard order, named by its shard; the
        results stay on the workers."""
        from distributed import CancelledError, TimeoutError, wait

        while True:
            self.check()
            try:
                wait(futures, timeout=_WATCH_SECONDS)
            except TimeoutError:
                continue
            except CancelledError:
                pass  # the statuses below say which, once the loss is ruled out
            break
        self.check()  # a worker that left after its task finished took the result with it
        for shard, future in sorted(zip(shards, futures), key=lambda pair: pair[0]):
            if future.status == "finished":
                continue
            if future.status != "error":
                raise ShardError(shard, f"its task ended as {future.status}")
            exc = future.exception()
            if isinstance(exc, ShardError):
                raise exc
            raise ShardError(shard, f"{type(exc).__name__}: {exc}") from exc

    def results(self, futures: list[Any], shards: list[int]) -> list[Any]:
        """settle(), then the results on the driver, fetched as watchfully: a result that cannot
        be fetched fails its shard."""
        from distributed import TimeoutError

        self.settle(futures, shards)
        answers = []
        for shard, future in zip(shards, futures):
            while True:
                try:
                    answers.append(future.result(timeout=_WATCH_SECONDS))
                    break
                except TimeoutError:
                    self.check()
                except Exception as exc:
                    self.check()
                    message = f"its result could not be fetched: {type(exc).__name__}: {exc}"
                    raise ShardError(shard, message) from exc
        return answers
