"""Embeddings kept as 32-bit floats where that is exact, doubles where it is
not: every double comes back bit for bit from get_node, neighbors, graph.fb and
a reload, and the records handed out stay independent of the stored node."""

import math
import struct

import pytest

import _ostrel
from support import node

DIM = 4
TINY = struct.unpack("<f", struct.pack("<I", 1))[0]  # the smallest float32 subnormal
# The largest float32 whose square is a float32 too: a component beyond it
# makes the squared norm overflow, and the embedding is refused.
LARGEST = 2.0**64 - 2.0**40

# (name, embedding): exact float32 values, values that are not, and a mix.
CASES = [
    ("exact", [0.5, -1.25, 3.0, 0.0]),
    ("exact signed zero and extremes", [-0.0, TINY, -LARGEST, 2.0**-126]),
    (
        "float32 of a model output",
        [struct.unpack("<f", struct.pack("<f", x))[0] for x in (0.1, -0.7, 1 / 3, 2.5e-3)],
    ),
    ("not exact", [0.1, -0.7, 1 / 3, 2.5e-3]),
    (
        "not exact: underflows and rounds to the largest float32 kept",
        [1e-300, -1e-46, LARGEST * (1 + 2**-30), 1.0],
    ),
    ("one component not exact", [0.5, 0.25, 0.1, -0.0]),
]


def bits(values):
    return [struct.pack("<d", v) for v in values]


def stored_embeddings(fb_classes, directory):
    root = fb_classes["SnapshotRoot"].SnapshotRoot.GetRootAs((directory / "graph.fb").read_bytes(), 0)
    out = {}
    for i in range(root.NodesLength()):
        entry = root.Nodes(i)
        out[entry.Id().decode()] = [entry.Embedding(k) for k in range(entry.EmbeddingLength())]
    return out


def build(store, cases):
    store.begin_transaction()
    store.upsert_node(node("hub", embedding=[1.0, 1.0, 1.0, 1.0]))
    for name, embedding in cases:
        store.upsert_node(node(name, type=_ostrel.NODE_TYPE_CONTENT, embedding=embedding))
        store.upsert_edge("hub", name, _ostrel.EDGE_TYPE_TAGGED_WITH, "f.py", "sha", 1)
    store.commit()


def test_every_double_comes_back_bit_for_bit(store, snapshot_dir, new_store, fb_classes):
    build(store, CASES)
    expected = {name: bits(embedding) for name, embedding in CASES}

    def check(st):
        for name, want in expected.items():
            assert bits(st.get_node(name).embedding) == want, name
        got = {n.id: bits(n.embedding) for n in st.neighbors("hub", _ostrel.DIRECTION_OUTGOING)}
        assert got == expected

    check(store)
    in_file = stored_embeddings(fb_classes, snapshot_dir)
    assert {name: bits(in_file[name]) for name in expected} == expected
    reloaded = new_store(path=snapshot_dir)
    reloaded.initialize()
    check(reloaded)
    # The reloaded store writes the same doubles again.
    reloaded.begin_transaction()
    reloaded.upsert_node(node("extra", embedding=[0.0, 0.0, 1.0, 0.0]))
    reloaded.commit()
    again = stored_embeddings(fb_classes, snapshot_dir)
    assert {name: bits(again[name]) for name in expected} == expected


# Cases whose norms fit a 32-bit float: the cosine of the others overflows.
MODERATE = [case for case in CASES if max(abs(v) for v in case[1]) < 1e10 and any(case[1])]


@pytest.mark.parametrize("name,embedding", MODERATE, ids=[name for name, _ in MODERATE])
def test_search_uses_the_rounded_floats(store, new_store, snapshot_dir, name, embedding):
    """A node is its own nearest hit whether its doubles are kept or not, before
    and after a reload."""
    build(store, [(name, embedding)])
    query = [float(struct.unpack("<f", struct.pack("<f", v))[0]) for v in embedding]
    assert store.vector_search(query, 1, _ostrel.NODE_TYPE_CONTENT)[0][0] == name
    reloaded = new_store(path=snapshot_dir)
    reloaded.initialize()
    assert reloaded.vector_search(query, 1, _ostrel.NODE_TYPE_CONTENT)[0][0] == name


def test_replacing_an_embedding_by_equal_floats_keeps_the_new_doubles(store, snapshot_dir, new_store):
    """Re-upserting a node whose floats are unchanged but whose doubles differ
    (exact, then not exact, then exact again) keeps each time the doubles given."""
    exact = [0.5, 0.25, 0.125, 1.0]
    near = [0.5, 0.25, 0.125 + 2.0**-40, 1.0]  # the same float32 values
    for embedding in (exact, near, exact, near):
        store.begin_transaction()
        store.upsert_node(node("n", embedding=embedding))
        store.commit()
        assert bits(store.get_node("n").embedding) == bits(embedding)
        reloaded = new_store(path=snapshot_dir)
        reloaded.initialize()
        assert bits(reloaded.get_node("n").embedding) == bits(embedding)


def test_records_handed_out_are_independent(store):
    store.upsert_node(node("hub", embedding=[1.0, 0.0, 0.0, 0.0]))
    given = node("leaf", text="kept", embedding=[0.5, 0.1, 0.0, 0.0])
    store.upsert_node(given)
    store.upsert_edge("hub", "leaf", _ostrel.EDGE_TYPE_CUE_OF, "f.py", "sha", 1)

    # The caller's own record, changed after the upsert.
    given.embedding = [9.0, 9.0, 9.0, 9.0]
    given.text = "changed"
    # A record from neighbors and one from get_node, changed in Python.
    (from_neighbors,) = store.neighbors("hub", _ostrel.DIRECTION_OUTGOING)
    from_get = store.get_node("leaf")
    for record in (from_neighbors, from_get):
        assert bits(record.embedding) == bits([0.5, 0.1, 0.0, 0.0])
        record.embedding = [7.0, 7.0, 7.0, 7.0]
        record.text = "changed too"
        listed = record.embedding
        listed[0] = 3.0  # a list of its own, not a view of the record
        assert record.embedding == [7.0, 7.0, 7.0, 7.0]

    stored = store.get_node("leaf")
    assert (stored.text, bits(stored.embedding)) == ("kept", bits([0.5, 0.1, 0.0, 0.0]))
    assert from_get.embedding == [7.0, 7.0, 7.0, 7.0]
    assert store.vector_search([0.5, 0.1, 0.0, 0.0], 1)[0][0] == "leaf"
    assert math.isclose(store.vector_search([0.5, 0.1, 0.0, 0.0], 1)[0][1], 1.0, rel_tol=1e-6)
