"""The store itself (_ostrel), as a vector peer (node ingest and search) and
as a graph peer (edges and neighbour calls)."""

from __future__ import annotations

import gc
import os
import shutil
import time

from data import DIMS, FILTER_TYPE, MODEL, Texts

import _ostrel
from peers import GraphPeer, VectorPeer


def make_node(texts, i, embedding=None):
    """Node i of the benchmark as a NodeData, with `embedding` (a list) if given."""
    f = texts.fields(i)
    n = _ostrel.NodeData()
    n.id = f["id"]
    n.type = f["type"]
    n.source_file = f["source_file"]
    n.git_sha = f["git_sha"]
    n.indexed_at = f["indexed_at"]
    n.embedding_model = f["embedding_model"]
    n.embedding_model_version = f["embedding_model_version"]
    if f["type"] == 0:
        n.text = f["text"]
    elif f["type"] == 1:
        n.value = f["value"]
    else:
        n.kind = 0
        n.symbol_name = f["symbol_name"]
        n.signature = f["signature"]
        n.docstring = f["docstring"]
        n.body = f["body"]
    if embedding is not None:
        n.embedding = embedding
    return n


def ingest_nodes(store, texts, emb, count, chunk=500):
    """Upserts nodes 0..count-1; returns seconds spent building and upserting nodes.

    Embeddings are turned into Python lists a chunk at a time outside the clock:
    a caller holds its model's output already, and converting all rows at once
    would cost gigabytes of float objects.
    """
    total = 0.0
    for start in range(0, count, chunk):
        rows = emb[start : min(count, start + chunk)].tolist() if emb is not None else None
        t0 = time.perf_counter()
        for j in range(start, min(count, start + chunk)):
            store.upsert_node(make_node(texts, j, rows[j - start] if rows else None))
        total += time.perf_counter() - t0
    return total


def open_store(path):
    return _ostrel.Store(str(path), DIMS, MODEL)


def new_store(path):
    """An empty store at `path` (whatever was there is removed)."""
    shutil.rmtree(path, ignore_errors=True)
    return open_store(path)


class StoreIndex(VectorPeer):
    """Nodes with their text fields and embeddings, upserted one call each from
    Python; searched with vector_search (the filter: content nodes only)."""

    key = label = "ostrel"

    def __init__(self, directory, texts):
        self.directory = directory
        self.texts = texts
        self.builds = 0
        self.index_of = {}

    def build(self, vectors):
        self.close()
        self.index = new_store(self.directory / f"w1-store-{self.builds}")
        self.builds += 1
        self.index_of = {Texts.node_id(i): i for i in range(len(vectors))}
        return ingest_nodes(self.index, self.texts, vectors, len(vectors))

    def build_batch(self, vectors, threads):
        """The same nodes through one upsert_nodes call on `threads` threads
        (OSTREL_THREADS); returns the seconds of that call alone."""
        self.close()
        self.index = new_store(self.directory / f"w1-store-{self.builds}")
        self.builds += 1
        self.index_of = {Texts.node_id(i): i for i in range(len(vectors))}
        records = []
        for start in range(0, len(vectors), 500):
            rows = vectors[start : start + 500].tolist()
            records += [make_node(self.texts, start + j, row) for j, row in enumerate(rows)]
        previous = os.environ.get("OSTREL_THREADS")
        os.environ["OSTREL_THREADS"] = str(threads)
        try:
            t0 = time.perf_counter()
            self.index.upsert_nodes(records)
            return time.perf_counter() - t0
        finally:
            if previous is None:
                del os.environ["OSTREL_THREADS"]
            else:
                os.environ["OSTREL_THREADS"] = previous

    def search(self, query, k, filtered):
        return self.index.vector_search(query, k, FILTER_TYPE if filtered else None)

    def keys(self, result):
        return [self.index_of[i] for i, _ in result]

    def close(self):
        self.index = None
        gc.collect()


class StoreGraph(GraphPeer):
    """Nodes upserted from Python (without embeddings unless an existing store
    is wrapped: edges never touch the vector index), edges through upsert_edge,
    neighbour calls through neighbors (records: NodeData copies)."""

    key = label = edge_label = neighbour_label = "ostrel"

    def __init__(self, graph, store=None):
        super().__init__(graph)
        self.store = store
        self.complete = False  # whether the store holds every edge

    def fresh(self, rep):
        self.close()
        self.store = new_store(self.graph.directory / f"w3-store-{rep}")
        ingest_nodes(self.store, self.graph.texts, None, self.graph.nodes)
        self.complete = False

    def add_edges(self, count):
        e, up = self.graph.edges, self.store.upsert_edge
        t0 = time.perf_counter()
        for i in range(count):
            f, g, ts = e.attrs[i]
            up(e.src[i], e.dst[i], e.type[i], f, g, ts)
        elapsed = time.perf_counter() - t0
        self.complete = count == len(e)
        return elapsed

    def build_adjacency(self):
        """The first neighbour call after edges were added builds the adjacency."""
        self.store.neighbors(self.graph.edges.node_ids[0], _ostrel.DIRECTION_OUTGOING)

    def ready_for_neighbours(self):
        if not self.complete:
            self.fresh("all")
            self.add_edges(len(self.graph.edges))

    def neighbours(self, calls, count):
        nb, out, inc = self.store.neighbors, _ostrel.DIRECTION_OUTGOING, _ostrel.DIRECTION_INCOMING
        got = []
        t0 = time.perf_counter()
        for i in range(count):
            got.append(nb(calls.node[i], out if calls.direction[i] == 0 else inc, calls.type[i]))
        return time.perf_counter() - t0, got

    def ids(self, records):
        return [n.id for n in records]

    def close(self):
        self.store = None
        gc.collect()
