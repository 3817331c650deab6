"""A process killed at any moment of a commit never loses the store: the next
initialize() finds exactly one complete committed snapshot, the last one
reported or the one being written, never an older or an empty one. Leftovers
of an interrupted swap beside the directory are resolved by initialize and
rollback; a directory named like a backup that does not hold the store's own
files stays, named in a warning. A commit or close that raises has changed no
snapshot on disk; one whose new snapshot is in place succeeds, and what it
could not tidy is named in a warning and removed by the next writer."""

import json
import os
import random
import shutil
import signal
import subprocess
import threading
import time

import pytest

import _ostrel
from support import commit, node, preloading, run_child, stamp_vector, start_child

DIM = 8
MODEL = "crash-model"
BULK = 150


class Child:
    """The committing child process (children/commit_versions.py) and the
    lines it printed."""

    def __init__(self, path):
        self.proc = start_child(
            "commit_versions", path, DIM, MODEL, BULK, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self.lines = []
        self.ready = threading.Event()
        self.first_commit = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())
            if line.startswith("ready"):
                self.ready.set()
            else:
                self.first_commit.set()

    def wait_for(self, event):
        if not event.wait(30):
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"child made no progress: {self.proc.stderr.read()}")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        self.reader.join(timeout=30)
        stderr = self.proc.stderr.read()
        self.proc.stderr.close()
        assert self.proc.returncode == -signal.SIGKILL, stderr
        return [int(x) for x in self.lines if not x.startswith("ready")]


def leftover_kind(parent, name, pid):
    """What the killed process left beside the directory (leftovers of earlier
    children, which the next writer removes, are ignored)."""
    entries = os.listdir(parent)
    found = [
        label
        for label, prefix in (("backup", f"{name}.old.{pid}."), ("temporary", f"{name}.tmp.{pid}."))
        if any(e.startswith(prefix) for e in entries)
    ]
    if name in entries:
        found.insert(0, "directory")
    return " + ".join(found) or "nothing"


def check_snapshot(directory):
    """Loads the snapshot in a fresh Store; returns its single version."""
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    found = store.get_node("version")
    assert found is not None, "store is empty after a crash"
    version = int(found.text)
    texts = {store.get_node(i).text for i in ["anchor"] + [f"bulk-{i}" for i in range(BULK)]}
    assert texts == {str(version)}, f"snapshot mixes versions {texts} with {version}"
    assert store.list_indexed_files() == [("version.txt", str(version), version)]
    # Edges of every earlier commit are still there (the version node kept
    # its NodeIndex through all the overwrites).
    assert {n.id for n in store.neighbors("version", _ostrel.DIRECTION_OUTGOING)} == {
        f"bulk-{v % BULK}" for v in range(1, version + 1)
    }
    hits = store.vector_search(stamp_vector(version, DIM), 2)
    assert [h[0] for h in hits] == ["version", "anchor"]
    assert hits[0][1] == pytest.approx(1.0, abs=1e-5)
    assert sorted(os.listdir(directory)) == ["graph.fb", "manifest.fb", "vectors.usearch"]
    assert not [e for e in os.listdir(directory.parent) if ".old." in e]
    return version


def test_sigkill_at_random_moments_never_loses_the_store(tmp_path):
    seed = int(time.time())
    rnd = random.Random(seed)
    directory = tmp_path / "kb"
    min_trials, max_trials, budget = 20, 60, 15.0
    start = time.monotonic()
    last_printed = 0
    outcomes = {}
    trials = 0
    while trials < min_trials or (trials < max_trials and time.monotonic() - start < budget):
        child = Child(directory)
        try:
            if trials == 0:
                # The first kill comes only after a commit was reported.
                child.wait_for(child.first_commit)
                time.sleep(rnd.uniform(0, 0.1))
            elif rnd.random() < 0.2:
                time.sleep(rnd.uniform(0, 0.08))  # during start-up, load or recovery
            else:
                child.wait_for(child.ready)
                time.sleep(rnd.uniform(0, 0.2))
        finally:
            printed = child.kill()
        if printed:
            assert printed == list(range(printed[0], printed[-1] + 1))
            assert printed[0] == last_printed + 1
            last_printed = printed[-1]
        kind = leftover_kind(tmp_path, "kb", child.proc.pid)
        version = check_snapshot(directory)
        assert last_printed <= version <= last_printed + 1, (
            f"seed {seed}, trial {trials}: loaded {version}, last printed {last_printed}"
        )
        in_flight = "in-flight commit found" if version > last_printed else "last reported"
        outcomes[(kind, in_flight)] = outcomes.get((kind, in_flight), 0) + 1
        last_printed = version
        trials += 1
    print(
        f"\ncrash trials: {trials} in {time.monotonic() - start:.1f}s, last version "
        f"{last_printed}, seed {seed}"
    )
    for (kind, result), count in sorted(outcomes.items()):
        print(f"  {count:3d}  left {kind}; loaded {result}")
    assert trials >= min_trials


