"""Hard deletion: delete_node and delete_nodes_for_file."""

import flatbuffers
import pytest
from flatbuffers import number_types
from flatbuffers.table import Table

import _ostrel
from support import commit, node

OUT = _ostrel.DIRECTION_OUTGOING
IN = _ostrel.DIRECTION_INCOMING
EMB = {
    "a": [1.0, 0.0, 0.0, 0.0],
    "b": [0.0, 1.0, 0.0, 0.0],
    "c": [0.0, 0.0, 1.0, 0.0],
    "d": [0.0, 0.0, 0.0, 1.0],
    "e": [1.0, 1.0, 0.0, 0.0],
}


def graph_file_order(path):
    """(node ids in NodeIndex order, edges as (source, target) indices) read from graph.fb."""
    buf = bytearray(path.read_bytes())
    root = Table(buf, flatbuffers.encode.Get(number_types.UOffsetTFlags.packer_type, buf, 0))

    def tables(field):
        o = root.Offset(4 + 2 * field)
        if not o:
            return []
        start = root.Vector(o)
        return [Table(buf, root.Indirect(start + 4 * i)) for i in range(root.VectorLen(o))]

    def u32(t, field):
        o = t.Offset(4 + 2 * field)
        return t.Get(number_types.Uint32Flags, o + t.Pos) if o else 0

    ids = [t.String(t.Offset(4) + t.Pos).decode() for t in tables(0)]
    edges = [(u32(t, 0), u32(t, 1)) for t in tables(1)]
    return ids, edges


def search_ids(store, query=(1.0, 1.0, 1.0, 1.0)):
    return sorted(i for i, _ in store.vector_search(list(query), 100))


@pytest.fixture
def chain(store, add_edge):
    """a -> b -> c, each with an embedding."""
    for i in "abc":
        store.upsert_node(node(i, embedding=EMB[i]))
    add_edge(store, "a", "b")
    add_edge(store, "b", "c")
    return store


def test_delete_unknown_id_changes_nothing(store, snapshot_dir):
    store.delete_node("missing")
    store.close()
    assert not snapshot_dir.exists()  # nothing to write: no change was recorded
    store.upsert_node(node("a"))
    store.delete_node("A")
    assert store.get_node("a") is not None


def test_deleted_node_disappears_at_once(chain):
    chain.upsert_node(node("soft", status=_ostrel.NODE_STATUS_DELETED))
    chain.delete_node("a")
    assert chain.get_node("a") is None
    # a deletion does not tidy the graph: the soft-deleted node is still readable
    assert chain.get_node("soft").status == _ostrel.NODE_STATUS_DELETED
    assert search_ids(chain) == ["b", "c"]


def test_delete_middle_of_chain(chain, neighbor_ids):
    chain.delete_node("b")
    assert neighbor_ids(chain, "a", OUT) == []
    assert neighbor_ids(chain, "c", IN) == []
    assert chain.neighbors("b", OUT) == [] and chain.neighbors("b", IN) == []
    assert chain.get_node("a") is not None and chain.get_node("c") is not None
    with pytest.raises(RuntimeError, match="not found: a -> b$"):
        chain.upsert_edge("a", "b", 0, "f", "g", 0)
    assert search_ids(chain) == ["a", "c"]


def test_delete_twice(chain, neighbor_ids):
    chain.delete_node("a")
    chain.delete_node("a")
    assert chain.get_node("a") is None
    assert neighbor_ids(chain, "b", OUT) == ["c"]
    chain.delete_node("b")
    chain.delete_node("b")
    assert neighbor_ids(chain, "c", IN) == []


def test_several_deletions_before_one_rebuild(store, add_edge, neighbor_ids):
    for i in "abcde":
        store.upsert_node(node(i, embedding=EMB[i]))
    for src, dst in ["ab", "bc", "cd", "de", "ea", "ec"]:
        add_edge(store, src, dst)
    store.delete_node("a")
    store.delete_node("c")
    assert neighbor_ids(store, "d", OUT) == ["e"]
    assert neighbor_ids(store, "e", IN) == ["d"]
    assert neighbor_ids(store, "e", OUT) == []
    assert neighbor_ids(store, "b", IN) == [] and neighbor_ids(store, "b", OUT) == []
    assert search_ids(store) == ["b", "d", "e"]
    assert [i for i, _ in store.vector_search(EMB["e"], 1)] == ["e"]


@pytest.fixture
def files(store, add_edge):
    """Nodes of three files and edges recorded from various files."""
    layout = {"a1": "a.py", "a2": "a.py", "b1": "b.py", "b2": "b.py", "n1": "", "n2": ""}
    for node_id, f in layout.items():
        store.upsert_node(node(node_id, source_file=f, embedding=[1.0, 0.5, 0.0, 0.0]))
    add_edge(store, "a1", "b1", 0, "b.py")  # touches a node of a.py
    add_edge(store, "b2", "a2", 0, "b.py")  # touches a node of a.py (incoming)
    add_edge(store, "b1", "b2", 0, "a.py")  # between b.py nodes but recorded from a.py
    add_edge(store, "n1", "n2", 0, "a.py")  # between file-less nodes, recorded from a.py
    add_edge(store, "b1", "n1", 0, "b.py")  # unrelated to a.py
    add_edge(store, "n2", "b2", 1, "")  # recorded from no file
    add_edge(store, "n1", "b1", 2, "c.py")  # recorded from a file with no nodes
    return store


