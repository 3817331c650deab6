"""Lifecycle and transactions: which operations write a snapshot, which reload
it, and how the two flags (transaction open, unsaved changes) move.

The flags are not readable from Python; a state is observed through the errors
of commit / begin_transaction, through whether a snapshot lands on disk (every
save replaces graph.fb by a new file, so its inode changes) and through what a
fresh Store reads back with initialize()."""

import os

import pytest

import _ostrel
from support import node

DIM = 4
MODEL = "lifecycle-model"


def snapshot_token(directory):
    """Identity of the snapshot on disk: changes with every save."""
    graph = directory / "graph.fb"
    if not graph.exists():
        return None
    st = graph.stat()
    return (st.st_ino, st.st_mtime_ns, graph.read_bytes())


def ids_in(store, candidates=("base", "pending", "edit")):
    return {i for i in candidates if store.get_node(i) is not None}


def ids_on_disk(directory):
    fresh = _ostrel.Store(str(directory), DIM, MODEL)
    fresh.initialize()
    return ids_in(fresh)


def probe_state(store, directory):
    """Says which state the store is in. Destroys the state it observes.

    Inside a transaction the unsaved flag has no observable effect (commit,
    rollback and close clear it whatever its value), so "Open" and "Open with
    changes" both report "Open"; the table checks the in-memory content that
    distinguishes them."""
    try:
        store.commit()
    except RuntimeError as exc:
        assert str(exc) == "no open transaction"
    else:
        return "Open"
    before = snapshot_token(directory)
    store.close()
    return "Unsaved" if snapshot_token(directory) != before else "Clean"


def enter(state, directory):
    """A store in the given state, on a directory whose snapshot holds "base"."""
    store = _ostrel.Store(str(directory), DIM, MODEL)
    if state == "New":
        return store
    store.initialize()
    if state in ("Open", "Open with changes"):
        store.begin_transaction()
    if state in ("Unsaved", "Open with changes"):
        store.upsert_node(node("pending"))
    return store


EVENTS = {
    "edit": lambda s: s.upsert_node(node("edit")),
    "begin": lambda s: s.begin_transaction(),
    "commit": lambda s: s.commit(),
    "rollback": lambda s: s.rollback(),
    "close": lambda s: s.close(),
    "initialize": lambda s: s.initialize(),
    "nothing": lambda s: None,
}

NO_TXN = "no open transaction"
OPEN_TXN = "transaction already open"
B, P, E = "base", "pending", "edit"

# (start, event) -> (error, end state, snapshot written, ids in memory, ids on disk)
TABLE = [
    ("New", "nothing", None, "Clean", False, set(), {B}),  # construction reads nothing
    ("Clean", "edit", None, "Unsaved", False, {B, E}, {B}),
    ("Clean", "begin", None, "Open", False, {B}, {B}),
    ("Clean", "commit", NO_TXN, "Clean", False, {B}, {B}),
    ("Clean", "rollback", NO_TXN, "Clean", False, {B}, {B}),
    ("Clean", "close", None, "Clean", False, {B}, {B}),
    ("Clean", "initialize", None, "Clean", False, {B}, {B}),
    ("Unsaved", "edit", None, "Unsaved", False, {B, P, E}, {B}),
    ("Unsaved", "begin", None, "Open with changes", False, {B, P}, {B}),
    ("Unsaved", "commit", NO_TXN, "Unsaved", False, {B, P}, {B}),
    ("Unsaved", "rollback", NO_TXN, "Unsaved", False, {B, P}, {B}),
    ("Unsaved", "close", None, "Unsaved", True, {B, P}, {B, P}),
    ("Unsaved", "initialize", None, "Clean", False, {B}, {B}),
    ("Open", "edit", None, "Open with changes", False, {B, E}, {B}),
    ("Open", "begin", OPEN_TXN, "Open", False, {B}, {B}),
    ("Open", "commit", None, "Clean", True, {B}, {B}),
    ("Open", "rollback", None, "Clean", False, {B}, {B}),
    ("Open", "close", None, "Clean", False, {B}, {B}),
    ("Open", "initialize", None, "Clean", False, {B}, {B}),
    ("Open with changes", "edit", None, "Open with changes", False, {B, P, E}, {B}),
    ("Open with changes", "begin", OPEN_TXN, "Open with changes", False, {B, P}, {B}),
    ("Open with changes", "commit", None, "Clean", True, {B, P}, {B, P}),
    ("Open with changes", "rollback", None, "Clean", False, {B}, {B}),
    ("Open with changes", "close", None, "Clean", False, {B, P}, {B}),
    ("Open with changes", "initialize", None, "Clean", False, {B}, {B}),
]


@pytest.mark.parametrize(
    "start, event, error, end, written, in_memory, on_disk",
    TABLE,
    ids=[f"{row[0]}-{row[1]}" for row in TABLE],
)
def test_state_table(tmp_path, start, event, error, end, written, in_memory, on_disk):
    directory = tmp_path / "kb"
    seed = _ostrel.Store(str(directory), DIM, MODEL)
    seed.upsert_node(node(B))
    seed.close()
    assert ids_on_disk(directory) == {B}

    store = enter(start, directory)
    before = snapshot_token(directory)
    if error is None:
        EVENTS[event](store)
    else:
        with pytest.raises(RuntimeError) as caught:
            EVENTS[event](store)
        assert str(caught.value) == error
    assert (snapshot_token(directory) != before) == written
    assert ids_in(store) == in_memory
    assert ids_on_disk(directory) == on_disk
    assert probe_state(store, directory) == end.replace(" with changes", "")


