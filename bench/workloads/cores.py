"""Workload 9: every core. The store against hnswlib and FAISS in one process,
the peers taking turns within every repetition: insertion and search on one
thread; a batch ingest (one upsert_nodes call; add_items(num_threads=N); FAISS
add on N OpenMP threads) and 1 000 queries in one call on all the CPUs the
process may use and on 2; each with its recall@10. Then the hard case: i.i.d.
random 384-d vectors, where HNSW finds far less of the exact top 10, built on
one thread by the store, USearch's own wheel, the same USearch headers driven
from C++ (native/ingest.cc), hnswlib and FAISS; and what the store finds when
a caller asks for more hits than it keeps (the walk's expansion is
max(64, k)).

Alone: `python -m workloads.cores` (make -C bench cores) rewrites only this
section of results.md (or --results); pin it with taskset to compare thread
counts on a machine others share."""

from __future__ import annotations

import argparse
import gc
import json
import os
import shutil
import sys
import time
from pathlib import Path

import numpy as np
import report
from data import DIMS, EF, MODEL, K, embeddings_and_queries, write_matrix
from measure import exact_topk, median, recall
from peers import unavailable_reason
from peers.native import read_keys, run_json
from report import Row, Section, fmt_time

import _ostrel

NAME = "cores"
SETUP = None
W = "9 every core"
SECTION = Section(
    marker="workload 9",
    title="Workload 9, every core",
    prose=(
        "One process, the store, hnswlib 0.8 and FAISS HNSWFlat taking turns in every repetition (M=16, "
        "ef_construction=128, ef=64; clustered 384-d data as in the main table). The store's records carry an "
        "id, a type and the embedding only, built before the clock starts; its batches are one upsert_nodes "
        "call and one vector_search call of the 1 000 queries as a float32 matrix (answers: lists of "
        "(id, score)); the peers' are one add_items / add call and one knn_query / search call (answers: "
        "arrays). One thread: OSTREL_THREADS=1, num_threads=1, omp_set_num_threads(1). N = the CPUs this "
        "process may use. Median (min) of the repetitions. The random-data rows are built on one thread, "
        "recall@10 against NumPy's exact answer."
    ),
    chart="ratios-cores.png",
    chart_alt="workload 9 ratios",
)


def ids_to_rows(answer):
    return [int(i[1:]) for i, _ in answer]


class Store:
    label = "ostrel"

    def __init__(self, directory):
        self.directory = Path(directory)
        self.store = None
        self.builds = 0

    def build(self, vectors, threads):
        self.close()
        path = self.directory / f"w9-store-{self.builds}"
        self.builds += 1
        shutil.rmtree(path, ignore_errors=True)
        self.store = _ostrel.Store(str(path), DIMS, MODEL)
        records = []
        for i, row in enumerate(vectors):
            n = _ostrel.NodeData()
            n.id = f"n{i}"
            n.type = i % 3
            n.embedding = row
            records.append(n)
        with threads_set(threads):
            t0 = time.perf_counter()
            self.store.upsert_nodes(records)
            return time.perf_counter() - t0

    def search(self, queries, threads, k=K):
        with threads_set(threads):
            t0 = time.perf_counter()
            answers = self.store.vector_search(queries, k)
            elapsed = time.perf_counter() - t0
        return elapsed, [ids_to_rows(a)[:K] for a in answers]

    def close(self):
        self.store = None
        gc.collect()


class threads_set:
    """OSTREL_THREADS=threads for the block."""

    def __init__(self, threads):
        self.threads = threads

    def __enter__(self):
        self.previous = os.environ.get("OSTREL_THREADS")
        os.environ["OSTREL_THREADS"] = str(self.threads)

    def __exit__(self, *exc):
        if self.previous is None:
            del os.environ["OSTREL_THREADS"]
        else:
            os.environ["OSTREL_THREADS"] = self.previous


class Hnswlib:
    label = "hnswlib"

    def build(self, vectors, threads):
        import hnswlib

        self.index = hnswlib.Index(space="cosine", dim=DIMS)
        self.index.init_index(max_elements=len(vectors), M=16, ef_construction=128, random_seed=100)
        t0 = time.perf_counter()
        self.index.add_items(vectors, np.arange(len(vectors)), num_threads=threads)
        elapsed = time.perf_counter() - t0
        self.index.set_ef(EF)
        return elapsed

    def search(self, queries, threads):
        t0 = time.perf_counter()
        labels, _ = self.index.knn_query(queries, k=K, num_threads=threads)
        return time.perf_counter() - t0, labels.tolist()

    def close(self):
        self.index = None


