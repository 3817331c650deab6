"""Similarity search: vector_search, its type filter, the vector step of
upsert_node, and the index staying in step with the graph."""

import math
import os
import random

import pytest

import _ostrel
from support import node

CUE, TAG, CONTENT = _ostrel.NODE_TYPE_CUE, _ostrel.NODE_TYPE_TAG, _ostrel.NODE_TYPE_CONTENT
DELETED = _ostrel.NODE_STATUS_DELETED

E = {  # distinct, non-parallel embeddings of dimension 4
    "x": [1.0, 0.0, 0.0, 0.0],
    "y": [0.0, 1.0, 0.0, 0.0],
    "z": [0.0, 0.0, 1.0, 0.0],
    "xy": [1.0, 1.0, 0.0, 0.0],
    "xyz": [1.0, 1.0, 1.0, 0.0],
    "w": [0.0, 0.0, 0.0, 1.0],
}


def cosine(a, b):
    """Cosine similarity as the index scores it (0 when exactly one vector is zero)."""
    dot = sum(x * y for x, y in zip(a, b, strict=True))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    if na == 0 and nb == 0:
        return 1.0
    if na == 0 or nb == 0:
        return 0.0
    return dot / (na * nb)


def ids(hits):
    return [i for i, _ in hits]


@pytest.fixture
def typed(store):
    """Six nodes: two of each type, each with its own embedding."""
    layout = [
        ("c1", CUE, "x"),
        ("c2", CUE, "xy"),
        ("t1", TAG, "y"),
        ("t2", TAG, "xyz"),
        ("k1", CONTENT, "z"),
        ("k2", CONTENT, "w"),
    ]
    for node_id, node_type, emb in layout:
        store.upsert_node(node(node_id, type=node_type, embedding=E[emb]))
    return store


@pytest.mark.parametrize("query", [[1.0, 0.0, 0.0, 0.0], [], [1.0] * 9], ids=["ok", "empty", "long"])
@pytest.mark.parametrize("node_type", [None, CUE, 255])
def test_empty_index_returns_empty_list(store, query, node_type):
    assert store.vector_search(query, 10, node_type) == []
    store.upsert_node(node("no-vector"))  # a node without embedding adds no vector
    assert store.vector_search(query, 10, node_type) == []


def test_k_zero_returns_empty_list_even_for_a_bad_query(typed):
    assert typed.vector_search(E["x"], 0) == []
    assert typed.vector_search([1.0, 2.0], 0) == []
    assert typed.vector_search([], 0, TAG) == []


def test_exact_match_first_with_score_one_and_scores_follow_cosine(typed):
    hits = typed.vector_search(E["xy"], 6)
    assert hits[0][0] == "c2"
    assert hits[0][1] == pytest.approx(1.0, abs=1e-6)
    expected = {"c1": E["x"], "c2": E["xy"], "t1": E["y"], "t2": E["xyz"], "k1": E["z"], "k2": E["w"]}
    assert sorted(ids(hits)) == sorted(expected)
    for node_id, score in hits:
        assert score == pytest.approx(cosine(E["xy"], expected[node_id]), abs=1e-6)
    scores = [s for _, s in hits]
    assert scores == sorted(scores, reverse=True)


def test_k_larger_than_the_index_returns_each_vector_once(typed):
    hits = typed.vector_search(E["z"], 1000)
    assert len(hits) == 6 and len(set(ids(hits))) == 6


def test_k_limits_the_result(typed):
    assert ids(typed.vector_search(E["x"], 2)) == ["c1", "c2"]


def test_opposite_and_orthogonal_scores(store):
    store.upsert_node(node("pos", embedding=[1.0, 2.0, 0.0, 0.0]))
    store.upsert_node(node("neg", embedding=[-1.0, -2.0, 0.0, 0.0]))
    store.upsert_node(node("ortho", embedding=[0.0, 0.0, 3.0, 0.0]))
    hits = dict(store.vector_search([2.0, 4.0, 0.0, 0.0], 3))
    assert hits["pos"] == pytest.approx(1.0, abs=1e-6)
    assert hits["ortho"] == pytest.approx(0.0, abs=1e-6)
    assert hits["neg"] == pytest.approx(-1.0, abs=1e-6)
    assert ids(store.vector_search([2.0, 4.0, 0.0, 0.0], 3)) == ["pos", "ortho", "neg"]


