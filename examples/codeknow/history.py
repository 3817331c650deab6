"""History: the commits of a tree inside a git repository, as content nodes linked to what they touched.

For every commit that changed the tree (the newest ``limit`` of them), an
index run writes:

* a commit node ``content:commit:<sha>`` (kind ``CONTENT_KIND_COMMIT``,
  memory layer episodic): the subject as ``text``, the whole message as
  ``docstring``, ``commit <sha> <author date> <author>`` as ``signature``,
  and in ``body`` one line per changed file with the symbols the change
  touched, added or deleted; its ``git_sha`` is the commit's;
* an edge commit -REDIRECTS_TO-> each content node of the tree as it is now
  that the commit touched (the module node for changes outside any
  definition), recorded from that file at that commit;
* for every symbol the commit deleted, a node of the symbol as it was before
  (``deleted:<relpath>::<qualname>@<sha>``) with ``deleted_by_commit`` and
  ``deleted_at`` (the commit's author time) set, linked from the commit and
  from its name cue, so that "when did X disappear" finds it.

The deletion fields mark the symbol's last version, which stays ``ACTIVE``:
the store drops a node whose status is ``NODE_STATUS_DELETED`` at the next
compaction (a commit), so that status would lose the very record it marks.
Searches rank these records below live code and say which commit deleted them.

Which symbols a change touched comes from the commit's diff (``git log -p
-U0``): the definitions of the new version whose lines hold added lines, and
of the old version whose lines hold removed ones; both versions are parsed
with the tool's own extractors. The commits indexed and the files each
touched are kept in the node ``tag:codeknow:history``, so that the edges of a
file re-indexed later are made again to its new nodes.
"""

from __future__ import annotations

import json
import subprocess
from dataclasses import dataclass, field
from datetime import UTC, datetime
from pathlib import Path

import _ostrel as ostrel

from .extract import extract_file, file_error_types, is_source
from .filegraph import node_texts
from .ids import MODULE_QUALNAME, content_id, module_node_id, symbol_cue_id
from .storage import state_node

HISTORY_STATE_ID = "tag:codeknow:history"
DEFAULT_LIMIT = 500


def commit_id(sha: str) -> str:
    return f"content:commit:{sha}"


def tombstone_id(rel: str, qualname: str, sha: str) -> str:
    return f"deleted:{rel}::{qualname}@{sha[:12]}"


@dataclass
class FileChange:
    status: str  # A, M or D
    old_path: str | None
    new_path: str | None
    removed: list[tuple[int, int]] = field(default_factory=list)  # line ranges of the old version
    added: list[tuple[int, int]] = field(default_factory=list)  # line ranges of the new version


@dataclass
class Commit:
    sha: str
    parent: str | None
    time: int
    date: str
    author: str
    message: str
    changes: list[FileChange] = field(default_factory=list)

    @property
    def subject(self) -> str:
        return self.message.strip().split("\n", 1)[0]


def _git(root: Path, *args: str, data: bytes | None = None) -> bytes:
    return subprocess.run(
        ["git", "-c", "core.quotepath=off", "-C", str(root), *args],
        input=data,
        capture_output=True,
        check=True,
    ).stdout


def in_git_repository(root: str | Path) -> bool:
    try:
        return _git(Path(root), "rev-parse", "--is-inside-work-tree").strip() == b"true"
    except (OSError, subprocess.CalledProcessError):
        return False


_FORMAT = "%x1e%H%x1f%P%x1f%at%x1f%aI%x1f%an%x1f%B%x1d"


def read_commits(root: str | Path, limit: int, skip: set[str] = frozenset()) -> list[Commit]:
    """The newest ``limit`` commits that changed the tree under root, oldest first, with their diffs.

    Paths are relative to root (``--relative``); commits in ``skip`` are left out.
    """
    out = _git(
        Path(root),
        "log",
        f"--max-count={limit}",
        f"--format={_FORMAT}",
        "-p",
        "-U0",
        "--relative",
        "--no-renames",
        "--no-color",
        "--no-ext-diff",
        "--",
        ".",
    ).decode("utf-8", "replace")
    commits = []
    for record in out.split("\x1e")[1:]:
        head, _, patch = record.partition("\x1d")
        sha, parents, when, date, author, message = head.split("\x1f", 5)
        if sha in skip:
            continue
        commit = Commit(
            sha, parents.split()[0] if parents.strip() else None, int(when), date, author, message
        )
        commit.changes = _parse_patch(patch)
        commits.append(commit)
    commits.reverse()
    return commits