class Faiss:
    label = "FAISS"

    def build(self, vectors, threads):
        import faiss

        faiss.omp_set_num_threads(threads)
        self.index = faiss.IndexHNSWFlat(DIMS, 16, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = 128
        t0 = time.perf_counter()
        self.index.add(vectors)
        elapsed = time.perf_counter() - t0
        self.index.hnsw.efSearch = EF
        return elapsed

    def search(self, queries, threads):
        import faiss

        faiss.omp_set_num_threads(threads)
        t0 = time.perf_counter()
        _, labels = self.index.search(queries, K)
        return time.perf_counter() - t0, labels.tolist()

    def close(self):
        self.index = None


class UsearchWheel:
    label = "usearch wheel"

    def build(self, vectors, threads):
        from usearch.index import Index

        self.index = Index(
            ndim=DIMS, metric="cos", dtype="f32", connectivity=16, expansion_add=128, expansion_search=EF
        )
        t0 = time.perf_counter()
        self.index.add(np.arange(len(vectors)), vectors, threads=threads)
        return time.perf_counter() - t0

    def search(self, queries, threads):
        t0 = time.perf_counter()
        found = self.index.search(queries, K, threads=threads)
        return time.perf_counter() - t0, found.keys.tolist()

    def close(self):
        self.index = None


def available(peers):
    """The peers whose package imports, and (label, why) for the others."""
    kept, missing = [], []
    for peer, module, package in peers:
        why = unavailable_reason(module, package)
        if why:
            missing.append((peer.label, why))
        else:
            kept.append(peer)
    return kept, missing


def spread(values):
    return {"median": median(values), "min": min(values)}


def rounds(peers, vectors, queries, exact, build_threads, search_threads, reps):
    """Per peer: build and search seconds of every repetition (the peers in
    turn within each) and the recall of its last build."""
    out = {p.label: {"build_s": [], "search_s": []} for p in peers}
    for _ in range(reps):
        for p in peers:
            out[p.label]["build_s"].append(p.build(vectors, build_threads))
            seconds, found = p.search(queries, search_threads)
            # A second pass on the same index: the first may pay for caches the
            # build left cold.
            seconds = min(seconds, p.search(queries, search_threads)[0])
            out[p.label]["search_s"].append(seconds)
            out[p.label]["recall"] = recall(found, exact, K)
            p.close()
    return {
        label: {"build": spread(f["build_s"]), "search": spread(f["search_s"]), "recall": f["recall"]}
        for label, f in out.items()
    }


def random_vectors(count, queries, seed=13):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(count + queries, DIMS)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x[:count], x[count:]


def hard_case(a, data, store):
    """Recall@10 of one-thread builds of i.i.d. random vectors, and of the store
    asked for more hits than it keeps."""
    vectors, queries = random_vectors(a.random_nodes, a.queries)
    exact = exact_topk(queries, vectors, K)
    out = {"nodes": len(vectors), "peers": {}}
    peers, out["missing"] = available(
        [
            (UsearchWheel(), "usearch.index", "usearch"),
            (Hnswlib(), "hnswlib", "hnswlib"),
            (Faiss(), "faiss", "faiss-cpu"),
        ]
    )
    build = store.build(vectors, 1)
    out["ostrel"] = {"build_s": build, "by_k": {}}
    for k in (K, 96, 128, 256):
        t, found = store.search(queries, 1, k)
        t = min(t, store.search(queries, 1, k)[0])
        out["ostrel"]["by_k"][str(k)] = {"search_s": t, "recall": recall(found, exact, K)}
    store.close()
    for p in peers:
        b = p.build(vectors, 1)
        t, found = p.search(queries, 1)
        out["peers"][p.label] = {"build_s": b, "search_s": t, "recall": recall(found, exact, K)}
        p.close()
    program = Path(a.bin) / "bench_ingest"
    if program.exists():
        write_matrix(data / "w9_random.bin", vectors)
        write_matrix(data / "w9_random_queries.bin", queries)
        native = run_json(
            program, data / "w9_random.bin", data / "w9_random_queries.bin", 1, 1, K, data / "w9.keys"
        )
        out["native"] = {
            "build_s": native["ingest_s"][0],
            "search_s": native["search_s"][0],
            "recall": recall(read_keys(data / "w9.keys"), exact, K),
        }
    return out


def measure(setup, a):
    data = Path(a.data)
    data.mkdir(parents=True, exist_ok=True)
    cpus = len(os.sched_getaffinity(0))
    store = Store(data)
    peers, missing = available([(Hnswlib(), "hnswlib", "hnswlib"), (Faiss(), "faiss", "faiss-cpu")])
    everyone = [store, *peers]
    vectors, queries = embeddings_and_queries(max(a.nodes, a.cores_nodes), a.queries)
    small, big = vectors[: a.nodes], vectors[: a.cores_nodes]
    f = {
        "cpus": cpus,
        "nodes": len(small),
        "batch_nodes": len(big),
        "queries": len(queries),
        "missing": missing,
    }
    f["one"] = rounds(everyone, small, queries, exact_topk(queries, small, K), 1, 1, a.reps)
    exact_big = exact_topk(queries, big, K)
    f["threads"] = {}
    for threads in sorted({cpus, min(2, cpus)}, reverse=True):
        f["threads"][threads] = rounds(everyone, big, queries, exact_big, threads, threads, a.reps)
    f["hard"] = hard_case(a, data, store)
    return f


def ingest_target(where, peer):
    if where != "one thread":
        return "batch ingest / peer"
    return "insert one thread / hnswlib" if peer == "hnswlib" else None


def timing(s, per=1):
    return f"{fmt_time(s['median'] / per)} ({fmt_time(s['min'] / per)})"


def rows(f, a):
    out = []
    n, nb, nq = f["nodes"], f["batch_nodes"], f["queries"]
    cases = [("one thread", f["one"], n)] + [
        (f"{t} threads{' (all CPUs)' if int(t) == f['cpus'] else ''}", r, nb) for t, r in f["threads"].items()
    ]
    for where, r, size in cases:
        o = r["ostrel"]
        for p, pf in r.items():
            if p == "ostrel":
                continue
            out.append(
                Row(
                    W,
                    f"ingest of {size} nodes, {where}, time per node",
                    f"{timing(o['build'], size)} (recall {o['recall']:.3f})",
                    p,
                    f"{timing(pf['build'], size)} (recall {pf['recall']:.3f})",
                    o["build"]["median"] / pf["build"]["median"],
                    ingest_target(where, p),
                    chart=f"ingest {where} / {p}",
                )
            )
            out.append(
                Row(
                    W,
                    f"{nq} queries in one call, {where}, over {size} nodes",
                    timing(o["search"]),
                    p,
                    timing(pf["search"]),
                    o["search"]["median"] / pf["search"]["median"],
                    None if where == "one thread" else "batch search / peer",
                    chart=f"batch search {where} / {p}",
                    chart_limit=1.0,
                )
            )
    h = f["hard"]
    ours = h["ostrel"]["by_k"]
    for label, pf in [
        *h["peers"].items(),
        *([("native USearch (C++)", h["native"])] if "native" in h else []),
    ]:
        out.append(
            Row(
                W,
                f"random 384-d, {h['nodes']} nodes, one thread: recall@10 at ef={EF} "
                "(build time per node; search time per query)",
                f"{ours[str(K)]['recall']:.3f} ({fmt_time(h['ostrel']['build_s'] / h['nodes'])}; "
                f"{fmt_time(ours[str(K)]['search_s'] / nq)})",
                label,
                f"{pf['recall']:.3f} ({fmt_time(pf['build_s'] / h['nodes'])}; {fmt_time(pf['search_s'] / nq)})",
            )
        )
    for k, r in ours.items():
        out.append(
            Row(
                W,
                f"random 384-d: the store asked for k={k}, first 10 kept (expansion {max(EF, int(k))}): recall@10, "
                f"search time per query",
                f"{r['recall']:.3f}, {fmt_time(r['search_s'] / nq)}",
            )
        )
    for label, why in f["missing"] + h["missing"]:
        out.append(Row(W, "peer", "", label, f"unavailable ({why})"))
    return out


def main():
    here = Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(here / ".data" / "bin"))
    ap.add_argument("--data", default=str(here / ".data"))
    ap.add_argument("--results", default=str(here / "results.md"))
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--nodes", type=int, default=50_000, help="one-thread rows")
    ap.add_argument("--cores-nodes", type=int, default=100_000, help="batch rows")
    ap.add_argument("--random-nodes", type=int, default=50_000, help="random-data rows")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--figures", help="no measuring: the section from the JSON a run left in --data")
    a = ap.parse_args()
    saved = Path(a.data) / "cores.json"
    if a.figures:
        figures = json.loads(Path(a.figures).read_text())
    else:
        figures = json.loads(json.dumps(measure(None, a)))  # keys as a full run's JSON has them
        saved.write_text(json.dumps(figures, indent=1))
    report.write_section(Path(a.results), sys.modules[__name__], figures, a)


if __name__ == "__main__":
    main()