# --- hand-made leftovers -----------------------------------------------------


@pytest.fixture
def versions(tmp_path):
    """Two complete snapshots, v1 and v2, kept aside for arranging leftovers."""
    made = {}
    for v in ("v1", "v2"):
        directory = tmp_path / "make" / "kb"
        store = _ostrel.Store(str(directory), DIM, MODEL)
        store.initialize()
        store.upsert_node(node("version", text=v))
        store.record_indexed_file("f.py", v, 1)
        store.close()
        made[v] = tmp_path / f"made-{v}"
        shutil.copytree(directory, made[v])
    partial = tmp_path / "made-partial"
    partial.mkdir()
    shutil.copy(made["v2"] / "graph.fb", partial / "graph.fb")
    made["partial"] = partial
    return made


def arrange(root, versions, layout):
    root.mkdir()
    for name, content in layout.items():
        shutil.copytree(versions[content], root / name)


# layout (name -> content), expected version (None: empty store), entries left
LEFTOVERS = [
    # stopped between the two renames of a swap, which never reported
    # success: the version it moved aside comes back
    ({"kb.old.4242.31": "v1", "kb.tmp.4242.31": "v2"}, "v1", ["kb", "kb.lock"]),
    ({"kb.old.4242": "v1", "kb.tmp.4242": "v2"}, "v1", ["kb", "kb.lock"]),  # older names
    # killed after the swap, before the backup was removed
    ({"kb": "v2", "kb.old.4242": "v1"}, "v2", ["kb", "kb.lock"]),
    # only the backup left: the old snapshot comes back
    ({"kb.old.4242": "v1"}, "v1", ["kb", "kb.lock"]),
    # an incomplete temporary directory of a crashed writer is never adopted;
    # under the lock it is known to be stale and goes
    ({"kb.tmp.4242": "partial"}, None, ["kb.lock"]),
    ({"kb": "v1", "kb.tmp.4242.5": "partial"}, "v1", ["kb", "kb.lock"]),
    # every temporary directory goes, the one that matches the backup too
    ({"kb.old.4242": "v1", "kb.tmp.4242": "v2", "kb.tmp.77": "partial"}, "v1", ["kb", "kb.lock"]),
    ({"kb.old.4242.1": "v1", "kb.tmp.4242.1": "v2", "kb.tmp.4242.2": "v1"}, "v1", ["kb", "kb.lock"]),
    # other stores' siblings are not this store's leftovers (and with none of
    # its own, a reader creates no lock file)
    ({"kb": "v1", "kbx.old.1": "v2", "k.old.1": "v2"}, "v1", ["k.old.1", "kb", "kbx.old.1"]),
]


@pytest.mark.parametrize("reload", ["initialize", "rollback"])
@pytest.mark.parametrize("layout, expected, entries", LEFTOVERS)
def test_leftovers_of_an_interrupted_swap_are_resolved(tmp_path, versions, reload, layout, expected, entries):
    root = tmp_path / "data"
    store = _ostrel.Store(str(root / "kb"), DIM, MODEL)
    store.upsert_node(node("version", text="in memory"))
    if reload == "rollback":
        store.begin_transaction()
    arrange(root, versions, layout)
    getattr(store, reload)()
    found = store.get_node("version")
    assert (found.text if found else None) == expected
    assert store.list_indexed_files() == ([("f.py", expected, 1)] if expected else [])
    assert sorted(os.listdir(root)) == entries
    if expected:
        assert sorted(os.listdir(root / "kb")) == ["graph.fb", "manifest.fb", "vectors.usearch"]

    # The next save starts from the recovered state and leaves no backup.
    store.upsert_node(node("after", text="x"))
    commit(store)
    fresh = _ostrel.Store(str(root / "kb"), DIM, MODEL)
    fresh.initialize()
    assert fresh.get_node("after") is not None
    assert (fresh.get_node("version").text if expected else fresh.get_node("version")) == expected
    assert not [e for e in os.listdir(root) if ".old." in e and e.startswith("kb.")]


def test_save_without_initialize_finishes_an_interrupted_swap_first(tmp_path, versions):
    """A store that commits without loading first must not bury the snapshot
    an interrupted swap left beside the directory under an empty one: the
    commit undoes the swap, then refuses to replace a snapshot it never
    loaded."""
    root = tmp_path / "data"
    arrange(root, versions, {"kb.old.4242": "v1", "kb.tmp.4242": "v2"})
    writer = _ostrel.Store(str(root / "kb"), DIM, MODEL)
    writer.upsert_node(node("writer", text="w"))
    with pytest.raises(RuntimeError, match="has not loaded: call initialize\\(\\) first$"):
        commit(writer)
    assert sorted(os.listdir(root)) == ["kb", "kb.lock"]
    writer.initialize()
    assert writer.get_node("version").text == "v1"
    writer.upsert_node(node("writer", text="w"))
    commit(writer)
    fresh = _ostrel.Store(str(root / "kb"), DIM, MODEL)
    fresh.initialize()
    assert fresh.get_node("writer") is not None and fresh.get_node("version").text == "v1"


