"""Shared fixtures for the _ostrel test suite."""

import hashlib
import importlib
import os
import platform
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _ostrel
from support import node


def pytest_report_header(config):
    """Show which binary is under test, so runs on several interpreters can be
    seen to load the very same abi3 file."""
    so_path = os.path.realpath(_ostrel.__file__)
    name = os.path.basename(so_path)
    match = re.search(r"\.(abi3|cpython-[^.]+)\.", name)
    tag = match.group(1) if match else "unknown"
    with open(so_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return [
        f"_ostrel: {so_path}",
        f"_ostrel tag: {tag}  sha256: {digest}",
        f"python: {platform.python_version()} ({sys.executable})",
    ]


DEFAULT_DIM = 4


@pytest.fixture
def snapshot_dir(tmp_path):
    """Path of a snapshot directory that does not exist yet."""
    return tmp_path / "snapshot"


@pytest.fixture
def new_store(tmp_path):
    """Factory for stores in fresh, not yet existing, directories under tmp_path."""
    counter = iter(range(1_000_000))

    def factory(dim=DEFAULT_DIM, model="test-model", path=None):
        if path is None:
            path = tmp_path / f"store{next(counter)}"
        return _ostrel.Store(str(path), dim, model)

    return factory


@pytest.fixture
def store(new_store, snapshot_dir):
    """A store of dimension 4 whose snapshot directory is `snapshot_dir`."""
    return new_store(path=snapshot_dir)


@pytest.fixture
def add_nodes():
    """add_nodes(store, *ids, **fields): upsert one node per id with the same fields."""

    def add(st, *ids, **fields):
        for node_id in ids:
            st.upsert_node(node(node_id, **fields))

    return add


@pytest.fixture
def add_edge():
    """add_edge(store, src, dst, edge_type=CUE_OF, source_file="f.py", git_sha="sha", indexed_at=0)."""

    def add(
        st, src, dst, edge_type=_ostrel.EDGE_TYPE_CUE_OF, source_file="f.py", git_sha="sha", indexed_at=0
    ):
        st.upsert_edge(src, dst, edge_type, source_file, git_sha, indexed_at)

    return add


@pytest.fixture
def neighbor_ids():
    """neighbor_ids(store, id, direction=OUTGOING, edge_type=None) -> list of ids."""

    def ids(st, node_id, direction=_ostrel.DIRECTION_OUTGOING, edge_type=None):
        return [n.id for n in st.neighbors(node_id, direction, edge_type)]

    return ids


SCHEMA = Path(__file__).resolve().parent.parent / "src" / "snapshot" / "snapshot.fbs"


@pytest.fixture(scope="session")
def fb_classes(tmp_path_factory):
    """The Python classes that flatc generates from our schema file (a reader
    of the snapshot files that is not our code), by table name."""
    if "ostrel.fb.SnapshotRoot" not in sys.modules:
        out = tmp_path_factory.mktemp("flatc")
        subprocess.run(["flatc", "--python", "--gen-object-api", "-o", str(out), str(SCHEMA)], check=True)
        sys.path.insert(0, str(out))
        try:
            importlib.import_module("ostrel.fb.SnapshotRoot")
        finally:
            sys.path.remove(str(out))
    names = ["SnapshotRoot", "NodeEntry", "EdgeEntry", "IndexedFileEntry"]
    return {n: importlib.import_module(f"ostrel.fb.{n}") for n in names}


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    """The I/O fault shim (tests/faults/iofail.c), built for this run; preload
    it into a child to fail, or kill the child at, one file-system call."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the fault shim")
    out = tmp_path_factory.mktemp("iofail") / "libiofail.so"
    source = Path(__file__).resolve().parent / "faults" / "iofail.c"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(out), str(source), "-ldl"], check=True)
    return out
