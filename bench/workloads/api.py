"""API workload: what a Python caller of the store meets, on the store of the
threads workload (--nodes nodes of 384-d float32 embeddings, --edges edges).

  C. Searches during a commit: one thread searching without pause while the
     main thread commits the store; the longest search that overlapped the
     commit (target: under 50 ms on an idle machine; it waited for the whole
     commit before), and the searches done meanwhile. Two commits: one after
     an upsert, one after deleting a file's nodes (garbage the snapshot leaves
     out). Beside them, the same searches while the main thread writes and
     syncs as many bytes as the snapshot has with plain file writes: how long
     a search takes at the longest on this machine at that moment when only
     the processors and the disk are shared.
  D. Embeddings from numpy: one 384-d float32 row set as NodeData.embedding
     and passed to vector_search, against the list of its floats and against
     the same row read element by element (a big-endian copy, which takes the
     per-element path every row took before buffers were read directly).
  E. Counting and listing: node_count, edge_count, list_node_ids (all, one
     type, one file), list_edges of a node; the listing of all ids against
     get_node over the same ids.

Every time is the best or the median of --reps repetitions as said in its
row. bench/api.py runs it (make -C bench api) and writes results-api.md.
"""

from __future__ import annotations

import os
import shutil
import statistics
import threading
import time
from pathlib import Path

import numpy as np
from data import DIMS, MODEL, K, Texts
from report import Row, fmt_time

import _ostrel
from workloads import threads

NAME = "api"
SETUP = None
TITLE = "API benchmark"


class Searcher(threading.Thread):
    """Searches without pause, keeping each search's start and end."""

    def __init__(self, store, queries):
        super().__init__(daemon=True)
        self.store, self.queries = store, queries
        self.spans = []
        self.halt = threading.Event()

    def run(self):
        i = 0
        while not self.halt.is_set():
            q = self.queries[i % len(self.queries)]
            t0 = time.perf_counter()
            self.store.vector_search(q, K)
            self.spans.append((t0, time.perf_counter()))
            i += 1


def search_during(store, queries, call):
    """(longest search overlapping `call`, searches within it, call seconds,
    median search before it) with one thread searching throughout."""
    searcher = Searcher(store, queries)
    searcher.start()
    time.sleep(0.5)
    c0 = time.perf_counter()
    call()
    c1 = time.perf_counter()
    time.sleep(0.1)
    searcher.halt.set()
    searcher.join()
    overlapping = [b - a for a, b in searcher.spans if a < c1 and b > c0]
    within = sum(1 for a, b in searcher.spans if c0 <= a and b <= c1)
    idle = [b - a for a, b in searcher.spans if b < c0]
    return max(overlapping), within, c1 - c0, statistics.median(idle)


