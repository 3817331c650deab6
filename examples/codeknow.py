"""codeknow: index a Python source tree into an ostrel store and ask it questions.

    python examples/codeknow.py index PATH --store DIR
    python examples/codeknow.py query "TEXT" --store DIR [--kind cue|tag|content] [-k N]
    python examples/codeknow.py stats --store DIR

What ends up in the store, for every ``.py`` file under PATH:

* content nodes: one for the module, one per class, function and method
  (id ``content:<relpath>::<qualname>``, the module itself under the qualname
  ``<module>``), with symbol name, signature, docstring, source body, kind,
  source file, git SHA and indexing time;
* cue nodes: the bare name of every class and function (``cue:symbol:<name>``)
  and the message of every ``raise`` with a literal message
  (``cue:error:<hash of the text>``);
* tag nodes: the dotted module path (``tag:module:<dotted>``), the language
  (``tag:lang:python``) and the construct (``tag:construct:method`` ...);
* edges: cue -CUE_OF-> content, content -TAGGED_WITH-> tag and
  content -PART_OF_TOPIC-> the class or module that contains it.

Every node carries an embedding from examples/codeknow_embedder.py; replace that
embedder by a real model without touching anything else here.

Re-running ``index`` is incremental: a file whose git blob SHA matches the
registry is skipped, a changed file has its nodes and edges replaced, a file
gone from the tree has them removed. One ``index`` run is one transaction.
The tree given to ``index`` is the whole content of the store: files recorded
by an earlier run that are not under PATH any more count as removed.
"""

from __future__ import annotations

import argparse
import ast
import hashlib
import sys
import textwrap
import time
from collections import Counter
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

import _ostrel as ostrel

try:  # works both as ``examples.codeknow`` and as a script next to embedder.py
    from codeknow_embedder import HashedTokenEmbedder
except ImportError:  # pragma: no cover - depends on how the module is imported
    from .codeknow_embedder import HashedTokenEmbedder

try:
    from tqdm import tqdm
except ImportError:  # the progress bar is a nicety; indexing works without it
    tqdm = None

# Ownership of shared nodes.
#
# Content nodes belong to exactly one file and carry it in ``source_file``, so
# ``delete_nodes_for_file`` removes them, together with every edge that touches
# them or was recorded from that file. Cue and tag nodes are shared: the cue
# ``cue:symbol:__init__`` or the tag ``tag:lang:python`` is used by many files.
# They get an empty ``source_file`` so that deleting one file never deletes a
# node that other files still point to. Instead, an index run collects the
# shared nodes that a replaced or removed file pointed to, and once the new
# content is in, deletes those that no edge reaches any more. Shared nodes
# thus live exactly as long as some file uses them, and the store holds no
# cue or tag that leads nowhere.
MODULE_QUALNAME = "<module>"

# A registry row whose SHA is empty names a file that has no nodes in the
# store (removed from the tree, or failed to parse): the registry keeps every
# path it has ever recorded and has no call to drop a row.
NOT_INDEXED = ""

KINDS = {"cue": ostrel.NODE_TYPE_CUE, "tag": ostrel.NODE_TYPE_TAG, "content": ostrel.NODE_TYPE_CONTENT}
KIND_NAMES = {v: k for k, v in KINDS.items()}
CONTENT_KIND_NAMES = {
    ostrel.CONTENT_KIND_FUNCTION: "function",
    ostrel.CONTENT_KIND_CLASS: "class",
    ostrel.CONTENT_KIND_MODULE: "module",
    ostrel.CONTENT_KIND_COMMIT: "commit",
    ostrel.CONTENT_KIND_TEST: "test",
}
EDGE_NAMES = {
    ostrel.EDGE_TYPE_CUE_OF: "cue_of",
    ostrel.EDGE_TYPE_TAGGED_WITH: "tagged_with",
    ostrel.EDGE_TYPE_PART_OF_TOPIC: "part_of_topic",
    ostrel.EDGE_TYPE_REDIRECTS_TO: "redirects_to",
}
OUT, IN = ostrel.DIRECTION_OUTGOING, ostrel.DIRECTION_INCOMING