def _parse_patch(patch: str) -> list[FileChange]:
    changes: list[FileChange] = []
    current: FileChange | None = None
    for line in patch.split("\n"):
        if line.startswith("diff --git "):
            current = FileChange("M", None, None)
            changes.append(current)
        elif current is None:
            continue
        elif line.startswith("--- "):
            current.old_path = None if line[4:] == "/dev/null" else line[4:].removeprefix("a/")
        elif line.startswith("+++ "):
            current.new_path = None if line[4:] == "/dev/null" else line[4:].removeprefix("b/")
            current.status = "A" if current.old_path is None else "D" if current.new_path is None else "M"
        elif line.startswith("@@ "):
            old, new = line.split(" ")[1:3]
            for spec, ranges in ((old[1:], current.removed), (new[1:], current.added)):
                start, _, count = spec.partition(",")
                n = 1 if count == "" else int(count)
                if n:
                    ranges.append((int(start), int(start) + n - 1))
    return [c for c in changes if c.old_path or c.new_path]


class _Blobs:
    """File versions at commits, each read and parsed once."""

    def __init__(self, root: Path, embedder) -> None:
        self.root, self.embedder = root, embedder
        self.prefix = _git(root, "rev-parse", "--show-prefix").decode().strip()  # root within the repository
        self.parsed: dict[tuple[str, str], dict | None] = {}

    def symbols(self, rev: str, rel: str) -> dict[str, tuple[tuple[int, int], ostrel.NodeData]] | None:
        """qualname -> (lines, node) of the file's definitions at rev; None when unreadable."""
        key = (rev, rel)
        if key not in self.parsed:
            self.parsed[key] = self._parse(rev, rel)
        return self.parsed[key]

    def _parse(self, rev: str, rel: str):
        try:
            data = _git(self.root, "cat-file", "blob", f"{rev}:{self.prefix}{rel}")
        except subprocess.CalledProcessError:
            return None
        try:
            graph = extract_file(rel, data, "", 0, self.embedder)
        except file_error_types(rel):
            return None
        out = {}
        for n in graph.content:
            qualname = n.id.split("::", 1)[1]
            out[qualname] = (graph.lines.get(n.id, (0, 0)), n)
        return out


def _touching(symbols, ranges) -> set[str]:
    found = set()
    for qualname, ((first, last), _) in symbols.items():
        if qualname != MODULE_QUALNAME and any(a <= last and first <= b for a, b in ranges):
            found.add(qualname)
    return found


@dataclass
class CommitNodes:
    commit: ostrel.NodeData
    texts: dict[str, list]  # node id -> its texts, for the embedder
    tombstones: list[ostrel.NodeData]
    touched: dict[str, list[str]]  # relpath -> qualnames touched, as they are named now


def commit_nodes(commit: Commit, blobs: _Blobs, embedder, now: int) -> CommitNodes:
    """The commit's node, the records of the symbols it deleted, and what it touched."""
    lines, touched, tombstones, texts = [], {}, [], {}
    for change in commit.changes:
        rel = change.new_path or change.old_path
        if not is_source(rel.rsplit("/", 1)[-1]):
            lines.append(f"{change.status} {rel}")
            continue
        new = blobs.symbols(commit.sha, change.new_path) if change.new_path else {}
        old = (
            blobs.symbols(commit.parent, change.old_path)
            if change.old_path and commit.parent is not None
            else {}
        )
        if new is None or old is None:  # a version that does not parse: the file only
            lines.append(f"{change.status} {rel}")
            touched[rel] = [MODULE_QUALNAME] if change.new_path else []
            continue
        added = set(new) - set(old)
        deleted = set(old) - set(new)
        changed = (_touching(new, change.added) | _touching(old, change.removed)) - added - deleted
        parts = [f"{q} (added)" for q in sorted(added - {MODULE_QUALNAME})]
        parts += [f"{q} (changed)" for q in sorted(changed)]
        parts += [f"{q} (deleted)" for q in sorted(deleted - {MODULE_QUALNAME})]
        lines.append(f"{change.status} {rel}" + (": " + ", ".join(parts) if parts else ""))
        if change.new_path:
            names = sorted((added | changed) - {MODULE_QUALNAME}) or [MODULE_QUALNAME]
            touched[change.new_path] = names
        for qualname in sorted(deleted - {MODULE_QUALNAME}):
            tombstones.append(_tombstone(old[qualname][1], change.old_path, qualname, commit, now))
    n = ostrel.NodeData()
    n.id = commit_id(commit.sha)
    n.type = ostrel.NODE_TYPE_CONTENT
    n.kind = ostrel.CONTENT_KIND_COMMIT
    n.memory_layer = ostrel.MEMORY_LAYER_EPISODIC
    n.symbol_name = commit.sha[:12]
    n.text = commit.subject
    n.docstring = commit.message.strip()
    n.signature = f"commit {commit.sha[:12]} {commit.date} {commit.author}"
    n.body = "\n".join(lines)
    n.git_sha = commit.sha
    n.indexed_at = now
    n.embedding_model, n.embedding_model_version = embedder.model, embedder.version
    texts[n.id] = node_texts(n)
    for t in tombstones:
        texts[t.id] = node_texts(t)
    return CommitNodes(n, texts, tombstones, touched)