def test_close_twice_writes_twice_and_clean_close_writes_nothing(tmp_path):
    directory = tmp_path / "kb"
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    store.close()
    assert not directory.exists()
    store.upsert_node(node("a"))
    store.close()
    first = snapshot_token(directory)
    assert first is not None
    store.close()
    second = snapshot_token(directory)
    assert second != first
    fresh = _ostrel.Store(str(directory), DIM, MODEL)
    fresh.initialize()
    assert fresh.get_node("a") is not None


def test_edits_outside_a_transaction_reach_disk_only_through_close(tmp_path):
    directory = tmp_path / "kb"
    dropped = _ostrel.Store(str(directory), DIM, MODEL)
    dropped.initialize()
    dropped.upsert_node(node("lost"))
    del dropped
    assert not directory.exists()

    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    store.upsert_node(node("kept", text="v1"))
    store.close()
    fresh = _ostrel.Store(str(directory), DIM, MODEL)
    fresh.initialize()
    assert fresh.get_node("kept").text == "v1"
    assert fresh.get_node("lost") is None


def test_edit_then_begin_then_edit_then_rollback_loses_both(tmp_path):
    directory = tmp_path / "kb"
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    store.upsert_node(node(B, text="saved"))
    store.begin_transaction()
    store.commit()

    store.upsert_node(node(B, text="changed before"))
    store.upsert_node(node(P))
    store.begin_transaction()
    store.upsert_node(node(E))
    store.record_indexed_file("f.py", "sha", 1)
    store.rollback()
    assert ids_in(store) == {B}
    assert store.get_node(B).text == "saved"
    assert store.list_indexed_files() == []


def test_edit_in_transaction_then_close_stays_in_memory_only(tmp_path):
    directory = tmp_path / "kb"
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    store.upsert_node(node(B))
    store.close()
    token = snapshot_token(directory)

    store.begin_transaction()
    store.upsert_node(node(E))
    store.close()
    assert store.get_node(E) is not None
    assert snapshot_token(directory) == token
    assert ids_on_disk(directory) == {B}

    store.close()  # the flag was cleared: nothing to write
    assert snapshot_token(directory) == token

    store.begin_transaction()
    store.commit()
    assert ids_on_disk(directory) == {B, E}


def test_initialize_in_open_transaction_discards_and_closes_it(tmp_path):
    directory = tmp_path / "kb"
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    store.upsert_node(node(B, text="saved"))
    store.begin_transaction()
    store.commit()

    store.begin_transaction()
    store.upsert_node(node(B, text="in transaction"))
    store.upsert_node(node(E))
    store.initialize()
    assert ids_in(store) == {B}
    assert store.get_node(B).text == "saved"
    with pytest.raises(RuntimeError, match="^no open transaction$"):
        store.commit()
    store.begin_transaction()  # no transaction was left open
    store.rollback()


def test_commit_without_edits_writes_and_creates_missing_parents(tmp_path):
    directory = tmp_path / "a" / "b" / "kb"
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    store.begin_transaction()
    store.commit()
    assert sorted(os.listdir(directory)) == ["graph.fb", "manifest.fb", "vectors.usearch"]
    assert sorted(os.listdir(directory.parent)) == ["kb", "kb.lock"]  # the writers' lock
    token = snapshot_token(directory)
    store.begin_transaction()
    store.commit()
    assert snapshot_token(directory) != token


@pytest.mark.parametrize("reload", ["initialize", "rollback"])
def test_reload_without_graph_file_leaves_everything_empty(tmp_path, reload):
    directory = tmp_path / "kb"
    directory.mkdir()
    (directory / "unrelated.txt").write_text("not a snapshot")
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    a, b = node("a"), node("b")
    a.embedding = [1.0, 0.0, 0.0, 0.0]
    store.upsert_node(a)
    store.upsert_node(b)
    store.upsert_edge("a", "b", _ostrel.EDGE_TYPE_CUE_OF, "f.py", "sha", 1)
    store.record_indexed_file("f.py", "sha", 1)
    store.begin_transaction()
    getattr(store, reload)()
    assert store.get_node("a") is None and store.get_node("b") is None
    assert store.vector_search([1.0, 0.0, 0.0, 0.0], 10) == []
    assert store.list_indexed_files() == []
    # Re-inserting the ids shows that no edge survived either.
    store.upsert_node(node("a"))
    store.upsert_node(node("b"))
    assert store.neighbors("a", _ostrel.DIRECTION_OUTGOING) == []
    assert store.neighbors("b", _ostrel.DIRECTION_INCOMING) == []


def test_rollback_keeps_constructor_dimension_and_model(tmp_path):
    directory = tmp_path / "kb"
    writer = _ostrel.Store(str(directory), 3, "writer-model")
    writer.initialize()
    n = node("v")
    n.embedding = [0.0, 1.0, 0.0]
    writer.upsert_node(n)
    writer.close()

    store = _ostrel.Store(str(directory), 3, "reader-model")
    store.initialize()
    store.begin_transaction()
    store.upsert_node(node("x"))
    store.rollback()
    assert store.embedding_dim() == 3
    assert store.embedding_model() == "reader-model"
    assert [hit[0] for hit in store.vector_search([0.0, 1.0, 0.0], 1)] == ["v"]
    # The reloaded index still takes vectors of the constructor's dimension.
    m = node("w")
    m.embedding = [1.0, 0.0, 0.0]
    store.upsert_node(m)
    assert store.vector_search([1.0, 0.0, 0.0], 1)[0][0] == "w"
