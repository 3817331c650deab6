"""Threads workload: threads on one store, measured against the same store
used from one thread.

  A. vector_search queries per second from two threads on one store against
     one thread on the same store (target: at least 1.6x on 2 cores), beside
     the same measure for hashlib's SHA-256, which releases the interpreter
     lock and shares nothing: how much two threads can gain on the machine at
     that moment;
  B. a heartbeat thread's tick rate during commit and initialize of the store
     against its rate while the main thread sleeps (target: within 20 %).

The store has --nodes nodes (384-d embeddings, text as in workload 5 of run.py)
and --edges edges; it is kept under --data and loaded by the next run of the
same sizes. Every figure is the median of --reps repetitions, the
single- and two-thread runs alternating so that machine noise hits both alike.
bench/threads.py runs it (make -C bench threads) and writes its table to
results-threads.md.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import statistics
import threading
import time
from pathlib import Path

from data import DIMS, MODEL, Edges, K, Texts, embeddings_and_queries
from peers.store import ingest_nodes
from report import Row

import _ostrel

NAME = "threads"
SETUP = None
TITLE = "Threads benchmark"


def build_store(a):
    """The store and the query vectors. A store committed by an earlier run with
    the same sizes is loaded instead of built again (--rebuild forces a build)."""
    emb, queries = embeddings_and_queries(a.nodes, a.queries)
    queries = queries.tolist()
    path = Path(a.data) / "threads-store"
    sizes = Path(a.data) / "threads-store.json"
    wanted = json.dumps({"nodes": a.nodes, "edges": a.edges})
    store = _ostrel.Store(str(path), DIMS, MODEL)
    t0 = time.perf_counter()
    if not a.rebuild and path.exists() and sizes.exists() and sizes.read_text() == wanted:
        try:
            store.initialize()
            print(f"loaded the store of an earlier run in {time.perf_counter() - t0:.0f} s", flush=True)
            return store, queries
        except RuntimeError as exc:  # written by another version of the module
            print(f"cannot load the kept store ({exc}): building it again", flush=True)
            store = _ostrel.Store(str(path), DIMS, MODEL)
    shutil.rmtree(path, ignore_errors=True)
    sizes.unlink(missing_ok=True)
    ingest_nodes(store, Texts(), emb, a.nodes)
    edges = Edges(a.nodes, a.edges)
    for e in range(len(edges)):
        f, g, ts = edges.attrs[e]
        store.upsert_edge(edges.src[e], edges.dst[e], edges.type[e], f, g, ts)
    store.begin_transaction()
    store.commit()
    sizes.write_text(wanted)
    print(f"built {a.nodes} nodes, {a.edges} edges in {time.perf_counter() - t0:.0f} s", flush=True)
    return store, queries


def search_qps(store, queries, threads):
    """(queries per second, processor cores busy on average) with `threads`
    threads each running every query. The second figure tells a store that
    serialises its searches (about 1 core) from a machine that is busy with
    other work (less than 2 cores with no lock in the way)."""
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        for q in queries:
            store.vector_search(q, K)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    t0, c0 = time.perf_counter(), time.process_time()
    for t in pool:
        t.join()
    wall = time.perf_counter() - t0
    return threads * len(queries) / wall, (time.process_time() - c0) / wall


def hashing_rate(threads, seconds=2.0):
    """(SHA-256 digests of 1 MB per second, cores busy) of `threads` threads.
    hashlib releases the interpreter lock while it hashes and the threads share
    nothing: the most two threads can gain on this machine at this moment,
    measured beside the searches."""
    data = os.urandom(1 << 20)
    count = [0] * threads
    stop = time.perf_counter() + seconds

    def work(slot):
        while time.perf_counter() < stop:
            hashlib.sha256(data).digest()
            count[slot] += 1

    pool = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    t0, c0 = time.perf_counter(), time.process_time()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    wall = time.perf_counter() - t0
    return sum(count) / wall, (time.process_time() - c0) / wall


class Heartbeat(threading.Thread):
    def __init__(self, interval):
        super().__init__(daemon=True)
        self.interval = interval
        self.times = []
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            time.sleep(self.interval)
            self.times.append(time.perf_counter())

    def rate(self, start, end):
        return sum(1 for t in self.times if start <= t < end) / (end - start)


def heartbeat_rates(call, interval, idle_s):
    """(idle rate, rate during call, call seconds) of one heartbeat thread."""
    beat = Heartbeat(interval)
    beat.start()
    time.sleep(0.05)
    i0 = time.perf_counter()
    time.sleep(idle_s)
    i1 = time.perf_counter()
    call()
    c1 = time.perf_counter()
    beat.halt.set()
    beat.join()
    return beat.rate(i0, i1), beat.rate(i1, c1), c1 - i1


def measure(_, a):
    """Search rates of one and two threads (with the hashing control beside
    each, the two orders alternating by repetition) and the heartbeat's rates
    during commit and initialize."""
    store, queries = build_store(a)
    search_qps(store, queries[:50], 1)  # warm up

    one, two, mm_one, mm_two = [], [], [], []
    for r in range(a.reps):
        order = ((1, one, mm_one), (2, two, mm_two))
        for threads, out, control in order if r % 2 == 0 else order[::-1]:
            out.append(search_qps(store, queries, threads))
            control.append(hashing_rate(threads))

    def medians(runs):
        return [statistics.median(q for q, _ in runs), statistics.median(c for _, c in runs)]

    def commit():
        store.begin_transaction()
        store.commit()

    beats = {}
    for name, call in (("commit", commit), ("initialize", store.initialize)):
        runs = [heartbeat_rates(call, a.interval, 1.0) for _ in range(a.reps)]
        beats[name] = [statistics.median(x) for x in zip(*runs, strict=False)]
    return {
        "queries": len(queries),
        "search": {"1": medians(one), "2": medians(two)},  # [queries per second, cores busy]
        "hashing": {"1": medians(mm_one), "2": medians(mm_two)},  # [digests per second, cores busy]
        "heartbeat": beats,  # per call: [idle ticks/s, ticks/s during the call, call seconds]
    }


def rows(f, a):
    (qps1, cores1), (qps2, cores2) = f["search"]["1"], f["search"]["2"]
    (mm1, mm_cores1), (mm2, mm_cores2) = f["hashing"]["1"], f["hashing"]["2"]
    out = [
        Row(
            "A search",
            f"queries/s, 1 thread ({f['queries']} queries, k={K}; {cores1:.2f} cores busy)",
            f"{qps1:.0f}",
        ),
        Row(
            "A search",
            f"queries/s, 2 threads on the same store ({cores2:.2f} cores busy)",
            f"{qps2:.0f}",
            ratio=qps2 / qps1,
            target="two searching threads",
        ),
        Row(
            "A control",
            f"SHA-256 of 1 MB per s, 2 threads vs 1 ({mm_cores2:.2f} vs {mm_cores1:.2f} cores busy)",
            f"{mm2:.0f} vs {mm1:.0f}",
            ratio=mm2 / mm1,
        ),
        Row(
            "A search",
            "2-thread gain of the searches ÷ that of the control",
            "",
            ratio=(qps2 / qps1) / (mm2 / mm1),
        ),
    ]
    for name, (idle, during, secs) in f["heartbeat"].items():
        out.append(
            Row(
                "B heartbeat",
                f"ticks/s during {name} ({secs:.2f} s) vs idle ({idle:.0f}/s)",
                f"{during:.0f}",
                ratio=during / idle,
                target="heartbeat",
            )
        )
    return out


def intro(f, a, elapsed):
    return (
        f"Run of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} CPU(s), total {elapsed:.0f} s; "
        f"store of {a.nodes} nodes × {DIMS} dims and {a.edges} edges; medians of {a.reps} repetitions. "
        f"Heartbeat: a thread sleeping {a.interval * 1e3:g} ms per tick; idle = the main thread sleeping "
        "for 1 s just before the call. Cores busy: processor time of the process over wall time "
        "(2 threads that never wait for each other on an otherwise idle 2-core machine: about 2). "
        "Linux's autogroup scheduling gives each session an equal share of the processors, so on a "
        "machine shared with other busy sessions the run gets less than that whatever its thread "
        "count, and neither ratio can reach its target: read the cores busy and the hashing control "
        "first."
    )
