"""Workload 2: search. Recall@10 against NumPy brute force and latency per
query, k=10, with and without the node-type filter (content nodes, a third),
one query per call, on the indexes workload 1 built last (built here when it
did not run)."""

from __future__ import annotations

import time

from data import EF, K
from measure import median, recall
from report import Row, fmt_time

from workloads.setups import VectorSetup

NAME = "search"
SETUP = VectorSetup
W = "2 search"


def timed_searches(peer, queries, filtered):
    """(seconds, keys found per query) of one pass over the queries."""
    results = []
    t0 = time.perf_counter()
    for q in queries:
        results.append(peer.search(q, K, filtered))
    elapsed = time.perf_counter() - t0
    return elapsed, [peer.keys(r) for r in results]


def search_figures(s, peer, reps):
    """Latency per query and recall of one peer; plain and filtered passes
    alternate so that machine noise hits both alike."""
    s.built(peer).prepare(EF, s.allowed)
    queries = peer.queries(s.queries)
    plain, filtered = [], []
    for _ in range(reps):
        plain.append(timed_searches(peer, queries, False))
        if peer.filters:
            filtered.append(timed_searches(peer, queries, True))
    n = len(queries)
    out = {"search_s": median([t for t, _ in plain]) / n, "recall": recall(plain[-1][1], s.exact, K)}
    if peer.filters:
        found = filtered[-1][1]
        out["search_filter_s"] = median([t for t, _ in filtered]) / n
        out["recall_filter"] = recall(found, s.exact_filtered, K)
        out["filter_types_ok"] = bool(all(s.allowed[key] for keys in found for key in keys))
    peer.close()  # its memory is freed before the next peer searches
    return out


def measure(s, a):
    if s.native.keys is None:  # workload 1 did not run: one native build that searches
        s.native.ingest(search_reps=a.reps)
    n = len(s.queries)
    return {
        "queries": n,
        "native": {"search_s": median(s.native.search_s) / n, "recall": recall(s.native.keys, s.exact, K)},
        "ostrel": search_figures(s, s.store, a.reps),
        "peers": s.peers.figures(lambda p: search_figures(s, p, a.reps)),
    }


def rows(f, a):
    o, nat = f["ostrel"], f["native"]
    out = [
        Row(W, "recall@10, no filter", f"{o['recall']:.3f}", "target", target="recall", judged=o["recall"]),
        Row(
            W,
            "recall@10, type filter (1/3)",
            f"{o['recall_filter']:.3f}",
            "target",
            target="recall, type filter",
            judged=o["recall_filter"],
        ),
        Row(
            W,
            "latency/query k=10",
            fmt_time(o["search_s"]),
            "native USearch (C++)",
            f"{fmt_time(nat['search_s'])} (recall {nat['recall']:.3f})",
            o["search_s"] / nat["search_s"],
            chart="search / native",
        ),
    ]
    for p in f["peers"]:
        if "unavailable" in p:
            continue  # workload 1 says why
        label = p["label"]
        out.append(
            Row(
                W,
                "latency/query k=10",
                fmt_time(o["search_s"]),
                f"{label} ef={EF}",
                f"{fmt_time(p['search_s'])} (recall {p['recall']:.3f})",
                o["search_s"] / p["search_s"],
                "search / hnswlib" if p["key"] == "hnswlib" else None,
                chart=f"search / {label}",
            )
        )
        if "search_filter_s" in p:
            out.append(
                Row(
                    W,
                    "latency/query k=10, filter",
                    fmt_time(o["search_filter_s"]),
                    f"{label} ef={EF}",
                    f"{fmt_time(p['search_filter_s'])} (recall {p['recall_filter']:.3f})",
                    o["search_filter_s"] / p["search_filter_s"],
                    "filtered search / faiss" if p["key"] == "faiss" else None,
                    chart=f"filtered search / {label}",
                )
            )
    return out


def notes(f, a):
    return [
        (
            "Every peer is given each query as a float32 NumPy row (FAISS as a 1 x 384 matrix). "
            "hnswlib's filter is a Python callable, FAISS's an IDSelectorBitmap. Recall is against NumPy brute "
            "force over all nodes (filter: over content nodes only)."
        )
    ]
