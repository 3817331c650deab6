"""A saved snapshot read back by another process gives the same store; the
snapshot directory's own rules (empty store, missing files, refused paths,
files placed by hand). Leftovers beside the directory are in
test_shared_directory.py."""

import json
import os
import shutil

import pytest

import _ostrel
import support
from support import commit, node, observe, run_child

DIM = 4
MODEL = "roundtrip-model"
EMPTY_ROOT = bytes.fromhex("08000000 04000400 04000000")
SNAPSHOT_FILES = ["graph.fb", "manifest.fb", "vectors.usearch"]


def full_node(i):
    """A node with every field away from its default (the shared table's
    samples: NUL bytes inside strings, one-byte values above 127, the 64-bit
    limits), made distinct by i."""
    return support.full_node(
        f"node\x00{i}\u00e9",
        type=128 + i,
        indexed_at=-(2**63) + i,
        deleted_at=-1 - i,
        cue_type=255 - i,
        text=f"text {i}\x00\U0001f600",
        body="body\n" * (i + 1),
        embedding=[0.1 * (i + 1), -0.3, 1.0 / (i + 3), 2.0**-40],
    )


def load_in_child(path, ids, queries):
    """observe() of the snapshot at `path` as another process loads it; that
    process then saves what it loaded."""
    request = json.dumps({"ids": ids, "queries": queries})
    return json.loads(run_child("describe_snapshot", path, DIM, MODEL, input=request, timeout=60).stdout)


@pytest.fixture
def rich_store(tmp_path):
    """A committed store whose NodeIndex order differs from insertion order,
    with overwritten nodes and edges, and registry rows."""
    store = _ostrel.Store(str(tmp_path / "kb"), DIM, MODEL)
    store.initialize()
    nodes = [full_node(i) for i in range(6)]
    for n in nodes:
        store.upsert_node(n)
    store.upsert_node(node(""))  # the empty id is an id like any other
    store.upsert_node(node("plain"))  # all defaults but the id
    store.upsert_node(node("inactive", status=200, embedding=[0.0, 0.0, 1.0, 0.0]))
    store.upsert_node(node("doomed", embedding=[1.0, 1.0, 1.0, 1.0]))
    store.upsert_node(node("late", type=_ostrel.NODE_TYPE_TAG, embedding=[0.5, 0.5, 0.0, 0.0]))
    ids = [n.id for n in nodes]
    # Overwrite one node in place (keeps its index), delete another (renumbers
    # every later node when the graph is rebuilt).
    nodes[2].text = "overwritten"
    store.upsert_node(nodes[2])
    store.delete_node(ids[1])
    edges = [
        (ids[0], ids[2], 0, "e0.py", "sha\x00e0", -5),
        (ids[2], ids[0], 1, "", "", 0),
        (ids[3], ids[3], 2, "self.py", "s", 2**63 - 1),
        ("late", ids[0], 3, "late.py", "x", 7),
        (ids[0], "late", 200, "\u00e9.py", "y", -(2**63)),
        ("", "plain", 1, "empty-id.py", "z", 1),
        (ids[4], "doomed", 0, "gone.py", "g", 1),
        (ids[0], ids[2], 0, "e0-again.py", "sha2", 6),  # same key: new provenance, old place
    ]
    for edge in edges:
        store.upsert_edge(*edge)
    store.delete_node("doomed")
    for row in [("c.py", "sha-c", -3), ("a.py", "", 0), ("b.py", "\x00", 2**40)]:
        store.record_indexed_file(*row)
    commit(store)
    all_ids = ids + ["", "plain", "inactive", "doomed", "late", "never"]
    queries = [(list(n.embedding), 5, None) for n in nodes] + [
        ([0.0, 0.0, 1.0, 0.0], 3, None),
        ([0.5, 0.5, 0.0, 0.0], 4, _ostrel.NODE_TYPE_TAG),
        ([1.0, 0.0, 0.0, 0.0], 10, 128),
    ]
    return store, tmp_path / "kb", all_ids, queries


def test_snapshot_loaded_in_another_process_gives_the_same_store(rich_store, tmp_path):
    store, directory, ids, queries = rich_store
    expected = observe(store, ids, queries)
    # Sanity of the fixture: the interesting cases are really there.
    assert expected["nodes"][ids[1]] is None and expected["nodes"]["doomed"] is None
    assert expected["nodes"][ids[2]]["text"] == "overwritten"
    assert expected["nodes"][ids[0]]["category"] == 0
    assert expected["neighbors"][f"{ids[0]}|0|None"] == [ids[2], "late"]
    assert expected["neighbors"][f"{ids[4]}|0|None"] == []
    assert all(hits for hits in expected["search"][:-1])
    assert "inactive" not in json.dumps(expected["search"])

    copy = tmp_path / "copy"
    shutil.copytree(directory, copy)
    loaded = load_in_child(copy, ids, queries)
    assert loaded["nodes"] == expected["nodes"]
    assert loaded["registry"] == expected["registry"]
    assert loaded["neighbors"] == expected["neighbors"]
    for got, want in zip(loaded["search"], expected["search"], strict=True):
        assert [hit[0] for hit in got] == [hit[0] for hit in want]
        assert [hit[1] for hit in got] == pytest.approx([hit[1] for hit in want], abs=1e-6)

    # The child saved what it loaded: the same nodes in the same NodeIndex
    # order, edges in the same order and the same rows give the same bytes;
    # the vector index, keys and graph, comes back unchanged as well.
    for name in SNAPSHOT_FILES:
        assert (copy / name).read_bytes() == (directory / name).read_bytes(), name
    assert sorted(os.listdir(copy)) == SNAPSHOT_FILES


