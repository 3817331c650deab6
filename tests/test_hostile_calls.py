"""Hostile arguments from Python: every call either works or raises the
documented exception (TypeError when an argument cannot be converted,
RuntimeError for the store's own refusals), never takes the interpreter down,
and a refused conversion leaves the store exactly as it was.

The run under `make test-sanitize` executes the same table with AddressSanitizer
and UndefinedBehaviorSanitizer watching the native side."""

import math

import pytest

import _ostrel
from support import node as plain_node

OUT = _ostrel.DIRECTION_OUTGOING
LONG = "x" * (1 << 20)  # a 1 MiB string


class Str(str):
    pass


class Int(int):
    pass


class Index:
    def __index__(self):
        return 3


class Node(_ostrel.NodeData):
    pass


def node(node_id="n", embedding=(0.0, 0.0, 1.0, 0.0), **fields):
    return plain_node(node_id, embedding=list(embedding), **fields)


def edge(s, **override):
    args = dict(source_id="a", target_id="b", edge_type=0, source_file="f.py", git_sha="sha", indexed_at=1)
    args.update(override)
    return s.upsert_edge(**args)


def set_field(name, value):
    def call(s, tmp):
        n = node()
        setattr(n, name, value)
        return getattr(n, name)

    return call


def new_store(*args):
    def call(s, tmp):
        return _ostrel.Store(*[str(tmp / "other") if a is PATH else a for a in args])

    return call


PATH = object()  # placeholder for a fresh path under tmp

