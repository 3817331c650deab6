"""codeknow: index a Python source tree into an ostrel store and ask it questions.

    codeknow index PATH --store DIR
    codeknow query "TEXT" --store DIR [--kind cue|tag|content] [-k N]
    codeknow stats --store DIR

(``make setup`` installs the ``codeknow`` command into .venv; ``python
examples/codeknow.py ...`` does the same.)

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

Every node carries an embedding from an embedder object (by default
``CodeTermEmbedder`` from examples/codeknow_embedder.py); replace it by a
real model without touching anything else here. What the embedder learns
from the tree (its word weights) is learned on the first ``index`` run and
kept in the store, in the node ``tag:codeknow:embedder-state``, so that later
runs and queries weigh words alike.

Re-running ``index`` is incremental: a file whose git blob SHA matches the
registry is skipped, a changed file has its nodes and edges replaced, a file
gone from the tree has them removed. One ``index`` run is one transaction,
and a run that finds nothing to change does not write the store at all. The
tree given to ``index`` is the whole content of the store: files recorded by
an earlier run that are not under PATH any more count as removed.

Which files are read:

* every ``*.py`` regular file under PATH, except in directories named
  ``__pycache__`` and files or directories whose name starts with a dot;
* symbolic links are followed, to files and to directories, but every
  directory is walked once: a link to a directory already walked (a loop, or a
  second way to the same directory) is reported as ignored;
* a file or directory whose name is not valid UTF-8 cannot be named in the
  store (its paths are UTF-8 text): it is reported as ignored and never
  indexed;
* source is decoded as Python does it (a BOM or a ``# -*- coding: ... -*-``
  declaration, else UTF-8); warnings the parser emits about the parsed code
  are not shown.

Every file is indexed, reported as failed with the reason (not Python, too
deeply nested to parse), or reported as ignored; one bad file never stops a
run. A file or directory that cannot be read (permissions, a broken link) is
reported as unreadable and is *not* treated as removed: the nodes of its
files stay as they were.
"""

from __future__ import annotations

import argparse
import ast
import hashlib
import io
import os
import re
import signal
import sys
import textwrap
import threading
import time
import tokenize
import warnings
import weakref
from collections import Counter
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

import _ostrel as ostrel

try:  # works both as ``examples.codeknow`` and as a script next to codeknow_embedder.py
    from codeknow_embedder import CodeTermEmbedder
except ImportError:  # pragma: no cover - depends on how the module is imported
    from .codeknow_embedder import CodeTermEmbedder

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

# A registry row whose SHA is empty names a file gone from the tree: the
# registry keeps every path it has ever recorded and has no call to drop a row.
# A file that failed to parse is recorded with its SHA, like an indexed one,
# so that it is not parsed again until it changes; it has no module node.
NOT_INDEXED = ""

# The tag node that keeps what the embedder learned from the tree (its
# ``dumps()`` text, in ``body``). It has no edges and is never a search hit.
EMBEDDER_STATE_ID = "tag:codeknow:embedder-state"

# Errors that make one file unusable, as opposed to errors of the run.
FILE_ERRORS = (SyntaxError, ValueError, UnicodeError, RecursionError)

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


