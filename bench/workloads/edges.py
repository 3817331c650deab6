"""Workload 3: edge ingest. Every edge through the API, one call each, into a
fresh graph holding every node each repetition: the store (upsert_edge, nodes
without embeddings), NetworkX (DiGraph.add_edge with the same attributes) and
Kùzu (per-edge parameterised CREATE in one transaction, first edges only)."""

from __future__ import annotations

from measure import median
from report import Row, fmt_time
from targets import TARGETS

from workloads.setups import GraphSetup

NAME = "edges"
SETUP = GraphSetup
W = "3 edge ingest"


def edge_figures(peer, total, reps):
    count = min(total, peer.edge_limit or total)
    times = []
    for r in range(reps):
        peer.fresh(r)
        times.append(peer.add_edges(count))
    if count < total:
        peer.close()  # a partial graph serves nothing after this
    return {"edge_label": peer.edge_label, "edges": count, "per_edge_s": median(times) / count}


def measure(s, a):
    total = len(s.graph.edges)
    return {
        "nodes": s.graph.nodes,
        "edges": total,
        "full_store_per_edge_s": s.built["edges_s"],
        "ostrel": edge_figures(s.light, total, a.reps),
        "peers": s.peers.figures(lambda p: edge_figures(p, total, a.reps)),
    }


def rows(f, a):
    ours = f["ostrel"]["per_edge_s"]
    out = []
    for p in f["peers"]:
        target = f"edges / {p['key']}"
        if "unavailable" in p:
            out.append(
                Row(W, "time per edge", fmt_time(ours), p["label"], f"unavailable ({p['unavailable']})")
            )
            continue
        if p["edges"] < f["edges"]:
            what = f"time per edge ({p['label']}: first {p['edges']} edges)"
        else:
            what = f"time per edge ({f['edges']} edges, {f['nodes']} nodes)"
        out.append(
            Row(
                W,
                what,
                fmt_time(ours),
                p["edge_label"],
                fmt_time(p["per_edge_s"]),
                ours / p["per_edge_s"],
                target if target in TARGETS else None,
                chart=target,
            )
        )
    return out