def test_zero_vectors(store):
    store.upsert_node(node("a", embedding=[1.0, 2.0, 3.0, 4.0]))
    store.upsert_node(node("b", embedding=[-1.0, 0.5, 0.0, 0.0]))
    for _, score in store.vector_search([0.0] * 4, 5):
        assert score == 0.0
    store.upsert_node(node("zero", embedding=[0.0] * 4))
    hits = dict(store.vector_search([0.0] * 4, 5))
    assert hits == {"a": 0.0, "b": 0.0, "zero": 1.0}
    assert dict(store.vector_search([1.0, 0.0, 0.0, 0.0], 5))["zero"] == 0.0


def test_embedding_kept_in_double_but_indexed_in_float(store):
    emb = [0.1, 0.2, 0.3, 1e-40]  # the last component is subnormal below float32 range
    store.upsert_node(node("a", embedding=emb))
    assert store.get_node("a").embedding == emb
    [(node_id, score)] = store.vector_search(emb, 1)
    assert node_id == "a" and score == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize(
    "node_type,expected",
    [
        (CUE, {"c1", "c2"}),
        (TAG, {"t1", "t2"}),
        (CONTENT, {"k1", "k2"}),
        (3, set()),
        (255, set()),
        # Beyond a byte: refused, never cut to the low byte (256 matched cues).
        (256, OverflowError),
        (257, OverflowError),
        (-1, OverflowError),
        (-(2**31), OverflowError),
    ],
)
def test_type_filter(typed, node_type, expected):
    if expected is OverflowError:
        with pytest.raises(OverflowError, match=f"^node_type must be in 0..255, got {node_type}$"):
            typed.vector_search(E["x"], 10, node_type)
        return
    for query in (E["x"], E["y"], E["w"]):
        hits = typed.vector_search(query, 10, node_type)
        assert set(ids(hits)) == expected
        assert len(hits) == len(expected)
    assert len(typed.vector_search(E["x"], 1, node_type)) == min(1, len(expected))


def test_filter_follows_the_type_of_the_last_upsert(typed):
    typed.upsert_node(node("c1", type=TAG, embedding=E["x"]))
    assert set(ids(typed.vector_search(E["x"], 10, TAG))) == {"c1", "t1", "t2"}
    assert set(ids(typed.vector_search(E["x"], 10, CUE))) == {"c2"}


def test_filter_finds_a_rare_type_among_many(new_store):
    s = new_store(dim=8)
    rng = random.Random(3)
    for i in range(600):
        s.upsert_node(
            node(f"n{i}", type=CUE if i % 100 else TAG, embedding=[rng.gauss(0, 1) for _ in range(8)])
        )
    query = [rng.gauss(0, 1) for _ in range(8)]
    assert set(ids(s.vector_search(query, 6, TAG))) == {f"n{i}" for i in range(0, 600, 100)}
    assert len(s.vector_search(query, 10, CUE)) == 10
    assert all(int(i[1:]) % 100 for i in ids(s.vector_search(query, 50, CUE)))


def test_removed_nodes_are_never_returned(typed):
    typed.delete_node("c1")  # deleted
    typed.upsert_node(node("c2", type=CUE))  # embedding cleared
    typed.upsert_node(node("t1", type=TAG, embedding=E["y"], status=DELETED))
    typed.delete_nodes_for_file("")  # removes edges only
    remaining = {"t2", "k1", "k2"}
    for query in E.values():
        assert set(ids(typed.vector_search(query, 10))) == remaining
    assert typed.vector_search(E["x"], 10, CUE) == []
    assert ids(typed.vector_search(E["y"], 10, TAG)) == ["t2"]
    assert typed.get_node("c2").embedding == []


def test_inactive_status_is_skipped_but_still_counts_among_the_nearest(store):
    store.upsert_node(node("odd", status=2, embedding=E["x"]))
    store.upsert_node(node("near", embedding=E["xy"]))
    store.upsert_node(node("far", embedding=E["w"]))
    assert store.get_node("odd").status == 2  # a rebuild keeps it
    assert store.vector_search(E["x"], 1) == []
    assert ids(store.vector_search(E["x"], 2)) == ["near"]
    assert ids(store.vector_search(E["x"], 3)) == ["near", "far"]
    assert ids(store.vector_search(E["x"], 3, CUE)) == ["near", "far"]


# --- vectors of the wrong shape -------------------------------------------------------------


@pytest.mark.parametrize("query", [[1.0, 0.0, 0.0], [1.0] * 5, []], ids=len)
@pytest.mark.parametrize("node_type", [None, TAG])
def test_query_of_wrong_length_names_both_lengths(typed, query, node_type):
    with pytest.raises(RuntimeError) as info:
        typed.vector_search(query, 3, node_type)
    message = str(info.value)
    assert str(len(query)) in message and "4" in message
    assert "vector_search" in message


