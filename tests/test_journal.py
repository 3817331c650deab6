"""Journal mode: a commit appends one record of its changes beside the
snapshot; a checkpoint folds the journal into a complete snapshot; every load
replays what the snapshot does not hold, and refresh() catches up with other
writers. What a reader loads is what the writer committed, exactly."""

import os
import random
import subprocess

import pytest

import _ostrel
from journal_model import DIM, MODEL, commit_version, model_state, state, version_of
from support import child_command, child_environment, node, start_child


def journal_store(path, journal=True):
    store = _ostrel.Store(str(path), DIM, MODEL, journal=journal)
    store.initialize()
    return store


def journal_file(path):
    return str(path) + ".journal"


@pytest.fixture
def one_thread(monkeypatch):
    """Batches entered on one thread: the vector graph a batch builds on
    several depends on the threads' timing, and so may a search."""
    monkeypatch.setenv("OSTREL_THREADS", "1")


def test_journal_and_snapshot_modes_commit_the_same_state(tmp_path, one_thread):
    plain = journal_store(tmp_path / "plain", journal=False)
    journalled = journal_store(tmp_path / "journalled")
    refreshing = journal_store(tmp_path / "journalled", journal=False)
    for v in range(1, 41):
        commit_version(plain, v)
        commit_version(journalled, v)
        # The same contents; searches are compared between the journalled
        # writer and its readers, which share its history of edits.
        assert state(journalled, searches=False) == state(plain, searches=False), v
        expected = state(journalled)
        fresh = journal_store(tmp_path / "journalled", journal=False)
        assert state(fresh) == expected, v
        assert refreshing.refresh() in ("replayed", "reloaded")
        assert state(refreshing) == expected, v
    info = journalled.journal_info()
    assert info["journalled"] and info["linked"] and info["last"] == 40
    # The default mode writes what it always wrote: no journal beside it.
    assert not os.path.exists(journal_file(tmp_path / "plain"))


def test_a_commit_appends_only_its_changes(tmp_path):
    store = journal_store(tmp_path / "kb")
    commit_version(store, 1)  # the first commit writes the snapshot the journal continues
    before = {name: os.stat(tmp_path / "kb" / name).st_ino for name in os.listdir(tmp_path / "kb")}
    size = os.path.getsize(journal_file(tmp_path / "kb"))
    for v in range(2, 6):
        commit_version(store, v)
    after = {name: os.stat(tmp_path / "kb" / name).st_ino for name in os.listdir(tmp_path / "kb")}
    assert after == before  # the snapshot was not rewritten
    grown = os.path.getsize(journal_file(tmp_path / "kb")) - size
    assert 0 < grown < 4 * 8 * 1024
    assert store.journal_info()["last"] == 5 and store.journal_info()["checkpoints"] == 1


def test_checkpoint_and_close_fold_the_journal_into_a_plain_snapshot(tmp_path):
    store = journal_store(tmp_path / "kb")
    for v in range(1, 6):
        commit_version(store, v)
    expected = state(store)
    store.checkpoint()
    assert os.path.getsize(journal_file(tmp_path / "kb")) == 32  # a header, no records
    assert state(journal_store(tmp_path / "kb", journal=False)) == expected
    commit_version(store, 6)
    expected = state(store)
    store.close()
    assert os.path.getsize(journal_file(tmp_path / "kb")) == 32
    # Without the journal file at all, the snapshot alone holds everything.
    os.remove(journal_file(tmp_path / "kb"))
    assert state(journal_store(tmp_path / "kb", journal=False)) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.checkpoint(), "^checkpoint: the store is not journalled"),
    ],
)
def test_checkpoint_needs_the_journal(tmp_path, call, message):
    with pytest.raises(_ostrel.UsageError, match=message):
        call(journal_store(tmp_path / "kb", journal=False))


@pytest.mark.parametrize("call", ["refresh", "checkpoint"])
def test_refresh_and_checkpoint_refuse_unsaved_changes(tmp_path, call):
    store = journal_store(tmp_path / "kb")
    commit_version(store, 1)
    store.upsert_node(node("x", embedding=[1.0] * DIM))
    with pytest.raises(_ostrel.UsageError, match=f"^{call}: the store has unsaved changes"):
        getattr(store, call)()
    store.begin_transaction()
    with pytest.raises(_ostrel.UsageError):
        getattr(store, call)()
    store.rollback()
    assert store.get_node("x") is None


