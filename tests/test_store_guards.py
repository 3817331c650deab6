"""What commit, close, initialize and rollback refuse, and what they leave.

- A commit or close replaces only a directory that holds nothing but snapshot
  files (or nothing): a path that is a file, or a directory holding anything
  else, is refused with an error naming it, before anything is written.
- A Store that has not loaded the snapshot on disk (it never called
  initialize, the snapshot appeared after, or its load failed) refuses to
  write over it and says to call initialize() first.
- A load that fails leaves the Store empty: nothing of the refused snapshot
  is kept.
- The writers' lock file is opened without following a symlink and used only
  when it is a regular file; a writer waits for a held lock ten seconds at
  most, then names the lock file and the holder; a reader never waits longer
  for a writer stopped between its two renames, and loads the complete
  version where it lies; so does a reader that may not write.
"""

import json
import os
import shutil
import signal
import subprocess
import threading
from pathlib import Path

import pytest

import _ostrel
from support import commit, node, run_child, start_child

DIM = 4
MODEL = "guards"
SNAPSHOT_FILES = ["graph.fb", "manifest.fb", "vectors.usearch"]
NOT_LOADED = " holds a snapshot this Store has not loaded: call initialize() first"


def tree(root):
    """Every entry under root with its bytes (None for a directory, the target
    for a symlink): what 'nothing written, nothing removed' compares."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(root))
            if p.is_symlink():
                out[rel] = "-> " + os.readlink(p)
            elif p.is_dir():
                out[rel] = None
            elif p.is_fifo():
                out[rel] = "fifo"
            else:
                out[rel] = p.read_bytes()
    return out


def make_version(path, tag):
    """A complete snapshot at `path` whose node "version" says `tag` and which
    holds a node named after the tag."""
    store = _ostrel.Store(str(path), DIM, MODEL)
    store.initialize()
    store.upsert_node(node("version", text=tag))
    store.upsert_node(node(tag, embedding=[1.0, 0.0, 0.0, 0.0]))
    store.record_indexed_file("f.py", tag, 1)
    commit(store)


# --- paths that hold something a commit must not replace -------------------


def a_file(path):
    path.write_text("notes")


def other_files(path):
    path.mkdir()
    (path / "important.txt").write_text("mine")


def snapshot_and_a_subdirectory(path):
    make_version(path, "v1")
    os.remove(str(path) + ".lock")
    (path / "sub").mkdir()
    (path / "sub" / "deep.bin").write_bytes(b"\x00")


def snapshot_file_name_on_a_directory(path):
    path.mkdir()
    (path / "graph.fb").mkdir()
    (path / "graph.fb" / "kept.txt").write_text("mine")


def symlink_to_a_file(path):
    (path.parent / "target.txt").write_text("notes")
    path.symlink_to("target.txt")


# make(path) -> what the refusal says after "refusing to replace '<path>': "
FOREIGN = {
    "a file": (a_file, "not a directory"),
    "a directory of other files": (other_files, "it holds 'important.txt', which is not a snapshot file"),
    "snapshot files and a subdirectory": (snapshot_and_a_subdirectory, "it holds 'sub'"),
    "a directory named like a snapshot file": (snapshot_file_name_on_a_directory, "it holds 'graph.fb'"),
    "a symlink to a file": (symlink_to_a_file, "not a directory"),
}


@pytest.mark.parametrize("operation", ["commit", "close"])
@pytest.mark.parametrize("case", list(FOREIGN))
def test_a_path_holding_other_things_is_refused_before_anything_is_written(tmp_path, case, operation):
    make, reason = FOREIGN[case]
    path = tmp_path / "kb"
    make(path)
    before = tree(tmp_path)
    store = _ostrel.Store(str(path), DIM, MODEL)
    store.upsert_node(node("n"))
    if operation == "commit":
        store.begin_transaction()
    with pytest.raises(RuntimeError) as caught:
        getattr(store, operation)()
    assert str(caught.value).startswith(f"snapshot: refusing to replace '{path}': {reason}")
    assert tree(tmp_path) == before  # not even a lock file
    assert store.get_node("n") is not None


@pytest.mark.parametrize("case", ["no path", "an empty directory", "a symlink to an empty directory"])
def test_a_path_without_a_snapshot_commits(tmp_path, case):
    path = tmp_path / "kb"
    if case == "an empty directory":
        path.mkdir()
    elif case == "a symlink to an empty directory":
        (tmp_path / "real").mkdir()
        path.symlink_to("real")
    store = _ostrel.Store(str(path), DIM, MODEL)
    store.upsert_node(node("n"))
    commit(store)
    assert sorted(os.listdir(path)) == SNAPSHOT_FILES
    reader = _ostrel.Store(str(path), DIM, MODEL)
    reader.initialize()
    assert reader.get_node("n") is not None


# --- Stores that have not loaded the snapshot on disk ----------------------


def never_initialized(path):
    return _ostrel.Store(str(path), DIM, MODEL)


def initialized_before_it_appeared(path):
    store = _ostrel.Store(str(path), DIM, MODEL)
    store.initialize()
    make_version(path, "v1")
    return store


def damage_vectors(path):
    data = bytearray((path / "vectors.usearch").read_bytes())
    data[-1] ^= 0xFF
    (path / "vectors.usearch").write_bytes(bytes(data[:-9]))


def failed_load(damage, reload):
    def arrange(path):
        make_version(path, "v1")
        store = _ostrel.Store(str(path), DIM, MODEL)
        store.initialize()
        store.upsert_node(node("in memory"))
        if reload == "rollback":
            store.begin_transaction()
        damage(path)
        with pytest.raises(RuntimeError):
            getattr(store, reload)()
        # Nothing of the refused snapshot, nor of what was in memory, is kept.
        assert store.get_node("v1") is None and store.get_node("version") is None
        assert store.get_node("in memory") is None
        assert store.vector_search([1.0, 0.0, 0.0, 0.0], 5) == []
        assert store.list_indexed_files() == []
        if reload == "rollback":  # the transaction stays open
            with pytest.raises(RuntimeError, match="^transaction already open$"):
                store.begin_transaction()
        return store

    return arrange


NOT_LOADED_CASES = {
    "never initialized": never_initialized,
    "initialized before the snapshot appeared": initialized_before_it_appeared,
    "initialize refused vectors.usearch": failed_load(damage_vectors, "initialize"),
    "initialize missed manifest.fb": failed_load(lambda p: os.remove(p / "manifest.fb"), "initialize"),
    "rollback refused graph.fb": failed_load(lambda p: (p / "graph.fb").write_bytes(b"\x00" * 7), "rollback"),
}


@pytest.mark.parametrize("operation", ["commit", "close"])
@pytest.mark.parametrize("case", list(NOT_LOADED_CASES))
def test_a_store_that_did_not_load_the_snapshot_on_disk_never_writes_over_it(tmp_path, case, operation):
    path = tmp_path / "kb"
    store = NOT_LOADED_CASES[case](path)
    if not path.exists():
        make_version(path, "v1")
    before = tree(tmp_path)
    in_transaction = case.startswith("rollback")
    if operation == "close" and in_transaction:
        store.close()  # ends the transaction, writes nothing
    store.upsert_node(node("new", embedding=[0.0, 1.0, 0.0, 0.0]))
    if operation == "commit" and not in_transaction:
        store.begin_transaction()
    with pytest.raises(RuntimeError) as caught:
        getattr(store, operation)()
    assert str(caught.value) == f"snapshot: {path}{NOT_LOADED}"
    assert tree(tmp_path) == before
    assert store.get_node("new") is not None


def test_after_initialize_the_refused_store_commits_beside_the_snapshot(tmp_path):
    path = tmp_path / "kb"
    make_version(path, "v1")
    store = _ostrel.Store(str(path), DIM, MODEL)
    store.upsert_node(node("new"))
    with pytest.raises(RuntimeError, match="call initialize"):
        store.close()
    store.initialize()
    store.upsert_node(node("new"))
    store.close()
    reader = _ostrel.Store(str(path), DIM, MODEL)
    reader.initialize()
    assert reader.get_node("v1") is not None and reader.get_node("new") is not None


# --- the writers' lock --------------------------------------------------------


def fifo(lock):
    os.mkfifo(lock)


def dangling_symlink(lock):
    lock.symlink_to(lock.parent / "elsewhere" / "created.lock")


def symlink_to_a_regular_file(lock):
    (lock.parent / "real.lock").write_text("")
    lock.symlink_to("real.lock")


def directory(lock):
    lock.mkdir()


# make(lock path) -> the reason after "snapshot: cannot lock: <lock>: "
BAD_LOCKS = {
    "a FIFO": (fifo, "not a regular file"),
    "a dangling symlink": (dangling_symlink, "a symbolic link"),
    "a symlink to a regular file": (symlink_to_a_regular_file, "a symbolic link"),
    "a directory": (directory, "not a regular file"),
}


@pytest.mark.parametrize("case", list(BAD_LOCKS))
def test_a_lock_path_that_is_no_regular_file_is_refused(tmp_path, case):
    make, reason = BAD_LOCKS[case]
    (tmp_path / "elsewhere").mkdir()
    path, lock = tmp_path / "kb", tmp_path / "kb.lock"
    make(lock)
    before = tree(tmp_path)
    # In a child: an open that waits on a FIFO would hang it, not the suite.
    out = run_child("store_call", path, DIM, "initialize", "upsert", "commit", timeout=60).stdout
    assert [json.loads(line) for line in out.splitlines()] == [
        ["ok"],
        ["ok"],
        ["error", "UsageError", f"snapshot: cannot lock: {lock}: {reason}"],
    ]
    assert tree(tmp_path) == before  # no target created, nothing written


def two_versions_mid_swap(root):
    """The directory as a writer stopped between its two renames leaves it:
    kb moved aside to kb.old.<s> (v1), the complete new kb.tmp.<s> (v2)."""
    make = root.parent / "make"
    for tag in ("v1", "v2"):
        make_version(make / tag, tag)
    root.mkdir()
    shutil.copytree(make / "v1", root / "kb.old.4242.9")
    shutil.copytree(make / "v2", root / "kb.tmp.4242.9")
    (root / "kb.lock").write_text("")


class StoppedHolder:
    """A process that holds the writers' lock and is stopped (SIGSTOP), as a
    writer under a debugger or in a frozen container is."""

    def __init__(self, lock):
        self.proc = start_child("hold_lock", lock, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == "held"
        os.kill(self.proc.pid, signal.SIGSTOP)

    def end(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def test_a_stopped_lock_holder_stalls_nobody_past_the_bound(tmp_path):
    root = tmp_path / "data"
    two_versions_mid_swap(root)
    path = root / "kb"
    holder = StoppedHolder(root / "kb.lock")
    results = {}

    def call(name, action):
        try:
            results[name] = action()
        except RuntimeError as exc:
            results[name] = exc

    reader = _ostrel.Store(str(path), DIM, MODEL)
    other = _ostrel.Store(str(path), DIM, MODEL)  # never loaded: gets as far as the lock
    other.upsert_node(node("other"))
    try:
        threads = [
            threading.Thread(target=call, args=("reader", reader.initialize)),
            threading.Thread(target=call, args=("writer", other.close)),
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)  # a guard against a hang, not a measure of the bound
        assert not any(t.is_alive() for t in threads), "a call waited for the stopped holder"
        # The writer gives up naming the lock file and the holder.
        assert type(results["writer"]) is _ostrel.ConflictError
        assert str(results["writer"]) == (
            f"snapshot: cannot lock: {root / 'kb.lock'}: still held by process {holder.proc.pid} "
            "after waiting 10 s"
        )
        # The reader loaded the version the swap had moved aside (the swap
        # never reported success) where it lies, moving nothing.
        assert results["reader"] is None
        assert reader.get_node("version").text == "v1"
        assert sorted(os.listdir(root)) == ["kb.lock", "kb.old.4242.9", "kb.tmp.4242.9"]
    finally:
        holder.end()
    # Once the holder is gone the swap is undone, and the reader's commit
    # goes over the version it loaded.
    reader.upsert_node(node("after"))
    commit(reader)
    assert sorted(os.listdir(root)) == ["kb", "kb.lock"]
    fresh = _ostrel.Store(str(path), DIM, MODEL)
    fresh.initialize()
    assert fresh.get_node("version").text == "v1" and fresh.get_node("after") is not None


def mount_prefix(root, script):
    """A command prefix that runs a child with `script` (a shell command on
    "$0", the directory) run first in a mount namespace of its own, or None
    where this machine does not allow it."""
    for unshare in (["unshare", "--mount"], ["unshare", "--user", "--map-root-user", "--mount"]):
        prefix = [*unshare, "sh", "-c", script + ' && exec "$@"', str(root)]
        try:
            probe = subprocess.run([*prefix, "true"], capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if probe.returncode == 0:
            return prefix
    return None


def test_a_commit_the_file_system_has_no_room_for_is_refused_before_writing(tmp_path):
    root = tmp_path / "small"
    root.mkdir()
    prefix = mount_prefix(root, 'mount -t tmpfs -o size=2m tmpfs "$0"')
    if prefix is None:
        pytest.skip("cannot mount a small file system here (no mount namespace)")
    path = root / "kb"
    calls = ["initialize", "upsert", "commit", "list", "big", "commit", "list", "describe"]
    out = run_child("store_call", path, DIM, *calls, prefix=prefix, timeout=120).stdout
    lines = [json.loads(line) for line in out.splitlines()]
    kept = {"beside": ["kb", "kb.lock"], "inside": SNAPSHOT_FILES}
    assert lines[:4] == [["ok"], ["ok"], ["ok"], ["ok", kept]]
    assert lines[4] == ["ok"]
    error, kind, message = lines[5]
    assert (error, kind) == ("error", "StoreIOError")
    assert message.startswith(f"snapshot: not enough free space to write the snapshot of {path}: it needs ")
    assert message.endswith(" free")
    need, free = (int(w) for w in message.split() if w.isdigit())
    assert need > 4 << 20 > free
    # Nothing was written, and the snapshot before is whole.
    assert lines[6:] == [["ok", kept], ["ok", {"version": None, "nodes": ["n"]}]]


def read_only_prefix(root):
    """A command prefix that runs a child with `root` mounted read-only (its
    own mount namespace), or None where this machine does not allow it."""
    script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"'
    for unshare in (["unshare", "--mount"], ["unshare", "--user", "--map-root-user", "--mount"]):
        prefix = [*unshare, "sh", "-c", script, str(root)]
        try:
            probe = subprocess.run([*prefix, "touch", str(root / "probe")], capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if b"Read-only file system" in probe.stderr and not (root / "probe").exists():
            return prefix
    return None


def test_a_reader_that_may_not_write_loads_the_half_swapped_version_in_place(tmp_path):
    root = tmp_path / "data"
    two_versions_mid_swap(root)
    prefix = read_only_prefix(root)
    if prefix is None:
        pytest.skip("cannot mount a read-only view here (no mount namespace)")
    before = tree(root)
    out = run_child("store_call", root / "kb", DIM, "initialize", "describe", prefix=prefix, timeout=120)
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    assert lines == [["ok"], ["ok", {"version": "v1", "nodes": ["v1"]}]]
    assert tree(root) == before
