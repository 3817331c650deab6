"""Store construction and the node table: upsert_node and get_node."""

import os

import pytest

import _ostrel
from support import full_node, node, record

OUT = _ostrel.DIRECTION_OUTGOING
IN = _ostrel.DIRECTION_INCOMING


def test_constructor_touches_no_file(tmp_path):
    target = tmp_path / "missing" / "deeper" / "snap"
    s = _ostrel.Store(str(target), 4, "m")
    assert os.listdir(tmp_path) == []
    # an existing directory with unrelated content is neither read nor changed
    existing = tmp_path / "existing"
    existing.mkdir()
    (existing / "graph.fb").write_bytes(b"not a snapshot")
    s2 = _ostrel.Store(str(existing), 4, "m")
    assert s2.get_node("anything") is None
    assert os.listdir(existing) == ["graph.fb"]
    assert (existing / "graph.fb").read_bytes() == b"not a snapshot"
    del s, s2  # destroying a store writes nothing
    assert sorted(os.listdir(tmp_path)) == ["existing"]


def test_get_node_unknown_is_none(store):
    assert store.get_node("nope") is None
    assert store.get_node("") is None


@pytest.mark.parametrize("values", ["sample", "other"])
def test_round_trip_of_every_field(store, values):
    sent = full_node("n1", values)
    store.upsert_node(sent)
    got = store.get_node("n1")
    assert got is not sent
    assert record(got) == record(sent)


def test_ids_are_exact_byte_strings(store):
    for node_id, text in [
        ("a", "lower"),
        ("A", "upper"),
        ("", "empty"),
        ("a ", "space"),
        ("\u00e9", "composed"),
        ("e\u0301", "decomposed"),
    ]:
        store.upsert_node(node(node_id, text=text))
    assert [store.get_node(i).text for i in ["a", "A", "", "a ", "\u00e9", "e\u0301"]] == [
        "lower",
        "upper",
        "empty",
        "space",
        "composed",
        "decomposed",
    ]


def test_upsert_copies_the_argument_and_get_returns_copies(store):
    sent = node("a", text="one", embedding=[1.0, 0.0, 0.0, 0.0])
    store.upsert_node(sent)
    sent.text = "changed after upsert"
    sent.embedding = [0.0, 1.0, 0.0, 0.0]
    got = store.get_node("a")
    assert got.text == "one"
    got.text = "changed copy"
    got.status = _ostrel.NODE_STATUS_DELETED
    assert store.get_node("a").text == "one"
    assert store.get_node("a").status == _ostrel.NODE_STATUS_ACTIVE
    assert store.get_node("a") is not store.get_node("a")
    # the argument itself was not modified by the upsert
    assert sent.text == "changed after upsert"


def test_overwrite_replaces_every_field(store):
    store.upsert_node(full_node("n", "other"))  # every field away from its default
    second = node("n")  # all defaults, empty embedding
    store.upsert_node(second)
    assert record(store.get_node("n")) == record(second)


def test_overwrite_keeps_the_node_index_so_edges_stay_attached(store, add_edge, neighbor_ids):
    for i in ("a", "b", "c"):
        store.upsert_node(node(i, text="first"))
    add_edge(store, "a", "b")
    add_edge(store, "c", "a")
    store.upsert_node(node("a", text="second", source_file="other.py"))
    assert neighbor_ids(store, "a", OUT) == ["b"]
    assert neighbor_ids(store, "a", IN) == ["c"]
    [b_in] = store.neighbors("b", IN)
    assert (b_in.id, b_in.text, b_in.source_file) == ("a", "second", "other.py")


def test_source_file_moves_between_files(store, add_nodes):
    add_nodes(store, "keep_a", source_file="A")
    add_nodes(store, "keep_b", source_file="B")
    store.upsert_node(node("n", source_file="A"))
    store.upsert_node(node("n", source_file="B"))
    store.delete_nodes_for_file("A")  # n has left A
    assert store.get_node("n") is not None and store.get_node("keep_a") is None
    store.upsert_node(node("n", source_file=""))
    store.delete_nodes_for_file("B")  # n has left B
    assert store.get_node("n") is not None and store.get_node("keep_b") is None
    store.delete_nodes_for_file("")  # a node with no file is listed under no file
    assert store.get_node("n") is not None


def test_source_file_move_back_lists_node_once(store):
    store.upsert_node(node("n", source_file="A"))
    store.upsert_node(node("n", source_file="B"))
    store.upsert_node(node("n", source_file="A"))
    store.upsert_node(node("n", source_file="A"))
    store.delete_nodes_for_file("B")
    assert store.get_node("n").source_file == "A"
    store.delete_nodes_for_file("A")
    assert store.get_node("n") is None


def test_delete_then_reupsert_makes_id_visible_again(store):
    store.upsert_node(node("a", text="old"))
    store.delete_node("a")
    assert store.get_node("a") is None
    store.upsert_node(node("a", text="new"))
    assert store.get_node("a").text == "new"


def test_status_deleted_visible_until_a_rebuild(store, add_edge):
    store.upsert_node(node("a"))
    store.upsert_node(node("b"))
    store.upsert_node(node("gone", status=_ostrel.NODE_STATUS_DELETED, text="soft"))
    got = store.get_node("gone")
    assert (got.status, got.text) == (_ostrel.NODE_STATUS_DELETED, "soft")
    assert store.get_node("gone") is not None  # get_node itself never tidies
    add_edge(store, "a", "b")  # an edge upsert tidies the graph first
    assert store.get_node("gone") is None
    assert store.get_node("a") is not None and store.get_node("b") is not None


@pytest.mark.parametrize(
    "tidy",
    [
        lambda s: s.neighbors("x", 0),
        lambda s: s.vector_search([1.0, 0, 0, 0], 5),
        lambda s: (s.begin_transaction(), s.commit()),
    ],
    ids=["neighbors", "vector_search", "commit"],
)
def test_status_deleted_dropped_by_each_tidying_call(store, tidy):
    store.upsert_node(node("live"))
    store.upsert_node(node("gone", status=_ostrel.NODE_STATUS_DELETED))
    tidy(store)
    assert store.get_node("gone") is None
    assert store.get_node("live") is not None


def test_other_status_values_survive_a_rebuild(store, neighbor_ids, add_edge):
    store.upsert_node(node("odd", status=7))
    store.upsert_node(node("b"))
    add_edge(store, "odd", "b")
    assert store.get_node("odd").status == 7
    assert neighbor_ids(store, "odd") == ["b"]


def test_soft_deleted_can_be_revived_before_a_rebuild(store, add_edge, neighbor_ids):
    store.upsert_node(node("a"))
    store.upsert_node(node("b"))
    add_edge(store, "a", "b")
    store.upsert_node(node("b", status=_ostrel.NODE_STATUS_DELETED))
    store.upsert_node(node("b", status=_ostrel.NODE_STATUS_ACTIVE))
    assert neighbor_ids(store, "a") == ["b"]


def test_accessors_return_constructor_values(new_store):
    s = new_store(dim=384, model="all-MiniLM-L6-v2 \u2014 v2")
    assert s.embedding_dim() == 384
    assert s.embedding_model() == "all-MiniLM-L6-v2 \u2014 v2"


def test_stores_are_independent(new_store):
    s1, s2 = new_store(), new_store()
    s1.upsert_node(node("a", text="one"))
    assert s2.get_node("a") is None
    s2.upsert_node(node("a", text="two"))
    assert s1.get_node("a").text == "one"
