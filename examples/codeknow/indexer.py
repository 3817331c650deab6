"""Index runs: bring the store in line with the source files of a tree.

Re-running ``index`` is incremental: a file whose git blob SHA matches the
registry is skipped, a changed file has its nodes and edges replaced, a file
gone from the tree has them removed. One ``index`` run is one transaction,
and a run that finds nothing to change does not write the store at all. The
tree given to ``index`` is the whole content of the store: files recorded by
an earlier run that are not under PATH any more count as removed.

The same steps serve the watcher, which plans only the paths that changed
and applies them inside a transaction it keeps open until it commits.
"""

from __future__ import annotations

import time
from collections.abc import Iterable
from dataclasses import dataclass, field
from pathlib import Path

import _ostrel as ostrel

from . import references
from .documents import not_read_reason
from .extract import extract_file, file_error_types, is_source
from .filegraph import FileGraph
from .history import apply_history, link_commits, new_commits
from .history import load_state as load_history
from .ids import NOT_INDEXED, blob_sha, module_node_id
from .roots import UNNAMED, in_root, keep_root, load_roots, prefix
from .scan import scan_tree
from .storage import (
    DeferredInterrupt,
    file_nodes,
    has_edges,
    keep_embedder_state,
    load_embedder_state,
    shared_nodes_of,
)

try:
    from tqdm import tqdm
except ImportError:  # the progress bar is a nicety; indexing works without it
    tqdm = None


@dataclass
class IndexPlan:
    """What an index run will do, found by reading and hashing the tree, before any parsing."""

    root: Path
    name: str = UNNAMED  # the root's: its files' paths start with its prefix
    present: dict[str, tuple[bytes, str]] = field(default_factory=dict)  # rel -> (data, sha)
    added: list[str] = field(default_factory=list)
    replaced: list[str] = field(default_factory=list)
    removed: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    still_failing: list[str] = field(default_factory=list)
    unreadable: list[tuple[str, str]] = field(default_factory=list)
    ignored: list[tuple[str, str]] = field(default_factory=list)
    not_read: dict[str, int] = field(default_factory=dict)  # files of no language, by why

    @property
    def changes(self) -> bool:
        return bool(self.added or self.replaced or self.removed)


@dataclass
class IndexSummary:
    added: list[str] = field(default_factory=list)
    replaced: list[str] = field(default_factory=list)
    removed: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    failed: list[tuple[str, str]] = field(default_factory=list)
    still_failing: list[str] = field(default_factory=list)
    unreadable: list[tuple[str, str]] = field(default_factory=list)
    ignored: list[tuple[str, str]] = field(default_factory=list)
    not_read: dict[str, int] = field(default_factory=dict)  # files no reader reads, by why
    commits_added: int = 0  # commits of the tree's git history indexed by this run
    symbols_deleted: int = 0  # records of symbols those commits deleted
    nodes_written: int = 0
    edges_written: int = 0
    orphans_deleted: int = 0
    written: bool = False  # False: nothing changed and the store was not written
    interrupted_at_commit: bool = False  # Ctrl-C came during the commit, which completed

    def lines(self) -> list[str]:
        counts = (
            f"added {len(self.added)}, replaced {len(self.replaced)}, removed {len(self.removed)}, "
            f"skipped {len(self.skipped)} unchanged, failed {len(self.failed) + len(self.still_failing)}"
        )
        if self.unreadable:
            counts += f", unreadable {len(self.unreadable)} (nodes kept)"
        if self.ignored:
            counts += f", ignored {len(self.ignored)}"
        out = [counts]
        if self.not_read:
            reasons = sorted(self.not_read.items(), key=lambda r: (-r[1], r[0]))
            shown = ", ".join(f"{why} {n}" for why, n in reasons[:NOT_READ_SHOWN])
            more = len(reasons) - NOT_READ_SHOWN
            out.append(
                f"not read: {sum(self.not_read.values())} files and directories ({shown}"
                + (f", and {more} more reasons" if more > 0 else "")
                + ")"
            )
        if self.written:
            out.append(
                f"wrote {self.nodes_written} nodes and {self.edges_written} edges, "
                f"deleted {self.orphans_deleted} cues/tags no file uses any more"
            )
        else:
            out.append("nothing changed: the store was not written")
        if self.commits_added:
            out.append(
                f"history: {self.commits_added} commits indexed, "
                f"{self.symbols_deleted} symbols they deleted kept as records"
            )
        for label, paths in (("replaced", self.replaced), ("removed", self.removed)):
            out += [f"  {label}: {p}" for p in paths[:10]]
            if len(paths) > 10:
                out.append(f"  {label}: ... and {len(paths) - 10} more")
        out += [f"  failed: {p}: {why}" for p, why in self.failed]
        out += [f"  failed: {p}: unchanged since it failed to parse" for p in self.still_failing]
        out += [f"  unreadable: {p}: {why}" for p, why in self.unreadable]
        out += [f"  ignored: {p}: {why}" for p, why in self.ignored]
        return out