BAD_EMBEDDINGS = [
    pytest.param([1.0, 0.0, 0.0], ["3", "4"], id="short"),
    pytest.param([1.0, 0.0, 0.0, 0.0, 5.0], ["5", "4"], id="long"),
    pytest.param([1.0, 0.0, math.nan, 0.0], ["component 2", "nan"], id="nan"),
    pytest.param([math.inf, 0.0, 0.0, 0.0], ["component 0", "inf"], id="inf"),
    pytest.param([0.0, 0.0, 0.0, -math.inf], ["component 3", "inf"], id="-inf"),
    pytest.param([1.0, 1e39, 0.0, 0.0], ["component 1", "finite"], id="too-big-for-float"),
    pytest.param([1.0, 0.0, -3.5e38, 0.0], ["component 2", "finite"], id="too-small-for-float"),
    # Each component a finite float, their squares' sum not: every similarity would be NaN.
    pytest.param(
        [3.4e38] * 4, ["upsert_node: embedding's squared norm overflows a 32-bit float"], id="norm-overflows"
    ),
    pytest.param([0.0, 0.0, -(2.0**64), 0.0], ["squared norm overflows"], id="one-square-overflows"),
]


@pytest.mark.parametrize("embedding,words", BAD_EMBEDDINGS)
def test_bad_embedding_refused_and_nothing_changes(store, add_edge, embedding, words):
    store.upsert_node(node("a", text="before", embedding=E["x"], source_file="f.py"))
    store.upsert_node(node("b", embedding=E["y"]))
    add_edge(store, "a", "b")
    for node_id in ("a", "new"):
        with pytest.raises(RuntimeError) as info:
            store.upsert_node(node(node_id, text="after", embedding=embedding, source_file="g.py", type=TAG))
        message = str(info.value)
        for word in words:
            assert word in message
    got = store.get_node("a")
    assert (got.text, got.embedding, got.source_file, got.type) == ("before", E["x"], "f.py", CUE)
    assert store.get_node("new") is None
    assert [n.id for n in store.neighbors("a", 0)] == ["b"]
    assert ids(store.vector_search(E["x"], 5)) == ["a", "b"]
    assert store.vector_search(E["x"], 5, TAG) == []
    store.delete_nodes_for_file("g.py")  # "a" was not moved to g.py
    assert store.get_node("a") is not None


@pytest.mark.parametrize("embedding", [pytest.param(p.values[0], id=p.id) for p in BAD_EMBEDDINGS[:3]])
def test_bad_embedding_leaves_no_unsaved_change(store, snapshot_dir, embedding):
    # a fresh store: refused upserts leave nothing for close() to write
    with pytest.raises(RuntimeError):
        store.upsert_node(node("a", embedding=embedding))
    store.close()
    assert not snapshot_dir.exists()
    # a committed store: close() after a refused upsert does not write again
    store.begin_transaction()
    store.upsert_node(node("a", embedding=E["x"]))
    store.commit()
    before = (os.stat(snapshot_dir).st_ino, os.stat(snapshot_dir / "graph.fb").st_ino)
    with pytest.raises(RuntimeError):
        store.upsert_node(node("a", embedding=embedding))
    store.close()
    assert (os.stat(snapshot_dir).st_ino, os.stat(snapshot_dir / "graph.fb").st_ino) == before
    # and a valid upsert does make close() write (the check above can fail)
    store.upsert_node(node("b", embedding=E["y"]))
    store.close()
    assert os.stat(snapshot_dir / "graph.fb").st_ino != before[1]


# The largest 32-bit float whose square is still a finite one (the next one up is 2**64).
LARGEST_SQUARE = 2.0**64 - 2.0**40
OVERFLOWING_QUERIES = [
    pytest.param([3.4e38] * 4, id="every-component-largest"),
    pytest.param([0.0, 2.0**64, 0.0, 0.0], id="one-square-overflows"),
    pytest.param([LARGEST_SQUARE, LARGEST_SQUARE, 0.0, 0.0], id="two-squares-overflow-together"),
]


@pytest.mark.parametrize("query", OVERFLOWING_QUERIES)
def test_query_whose_squared_norm_overflows_is_refused(typed, query):
    with pytest.raises(RuntimeError) as info:
        typed.vector_search(query, 3)
    assert str(info.value) == (
        "vector_search: query's squared norm overflows a 32-bit float "
        "(its components are too large for a cosine similarity)"
    )
    with pytest.raises(RuntimeError, match="^vector_search: query 1: query's squared norm overflows"):
        typed.vector_search([E["x"], query], 3)


