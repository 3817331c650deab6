"""``codeknow serve``: one loaded store answering a coding agent over MCP (stdio; over
Streamable HTTP for several at once, :mod:`codeknow.http_server`).

The store is loaded once, when the server starts, so that a question costs
a search and not a process start and a snapshot load. Tools:

* ``search(text, kind, k, mode, path, language, symbol_kind, offset)``: the
  nodes closest to a text, as ``codeknow query``, a page at a time;
* ``show(id)``: one node with its fields, cues, tags and neighbours;
* ``stats()``: counts of nodes, edges and indexed files;
* ``reindex(path)``: re-index a file or directory of the tree (the whole
  tree when empty), written to the store at once;
* ``read(path, start, end)``, ``find_symbol``, ``references``, ``callers``
  and ``callees``: see :mod:`codeknow.code_tools`.

With ``--root PATH`` the server knows the tree the store indexes (needed by
``reindex``); with ``--watch`` it also re-indexes files as they change, in
the same process, so that a saved file is searchable at once (see
:mod:`codeknow.watch`). Tools run on worker threads; one lock orders them
with the watcher, so a search never sees a file half applied.
"""

from __future__ import annotations

import sys
import threading
import time
from dataclasses import asdict
from pathlib import Path
from typing import Any

import _ostrel as ostrel

from . import code_tools
from .ids import CONTENT_KIND_NAMES, IN, KIND_NAMES, KINDS, OUT
from .languages import LANGUAGES
from .places import lines_of
from .search import MODES, check_search_options, search_page
from .stats import collect_stats
from .storage import catch_up, explain
from .symbols import SYMBOL_KINDS
from .watch import LiveIndex

# The choices of search's parameters, as their schemas list them.
NodeKind = code_tools.choice(*sorted(KINDS))
Mode = code_tools.choice(*MODES)
Language = code_tools.choice(*LANGUAGES)
SymbolKind = code_tools.choice(*SYMBOL_KINDS)

SHOWN_BODY = 4000  # characters of a node's body that ``show`` returns
SHOWN_NEIGHBOURS = 50


class Session:
    """What a server holds: the loaded store, its embedder, the tree, the watcher."""

    def __init__(self, store: ostrel.Store, embedder, root: str | Path | None = None, **live_options) -> None:
        self.store, self.embedder = store, embedder
        self.lock = threading.RLock()
        self.root = Path(root).absolute() if root is not None else None
        self.live = (
            LiveIndex(store, self.root, embedder, lock=self.lock, **live_options) if self.root else None
        )
        self._stats: dict | None = None
        self._stats_commits = -1
        self.refreshed = 0  # times another process's commits were replayed

    def catch_up(self) -> None:
        """Before an answer: the commits of another process (a watcher of the
        same store) since the last one, replayed in time proportional to them."""
        if self.live is not None and self.live.in_transaction:
            return  # our own changes are pending: nothing on disk is newer
        if catch_up(self.store):
            self._stats = None
            self.refreshed += 1

    # -- the tools' work, callable without MCP
    def search(self, text: str, kind: str | None = None, k: int = 5, **how) -> dict[str, Any]:
        """A page of hits: ``how`` takes mode, path, language, symbol_kind and offset (see search_page)."""
        if kind is not None and kind not in KINDS:
            raise ValueError(f"kind must be one of {', '.join(sorted(KINDS))}, not {kind!r}")
        if k < 1:
            raise ValueError("k must be at least 1")
        check_search_options(**how)
        with self.lock:
            self.catch_up()
            hits, next_offset, mode = search_page(self.store, text, self.embedder, kind, k, **how)
        return {"hits": [asdict(hit) for hit in hits], "mode": mode, "next_offset": next_offset}

    def show(self, node_id: str) -> dict[str, Any]:
        with self.lock:
            self.catch_up()
            n = self.store.get_node(node_id)
            if n is None:
                raise ValueError(f"no node {node_id!r}")
            return describe_node(self.store, n)

    def stats(self) -> dict[str, Any]:
        with self.lock:
            self.catch_up()
            version = (self.live.commits, self.live.last_change) if self.live else None
            if self._stats is None or version != self._stats_commits:
                self._stats, self._stats_commits = collect_stats(self.store), version
            return self._stats

    def reindex(self, path: str = "") -> dict[str, Any]:
        if self.live is None:
            raise ValueError("the server was started without --root: it does not know the tree to re-index")
        target = (self.root / path).absolute() if path else self.root
        rel = self.live.relative(target)
        started = time.perf_counter()
        if rel is None and target != self.root:
            raise ValueError(f"{path} is not inside the tree {self.root}")
        with self.live.write_lock:
            # Applied as the watcher applies changes (the whole tree compared with the
            # store when no path is given), then committed: searches go on meanwhile.
            summary = self.live.apply([rel]) if rel is not None else self.live.catch_up()
            summary.written = self.live.commit()
        out = asdict(summary)
        out["seconds"] = round(time.perf_counter() - started, 3)
        return out