def test_a_reader_replays_exactly_what_a_writer_built(tmp_path, one_thread):
    """A few thousand nodes, edited one by one on one thread: a reader that
    loads the snapshot and replays the journal answers every search exactly
    as the writer does, scores included, before and after a checkpoint."""
    rng = random.Random(7)

    def vec():
        return [rng.gauss(0, 1) for _ in range(DIM)]

    writer = journal_store(tmp_path / "kb")
    writer.begin_transaction()
    for i in range(3000):
        writer.upsert_node(node(f"n{i}", type=i % 3, embedding=vec()))
    writer.commit()  # a checkpoint: the journal starts here
    reader = journal_store(tmp_path / "kb", journal=False)
    queries = [vec() for _ in range(200)]
    for round_ in range(6):
        writer.begin_transaction()
        for _ in range(10):
            writer.upsert_node(node(f"n{rng.randrange(3000)}", type=rng.randrange(3), embedding=vec()))
        writer.delete_node(f"n{rng.randrange(3000)}")
        writer.commit()
        if round_ == 3:
            writer.checkpoint()
        assert reader.refresh() == ("reloaded" if round_ == 3 else "replayed")
        for t in (None, 1):
            assert [reader.vector_search(q, 10, t) for q in queries] == [
                writer.vector_search(q, 10, t) for q in queries
            ], round_
        # A store loaded afresh answers the same.
        fresh = journal_store(tmp_path / "kb", journal=False)
        assert [fresh.vector_search(q, 10) for q in queries[:50]] == [
            writer.vector_search(q, 10) for q in queries[:50]
        ]


def test_another_writers_commit_is_never_lost(tmp_path):
    a = journal_store(tmp_path / "kb")
    commit_version(a, 1)
    b = journal_store(tmp_path / "kb")
    commit_version(a, 2)
    b.begin_transaction()
    b.upsert_node(node("b", embedding=[0.5] * DIM))
    with pytest.raises(_ostrel.ConflictError, match="^snapshot: changed on disk since it was loaded: "):
        b.commit()
    # A Store without the journal is refused as well: it would write over commit 2.
    plain = journal_store(tmp_path / "kb", journal=False)
    commit_version(a, 3)
    plain.begin_transaction()
    with pytest.raises(_ostrel.ConflictError):
        plain.commit()
    b.rollback()
    assert b.refresh() == "unchanged"  # rollback reloaded everything
    commit_version(b, 4)
    # Every commit that returned is there, in order.
    assert version_of(journal_store(tmp_path / "kb", journal=False)) == 4
    assert journal_store(tmp_path / "kb").journal_info()["last"] == 4


def test_refresh_says_what_it_did(tmp_path):
    writer = journal_store(tmp_path / "kb")
    commit_version(writer, 1)
    reader = journal_store(tmp_path / "kb", journal=False)
    assert reader.refresh() == "unchanged"
    commit_version(writer, 2)
    commit_version(writer, 3)
    assert reader.refresh() == "replayed" and version_of(reader) == 3
    writer.checkpoint()
    assert reader.refresh() == "reloaded" and version_of(reader) == 3
    assert reader.refresh() == "unchanged"


def damaged_store(tmp_path):
    """A journalled store with a snapshot (commit 1) and commits 2 to 4 as
    records; returns the journal's path and the offsets of its records."""
    store = journal_store(tmp_path / "kb")
    offsets = []
    for v in range(1, 5):
        if v > 1:
            offsets.append(os.path.getsize(journal_file(tmp_path / "kb")))
        commit_version(store, v)
    offsets.append(os.path.getsize(journal_file(tmp_path / "kb")))
    return journal_file(tmp_path / "kb"), offsets


def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x40]))


def cut_out(path, start, end):
    data = open(path, "rb").read()
    open(path, "wb").write(data[:start] + data[end:])


def foreign_record(tmp_path):
    """A record of another store's journal, whole."""
    other, offsets = damaged_store(tmp_path / "other")
    return open(other, "rb").read()[offsets[0] : offsets[1]]


