"""Edges: upsert_edge, neighbors, ordering and renumbering."""

import time

import pytest

import _ostrel
from support import node

OUT = _ostrel.DIRECTION_OUTGOING
IN = _ostrel.DIRECTION_INCOMING
CUE_OF = _ostrel.EDGE_TYPE_CUE_OF
TAGGED_WITH = _ostrel.EDGE_TYPE_TAGGED_WITH


@pytest.fixture
def abc(store, add_nodes):
    add_nodes(store, "a", "b", "c")
    return store


def test_neighbors_of_a_node_without_edges_and_of_unknown_ids(abc):
    assert abc.neighbors("a", OUT) == []
    assert abc.neighbors("a", IN) == []
    assert abc.neighbors("missing", OUT) == []
    assert abc.neighbors("missing", IN, CUE_OF) == []


def test_neighbors_returns_copies_of_full_records(abc, add_edge):
    abc.upsert_node(node("b", text="bee", embedding=[1.0, 2.0, 3.0, 4.0], category=2))
    add_edge(abc, "a", "b")
    [got] = abc.neighbors("a", OUT)
    assert type(got) is _ostrel.NodeData
    assert (got.id, got.text, got.embedding, got.category) == ("b", "bee", [1.0, 2.0, 3.0, 4.0], 2)
    got.text = "changed"
    assert abc.get_node("b").text == "bee"
    assert abc.neighbors("a", OUT)[0].text == "bee"


def test_direction_in_and_out(abc, add_edge, neighbor_ids):
    add_edge(abc, "a", "b")
    add_edge(abc, "b", "c")
    assert neighbor_ids(abc, "a", OUT) == ["b"]
    assert neighbor_ids(abc, "a", IN) == []
    assert neighbor_ids(abc, "b", OUT) == ["c"]
    assert neighbor_ids(abc, "b", IN) == ["a"]
    assert neighbor_ids(abc, "c", IN) == ["b"]


def test_overwrite_keeps_one_edge_at_its_first_position(abc, add_edge, neighbor_ids):
    add_edge(abc, "a", "b", CUE_OF, "first.py", "sha1", 1)
    add_edge(abc, "a", "c", CUE_OF, "first.py", "sha1", 1)
    add_edge(abc, "a", "b", CUE_OF, "second.py", "sha2", 2)
    assert neighbor_ids(abc, "a") == ["b", "c"]
    # the overwrite replaced the provenance: the edge now belongs to second.py only
    abc.delete_nodes_for_file("first.py")
    assert neighbor_ids(abc, "a") == ["b"]
    abc.delete_nodes_for_file("second.py")
    assert neighbor_ids(abc, "a") == []


def test_distinct_types_are_distinct_edges(abc, add_edge, neighbor_ids):
    add_edge(abc, "a", "b", CUE_OF)
    add_edge(abc, "a", "b", TAGGED_WITH)
    assert neighbor_ids(abc, "a", OUT) == ["b", "b"]
    assert neighbor_ids(abc, "a", OUT, TAGGED_WITH) == ["b"]
    assert neighbor_ids(abc, "a", OUT, CUE_OF) == ["b"]
    assert neighbor_ids(abc, "a", OUT, _ostrel.EDGE_TYPE_REDIRECTS_TO) == []
    assert neighbor_ids(abc, "b", IN) == ["a", "a"]


@pytest.mark.parametrize("source,target", [("a", "zz"), ("zz", "a"), ("zz", "yy")])
def test_unknown_endpoint_is_refused_and_nothing_stored(abc, add_edge, neighbor_ids, source, target):
    add_edge(abc, "a", "b")
    with pytest.raises(RuntimeError) as info:
        abc.upsert_edge(source, target, CUE_OF, "f.py", "sha", 0)
    assert str(info.value) == f"upsert_edge: source or target node not found: {source} -> {target}"
    assert neighbor_ids(abc, "a", OUT) == ["b"]
    assert neighbor_ids(abc, "a", IN) == []


def test_unknown_endpoint_does_not_mark_changes(new_store, add_nodes, tmp_path):
    path = tmp_path / "clean"
    s = new_store(path=path)
    with pytest.raises(RuntimeError):
        s.upsert_edge("a", "b", CUE_OF, "f", "g", 0)
    s.close()  # writes only when something changed
    assert not path.exists()


