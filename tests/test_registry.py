"""Indexed-file registry: rows keyed by exact path, kept in order of first
recording, independent of the graph, persisted in manifest.fb and restored by
rollback."""

import pytest

import _ostrel
from support import commit, node


def make_store(tmp_path, name="kb"):
    store = _ostrel.Store(str(tmp_path / name), 4, "test-model")
    store.initialize()
    return store


def test_rows_keep_order_of_first_recording_and_update_in_place(tmp_path):
    store = make_store(tmp_path)
    assert store.list_indexed_files() == []
    store.record_indexed_file("b.py", "sha-b1", 10)
    store.record_indexed_file("a.py", "sha-a", 20)
    store.record_indexed_file("c.py", "sha-c", 30)
    store.record_indexed_file("b.py", "sha-b2", 40)
    assert store.list_indexed_files() == [
        ("b.py", "sha-b2", 40),
        ("a.py", "sha-a", 20),
        ("c.py", "sha-c", 30),
    ]
    assert store.indexed_file_sha("b.py") == "sha-b2"
    assert store.indexed_file_sha("a.py") == "sha-a"


def test_list_is_a_fresh_copy(tmp_path):
    store = make_store(tmp_path)
    store.record_indexed_file("a.py", "s", 1)
    rows = store.list_indexed_files()
    rows.append(("x", "y", 2))
    rows[0] = ("changed", "", 0)
    assert store.list_indexed_files() == [("a.py", "s", 1)]


def test_empty_sha_is_a_value_and_unknown_path_is_none(tmp_path):
    store = make_store(tmp_path)
    assert store.indexed_file_sha("never.py") is None
    store.record_indexed_file("empty.py", "", 0)
    assert store.indexed_file_sha("empty.py") == ""
    assert store.indexed_file_sha("never.py") is None
    assert store.list_indexed_files() == [("empty.py", "", 0)]


@pytest.mark.parametrize(
    "variant",
    [
        "src/Mod.py",  # case differs
        "src/mod.py/",  # trailing slash
        "./src/mod.py",  # not normalised
        "src/mod.py\x00",  # trailing NUL byte
        "src/mo\u0301d.py",  # combining accent: other bytes
        "src/mod.py ",  # trailing space
    ],
)
def test_paths_are_compared_byte_for_byte(tmp_path, variant):
    store = make_store(tmp_path)
    store.record_indexed_file("src/mod.py", "sha-1", 1)
    assert store.indexed_file_sha(variant) is None
    store.record_indexed_file(variant, "sha-2", 2)
    assert store.list_indexed_files() == [("src/mod.py", "sha-1", 1), (variant, "sha-2", 2)]
    assert store.indexed_file_sha("src/mod.py") == "sha-1"
    assert store.indexed_file_sha(variant) == "sha-2"


def test_extreme_times_and_non_ascii_survive_a_snapshot(tmp_path):
    store = make_store(tmp_path)
    rows = [
        ("z\u00e9\U0001f600.py", "\x00sha\x00", -(2**63)),
        ("", "sha-of-empty-path", 2**63 - 1),
        ("neg.py", "", -1),
    ]
    for row in rows:
        store.record_indexed_file(*row)
    commit(store)
    reloaded = make_store(tmp_path)
    assert reloaded.list_indexed_files() == rows
    assert reloaded.indexed_file_sha("") == "sha-of-empty-path"


def test_deleting_a_files_nodes_leaves_its_row(tmp_path):
    store = make_store(tmp_path)
    store.upsert_node(node("n1", source_file="a.py"))
    store.record_indexed_file("a.py", "sha-a", 5)
    store.delete_nodes_for_file("a.py")
    assert store.get_node("n1") is None
    assert store.list_indexed_files() == [("a.py", "sha-a", 5)]
    assert store.indexed_file_sha("a.py") == "sha-a"


def test_recording_needs_no_node_and_creates_none(tmp_path):
    store = make_store(tmp_path)
    store.record_indexed_file("a.py", "sha", 1)
    assert store.get_node("a.py") is None
    commit(store)
    # The graph file of a snapshot whose only content is a registry row is the
    # empty root: the row lives in manifest.fb alone.
    assert (tmp_path / "kb" / "graph.fb").read_bytes() == bytes.fromhex("080000000400040004000000")


def test_rollback_without_snapshot_empties_registry(tmp_path):
    store = make_store(tmp_path)
    store.record_indexed_file("outside.py", "s1", 1)
    store.begin_transaction()
    store.record_indexed_file("inside.py", "s2", 2)
    store.rollback()
    assert store.list_indexed_files() == []
    assert store.indexed_file_sha("outside.py") is None


def test_rollback_with_snapshot_restores_manifest_rows_in_order(tmp_path):
    store = make_store(tmp_path)
    for path, sha, at in [("c.py", "sc", 3), ("a.py", "sa", 1), ("b.py", "sb", 2)]:
        store.record_indexed_file(path, sha, at)
    commit(store)
    saved = store.list_indexed_files()
    assert saved == [("c.py", "sc", 3), ("a.py", "sa", 1), ("b.py", "sb", 2)]

    store.record_indexed_file("a.py", "changed-outside", 9)
    store.begin_transaction()
    store.record_indexed_file("d.py", "sd", 4)
    store.record_indexed_file("c.py", "changed-inside", 8)
    store.rollback()
    assert store.list_indexed_files() == saved
    assert store.indexed_file_sha("d.py") is None
    assert store.indexed_file_sha("a.py") == "sa"


def test_recording_marks_store_unsaved_even_when_unchanged(tmp_path):
    store = make_store(tmp_path)
    store.record_indexed_file("a.py", "sha", 1)
    commit(store)
    graph = tmp_path / "kb" / "graph.fb"
    before = graph.stat().st_ino
    store.close()  # clean: nothing to write
    assert graph.stat().st_ino == before
    store.record_indexed_file("a.py", "sha", 1)  # same values
    store.close()
    assert graph.stat().st_ino != before
    assert make_store(tmp_path).list_indexed_files() == [("a.py", "sha", 1)]