# --- faults during the swap: an error means nothing changed ------------------


@pytest.fixture(scope="module")
def chattr_works(tmp_path_factory):
    """Whether files can be made immutable here (root, a file system that keeps the flag)."""
    probe = tmp_path_factory.mktemp("chattr") / "probe"
    probe.write_text("x")
    works = subprocess.run(["chattr", "+i", str(probe)], capture_output=True).returncode == 0
    if works:
        subprocess.run(["chattr", "-i", str(probe)], check=True)
    return works


BACKUP_LEFT = "RuntimeWarning: snapshot: left the replaced snapshot "
# case: (the call's error, the start of its warning, entries beside the
# directory after it, what a fresh Store loads)
SWAP_FAULTS = {
    "the replaced graph.fb is immutable": (
        None,
        BACKUP_LEFT,
        ["snap", "snap.lock", "snap.old.*"],
        "new",
    ),
    "removing the replaced directory fails": (None, BACKUP_LEFT, ["snap", "snap.lock", "snap.old.*"], "new"),
    "syncing the parent after the swap fails": (
        None,
        "RuntimeWarning: snapshot: sync failed: ",
        ["snap", "snap.lock"],
        "new",
    ),
    "the file system turns read-only between the renames": (
        "snapshot: sync failed: ",
        None,
        ["snap.lock", "snap.old.*", "snap.tmp.*"],
        "old",
    ),
}


@pytest.mark.parametrize("call", ["commit", "close"])
@pytest.mark.parametrize("case", list(SWAP_FAULTS))
def test_a_write_that_raises_changed_nothing_and_one_past_its_swap_succeeds(
    shim, chattr_works, tmp_path, case, call
):
    if "immutable" in case and not chattr_works:
        pytest.skip("chattr +i does not work here")
    error, warning, beside, fresh = SWAP_FAULTS[case]
    env = preloading(shim)
    r = json.loads(run_child("left_behind", tmp_path, shim, case, call, env=env).stdout)
    if error is None:
        assert r["error"] is None
        assert len(r["warnings"]) == 1 and r["warnings"][0].startswith(warning), r["warnings"]
        # The next writer meets the fault again: it succeeds too, and says so.
        assert r["writer_while_faulty"][0] is None
        assert r["writer_while_faulty"][1] and all(
            w.startswith("RuntimeWarning: snapshot: ") for w in r["writer_while_faulty"][1]
        )
    else:
        assert r["error"].startswith(error) and r["warnings"] == []
        # A reader on the file system still read-only loads the old version
        # where it lies; once writable, recovery puts it back in place.
        assert r["fresh_while_faulty"] == "old"
        assert r["beside_after_faulty_load"] == beside
    assert r["beside"] == beside
    assert r["fresh"] == fresh
    # Once the fault is gone, the load's recovery (or else the next writer) tidies what was left.
    assert r["beside_after_load"] == ["snap", "snap.lock"]
    assert r["beside_after_next_writer"] == ["snap", "snap.lock"]


def user_text(directory, versions):
    directory.mkdir()
    (directory / "graph.fb").write_text("my notes, not a graph\n")


def snapshot_with_notes(directory, versions):
    shutil.copytree(versions["v1"], directory)
    (directory / "notes.txt").write_text("mine")


def snapshot_with_a_foreign_manifest(directory, versions):
    shutil.copytree(versions["v1"], directory)
    (directory / "manifest.fb").write_text("not a manifest")


# how a directory named like a backup comes to hold what the store did not write
NOT_OWN_BACKUPS = {
    "a text file called graph.fb": (user_text, "its graph.fb is not a file the store wrote"),
    "a snapshot with a file of the user's": (
        snapshot_with_notes,
        "it holds entries that are not snapshot files",
    ),
    "a manifest.fb the store did not write": (
        snapshot_with_a_foreign_manifest,
        "its manifest.fb is not a file the store wrote",
    ),
}


@pytest.mark.parametrize("case", list(NOT_OWN_BACKUPS))
def test_a_backup_named_directory_not_of_the_store_stays_and_is_named(tmp_path, versions, case):
    make, reason = NOT_OWN_BACKUPS[case]
    root = tmp_path / "data"
    arrange(root, versions, {"kb": "v1"})
    backup = root / "kb.old.1234.5"
    make(backup, versions)
    before = {p.name: p.read_bytes() for p in backup.iterdir()}
    store = _ostrel.Store(str(root / "kb"), DIM, MODEL)
    for call in (store.initialize, lambda: commit(store)):
        with pytest.warns(RuntimeWarning) as caught:
            call()
        assert [str(w.message) for w in caught] == [f"snapshot: left {backup} in place: {reason}"]
        assert {p.name: p.read_bytes() for p in backup.iterdir()} == before
    assert store.get_node("version").text == "v1"
    assert sorted(os.listdir(root)) == ["kb", "kb.lock", "kb.old.1234.5"]