def test_deleted_or_soft_deleted_endpoints_are_refused(abc):
    abc.delete_node("b")
    abc.upsert_node(node("c", status=_ostrel.NODE_STATUS_DELETED))
    for target in ("b", "c"):
        with pytest.raises(RuntimeError, match=f"not found: a -> {target}$"):
            abc.upsert_edge("a", target, CUE_OF, "f", "g", 0)


@pytest.mark.parametrize("edge_type", [CUE_OF, 200, 255])
def test_edge_type_is_any_byte(abc, neighbor_ids, edge_type):
    abc.upsert_edge("a", "b", edge_type, "f", "g", 0)
    assert neighbor_ids(abc, "a", OUT, edge_type) == ["b"]
    assert neighbor_ids(abc, "a", OUT, (edge_type + 1) % 256) == []
    # the same type again overwrites rather than adds
    abc.upsert_edge("a", "b", edge_type, "f", "g", 1)
    assert neighbor_ids(abc, "a", OUT) == ["b"]


@pytest.mark.parametrize("edge_type", [256, 257, -1, 2**31 - 1, -(2**31)])
def test_edge_type_beyond_a_byte_is_refused_not_cut(abc, neighbor_ids, edge_type):
    # Cut to its low byte, 257 was stored as TAGGED_WITH and -1 as 255.
    with pytest.raises(OverflowError, match=f"^edge_type must be in 0..255, got {edge_type}$"):
        abc.upsert_edge("a", "b", edge_type, "f", "g", 0)
    with pytest.raises(OverflowError, match=f"^edge_type must be in 0..255, got {edge_type}$"):
        abc.neighbors("a", OUT, edge_type)
    assert neighbor_ids(abc, "a", OUT) == []


@pytest.mark.parametrize(
    "direction,expected",
    [
        (0, ["b"]),
        (1, ["c"]),
        # Anything else was read by its low byte, 0 outgoing and the rest incoming.
        (2, ValueError),
        (255, ValueError),
        (-1, ValueError),
        (256, ValueError),
    ],
)
def test_direction_is_one_of_the_two_constants(abc, add_edge, neighbor_ids, direction, expected):
    add_edge(abc, "a", "b")
    add_edge(abc, "c", "a")
    if expected is ValueError:
        with pytest.raises(ValueError, match=f"got {direction}$"):
            abc.neighbors("a", direction)
    else:
        assert neighbor_ids(abc, "a", direction) == expected


def test_self_loop_listed_once_each_way(abc, add_edge, neighbor_ids):
    add_edge(abc, "a", "a")
    add_edge(abc, "a", "b")
    assert neighbor_ids(abc, "a", OUT) == ["a", "b"]
    assert neighbor_ids(abc, "a", IN) == ["a"]


def test_order_is_first_insertion_not_node_order(store, add_nodes, add_edge, neighbor_ids):
    add_nodes(store, "hub", "n1", "n2", "n3", "n4")
    for target in ("n3", "n1", "n4", "n2"):
        add_edge(store, "hub", target)
    add_edge(store, "hub", "n1", CUE_OF, "again.py")  # overwrite does not move it
    add_edge(store, "hub", "n1", TAGGED_WITH)  # new type: appended at the end
    assert neighbor_ids(store, "hub") == ["n3", "n1", "n4", "n2", "n1"]
    for source in ("n4", "n2", "n3"):
        add_edge(store, source, "n1")
    assert neighbor_ids(store, "n1", IN) == ["hub", "hub", "n4", "n2", "n3"]


def test_renumbering_after_deletion_keeps_edges_and_order(store, add_nodes, add_edge, neighbor_ids):
    add_nodes(store, "n0", "n1", "n2", "n3")
    add_edge(store, "n0", "n2")
    add_edge(store, "n2", "n3", TAGGED_WITH)
    add_edge(store, "n1", "n2")
    add_edge(store, "n3", "n0")
    store.delete_node("n1")
    # old n2 and n3 have moved down; their edges move with them
    assert neighbor_ids(store, "n2", IN) == ["n0"]
    assert neighbor_ids(store, "n2", OUT) == ["n3"]
    assert neighbor_ids(store, "n3", OUT) == ["n0"]
    assert neighbor_ids(store, "n0", IN) == ["n3"]
    # new edges after the renumbering land on the right nodes
    store.upsert_node(node("n1", text="back"))
    add_edge(store, "n3", "n1")
    add_edge(store, "n3", "n2", TAGGED_WITH)
    assert neighbor_ids(store, "n3", OUT) == ["n0", "n1", "n2"]
    assert neighbor_ids(store, "n2", IN, TAGGED_WITH) == ["n3"]
    assert [n.text for n in store.neighbors("n3", OUT)] == ["", "back", ""]
    assert neighbor_ids(store, "n1", IN) == ["n3"]
    assert neighbor_ids(store, "n1", OUT) == []


