"""The store as the tool uses it: where it may live, opening it, and walking what a file owns."""

from __future__ import annotations

import os
import re
import signal
import threading
import weakref
from collections.abc import Iterable
from pathlib import Path

import _ostrel as ostrel

from . import embedders
from .ids import EMBEDDER_STATE_ID, IN, NOT_INDEXED, OUT, module_node_id


class StoreError(Exception):
    """A store location that cannot be used; the message says why."""


# What each kind of the store's own errors means to the person running the
# tool, and what they can do about it (the store's message follows).
_KIND_MEANINGS = (
    (
        ostrel.CorruptionError,
        "the store is damaged; remove it (or pick another --store) and index the tree again",
    ),
    (ostrel.StoreIOError, "the system refused a file operation on the store"),
    (ostrel.ConflictError, "another process is writing the store; try again once it is done"),
    (ostrel.LimitError, "the store reached one of its size limits"),
    (ostrel.UsageError, "the store refused the request"),
)


def explain(exc: RuntimeError) -> str:
    """The error's message, after what its kind means when the store raised it."""
    for kind, meaning in _KIND_MEANINGS:
        if isinstance(exc, kind):
            return f"{meaning}: {exc}"
    return str(exc)


def check_store_path(store_dir: str | Path, *, must_exist: bool) -> None:
    """Refuses a store location that cannot work, before anything is read or written.

    A commit replaces the store directory as a whole, so a path that names a
    file, or a directory holding anything but a store, is refused rather than
    replaced.
    """
    path = Path(store_dir)
    if path.is_dir():
        try:
            is_store = (path / "graph.fb").is_file()
            if not is_store and any(path.iterdir()):
                raise StoreError(
                    f"{path} is a directory that holds no store; refusing to replace what is in it"
                )
        except PermissionError as exc:
            raise StoreError(f"cannot read the store directory {path}: {exc.strerror}") from None
        if must_exist and not is_store:
            raise StoreError(f"no store at {path} (run 'index' first)")
        return
    if path.exists() or path.is_symlink():
        raise StoreError(f"{path} exists and is not a directory")
    if must_exist:
        raise StoreError(f"no store at {path} (run 'index' first)")
    parent = path.absolute().parent
    while not parent.exists():
        parent = parent.parent
    if not parent.is_dir():
        raise StoreError(f"cannot create the store {path}: {parent} is not a directory")


def store_write_problem(store_dir: str | Path) -> str | None:
    """Why a commit to this store would fail for lack of permission, or None.

    A commit writes a new snapshot directory beside the store and renames it
    into place, so it needs to write in the store's parent directory (or the
    nearest one that exists) and in the store directory itself.
    """
    path = Path(store_dir).absolute()
    parent = path.parent
    while not parent.exists():
        parent = parent.parent
    for where in (parent, path) if path.exists() else (parent,):
        if not os.access(where, os.W_OK | os.X_OK):
            return f"{where} is not writable"
    return None


# Embedder state already loaded, per embedder object: the state text it was loaded from.
_loaded_state: weakref.WeakKeyDictionary[object, str] = weakref.WeakKeyDictionary()


def load_embedder_state(store: ostrel.Store, embedder) -> bool:
    """Gives the embedder what it learned when the store was built; False if nothing was kept."""
    if not hasattr(embedder, "loads"):
        return False
    node = store.get_node(EMBEDDER_STATE_ID)
    if node is None or not node.body:  # no state, or only the record of an embedder that learns nothing
        return False
    try:
        if _loaded_state.get(embedder) == node.body:
            return True
    except TypeError:  # an embedder that cannot be weakly referenced
        pass
    embedder.loads(node.body)
    try:
        _loaded_state[embedder] = node.body
    except TypeError:
        pass
    return True


def check_store_model(store: ostrel.Store, embedder) -> None:
    """Refuses an embedder other than the one that made the store's vectors."""
    for path, sha, _ in store.list_indexed_files():
        node = store.get_node(module_node_id(path)) if sha != NOT_INDEXED else None
        if node is not None:
            made_by = (node.embedding_model, node.embedding_model_version)
            if made_by != (embedder.model, embedder.version):
                raise StoreError(
                    f"the store was built with embedder {made_by[0]} version {made_by[1]}, "
                    f"not {embedder.model} version {embedder.version}; index into a new store"
                )
            return


# How the store refuses vectors of another dimension than the one it is opened with.
_OTHER_DIMENSION = re.compile(r"vectors of (\d+) dimensions, the store's have (\d+)")


def other_dimension_message(store_dir: str | Path, dims: int, embedder) -> str:
    return (
        f"the store {store_dir} was built with an embedder of {dims} dimensions, not "
        f"{embedder.model} ({embedder.dim}); index into a new store, or read this one with the "
        "embedder that built it (--embedder, --model)"
    )