NOT_READ_SHOWN = 8  # reasons for files not read that a summary names


def _read_present(plan: IndexPlan, files: Iterable[tuple[str, Path]]) -> None:
    for rel, path in files:
        try:
            data = path.read_bytes()
        except OSError as exc:
            reason = exc.strerror or str(exc)
            if path.is_symlink() and not path.exists():
                reason = "broken symbolic link"
            plan.unreadable.append((rel, reason))
            continue
        plan.present[rel] = (data, blob_sha(data))
    plan.unreadable.sort()


def _sort_present(store: ostrel.Store, plan: IndexPlan, registry: dict[str, str]) -> None:
    for rel, (_, sha) in plan.present.items():
        # A recorded file without a module node is one that failed to parse.
        has_nodes = rel in registry and store.get_node(module_node_id(rel)) is not None
        if registry.get(rel) != sha:
            (plan.replaced if has_nodes else plan.added).append(rel)
        elif has_nodes:
            plan.skipped.append(rel)
        else:
            plan.still_failing.append(rel)


def _registry(store: ostrel.Store, name: str = UNNAMED) -> dict[str, str]:
    """The live registry rows of one root."""
    roots = load_roots(store)
    return {
        path: sha
        for path, sha, _ in store.list_indexed_files()
        if sha != NOT_INDEXED and in_root(path, name, roots)
    }


def plan_index(store: ostrel.Store, root: str | Path, name: str = UNNAMED) -> IndexPlan:
    """Reads and hashes the whole tree and compares it with the registry rows of its root
    (``name``; see :mod:`codeknow.roots`); parses nothing."""
    root = Path(root)
    if not root.is_dir():
        raise NotADirectoryError(f"not a directory: {root}")
    scan = scan_tree(root, is_source, not_read_reason)
    p = prefix(name)
    plan = IndexPlan(
        root,
        name,
        unreadable=[(p + rel if rel != "./" else p or rel, why) for rel, why in scan.unreadable],
        ignored=[(p + rel, why) for rel, why in scan.ignored],
        not_read=dict(scan.not_read),
    )
    registry = _registry(store, name)
    _read_present(plan, ((p + rel, path) for rel, path in scan.files.items()))
    unreadable_files = {rel for rel, _ in plan.unreadable if not rel.endswith("/")}
    unreadable_dirs = tuple("" if rel == "./" else rel for rel, _ in plan.unreadable if rel.endswith("/"))
    _sort_present(store, plan, registry)
    # A file we could not read, or that sits in a directory we could not
    # list, may well still exist: its nodes are kept.
    plan.removed = sorted(
        rel
        for rel in registry
        if rel not in plan.present and rel not in unreadable_files and not rel.startswith(unreadable_dirs)
    )
    return plan