# --------------------------------------------------------------------------
# ids and hashes


def content_id(rel: str, qualname: str) -> str:
    return f"content:{rel}::{qualname}"


def module_node_id(rel: str) -> str:
    return content_id(rel, MODULE_QUALNAME)


def symbol_cue_id(name: str) -> str:
    return f"cue:symbol:{name}"


def error_cue_id(text: str) -> str:
    return "cue:error:" + hashlib.sha1(text.encode()).hexdigest()[:16]


def blob_sha(data: bytes) -> str:
    """SHA-1 of the file's bytes in git's blob form.

    It equals what ``git hash-object FILE`` prints, so it is the file's git
    SHA inside a repository and a plain content hash outside one.
    """
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def dotted_module(rel: str) -> str:
    parts = list(Path(rel).with_suffix("").parts)
    if parts and parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts) or "__init__"


# --------------------------------------------------------------------------
# extraction: one source file -> nodes and edges


@dataclass
class FileGraph:
    """What one file contributes: its own nodes, the shared nodes it uses, its edges."""

    rel: str
    content: list[ostrel.NodeData] = field(default_factory=list)
    shared: dict[str, ostrel.NodeData] = field(default_factory=dict)
    edges: dict[tuple[str, str, int], None] = field(default_factory=dict)  # ordered set

    def edge(self, source: str, target: str, edge_type: int) -> None:
        self.edges[(source, target, edge_type)] = None


def _is_def(node: ast.AST) -> bool:
    return isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))


def _walk(nodes: Iterable[ast.AST]) -> Iterator[ast.AST]:
    stack = list(nodes)
    while stack:
        node = stack.pop()
        yield node
        stack.extend(ast.iter_child_nodes(node))


def _message_text(arg: ast.expr) -> str | None:
    """The literal part of an exception message, with ``{expr}`` for interpolations."""
    if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
        return arg.value
    if isinstance(arg, ast.JoinedStr):
        out = []
        for part in arg.values:
            if isinstance(part, ast.Constant):
                out.append(str(part.value))
            elif isinstance(part, ast.FormattedValue):
                out.append("{" + ast.unparse(part.value) + "}")
        return "".join(out)
    if isinstance(arg, ast.BinOp) and isinstance(arg.op, ast.Mod):
        return _message_text(arg.left)
    if (
        isinstance(arg, ast.Call)
        and isinstance(arg.func, ast.Attribute)
        and arg.func.attr == "format"
    ):
        return _message_text(arg.func.value)
    return None


def raised_messages(body: Iterable[ast.AST]) -> list[str]:
    """``ExcName: message`` for every raise with a literal message, in source order.

    Callers pass only the statements a node owns: a module or class leaves out
    the classes and functions that are indexed as nodes of their own.
    """
    found = []
    for node in _walk(body):
        if not isinstance(node, ast.Raise) or not isinstance(node.exc, ast.Call):
            continue
        call = node.exc
        if not call.args:
            continue
        msg = _message_text(call.args[0])
        if msg is None or len(msg.strip()) < 3:
            continue
        exc = ast.unparse(call.func).rsplit(".", 1)[-1]
        found.append((node.lineno, node.col_offset, f"{exc}: {' '.join(msg.split())}"[:200]))
    return [text for _, _, text in sorted(found)]


def _signature(node: ast.AST) -> str:
    decorators = "".join(f"@{ast.unparse(d)}\n" for d in getattr(node, "decorator_list", []))
    if isinstance(node, ast.ClassDef):
        bases = [ast.unparse(b) for b in node.bases] + [ast.unparse(k) for k in node.keywords]
        return f"{decorators}class {node.name}" + (f"({', '.join(bases)})" if bases else "")
    prefix = "async def" if isinstance(node, ast.AsyncFunctionDef) else "def"
    ret = f" -> {ast.unparse(node.returns)}" if node.returns is not None else ""
    return f"{decorators}{prefix} {node.name}({ast.unparse(node.args)}){ret}"


