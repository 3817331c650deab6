"""The setups that several workloads measure on, built once per child process.

VectorSetup (workloads 1 and 2): the embeddings, queries and exact answers,
and the vector peers, each of which keeps the index it built last.

GraphSetup (workloads 3 to 6): the graph data, the store holding every node
(with its embedding) and every edge, built first in a fresh process so that
its resident growth is the store's own, and the graph peers.
"""

from __future__ import annotations

from pathlib import Path

from data import GraphData, K, NeighbourCalls, Texts, filter_mask, load_embeddings, load_queries
from measure import exact_topk, rss
from peers.faiss_index import FaissIndex
from peers.hnswlib_index import HnswlibIndex
from peers.kuzu_graph import KuzuGraph
from peers.native import NativeUSearch
from peers.networkx_graph import NetworkxGraph
from peers.store import StoreGraph, StoreIndex, ingest_nodes, new_store
from peers.usearch_wheel import UsearchWheel


class Peers:
    """Peers in the table's order, and why those that cannot be used cannot."""

    def __init__(self, peers):
        self.all = peers
        self.reasons = {p.key: p.unavailable() for p in peers}

    def figures(self, measure):
        """One entry per peer: key and label, then `measure(peer)`'s figures,
        or why the peer is unavailable."""
        out = []
        for p in self.all:
            entry = {"key": p.key, "label": p.label}
            if self.reasons[p.key]:
                entry["unavailable"] = self.reasons[p.key]
            else:
                entry.update(measure(p))
            out.append(entry)
        return out


class VectorSetup:
    name = "vectors"

    def __init__(self, a):
        data = Path(a.data)
        self.vectors = load_embeddings(data, a.nodes)
        self.queries = load_queries(data)
        self.allowed = filter_mask(a.nodes)
        self.exact = exact_topk(self.queries, self.vectors, K)
        self.exact_filtered = exact_topk(self.queries, self.vectors, K, self.allowed)
        self.native = NativeUSearch(a.bin, data)
        self.store = StoreIndex(data, Texts())
        self.peers = Peers([HnswlibIndex(), FaissIndex(), UsearchWheel()])

    def built(self, peer):
        """`peer`, with an index of the vectors (built now, untimed, if it has none)."""
        if peer.index is None:
            peer.build(self.vectors)
        return peer


class GraphSetup:
    """`store` wraps the store of every node and edge until the snapshot
    workload commits it and lets it go; `light` is the edge workload's store."""

    name = "graph"

    def __init__(self, a):
        data = Path(a.data)
        self.graph = GraphData.load(data, a.graph_nodes, a.edges)
        n, edges = self.graph.nodes, self.graph.edges
        before = rss()
        self.path = data / "w5-store"
        store = new_store(self.path)
        build_s = ingest_nodes(store, self.graph.texts, self.graph.embeddings, n)
        with_nodes = rss()
        self.store = StoreGraph(self.graph, store)
        edges_s = self.store.add_edges(len(edges))  # timed once, for the record
        self.store.build_adjacency()
        with_edges = rss()
        self.built = {
            "nodes": n,
            "edges": len(edges),
            "build_s": build_s,
            "edges_s": edges_s / len(edges),
            "rss_per_node": (with_nodes - before) / n,
            "rss_per_edge": (with_edges - with_nodes) / len(edges),
        }
        self.calls = NeighbourCalls(edges.node_ids, a.neighbor_queries)
        # The edge workload's store: nodes without embeddings (edges never
        # touch the vector index); its neighbour calls show the cost of the
        # embeddings that the full store's records carry.
        self.light = StoreGraph(self.graph)
        self.peers = Peers([NetworkxGraph(self.graph), KuzuGraph(self.graph, a.kuzu_edges, a.kuzu_queries)])
