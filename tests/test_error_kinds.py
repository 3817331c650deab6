"""The store's errors by kind, each reached through the situation that makes
it: which call, which class, which message. Every class is a StoreError and
so a RuntimeError (LimitError is a ValueError too), and the message is the
native one, word for word."""

import json
import os
import re

import pytest

import _ostrel
from support import commit, node, run_child

DIM = 4


def saved(path):
    """A committed store at `path` holding one node."""
    s = _ostrel.Store(str(path), DIM, "m")
    s.upsert_node(node("a", embedding=[1.0, 0.0, 0.0, 0.0]))
    s.close()


def damaged_graph(tmp):
    saved(tmp / "kb")
    size = (tmp / "kb/graph.fb").stat().st_size
    (tmp / "kb/graph.fb").write_bytes(b"\xff" * size)
    return _ostrel.Store(str(tmp / "kb"), DIM, "m").initialize


def graph_a_directory(tmp):
    saved(tmp / "kb")
    (tmp / "kb/graph.fb").unlink()
    (tmp / "kb/graph.fb").mkdir()
    return _ostrel.Store(str(tmp / "kb"), DIM, "m").initialize


def missing_file(name):
    def make(tmp):
        saved(tmp / "kb")
        (tmp / "kb" / name).unlink()
        return _ostrel.Store(str(tmp / "kb"), DIM, "m").initialize

    return make


def damaged_vectors(tmp):
    saved(tmp / "kb")
    good = (tmp / "kb/vectors.usearch").read_bytes()
    (tmp / "kb/vectors.usearch").write_bytes(good[:-1])
    return _ostrel.Store(str(tmp / "kb"), DIM, "m").initialize


def under_a_file(tmp):
    # The lock file's directory cannot be made: the std::filesystem error of
    # the store's own call, as it was worded before it had a kind.
    (tmp / "afile").write_text("precious")
    s = _ostrel.Store(str(tmp / "afile/kb"), DIM, "m")
    s.upsert_node(node("a"))
    return s.close


def two_writers(load_first):
    """Two Stores on one directory: the first commits, then the second."""

    def make(tmp):
        if load_first:
            saved(tmp / "kb")
        first, second = (_ostrel.Store(str(tmp / "kb"), DIM, "m") for _ in range(2))
        first.initialize()
        second.initialize()
        first.upsert_node(node("first"))
        commit(first)
        second.upsert_node(node("second"))
        return lambda: commit(second)

    return make


def on_a_store(call):
    def make(tmp):
        s = _ostrel.Store(str(tmp / "kb"), DIM, "m")
        s.initialize()
        return lambda: call(s)

    return make


def foreign_directory(tmp):
    (tmp / "kb").mkdir()
    (tmp / "kb/notes.txt").write_text("precious")
    s = _ostrel.Store(str(tmp / "kb"), DIM, "m")
    s.upsert_node(node("a"))
    return s.close


def lock_is_a_directory(tmp):
    (tmp / "kb.lock").mkdir()
    s = _ostrel.Store(str(tmp / "kb"), DIM, "m")
    s.upsert_node(node("a"))
    return s.close


def edge_to_nowhere(s):
    s.upsert_edge("a", "nowhere", 0, "f.py", "sha", 1)