# (case id, call(store, tmp_path), expected): expected is an exception class, or
# a function that checks the result of a call that must work.
CASES = [
    # -- Store construction
    ("ctor-path-int", new_store(123, 4, "m"), TypeError),
    ("ctor-path-surrogate", new_store("\ud800", 4, "m"), TypeError),
    ("ctor-path-bytes", new_store(b"p", 4, "m"), TypeError),
    ("ctor-dim-negative", new_store(PATH, -1, "m"), TypeError),
    ("ctor-dim-2**64", new_store(PATH, 2**64, "m"), TypeError),
    ("ctor-dim-float", new_store(PATH, 4.0, "m"), TypeError),
    ("ctor-dim-huge", new_store(PATH, 2**64 - 1, "m"), RuntimeError),
    ("ctor-dim-2**40", new_store(PATH, 2**40, "m"), RuntimeError),
    ("ctor-dim-numeric-str", new_store(PATH, "4", "m"), lambda st: st.embedding_dim() == 4),
    ("ctor-dim-bool", new_store(PATH, True, "m"), lambda st: st.embedding_dim() == 1),
    ("ctor-dim-0", new_store(PATH, 0, "m"), lambda st: st.embedding_dim() == 0),
    (
        "ctor-subclasses",
        new_store(Str("p"), Int(4), Str("m")),
        lambda st: (st.embedding_dim(), st.embedding_model()) == (4, "m"),
    ),
    (
        "ctor-model-nul-long",
        new_store(PATH, 4, "m\0" + LONG),
        lambda st: st.embedding_model() == "m\0" + LONG,
    ),
    ("ctor-model-surrogate", new_store(PATH, 4, "\udfff"), TypeError),
    # -- NodeData fields
    ("field-type-2**31", set_field("type", 2**31), TypeError),
    ("field-type-minus-one", set_field("type", -1), lambda v: v == 255),
    ("field-type-256", set_field("type", 256), lambda v: v == 0),
    ("field-type-float", set_field("type", 1.0), TypeError),
    ("field-indexed-at-2**63", set_field("indexed_at", 2**63), TypeError),
    ("field-indexed-at-min", set_field("indexed_at", -(2**63)), lambda v: v == -(2**63)),
    ("field-id-bytes", set_field("id", b"x"), TypeError),
    ("field-id-surrogate", set_field("id", "a\udc80b"), TypeError),
    ("field-id-none", set_field("id", None), TypeError),
    ("field-embedding-str", set_field("embedding", "abc"), TypeError),
    ("field-embedding-iterator", set_field("embedding", iter([1.0])), TypeError),
    ("field-embedding-mixed", set_field("embedding", [1.0, "x"]), TypeError),
    (
        "field-embedding-index",
        set_field("embedding", [Index(), 1, 2.5, True]),
        lambda v: v == [3.0, 1.0, 2.5, 1.0],
    ),
    # -- upsert_node
    ("upsert-none", lambda s, t: s.upsert_node(None), TypeError),
    ("upsert-int", lambda s, t: s.upsert_node(5), TypeError),
    ("upsert-subclass", lambda s, t: s.upsert_node(node("sub", cls=Node)), lambda r: r is None),
    ("upsert-wrong-length", lambda s, t: s.upsert_node(node(embedding=[1.0] * 5)), RuntimeError),
    ("upsert-nan", lambda s, t: s.upsert_node(node(embedding=[math.nan] * 4)), RuntimeError),
    ("upsert-inf", lambda s, t: s.upsert_node(node(embedding=[math.inf, 0, 0, 0])), RuntimeError),
    ("upsert-beyond-float32", lambda s, t: s.upsert_node(node(embedding=[1e300, 0, 0, 0])), RuntimeError),
    ("upsert-empty-id", lambda s, t: s.upsert_node(node("")) or s.get_node("").id, lambda r: r == ""),
    (
        "upsert-nul-id",
        lambda s, t: s.upsert_node(node("a\0b")) or s.get_node("a\0b").id,
        lambda r: r == "a\0b",
    ),
    ("upsert-long-id", lambda s, t: s.upsert_node(node(LONG)) or s.get_node(LONG).id, lambda r: r == LONG),
    # -- upsert_edge
    ("edge-unknown-source", lambda s, t: edge(s, source_id="nope"), RuntimeError),
    ("edge-unknown-nul", lambda s, t: edge(s, target_id="b\0"), RuntimeError),
    ("edge-type-2**31", lambda s, t: edge(s, edge_type=2**31), TypeError),
    ("edge-type-float", lambda s, t: edge(s, edge_type=1.0), TypeError),
    (
        "edge-type-minus-one",
        lambda s, t: edge(s, edge_type=-1) or s.neighbors("a", OUT, 255),
        lambda r: [n.id for n in r] == ["b"],
    ),
    ("edge-indexed-at-2**63", lambda s, t: edge(s, indexed_at=2**63), TypeError),
    ("edge-file-surrogate", lambda s, t: edge(s, source_file="\ud800"), TypeError),
    ("edge-int-subclass", lambda s, t: edge(s, edge_type=Int(2), indexed_at=Int(-5)), lambda r: r is None),
    # -- deletion and lookups
    ("delete-none", lambda s, t: s.delete_node(None), TypeError),
    ("delete-surrogate", lambda s, t: s.delete_node("\ud800"), TypeError),
    ("delete-unknown-long", lambda s, t: s.delete_node(LONG), lambda r: r is None),
    ("delete-file-int", lambda s, t: s.delete_nodes_for_file(42), TypeError),
    ("delete-file-empty", lambda s, t: s.delete_nodes_for_file(""), lambda r: r is None),
    ("get-int", lambda s, t: s.get_node(1), TypeError),
    ("get-missing-nul", lambda s, t: s.get_node("a\0"), lambda r: r is None),
    ("neighbors-direction-2**31", lambda s, t: s.neighbors("a", 2**31), TypeError),
    (
        "neighbors-direction-minus-one",
        lambda s, t: s.neighbors("a", -1),
        lambda r: r == [],
    ),  # low byte 255 is not outgoing: b has no incoming edge for a
    ("neighbors-type-str", lambda s, t: s.neighbors("a", OUT, "x"), TypeError),
    ("neighbors-type-2**40", lambda s, t: s.neighbors("a", OUT, 2**40), TypeError),
    # -- vector_search
    (
        "search-k-max",
        lambda s, t: s.vector_search([1, 0, 0, 0], 2**64 - 1),
        lambda r: [i for i, _ in r] == ["a", "b"],
    ),
    ("search-k-2**64", lambda s, t: s.vector_search([1, 0, 0, 0], 2**64), TypeError),
    ("search-k-negative", lambda s, t: s.vector_search([1, 0, 0, 0], -1), TypeError),
    ("search-k-float", lambda s, t: s.vector_search([1, 0, 0, 0], 1.5), TypeError),
    (
        "search-k-subclass",
        lambda s, t: s.vector_search([1, 0, 0, 0], Int(1)),
        lambda r: [i for i, _ in r] == ["a"],
    ),
    (
        "search-k-numeric-str",
        lambda s, t: s.vector_search([1, 0, 0, 0], "1"),
        lambda r: [i for i, _ in r] == ["a"],
    ),
    ("search-embedding-str", lambda s, t: s.vector_search("abcd", 1), TypeError),
    ("search-embedding-bytes", lambda s, t: s.vector_search(b"abcd", 1), TypeError),
    ("search-embedding-generator", lambda s, t: s.vector_search((x for x in [1.0] * 4), 1), TypeError),
    ("search-embedding-empty", lambda s, t: s.vector_search([], 1), RuntimeError),
    ("search-embedding-long", lambda s, t: s.vector_search([1.0] * 1000, 1), RuntimeError),
    ("search-nan", lambda s, t: s.vector_search([math.nan] * 4, 5), lambda r: len(r) <= 2),
    ("search-inf", lambda s, t: s.vector_search([math.inf, 0, 0, 0], 5, 0), lambda r: len(r) <= 1),
    ("search-beyond-float32", lambda s, t: s.vector_search([1e40, 0, 0, 0], 5), lambda r: len(r) <= 2),
    ("search-type-2**31", lambda s, t: s.vector_search([1, 0, 0, 0], 1, 2**31), TypeError),
    ("search-type-minus-one", lambda s, t: s.vector_search([1, 0, 0, 0], 5, -1), lambda r: r == []),
    (
        "search-type-256",
        lambda s, t: s.vector_search([0, 1, 0, 0], 5, 256),
        lambda r: [i for i, _ in r] == ["a"],
    ),
    # -- registry
    ("registry-indexed-at-2**63", lambda s, t: s.record_indexed_file("f", "s", 2**63), TypeError),
    ("registry-path-surrogate", lambda s, t: s.record_indexed_file("\ud800", "s", 0), TypeError),
    (
        "registry-nul-long",
        lambda s, t: s.record_indexed_file(LONG, "s\0t", -(2**63)) or s.indexed_file_sha(LONG),
        lambda r: r == "s\0t",
    ),
    ("registry-sha-none", lambda s, t: s.indexed_file_sha(None), TypeError),
    # -- lifecycle misuse
    ("commit-without-transaction", lambda s, t: s.commit(), RuntimeError),
    ("rollback-without-transaction", lambda s, t: s.rollback(), RuntimeError),
    ("begin-twice", lambda s, t: (s.begin_transaction(), s.begin_transaction()), RuntimeError),
    ("unbound-self", lambda s, t: _ostrel.Store.commit(object()), TypeError),
    ("extra-argument", lambda s, t: s.initialize(1), TypeError),
    ("unknown-keyword", lambda s, t: s.get_node(node="a"), TypeError),
]