class _Extractor:
    def __init__(self, rel: str, source: str, sha: str, now: int, embedder) -> None:
        self.rel, self.sha, self.now, self.embedder = rel, sha, now, embedder
        self.lines = source.splitlines()
        self.module = dotted_module(rel)
        self.graph = FileGraph(rel)
        self.used_ids: Counter[str] = Counter()
        self.is_test_file = Path(rel).name.startswith("test")

    # -- node builders
    def _node(self, node_id: str, node_type: int, embedding: list[float], *, owned: bool) -> ostrel.NodeData:
        n = ostrel.NodeData()
        n.id = node_id
        n.type = node_type
        n.indexed_at = self.now
        n.source_file = self.rel if owned else ""
        n.git_sha = self.sha if owned else ""
        n.embedding = embedding
        n.embedding_model = self.embedder.model
        n.embedding_model_version = self.embedder.version
        return n

    def _cue(self, node_id: str, cue_type: int, text: str) -> str:
        if node_id not in self.graph.shared:
            # An error cue is looked up by its message; the exception name weighs less.
            exc, sep, msg = text.partition(": ")
            parts = [(msg, 1.0), (exc, 0.5)] if sep and cue_type == ostrel.CUE_TYPE_ERROR_MESSAGE else [(text, 1.0)]
            n = self._node(node_id, ostrel.NODE_TYPE_CUE, self.embedder.embed_parts(parts), owned=False)
            n.cue_type = cue_type
            n.text = text
            self.graph.shared[node_id] = n
        return node_id

    def _tag(self, prefix: str, category: int, value: str) -> str:
        node_id = f"tag:{prefix}:{value}"
        if node_id not in self.graph.shared:
            n = self._node(node_id, ostrel.NODE_TYPE_TAG, self.embedder.embed(value), owned=False)
            n.category = category
            n.value = value
            self.graph.shared[node_id] = n
        return node_id

    def _segment(self, node: ast.AST) -> str:
        return textwrap.dedent("\n".join(self.lines[node.lineno - 1 : node.end_lineno]))

    def _unique_id(self, qualname: str) -> str:
        # Redefinitions (a property and its setter, an ``if``/``else`` pair of
        # defs) share a qualname; number the later ones so ids stay unique and
        # stable for an unchanged file.
        self.used_ids[qualname] += 1
        n = self.used_ids[qualname]
        return content_id(self.rel, qualname if n == 1 else f"{qualname}#{n}")

    def _content(self, node_id, kind, symbol, signature, docstring, body, construct, embed_body):
        embedding = self.embedder.embed_parts(
            [(symbol, 3.0), (docstring, 2.0), (signature, 1.5), (embed_body, 1.0)]
        )
        n = self._node(node_id, ostrel.NODE_TYPE_CONTENT, embedding, owned=True)
        n.kind = kind
        n.symbol_name = symbol
        n.text = f"{self.module}.{symbol}" if symbol != self.module else symbol
        n.signature = signature
        n.docstring = docstring
        n.body = body
        self.graph.content.append(n)
        tags = [
            self._tag("lang", ostrel.TAG_CATEGORY_LANGUAGE, "python"),
            self._tag("module", ostrel.TAG_CATEGORY_MODULE_PATH, self.module),
            self._tag("construct", ostrel.TAG_CATEGORY_LANG_CONSTRUCT, construct),
        ]
        for tag in tags:
            self.graph.edge(node_id, tag, ostrel.EDGE_TYPE_TAGGED_WITH)
        return node_id

    def _raises(self, body, node_id):
        for text in raised_messages(body):
            cue = self._cue(error_cue_id(text), ostrel.CUE_TYPE_ERROR_MESSAGE, text)
            self.graph.edge(cue, node_id, ostrel.EDGE_TYPE_CUE_OF)

    # -- walk
    def run(self, tree: ast.Module) -> FileGraph:
        top = [s for s in tree.body if not _is_def(s)]
        top_src = "\n".join(self._segment(s) for s in top)
        doc = ast.get_docstring(tree) or ""
        mod_id = self._content(
            module_node_id(self.rel), ostrel.CONTENT_KIND_MODULE, self.module,
            f"module {self.module}", doc, top_src, "module", top_src,
        )
        self._raises(top, mod_id)  # module-level code only
        self._defs(tree.body, mod_id, prefix="", in_class=None)
        return self.graph

    def _defs(self, body, parent_id, prefix, in_class):
        for stmt in body:
            if not _is_def(stmt):
                continue
            qualname = prefix + stmt.name
            node_id = self._unique_id(qualname)
            docstring = ast.get_docstring(stmt) or ""
            if isinstance(stmt, ast.ClassDef):
                kind, construct = ostrel.CONTENT_KIND_CLASS, "class"
                members = [s.name for s in stmt.body if _is_def(s)]
                embed_body = " ".join(members)  # a class is about its members, not their code
            else:
                is_test = stmt.name.startswith("test") and (
                    self.is_test_file or (in_class or "").startswith("Test")
                )
                kind = ostrel.CONTENT_KIND_TEST if is_test else ostrel.CONTENT_KIND_FUNCTION
                construct = "test" if is_test else ("method" if in_class else "function")
                embed_body = None
            body_src = self._segment(stmt)
            self._content(
                node_id, kind, qualname, _signature(stmt), docstring, body_src, construct,
                body_src if embed_body is None else embed_body,
            )
            self.graph.edge(node_id, parent_id, ostrel.EDGE_TYPE_PART_OF_TOPIC)
            cue = self._cue(symbol_cue_id(stmt.name), ostrel.CUE_TYPE_SYMBOL, stmt.name)
            self.graph.edge(cue, node_id, ostrel.EDGE_TYPE_CUE_OF)
            if isinstance(stmt, ast.ClassDef):
                self._raises([s for s in stmt.body if not _is_def(s)], node_id)
                self._defs(stmt.body, node_id, qualname + ".", in_class=stmt.name)
            else:
                self._raises(stmt.body, node_id)  # nested helpers' raises count as this function's


