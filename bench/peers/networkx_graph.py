"""NetworkX DiGraph: nodes carry their fields and embedding as attributes,
edges their type and provenance; neighbour records are the node attribute
dicts (by reference)."""

from __future__ import annotations

import gc
import time

from peers import GraphPeer


class NetworkxGraph(GraphPeer):
    key = package = module = "networkx"
    label = neighbour_label = "NetworkX"
    edge_label = "NetworkX DiGraph"

    def __init__(self, graph):
        super().__init__(graph)
        self.g = None
        self.complete = False

    def fresh(self, rep):
        import networkx as nx

        self.close()
        g = nx.DiGraph()
        texts, emb = self.graph.texts, self.graph.embeddings
        for i in range(self.graph.nodes):
            f = texts.fields(i)
            f["embedding"] = emb[i]
            g.add_node(f["id"], **f)
        self.g = g
        self.complete = False

    def add_edges(self, count):
        e, add = self.graph.edges, self.g.add_edge
        t0 = time.perf_counter()
        for i in range(count):
            f, gs, ts = e.attrs[i]
            add(e.src[i], e.dst[i], type=e.type[i], source_file=f, git_sha=gs, indexed_at=ts)
        elapsed = time.perf_counter() - t0
        self.complete = count == len(e)
        return elapsed

    def ready_for_neighbours(self):
        if not self.complete:
            self.fresh("all")
            self.add_edges(len(self.graph.edges))

    def neighbours(self, calls, count):
        nodes, succ, pred = self.g.nodes, self.g.succ, self.g.pred
        got = []
        t0 = time.perf_counter()
        for i in range(count):
            adj = (succ if calls.direction[i] == 0 else pred)[calls.node[i]]
            t = calls.type[i]
            if t is None:
                got.append([nodes[v] for v in adj])
            else:
                got.append([nodes[v] for v, d in adj.items() if d["type"] == t])
        return time.perf_counter() - t0, got

    def ids(self, records):
        return [d["id"] for d in records]

    def close(self):
        self.g = None
        gc.collect()