def clean_text(text: str) -> str:
    """``text`` as valid UTF-8 for the store: lone surrogates become ``\\udXXX`` escapes.

    A string literal may hold a lone surrogate (``"\\ud800"``); it survives
    into docstrings and ``raise`` messages but has no UTF-8 form.
    """
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def printable_path(path: str) -> str:
    """A path as text even when its bytes are not UTF-8 (``caf\\xe9.py``)."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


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
    """What one file contributes: its own nodes, the shared nodes it uses, its edges.

    Nodes come without embeddings: ``texts`` holds, per node id, the weighted
    texts to embed, so that an index run can embed many nodes in one batch.
    """

    rel: str
    sha: str = ""
    content: list[ostrel.NodeData] = field(default_factory=list)
    shared: dict[str, ostrel.NodeData] = field(default_factory=dict)
    edges: dict[tuple[str, str, int], None] = field(default_factory=dict)  # ordered set
    texts: dict[str, list[tuple[str, float]]] = field(default_factory=dict)

    def edge(self, source: str, target: str, edge_type: int) -> None:
        self.edges[(source, target, edge_type)] = None


def _is_def(node: ast.AST) -> bool:
    return isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))


# The fields that hold statements: a statement (``raise`` among them) is
# found only there, never inside an expression, so a walk for statements
# skips the expressions, which are most of a tree.
_STATEMENT_LISTS = ("body", "orelse", "finalbody", "handlers", "cases")


def _walk_statements(nodes: Iterable[ast.AST]) -> Iterator[ast.AST]:
    """The statements under ``nodes``, nested ones included (in no particular order)."""
    stack = list(nodes)
    while stack:
        node = stack.pop()
        yield node
        for name in _STATEMENT_LISTS:
            inner = getattr(node, name, None)
            if inner:
                stack.extend(inner)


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
    if isinstance(arg, ast.Call) and isinstance(arg.func, ast.Attribute) and arg.func.attr == "format":
        return _message_text(arg.func.value)
    return None


def raised_messages(body: Iterable[ast.AST]) -> list[str]:
    """``ExcName: message`` for every raise with a literal message, in source order.

    Callers pass only the statements a node owns: a module or class leaves out
    the classes and functions that are indexed as nodes of their own.
    """
    found = []
    for node in _walk_statements(body):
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


# Names defined inside a class body, from its source: what a class is about.
_MEMBER = re.compile(r"^[ \t]+(?:async[ \t]+)?(?:def|class)[ \t]+(\w+)", re.M)


# A docstring line that only shows a call: "quote('abc def') -> 'abc%20def'",
# "BufferedReader(raw[, buffer_size])". Old docstrings start with one, in the
# manner of C functions' docstrings, and say what the function does below it.
_CALL_LINE = re.compile(r"[ \t]*[\w.]+\(.*\)[ \t]*(?:(?:->|<==>)[ \t]*\S+)?[ \t]*\n")


def summary(docstring: str) -> str:
    """The first paragraph of a docstring, after the lines that only show a call."""
    text = docstring.lstrip()
    while (m := _CALL_LINE.match(text)) and text[m.end() :].strip():
        text = text[m.end() :].lstrip()
    return text.split("\n\n", 1)[0]


# A line that opens a string literal: where a docstring starts in a source segment.
_LITERAL_START = re.compile(r"^[ \t]*[rRuU]?(\"\"\"|'''|\"|')", re.M)


def code_without_docstring(source: str, docstring: str) -> str:
    """``source`` without its docstring's literal, which is already a field of its own.

    The literal is the first that starts a line and holds the docstring's
    first line; only a signature over several lines can put another literal
    before it. A source where none does is returned as it is.
    """
    first = docstring.strip().split("\n", 1)[0]
    if not first:
        return source
    for _, m in zip(range(3), _LITERAL_START.finditer(source), strict=False):
        quote = m.group(1)
        end = source.find(quote, m.end())
        end = len(source) if end < 0 else end + len(quote)
        if first in source[m.end() : end]:
            return source[: m.start()] + source[end:]
    return source


def node_texts(n: ostrel.NodeData, topic: ostrel.NodeData | None = None) -> list[tuple[str, float]]:
    """The weighted texts a node's embedding is made of, from its fields and its topic's.

    ``topic`` is what a content node is part of: the class of a method, the
    module of a function or class. Indexing embeds these texts, and a search
    scores its candidates again with them.
    """
    if n.type == ostrel.NODE_TYPE_CONTENT:
        if n.kind == ostrel.CONTENT_KIND_CLASS:
            body = " ".join(_MEMBER.findall(n.body))  # a class is about its members, not their code
        else:
            body = code_without_docstring(n.body, n.docstring)
        # The name and the docstring's summary say most about what a
        # function is for; the rest of the docstring, the signature and the
        # code add the words they use, and the summary of the class or
        # module it belongs to says what it is part of.
        return [
            (n.symbol_name, 2.0),
            (summary(n.docstring), 2.0),
            (n.docstring, 1.0),
            (n.signature, 1.0),
            (body, 1.0),
            (dotted_module(n.source_file), 0.5),
            (summary(topic.docstring) if topic is not None else "", 1.0),
        ]
    if n.type == ostrel.NODE_TYPE_CUE:
        # An error cue is looked up by its message; the exception name weighs less.
        exc, sep, msg = n.text.partition(": ")
        if sep and n.cue_type == ostrel.CUE_TYPE_ERROR_MESSAGE:
            return [(msg, 1.0), (exc, 0.5)]
        return [(n.text, 1.0)]
    return [(n.value, 1.0)]


class _Extractor:
    def __init__(self, rel: str, source: str, sha: str, now: int, embedder) -> None:
        self.rel, self.sha, self.now, self.embedder = rel, sha, now, embedder
        # Line numbers count \n, \r\n and \r only (str.splitlines would also
        # split at form feeds and other separators found in old sources).
        self.lines = source.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        self.module = dotted_module(rel)
        self.graph = FileGraph(rel, sha)
        self.used_ids: Counter[str] = Counter()
        self.is_test_file = Path(rel).name.startswith("test")

    # -- node builders
    def _node(self, node_id: str, node_type: int, *, owned: bool) -> ostrel.NodeData:
        n = ostrel.NodeData()
        n.id = node_id
        n.type = node_type
        n.indexed_at = self.now
        n.source_file = self.rel if owned else ""
        n.git_sha = self.sha if owned else ""
        n.embedding_model = self.embedder.model
        n.embedding_model_version = self.embedder.version
        return n

    def _cue(self, node_id: str, cue_type: int, text: str) -> str:
        if node_id not in self.graph.shared:
            n = self._node(node_id, ostrel.NODE_TYPE_CUE, owned=False)
            n.cue_type = cue_type
            n.text = text
            self.graph.shared[node_id] = n
            self.graph.texts[node_id] = node_texts(n)
        return node_id

    def _tag(self, prefix: str, category: int, value: str) -> str:
        node_id = f"tag:{prefix}:{value}"
        if node_id not in self.graph.shared:
            n = self._node(node_id, ostrel.NODE_TYPE_TAG, owned=False)
            n.category = category
            n.value = value
            self.graph.shared[node_id] = n
            self.graph.texts[node_id] = node_texts(n)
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

    def _content(self, node_id, kind, symbol, signature, docstring, body, construct, topic=None):
        n = self._node(node_id, ostrel.NODE_TYPE_CONTENT, owned=True)
        n.kind = kind
        n.symbol_name = symbol
        n.text = f"{self.module}.{symbol}" if symbol != self.module else symbol
        n.signature = clean_text(signature)
        n.docstring = clean_text(docstring)
        n.body = body
        self.graph.content.append(n)
        self.graph.texts[node_id] = node_texts(n, topic)
        tags = [
            self._tag("lang", ostrel.TAG_CATEGORY_LANGUAGE, "python"),
            self._tag("module", ostrel.TAG_CATEGORY_MODULE_PATH, self.module),
            self._tag("construct", ostrel.TAG_CATEGORY_LANG_CONSTRUCT, construct),
        ]
        for tag in tags:
            self.graph.edge(node_id, tag, ostrel.EDGE_TYPE_TAGGED_WITH)
        return n

    def _raises(self, body, node_id):
        for text in map(clean_text, raised_messages(body)):
            cue = self._cue(error_cue_id(text), ostrel.CUE_TYPE_ERROR_MESSAGE, text)
            self.graph.edge(cue, node_id, ostrel.EDGE_TYPE_CUE_OF)

    # -- walk
    def run(self, tree: ast.Module) -> FileGraph:
        top = [s for s in tree.body if not _is_def(s)]
        top_src = "\n".join(self._segment(s) for s in top)
        doc = ast.get_docstring(tree) or ""
        module = self._content(
            module_node_id(self.rel),
            ostrel.CONTENT_KIND_MODULE,
            self.module,
            f"module {self.module}",
            doc,
            top_src,
            "module",
        )
        self._raises(top, module.id)  # module-level code only
        self._defs(tree.body, module, prefix="", in_class=None)
        return self.graph

    def _defs(self, body, parent, prefix, in_class):
        for stmt in body:
            if not _is_def(stmt):
                continue
            qualname = prefix + stmt.name
            node_id = self._unique_id(qualname)
            docstring = ast.get_docstring(stmt) or ""
            if isinstance(stmt, ast.ClassDef):
                kind, construct = ostrel.CONTENT_KIND_CLASS, "class"
            else:
                is_test = stmt.name.startswith("test") and (
                    self.is_test_file or (in_class or "").startswith("Test")
                )
                kind = ostrel.CONTENT_KIND_TEST if is_test else ostrel.CONTENT_KIND_FUNCTION
                construct = "test" if is_test else ("method" if in_class else "function")
            body_src = self._segment(stmt)
            node = self._content(
                node_id, kind, qualname, _signature(stmt), docstring, body_src, construct, parent
            )
            self.graph.edge(node_id, parent.id, ostrel.EDGE_TYPE_PART_OF_TOPIC)
            cue = self._cue(symbol_cue_id(stmt.name), ostrel.CUE_TYPE_SYMBOL, stmt.name)
            self.graph.edge(cue, node_id, ostrel.EDGE_TYPE_CUE_OF)
            if isinstance(stmt, ast.ClassDef):
                self._raises([s for s in stmt.body if not _is_def(s)], node_id)
                self._defs(stmt.body, node, qualname + ".", in_class=stmt.name)
            else:
                self._raises(stmt.body, node_id)  # nested helpers' raises count as this function's


def decode_source(data: bytes) -> str:
    """Source bytes -> text as the interpreter reads them: BOM, coding declaration, else UTF-8."""
    encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)  # SyntaxError if unknown
    return data.decode(encoding)  # "utf-8-sig" when there is a BOM


def extract_file(rel: str, data: bytes, sha: str, now: int, embedder) -> FileGraph:
    """Parses one file into its nodes and edges (without embeddings).

    Raises one of FILE_ERRORS for a file that cannot be used: not Python
    (SyntaxError, ValueError, UnicodeError) or nested too deeply for the
    parser (RecursionError).
    """
    source = decode_source(data)
    with warnings.catch_warnings():
        # SyntaxWarning and DeprecationWarning are about the parsed code, not this run.
        warnings.simplefilter("ignore")
        tree = ast.parse(source, filename=rel)
    return _Extractor(rel, source, sha, now, embedder).run(tree)


# --------------------------------------------------------------------------
# store helpers


class StoreError(Exception):
    """A store location that cannot be used; the message says why."""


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
    if node is None:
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


class _DeferredInterrupt:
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


@dataclass
class TreeScan:
    """The Python files under a tree, and what could not be walked or named."""

    files: dict[str, Path] = field(default_factory=dict)  # relative path -> path
    unreadable: list[tuple[str, str]] = field(default_factory=list)  # directories, with "/"
    ignored: list[tuple[str, str]] = field(default_factory=list)


def scan_tree(root: Path) -> TreeScan:
    """Walks root, following symbolic links, each directory once (see the module docstring)."""
    scan = TreeScan()
    walked: set[tuple[int, int]] = set()
    st = root.stat()
    walked.add((st.st_dev, st.st_ino))
    stack = [(root, "")]
    while stack:
        directory, prefix = stack.pop()
        try:
            with os.scandir(directory) as it:
                entries = sorted(it, key=lambda e: e.name)
        except OSError as exc:
            scan.unreadable.append((prefix or "./", exc.strerror or str(exc)))
            continue
        subdirs = []
        for entry in entries:
            name = entry.name
            if name.startswith(".") or name == "__pycache__":
                continue
            rel = prefix + name
            try:
                is_dir = entry.is_dir()
                is_file = not is_dir and entry.is_file()
            except OSError:  # cannot even stat it: a file we cannot read
                is_dir, is_file = False, True
            if not is_dir and not name.endswith(".py"):
                continue
            try:
                rel.encode("utf-8")
            except UnicodeEncodeError:
                scan.ignored.append((printable_path(rel), "name is not valid UTF-8"))
                continue
            if is_dir:
                try:
                    target = entry.stat()
                except OSError as exc:
                    scan.unreadable.append((rel + "/", exc.strerror or str(exc)))
                    continue
                key = (target.st_dev, target.st_ino)
                if key in walked:
                    scan.ignored.append((rel + "/", "a link to a directory already walked"))
                    continue
                walked.add(key)
                subdirs.append((Path(entry.path), rel + "/"))
            elif is_file or entry.is_symlink():
                # A broken link, or a file we cannot even stat, is kept as a
                # file that cannot be read.
                scan.files[rel] = Path(entry.path)
            else:
                scan.ignored.append((rel, "not a regular file"))
        stack.extend(reversed(subdirs))
    return scan


@dataclass
class IndexPlan:
    """What an index run will do, found by reading and hashing the tree, before any parsing."""

    root: Path
    present: dict[str, tuple[bytes, str]] = field(default_factory=dict)  # rel -> (data, sha)
    added: list[str] = field(default_factory=list)
    replaced: list[str] = field(default_factory=list)
    removed: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    still_failing: list[str] = field(default_factory=list)
    unreadable: list[tuple[str, str]] = field(default_factory=list)
    ignored: list[tuple[str, str]] = field(default_factory=list)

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
        if self.written:
            out.append(
                f"wrote {self.nodes_written} nodes and {self.edges_written} edges, "
                f"deleted {self.orphans_deleted} cues/tags no file uses any more"
            )
        else:
            out.append("nothing changed: the store was not written")
        for label, paths in (("replaced", self.replaced), ("removed", self.removed)):
            out += [f"  {label}: {p}" for p in paths[:10]]
            if len(paths) > 10:
                out.append(f"  {label}: ... and {len(paths) - 10} more")
        out += [f"  failed: {p}: {why}" for p, why in self.failed]
        out += [f"  failed: {p}: unchanged since it failed to parse" for p in self.still_failing]
        out += [f"  unreadable: {p}: {why}" for p, why in self.unreadable]
        out += [f"  ignored: {p}: {why}" for p, why in self.ignored]
        return out


def source_files(root: Path) -> list[str]:
    """Relative paths (with '/') of the Python files under root, sorted."""
    return sorted(scan_tree(Path(root)).files)


def plan_index(store: ostrel.Store, root: str | Path) -> IndexPlan:
    """Reads and hashes the tree and compares it with the registry; parses nothing."""
    root = Path(root)
    if not root.is_dir():
        raise NotADirectoryError(f"not a directory: {root}")
    scan = scan_tree(root)
    plan = IndexPlan(root, unreadable=list(scan.unreadable), ignored=list(scan.ignored))
    registry = {path: sha for path, sha, _ in store.list_indexed_files() if sha != NOT_INDEXED}
    for rel, path in scan.files.items():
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

    unreadable_files = {rel for rel, _ in plan.unreadable if not rel.endswith("/")}
    unreadable_dirs = tuple("" if rel == "./" else rel for rel, _ in plan.unreadable if rel.endswith("/"))
    for rel, (_, sha) in plan.present.items():
        # A recorded file without a module node is one that failed to parse.
        has_nodes = rel in registry and store.get_node(module_node_id(rel)) is not None
        if registry.get(rel) != sha:
            (plan.replaced if has_nodes else plan.added).append(rel)
        elif has_nodes:
            plan.skipped.append(rel)
        else:
            plan.still_failing.append(rel)
    # A file we could not read, or that sits in a directory we could not
    # list, may well still exist: its nodes are kept.
    plan.removed = sorted(
        rel
        for rel in registry
        if rel not in plan.present and rel not in unreadable_files and not rel.startswith(unreadable_dirs)
    )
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


def _state_node(embedder, now: int) -> ostrel.NodeData:
    n = ostrel.NodeData()
    n.id = EMBEDDER_STATE_ID
    n.type = ostrel.NODE_TYPE_TAG
    n.category = ostrel.TAG_CATEGORY_PATTERN_TYPE
    n.value = "codeknow embedder state"
    n.indexed_at = now
    n.body = embedder.dumps()
    n.embedding = embedder.embed("")
    n.embedding_model = embedder.model
    n.embedding_model_version = embedder.version
    return n


BATCH_NODES = 4096  # nodes embedded per call of embed_batch


def index_tree(
    store: ostrel.Store,
    root: str | Path,
    embedder,
    *,
    now: int | None = None,
    progress: bool | None = None,
    plan: IndexPlan | None = None,
) -> IndexSummary:
    """Brings the store in line with the Python files under root, in one transaction.

    Files are parsed first, then embedded and written. A run with nothing to
    change opens no transaction and writes nothing. An exception (Ctrl-C
    included) before the commit rolls the store back; Ctrl-C during the
    commit is held back until the commit is done and then only noted in the
    summary, since the new state is on disk by then.
    """
    plan = plan_index(store, root) if plan is None else plan
    now = int(time.time()) if now is None else now
    summary = IndexSummary(
        replaced=list(plan.replaced),
        removed=list(plan.removed),
        added=list(plan.added),
        skipped=list(plan.skipped),
        still_failing=list(plan.still_failing),
        unreadable=list(plan.unreadable),
        ignored=list(plan.ignored),
    )
    if not plan.changes:
        return summary
    learned = load_embedder_state(store, embedder)

    # Parse every new or changed file; nothing touches the store yet.
    todo = plan.added + plan.replaced
    disable = None if progress is None else not progress  # None: a bar only on a terminal
    graphs: list[FileGraph] = []
    for rel in tqdm(todo, desc="parsing", unit="file", disable=disable) if tqdm else todo:
        data, sha = plan.present[rel]
        try:
            graphs.append(extract_file(rel, data, sha, now, embedder))
        except FILE_ERRORS as exc:
            summary.failed.append((rel, f"{type(exc).__name__}: {exc}"))
    failed = {rel for rel, _ in summary.failed}
    summary.added = [rel for rel in summary.added if rel not in failed]
    summary.replaced = [rel for rel in summary.replaced if rel not in failed]

    store.begin_transaction()
    deferred = _DeferredInterrupt()
    try:
        # Read everything the outdated files point to before deleting anything:
        # between edits the graph is consistent, so these reads stay cheap.
        outdated = plan.replaced + plan.removed
        candidates: set[str] = set()
        for rel in outdated:
            candidates |= shared_nodes_of(store, file_nodes(store, rel))
        for rel in outdated:
            store.delete_nodes_for_file(rel)

        if not learned and graphs and hasattr(embedder, "learn"):
            # The first run over a tree teaches the embedder its word weights;
            # they are kept in the store and used as they are from then on.
            embedder.learn(g.texts[n.id] for g in graphs for n in g.content)
            store.upsert_node(_state_node(embedder, now))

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

        for rel in failed:
            # Recorded with its SHA: not parsed again until it changes.
            store.record_indexed_file(rel, plan.present[rel][1], now)
        for rel in plan.removed:
            store.record_indexed_file(rel, NOT_INDEXED, now)

        # A shared node that a file of this run uses has an edge for sure;
        # asking the others is what costs (neighbors copies every node on
        # the other end, and tag:lang:python has one per function).
        in_use = {nid for g in graphs for nid in g.shared}
        orphans = [nid for nid in sorted(candidates - in_use) if not _has_edges(store, nid)]
        for nid in orphans:
            store.delete_node(nid)
        summary.orphans_deleted = len(orphans)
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


def is_test_code(n: ostrel.NodeData) -> bool:
    """A test, or anything in a test file or a tests directory."""
    if n.kind == ostrel.CONTENT_KIND_TEST:
        return True
    parts = n.source_file.split("/")
    name = parts[-1]
    return (
        name.startswith("test_")
        or name.endswith("_test.py")
        or name == "conftest.py"
        or any(p in ("test", "tests", "testing") for p in parts[:-1])
    )


def is_private(n: ostrel.NodeData) -> bool:
    """A name with a part that starts with one underscore (``_helper``, ``_Impl.run``)."""
    return any(p.startswith("_") and not p.endswith("__") for p in n.symbol_name.split("."))


# How much a hit's similarity counts when ranking: a question about what code
# does wants the code that does it before the tests that exercise it, the
# public functions before the private helpers behind them, the documented
# ones (the API a module offers) before the undocumented plumbing, and the
# function before the whole module that holds it.
TEST_CODE_RANK = 0.8
PRIVATE_RANK = 0.8
UNDOCUMENTED_RANK = 0.8
MODULE_RANK = 0.8

# How many nearest nodes a search asks the store for, to score them again
# with an embedder that can (see CodeTermEmbedder.rescore).
RESCORED_POOL = 400


def _topic(store: ostrel.Store, n: ostrel.NodeData) -> ostrel.NodeData | None:
    if n.type != ostrel.NODE_TYPE_CONTENT:
        return None
    parents = store.neighbors(n.id, OUT, ostrel.EDGE_TYPE_PART_OF_TOPIC)
    return parents[0] if parents else None


def search(store: ostrel.Store, text: str, embedder, kind: str | None = None, k: int = 5) -> list[Hit]:
    """The k nodes closest to text; test code ranks below the code it tests.

    The score shown is the embedder's ``rescore`` of the hit when it offers
    one (CodeTermEmbedder: BM25F over the node's texts), else the cosine
    similarity, times TEST_CODE_RANK for test code, PRIVATE_RANK for private
    names, UNDOCUMENTED_RANK for code without a docstring and MODULE_RANK for
    modules.
    """
    load_embedder_state(store, embedder)
    node_type = None if kind is None else KINDS[kind]
    rescore = getattr(embedder, "rescore", None)
    pool = store.vector_search(
        embedder.embed(text), max(RESCORED_POOL, k) if rescore else max(4 * k, 20), node_type
    )
    candidates = [
        (score, n)
        for node_id, score in pool
        if node_id != EMBEDDER_STATE_ID and (n := store.get_node(node_id)) is not None
    ]
    topics = {n.id: _topic(store, n) for _, n in candidates}
    if rescore is not None and candidates:
        # The vectors are hashed word weights, where two words may share a
        # slot; the embedder scores the candidates again on their words.
        # Each candidate's texts are its fields in the same order (node_texts).
        exact = rescore(text, [node_texts(n, topics[n.id]) for _, n in candidates])
        candidates = [(float(score), n) for score, (_, n) in zip(exact, candidates, strict=True)]
    ranked = []
    for score, n in candidates:
        if n.type == ostrel.NODE_TYPE_CONTENT:
            if is_test_code(n):
                score *= TEST_CODE_RANK
            if is_private(n):
                score *= PRIVATE_RANK
            if not n.docstring.strip():
                score *= UNDOCUMENTED_RANK
            if n.kind == ostrel.CONTENT_KIND_MODULE:
                score *= MODULE_RANK
        ranked.append((score, n.id, n))
    ranked.sort(key=lambda r: -r[0])
    hits = []
    for score, node_id, n in ranked[:k]:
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
            rel = ", ".join(h.related) + (
                f" (+{h.related_count - len(h.related)})" if h.related_count > len(h.related) else ""
            )
            out.append(f"           {'cue of' if h.kind == 'cue' else 'used by'}: {rel}")
    return out


# --------------------------------------------------------------------------
# stats


def collect_stats(store: ostrel.Store) -> dict:
    """Counts nodes by kind, edges by type and registry rows.

    The module offers no call that lists all nodes, so this walks the graph
    from the registry: every indexed file's module node, what is part of it,
    and the cues and tags around those. The indexer leaves no node that this
    walk cannot reach, except the one that keeps the embedder's state.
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


def _fail(message: str, code: int = 2) -> int:
    print(f"codeknow: {message}", file=sys.stderr)
    return code


def _index_command(store: ostrel.Store, args, embedder) -> int:
    started = time.perf_counter()
    try:
        plan = plan_index(store, args.path)
        if plan.changes:
            problem = store_write_problem(args.store)
            if problem:
                changed = len(plan.added) + len(plan.replaced) + len(plan.removed)
                return _fail(
                    f"cannot update the store {args.store}: {problem} "
                    f"({changed} files added, changed or removed since it was written)"
                )
        summary = index_tree(
            store, args.path, embedder, plan=plan, progress=False if args.no_progress else None
        )
    except KeyboardInterrupt:
        return _fail("interrupted before the commit: nothing was written, the store is as it was", 130)
    except RuntimeError as exc:
        return _fail(f"the index run failed and was rolled back: {exc}", 1)
    try:
        print(f"indexed {args.path} in {time.perf_counter() - started:.1f}s")
        print("\n".join(summary.lines()))
        if summary.interrupted_at_commit:
            print(
                "codeknow: interrupted during the commit, which completed: the store is up to date",
                file=sys.stderr,
            )
    except KeyboardInterrupt:
        print(
            "codeknow: interrupted after the commit, which completed: the store is up to date",
            file=sys.stderr,
        )
    return 0


def main(argv: list[str] | None = None, embedder_factory: Callable[[], object] = CodeTermEmbedder) -> int:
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
    if args.command == "query" and args.k < 1:
        parser.error("-k must be at least 1")

    # Everything that can be checked about the paths is, before any work.
    if args.command == "index" and not Path(args.path).is_dir():
        return _fail(f"not a directory: {args.path}")
    embedder = embedder_factory()
    try:
        check_store_path(args.store, must_exist=args.command != "index")
        store = open_store(args.store, embedder)
        check_store_model(store, embedder)
    except StoreError as exc:
        return _fail(str(exc))
    except RuntimeError as exc:  # a damaged snapshot: the message names the file
        return _fail(f"cannot open the store {args.store}: {exc}")

    if args.command == "index":
        return _index_command(store, args, embedder)
    if args.command == "query":
        print(f'query "{args.text}"' + (f" (kind {args.kind})" if args.kind else ""))
        print("\n".join(format_hits(search(store, args.text, embedder, args.kind, args.k))))
    else:
        print("\n".join(format_stats(collect_stats(store))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