def plain_write(path, size):
    """Writes and syncs `size` bytes to `path` in 1 MiB writes (which release
    the interpreter lock): the snapshot's bytes without the store."""
    chunk = b"\xa5" * (1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(chunk)
        f.flush()
        os.fsync(f.fileno())
    os.remove(path)


CONTROL = "a plain write and sync of the snapshot's bytes"


def commits(store, path, reps):
    """The two commits of C and the plain write of the same bytes beside them,
    each `reps` times: {name: [(longest, within, seconds, idle median)]}."""

    def after_upsert(r):
        n = _ostrel.NodeData(id=f"bench:extra{r}", type=0, text="x", embedding=[1.0] * DIMS)
        store.begin_transaction()
        store.upsert_node(n)
        return store.commit

    def after_file_deletion(r):
        store.begin_transaction()
        store.delete_nodes_for_file(Texts.source_file(r))
        return store.commit

    size = sum(f.stat().st_size for f in path.iterdir())

    def write_plainly(r):
        return lambda: plain_write(path.parent / "plain-write", size)

    cases = {
        "after an upsert": after_upsert,
        "after deleting a file's nodes": after_file_deletion,
        CONTROL: write_plainly,
    }
    out = {name: [] for name in cases}
    for r in range(reps):
        for name, prepare in cases.items():
            out[name].append(search_during(store, store_queries(store), prepare(r)))
    return out


_queries = {}


def store_queries(store):
    return _queries[id(store)]


def per_call(fn, items):
    """Mean seconds of fn(item) over `items`."""
    t0 = time.perf_counter()
    for item in items:
        fn(item)
    return (time.perf_counter() - t0) / len(items)


def conversions(store, reps, count=5000):
    """Seconds per row of D, the best of `reps` rounds that take the cases in
    turn: {case: (set as embedding, vector_search)}."""
    rng = np.random.default_rng(3)
    rows = rng.normal(size=(count, DIMS)).astype(np.float32)
    cases = {
        "numpy float32 row": list(rows),
        "list of floats": rows.tolist(),
        "row read element by element": list(rows.astype(">f4")),
    }
    node = _ostrel.NodeData()

    def assign(value):
        node.embedding = value

    def search(query):
        store.vector_search(query, K)

    best = {name: (float("inf"), float("inf")) for name in cases}
    for _ in range(reps):
        for name, items in cases.items():
            set_s, search_s = per_call(assign, items), per_call(search, items[:500])
            best[name] = (min(best[name][0], set_s), min(best[name][1], search_s))
    return best


def timed(fn, reps):
    """(best seconds of fn() over reps, its result)."""
    best, result = float("inf"), None
    for _ in range(reps):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def listings(store, reps):
    """{measure: (best seconds, items in the answer)} of E."""
    hub = max(range(0, 3000, 3), key=lambda i: len(store.list_edges(Texts.node_id(i), 1)))
    hub_id = Texts.node_id(hub)
    calls = {
        "node_count()": lambda: store.node_count(),
        "node_count(NODE_TYPE_TAG)": lambda: store.node_count(_ostrel.NODE_TYPE_TAG),
        "edge_count()": lambda: store.edge_count(),
        "list_node_ids()": lambda: store.list_node_ids(),
        "list_node_ids(NODE_TYPE_TAG)": lambda: store.list_node_ids(_ostrel.NODE_TYPE_TAG),
        "list_node_ids(source_file=...)": lambda: store.list_node_ids(source_file=Texts.source_file(5)),
        "list_edges(node, DIRECTION_INCOMING)": lambda: store.list_edges(hub_id, _ostrel.DIRECTION_INCOMING),
        "list_edges(node, DIRECTION_OUTGOING)": lambda: store.list_edges(hub_id, _ostrel.DIRECTION_OUTGOING),
    }
    out = {}
    for name, call in calls.items():
        seconds, result = timed(call, reps)
        out[name] = (seconds, result if isinstance(result, int) else len(result))
    ids = store.list_node_ids()
    out["get_node over the same ids"] = (timed(lambda: [store.get_node(i) for i in ids], reps)[0], len(ids))
    return out


def measure(_, a):
    kept, queries = threads.build_store(a)
    # The commits of C write a copy: the threads workload's store stays as built.
    del kept
    path = Path(a.data) / "api-store"
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(Path(a.data) / "threads-store", path)
    store = _ostrel.Store(str(path), DIMS, MODEL)
    store.initialize()
    _queries[id(store)] = queries
    store.vector_search(queries[0], K)  # warm up
    return {
        "listings": listings(store, a.reps),
        "conversions": conversions(store, a.reps),
        "commits": commits(store, path, a.reps),
    }


def rows(f, a):
    out = []
    control = max(r[0] for r in f["commits"][CONTROL])
    for name, runs in f["commits"].items():
        longest = max(r[0] for r in runs)
        seconds = statistics.median(r[2] for r in runs)
        within = statistics.median(r[1] for r in runs)
        idle = statistics.median(r[3] for r in runs)
        commit = name != CONTROL
        out.append(
            Row(
                "C search during commit",
                f"longest search overlapping {'a commit ' if commit else ''}{name} ({seconds:.2f} s, "
                f"{within:.0f} searches within it; median search alone {fmt_time(idle)})"
                + (", ÷ the same during the plain write" if commit else ""),
                fmt_time(longest),
                ratio=longest / control if commit else None,
                target="search during commit" if commit else None,
                judged=longest * 1e3,
            )
        )
    conv = f["conversions"]
    base_set, base_search = conv["list of floats"]
    for name, (set_s, search_s) in conv.items():
        out.append(
            Row(
                "D embeddings",
                f"NodeData.embedding = {name} (÷ a list of floats)",
                fmt_time(set_s),
                ratio=set_s / base_set,
            )
        )
        out.append(
            Row(
                "D embeddings",
                f"vector_search({name}, {K}) (÷ a list of floats)",
                fmt_time(search_s),
                ratio=search_s / base_search,
            )
        )
    listed = f["listings"]
    for name, (seconds, items) in listed.items():
        per = (
            f"; {seconds / items * 1e9:.0f} ns per item" if items and name.startswith(("list", "get")) else ""
        )
        ratio = seconds / listed["list_node_ids()"][0] if name == "get_node over the same ids" else None
        out.append(
            Row(
                "E listing",
                f"{name}: {items} {'items' if name.startswith(('list', 'get')) else 'counted'}{per}"
                + (" (÷ list_node_ids())" if ratio else ""),
                fmt_time(seconds),
                ratio=ratio,
            )
        )
    return out


def intro(f, a, elapsed):
    return (
        f"Run of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} CPU(s), total {elapsed:.0f} s; "
        f"store of {a.nodes} nodes × {DIMS} dims and {a.edges} edges (the threads workload's); "
        f"{a.reps} repetitions (C: the longest search of all, the median commit; D: best mean per row "
        "over 5 000 rows and 500 searches, the cases taken in turn; E: best of the repetitions). Wall-clock times on a machine "
        "shared with other work: read the ratios first."
    )