def test_soft_deleted_neighbour_no_longer_listed(abc, add_edge, neighbor_ids):
    add_edge(abc, "a", "b")
    add_edge(abc, "a", "c")
    add_edge(abc, "b", "c")
    abc.upsert_node(node("b", status=_ostrel.NODE_STATUS_DELETED))
    assert neighbor_ids(abc, "a") == ["c"]
    assert neighbor_ids(abc, "c", IN) == ["a"]
    assert abc.neighbors("b", OUT) == []


def test_neighbors_see_node_edits_made_after_the_edges(abc, add_edge):
    add_edge(abc, "a", "b")
    assert abc.neighbors("a", OUT)[0].text == ""
    abc.upsert_node(node("b", text="edited"))
    assert abc.neighbors("a", OUT)[0].text == "edited"


def test_adjacency_follows_interleaved_edits(store, add_nodes, add_edge, neighbor_ids):
    add_nodes(store, *[f"n{i}" for i in range(6)])
    expected = {f"n{i}": [] for i in range(6)}
    for step in range(30):
        src, dst = f"n{step % 6}", f"n{(step * 5 + 1) % 6}"
        add_edge(store, src, dst, step % 4)
        if (dst, step % 4) not in expected[src]:
            expected[src].append((dst, step % 4))
        store.upsert_node(node(f"n{step % 6}", text=str(step)))
        if step % 5 == 0:
            assert {k: neighbor_ids(store, k) for k in expected} == {
                k: [d for d, _ in v] for k, v in expected.items()
            }


def _timed_edge_load(new_store, node_count, edge_count):
    """Load edge_count edges over node_count nodes, each edge preceded by a node edit so the
    graph is dirty at every edge upsert. Returns (seconds, store)."""
    s = new_store()
    nodes = [node(f"n{i}") for i in range(node_count)]
    for n in nodes:
        s.upsert_node(n)
    per_source = edge_count // node_count
    plan = [
        (f"n{i % node_count}", f"n{(i % node_count + 1 + i // node_count) % node_count}")
        for i in range(edge_count)
    ]
    assert per_source < node_count
    # CPU time of this thread (the store works on the calling thread): time
    # spent waiting for a core on a busy machine does not count.
    start = time.thread_time()
    for i, (src, dst) in enumerate(plan):
        s.upsert_node(nodes[i % node_count])
        s.upsert_edge(src, dst, CUE_OF, "f.py", "sha", i)
    elapsed = time.thread_time() - start
    return elapsed, s


def _check_loaded(s, node_count, edge_count):
    per_source = edge_count // node_count
    for v in range(0, node_count, 97):
        got = [n.id for n in s.neighbors(f"n{v}", OUT)]
        assert got == [f"n{(v + 1 + j) % node_count}" for j in range(per_source)]
        got_in = [n.id for n in s.neighbors(f"n{v}", IN)]
        assert got_in == [f"n{(v - 1 - j) % node_count}" for j in range(per_source)]


def test_edge_loading_scales_linearly(new_store):
    nodes = 2000
    small, large = 48000, 192000
    # Best of a few interleaved runs on each size, in thread CPU time; the
    # small run takes about 50 ms. Linear loading gives a ratio of 4 (up to 5-6
    # on a loaded machine, from caches and allocation), quadratic loading 16.
    small_times, large_times = [], []
    for _ in range(4):
        t, s = _timed_edge_load(new_store, nodes, small)
        small_times.append(t)
        _check_loaded(s, nodes, small)
        t, s = _timed_edge_load(new_store, nodes, large)
        large_times.append(t)
        _check_loaded(s, nodes, large)
    ratio = min(large_times) / min(small_times)
    assert ratio < 10, f"{large} edges took {ratio:.1f}x the time of {small} edges"