def edges_of(store):
    return sorted(
        (src, n.id) for src in ("a1", "a2", "b1", "b2", "n1", "n2") for n in store.neighbors(src, OUT)
    )


def test_delete_nodes_for_file(files):
    files.delete_nodes_for_file("a.py")
    assert files.get_node("a1") is None and files.get_node("a2") is None
    assert all(files.get_node(i) is not None for i in ("b1", "b2", "n1", "n2"))
    assert edges_of(files) == [("b1", "n1"), ("n1", "b1"), ("n2", "b2")]
    assert files.neighbors("a1", OUT) == []
    assert sorted(i for i, _ in files.vector_search([1.0, 0.5, 0.0, 0.0], 10)) == ["b1", "b2", "n1", "n2"]


def test_delete_file_without_nodes_still_removes_its_edges(files):
    files.delete_nodes_for_file("c.py")
    assert all(files.get_node(i) is not None for i in ("a1", "a2", "b1", "b2", "n1", "n2"))
    assert ("n1", "b1") not in edges_of(files)
    assert len(edges_of(files)) == 6


def test_delete_empty_file_name_removes_only_edges_without_file(files):
    files.delete_nodes_for_file("")
    assert all(files.get_node(i) is not None for i in ("a1", "a2", "b1", "b2", "n1", "n2"))
    assert ("n2", "b2") not in edges_of(files)
    assert len(edges_of(files)) == 6
    assert len(files.vector_search([1.0, 0.5, 0.0, 0.0], 10)) == 6


def test_file_names_match_exactly(files):
    for near_miss in ("a.p", "a.py ", "./a.py", "A.PY", "b.py\x00"):
        files.delete_nodes_for_file(near_miss)
    assert files.get_node("a1") is not None and files.get_node("b1") is not None
    assert len(edges_of(files)) == 7


def test_delete_file_twice_and_after_nodes_left_it(files):
    files.upsert_node(node("a1", source_file="moved.py"))  # a1 leaves a.py
    files.delete_nodes_for_file("a.py")
    files.delete_nodes_for_file("a.py")
    assert files.get_node("a1") is not None and files.get_node("a2") is None


def test_delete_file_always_records_a_change(store, snapshot_dir):
    store.delete_nodes_for_file("nothing.py")
    store.close()
    assert (snapshot_dir / "graph.fb").exists()


def test_reupsert_after_delete_has_no_edges_and_the_last_index(chain, snapshot_dir, add_edge, neighbor_ids):
    chain.upsert_node(node("d", embedding=EMB["d"]))
    add_edge(chain, "c", "d")
    chain.delete_node("b")
    chain.upsert_node(node("b", text="again"))
    assert chain.get_node("b").text == "again"
    assert chain.neighbors("b", OUT) == [] and chain.neighbors("b", IN) == []
    assert neighbor_ids(chain, "a", OUT) == [] and neighbor_ids(chain, "c", IN) == []
    assert search_ids(chain) == ["a", "c", "d"]  # the new record has no embedding
    commit(chain)
    ids, edges = graph_file_order(snapshot_dir / "graph.fb")
    assert ids == ["a", "c", "d", "b"]
    assert edges == [(1, 2)]  # c -> d, renumbered
    add_edge(chain, "b", "a")
    assert neighbor_ids(chain, "a", IN) == ["b"]


def test_reupsert_with_embedding_is_found_by_its_new_vector(chain):
    chain.delete_node("a")
    chain.upsert_node(node("a", embedding=EMB["e"]))
    [(top, score)] = chain.vector_search(EMB["e"], 1)
    assert top == "a" and score == pytest.approx(1.0, abs=1e-6)
    assert [i for i, _ in chain.vector_search(EMB["a"], 1)] == ["a"]
    assert dict(chain.vector_search(EMB["a"], 5))["a"] == pytest.approx(2**-0.5, abs=1e-6)


def test_soft_deleted_node_is_dropped_with_its_edges_at_the_next_rebuild(chain, neighbor_ids):
    chain.upsert_node(node("b", status=_ostrel.NODE_STATUS_DELETED, embedding=EMB["b"]))
    assert chain.get_node("b").status == _ostrel.NODE_STATUS_DELETED
    assert search_ids(chain) == ["a", "c"]  # the search tidies first
    assert chain.get_node("b") is None
    assert neighbor_ids(chain, "a", OUT) == [] and neighbor_ids(chain, "c", IN) == []


def test_deletion_inside_a_transaction_is_undone_by_rollback(chain, neighbor_ids):
    commit(chain)
    chain.begin_transaction()
    chain.delete_node("b")
    chain.delete_nodes_for_file("f.py")
    assert chain.get_node("b") is None
    chain.rollback()
    assert chain.get_node("b") is not None
    assert neighbor_ids(chain, "a", OUT) == ["b"] and neighbor_ids(chain, "b", OUT) == ["c"]
    assert search_ids(chain) == ["a", "b", "c"]
