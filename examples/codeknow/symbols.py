"""Symbols by name: an index of the store's content ids, and ``find_symbol`` over it.

A content node's id names its file and qualified name
(``content:<relpath>::<qualname>``, a redefinition numbered ``#2``), so the
whole table of symbols comes from one ``list_node_ids`` call, without
reading a node; nodes are read only for the symbols a lookup returns.
Commits are not symbols.

``find_symbol`` takes an exact name (``randint``), a qualified one
(``Random.randint``, ``random.Random.randint`` with the module's dotted
path, ``Command::execute`` as C++ and Rust write it) or a glob (``Random.*``,
``*_json*``, matched against the qualified name, and against the dotted path
when the pattern holds a dot); ``kind`` (function, method, class, module,
test) and ``language`` narrow it. Methods are the functions whose qualified
name has a dot.
"""

from __future__ import annotations

import fnmatch
import re
from dataclasses import dataclass
from typing import Literal

import _ostrel as ostrel

from .extract import language_of
from .ids import CONTENT_KIND_NAMES, MODULE_QUALNAME, OUT, dotted_module, module_node_id, symbol_cue_id
from .languages import LANGUAGES
from .places import lines_of, snippet

SymbolKind = Literal["function", "method", "class", "module", "test"]
SYMBOL_KINDS = ("function", "method", "class", "module", "test")
_GLOB = re.compile(r"[*?\[]")
_COMMITS = "content:commit:"


@dataclass(frozen=True)
class Symbol:
    id: str
    rel: str
    qualname: str  # without a redefinition's "#n"

    @property
    def name(self) -> str:
        return self.qualname.rsplit(".", 1)[-1]

    @property
    def dotted(self) -> str:
        module = dotted_module(self.rel)
        return module if self.qualname == MODULE_QUALNAME else f"{module}.{self.qualname}"


def parse_content_id(node_id: str) -> Symbol | None:
    """The file and qualified name an id names; None for a commit or an id of another form."""
    if not node_id.startswith("content:") or node_id.startswith(_COMMITS):
        return None
    rel, sep, qualname = node_id[len("content:") :].partition("::")
    if not sep:
        return None
    return Symbol(node_id, rel, qualname.split("#", 1)[0])


class SymbolIndex:
    """Every symbol of the store, by name and by file, as of when it was built."""

    def __init__(self, store: ostrel.Store) -> None:
        self.symbols: list[Symbol] = []
        self.by_name: dict[str, list[Symbol]] = {}
        self.by_rel: dict[str, list[Symbol]] = {}
        for node_id in store.list_node_ids(ostrel.NODE_TYPE_CONTENT):
            s = parse_content_id(node_id)
            if s is None:
                continue
            self.symbols.append(s)
            self.by_rel.setdefault(s.rel, []).append(s)
            if s.qualname != MODULE_QUALNAME:
                self.by_name.setdefault(s.name, []).append(s)
        self.ids = {s.id for s in self.symbols}

    def matching(self, query: str) -> list[Symbol]:
        """The symbols a glob names, in the store's order."""
        pattern = re.compile(fnmatch.translate(query.strip().replace("::", ".")))
        with_dots = "." in query
        return [
            s
            for s in self.symbols
            if s.qualname != MODULE_QUALNAME
            and (pattern.match(s.qualname) or (with_dots and pattern.match(s.dotted)))
        ]


def is_glob(query: str) -> bool:
    return bool(_GLOB.search(query))


def named(store: ostrel.Store, query: str) -> list[Symbol]:
    """What SymbolIndex.matching finds for a name or a qualified name (not a glob), from the name's cue.

    Every definition has its name's cue (``cue:symbol:<name>``), so this reads
    one node's edges instead of the whole table of symbols.
    """
    query = query.strip()
    if query.startswith("content:"):
        found = parse_content_id(query)
        return [found] if found is not None and store.get_node(query) is not None else []
    query = query.replace("::", ".")
    name = query.rsplit(".", 1)[-1]
    candidates = [
        s
        for _, target, *_ in store.list_edges(symbol_cue_id(name), OUT, ostrel.EDGE_TYPE_CUE_OF)
        if (s := parse_content_id(target)) is not None
    ]
    tail = "." + query
    found = [
        s
        for s in candidates
        if s.qualname == query or ("." in query and (s.dotted == query or ("." + s.qualname).endswith(tail)))
    ]
    if not found and "." in query:  # a module by its dotted path
        rels = [rel for rel, _, _ in store.list_indexed_files() if dotted_module(rel) == query]
        found = [Symbol(module_node_id(rel), rel, MODULE_QUALNAME) for rel in rels]
        found = [s for s in found if store.get_node(s.id) is not None]
    return found


def symbol_kind(n: ostrel.NodeData) -> str:
    name = CONTENT_KIND_NAMES.get(n.kind, "content")
    if name == "function" and "." in n.symbol_name and n.kind == ostrel.CONTENT_KIND_FUNCTION:
        return "method"
    return name


def describe_symbol(n: ostrel.NodeData) -> dict:
    """A symbol as the tools return it: where it is, what it is, how it starts."""
    first, last = lines_of(n) or (0, 0)
    return {
        "id": n.id,
        "name": n.symbol_name,
        "kind": symbol_kind(n),
        "language": language_of(n.source_file) or "",
        "file": n.source_file,
        "line": first,
        "end_line": last,
        "signature": n.signature,
        "snippet": snippet(n),
    }


def find_symbol(
    store: ostrel.Store,
    query: str,
    kind: str | None = None,
    language: str | None = None,
    limit: int = 20,
    offset: int = 0,
    index: SymbolIndex | None = None,
) -> dict:
    """The symbols ``query`` names (see the module's docstring), ``limit`` of them from ``offset``."""
    if kind is not None and kind not in SYMBOL_KINDS:
        raise ValueError(f"kind must be one of {', '.join(SYMBOL_KINDS)}, not {kind!r}")
    if language is not None and language not in LANGUAGES:
        raise ValueError(f"language must be one of {', '.join(LANGUAGES)}, not {language!r}")
    if limit < 1 or offset < 0:
        raise ValueError("limit must be at least 1 and offset at least 0")
    if is_glob(query):
        found = (index or SymbolIndex(store)).matching(query)
    else:
        found = named(store, query)
    matches = [s for s in found if language is None or language_of(s.rel) == language]
    if kind is None:
        page = [n for s in matches[offset : offset + limit] if (n := store.get_node(s.id)) is not None]
        more = len(matches) > offset + limit
        return {
            "symbols": [describe_symbol(n) for n in page],
            "next_offset": offset + limit if more else None,
        }
    found, count = [], 0  # a kind is known only from the node: read them in order
    for s in matches:
        n = store.get_node(s.id)
        if n is None or symbol_kind(n) != kind:
            continue
        if count >= offset:
            if len(found) == limit:
                return {"symbols": found, "next_offset": offset + limit}
            found.append(describe_symbol(n))
        count += 1
    return {"symbols": found, "next_offset": None}
