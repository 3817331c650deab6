"""Workload 1: node ingest. The store upserts every node (fields and
embedding) one call each from Python; the native baseline drives the same
USearch configuration from C++; hnswlib, FAISS and the USearch wheel insert
one batch array. The native baseline and the store take turns, one
repetition each, so that machine noise hits both alike. Then the same nodes
through one upsert_nodes call, on two threads and on one (OSTREL_THREADS),
in turns."""

from __future__ import annotations

from measure import median
from report import Row, fmt_time

from workloads.setups import VectorSetup

NAME = "ingest"
SETUP = VectorSetup
W = "1 node ingest"


def measure(s, a):
    batch = {1: [], 2: []}
    for _ in range(a.reps):
        for threads in (2, 1):
            batch[threads].append(s.store.build_batch(s.vectors, threads))
    ours = []
    for r in range(a.reps):
        # The native run of the last repetition also searches its index (workload 2).
        s.native.ingest(search_reps=a.reps if r + 1 == a.reps else 0)
        ours.append(s.store.build(s.vectors))
    return {
        "nodes": len(s.vectors),
        "ostrel": {
            "ingest_s": median(ours),
            "ingest_all_s": ours,
            "batch_s": {t: median(v) for t, v in batch.items()},
            "batch_all_s": batch,
        },
        "native": {"ingest_s": median(s.native.ingest_s), "ingest_all_s": s.native.ingest_s},
        "peers": s.peers.figures(lambda p: {"ingest_s": median([p.build(s.vectors) for _ in range(a.reps)])}),
    }


def rows(f, a):
    n = f["nodes"]
    ours = f["ostrel"]["ingest_s"]
    per_node = f"time per node ({n} nodes)"
    native = f["native"]["ingest_s"]
    out = [
        Row(
            W,
            per_node,
            fmt_time(ours / n),
            "native USearch (C++)",
            fmt_time(native / n),
            ours / native,
            "ingest / native",
            chart="ingest / native",
        )
    ]
    for p in f["peers"]:
        if "unavailable" in p:
            out.append(
                Row(W, "time per node", fmt_time(ours / n), p["label"], f"unavailable ({p['unavailable']})")
            )
        else:
            out.append(
                Row(
                    W,
                    per_node,
                    fmt_time(ours / n),
                    p["label"],
                    fmt_time(p["ingest_s"] / n),
                    ours / p["ingest_s"],
                    "ingest / hnswlib" if p["key"] == "hnswlib" else None,
                    chart=f"ingest / {p['label']}",
                )
            )
    batch = {int(t): v for t, v in f["ostrel"].get("batch_s", {}).items()}
    if batch:
        two, one = batch[2], batch[1]
        for p in f["peers"]:
            if p["key"] == "hnswlib" and "unavailable" not in p:
                out.append(
                    Row(
                        W,
                        f"upsert_nodes of the same {n} nodes on 1 thread, time per node",
                        fmt_time(one / n),
                        "hnswlib (one batch array, 1 thread)",
                        fmt_time(p["ingest_s"] / n),
                        one / p["ingest_s"],
                        chart="upsert_nodes 1 thread / hnswlib",
                    )
                )
        out.append(
            Row(
                W,
                f"upsert_nodes of the same {n} nodes, time per node: 2 threads (ratio: speed-up)",
                fmt_time(two / n),
                "1 thread (OSTREL_THREADS=1)",
                fmt_time(one / n),
                one / two,
                "upsert_nodes 2 threads / 1",
            )
        )
    return out


def notes(f, a):
    return [
        (
            "ostrel ingest times build each NodeData and upsert it from Python; hnswlib, FAISS and the USearch "
            "wheel ingest one batch array. hnswlib (built from source), FAISS and the USearch wheel use SIMD "
            "distance kernels; the native baseline uses USearch's plain cosine loop, and ostrel computes that "
            "loop's bits for several pairs at once (SIMD lanes, each summing one pair in the plain order). "
            "The upsert_nodes row's ratio is a speed-up (1 thread ÷ 2 threads), not ostrel ÷ peer."
        )
    ]
