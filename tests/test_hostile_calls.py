"""Hostile arguments from Python: every call either works or raises the
documented exception (TypeError when an argument cannot be converted,
OverflowError or ValueError when it does not fit what it stands for,
a StoreError subclass, by kind, for the store's own refusals), never takes the
interpreter down, and a refused conversion leaves the store exactly as it was.

The run under `make test-sanitize` executes the same table with AddressSanitizer
and UndefinedBehaviorSanitizer watching the native side."""

import math

import pytest

import _ostrel
from support import node as plain_node

OUT = _ostrel.DIRECTION_OUTGOING
LONG = "x" * (1 << 20)  # a 1 MiB string
REFUSED_ARGUMENTS = "incompatible function arguments"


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
    """A node with a vector of the seeded store's dimension unless told otherwise."""
    return plain_node(node_id, embedding=list(embedding), **fields)


def edge(s, **override):
    args = dict(source_id="a", target_id="b", edge_type=0, source_file="f.py", git_sha="sha", indexed_at=1)
    args.update(override)
    return s.upsert_edge(**args)


PATH = object()  # placeholder for a fresh path under tmp, as a str
PATH_OBJECT = object()  # the same path as a pathlib.Path


def new_store(*args):
    def call(s, tmp):
        fill = {id(PATH): str(tmp / "other"), id(PATH_OBJECT): tmp / "other"}
        return _ostrel.Store(*[fill.get(id(a), a) for a in args])

    return call


def raises(exc, match=None):
    """The call must raise exactly `exc`, with a message that `match` finds."""
    return (exc, match)


def ids_among(allowed):
    """A search result of distinct ids, each one of `allowed`."""

    def check(r):
        found = [i for i, _ in r]
        return len(found) == len(set(found)) and set(found) <= allowed

    return check


def hit_types(r):
    """A list of (str, float) tuples, the first an exact match."""
    return (
        type(r) is list
        and len(r) == 1
        and type(r[0]) is tuple
        and r[0][0] == "a"
        and type(r[0][1]) is float
        and r[0][1] == pytest.approx(1.0, abs=1e-6)
    )


