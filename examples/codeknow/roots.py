"""Many trees in one store: each indexed tree is a root, named or not.

A named root's files are recorded under ``<name>/<path in the tree>``: its
content nodes are ``content:<name>/<path>::<qualname>``, its modules
``<name>.<dotted path>``, and its registry rows start with ``<name>/``. The
unnamed root (the tree of a store indexed without ``--name``, and the one
tree of a store written before roots existed) keeps its paths as they are,
and owns every row that no named root's prefix claims.

An index run, a watcher and a re-index of one root plan, add, replace and
remove only that root's files: the others' stay as they are. The store keeps
its roots (name -> the tree's absolute path) in the node ``tag:codeknow:roots``;
a store without it is read as holding the unnamed root alone, and its next
run that writes records it. What the embedder learned (its word weights)
is learned from the first tree and kept for all.
"""

from __future__ import annotations

import json
import re
from pathlib import Path

import _ostrel as ostrel

from .storage import StoreError, state_node

ROOTS_STATE_ID = "tag:codeknow:roots"
UNNAMED = ""
# A root's name is the first part of its files' paths: one path part, no dots alone.
_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")


def check_name(name: str) -> str:
    if name != UNNAMED and (not _NAME.fullmatch(name) or name in (".", "..")):
        raise StoreError(
            f"a root's name is one part of a path (letters, digits, '_', '.', '-'), not {name!r}"
        )
    return name


def prefix(name: str) -> str:
    return f"{name}/" if name else ""


def load_roots(store: ostrel.Store) -> dict[str, str]:
    """name -> the tree's absolute path ("" while unknown): the store's roots."""
    node = store.get_node(ROOTS_STATE_ID)
    if node is not None:
        return json.loads(node.body)
    return {UNNAMED: ""} if store.list_indexed_files() else {}


def in_root(path: str, name: str, roots) -> bool:
    """Whether a registry path is a file of the root ``name`` among ``roots``."""
    if name:
        return path.startswith(name + "/")
    return not any(n and path.startswith(n + "/") for n in roots)


def keep_root(store: ostrel.Store, name: str, tree: str | Path, embedder, now: int) -> None:
    """Records the root in the store, in the open transaction, unless it is recorded as it is."""
    roots = load_roots(store)
    path = str(Path(tree).absolute())
    if roots.get(name) == path and store.get_node(ROOTS_STATE_ID) is not None:
        return
    roots[name] = path
    n = state_node(ROOTS_STATE_ID, "codeknow roots", json.dumps(roots, sort_keys=True), embedder, now)
    n.embedding = []  # no vector: never a search's hit
    store.upsert_node(n)


def root_of_tree(store: ostrel.Store, tree: str | Path, asked: str | None) -> str:
    """The root a tree is indexed as: ``asked`` (``--name``), else the root recorded for that
    path, else the unnamed one for a store without roots, else the tree's directory name.

    Refuses a name another tree holds, and a name whose prefix the unnamed root's own files use.
    """
    path = str(Path(tree).absolute())
    roots = load_roots(store)
    if asked is None:
        recorded = [n for n, p in roots.items() if p == path]
        if recorded:
            return recorded[0]
        if not roots or (roots.get(UNNAMED) == "" and _holds_files_of(path, store, roots)):
            return UNNAMED
        asked = Path(path).name
        if asked in roots:
            raise StoreError(
                f"the store holds another tree named {asked!r} ({roots[asked] or 'an unnamed tree'}): "
                "give this one another with --name"
            )
    check_name(asked)
    other = next((n for n, p in roots.items() if p == path and n != asked), None)
    if other is not None:
        raise StoreError(
            f"the tree {path} is the root {other or '(unnamed)'} of the store: index it without --name"
        )
    held = roots.get(asked)
    if held and held != path:
        raise StoreError(
            f"the root {asked!r} of the store is the tree {held}, not {path}: give this one another --name"
        )
    if asked and UNNAMED in roots:
        clash = next((p for p, _, _ in store.list_indexed_files() if p.startswith(asked + "/")), None)
        if clash is not None and not held:
            raise StoreError(
                f"the unnamed tree of the store has files under {asked}/ ({clash}): give this tree "
                "another --name"
            )
    return asked


def _holds_files_of(tree: str, store: ostrel.Store, roots, sample: int = 50) -> bool:
    """Whether a tree holds one of the unnamed root's files: a store of an earlier version
    records no path for its tree, which is taken for this one when it does."""
    live = [p for p, sha, _ in store.list_indexed_files() if sha and in_root(p, UNNAMED, roots)][:sample]
    return not live or any((Path(tree) / p).exists() for p in live)


def roots_named(store: ostrel.Store, names) -> dict[str, str]:
    """The roots of those names; StoreError for a name the store does not hold."""
    roots = load_roots(store)
    unknown = [n for n in names if n not in roots]
    if unknown:
        held = ", ".join(repr(n) for n in sorted(roots)) or "none"
        raise StoreError(f"no root {', '.join(map(repr, unknown))} in the store (its roots: {held})")
    return {n: roots[n] for n in names}


# How many more hits a search asks for when only some roots' are wanted.
WITHIN_FACTOR = 10


def search_in(store: ostrel.Store, text: str, embedder, kind: str | None, k: int, names=()) -> list:
    """``search``, with only the hits of the roots named (all when none are); hits that belong
    to no file (cues, tags, commits) are kept. The roots' hits are found among the search's
    candidates, which it asks for WITHIN_FACTOR times k of."""
    from .search import search

    if not names:
        return search(store, text, embedder, kind, k)
    roots_named(store, names)
    roots = load_roots(store)
    hits = search(store, text, embedder, kind, k * WITHIN_FACTOR)
    return [h for h in hits if not h.file or any(in_root(h.file, n, roots) for n in names)][:k]
