"""Kùzu, an embedded graph database: nodes bulk-loaded from CSV (every field
but the embedding), edges by one parameterised CREATE each inside one
transaction, neighbour calls by parameterised MATCH returning the neighbours'
columns. Kùzu is slow per call, so it takes only the first `edge_limit` edges
and answers the first `call_limit` calls."""

from __future__ import annotations

import shutil
import time

from data import Texts

from peers import GraphPeer

CREATE = (
    "MATCH (a:N {id: $s}), (b:N {id: $t}) CREATE (a)-[:E {type: $ty, "
    "source_file: $f, git_sha: $g, indexed_at: $ts}]->(b)"
)
# Neighbour queries by (direction, with an edge type).
MATCH = {
    (0, False): "MATCH (a:N {id: $s})-[e:E]->(b:N) RETURN b.*",
    (1, False): "MATCH (a:N {id: $s})<-[e:E]-(b:N) RETURN b.*",
    (0, True): "MATCH (a:N {id: $s})-[e:E]->(b:N) WHERE e.type = $t RETURN b.*",
    (1, True): "MATCH (a:N {id: $s})<-[e:E]-(b:N) WHERE e.type = $t RETURN b.*",
}


def remove_db(path):
    """Removes a Kuzu database, a single file (with .wal/.shadow siblings) or a directory."""
    for p in [path, *path.parent.glob(path.name + ".*")]:
        if p.is_dir():
            shutil.rmtree(p, ignore_errors=True)
        elif p.exists():
            p.unlink()


def open_db(path, nodes_csv, edges_csv=None):
    """A new database at `path` with the node table loaded (and the edges, if given)."""
    import kuzu

    remove_db(path)
    db = kuzu.Database(str(path))
    conn = kuzu.Connection(db)
    conn.execute(
        "CREATE NODE TABLE N(id STRING, type INT8, source_file STRING, git_sha STRING, "
        "indexed_at INT64, embedding_model STRING, embedding_model_version STRING, text STRING, "
        "value STRING, symbol_name STRING, signature STRING, docstring STRING, body STRING, "
        "PRIMARY KEY(id))"
    )
    conn.execute(
        "CREATE REL TABLE E(FROM N TO N, type INT8, source_file STRING, git_sha STRING, indexed_at INT64)"
    )
    conn.execute(f"COPY N FROM '{nodes_csv}' (header=false)")
    if edges_csv:
        conn.execute(f"COPY E FROM '{edges_csv}' (header=false)")
    return db, conn


class KuzuGraph(GraphPeer):
    key = module = package = "kuzu"
    label = "Kùzu"
    edge_label = "Kùzu CREATE, 1 txn"
    neighbour_label = "Kùzu MATCH"

    def __init__(self, graph, edge_limit, call_limit):
        super().__init__(graph)
        self.edge_limit, self.call_limit = edge_limit, call_limit
        self.nodes_csv = graph.directory / "kuzu_nodes.csv"
        self.edges_csv = graph.directory / "kuzu_edges.csv"
        self.csv_written = False
        self.db = self.conn = self.path = None

    def write_csv(self):
        if self.csv_written:
            return
        texts = self.graph.texts
        with open(self.nodes_csv, "w") as fh:
            for i in range(self.graph.nodes):
                f = texts.fields(i)
                fh.write(",".join(str(f[c]) for c in Texts.COLUMNS) + "\n")
        e = self.graph.edges
        with open(self.edges_csv, "w") as fh:
            for i in range(len(e)):
                f, gs, ts = e.attrs[i]
                fh.write(f"{e.src[i]},{e.dst[i]},{e.type[i]},{f},{gs},{ts}\n")
        self.csv_written = True

    def open(self, name, with_edges):
        self.close()
        self.write_csv()
        self.path = self.graph.directory / name
        self.db, self.conn = open_db(self.path, self.nodes_csv, self.edges_csv if with_edges else None)

    def fresh(self, rep):
        self.open(f"kuzu-w3-{rep}", with_edges=False)

    def add_edges(self, count):
        e, run = self.graph.edges, self.conn.execute
        run("BEGIN TRANSACTION")
        t0 = time.perf_counter()
        for i in range(count):
            f, gs, ts = e.attrs[i]
            run(CREATE, {"s": e.src[i], "t": e.dst[i], "ty": e.type[i], "f": f, "g": gs, "ts": ts})
        elapsed = time.perf_counter() - t0
        run("COMMIT")
        return elapsed

    def ready_for_neighbours(self):
        self.open("kuzu-w4", with_edges=True)

    def neighbours(self, calls, count):
        got = []
        t0 = time.perf_counter()
        for i in range(count):
            t = calls.type[i]
            params = {"s": calls.node[i]} if t is None else {"s": calls.node[i], "t": t}
            got.append(self.conn.execute(MATCH[(calls.direction[i], t is not None)], params).get_all())
        return time.perf_counter() - t0, got

    def ids(self, records):
        return [row[0] for row in records]

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.db.close()
            remove_db(self.path)
        self.db = self.conn = self.path = None
