"""Workload 4: neighbour calls (out or in, half of them with an edge type),
each returning the neighbours' node records: the store holding every node
with its embedding, the same calls on the edge workload's store (nodes
without embeddings), NetworkX and Kùzu (first calls only). Every peer's
records are checked against the store's."""

from __future__ import annotations

import numpy as np
from measure import median
from report import Row, fmt_time
from targets import TARGETS

from workloads.setups import GraphSetup

NAME = "neighbours"
SETUP = GraphSetup
W = "4 neighbours"


def timed_calls(peer, calls, count, reps):
    """(seconds per call, the records of the last repetition)."""
    runs = [peer.neighbours(calls, count) for _ in range(reps)]
    return median([t for t, _ in runs]) / count, runs[-1][1]


def measure(s, a):
    calls = s.calls
    total = len(calls)
    per_call, ours = timed_calls(s.store, calls, total, a.reps)
    expected = [sorted(s.store.ids(records)) for records in ours]
    # The same calls on a store whose nodes have no embedding: each returned
    # record then lacks the 3 KB copy of 384 doubles, which isolates that cost.
    s.light.ready_for_neighbours()
    light_per_call, _ = timed_calls(s.light, calls, total, a.reps)
    s.light.close()

    def peer_figures(peer):
        count = min(total, peer.call_limit or total)
        peer.ready_for_neighbours()
        per_call, got = timed_calls(peer, calls, count, a.reps)
        peer.close()
        agree = all(sorted(peer.ids(records)) == expected[i] for i, records in enumerate(got))
        return {
            "neighbour_label": peer.neighbour_label,
            "calls": count,
            "per_call_s": per_call,
            "agree": agree,
        }

    return {
        "calls": total,
        "mean_records": float(np.mean([len(records) for records in ours])),
        "ostrel": {"per_call_s": per_call},
        "ostrel_without_embeddings": {"per_call_s": light_per_call},
        "peers": s.peers.figures(peer_figures),
    }


def rows(f, a):
    ours = f["ostrel"]["per_call_s"]
    light = f["ostrel_without_embeddings"]["per_call_s"]
    every_call = f"time per call ({f['calls']} calls, {f['mean_records']:.1f} records avg)"
    out = []
    light_shown = False  # the store without embeddings, beside the first peer that answered every call
    for p in f["peers"]:
        target = f"neighbours / {p['key']}"
        if "unavailable" in p:
            out.append(Row(W, every_call, fmt_time(ours), p["label"], f"unavailable ({p['unavailable']})"))
            continue
        partial = p["calls"] < f["calls"]
        what = f"time per call ({p['label']}: first {p['calls']} calls)" if partial else every_call
        theirs = fmt_time(p["per_call_s"]) + ("" if p["agree"] else " (RECORDS DIFFER)")
        out.append(
            Row(
                W,
                what,
                fmt_time(ours),
                p["neighbour_label"],
                theirs,
                ours / p["per_call_s"],
                target if target in TARGETS else None,
                chart=target,
            )
        )
        if not partial and not light_shown:
            light_shown = True
            out.append(
                Row(
                    W,
                    "same calls, nodes stored without embeddings",
                    fmt_time(light),
                    p["neighbour_label"],
                    fmt_time(p["per_call_s"]),
                    light / p["per_call_s"],
                    chart=f"neighbours (no embeddings) / {p['key']}",
                )
            )
    return out


def notes(f, a):
    return [
        (
            "Neighbour records: ostrel returns NodeData copies (with embeddings); NetworkX returns its node "
            "attribute dicts by reference; Kùzu returns every node column except the embedding. The row "
            "'nodes stored without embeddings' repeats the calls on a workload-3 store whose nodes have no "
            "embedding, which shows what the by-value copy of 384 doubles per record costs."
        )
    ]