# (case, make(tmp) -> the call that fails, class, message with {tmp} for the directory)
CASES = [
    (
        "graph.fb damaged",
        damaged_graph,
        _ostrel.CorruptionError,
        "snapshot: invalid file: {tmp}/kb/graph.fb (not a well-formed snapshot buffer)",
    ),
    (
        "graph.fb a directory",
        graph_a_directory,
        _ostrel.CorruptionError,
        "snapshot: cannot open for read: {tmp}/kb/graph.fb",
    ),
    (
        "manifest.fb missing",
        missing_file("manifest.fb"),
        _ostrel.CorruptionError,
        "snapshot: cannot open for read: {tmp}/kb/manifest.fb",
    ),
    (
        "vectors.usearch missing",
        missing_file("vectors.usearch"),
        _ostrel.CorruptionError,
        "VectorIndex::load failed: No such file or directory: {tmp}/kb/vectors.usearch",
    ),
    (
        "vectors.usearch cut short",
        damaged_vectors,
        _ostrel.CorruptionError,
        re.compile(r"VectorIndex::load failed: .+: {tmp}/kb/vectors\.usearch"),
    ),
    (
        "store under a regular file",
        under_a_file,
        _ostrel.StoreIOError,
        "filesystem error: cannot create directories: Not a directory [{tmp}/afile]",
    ),
    (
        "another Store committed first",
        two_writers(load_first=True),
        _ostrel.ConflictError,
        "snapshot: changed on disk since it was loaded: {tmp}/kb",
    ),
    (
        "another Store made the snapshot",
        two_writers(load_first=False),
        _ostrel.ConflictError,
        "snapshot: {tmp}/kb holds a snapshot this Store has not loaded: call initialize() first",
    ),
    (
        "commit without a transaction",
        on_a_store(lambda s: s.commit()),
        _ostrel.UsageError,
        "no open transaction",
    ),
    (
        "embedding of the wrong length",
        on_a_store(lambda s: s.upsert_node(node("a", embedding=[1.0] * (DIM + 1)))),
        _ostrel.UsageError,
        f"upsert_node: embedding has {DIM + 1} components, the index expects {DIM}",
    ),
    (
        "edge to an unknown node",
        on_a_store(lambda s: s.upsert_node(node("a")) or edge_to_nowhere(s)),
        _ostrel.UsageError,
        "upsert_edge: source or target node not found: a -> nowhere",
    ),
    (
        "a directory of other files",
        foreign_directory,
        _ostrel.UsageError,
        "snapshot: refusing to replace '{tmp}/kb': it holds 'notes.txt', which is not a snapshot file",
    ),
    (
        "lock path a directory",
        lock_is_a_directory,
        _ostrel.UsageError,
        "snapshot: cannot lock: {tmp}/kb.lock: not a regular file",
    ),
    (
        "more dimensions than a vector file holds",
        lambda tmp: lambda: _ostrel.Store(str(tmp / "kb"), 2**40, "m"),
        _ostrel.LimitError,
        re.compile(r"VectorIndex: 1099511627776 dimensions are more than a vector file holds \(\d+\)"),
    ),
]


@pytest.mark.parametrize("make, cls, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_situation_raises_its_kind(tmp_path, make, cls, message):
    call = make(tmp_path)
    with pytest.raises(_ostrel.StoreError) as caught:
        call()
    assert type(caught.value) is cls
    assert isinstance(caught.value, RuntimeError)
    text = str(caught.value)
    if isinstance(message, re.Pattern):
        assert re.fullmatch(message.pattern.replace("{tmp}", re.escape(str(tmp_path))), text), text
    else:
        assert text == message.replace("{tmp}", str(tmp_path))


def test_every_kind_has_a_case():
    kinds = {_ostrel.CorruptionError, _ostrel.StoreIOError, _ostrel.ConflictError, _ostrel.UsageError}
    assert kinds | {_ostrel.LimitError} == {cls for _, _, cls, _ in CASES}
    assert issubclass(_ostrel.LimitError, ValueError)  # as the size limits were raised before


# (the class of call that fails, its errno, the message with {tmp} for the directory)
REFUSED_CALLS = [
    ("write", "ENOSPC", r"snapshot: write failed: {tmp}/kb\.tmp\.\d+\.\d+/graph\.fb"),
    ("fsync", "EIO", r"snapshot: write failed: {tmp}/kb\.tmp\.\d+\.\d+/graph\.fb"),
    ("open", "EIO", r"snapshot: cannot lock: {tmp}/kb\.lock: Input/output error"),  # the first open
    # A std::filesystem call of the store's, as std::filesystem words it.
    (
        "rename",
        "EIO",
        r"filesystem error: cannot rename: Input/output error \[{tmp}/kb\.tmp\.\d+\.\d+\] \[{tmp}/kb\]",
    ),
]


@pytest.mark.parametrize("ops, errno, message", REFUSED_CALLS, ids=[f"{o}-{e}" for o, e, _ in REFUSED_CALLS])
def test_a_refused_system_call_is_an_io_error(shim, tmp_path, ops, errno, message):
    # The first call of its class that the commit makes fails, in a child
    # with the fault shim preloaded.
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(shim)]))
    env.update(IOFAIL_SHIM=str(shim), IOFAIL_OPS=ops, IOFAIL_NTH="1", IOFAIL_ERRNO=errno)
    path = tmp_path / "kb"
    out = run_child("store_call", path, DIM, "initialize", "upsert", "faulty-commit", env=env).stdout
    lines = [json.loads(line) for line in out.splitlines()]
    assert lines[:2] == [["ok"], ["ok"]]
    error, kind, text = lines[2]
    assert (error, kind) == ("error", "StoreIOError")
    assert re.fullmatch(message.replace("{tmp}", re.escape(str(tmp_path))), text), text