# name, damage(path, offsets, tmp_path), then: the version a load gives, or the
# error's class and message pattern.
DAMAGES = [
    ("torn tail", lambda p, o, t: os.truncate(p, o[3] - 7), 3),
    ("torn record header", lambda p, o, t: os.truncate(p, o[2] + 5), 3),
    ("zeros after the last record", lambda p, o, t: open(p, "ab").write(b"\0" * 300), 4),
    ("flipped byte in the last record", lambda p, o, t: flip(p, o[3] - 2), 3),
    (
        "flipped byte in a middle record",
        lambda p, o, t: flip(p, o[1] + 20),
        (
            _ostrel.CorruptionError,
            r"^journal: damaged record at offset {o1} of .*kb\.journal: it fails its checksum",
        ),
    ),
    (
        "record length larger than it is",
        lambda p, o, t: flip(p, o[1] + 1),
        (_ostrel.CorruptionError, r"^journal: damaged record at offset {o1} of "),
    ),
    (
        "record from another store",
        lambda p, o, t: open(p, "r+b").write(
            open(p, "rb").read()[: o[1]] + foreign_record(t) + open(p, "rb").read()[o[1] :]
        ),
        (_ostrel.CorruptionError, r"^journal: damaged record at offset {o1} of "),
    ),
    (
        "sequence gap",
        lambda p, o, t: cut_out(p, o[1], o[2]),
        (
            _ostrel.CorruptionError,
            r"^journal: damaged record at offset {o1} of .*: commit 4 where commit 3 was due",
        ),
    ),
    (
        "damaged header",
        lambda p, o, t: flip(p, 20),
        (_ostrel.CorruptionError, r"^journal: refusing .*kb\.journal: its header is damaged$"),
    ),
    (
        "shorter than its header",
        lambda p, o, t: os.truncate(p, 20),
        (_ostrel.CorruptionError, r"^journal: refusing .*: shorter than a journal header$"),
    ),
    (
        "not a journal",
        lambda p, o, t: open(p, "wb").write(b"x" * 100),
        (_ostrel.CorruptionError, r"^journal: refusing .*: not a journal$"),
    ),
]


@pytest.mark.parametrize("damage, expected", [d[1:] for d in DAMAGES], ids=[d[0] for d in DAMAGES])
def test_damaged_journals_are_refused_or_trimmed(tmp_path, damage, expected):
    path, offsets = damaged_store(tmp_path)
    damage(path, offsets, tmp_path)
    store = _ostrel.Store(str(tmp_path / "kb"), DIM, MODEL, journal=True)
    if isinstance(expected, int):
        store.initialize()
        assert version_of(store) == expected
        assert state(store, searches=False) == model_state(tmp_path / "model", expected)
        # The next commit cuts the torn bytes off and appends after the last
        # whole record; everything loads again.
        commit_version(store, 10)
        assert version_of(journal_store(tmp_path / "kb", journal=False)) == 10
    else:
        cls, pattern = expected
        with pytest.raises(cls, match=pattern.format(o1=offsets[1])):
            store.initialize()
        # Nothing of it is applied: the store is empty, and refuses to commit
        # over what it could not load.
        assert store.node_count() == 0 and store.list_indexed_files() == []
        store.begin_transaction()
        with pytest.raises(RuntimeError):
            store.commit()


def test_a_journal_that_does_not_continue_the_snapshot_is_ignored(tmp_path):
    """One left beside a snapshot that was written whole since (a store
    without the journal committed): the snapshot holds everything."""
    writer = journal_store(tmp_path / "kb")
    commit_version(writer, 1)
    commit_version(writer, 2)
    plain = journal_store(tmp_path / "kb", journal=False)
    commit_version(plain, 3)
    assert os.path.exists(journal_file(tmp_path / "kb"))
    assert state(journal_store(tmp_path / "kb"), searches=False) == state(plain, searches=False)
    # A journalled writer then starts a journal of its own at its first commit.
    again = journal_store(tmp_path / "kb")
    commit_version(again, 4)
    commit_version(again, 5)
    assert state(journal_store(tmp_path / "kb", journal=False)) == state(again)


def make_symlink(path):
    target = path.parent / "elsewhere"
    target.write_bytes(b"")
    os.symlink(target, path)


HOSTILE = [
    ("symbolic link", make_symlink, "it is a symbolic link"),
    ("fifo", lambda p: os.mkfifo(p), "not a regular file"),
    ("directory", lambda p: os.mkdir(p), "not a regular file"),
]