@pytest.fixture
def seeded(tmp_path):
    """A committed store: a (cue, along x) -> b (tag, along y), one registry row."""
    s = _ostrel.Store(str(tmp_path / "snap"), 4, "m")
    s.begin_transaction()
    s.upsert_node(node("a", embedding=[1, 0, 0, 0], type=_ostrel.NODE_TYPE_CUE))
    s.upsert_node(node("b", embedding=[0, 1, 0, 0], type=_ostrel.NODE_TYPE_TAG))
    edge(s)
    s.record_indexed_file("f.py", "sha", 1)
    s.commit()
    return s


def state(s):
    """What a caller can see of the seeded store."""
    a = s.get_node("a")
    return (
        (a.id, a.type, list(a.embedding)),
        [n.id for n in s.neighbors("a", OUT)],
        s.list_indexed_files(),
        [i for i, _ in s.vector_search([1, 0, 0, 0], 10)],
    )


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_call(seeded, tmp_path, call, expected):
    before = state(seeded)
    if isinstance(expected, type):
        with pytest.raises(expected):
            call(seeded, tmp_path)
        if expected is TypeError:
            assert state(seeded) == before  # the native function was never entered
    else:
        assert expected(call(seeded, tmp_path))
    # The store is still usable: a write and a reload both work.
    seeded.upsert_node(node("after", embedding=[0, 0, 0, 1]))
    assert seeded.vector_search([0, 0, 0, 1], 1)[0][0] == "after"
    seeded.initialize()
    assert state(seeded) == before


def test_path_with_nul_never_touches_the_directory_it_would_name(tmp_path):
    # The system calls would see ".../victim" alone: the store must refuse
    # rather than read that directory as a snapshot or replace it.
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "keep").write_text("data")
    s = _ostrel.Store(str(victim) + "\0evil", 4, "m")
    with pytest.raises(RuntimeError, match="NUL"):
        s.initialize()
    s.upsert_node(node("a"))
    with pytest.raises(RuntimeError, match="NUL"):
        s.close()
    s.begin_transaction()
    with pytest.raises(RuntimeError, match="NUL"):
        s.commit()
    assert s.get_node("a").id == "a"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["victim"]
    assert [p.name for p in victim.iterdir()] == ["keep"]
    assert (victim / "keep").read_text() == "data"


@pytest.mark.parametrize("name", ["graph.fb", "vectors.usearch", "manifest.fb"])
def test_snapshot_file_replaced_by_a_directory(seeded, tmp_path, name):
    target = tmp_path / "snap" / name
    target.unlink()
    target.mkdir()
    fresh = _ostrel.Store(str(tmp_path / "snap"), 4, "m")
    with pytest.raises(RuntimeError):
        fresh.initialize()
