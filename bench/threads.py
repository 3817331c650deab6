"""Threads on one store, measured against the same store used from one thread.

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
Prints a table and writes it to results-threads.md.

Run alone: make -C bench threads   (or .venv/bin/python bench/threads.py)
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import threading
import time
from pathlib import Path

import numpy as np

from run import CLUSTERS, DIMS, LATENT, MODEL, Texts, edge_attrs, ingest_nodes, make_edges, \
    make_embeddings

HERE = Path(__file__).resolve().parent
K = 10


def build_store(_ostrel, a):
    """The store and the query vectors. A store committed by an earlier run with
    the same sizes is loaded instead of built again (--rebuild forces a build)."""
    rng = np.random.default_rng(7)
    centers = rng.normal(size=(CLUSTERS, LATENT))
    projection = rng.normal(size=(LATENT, DIMS)) / np.sqrt(LATENT)
    emb = make_embeddings(rng, a.nodes, centers, projection)
    queries = make_embeddings(rng, a.queries, centers, projection).tolist()
    path = Path(a.data) / "threads-store"
    sizes = Path(a.data) / "threads-store.json"
    wanted = json.dumps({"nodes": a.nodes, "edges": a.edges})
    store = _ostrel.Store(str(path), DIMS, MODEL)
    t0 = time.perf_counter()
    if not a.rebuild and path.exists() and sizes.exists() and sizes.read_text() == wanted:
        try:
            store.initialize()
            print(f"loaded the store of an earlier run in {time.perf_counter() - t0:.0f} s",
                  flush=True)
            return store, queries
        except RuntimeError as exc:  # written by another version of the module
            print(f"cannot load the kept store ({exc}): building it again", flush=True)
            store = _ostrel.Store(str(path), DIMS, MODEL)
    shutil.rmtree(path, ignore_errors=True)
    sizes.unlink(missing_ok=True)
    ingest_nodes(_ostrel, store, Texts(), emb, a.nodes)
    src, dst, etype = make_edges(np.random.default_rng(5), a.nodes, a.edges)
    ids = [Texts.node_id(i) for i in range(a.nodes)]
    for e, (s, d, t) in enumerate(zip(src.tolist(), dst.tolist(), etype.tolist())):
        f, g, ts = edge_attrs(e)
        store.upsert_edge(ids[s], ids[d], t, f, g, ts)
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=str(HERE / ".data"))
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=500_000)
    ap.add_argument("--queries", type=int, default=1000, help="queries per thread and repetition")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--interval", type=float, default=0.001, help="heartbeat sleep, seconds")
    ap.add_argument("--rebuild", action="store_true", help="build the store even if one was kept")
    a = ap.parse_args()
    Path(a.data).mkdir(parents=True, exist_ok=True)
    import _ostrel

    start = time.perf_counter()
    store, queries = build_store(_ostrel, a)
    search_qps(store, queries[:50], 1)  # warm up

    one, two, mm_one, mm_two = [], [], [], []
    for r in range(a.reps):
        order = ((1, one, mm_one), (2, two, mm_two))
        for threads, out, control in (order if r % 2 == 0 else order[::-1]):
            out.append(search_qps(store, queries, threads))
            control.append(hashing_rate(threads))
    qps1, qps2, mm1, mm2 = (statistics.median(q for q, _ in runs) for runs in (one, two, mm_one, mm_two))
    cores1, cores2, mm_cores1, mm_cores2 = (statistics.median(c for _, c in runs)
                                            for runs in (one, two, mm_one, mm_two))

    def commit():
        store.begin_transaction()
        store.commit()

    beats = {}
    for name, call in (("commit", commit), ("initialize", store.initialize)):
        runs = [heartbeat_rates(call, a.interval, 1.0) for _ in range(a.reps)]
        beats[name] = tuple(statistics.median(x) for x in zip(*runs))

    rows = [("A search", f"queries/s, 1 thread ({a.queries} queries, k={K}; {cores1:.2f} cores busy)",
             f"{qps1:.0f}", "", "", ""),
            ("A search", f"queries/s, 2 threads on the same store ({cores2:.2f} cores busy)", f"{qps2:.0f}",
             f"{qps2 / qps1:.2f}×", "≥ 1.6×", "met" if qps2 / qps1 >= 1.6 else "MISSED"),
            ("A control", f"SHA-256 of 1 MB per s, 2 threads vs 1 ({mm_cores2:.2f} vs "
             f"{mm_cores1:.2f} cores busy)", f"{mm2:.0f} vs {mm1:.0f}", f"{mm2 / mm1:.2f}×", "", ""),
            ("A search", "2-thread gain of the searches ÷ that of the control", "",
             f"{(qps2 / qps1) / (mm2 / mm1):.2f}×", "", "")]
    for name, (idle, during, secs) in beats.items():
        ratio = during / idle
        rows.append(("B heartbeat", f"ticks/s during {name} ({secs:.2f} s) vs idle ({idle:.0f}/s)",
                     f"{during:.0f}", f"{ratio:.2f}×", "≥ 0.8×", "met" if ratio >= 0.8 else "MISSED"))
    head = ("Workload", "Measure", "Value", "Ratio", "Target", "Verdict")
    table = "\n".join(["| " + " | ".join(head) + " |", "|" + "---|" * len(head)] +
                      ["| " + " | ".join(r) + " |" for r in rows])
    elapsed = time.perf_counter() - start
    print(table)
    (HERE / "results-threads.md").write_text("\n".join([
        "# Threads benchmark", "",
        f"Run of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} CPU(s), total {elapsed:.0f} s; "
        f"store of {a.nodes} nodes × {DIMS} dims and {a.edges} edges; medians of {a.reps} repetitions. "
        f"Heartbeat: a thread sleeping {a.interval * 1e3:g} ms per tick; idle = the main thread sleeping "
        "for 1 s just before the call. Cores busy: processor time of the process over wall time "
        "(2 threads that never wait for each other on an otherwise idle 2-core machine: about 2). "
        "Linux's autogroup scheduling gives each session an equal share of the processors, so on a "
        "machine shared with other busy sessions the run gets less than that whatever its thread "
        "count, and neither ratio can reach its target: read the cores busy and the hashing control "
        "first.",
        "", table, ""]))
    print(f"\nwrote {HERE / 'results-threads.md'}; total {elapsed:.0f} s")


if __name__ == "__main__":
    main()