# (case id, call(store, tmp_path), expected): expected is an exception class, or
# a function that checks the result of a call that must work.
CASES = [
    # -- Store construction
    ("ctor-path-int", new_store(123, 4, "m"), TypeError),
    ("ctor-path-surrogate", new_store("\ud800", 4, "m"), TypeError),
    ("ctor-path-bytes", new_store(b"p", 4, "m"), TypeError),
    ("ctor-path-object", new_store(PATH_OBJECT, 4, "m"), raises(TypeError, REFUSED_ARGUMENTS)),
    ("ctor-dim-negative", new_store(PATH, -1, "m"), raises(TypeError, REFUSED_ARGUMENTS)),
    ("ctor-dim-2**64", new_store(PATH, 2**64, "m"), raises(TypeError, REFUSED_ARGUMENTS)),
    ("ctor-dim-float", new_store(PATH, 4.0, "m"), raises(TypeError, REFUSED_ARGUMENTS)),
    ("ctor-dim-none", new_store(PATH, None, "m"), raises(TypeError, REFUSED_ARGUMENTS)),
    ("ctor-dim-list", new_store(PATH, [4], "m"), raises(TypeError, REFUSED_ARGUMENTS)),
    ("ctor-dim-huge", new_store(PATH, 2**64 - 1, "m"), _ostrel.LimitError),
    ("ctor-dim-2**40", new_store(PATH, 2**40, "m"), _ostrel.LimitError),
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
    # -- upsert_node
    ("upsert-none", lambda s, t: s.upsert_node(None), raises(TypeError, REFUSED_ARGUMENTS)),
    ("upsert-int", lambda s, t: s.upsert_node(5), raises(TypeError, REFUSED_ARGUMENTS)),
    ("upsert-str", lambda s, t: s.upsert_node("a"), raises(TypeError, REFUSED_ARGUMENTS)),
    ("upsert-object", lambda s, t: s.upsert_node(object()), raises(TypeError, REFUSED_ARGUMENTS)),
    (
        "upsert-subclass",
        lambda s, t: s.upsert_node(node("sub", cls=Node)) or s.get_node("sub"),
        lambda r: type(r) is _ostrel.NodeData and r.id == "sub",
    ),
    ("upsert-wrong-length", lambda s, t: s.upsert_node(node(embedding=[1.0] * 5)), _ostrel.UsageError),
    ("upsert-nan", lambda s, t: s.upsert_node(node(embedding=[math.nan] * 4)), _ostrel.UsageError),
    ("upsert-inf", lambda s, t: s.upsert_node(node(embedding=[math.inf, 0, 0, 0])), _ostrel.UsageError),
    (
        "upsert-beyond-float32",
        lambda s, t: s.upsert_node(node(embedding=[1e300, 0, 0, 0])),
        _ostrel.UsageError,
    ),
    ("upsert-empty-id", lambda s, t: s.upsert_node(node("")) or s.get_node("").id, lambda r: r == ""),
    (
        "upsert-nul-id",
        lambda s, t: s.upsert_node(node("a\0b")) or s.get_node("a\0b").id,
        lambda r: r == "a\0b",
    ),
    ("upsert-long-id", lambda s, t: s.upsert_node(node(LONG)) or s.get_node(LONG).id, lambda r: r == LONG),
    # -- upsert_edge
    (
        "edge-unknown-source",
        lambda s, t: edge(s, source_id="nope"),
        raises(_ostrel.UsageError, "^upsert_edge: source or target node not found: nope -> b$"),
    ),
    ("edge-unknown-nul", lambda s, t: edge(s, target_id="b\0"), _ostrel.UsageError),
    # A value that does not fit the edge's type byte is refused, never cut to
    # its low byte (256 would be stored as 0, -1 as 255).
    (
        "edge-type-256",
        lambda s, t: edge(s, edge_type=256),
        raises(OverflowError, "^edge_type must be in 0..255, got 256$"),
    ),
    ("edge-type-minus-one", lambda s, t: edge(s, edge_type=-1), OverflowError),
    ("edge-type-2**31", lambda s, t: edge(s, edge_type=2**31), OverflowError),
    ("edge-type-2**63", lambda s, t: edge(s, edge_type=2**63), raises(TypeError, REFUSED_ARGUMENTS)),
    ("edge-type-float", lambda s, t: edge(s, edge_type=1.0), TypeError),
    (
        "edge-type-255",
        lambda s, t: edge(s, edge_type=255) or s.neighbors("a", OUT, 255),
        lambda r: [n.id for n in r] == ["b"],
    ),
    (
        "edge-type-index-and-numeric-str",
        lambda s, t: edge(s, edge_type=Index(), indexed_at="7") or s.neighbors("a", OUT, 3),
        lambda r: [n.id for n in r] == ["b"],
    ),
    ("edge-indexed-at-2**63", lambda s, t: edge(s, indexed_at=2**63), TypeError),
    ("edge-file-surrogate", lambda s, t: edge(s, source_file="\ud800"), TypeError),
    ("edge-sha-none", lambda s, t: edge(s, git_sha=None), TypeError),
    ("edge-int-subclass", lambda s, t: edge(s, edge_type=Int(2), indexed_at=Int(-5)), lambda r: r is None),
    # -- deletion and lookups
    ("delete-none", lambda s, t: s.delete_node(None), TypeError),
    ("delete-surrogate", lambda s, t: s.delete_node("\ud800"), TypeError),
    ("delete-unknown-long", lambda s, t: s.delete_node(LONG), lambda r: r is None),
    ("delete-file-int", lambda s, t: s.delete_nodes_for_file(42), TypeError),
    ("delete-file-empty", lambda s, t: s.delete_nodes_for_file(""), lambda r: r is None),
    ("get-int", lambda s, t: s.get_node(1), TypeError),
    ("get-missing-nul", lambda s, t: s.get_node("a\0"), lambda r: r is None),
    # A direction is one of the two constants: -1 and 2 were read as incoming.
    (
        "neighbors-direction-2",
        lambda s, t: s.neighbors("a", 2),
        raises(
            ValueError, "^direction must be DIRECTION_OUTGOING \\(0\\) or DIRECTION_INCOMING \\(1\\), got 2$"
        ),
    ),
    ("neighbors-direction-minus-one", lambda s, t: s.neighbors("a", -1), ValueError),
    ("neighbors-direction-2**31", lambda s, t: s.neighbors("a", 2**31), ValueError),
    ("neighbors-type-str", lambda s, t: s.neighbors("a", OUT, "x"), TypeError),
    ("neighbors-type-256", lambda s, t: s.neighbors("a", OUT, 256), OverflowError),
    ("neighbors-type-2**40", lambda s, t: s.neighbors("a", OUT, 2**40), OverflowError),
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
    ("search-embedding-tuple-of-ints", lambda s, t: s.vector_search((1, 0, 0, 0), 1), hit_types),
    (
        "search-embedding-range",
        lambda s, t: s.vector_search(range(1, 5), 1),
        lambda r: [i for i, _ in r] == ["b"],
    ),
    ("search-embedding-str", lambda s, t: s.vector_search("abcd", 1), TypeError),
    ("search-embedding-bytes", lambda s, t: s.vector_search(b"abcd", 1), TypeError),
    ("search-embedding-generator", lambda s, t: s.vector_search((x for x in [1.0] * 4), 1), TypeError),
    ("search-embedding-iterator", lambda s, t: s.vector_search(iter([1.0, 0.0, 0.0, 0.0]), 1), TypeError),
    ("search-embedding-mixed", lambda s, t: s.vector_search([1.0, "x", 0.0, 0.0], 1), TypeError),
    ("search-embedding-empty", lambda s, t: s.vector_search([], 1), _ostrel.UsageError),
    ("search-embedding-long", lambda s, t: s.vector_search([1.0] * 1000, 1), _ostrel.UsageError),
    # A query that is not finite as 32-bit floats is refused like such an
    # embedding (it scored every node NaN and returned arbitrary ones).
    (
        "search-nan",
        lambda s, t: s.vector_search([0, math.nan, 0, 0], 5),
        raises(_ostrel.UsageError, "^vector_search: query component 1 is not a finite 32-bit float: nan$"),
    ),
    ("search-inf", lambda s, t: s.vector_search([-math.inf, 0, 0, 0], 5, 0), _ostrel.UsageError),
    ("search-beyond-float32", lambda s, t: s.vector_search([1e40, 0, 0, 0], 5), _ostrel.UsageError),
    # Nor is one whose squares sum past the largest float (every similarity NaN).
    (
        "search-largest-float32",
        lambda s, t: s.vector_search([3.4e38, 0, 0, 0], 5),
        raises(_ostrel.UsageError, "^vector_search: query's squared norm overflows a 32-bit float"),
    ),
    ("search-largest-square", lambda s, t: s.vector_search([1.8e19, 0, 0, 0], 5), ids_among({"a", "b"})),
    ("search-type-256", lambda s, t: s.vector_search([0, 1, 0, 0], 5, 256), OverflowError),
    ("search-type-minus-one", lambda s, t: s.vector_search([1, 0, 0, 0], 5, -1), OverflowError),
    ("search-type-2**31", lambda s, t: s.vector_search([1, 0, 0, 0], 1, 2**31), OverflowError),
    ("search-type-2**63", lambda s, t: s.vector_search([1, 0, 0, 0], 1, 2**63), TypeError),
    (
        "search-type-tag",
        lambda s, t: s.vector_search([1, 0, 0, 0], 5, _ostrel.NODE_TYPE_TAG),
        lambda r: [i for i, _ in r] == ["b"],
    ),
    # -- counts and listings
    ("count-type-256", lambda s, t: s.node_count(256), OverflowError),
    ("count-type-str", lambda s, t: s.node_count("x"), TypeError),
    ("count-tags", lambda s, t: s.node_count(_ostrel.NODE_TYPE_TAG), lambda r: r == 1),
    ("edge-count-minus-one", lambda s, t: s.edge_count(-1), OverflowError),
    ("list-ids-file-int", lambda s, t: s.list_node_ids(None, 5), TypeError),
    ("list-ids-file-surrogate", lambda s, t: s.list_node_ids(source_file="\ud800"), TypeError),
    ("list-ids-type-2**40", lambda s, t: s.list_node_ids(2**40), OverflowError),
    ("list-ids", lambda s, t: s.list_node_ids(), lambda r: r == ["a", "b"]),
    ("list-edges-direction-2", lambda s, t: s.list_edges("a", 2), ValueError),
    ("list-edges-type-256", lambda s, t: s.list_edges("a", OUT, 256), OverflowError),
    ("list-edges-id-none", lambda s, t: s.list_edges(None, OUT), TypeError),
    ("list-edges", lambda s, t: s.list_edges("a", OUT), lambda r: r == [("a", "b", 0, "f.py", "sha", 1)]),
    # -- registry
    ("registry-indexed-at-2**63", lambda s, t: s.record_indexed_file("f", "s", 2**63), TypeError),
    ("registry-path-surrogate", lambda s, t: s.record_indexed_file("\ud800", "s", 0), TypeError),
    (
        "registry-nul-long",
        lambda s, t: s.record_indexed_file(LONG, "s\0t", -(2**63)) or s.indexed_file_sha(LONG),
        lambda r: r == "s\0t",
    ),
    ("registry-sha-none", lambda s, t: s.indexed_file_sha(None), TypeError),
    # -- lifecycle misuse: the native errors' own messages
    (
        "commit-without-transaction",
        lambda s, t: s.commit(),
        raises(_ostrel.UsageError, "^no open transaction$"),
    ),
    (
        "rollback-without-transaction",
        lambda s, t: s.rollback(),
        raises(_ostrel.UsageError, "^no open transaction$"),
    ),
    (
        "begin-twice",
        lambda s, t: (s.begin_transaction(), s.begin_transaction()),
        raises(_ostrel.UsageError, "^transaction already open$"),
    ),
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
        expected = raises(expected)
    if isinstance(expected, tuple):
        exc, match = expected
        with pytest.raises(exc, match=match) as info:
            call(seeded, tmp_path)
        assert type(info.value) is exc  # not a subclass: what the documentation names
        if exc in (TypeError, OverflowError, ValueError):
            assert state(seeded) == before  # refused at conversion: nothing was touched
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
    with pytest.raises(_ostrel.UsageError, match="NUL"):
        s.initialize()
    s.upsert_node(node("a"))
    with pytest.raises(_ostrel.UsageError, match="NUL"):
        s.close()
    s.begin_transaction()
    with pytest.raises(_ostrel.UsageError, match="NUL"):
        s.commit()
    assert s.get_node("a").id == "a"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["victim"]
    assert [p.name for p in victim.iterdir()] == ["keep"]
    assert (victim / "keep").read_text() == "data"
