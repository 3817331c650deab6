"""Workload 5: commit and initialize of the store holding every node and edge,
against writing+fsyncing and reading back the same number of bytes with plain
sequential I/O; the snapshot's size against the raw bytes of the data.

The setup's store is let go after the commits; initialize loads the snapshot
into a new store each repetition, and the last of them becomes the setup's
store, so that a workload after this one finds the same nodes and edges."""

from __future__ import annotations

import gc

from measure import median, timed
from peers.plain_io import write_and_read
from peers.store import open_store
from report import Row, fmt_time

from workloads.setups import GraphSetup

NAME = "snapshot"
SETUP = GraphSetup
W = "5 snapshot"


def measure(s, a):
    store = s.store.store
    commits = []
    for _ in range(a.reps):
        store.begin_transaction()
        commits.append(timed(store.commit))
    files = {p.name: p.stat().st_size for p in s.path.iterdir()}
    size = sum(files.values())
    store = loaded = None
    s.store.close()
    inits = []
    last_id = s.graph.edges.node_ids[-1]
    for _ in range(a.reps):
        loaded = None
        gc.collect()
        loaded = open_store(s.path)
        inits.append(timed(loaded.initialize))
        reload_ok = (
            loaded.get_node(last_id) is not None
            and len(loaded.vector_search(s.graph.embeddings[0].tolist(), 3)) == 3
        )
    s.store.store = loaded
    writes, reads = write_and_read(s.graph.directory / "plain-io", size, a.reps)
    g = s.graph
    return {
        "nodes": g.nodes,
        "edges": len(g.edges),
        "commit_s": median(commits),
        "initialize_s": median(inits),
        "write_s": median(writes),
        "read_s": median(reads),
        "bytes": size,
        "files": files,
        "raw_bytes": g.raw_node_bytes * g.nodes + g.raw_edge_bytes * len(g.edges),
        "reload_ok": reload_ok,
    }


def rows(f, a):
    mb = f["bytes"] / 1e6
    return [
        Row(
            W,
            f"commit ({f['nodes']} nodes, {f['edges']} edges, {mb:.0f} MB)",
            fmt_time(f["commit_s"]),
            "plain write+fsync",
            fmt_time(f["write_s"]),
            f["commit_s"] / f["write_s"],
            "commit / plain write",
            chart="commit / plain write",
        ),
        Row(
            W,
            "initialize (same snapshot)",
            fmt_time(f["initialize_s"]) + ("" if f["reload_ok"] else " (RELOAD CHECK FAILED)"),
            "plain read",
            fmt_time(f["read_s"]),
            f["initialize_s"] / f["read_s"],
            chart="initialize / plain read",
        ),
        Row(
            W,
            "size on disk",
            f"{mb:.1f} MB",
            "raw data",
            f"{f['raw_bytes'] / 1e6:.1f} MB",
            f["bytes"] / f["raw_bytes"],
            chart="snapshot size / raw",
        ),
    ]


def notes(f, a):
    return [
        (
            f"Snapshot files: {f['files']}. Plain-I/O limit: one file of the same size written in 8 MB blocks, "
            "fsync of file and directory, then read back (page cache, like initialize). Raw data: UTF-8 bytes of "
            "every string field, 14 bytes of scalars and 384×4 embedding bytes per node; both ids, the strings "
            "and 9 bytes of scalars per edge."
        ),
        (
            "The initialize row is a report: both sides run in this workload's process, whose read of the same "
            "bytes took from 50 to 250 ms in runs of the same code, as the memory the process gave back comes "
            "cheap or not. The 2× target is measured by `make -C bench physical` (results-physical.md): each side "
            "in a fresh process, thread CPU, against a read in C into a buffer allocated before."
        ),
    ]