def plan_paths(store: ostrel.Store, root: str | Path, rels: Iterable[str], name: str = UNNAMED) -> IndexPlan:
    """Like plan_index, for only the given paths under root (relative, with '/').

    A path that is not a source file any more (deleted, or a directory now)
    counts as removed when the registry knows it; one that cannot be read
    keeps its nodes.
    """
    root = Path(root)
    plan = IndexPlan(root, name)
    registry = _registry(store, name)
    p = prefix(name)
    files = []
    for rel in sorted(set(rels)):
        path = root / rel
        if is_source(path.name) and path.is_file():
            files.append((p + rel, path))
        elif p + rel in registry and not path.exists() and not path.is_symlink():
            plan.removed.append(p + rel)
    _read_present(plan, files)
    _sort_present(store, plan, registry)
    return plan


def _embed_nodes(embedder, nodes: list[ostrel.NodeData], texts: list[list[tuple[str, float]]]) -> None:
    batch = getattr(embedder, "embed_batch", None)
    if batch is not None:
        vectors = batch(texts)
        for node, vector in zip(nodes, vectors, strict=True):
            node.embedding = vector.tolist() if hasattr(vector, "tolist") else vector
    else:
        for node, parts in zip(nodes, texts, strict=True):
            node.embedding = embedder.embed_parts(parts)


BATCH_NODES = 4096  # nodes embedded per call of embed_batch


def apply_plan(
    store: ostrel.Store,
    plan: IndexPlan,
    embedder,
    summary: IndexSummary,
    *,
    now: int,
    progress: bool | None = None,
) -> None:
    """Parses, embeds and writes what the plan changes, into a store whose transaction is open.

    A file that fails to parse is recorded with its SHA and reported in
    ``summary.failed``; it never stops the run. Nothing is committed here.
    """
    learned = load_embedder_state(store, embedder)
    # Parse every new or changed file; nothing touches the store yet.
    todo = plan.added + plan.replaced
    disable = None if progress is None else not progress  # None: a bar only on a terminal
    graphs: list[FileGraph] = []
    for rel in tqdm(todo, desc="parsing", unit="file", disable=disable) if tqdm else todo:
        data, sha = plan.present[rel]
        try:
            graphs.append(extract_file(rel, data, sha, now, embedder))
        except file_error_types(rel) as exc:
            summary.failed.append((rel, f"{type(exc).__name__}: {exc}"))
    failed = {rel for rel, _ in summary.failed}
    summary.added = [rel for rel in summary.added if rel not in failed]
    summary.replaced = [rel for rel in summary.replaced if rel not in failed]

    # Read everything the outdated files point to before deleting anything:
    # between edits the graph is consistent, so these reads stay cheap.
    outdated = plan.replaced + plan.removed
    candidates: set[str] = set()
    for rel in outdated:
        candidates |= shared_nodes_of(store, file_nodes(store, rel))
    answered_to = references.changes_before(store, outdated)  # before their lists go
    for rel in outdated:
        store.delete_nodes_for_file(rel)

    if graphs:
        learned_now = None
        if not learned and hasattr(embedder, "learn"):
            # The first run over a tree teaches the embedder its word weights;
            # they are kept in the store and used as they are from then on.
            embedder.learn(g.texts[n.id] for g in graphs for n in g.content)
            learned_now = embedder.dumps()
        keep_embedder_state(store, embedder, now, learned_now)

    bar = tqdm(total=len(graphs), desc="writing", unit="file", disable=disable) if tqdm else None
    start = 0
    while start < len(graphs):
        # A batch of whole files: new shared nodes first, then content, then edges.
        end, count = start, 0
        while end < len(graphs) and (count < BATCH_NODES or end == start):
            count += len(graphs[end].content) + len(graphs[end].shared)
            end += 1
        batch = graphs[start:end]
        new_shared: dict[str, tuple[ostrel.NodeData, list]] = {}
        for g in batch:
            for node in g.shared.values():
                # Shared nodes depend only on their id, so an existing one is kept as is.
                if node.id not in new_shared and store.get_node(node.id) is None:
                    new_shared[node.id] = (node, g.texts[node.id])
        nodes = [n for n, _ in new_shared.values()] + [n for g in batch for n in g.content]
        texts = [t for _, t in new_shared.values()] + [g.texts[n.id] for g in batch for n in g.content]
        _embed_nodes(embedder, nodes, texts)
        for node in nodes:
            store.upsert_node(node)
        summary.nodes_written += len(nodes)
        for g in batch:
            for source, target, edge_type in g.edges:
                store.upsert_edge(source, target, edge_type, g.rel, g.sha, now)
            summary.edges_written += len(g.edges)
            store.record_indexed_file(g.rel, g.sha, now)
        if bar is not None:
            bar.update(len(batch))
        start = end
    if bar is not None:
        bar.close()
    # Calls and imports, once every new node is in: they point across files.
    summary.edges_written += references.link(store, graphs, answered_to, embedder, now)

    for rel in failed:
        # Recorded with its SHA: not parsed again until it changes.
        store.record_indexed_file(rel, plan.present[rel][1], now)
    for rel in plan.removed:
        store.record_indexed_file(rel, NOT_INDEXED, now)

    # A shared node that a file of this run uses has an edge for sure;
    # asking the others is what costs (neighbors copies every node on
    # the other end, and tag:lang:python has one per function).
    history = load_history(store)
    if history["touched"]:
        # The files written again lost the edges their commits had to them.
        link_commits(store, history, [g.rel for g in graphs], now)

    in_use = {nid for g in graphs for nid in g.shared}
    orphans = [nid for nid in sorted(candidates - in_use) if not has_edges(store, nid)]
    for nid in orphans:
        store.delete_node(nid)
    summary.orphans_deleted += len(orphans)


