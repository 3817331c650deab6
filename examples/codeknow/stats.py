"""Counts of what a store holds: nodes by kind, edges by type, registry rows."""

from __future__ import annotations

from collections import Counter

import _ostrel as ostrel

from .history import commit_id
from .history import load_state as load_history
from .ids import CONTENT_KIND_NAMES, EDGE_NAMES, KIND_NAMES, KINDS, NOT_INDEXED, OUT, module_node_id
from .storage import file_nodes, shared_nodes_of


def collect_stats(store: ostrel.Store) -> dict:
    """Counts nodes by kind, edges by type and registry rows.

    The module offers no call that lists all nodes, so this walks the graph
    from the registry: every indexed file's module node, what is part of it,
    and the cues and tags around those. The indexer leaves no node that this
    walk cannot reach, except the two that keep the embedder's and the history's state.
    """
    rows = store.list_indexed_files()
    live = [
        path
        for path, sha, _ in rows
        if sha != NOT_INDEXED and store.get_node(module_node_id(path)) is not None
    ]
    nodes: dict[str, int] = {}
    for rel in live:
        content = file_nodes(store, rel)
        for cid in content:
            nodes[cid] = ostrel.NODE_TYPE_CONTENT
        for sid in shared_nodes_of(store, content):
            nodes.setdefault(sid, store.get_node(sid).type)
    # The history's commits and the deleted symbols' records belong to no file.
    history = load_history(store)
    for nid in history["commits"] and [commit_id(sha) for sha in history["commits"]] + history["deleted"]:
        if store.get_node(nid) is not None:
            nodes[nid] = ostrel.NODE_TYPE_CONTENT
            for sid in shared_nodes_of(store, [nid]):
                nodes.setdefault(sid, store.get_node(sid).type)
    node_counts = Counter(KIND_NAMES.get(t, str(t)) for t in nodes.values())
    edge_counts: Counter[str] = Counter()
    for nid in nodes:
        for edge_type, name in EDGE_NAMES.items():
            edge_counts[name] += len(store.neighbors(nid, OUT, edge_type))
    content_kinds: Counter[str] = Counter()
    for nid, t in nodes.items():
        if t == ostrel.NODE_TYPE_CONTENT:
            content_kinds[CONTENT_KIND_NAMES.get(store.get_node(nid).kind, "?")] += 1
    return {
        "nodes": {k: node_counts.get(k, 0) for k in KINDS},
        "content_kinds": dict(sorted(content_kinds.items())),
        "edges": {name: edge_counts.get(name, 0) for name in EDGE_NAMES.values()},
        "files": {"rows": len(rows), "indexed": len(live), "not_indexed": len(rows) - len(live)},
    }


def format_stats(stats: dict) -> list[str]:
    n, e, f = stats["nodes"], stats["edges"], stats["files"]
    kinds = ", ".join(f"{k} {v}" for k, v in stats["content_kinds"].items())
    return [
        f"nodes: {sum(n.values())}  (cue {n['cue']}, tag {n['tag']}, content {n['content']}: {kinds})",
        f"edges: {sum(e.values())}  (" + ", ".join(f"{k} {v}" for k, v in e.items()) + ")",
        f"files: {f['rows']} registry rows  ({f['indexed']} indexed, {f['not_indexed']} removed or unparsable)",
    ]