def open_store_at(store_dir: str | Path, dim: int, model: str) -> ostrel.Store:
    """The store at store_dir, loaded, for vectors of ``dim`` dimensions, in journal mode: a
    commit appends its changes beside the snapshot instead of writing it whole, so a watcher's
    commit costs what the saved file changed, and another process catches up with
    ``refresh()`` at the same cost (see :func:`catch_up`)."""
    store = ostrel.Store(str(store_dir), dim, model, journal=True)
    store.initialize()
    return store


def open_store(store_dir: str | Path, embedder) -> ostrel.Store:
    """The store at store_dir, loaded for the embedder's vectors (see :func:`open_store_at`)."""
    try:
        return open_store_at(store_dir, embedder.dim, embedder.model)
    except RuntimeError as exc:
        # Vectors of another size than the embedder's can only come from another embedder.
        if other := _OTHER_DIMENSION.search(str(exc)):
            raise StoreError(other_dimension_message(store_dir, int(other[1]), embedder)) from None
        raise


def catch_up(store: ostrel.Store) -> bool:
    """Brings a loaded store up to the commits other processes made since it
    loaded (a watcher beside a server); True when anything changed. A store
    with changes of its own not yet committed holds the newest state already
    and is left as it is."""
    try:
        return store.refresh() != "unchanged"
    except ostrel.UsageError:
        return False


def file_nodes(store: ostrel.Store, rel: str) -> list[str]:
    """Ids of the content nodes of one file: its module node and what is part of it."""
    start = module_node_id(rel)
    if store.get_node(start) is None:
        return []
    found, seen, stack = [start], {start}, [start]
    while stack:
        for child in store.neighbors(stack.pop(), IN, ostrel.EDGE_TYPE_PART_OF_TOPIC):
            if child.source_file == rel and child.id not in seen:
                seen.add(child.id)
                found.append(child.id)
                stack.append(child.id)
    return found


def shared_nodes_of(store: ostrel.Store, content_ids: Iterable[str]) -> set[str]:
    """The cues and tags that point to, or are pointed to by, the given content nodes."""
    found = set()
    for cid in content_ids:
        for n in store.neighbors(cid, IN, ostrel.EDGE_TYPE_CUE_OF):
            found.add(n.id)
        for n in store.neighbors(cid, OUT, ostrel.EDGE_TYPE_TAGGED_WITH):
            found.add(n.id)
    return found


def has_edges(store: ostrel.Store, node_id: str) -> bool:
    return bool(store.neighbors(node_id, OUT)) or bool(store.neighbors(node_id, IN))


class DeferredInterrupt:
    """Holds back Ctrl-C around a step that must not be cut short (a commit, a rollback).

    While active, SIGINT only sets ``received``; the previous handler is put
    back by ``stop``. Signal handlers belong to the main thread, so elsewhere
    this does nothing (and no KeyboardInterrupt can arrive there either).
    """

    def __init__(self) -> None:
        self.received = False
        self._previous = None
        self._active = False

    def _handler(self, signum, frame) -> None:
        self.received = True

    def start(self) -> None:
        if not self._active and threading.current_thread() is threading.main_thread():
            self._previous = signal.signal(signal.SIGINT, self._handler)
            self._active = True

    def stop(self) -> None:
        if self._active:
            signal.signal(signal.SIGINT, self._previous)
            self._active = False


# --------------------------------------------------------------------------
# index


def state_node(node_id: str, value: str, body: str, embedder, now: int, text: str = "") -> ostrel.NodeData:
    """A tag node that keeps the tool's own state as text in ``body`` (and ``text``); it has no
    edges and is never a hit."""
    n = ostrel.NodeData()
    n.id = node_id
    n.type = ostrel.NODE_TYPE_TAG
    n.category = ostrel.TAG_CATEGORY_PATTERN_TYPE
    n.value = value
    n.indexed_at = now
    n.body = body
    n.text = text
    n.embedding = embedder.embed("")
    n.embedding_model = embedder.model
    n.embedding_model_version = embedder.version
    return n


def keep_embedder_state(store: ostrel.Store, embedder, now: int, learned: str | None = None) -> None:
    """Records in the store which embedder builds it and, when given, what it learned from the tree.

    The node is written only when one of them is new: a store of an older
    version gets its record on its first run that writes.
    """
    record = embedders.record_text(embedder)
    node = store.get_node(EMBEDDER_STATE_ID)
    if node is not None and node.text == record and learned is None:
        return
    body = learned if learned is not None else (node.body if node is not None else "")
    store.upsert_node(state_node(EMBEDDER_STATE_ID, "codeknow embedder state", body, embedder, now, record))
