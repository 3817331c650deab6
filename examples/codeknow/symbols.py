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

import bisect
import fnmatch
import functools
import itertools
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

    @functools.cached_property
    def _sorted(self) -> dict[str, tuple[list[str], list[int]]]:
        """The symbols' qualified names and dotted paths, each sorted (with their places in
        ``symbols``), for a glob's literal start to narrow by bisection; made on first use."""
        out = {}
        for key in ("qualname", "dotted"):
            pairs = sorted(
                (getattr(s, key), i) for i, s in enumerate(self.symbols) if s.qualname != MODULE_QUALNAME
            )
            texts = [text for text, _ in pairs]
            # All of them in one text, a line each, for a glob with no literal start: one
            # regular expression over it runs in C instead of one match per symbol.
            joined = "\n".join(texts)
            starts = list(itertools.accumulate((len(t) + 1 for t in texts[:-1]), initial=0))
            out[key] = (texts, [i for _, i in pairs], joined, starts)
        return out

    def matching(self, query: str) -> list[Symbol]:
        """The symbols a glob names, in the store's order."""
        query = query.strip().replace("::", ".")
        pattern = re.compile(fnmatch.translate(query))
        start = _GLOB.split(query, 1)[0]  # the text every match starts with
        found: set[int] = set()
        for key in ("qualname", "dotted") if "." in query else ("qualname",):
            texts, places, joined, starts = self._sorted[key]
            if start:
                lo = bisect.bisect_left(texts, start)
                hi = bisect.bisect_left(texts, start + "\U0010ffff")
                found.update(places[i] for i in range(lo, hi) if pattern.match(texts[i]))
            elif literal := max(re.split(r"[*?]|\[[^\]]*\]", query), key=len):
                # The lines that hold the glob's longest literal part, found in C, then matched.
                lines, at = set(), joined.find(literal)
                while at >= 0:
                    line = bisect.bisect_right(starts, at) - 1
                    lines.add(line)
                    at = joined.find(literal, starts[line + 1] if line + 1 < len(starts) else len(joined))
                found.update(places[i] for i in lines if pattern.match(texts[i]))
            else:
                lines = re.finditer(_line_pattern(query), joined, re.M)
                found.update(places[bisect.bisect_right(starts, m.start()) - 1] for m in lines)
        return [self.symbols[i] for i in sorted(found)]


def _line_pattern(glob: str) -> str:
    """A glob as a regular expression matching whole lines (wildcards never cross a newline)."""
    out, i = [], 0
    while i < len(glob):
        c = glob[i]
        if c == "*":
            out.append("[^\n]*")
        elif c == "?":
            out.append("[^\n]")
        elif c == "[" and (end := glob.find("]", i + 2)) > 0:
            inner = glob[i + 1 : end].replace("\\", "\\\\")
            out.append("[^\n" + inner[1:] + "]" if inner.startswith("!") else "[" + inner + "]")
            i = end
        else:
            out.append(re.escape(c))
        i += 1
    return "^" + "".join(out) + "$"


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
    if "." not in query:  # a bare name: every symbol of that name, methods too
        return candidates
    tail = "." + query
    found = [s for s in candidates if s.dotted == query or ("." + s.qualname).endswith(tail)]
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
