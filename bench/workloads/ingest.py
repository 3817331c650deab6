"""Workload 1: node ingest. The store upserts every node (fields and
embedding) one call each from Python; the native baseline drives the same
USearch configuration from C++; hnswlib, FAISS and the USearch wheel insert
one batch array. The native baseline and the store take turns, one
repetition each, so that machine noise hits both alike."""

from __future__ import annotations

from measure import median
from report import Row, fmt_time

from workloads.setups import VectorSetup

NAME = "ingest"
SETUP = VectorSetup
W = "1 node ingest"


def measure(s, a):
    ours = []
    for r in range(a.reps):
        # The native run of the last repetition also searches its index (workload 2).
        s.native.ingest(search_reps=a.reps if r + 1 == a.reps else 0)
        ours.append(s.store.build(s.vectors))
    return {
        "nodes": len(s.vectors),
        "ostrel": {"ingest_s": median(ours), "ingest_all_s": ours},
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
                    chart=f"ingest / {p['label']}",
                )
            )
    return out


def notes(f, a):
    return [
        (
            "ostrel ingest times build each NodeData and upsert it from Python; hnswlib, FAISS and the USearch "
            "wheel ingest one batch array. hnswlib (built from source), FAISS and the USearch wheel use SIMD "
            "distance kernels; ostrel and the native baseline use USearch's plain cosine loop."
        )
    ]
