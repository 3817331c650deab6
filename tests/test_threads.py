"""Threads: long calls release the interpreter lock, calls on one store are
serialised, concurrent searches see only live nodes."""

import itertools
import random
import threading
import time

import pytest

import _ostrel
from support import commit, node

DIM = 8
MB = 1 << 20


# ---------------------------------------------------------------- heartbeat


class Ticker(threading.Thread):
    """Counts wake-ups of a thread that sleeps `interval` and then runs Python
    code (and, if given, a call on another store), until stopped."""

    def __init__(self, interval=0.002, work=None):
        super().__init__(daemon=True)
        self.interval, self.work = interval, work
        self.times = []
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            time.sleep(self.interval)
            if self.work:
                self.work()
            self.times.append(time.monotonic())

    def during(self, start, end):
        """Ticks in the first three quarters of [start, end]: a thread that
        waited for the interpreter lock all along may still tick in the moment
        between the call's return and `end` being read."""
        cut = start + 0.75 * (end - start)
        return sum(1 for t in self.times if start < t < cut)


@pytest.fixture(scope="module")
def big_store(tmp_path_factory):
    """A committed store of large records and many edges, grown until
    reloading it takes at least 0.25 s of processor time, so that every
    lifecycle call on it is long."""
    path = tmp_path_factory.mktemp("big") / "s"
    store = _ostrel.Store(str(path), DIM, "m")
    body = "b" * (MB // 4)
    count = 0
    for _ in range(12):
        for i in range(count, count + 64):
            store.upsert_node(node(f"n{i}", body=body, embedding=[1.0 + i % 5] + [0.5] * (DIM - 1)))
            # Edges to every earlier node, of all four types, both ways:
            # indexing them again is most of a reload.
            for j in range(i):
                store.upsert_edge(f"n{i}", f"n{j}", i % 2, "f.py", "sha", j)
                store.upsert_edge(f"n{j}", f"n{i}", 2 + i % 2, "f.py", "sha", j)
                store.upsert_edge(f"n{i}", f"n{j}", 1 - i % 2, "g.py", "sha2", j)
                store.upsert_edge(f"n{j}", f"n{i}", 3 - i % 2, "g.py", "sha2", j)
        count += 64
        commit(store)
        # The reload's own processor time, which a busy machine does not
        # shorten or stretch (its wall time, measured later, is longer still).
        start = time.thread_time()
        store.initialize()
        if time.thread_time() - start >= 0.25:
            break
    return store


LIFECYCLE = {
    "commit": lambda s: (s.begin_transaction(), s.upsert_node(node("x")), s.commit()),
    "close": lambda s: (s.upsert_node(node("x")), s.close()),
    "initialize": lambda s: s.initialize(),
    "rollback": lambda s: (s.begin_transaction(), s.rollback()),
}


@pytest.mark.parametrize("call", list(LIFECYCLE), ids=list(LIFECYCLE))
def test_heartbeat_and_other_stores_keep_running_during_long_call(big_store, new_store, call):
    other = new_store(dim=DIM)
    counter = iter(range(10**9))

    def other_store_work():
        other.upsert_node(node(f"o{next(counter)}", embedding=[1.0] * DIM))
        other.vector_search([1.0] * DIM, 1)

    heartbeat, worker = Ticker(), Ticker(work=other_store_work)
    heartbeat.start()
    worker.start()
    time.sleep(0.05)
    start = time.monotonic()
    LIFECYCLE[call](big_store)
    end = time.monotonic()
    heartbeat.halt.set()
    worker.halt.set()
    heartbeat.join()
    worker.join()
    assert end - start >= 0.1, "the store is too small for this test to mean anything"
    # Holding the interpreter lock for the whole call would allow no tick at all.
    assert heartbeat.during(start, end) >= 3
    assert worker.during(start, end) >= 3
    assert other.get_node("o0") is not None


def test_heartbeat_keeps_running_while_churn_rebuilds_the_vector_index(new_store):
    """Replacing every vector once leaves as many hidden slots as live ones;
    the replacement after that re-inserts every live vector, and other
    threads run meanwhile."""
    store = new_store(dim=64)
    rng = random.Random(5)
    count = 6000
    for i in range(count):
        store.upsert_node(node(f"n{i}", embedding=[rng.uniform(-1, 1) for _ in range(64)]))
    heartbeat = Ticker()
    heartbeat.start()
    longest = (0.0, 0.0, 0.0)
    for i in range(count + 1):
        embedding = [rng.uniform(-1, 1) for _ in range(64)]
        start = time.monotonic()
        store.upsert_node(node(f"n{i % count}", embedding=embedding))
        end = time.monotonic()
        longest = max(longest, (end - start, start, end))
    heartbeat.halt.set()
    heartbeat.join()
    took, start, end = longest
    assert took >= 0.1, "the store is too small for this test to mean anything"
    assert heartbeat.during(start, end) >= 3


def test_heartbeat_keeps_running_while_a_batch_of_nodes_is_entered(new_store):
    """upsert_nodes enters the vectors with the interpreter lock released."""
    store = new_store(dim=64)
    rng = random.Random(6)
    records = [node(f"n{i}", embedding=[rng.uniform(-1, 1) for _ in range(64)]) for i in range(20000)]
    heartbeat = Ticker()
    heartbeat.start()
    time.sleep(0.05)
    start = time.monotonic()
    store.upsert_nodes(records)
    end = time.monotonic()
    heartbeat.halt.set()
    heartbeat.join()
    assert end - start >= 0.1, "the batch is too small for this test to mean anything"
    assert heartbeat.during(start, end) >= 3
    # Every record is in, and the graph built on several threads finds them
    # (the links depend on the threads' timing: a share, not a given node).
    assert store.node_count() == len(records)
    sample = records[::100]
    found = sum(store.vector_search(r.embedding, 10)[0][0] == r.id for r in sample)
    assert found >= 0.95 * len(sample)


# ---------------------------------------------------------------- reads during a snapshot write

WRITES = {
    "commit": lambda s: (s.begin_transaction(), s.upsert_node(node("x")), s.commit()),
    "close": lambda s: (s.upsert_node(node("x")), s.close()),
}


@pytest.mark.parametrize("write", list(WRITES), ids=list(WRITES))
def test_reads_go_on_while_a_commit_or_close_writes_the_snapshot(big_store, write):
    """Reads share the store with a commit or close once it has tidied the
    graph: counted by the reads that start and end within the first three
    quarters of the call (a reader that waited for the whole write would end
    none there)."""
    query = [1.0 + 3 % 5] + [0.5] * (DIM - 1)
    expected = big_store.vector_search(query, 3)
    expected_neighbors = len(big_store.neighbors("n1", _ostrel.DIRECTION_OUTGOING))
    spans, wrong = [], []
    halt = threading.Event()

    def reader():
        while not halt.is_set():
            t0 = time.monotonic()
            got = (
                big_store.vector_search(query, 3),
                len(big_store.neighbors("n1", _ostrel.DIRECTION_OUTGOING)),
                big_store.get_node("n2").id,
            )
            spans.append((t0, time.monotonic()))
            if got != (expected, expected_neighbors, "n2"):
                wrong.append(got)

    thread = threading.Thread(target=reader)
    thread.start()
    time.sleep(0.05)
    start = time.monotonic()
    WRITES[write](big_store)
    end = time.monotonic()
    halt.set()
    thread.join()
    assert end - start >= 0.1, "the store is too small for this test to mean anything"
    assert not wrong
    cut = start + 0.75 * (end - start)
    assert sum(1 for a, b in spans if start < a and b < cut) >= 3


# ---------------------------------------------------------------- searches during writes


def unit(i):
    """A distinct embedding per integer."""
    v = [((i * 7919 + j * 104729) % 97) / 97.0 - 0.5 for j in range(DIM)]
    v[i % DIM] += 2.0
    return v


def test_searches_during_writes_and_commits_return_only_live_ids(new_store, tmp_path):
    path = tmp_path / "s"
    store = new_store(dim=DIM, path=path)
    inserted, deleted = set(), set()  # ids ever stored / ids removed for good
    errors = []
    done = threading.Event()
    TYPES = (_ostrel.NODE_TYPE_CUE, _ostrel.NODE_TYPE_TAG, _ostrel.NODE_TYPE_CONTENT)

    def node_type_of(node_id):
        return int(node_id.split(":")[0])

    def put(node_id, i, **fields):
        inserted.add(node_id)  # before the call: it may show from here on
        store.upsert_node(
            node(node_id, type=node_type_of(node_id), embedding=unit(i), source_file=f"f{i % 5}.py", **fields)
        )

    def writer():
        try:
            serial = 0
            for rnd in range(25):
                store.begin_transaction()
                fresh = []
                for _ in range(40):
                    node_id = f"{serial % 3}:{serial}"
                    put(node_id, serial)
                    fresh.append(node_id)
                    serial += 1
                for a, b in itertools.pairwise(fresh):
                    store.upsert_edge(a, b, _ostrel.EDGE_TYPE_CUE_OF, "e.py", "sha", rnd)
                for node_id in fresh[::7]:
                    store.delete_node(node_id)
                    deleted.add(node_id)  # after the call: surely gone from here on
                gone = fresh[3]
                if gone not in deleted:  # soft deletion through the status field
                    put(gone, int(gone.split(":")[1]), status=_ostrel.NODE_STATUS_DELETED)
                    deleted.add(gone)
                if rnd % 5 == 4:
                    victims = {
                        n for n in inserted - deleted if store.get_node(n).source_file == f"f{rnd % 5}.py"
                    }
                    store.delete_nodes_for_file(f"f{rnd % 5}.py")
                    deleted.update(victims)
                store.commit()
        except Exception as exc:  # noqa: BLE001 - reported by the main thread
            errors.append(("writer", exc))
        finally:
            done.set()

    stats = {"searches": 0, "hits": 0}

    def reader(seed):
        try:
            i = seed
            while not done.is_set():
                i += 1
                node_type = None if i % 3 == 0 else TYPES[i % 3]
                gone_before = frozenset(deleted)
                hits = store.vector_search(unit(i), 10, node_type)
                known_after = frozenset(inserted)
                for node_id, score in hits:
                    assert node_id in known_after, node_id
                    assert node_id not in gone_before, node_id
                    assert node_type is None or node_type_of(node_id) == node_type
                    assert -1.01 <= score <= 1.01
                stats["searches"] += 1
                stats["hits"] += len(hits)
        except Exception as exc:  # noqa: BLE001
            errors.append(("reader", exc))

    readers = [threading.Thread(target=reader, args=(k * 1000,)) for k in range(3)]
    w = threading.Thread(target=writer)
    for t in readers + [w]:
        t.start()
    for t in [w] + readers:
        t.join(timeout=300)
        assert not t.is_alive()
    assert not errors, errors
    assert stats["searches"] > 20 and stats["hits"] > 0
    # The end state is the writer's: every surviving id is searchable.
    live = inserted - deleted
    assert {n for n in live if store.get_node(n) is not None} == live
    reloaded = new_store(dim=DIM, path=path)
    reloaded.initialize()
    assert all(reloaded.get_node(n) is not None for n in live)
    assert all(reloaded.get_node(n) is None or reloaded.get_node(n).status == 1 for n in deleted)


# ---------------------------------------------------------------- concurrent pairs vs serial orders


def outcome(call, store):
    try:
        value = call(store)
    except Exception as exc:  # noqa: BLE001 - the outcome is compared, not raised
        return ("raised", type(exc).__name__, str(exc))
    return ("ok", normalise(value))


def normalise(value):
    if isinstance(value, _ostrel.NodeData):
        return ("node", value.id, value.text, value.status, tuple(round(x, 5) for x in value.embedding))
    if isinstance(value, (list, tuple)):
        return tuple(normalise(v) for v in value)
    if isinstance(value, float):
        return round(value, 4)
    return value


IDS = ["a", "b", "c", "d", "z"]


def state_of(store, path):
    """Everything a caller can see: records, edges, registry, search results,
    whether a transaction is open, and what a fresh store loads from disk."""

    def visible(s):
        return (
            tuple(normalise(s.get_node(i)) for i in IDS),
            tuple(normalise(s.neighbors(i, d)) for i in IDS for d in (0, 1)),
            tuple(s.list_indexed_files()),
            normalise(s.vector_search(unit(0), 5)),
        )

    mem = visible(store)
    try:
        store.begin_transaction()
        open_txn = False
    except RuntimeError:
        open_txn = True
    disk = _ostrel.Store(str(path), DIM, "m")
    disk.initialize()
    return mem, open_txn, visible(disk)


def setup_base(s):
    for k, i in enumerate(IDS[:4]):
        s.upsert_node(node(i, text=f"t{k}", source_file="f.py" if k < 2 else "g.py", embedding=unit(k)))
    s.upsert_edge("a", "b", 0, "f.py", "sha", 1)
    s.record_indexed_file("f.py", "sha", 1)
    commit(s)


def setup_in_txn(s):
    setup_base(s)
    s.begin_transaction()


def setup_dirty(s):
    setup_base(s)
    s.delete_node("d")  # the next search must rebuild first


def upsert_z(s):
    s.upsert_node(node("z", text="new", embedding=unit(9)))


def retext_a(s):
    s.upsert_node(node("a", text="changed", embedding=unit(5)))


PAIRS = [
    # (name, setup, first call, second call)
    ("commit|upsert", setup_in_txn, lambda s: s.commit(), upsert_z),
    ("commit|commit", setup_in_txn, lambda s: s.commit(), lambda s: s.commit()),
    ("begin|begin", setup_base, lambda s: s.begin_transaction(), lambda s: s.begin_transaction()),
    ("rollback|upsert", setup_in_txn, lambda s: (upsert_z(s), s.rollback()), retext_a),
    ("close|record", setup_base, lambda s: s.close(), lambda s: s.record_indexed_file("g.py", "sha2", 2)),
    ("initialize|upsert", setup_base, lambda s: s.initialize(), upsert_z),
    ("search|delete", setup_base, lambda s: s.vector_search(unit(0), 3), lambda s: s.delete_node("a")),
    (
        "search|search dirty",
        setup_dirty,
        lambda s: s.vector_search(unit(1), 3),
        lambda s: s.vector_search(unit(2), 3, _ostrel.NODE_TYPE_CUE),
    ),
    (
        "search|delete file",
        setup_base,
        lambda s: s.vector_search(unit(3), 4),
        lambda s: s.delete_nodes_for_file("f.py"),
    ),
    (
        "neighbors|edge",
        setup_base,
        lambda s: s.neighbors("a", 0),
        lambda s: s.upsert_edge("a", "c", 1, "g.py", "sha", 2),
    ),
    ("get|upsert", setup_base, lambda s: s.get_node("a"), retext_a),
    (
        "list files|record",
        setup_base,
        lambda s: s.list_indexed_files(),
        lambda s: s.record_indexed_file("h.py", "sha3", 3),
    ),
]


@pytest.mark.parametrize("name,setup,first,second", PAIRS, ids=[p[0] for p in PAIRS])
def test_concurrent_pair_ends_as_some_serial_order(tmp_path, name, setup, first, second):
    counter = iter(range(10**6))

    def fresh():
        path = tmp_path / f"s{next(counter)}"
        s = _ostrel.Store(str(path), DIM, "m")
        setup(s)
        return s, path

    serial = set()
    for order in ((first, second), (second, first)):
        s, path = fresh()
        results = [outcome(order[0], s), outcome(order[1], s)]
        if order[0] is second:
            results.reverse()
        serial.add((tuple(results), state_of(s, path)))

    for _ in range(8):
        s, path = fresh()
        results = [None, None]
        barrier = threading.Barrier(2)

        def run(slot, call, s, barrier, results):
            barrier.wait()
            results[slot] = outcome(call, s)

        threads = [
            threading.Thread(target=run, args=(0, first, s, barrier, results)),
            threading.Thread(target=run, args=(1, second, s, barrier, results)),
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert (tuple(results), state_of(s, path)) in serial


# ---------------------------------------------------------------- declarations


def test_sub_interpreters_are_still_refused():
    """Releasing the interpreter lock does not make the module safe in
    sub-interpreters: it still declares that it does not support them."""
    code = "import _ostrel"
    try:
        import _interpreters  # 3.13
    except ImportError:
        import _xxsubinterpreters as legacy  # 3.12

        sid = legacy.create()
        try:
            with pytest.raises(Exception, match="does not support loading in subinterpreters"):
                legacy.run_string(sid, code)
        finally:
            legacy.destroy(sid)
        return
    sid = _interpreters.create()
    try:
        failure = _interpreters.exec(sid, code)
    finally:
        _interpreters.destroy(sid)
    assert failure is not None
    assert "does not support loading in subinterpreters" in failure.msg