def describe_node(store: ostrel.Store, n: ostrel.NodeData) -> dict[str, Any]:
    """A node as ``show`` returns it: its fields, then what it is linked to."""
    out: dict[str, Any] = {"id": n.id, "type": KIND_NAMES.get(n.type, str(n.type))}
    if n.type == ostrel.NODE_TYPE_CONTENT:
        out["kind"] = CONTENT_KIND_NAMES.get(n.kind, str(n.kind))
        for name in ("symbol_name", "text", "source_file", "signature", "docstring"):
            out[name] = getattr(n, name)
        out["body"] = n.body[:SHOWN_BODY] + ("\n..." if len(n.body) > SHOWN_BODY else "")
        out["line"], out["end_line"] = lines_of(n) or (0, 0)
    elif n.type == ostrel.NODE_TYPE_CUE:
        out["text"] = n.text
    else:
        out["value"] = n.value
    out["git_sha"], out["indexed_at"] = n.git_sha, n.indexed_at
    if n.deleted_by_commit or n.deleted_at:
        out["deleted_by_commit"], out["deleted_at"] = n.deleted_by_commit, n.deleted_at

    def ids(direction: int, edge_type: int) -> list[str]:
        found = store.neighbors(n.id, direction, edge_type)
        return [_label(m) for m in found[:SHOWN_NEIGHBOURS]] + (
            [f"... and {len(found) - SHOWN_NEIGHBOURS} more"] if len(found) > SHOWN_NEIGHBOURS else []
        )

    links = {
        "cues": ids(IN, ostrel.EDGE_TYPE_CUE_OF),
        "cue_of": ids(OUT, ostrel.EDGE_TYPE_CUE_OF),
        "tags": ids(OUT, ostrel.EDGE_TYPE_TAGGED_WITH),
        "tagged": ids(IN, ostrel.EDGE_TYPE_TAGGED_WITH),
        "part_of": ids(OUT, ostrel.EDGE_TYPE_PART_OF_TOPIC),
        "parts": ids(IN, ostrel.EDGE_TYPE_PART_OF_TOPIC),
        "commits": ids(IN, ostrel.EDGE_TYPE_REDIRECTS_TO),
        "touched": ids(OUT, ostrel.EDGE_TYPE_REDIRECTS_TO),
    }
    out.update({name: found for name, found in links.items() if found})
    return out


def _label(n: ostrel.NodeData) -> str:
    if n.type == ostrel.NODE_TYPE_CONTENT:
        return n.id
    return n.id + "  (" + (n.text or n.value) + ")"


def _answer(work):
    """The tool's result; an expected failure (bad argument, unknown id, a store error) as its message."""
    from mcp.server.mcpserver.exceptions import ToolError

    try:
        return work()
    except (ValueError, RuntimeError, OSError) as exc:
        raise ToolError(explain(exc) if isinstance(exc, RuntimeError) else str(exc)) from exc


def build_server(session: Session):
    """The MCP server over one session, its tools registered."""
    from mcp.server.mcpserver import MCPServer

    server = MCPServer(
        name="codeknow",
        instructions=(
            "Code memory of one source tree: search it by meaning (functions, classes, "
            "error messages, commits), show a node with what it is linked to, re-index "
            "files after editing them."
        ),
    )

    @server.tool()
    def search(
        text: str,
        kind: NodeKind = None,
        k: int = 5,
        mode: Mode = None,
        path: str | None = None,
        language: Language = None,
        symbol_kind: SymbolKind = None,
        offset: int = 0,
    ) -> code_tools.SearchPage:
        """Finds the k nodes closest to a text: a question ("parse a JSON document"), an error
        message, a name. kind: "content" (code and commits), "cue" (names, error messages) or
        "tag" (languages, modules, constructs); all kinds when omitted. mode: "lexical" (words),
        "semantic" (a trained model's meaning) or "fused" (both), as the store holds them (by
        default both fused when it holds both). path (a glob such as "src/*.py"), language and
        symbol_kind keep only code of those files and kinds; offset and next_offset page on.
        Content hits say where they are: file, line and end_line, signature and a snippet."""
        how = dict(mode=mode, path=path, language=language, symbol_kind=symbol_kind, offset=offset)
        return _answer(lambda: session.search(text, kind, k, **how))

    @server.tool()
    def show(id: str) -> dict[str, Any]:
        """Shows one node by id (as search returns it): its fields (signature, docstring, code)
        and its neighbours: cues, tags, what it is part of, its parts, the commits that touched it."""
        return _answer(lambda: session.show(id))

    @server.tool()
    def stats() -> dict[str, Any]:
        """Counts nodes by kind, edges by type and indexed files."""
        return _answer(lambda: session.stats())

    @server.tool()
    def reindex(path: str = "") -> dict[str, Any]:
        """Re-indexes a file or directory of the tree (relative to its root; the whole tree when
        empty) and writes the store: added, replaced, removed and failed files."""
        return _answer(lambda: session.reindex(path))

    code_tools.register(server, session)
    return server


def serve(session: Session, *, watch: bool) -> int:
    """Runs the server on stdin/stdout until the client closes it; the watcher beside it."""
    server = build_server(session)
    return run_beside_watcher(session, watch, lambda: server.run("stdio"))


def run_beside_watcher(session: Session, watch: bool, run) -> int:
    """Calls ``run`` (a transport's loop) with the session's watcher on a thread of its own;
    at the end, whatever the watcher applied is committed."""
    stop = threading.Event()
    watcher = None
    if watch and session.live is not None:
        watcher = threading.Thread(target=session.live.run, args=(stop,), name="codeknow-watch", daemon=True)
        watcher.start()
    try:
        run()
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        if watcher is not None:
            watcher.join()
        elif session.live is not None:
            session.live.close()
        print("codeknow serve: stopped", file=sys.stderr)
    return 0
