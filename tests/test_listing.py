"""Counting and listing: node_count, list_node_ids, edge_count and list_edges
against a model of the store, after random edits, deletions (by id, by file,
by the deleted status), commits, rollbacks and reloads."""

import copy
import random

import pytest

import _ostrel
from support import node

OUT, IN = _ostrel.DIRECTION_OUTGOING, _ostrel.DIRECTION_INCOMING
DELETED = _ostrel.NODE_STATUS_DELETED
TYPES = range(4)  # the three node types and one no constant names
FILES = ["a.py", "b.py", "c.py", ""]
IDS = [f"n{i}" for i in range(24)]


class Model:
    """What the listings must show: live nodes and edges in the order they
    were first stored (a replacement keeps its place, a deletion forgets it)."""

    def __init__(self):
        self.nodes = {}  # id -> (type, source_file)
        self.edges = {}  # (source, target, type) -> (source_file, git_sha, indexed_at)

    def upsert_node(self, node_id, node_type, source_file, status):
        if status == DELETED:
            # Gone at the next tidying, which every listing does first.
            self.delete_node(node_id)
        else:
            self.nodes[node_id] = (node_type, source_file)

    def delete_node(self, node_id):
        self.nodes.pop(node_id, None)
        self.edges = {k: v for k, v in self.edges.items() if node_id not in k[:2]}

    def delete_file(self, source_file):
        for node_id in [n for n, (_, f) in self.nodes.items() if f == source_file]:
            self.delete_node(node_id)
        self.edges = {k: v for k, v in self.edges.items() if v[0] != source_file}

    def listings(self):
        ids = list(self.nodes)
        edges = [(*k, *v) for k, v in self.edges.items()]
        out = {
            "count": len(ids),
            "ids": ids,
            "edge_count": len(edges),
            "count by type": {t: sum(1 for n in ids if self.nodes[n][0] == t) for t in TYPES},
            "ids by type": {t: [n for n in ids if self.nodes[n][0] == t] for t in TYPES},
            "ids by file": {f: [n for n in ids if self.nodes[n][1] == f] for f in FILES if f},
            "ids by file and type": {
                (f, t): [n for n in ids if self.nodes[n] == (t, f)] for f in FILES if f for t in TYPES
            },
            "edge count by type": {t: sum(1 for e in edges if e[2] == t) for t in TYPES},
            "edges": {},
        }
        for n in IDS:
            for direction, end in ((OUT, 0), (IN, 1)):
                out["edges"][n, direction] = [e for e in edges if e[end] == n]
                for t in (0, 3):
                    out["edges"][n, direction, t] = [e for e in edges if e[end] == n and e[2] == t]
        return out


def listings(store):
    out = {
        "count": store.node_count(),
        "ids": store.list_node_ids(),
        "edge_count": store.edge_count(),
        "count by type": {t: store.node_count(t) for t in TYPES},
        "ids by type": {t: store.list_node_ids(t) for t in TYPES},
        "ids by file": {f: store.list_node_ids(source_file=f) for f in FILES if f},
        "ids by file and type": {(f, t): store.list_node_ids(t, f) for f in FILES if f for t in TYPES},
        "edge count by type": {t: store.edge_count(t) for t in TYPES},
        "edges": {},
    }
    for n in IDS:
        for direction in (OUT, IN):
            out["edges"][n, direction] = store.list_edges(n, direction)
            for t in (0, 3):
                out["edges"][n, direction, t] = store.list_edges(n, direction, t)
    return out


@pytest.mark.parametrize("seed", range(4))
def test_listings_follow_a_model_through_random_edits_and_reloads(tmp_path, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "store")
    store, model = _ostrel.Store(path, 4, "m"), Model()
    committed = Model()
    store.begin_transaction()
    for step in range(300):
        op = rng.random()
        live = list(model.nodes)
        if op < 0.40:
            node_id, node_type, source_file = rng.choice(IDS), rng.choice(TYPES), rng.choice(FILES)
            status = DELETED if rng.random() < 0.1 else 0
            store.upsert_node(node(node_id, type=node_type, source_file=source_file, status=status))
            model.upsert_node(node_id, node_type, source_file, status)
        elif op < 0.70 and live:
            key = (rng.choice(live), rng.choice(live), rng.choice(TYPES))
            provenance = (rng.choice(FILES), f"sha{step}", step)
            store.upsert_edge(*key, *provenance)
            model.edges[key] = provenance
        elif op < 0.78:
            node_id = rng.choice(IDS)
            store.delete_node(node_id)
            model.delete_node(node_id)
        elif op < 0.83:
            source_file = rng.choice(FILES[:3])
            store.delete_nodes_for_file(source_file)
            model.delete_file(source_file)
        elif op < 0.92:
            store.commit()
            store.begin_transaction()
            committed = copy.deepcopy(model)
        elif op < 0.96:
            store.rollback()
            store.begin_transaction()
            model = copy.deepcopy(committed)
        else:
            store.initialize()  # the transaction goes with the reload
            store.begin_transaction()
            model = copy.deepcopy(committed)
        assert listings(store) == model.listings(), f"step {step}"
    store.commit()
    reloaded = _ostrel.Store(path, 4, "m")
    reloaded.initialize()
    assert listings(reloaded) == model.listings()


def test_edges_carry_their_provenance_and_keep_their_place(new_store):
    store = new_store()
    for node_id in "abc":
        store.upsert_node(node(node_id))
    store.upsert_edge("a", "b", 1, "f.py", "s1", 10)
    store.upsert_edge("a", "c", 0, "g.py", "s2", 20)
    store.upsert_edge("a", "a", 2, "", "", -5)  # a self loop is listed both ways
    store.upsert_edge("a", "b", 1, "h.py", "s3", 30)  # new provenance, same place
    assert store.list_edges("a", OUT) == [
        ("a", "b", 1, "h.py", "s3", 30),
        ("a", "c", 0, "g.py", "s2", 20),
        ("a", "a", 2, "", "", -5),
    ]
    assert store.list_edges("a", IN) == [("a", "a", 2, "", "", -5)]
    assert store.list_edges("b", IN, 1) == [("a", "b", 1, "h.py", "s3", 30)]
    assert store.list_edges("b", IN, 0) == []
    assert store.list_edges("missing", OUT) == []
    # The rows are upsert_edge's arguments: they store the same edges again.
    other = new_store()
    for node_id in "abc":
        other.upsert_node(node(node_id))
    for row in store.list_edges("a", OUT):
        other.upsert_edge(*row)
    assert other.list_edges("a", OUT) == store.list_edges("a", OUT)
    # Their order is the order in which neighbors lists the other ends.
    assert [n.id for n in store.neighbors("a", OUT)] == [row[1] for row in store.list_edges("a", OUT)]


def test_ids_of_a_node_that_changes_type_or_file_move_with_it(new_store):
    store = new_store()
    store.upsert_node(node("a", type=0, source_file="f.py"))
    store.upsert_node(node("b", type=0, source_file="f.py"))
    store.upsert_node(node("a", type=2, source_file="g.py"))
    assert (store.list_node_ids(0), store.list_node_ids(2)) == (["b"], ["a"])
    assert (store.list_node_ids(source_file="f.py"), store.list_node_ids(source_file="g.py")) == (
        ["b"],
        ["a"],
    )
    assert (store.node_count(0), store.node_count(2), store.node_count()) == (1, 1, 2)
    # The order stays that of first storage: "a" was stored before "b".
    assert store.list_node_ids() == ["a", "b"]
    assert store.list_node_ids(source_file="") == []  # nodes without a file are not listed by file
    assert store.list_node_ids(source_file="nowhere.py") == []