def test_node_index_order_survives_reload_and_later_edits(rich_store, tmp_path):
    """Nodes appended after a reload take the next indices, so a second
    save in the loading process extends the first file's order unchanged."""
    store, directory, ids, _ = rich_store
    # The reloading store works on a copy: two stores on one directory would
    # refuse the second commit (the first changed the snapshot under it).
    copy = tmp_path / "copy"
    shutil.copytree(directory, copy)
    loaded = _ostrel.Store(str(copy), DIM, MODEL)
    loaded.initialize()
    for s in (store, loaded):
        s.upsert_node(node("appended", embedding=[0.0, 1.0, 0.0, 0.0]))
        s.upsert_edge("appended", ids[0], 1, "", "", 0)
    commit(store)
    loaded.begin_transaction()
    loaded.commit()
    assert (copy / "graph.fb").read_bytes() == (directory / "graph.fb").read_bytes()
    assert [n.id for n in loaded.neighbors(ids[0], _ostrel.DIRECTION_INCOMING)] == [
        n.id for n in store.neighbors(ids[0], _ostrel.DIRECTION_INCOMING)
    ]
    assert loaded.vector_search([0.0, 1.0, 0.0, 0.0], 1)[0][0] == "appended"


def test_empty_store_snapshot(tmp_path):
    directory = tmp_path / "kb"
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    commit(store)
    assert sorted(os.listdir(directory)) == SNAPSHOT_FILES
    assert (directory / "graph.fb").read_bytes() == EMPTY_ROOT
    assert (directory / "manifest.fb").read_bytes() == EMPTY_ROOT
    loaded = load_in_child(directory, ["", "x"], [([1.0, 0.0, 0.0, 0.0], 3, None)])
    assert loaded == {
        "nodes": {"": None, "x": None},
        "neighbors": {
            f"{i}|{d}|{t}": [] for i in ("", "x") for d in (0, 1) for t in ("None", 0, 1, 2, 3, 200)
        },
        "search": [[]],
        "registry": [],
    }
    assert (directory / "graph.fb").read_bytes() == EMPTY_ROOT


def test_directory_without_graph_file_is_not_loaded(rich_store):
    _, directory, ids, _ = rich_store
    (directory / "graph.fb").unlink()
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()  # the manifest and the vectors are not even read
    assert store.list_indexed_files() == []
    assert all(store.get_node(i) is None for i in ids)
    assert store.vector_search([1.0, 0.0, 0.0, 0.0], 5) == []


def test_graph_file_without_manifest_fails_and_leaves_registry_empty(rich_store):
    _, directory, _, _ = rich_store
    (directory / "manifest.fb").unlink()
    store = _ostrel.Store(str(directory), DIM, MODEL)
    with pytest.raises(RuntimeError) as caught:
        store.initialize()
    assert str(caught.value) == f"snapshot: cannot open for read: {directory / 'manifest.fb'}"
    assert store.list_indexed_files() == []


UNSAFE_PATHS = ["", ".", "..", "a/..", "/", "w/../..", "//", "a/."]


@pytest.mark.parametrize("path", UNSAFE_PATHS)
@pytest.mark.parametrize("operation", ["close", "commit"])
def test_unsafe_snapshot_paths_are_refused_before_touching_disk(tmp_path, monkeypatch, path, operation):
    work = tmp_path / "outer" / "inner"
    work.mkdir(parents=True)
    (work / "graph.fb").write_bytes(b"kept")
    (tmp_path / "outer" / "keep.txt").write_text("kept")
    monkeypatch.chdir(work)

    def listing():
        return sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))

    before, root_before = listing(), sorted(os.listdir("/"))
    store = _ostrel.Store(path, DIM, MODEL)
    store.upsert_node(node("n"))
    if operation == "commit":
        store.begin_transaction()
    with pytest.raises(RuntimeError, match="^snapshot: refusing to replace directory"):
        getattr(store, operation)()
    assert listing() == before
    assert sorted(os.listdir("/")) == root_before
    assert (work / "graph.fb").read_bytes() == b"kept"
    assert store.get_node("n") is not None  # memory is untouched too


@pytest.mark.parametrize("spelling", ["kb/", "kb//", "{abs}/kb/"])
def test_trailing_separator_names_the_directory_itself(tmp_path, monkeypatch, spelling):
    monkeypatch.chdir(tmp_path)
    path = spelling.format(abs=tmp_path)
    writer = _ostrel.Store(path, DIM, MODEL)
    writer.upsert_node(node("n", text="via " + spelling))
    commit(writer)
    assert sorted(os.listdir(tmp_path)) == ["kb", "kb.lock"]
    assert sorted(os.listdir(tmp_path / "kb")) == SNAPSHOT_FILES
    for reader_path in ("kb", path):
        reader = _ostrel.Store(reader_path, DIM, MODEL)
        reader.initialize()
        assert reader.get_node("n").text == "via " + spelling