def summary_of(plan: IndexPlan) -> IndexSummary:
    return IndexSummary(
        replaced=list(plan.replaced),
        removed=list(plan.removed),
        added=list(plan.added),
        skipped=list(plan.skipped),
        still_failing=list(plan.still_failing),
        unreadable=list(plan.unreadable),
        ignored=list(plan.ignored),
        not_read=dict(plan.not_read),
    )


def index_tree(
    store: ostrel.Store,
    root: str | Path,
    embedder,
    *,
    now: int | None = None,
    progress: bool | None = None,
    plan: IndexPlan | None = None,
    history: int = 0,
    name: str = UNNAMED,
) -> IndexSummary:
    """Brings the store in line with the source files under root, in one transaction.

    With ``history`` > 0 and root inside a git repository, the newest
    ``history`` commits that changed the tree and are not in the store yet
    are indexed too (see :mod:`codeknow.history`).

    Files are parsed first, then embedded and written. A run with nothing to
    change opens no transaction and writes nothing. An exception (Ctrl-C
    included) before the commit rolls the store back; Ctrl-C during the
    commit is held back until the commit is done and then only noted in the
    summary, since the new state is on disk by then.
    """
    plan = plan_index(store, root, name) if plan is None else plan
    now = int(time.time()) if now is None else now
    summary = summary_of(plan)
    commits = new_commits(store, root, history)
    if not plan.changes and not commits:
        return summary
    store.begin_transaction()
    deferred = DeferredInterrupt()
    try:
        apply_plan(store, plan, embedder, summary, now=now, progress=progress)
        keep_root(store, plan.name, root, embedder, now)
        if commits:
            load_embedder_state(store, embedder)
            summary.symbols_deleted = apply_history(
                store,
                root,
                commits,
                embedder,
                now,
                lambda nodes, texts: _embed_nodes(embedder, nodes, texts),
                prefix=prefix(plan.name),
            )
            summary.commits_added = len(commits)
        deferred.start()  # from here on, Ctrl-C waits for the commit
    except BaseException:
        deferred.start()
        try:
            store.rollback()
        finally:
            deferred.stop()
        raise
    try:
        store.commit()
    except BaseException:
        store.rollback()  # a failed commit leaves the transaction open
        raise
    finally:
        deferred.stop()
    summary.written = True
    summary.interrupted_at_commit = deferred.received
    return summary