def extract_file(rel: str, data: bytes, sha: str, now: int, embedder) -> FileGraph:
    """Parses one file; raises SyntaxError or UnicodeDecodeError for a file that is not Python."""
    source = data.decode("utf-8-sig")
    tree = ast.parse(source, filename=rel)
    return _Extractor(rel, source, sha, now, embedder).run(tree)


# --------------------------------------------------------------------------
# store helpers


def open_store(store_dir: str | Path, embedder) -> ostrel.Store:
    store = ostrel.Store(str(store_dir), embedder.dim, embedder.model)
    store.initialize()
    return store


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


def _has_edges(store: ostrel.Store, node_id: str) -> bool:
    return bool(store.neighbors(node_id, OUT)) or bool(store.neighbors(node_id, IN))


# --------------------------------------------------------------------------
# index


@dataclass
class IndexSummary:
    added: list[str] = field(default_factory=list)
    replaced: list[str] = field(default_factory=list)
    removed: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    failed: list[tuple[str, str]] = field(default_factory=list)
    nodes_written: int = 0
    edges_written: int = 0
    orphans_deleted: int = 0

    def lines(self) -> list[str]:
        out = [
            f"added {len(self.added)}, replaced {len(self.replaced)}, removed {len(self.removed)}, "
            f"skipped {len(self.skipped)} unchanged, failed {len(self.failed)}",
            f"wrote {self.nodes_written} nodes and {self.edges_written} edges, "
            f"deleted {self.orphans_deleted} cues/tags no file uses any more",
        ]
        for label, paths in (("replaced", self.replaced), ("removed", self.removed)):
            out += [f"  {label}: {p}" for p in paths[:10]]
            if len(paths) > 10:
                out.append(f"  {label}: ... and {len(paths) - 10} more")
        out += [f"  failed: {p}: {why}" for p, why in self.failed]
        return out


def source_files(root: Path) -> list[str]:
    """Relative paths (with '/') of the Python files under root, sorted."""
    rels = []
    for p in root.rglob("*.py"):
        rel = p.relative_to(root)
        if p.is_file() and not any(part.startswith(".") or part == "__pycache__" for part in rel.parts):
            rels.append(rel.as_posix())
    return sorted(rels)


