"""Workload 6: resident memory per node and per edge of the setup's store
(its growth over the ingest of the nodes, then of the edges with the
adjacency built, in a process that had built nothing before) against the raw
bytes of the data."""

from __future__ import annotations

from report import Row

from workloads.setups import GraphSetup

NAME = "memory"
SETUP = GraphSetup
W = "6 memory"


def measure(s, a):
    b = s.built
    return {
        "rss_per_node": b["rss_per_node"],
        "raw_per_node": s.graph.raw_node_bytes,
        "rss_per_edge": b["rss_per_edge"],
        "raw_per_edge": s.graph.raw_edge_bytes,
        "build_s": b["build_s"],
    }


def rows(f, a):
    return [
        Row(
            W,
            "RSS per node after node ingest",
            f"{f['rss_per_node']:.0f} B",
            "raw bytes per node",
            f"{f['raw_per_node']:.0f} B",
            f["rss_per_node"] / f["raw_per_node"],
            chart="RSS / raw (node)",
        ),
        Row(
            W,
            "RSS per edge after edge ingest",
            f"{f['rss_per_edge']:.0f} B",
            "raw bytes per edge",
            f"{f['raw_per_edge']:.0f} B",
            f["rss_per_edge"] / f["raw_per_edge"],
            chart="RSS / raw (edge)",
        ),
    ]


def notes(f, a):
    return ["RSS per node: resident growth of a fresh process over the ingest of the workload-5 nodes."]
