"""The MCP tools that answer with places: ``read``, ``find_symbol``, ``references``, ``callers``, ``callees``.

Each tool's work is a function of the session (callable without MCP, as
the tests and the command line do); :func:`register` adds the tools to a
server. Results are typed (TypedDicts), so the server announces their
output schema and returns them as structured content.
"""

from __future__ import annotations

from typing import Annotated, Any, TypedDict

from pydantic import WithJsonSchema

from . import references, symbols
from .ids import EDGE_TYPE_CALLS, EDGE_TYPE_IMPORTS, IN, OUT
from .languages import LANGUAGES
from .places import read_lines
from .search import Hit
from .symbols import SYMBOL_KINDS


def choice(*values: str) -> Any:
    """An optional text parameter whose schema lists its values (an enum); the tool checks the
    value itself, so that a wrong one is refused in the tool's words, naming what would do."""
    return Annotated[str | None, WithJsonSchema({"type": "string", "enum": list(values)})]


SymbolKind = choice(*SYMBOL_KINDS)
Language = choice(*LANGUAGES)


class SearchPage(TypedDict):
    """A page of hits, the mode that found them, and the offset of the next page (None: no more)."""

    hits: list[Hit]
    mode: str
    next_offset: int | None


class FileRange(TypedDict):
    """Lines of an indexed file: ``start``..``end`` (from 1, end included) of ``total_lines``."""

    path: str
    start: int
    end: int
    total_lines: int
    truncated: bool
    text: str


class SymbolInfo(TypedDict):
    """A symbol: its id (for show), where it stands (file, lines from 1), its signature and first lines."""

    id: str
    name: str
    kind: str
    language: str
    file: str
    line: int
    end_line: int
    signature: str
    snippet: str


class SymbolPage(TypedDict):
    """A page of symbols; ``next_offset`` asks for the next page (None: this was the last)."""

    symbols: list[SymbolInfo]
    next_offset: int | None


class Reference(SymbolInfo):
    """The symbol at the other end, how it is linked (call, import), to which named symbol, on which lines."""

    relation: str
    of: str
    sites: list[int]


class ReferencePage(TypedDict):
    """The ids the question's symbol named, a page of what is linked to them, the next page's offset."""

    symbols: list[str]
    results: list[Reference]
    next_offset: int | None


def symbol_index(session) -> symbols.SymbolIndex:
    """The session's table of symbols, made again when the store has changed."""
    live = session.live
    version = (
        session.store.node_count(),
        session.store.edge_count(),
        (live.commits, live.last_change) if live else None,
        getattr(session, "refreshed", 0),
    )
    if getattr(session, "_symbols_version", None) != version:
        session._symbols, session._symbols_version = symbols.SymbolIndex(session.store), version
    return session._symbols


def find_symbol(
    session, query: str, kind=None, language=None, limit: int = 20, offset: int = 0
) -> SymbolPage:
    with session.lock:
        session.catch_up()
        index = symbol_index(session) if symbols.is_glob(query) else None
        return symbols.find_symbol(session.store, query, kind, language, limit, offset, index=index)


# tool -> (direction, edge types) of the edges it follows from the named symbol
RELATED = {
    "callers": (IN, (EDGE_TYPE_CALLS,)),
    "callees": (OUT, (EDGE_TYPE_CALLS,)),
    "references": (IN, (EDGE_TYPE_CALLS, EDGE_TYPE_IMPORTS)),
}


def related(session, tool: str, symbol: str, limit: int = 20, offset: int = 0) -> ReferencePage:
    direction, edge_types = RELATED[tool]
    with session.lock:
        session.catch_up()
        return references.related(session.store, symbol, direction, edge_types, limit, offset)


def read(session, path: str, start: int = 1, end: int | None = None) -> FileRange:
    if session.root is None:
        raise ValueError("the server was started without --root: it does not know the tree to read from")
    with session.lock:
        session.catch_up()
        return read_lines(session.store, session.root, path, start, end)


def register(server, session) -> None:
    """Adds the tools of this module to an MCP server over one session."""
    from .server import _answer

    @server.tool(name="read")
    def read_tool(path: str, start: int = 1, end: int | None = None) -> FileRange:
        """Reads lines start..end (from 1, end included; to the end of the file when omitted) of an
        indexed file, by its path relative to the tree (as results give it in "file"). At most 400
        lines or 64 KiB come back; "truncated" says the range was cut and "end" where it stops."""
        return _answer(lambda: read(session, path, start, end))

    @server.tool(name="find_symbol")
    def find_symbol_tool(
        query: str,
        kind: SymbolKind = None,
        language: Language = None,
        limit: int = 20,
        offset: int = 0,
    ) -> SymbolPage:
        """Finds symbols by name: exact ("randint"), qualified ("Random.randint", "random.Random.randint",
        "Command::execute") or a glob ("Random.*", "*json*"); kind and language narrow it. Each comes with
        its file, lines, signature and first lines; next_offset pages on."""
        return _answer(lambda: find_symbol(session, query, kind, language, limit, offset))

    @server.tool(name="callers")
    def callers_tool(symbol: str, limit: int = 20, offset: int = 0) -> ReferencePage:
        """Who calls a symbol (an id as search or find_symbol give it, or a name): the calling functions,
        classes or modules, each with the lines of the calls."""
        return _answer(lambda: related(session, "callers", symbol, limit, offset))

    @server.tool(name="callees")
    def callees_tool(symbol: str, limit: int = 20, offset: int = 0) -> ReferencePage:
        """What a symbol calls (an id or a name): the functions and classes of the store it calls,
        each with the lines of the calls in the symbol."""
        return _answer(lambda: related(session, "callees", symbol, limit, offset))

    @server.tool(name="references")
    def references_tool(symbol: str, limit: int = 20, offset: int = 0) -> ReferencePage:
        """Where a symbol or a module is used (an id or a name): the code that calls or imports it,
        with relation "call" or "import" and the lines."""
        return _answer(lambda: related(session, "references", symbol, limit, offset))