def test_the_largest_vector_with_a_finite_squared_norm_is_kept_and_found(store):
    store.upsert_node(node("a", embedding=E["x"]))
    largest = [0.0, -LARGEST_SQUARE, 0.0, 0.0]
    store.upsert_node(node("big", embedding=largest))
    assert store.get_node("big").embedding == largest
    (top, similarity), *_ = store.vector_search(largest, 2)
    assert top == "big" and similarity == pytest.approx(1.0)
    # Measured from an ordinary query too, as the opposite of that query.
    assert dict(store.vector_search([0.0, 2.0, 0.0, 0.0], 2))["big"] == pytest.approx(-1.0)


# --- vector keys follow their nodes when the graph is compacted ------------------------------


def test_five_nodes_delete_the_first(store):
    embs = [E["x"], E["y"], E["z"], E["w"], E["xyz"]]
    for i, emb in enumerate(embs):
        store.upsert_node(node(f"n{i}", embedding=emb))
    store.delete_node("n0")
    for i in range(1, 5):
        hits = store.vector_search(embs[i], 4)
        assert hits[0][0] == f"n{i}"
        assert hits[0][1] == pytest.approx(1.0, abs=1e-6)
        assert sorted(ids(hits)) == ["n1", "n2", "n3", "n4"]


def test_keys_follow_nodes_after_soft_and_file_deletions(new_store, add_edge):
    s = new_store(dim=8)
    rng = random.Random(11)
    embs = {f"n{i}": [rng.gauss(0, 1) for _ in range(8)] for i in range(12)}
    for i, (node_id, emb) in enumerate(embs.items()):
        s.upsert_node(node(node_id, embedding=emb, type=i % 3, source_file="even.py" if i % 2 == 0 else ""))
    s.upsert_node(node("n1", embedding=embs["n1"], status=DELETED))
    s.delete_nodes_for_file("even.py")
    add_edge(s, "n3", "n5")  # compacts the graph: seven nodes are dropped
    s.delete_node("n3")
    live = ["n5", "n7", "n9", "n11"]
    for node_id in live:
        hits = s.vector_search(embs[node_id], 10)
        assert hits[0][0] == node_id and hits[0][1] == pytest.approx(1.0, abs=1e-6)
        assert sorted(ids(hits)) == sorted(live)
        [(typed_hit, _)] = s.vector_search(embs[node_id], 1, int(node_id[1:]) % 3)
        assert typed_hit == node_id


class Model:
    """What the store should hold: live records and the edges in insertion order."""

    def __init__(self):
        self.nodes = {}  # id -> dict(text, type, status, embedding, source_file)
        self.edges = []  # [src, dst, type, file]

    def drop_soft_deleted(self):
        gone = {i for i, n in self.nodes.items() if n["status"] == DELETED}
        self.remove(gone)

    def remove(self, gone, file=None):
        for i in gone:
            del self.nodes[i]
        self.edges = [e for e in self.edges if e[0] not in gone and e[1] not in gone and e[3] != file]