@pytest.mark.parametrize("make, reason", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_a_hostile_journal_path_is_refused(tmp_path, make, reason):
    store = journal_store(tmp_path / "kb")
    commit_version(store, 1)
    path = tmp_path / "kb.journal"
    os.remove(path)
    make(path)
    with pytest.raises(_ostrel.CorruptionError, match=f"^journal: refusing {path}: {reason}"):
        _ostrel.Store(str(tmp_path / "kb"), DIM, MODEL, journal=True).initialize()


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_another_users_journal_is_refused(tmp_path):
    store = journal_store(tmp_path / "kb")
    commit_version(store, 1)
    commit_version(store, 2)
    os.chown(tmp_path / "kb.journal", 54321, 54321)
    with pytest.raises(_ostrel.CorruptionError, match="it belongs to user 54321"):
        journal_store(tmp_path / "kb")


def test_hot_reindexing_keeps_the_journal_bounded(tmp_path):
    """The same three files re-indexed over and over: checkpoints keep the
    journal's replay cost under its bound, and every load is the last commit."""
    rng = random.Random(3)
    store = journal_store(tmp_path / "kb")
    store.begin_transaction()
    store.upsert_nodes(
        [node(f"base{i}", embedding=[rng.gauss(0, 1) for _ in range(DIM)]) for i in range(2000)]
    )
    store.commit()
    for round_ in range(300):
        store.begin_transaction()
        for f in range(3):
            store.delete_nodes_for_file(f"hot{f}.py")
            for i in range(10):
                store.upsert_node(
                    node(
                        f"hot{f}:{i}",
                        source_file=f"hot{f}.py",
                        text=f"round {round_}",
                        embedding=[rng.gauss(0, 1) for _ in range(DIM)],
                    )
                )
        store.commit()
        info = store.journal_info()
        assert info["cost"] <= info["bound"], round_
    assert store.journal_info()["checkpoints"] >= 2
    fresh = journal_store(tmp_path / "kb", journal=False)
    assert fresh.get_node("hot2:9").text == "round 299" and fresh.node_count() == 2030


def test_a_reader_process_follows_a_writer_process(tmp_path, one_thread):
    """A writer commits for a few seconds while a reader in this process
    refreshes: every state it sees is exactly one committed version, the
    versions only go forward, and it ends at the last."""
    path = tmp_path / "kb"
    # A pause between commits lets the reader see most of them one by one
    # (replayed) on a busy machine too; checkpoints come every few dozen.
    writer = start_child("journal_writer", path, 3, 0.01, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reader = _ostrel.Store(str(path), DIM, MODEL)
    reader.initialize()
    model = _ostrel.Store(str(tmp_path / "model"), DIM, MODEL)
    model.initialize()
    modelled, seen, how = 0, [], {"unchanged": 0, "replayed": 0, "reloaded": 0}

    def check():
        nonlocal modelled
        v = version_of(reader)
        assert not seen or v >= seen[-1]
        while modelled < v:
            modelled += 1
            commit_version(model, modelled)
        if not seen or v != seen[-1]:
            assert state(reader, searches=False) == state(model, searches=False), v
            seen.append(v)

    while writer.poll() is None:
        how[reader.refresh()] += 1
        check()
    out, err = writer.communicate()
    assert writer.returncode == 0, err
    last, checkpoints = map(int, out.split())
    how[reader.refresh()] += 1
    check()
    assert seen[-1] == last
    assert how["replayed"] > 0 and len(seen) > 5
    # The writer folded its journal in along the way, and the reader took the
    # new snapshots whole.
    assert checkpoints >= 2 and how["reloaded"] >= 1


def test_a_commit_of_another_process_is_never_written_over(tmp_path):
    """Two processes, two Stores: the one that loaded before the other
    process committed is refused until it catches up."""
    path = tmp_path / "kb"
    stale = journal_store(path)
    commit_version(stale, 1)
    stale = journal_store(path)
    out = subprocess.run(
        child_command("journal_writer", path, 0),
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    last = int(out.stdout.split()[0])
    stale.begin_transaction()
    stale.upsert_node(node("mine", embedding=[1.0] * DIM))
    with pytest.raises(_ostrel.ConflictError, match="^snapshot: changed on disk since it was loaded: "):
        stale.commit()
    stale.rollback()
    assert version_of(stale) == last
    stale.begin_transaction()
    stale.upsert_node(node("mine", embedding=[1.0] * DIM))
    stale.commit()
    fresh = journal_store(path, journal=False)
    assert version_of(fresh) == last and fresh.get_node("mine") is not None