def index_tree(
    store: ostrel.Store,
    root: str | Path,
    embedder,
    *,
    now: int | None = None,
    progress: bool | None = None,
) -> IndexSummary:
    """Brings the store in line with the Python files under root, in one transaction."""
    root = Path(root)
    if not root.is_dir():
        raise NotADirectoryError(f"not a directory: {root}")
    now = int(time.time()) if now is None else now
    summary = IndexSummary()

    registry = {path: sha for path, sha, _ in store.list_indexed_files() if sha != NOT_INDEXED}
    present = {}
    for rel in source_files(root):
        data = (root / rel).read_bytes()
        present[rel] = (data, blob_sha(data))

    todo = []
    for rel, (_, sha) in present.items():
        if registry.get(rel) == sha:
            summary.skipped.append(rel)
        else:
            todo.append(rel)
            (summary.replaced if rel in registry else summary.added).append(rel)
    summary.removed = sorted(rel for rel in registry if rel not in present)
    outdated = summary.replaced + summary.removed

    store.begin_transaction()
    try:
        # Read everything the outdated files point to before deleting anything:
        # between edits the graph is consistent, so these reads stay cheap.
        candidates: set[str] = set()
        for rel in outdated:
            candidates |= shared_nodes_of(store, file_nodes(store, rel))
        for rel in outdated:
            store.delete_nodes_for_file(rel)

        # progress=None shows the bar only on a terminal.
        disable = None if progress is None else not progress
        bar = tqdm(todo, desc="indexing", unit="file", disable=disable) if tqdm else todo
        for rel in bar:
            data, sha = present[rel]
            try:
                graph = extract_file(rel, data, sha, now, embedder)
            except (SyntaxError, UnicodeDecodeError, ValueError) as exc:
                summary.failed.append((rel, f"{type(exc).__name__}: {exc}"))
                store.record_indexed_file(rel, NOT_INDEXED, now)
                continue
            for node in graph.shared.values():
                # Shared nodes depend only on their id, so an existing one is kept as is.
                if store.get_node(node.id) is None:
                    store.upsert_node(node)
                    summary.nodes_written += 1
            for node in graph.content:
                store.upsert_node(node)
            summary.nodes_written += len(graph.content)
            for source, target, edge_type in graph.edges:
                store.upsert_edge(source, target, edge_type, rel, sha, now)
            summary.edges_written += len(graph.edges)
            store.record_indexed_file(rel, sha, now)

        for rel in summary.removed:
            store.record_indexed_file(rel, NOT_INDEXED, now)

        orphans = [nid for nid in sorted(candidates) if not _has_edges(store, nid)]
        for nid in orphans:
            store.delete_node(nid)
        summary.orphans_deleted = len(orphans)
        store.commit()
    except BaseException:
        store.rollback()
        raise
    for rel, _ in summary.failed:
        (summary.added if rel in summary.added else summary.replaced).remove(rel)
    return summary


# --------------------------------------------------------------------------
# query


@dataclass
class Hit:
    id: str
    score: float
    kind: str
    label: str
    file: str
    cues: list[str] = field(default_factory=list)
    tags: list[str] = field(default_factory=list)
    related: list[str] = field(default_factory=list)
    related_count: int = 0


def _describe(n: ostrel.NodeData) -> str:
    if n.type == ostrel.NODE_TYPE_CONTENT:
        return f"{n.source_file}::{n.symbol_name}"
    if n.type == ostrel.NODE_TYPE_TAG:
        return n.value
    return n.text