def check_store_matches(s, model, all_ids, rng, dim):
    for node_id in all_ids:
        got = s.get_node(node_id)
        want = model.nodes.get(node_id)
        if want is None:
            assert got is None, node_id
        else:
            assert (got.text, got.type, got.status, got.embedding, got.source_file) == (
                want["text"],
                want["type"],
                want["status"],
                want["embedding"],
                want["source_file"],
            ), node_id
    query = [rng.gauss(0, 1) for _ in range(dim)]
    hits = s.vector_search(query, 1000)
    model.drop_soft_deleted()  # the search has compacted the graph
    searchable = {i: n for i, n in model.nodes.items() if n["embedding"] and n["status"] == 0}
    assert sorted(ids(hits)) == sorted(searchable)
    for node_id, score in hits:
        assert score == pytest.approx(cosine(query, searchable[node_id]["embedding"]), abs=1e-5)
    for t in (CUE, TAG, CONTENT):
        want = {i for i, n in searchable.items() if n["type"] == t}
        assert set(ids(s.vector_search(query, 1000, t))) == want
    for node_id, n in searchable.items():
        [(top, score)] = s.vector_search(n["embedding"], 1)
        assert top == node_id and score == pytest.approx(1.0, abs=1e-5)
    for node_id in model.nodes:
        assert [x.id for x in s.neighbors(node_id, 0)] == [e[1] for e in model.edges if e[0] == node_id]
        assert [x.id for x in s.neighbors(node_id, 1)] == [e[0] for e in model.edges if e[1] == node_id]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_edits_keep_index_and_graph_in_step(new_store, seed):
    dim = 8
    s = new_store(dim=dim)
    rng = random.Random(seed)
    model = Model()
    all_ids = [f"id{i}" for i in range(24)]
    files = ["a.py", "b.py", "c.py", ""]
    for step in range(250):
        op = rng.random()
        if op < 0.45:
            node_id = rng.choice(all_ids)
            roll = rng.random()
            record = dict(
                text=f"s{step}",
                type=rng.randrange(3),
                status=DELETED if roll < 0.12 else (2 if roll < 0.17 else 0),
                embedding=[] if rng.random() < 0.1 else [rng.gauss(0, 1) for _ in range(dim)],
                source_file=rng.choice(files),
            )
            s.upsert_node(node(node_id, **record))
            model.nodes[node_id] = record
        elif op < 0.6:
            node_id = rng.choice(all_ids)
            s.delete_node(node_id)
            if node_id in model.nodes:
                model.remove({node_id})
        elif op < 0.65:
            f = rng.choice(files)
            s.delete_nodes_for_file(f)
            model.remove({i for i, n in model.nodes.items() if f and n["source_file"] == f}, file=f)
        elif op < 0.95:
            src, dst = rng.choice(all_ids), rng.choice(all_ids)
            etype, f = rng.randrange(2), rng.choice(files)
            model.drop_soft_deleted()  # the edge upsert compacts the graph first
            if src in model.nodes and dst in model.nodes:
                s.upsert_edge(src, dst, etype, f, "sha", step)
                for e in model.edges:
                    if e[:3] == [src, dst, etype]:
                        e[3] = f
                        break
                else:
                    model.edges.append([src, dst, etype, f])
            else:
                with pytest.raises(RuntimeError, match="source or target node not found"):
                    s.upsert_edge(src, dst, etype, f, "sha", step)
        else:
            check_store_matches(s, model, all_ids, rng, dim)
    check_store_matches(s, model, all_ids, rng, dim)


# --- the index grows past its initial reservation -------------------------------------------


def test_index_grows_beyond_its_initial_capacity(new_store):
    s = new_store(dim=4)
    n = node("")
    bulk = 100_000
    # the bulk lies on a circle in the first two dimensions (cheap to index)
    for i in range(bulk):
        a = i * 2.399963229728653
        n.id = f"n{i}"
        n.embedding = [math.cos(a), math.sin(a), 0.0, 0.0]
        s.upsert_node(n)
    rng = random.Random(7)
    extra = {f"x{i}": [rng.gauss(0, 1) for _ in range(4)] for i in range(500)}
    n.type = TAG
    for node_id, emb in extra.items():
        n.id = node_id
        n.embedding = emb
        s.upsert_node(n)
    query = [0.3, -0.2, 0.9, 0.1]
    hits = s.vector_search(query, bulk + 1000)
    assert len(hits) == bulk + len(extra) == len(set(ids(hits)))
    for node_id, score in hits[::97]:
        if node_id in extra:
            want = cosine(query, extra[node_id])
        else:
            a = int(node_id[1:]) * 2.399963229728653
            want = cosine(query, [math.cos(a), math.sin(a), 0.0, 0.0])
        assert score == pytest.approx(want, abs=1e-5)
    assert set(ids(s.vector_search(query, 1000, TAG))) == set(extra)
    assert s.get_node(f"x{len(extra) - 1}").embedding == extra[f"x{len(extra) - 1}"]


def test_loaded_index_accepts_more_vectors(new_store, snapshot_dir):
    rng = random.Random(5)
    embs = {f"n{i}": [rng.gauss(0, 1) for _ in range(4)] for i in range(300)}
    first = new_store(path=snapshot_dir)
    first.begin_transaction()
    for node_id in list(embs)[:3]:
        first.upsert_node(node(node_id, embedding=embs[node_id]))
    first.commit()
    second = new_store(path=snapshot_dir)
    second.initialize()
    for node_id in list(embs)[3:]:
        second.upsert_node(node(node_id, embedding=embs[node_id]))
    assert sorted(ids(second.vector_search([1.0, 0.0, 0.0, 0.0], 1000))) == sorted(embs)
    for node_id in list(embs)[::10]:
        [(top, score)] = second.vector_search(embs[node_id], 1)
        assert top == node_id and score == pytest.approx(1.0, abs=1e-5)
