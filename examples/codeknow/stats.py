"""Counts of what a store holds: nodes by kind, edges by type, registry rows."""

from __future__ import annotations

from collections import Counter
from dataclasses import asdict

import _ostrel as ostrel

from .embedders import recorded
from .history import HISTORY_STATE_ID
from .ids import (
    CONTENT_KIND_NAMES,
    EDGE_NAMES,
    EMBEDDER_STATE_ID,
    KIND_NAMES,
    KINDS,
    NOT_INDEXED,
    module_node_id,
)
from .references import REFS_NODE_PREFIX
from .roots import ROOTS_STATE_ID, in_root, load_roots


def collect_stats(store: ostrel.Store) -> dict:
    """Counts nodes by kind, edges by type and registry rows.

    The store counts nodes and edges by type itself; the content kinds are
    read from the content nodes it lists. The two nodes that keep the
    embedder's and the history's state, and the files' lists of calls and
    imports, are not counted.
    """
    rows = store.list_indexed_files()
    live = [
        path
        for path, sha, _ in rows
        if sha != NOT_INDEXED and store.get_node(module_node_id(path)) is not None
    ]
    node_counts = {KIND_NAMES[t]: store.node_count(t) for t in KIND_NAMES}
    for state_id in (EMBEDDER_STATE_ID, HISTORY_STATE_ID, ROOTS_STATE_ID):
        state = store.get_node(state_id)
        if state is not None:
            node_counts[KIND_NAMES[state.type]] -= 1
    # Each file's list of calls and imports is a tag of the tool's own (codeknow.references).
    node_counts["tag"] -= sum(
        i.startswith(REFS_NODE_PREFIX) for i in store.list_node_ids(ostrel.NODE_TYPE_TAG)
    )
    roots = load_roots(store)
    content_kinds: Counter[str] = Counter()
    for nid in store.list_node_ids(ostrel.NODE_TYPE_CONTENT):
        node = store.get_node(nid)
        if node is not None:
            content_kinds[CONTENT_KIND_NAMES.get(node.kind, "?")] += 1
    return {
        "nodes": {k: node_counts.get(k, 0) for k in KINDS},
        "content_kinds": dict(sorted(content_kinds.items())),
        "edges": {name: store.edge_count(t) for t, name in EDGE_NAMES.items()},
        "files": {"rows": len(rows), "indexed": len(live), "not_indexed": len(rows) - len(live)},
        "embedder": asdict(built_with) if (built_with := recorded(store)) is not None else None,
        "roots": {
            name: {"path": path, "files": sum(in_root(p, name, roots) for p in live)}
            for name, path in sorted(roots.items())
        },
    }


def format_stats(stats: dict) -> list[str]:
    n, e, f = stats["nodes"], stats["edges"], stats["files"]
    kinds = ", ".join(f"{k} {v}" for k, v in stats["content_kinds"].items())
    built_with = stats.get("embedder")
    embedder = []
    if built_with is not None:
        model = f" {built_with['model']}" if built_with["model"] else ""
        size = f", {built_with['dim']} dimensions" if built_with["dim"] else ""
        embedder = [f"embedder: {built_with['name']}{model}{size}"]
    roots = stats.get("roots", {})
    if len(roots) > 1 or any(roots):
        shown = ", ".join(
            f"{name or '(unnamed)'} {r['files']} files ({r['path'] or '?'})" for name, r in roots.items()
        )
        embedder.append(f"roots: {shown}")
    return [
        f"nodes: {sum(n.values())}  (cue {n['cue']}, tag {n['tag']}, content {n['content']}: {kinds})",
        f"edges: {sum(e.values())}  (" + ", ".join(f"{k} {v}" for k, v in e.items()) + ")",
        f"files: {f['rows']} registry rows  ({f['indexed']} indexed, {f['not_indexed']} removed or unparsable)",
        *embedder,
    ]