def _tombstone(old: ostrel.NodeData, rel: str, qualname: str, commit: Commit, now: int) -> ostrel.NodeData:
    n = ostrel.NodeData()
    for name in ("type", "kind", "symbol_name", "text", "signature", "docstring", "body"):
        setattr(n, name, getattr(old, name))
    n.id = tombstone_id(rel, qualname, commit.sha)
    n.source_file = ""  # kept when the file is re-indexed or removed: it is history
    n.git_sha = commit.parent or ""  # the last version that had it
    n.deleted_by_commit = commit.sha
    n.deleted_at = commit.time
    n.indexed_at = now
    n.embedding_model, n.embedding_model_version = old.embedding_model, old.embedding_model_version
    return n


# --------------------------------------------------------------------------
# the state kept in the store, and the index step


def load_state(store: ostrel.Store) -> dict:
    node = store.get_node(HISTORY_STATE_ID)
    return json.loads(node.body) if node is not None else {"commits": [], "touched": {}, "deleted": []}


def new_commits(store: ostrel.Store, root: str | Path, limit: int) -> list[Commit]:
    """The commits of the tree not in the store yet (none outside a git repository)."""
    if limit <= 0 or not in_git_repository(root):
        return []
    return read_commits(root, limit, skip=set(load_state(store)["commits"]))


def link_commits(store: ostrel.Store, state: dict, rels, now: int) -> int:
    """Edges from the commits to the current nodes of the given files; how many were made."""
    made = 0
    for rel in rels:
        for sha, qualnames in state["touched"].get(rel, {}).items():
            # What the commit touched that is still there; else the file itself, if it is.
            targets = [t for q in qualnames if store.get_node(t := content_id(rel, q)) is not None]
            if not targets and store.get_node(module_node_id(rel)) is not None:
                targets = [module_node_id(rel)]
            for target in targets:
                store.upsert_edge(commit_id(sha), target, ostrel.EDGE_TYPE_REDIRECTS_TO, rel, sha, now)
            made += len(targets)
    return made


def apply_history(
    store: ostrel.Store, root: str | Path, commits: list[Commit], embedder, now: int, embed, prefix: str = ""
) -> int:
    """Writes the commits' nodes into a store whose transaction is open; returns symbols deleted.

    ``embed(nodes, texts)`` gives nodes their embeddings (the index run's batch step);
    ``prefix`` is that of the root's paths in the store (:mod:`codeknow.roots`).
    """
    state = load_state(store)
    blobs = _Blobs(Path(root), embedder)
    deleted = 0
    for commit in commits:
        made = commit_nodes(commit, blobs, embedder, now)
        if prefix:  # the paths in the tree, as the root's files are named in the store
            made.touched = {prefix + rel: q for rel, q in made.touched.items()}
            for t in made.tombstones:
                made.texts[t.id.replace("deleted:", "deleted:" + prefix, 1)] = made.texts.pop(t.id)
                t.id = t.id.replace("deleted:", "deleted:" + prefix, 1)
        # A deleted symbol is found by its name too: its name cue, made if no file has it now.
        cues = {t.id: _name_cue(t, embedder, now) for t in made.tombstones}
        new_cues = {c.id: c for c in cues.values() if store.get_node(c.id) is None}
        nodes = [made.commit, *made.tombstones, *new_cues.values()]
        embed(nodes, [made.texts.get(n.id) or node_texts(n) for n in nodes])
        for n in nodes:
            store.upsert_node(n)
        for t in made.tombstones:
            store.upsert_edge(made.commit.id, t.id, ostrel.EDGE_TYPE_REDIRECTS_TO, "", commit.sha, now)
            store.upsert_edge(cues[t.id].id, t.id, ostrel.EDGE_TYPE_CUE_OF, "", commit.sha, now)
            state["deleted"].append(t.id)
        deleted += len(made.tombstones)
        state["commits"].append(commit.sha)
        for rel, qualnames in made.touched.items():
            state["touched"].setdefault(rel, {})[commit.sha] = qualnames
        link_commits(
            store, {"touched": {rel: {commit.sha: q} for rel, q in made.touched.items()}}, made.touched, now
        )
    body = json.dumps(state, separators=(",", ":"), sort_keys=True)
    store.upsert_node(state_node(HISTORY_STATE_ID, "codeknow history state", body, embedder, now))
    return deleted


def _name_cue(t: ostrel.NodeData, embedder, now: int) -> ostrel.NodeData:
    name = t.symbol_name.rsplit(".", 1)[-1]
    n = ostrel.NodeData()
    n.id = symbol_cue_id(name)
    n.type = ostrel.NODE_TYPE_CUE
    n.cue_type = ostrel.CUE_TYPE_SYMBOL
    n.text = name
    n.indexed_at = now
    n.embedding_model, n.embedding_model_version = embedder.model, embedder.version
    return n


def describe_time(seconds: int) -> str:
    return datetime.fromtimestamp(seconds, UTC).strftime("%Y-%m-%d")