def search(store: ostrel.Store, text: str, embedder, kind: str | None = None, k: int = 5) -> list[Hit]:
    node_type = None if kind is None else KINDS[kind]
    hits = []
    for node_id, score in store.vector_search(embedder.embed(text), k, node_type):
        n = store.get_node(node_id)
        if n is None:
            continue
        if n.type == ostrel.NODE_TYPE_CONTENT:
            hit = Hit(node_id, score, CONTENT_KIND_NAMES.get(n.kind, "content"), n.symbol_name, n.source_file)
            hit.cues = [c.text for c in store.neighbors(node_id, IN, ostrel.EDGE_TYPE_CUE_OF)]
            hit.tags = [t.value for t in store.neighbors(node_id, OUT, ostrel.EDGE_TYPE_TAGGED_WITH)]
        elif n.type == ostrel.NODE_TYPE_CUE:
            hit = Hit(node_id, score, "cue", n.text, "")
            related = store.neighbors(node_id, OUT, ostrel.EDGE_TYPE_CUE_OF)
            hit.related = [_describe(r) for r in related[:5]]
            hit.related_count = len(related)
        else:
            hit = Hit(node_id, score, "tag", n.value, "")
            related = store.neighbors(node_id, IN, ostrel.EDGE_TYPE_TAGGED_WITH)
            hit.related = [_describe(r) for r in related[:5]]
            hit.related_count = len(related)
        hits.append(hit)
    return hits


def format_hits(hits: list[Hit]) -> list[str]:
    if not hits:
        return ["  (no hits)"]
    out = []
    for h in hits:
        where = f"  {h.file}" if h.file else ""
        out.append(f"  {h.score:.3f}  {h.kind:<8} {h.label}{where}")
        if h.cues:
            shown = ", ".join(h.cues[:4]) + (" ..." if len(h.cues) > 4 else "")
            out.append(f"           cues: {shown}")
        if h.tags:
            out.append(f"           tags: {', '.join(h.tags)}")
        if h.related_count:
            rel = ", ".join(h.related) + (f" (+{h.related_count - len(h.related)})" if h.related_count > len(h.related) else "")
            out.append(f"           {'cue of' if h.kind == 'cue' else 'used by'}: {rel}")
    return out


# --------------------------------------------------------------------------
# stats


def collect_stats(store: ostrel.Store) -> dict:
    """Counts nodes by kind, edges by type and registry rows.

    The module offers no call that lists all nodes, so this walks the graph
    from the registry: every indexed file's module node, what is part of it,
    and the cues and tags around those. The indexer leaves no node that this
    walk cannot reach.
    """
    rows = store.list_indexed_files()
    live = [path for path, sha, _ in rows if sha != NOT_INDEXED]
    nodes: dict[str, int] = {}
    for rel in live:
        content = file_nodes(store, rel)
        for cid in content:
            nodes[cid] = ostrel.NODE_TYPE_CONTENT
        for sid in shared_nodes_of(store, content):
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


# --------------------------------------------------------------------------
# command line


def main(argv: list[str] | None = None, embedder_factory: Callable[[], object] = HashedTokenEmbedder) -> int:
    parser = argparse.ArgumentParser(prog="codeknow", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p_index = sub.add_parser("index", help="index (or re-index) a Python source tree")
    p_index.add_argument("path")
    p_index.add_argument("--store", required=True)
    p_index.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    p_query = sub.add_parser("query", help="find the nodes closest to a text")
    p_query.add_argument("text")
    p_query.add_argument("--store", required=True)
    p_query.add_argument("--kind", choices=sorted(KINDS))
    p_query.add_argument("-k", type=int, default=5)
    p_stats = sub.add_parser("stats", help="count nodes, edges and indexed files")
    p_stats.add_argument("--store", required=True)
    args = parser.parse_args(argv)

    embedder = embedder_factory()
    if args.command != "index" and not (Path(args.store) / "graph.fb").exists():
        print(f"codeknow: no store at {args.store} (run 'index' first)", file=sys.stderr)
        return 2
    store = open_store(args.store, embedder)
    if args.command == "index":
        started = time.perf_counter()
        try:
            summary = index_tree(store, args.path, embedder, progress=False if args.no_progress else None)
        except NotADirectoryError as exc:
            print(f"codeknow: {exc}", file=sys.stderr)
            return 2
        print(f"indexed {args.path} in {time.perf_counter() - started:.1f}s")
        print("\n".join(summary.lines()))
    elif args.command == "query":
        if args.k < 1:
            parser.error("-k must be at least 1")
        print(f'query "{args.text}"' + (f" (kind {args.kind})" if args.kind else ""))
        print("\n".join(format_hits(search(store, args.text, embedder, args.kind, args.k))))
    else:
        print("\n".join(format_stats(collect_stats(store))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
