"""A seeded sequence of edits for journal tests, with everything a caller can
observe of a store as one comparable value. The same numbers give the same
edits in every process, so a child that commits them and a parent that
checks what it loads agree on what version v holds."""

import random
import struct

import _ostrel
from support import FIELD_NAMES, node

DIM = 8
MODEL = "journal-model"
QUERIES = [[((q * 7 + k * 3) % 11) / 5.0 - 1.0 for k in range(DIM)] for q in range(4)]


def vector(rng):
    # Values a 32-bit float holds exactly, and some it does not.
    return [
        round(rng.uniform(-1, 1), 3)
        if rng.random() < 0.2
        else struct.unpack("f", struct.pack("f", rng.uniform(-1, 1)))[0]
        for _ in range(DIM)
    ]


def edits(store, version, ids=40):
    """The edits of commit `version`: upserts one by one and in a batch, an
    edge, a deletion, a file's nodes replaced, registry rows, and reads in
    between that tidy the graph. Seeded by the version alone."""
    rng = random.Random(version)
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(ids)
        store.upsert_node(
            node(
                f"n{i}",
                type=i % 3,
                text=f"v{version} n{i}",
                source_file=f"f{i % 5}.py",
                embedding=vector(rng),
            )
        )
    if rng.random() < 0.5:
        batch = [
            node(
                f"n{rng.randrange(ids)}",
                type=2,
                body=f"batch {version}",
                source_file="b.py",
                embedding=vector(rng),
            )
            for _ in range(rng.randint(1, 5))
        ]
        store.upsert_nodes(batch)
    if rng.random() < 0.4:
        store.delete_node(f"n{rng.randrange(ids)}")
    if rng.random() < 0.2:
        store.delete_nodes_for_file(f"f{rng.randrange(5)}.py")
    if rng.random() < 0.3:
        store.vector_search(QUERIES[0], 3)  # tidies the graph between edits
    live = store.list_node_ids()
    if len(live) >= 2:
        a, b = rng.sample(live, 2)
        store.upsert_edge(a, b, rng.randrange(4), "e.py", f"sha{version}", version)
    store.record_indexed_file(f"f{version % 7}.py", f"sha{version}", version)
    store.record_indexed_file("version", str(version), version)


def commit_version(store, version):
    store.begin_transaction()
    edits(store, version)
    store.commit()


def state(store, searches=True):
    """Every node with every field, every edge, the registry, and (unless
    told not to) searches with their scores: what a caller can observe,
    exactly. Searches are approximate: two stores with the same contents but
    another history of edits may answer them differently."""
    ids = store.list_node_ids()
    nodes = {}
    for i in ids:
        n = store.get_node(i)
        nodes[i] = tuple(
            tuple(struct.pack("d", x) for x in getattr(n, f)) if f == "embedding" else getattr(n, f)
            for f in FIELD_NAMES
        )
    edges = {i: store.list_edges(i, _ostrel.DIRECTION_OUTGOING) for i in ids}
    searches = [store.vector_search(q, 10, t) for q in QUERIES for t in (None, 2)]
    return {
        "ids": ids,
        "nodes": nodes,
        "edges": edges,
        "files": store.list_indexed_files(),
        "search": searches,
    }


def version_of(store):
    """The version the store holds (0 when none was committed)."""
    sha = store.indexed_file_sha("version")
    return 0 if sha is None else int(sha)


def model_state(path, version):
    """The state of a default-mode store that committed versions 1..version,
    built afresh at `path`."""
    store = _ostrel.Store(str(path), DIM, MODEL)
    store.initialize()
    for v in range(1, version + 1):
        commit_version(store, v)
    return state(store, searches=False)
