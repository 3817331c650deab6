"""Calls and imports between symbols: found by the parsers, resolved by an index run, kept right by re-indexing.

The parsers list, per file, what its code calls and imports (``FileGraph.refs``:
the calling node, the callee's dotted name or the import's spec, the line)
and what names its imports bind (``FileGraph.aliases``). An index run keeps
that list in a node of the file's own, ``tag:codeknow:refs:<relpath>`` (a
tag without an embedding, so never a search hit, whose ``body`` is the list
as JSON and whose ``source_file`` is the file, so it goes with the file),
and resolves it to edges of the tool's own types (codeknow.ids):

* ``EDGE_TYPE_CALLS`` (16): the calling function, class or module -> the
  function or class called (a constructor call calls the class);
* ``EDGE_TYPE_IMPORTS`` (17): the module (or function) that imports -> the
  module node of the file imported, or the symbol ``from m import name``
  names.

Import specs name the language's way to a file: ``py:json.decoder#JSONDecoder``
(relative imports made absolute), ``js:./lib/router#Route``, ``go:<import
path>`` (the directory whose path ends the import path), ``java:a.b.C``,
``rust:crate::a::b``, ``c:x.h`` (the including file's directory first) or ``c:<x.h>``.

A call resolves by its last name, to the definitions of that name, in this
order, the first rule that finds any deciding: the caller's own file
(``f()`` to the file's ``f``, ``self.f()`` to its class's method); the names
the file's imports bind (``np.linalg.inv``, ``pflag.String``, a
``from m import f``) and the instances its assignments make (``decoder =
JSONDecoder()`` in Python, a class by its capital: ``decoder.decode()``);
for Go, Java, C and C++ the same directory, and for C
and C++ a single definition anywhere; ``Type.f()`` to ``Type``'s ``f``;
``module.f()`` to ``f`` of a module of that name. A method called on an
object of unknown type links to every method of that name when there are
at most AMBIGUOUS of them, else to none: a call of ``get`` or ``append``
says nothing of which one it is.

Edges are recorded under the provenance ``refs:<relpath>`` of the calling
file, so that they can be replaced without touching its nodes
(``delete_nodes_for_file("refs:<relpath>")`` removes exactly them). They are
kept right as files change:

* a changed file's nodes go with their edges, both ways; its new list is
  resolved again;
* a deleted file's nodes, list and edges go;
* every other file whose references could now resolve otherwise is
  resolved again (see :func:`link`), so an edge into a deleted symbol is
  gone, and a call of a function that a new file defines is linked, as a
  fresh index of the tree would; the others get back the edges they had
  into the changed file's symbols that are still there.
"""

from __future__ import annotations

import functools
import json
import posixpath
from collections import Counter
from collections.abc import Iterable
from dataclasses import dataclass, field

import _ostrel as ostrel

from .extract import language_of
from .filegraph import FileGraph
from .ids import (
    CALL,
    EDGE_TYPE_CALLS,
    EDGE_TYPE_IMPORTS,
    IMPORT,
    IN,
    INSTANCE,
    MODULE_QUALNAME,
    NOT_INDEXED,
    content_id,
    dotted_module,
    module_node_id,
)
from .storage import file_nodes
from .symbols import Symbol, SymbolIndex, describe_symbol, named, parse_content_id

REFS_NODE_PREFIX = "tag:codeknow:refs:"
PROVENANCE = "refs:"
AMBIGUOUS = 3
_SELF = frozenset({"self", "this", "cls", "super()", "super", "Self"})
_SAME_DIRECTORY = frozenset({"go", "java", "c", "cpp"})
_ANYWHERE = frozenset({"c", "cpp"})
_JS_SUFFIXES = ("", ".js", ".ts", ".mjs", ".cjs", ".jsx", ".tsx", "/index.js", "/index.ts")
_PACKAGE_FILES = ("__init__", "index", "mod", "main", "lib")
_MAX_IMPORTED_FILES = 50  # a Go package's files an import links to


def refs_node_id(rel: str) -> str:
    return REFS_NODE_PREFIX + rel


def _spec_keys(spec: str) -> set[str]:
    """The names an import spec may resolve through: the name it imports and its last path part,
    which names the file; in Rust and Java, where the last part may be a symbol of a module, the
    one before it too (``crate::config::Config`` is Config of config.rs)."""
    lang, _, rest = spec.partition(":")
    path, _, name = rest.partition("#")
    if lang in ("c", "js"):
        return {path.rsplit("/", 1)[-1].split(".", 1)[0].strip("<>"), name} - {""}
    parts = path.replace("::", "/").replace(".", "/").rstrip("/*").split("/")
    return {*parts[-2 if lang in ("rust", "java") else -1 :], name} - {""}


def _file_keys(rel: str, qualnames: Iterable[str]) -> tuple[set[str], Counter[str]]:
    """What a file answers to: its stem, its directory's name and ``Parent.name`` of each of its
    symbols (the module's name for a top-level one); and its symbols' names, counted, a method's
    as ``.name``."""
    head, _, base = rel.rpartition("/")
    keys = {base.split(".", 1)[0]} | ({head.rsplit("/", 1)[-1]} if head else set())
    names: Counter[str] = Counter()
    module = _module_name(rel)
    for qualname in qualnames:
        qualname = qualname.split("#", 1)[0]
        if qualname == MODULE_QUALNAME:
            continue
        parent, _, name = qualname.rpartition(".")
        names["." + name if parent else name] += 1  # a method's name counts apart
        keys.add(f"{parent.rsplit('.', 1)[-1] if parent else module}.{name}")
    return keys, names


@dataclass
class FileRefs:
    """One file's list of calls and imports, as kept in its refs node, and what the file answers to."""

    rel: str
    language: str
    refs: list[tuple[str, str, str, int]]  # (caller's qualname, CALL or IMPORT, target, line)
    aliases: dict[str, str]
    keys: set[str]
    names: Counter[str]

    @functools.cached_property
    def wants(self) -> tuple[set[str], set[str]]:
        """What this file's references resolve through: keys (as _file_keys makes them) and bare names."""
        keys, names = set(), set()
        for _, kind, target, _ in self.refs:
            if kind == IMPORT:
                keys |= _spec_keys(target)
                continue
            parts = target.rsplit(".", 2)
            names.add(parts[-1])
            if len(parts) > 1:
                keys.add(f"{parts[-2]}.{parts[-1]}")
            made = self.aliases.get(target.split(".", 1)[0], "")
            if made.startswith(INSTANCE):  # x.f() of x = a.Class(): Class's f, and a.Class itself
                made_parts = made[len(INSTANCE) :].rsplit(".", 2)
                keys.add(f"{made_parts[-1]}.{parts[-1]}")
                names.add(made_parts[-1])
                if len(made_parts) > 1:
                    keys.add(f"{made_parts[-2]}.{made_parts[-1]}")
        return keys, names

    def dumps(self) -> str:
        return json.dumps(
            {
                "language": self.language,
                "refs": self.refs,
                "aliases": self.aliases,
                "keys": sorted(self.keys),
                "names": dict(sorted(self.names.items())),
            },
            separators=(",", ":"),
        )

    @classmethod
    def loads(cls, rel: str, text: str) -> FileRefs:
        d = json.loads(text)
        refs = [tuple(r) for r in d["refs"]]
        return cls(rel, d["language"], refs, d["aliases"], set(d["keys"]), Counter(d["names"]))


def file_refs(graph: FileGraph, language: str) -> FileRefs:
    prefix = len(content_id(graph.rel, ""))
    refs = [(source[prefix:], kind, target, line) for source, kind, target, line in graph.refs]
    keys, names = _file_keys(graph.rel, [n.id[prefix:] for n in graph.content])
    return FileRefs(graph.rel, language, refs, dict(graph.aliases), keys, names)


@dataclass
class Changes:
    """What the files a run changes answer to, before and after it (keys, names counted), and where they are."""

    keys: set[str] = field(default_factory=set)
    names: Counter[str] = field(default_factory=Counter)
    dirs: set[str] = field(default_factory=set)

    def add(self, rel: str, keys: set[str], names: Counter[str]) -> None:
        self.keys |= keys
        self.names.update(names)
        self.dirs.add(rel.rpartition("/")[0])


def refs_node(fr: FileRefs, sha: str, now: int, embedder) -> ostrel.NodeData:
    n = ostrel.NodeData()
    n.id = refs_node_id(fr.rel)
    n.type = ostrel.NODE_TYPE_TAG
    n.category = ostrel.TAG_CATEGORY_PATTERN_TYPE
    n.value = "codeknow references"
    n.source_file, n.git_sha, n.indexed_at = fr.rel, sha, now
    n.body = fr.dumps()
    n.embedding_model, n.embedding_model_version = embedder.model, embedder.version
    return n


# A file's list depends only on its path and its bytes (its SHA): kept across runs and stores.
_loaded: dict[tuple[str, str], FileRefs] = {}
_LOADED_KEPT = 100_000


def load_refs(store: ostrel.Store, rel: str, sha: str | None = None) -> FileRefs | None:
    """The list kept for one file (None for a file indexed before lists were kept)."""
    if sha is not None and (rel, sha) in _loaded:
        return _loaded[(rel, sha)]
    n = store.get_node(refs_node_id(rel))
    if n is None:
        return None
    fr = FileRefs.loads(rel, n.body)
    if len(_loaded) >= _LOADED_KEPT:
        _loaded.clear()
    _loaded[(rel, n.git_sha)] = fr
    return fr


@dataclass
class Before:
    """The files a run replaces or removes, as they were: what each answered to, the ids of its
    symbols, and the call and import edges other files had into them (which go with their nodes)."""

    files: dict[str, tuple[set[str], Counter[str], set[str]]] = field(default_factory=dict)
    incoming: list[tuple] = field(default_factory=list)


def changes_before(store: ostrel.Store, rels: Iterable[str]) -> Before:
    """Read before the files' nodes are deleted."""
    out = Before()
    for rel in rels:
        ids = set(file_nodes(store, rel))
        fr = load_refs(store, rel)
        keys, names = (fr.keys, fr.names) if fr is not None else _file_keys(rel, [])
        out.files[rel] = (keys, names, ids)
        own = PROVENANCE + rel
        for node_id in ids:
            out.incoming += [e for e in store.list_edges(node_id, IN) if e[2] in RELATIONS and e[3] != own]
    return out


class Resolver:
    """Resolves files' lists to the symbols of the store as it is now."""

    def __init__(self, store: ostrel.Store) -> None:
        self.index = SymbolIndex(store)
        self.modules = {s.rel for s in self.index.symbols if s.qualname == MODULE_QUALNAME}
        self.by_dotted: dict[str, list[str]] = {}
        for rel in self.modules:
            if rel.endswith(".py"):
                parts = dotted_module(rel).split(".")
                for i in range(len(parts)):  # a tree may sit below the import root
                    self.by_dotted.setdefault(".".join(parts[i:]), []).append(rel)
        self._places: dict[tuple[str, str], list[tuple[str, str]]] = {}

    def count(self, name: str) -> int:
        """How many methods (``.name``) or other definitions (``name``) have this name."""
        named = self.index.by_name.get(name.lstrip("."), ())
        methods = sum("." in s.qualname for s in named)
        return methods if name.startswith(".") else len(named) - methods

    # -- files
    def _with_suffix(self, path: str) -> list[str]:
        return sorted(rel for rel in self.modules if rel == path or rel.endswith("/" + path))

    def _python_module(self, dotted: str) -> list[str]:
        found = self.by_dotted.get(dotted, [])
        exact = [rel for rel in found if dotted_module(rel) == dotted]
        return exact or (found if len(found) == 1 else [])

    def places(self, rel: str, spec: str) -> list[tuple[str, str]]:
        """(file, qualname in it or "" for the file) that an import spec of file ``rel`` names."""
        relative = spec.startswith(("js:.", "c:")) and not spec.startswith("c:<")
        key = (rel if relative else "", spec)
        if key not in self._places:
            self._places[key] = self._find_places(rel, spec)
        return self._places[key]

    def _find_places(self, rel: str, spec: str) -> list[tuple[str, str]]:
        lang, _, rest = spec.partition(":")
        path, _, name = rest.partition("#")
        if lang == "py":
            if name and (inner := self._python_module(f"{path}.{name}" if path else name)):
                return [(r, "") for r in inner]
            return [(r, name) for r in self._python_module(path)]
        if lang == "js":
            prefix = "" if name in ("", "default") else name
            if path.startswith("."):
                base = posixpath.normpath(posixpath.join(posixpath.dirname(rel), path))
                found = [base + s for s in _JS_SUFFIXES if base + s in self.modules]
            else:
                found = self._with_suffix(f"{path}/index.js") or self._with_suffix(f"{path}.js")
            return [(r, prefix) for r in found[:1]]
        if lang == "go":
            dirs = {r.rpartition("/")[0] for r in self.modules if r.endswith(".go")}
            owning = [d for d in dirs if d and (path == d or path.endswith("/" + d))]
            if not owning:
                return []
            best = max(owning, key=len)
            files = [
                r
                for r in sorted(self.modules)
                if r.rpartition("/")[0] == best and r.endswith(".go") and not r.endswith("_test.go")
            ]
            return [(r, "") for r in files[:_MAX_IMPORTED_FILES]]
        if lang == "java":
            parts = path.rstrip(".*").split(".")
            for i in range(len(parts), 0, -1):
                found = self._with_suffix("/".join(parts[:i]) + ".java")
                if found:
                    return [(r, ".".join(parts[i:])) for r in found[:1]]
            return []
        if lang == "rust":
            parts = [p for p in path.split("::") if p not in ("crate", "self", "super")]
            for i in range(len(parts), 0, -1):
                stem = "/".join(parts[:i])
                found = self._with_suffix(stem + ".rs") or self._with_suffix(stem + "/mod.rs")
                if found:
                    return [(r, ".".join(parts[i:])) for r in found[:1]]
            return []
        if lang == "c":
            if not path.startswith("<"):
                local = posixpath.normpath(posixpath.join(posixpath.dirname(rel), path))
                if local in self.modules:
                    return [(local, "")]
            found = self._with_suffix(path.strip("<>"))
            return [(r, "") for r in found] if len(found) <= AMBIGUOUS else []
        return []

    def _in(self, places: list[tuple[str, str]], parts: list[str]) -> list[Symbol]:
        out = []
        for rel, prefix in places:
            qualname = ".".join(p for p in [prefix, *parts] if p)
            if not qualname:
                continue
            out += [s for s in self.index.by_rel.get(rel, ()) if s.qualname == qualname]
        return out

    # -- references
    def imports(self, fr: FileRefs, spec: str) -> list[str]:
        targets = []
        for rel, prefix in self.places(fr.rel, spec):
            inner = self._in([(rel, prefix)], []) if prefix else []
            targets += [s.id for s in inner] or ([module_node_id(rel)] if rel in self.modules else [])
        return targets

    def _bound(self, fr: FileRefs, parts: list[str], instances: bool) -> list[Symbol]:
        """What a call reaches through a name an import binds (``f()``, ``np.linalg.inv()``) or
        an instance (``decoder = JSONDecoder()`` ... ``decoder.decode()``)."""
        spec = fr.aliases.get(parts[0])
        if not spec:
            return []
        if spec.startswith(INSTANCE):
            if len(parts) < 2 or not instances:
                return []
            made = self.calls(fr, MODULE_QUALNAME, spec[len(INSTANCE) :], instances=False)
            classes = [(s.rel, s.qualname) for i in made if (s := parse_content_id(i)) is not None]
            return self._in(classes, parts[1:])
        found = self._in(self.places(fr.rel, spec), parts[1:])
        if not found and spec.startswith("py:"):
            # package.submodule.f(), the submodule reached through the package's name
            module = spec[3:].replace("#", ".")
            for i in range(len(parts) - 2, 0, -1):
                inner = self._python_module(module + "." + ".".join(parts[1 : i + 1]))
                if found := self._in([(r, "") for r in inner], parts[i + 1 :]):
                    break
        return found

    def _candidates(self, fr: FileRefs, caller: str, parts: list[str], named: list[Symbol], instances: bool):
        """The rules of the module's docstring, in order, each as the symbols it finds."""
        name, quals = parts[-1], parts[:-1]
        caller = caller.split("#", 1)[0]
        owners = {caller, caller.rpartition(".")[0]} - {"", MODULE_QUALNAME}
        own = {f"{o}.{name}" for o in owners}
        here = [s for s in named if s.rel == fr.rel]
        methods = [s for s in named if "." in s.qualname]
        if not quals:
            yield [s for s in here if s.qualname == name or s.qualname in own]
            yield self._bound(fr, parts, instances)
            if fr.language in _SAME_DIRECTORY:
                folder = fr.rel.rpartition("/")[0]
                yield [s for s in named if s.qualname == name and s.rel.rpartition("/")[0] == folder]
            if fr.language in _ANYWHERE:
                yield _few([s for s in named if s.qualname == name])
            return
        if quals[0] in _SELF and len(quals) == 1:
            yield [s for s in here if s.qualname in own]
            yield [s for s in here if s.qualname.endswith("." + name)]
            yield _few(methods)
            return
        yield self._bound(fr, parts, instances)
        last = quals[-1]
        typed = [s for s in named if s.qualname == f"{last}.{name}" or s.qualname.endswith(f".{last}.{name}")]
        yield [s for s in typed if s.rel == fr.rel]
        yield _few(typed)
        yield _few([s for s in named if s.qualname == name and _module_name(s.rel) == last])
        yield _few(methods)

    def calls(self, fr: FileRefs, caller: str, callee: str, instances: bool = True) -> list[str]:
        """The ids a call of ``callee`` from ``caller`` (a qualname of fr's file) reaches
        (``instances``: through the instances its names are bound to, too)."""
        parts = callee.split(".")
        named = self.index.by_name.get(parts[-1], [])
        if not named and parts[0] not in fr.aliases:  # f = an import's name for g: g's name counts
            return []
        for found in self._candidates(fr, caller, parts, named, instances):
            if found:
                return [s.id for s in found]
        return []


def _few(found: list[Symbol]) -> list[Symbol]:
    return found if len(found) <= AMBIGUOUS else []


def _module_name(rel: str) -> str:
    head, _, name = rel.rpartition("/")
    stem = name.split(".", 1)[0]
    return head.rsplit("/", 1)[-1] if stem in _PACKAGE_FILES and head else stem


def _link_file(store: ostrel.Store, resolver: Resolver, fr: FileRefs, sha: str, now: int) -> int:
    edges = {}
    for caller, kind, target, _ in fr.refs:
        source = content_id(fr.rel, caller)
        if source not in resolver.index.ids:
            continue
        if kind == CALL:
            for t in resolver.calls(fr, caller, target):
                edges[(source, t, EDGE_TYPE_CALLS)] = None
        else:
            for t in resolver.imports(fr, target):
                if t != source:
                    edges[(source, t, EDGE_TYPE_IMPORTS)] = None
    for source, t, edge_type in edges:
        store.upsert_edge(source, t, edge_type, PROVENANCE + fr.rel, sha, now)
    return len(edges)


def link(store: ostrel.Store, graphs: list[FileGraph], before: Before, embedder, now: int) -> int:
    """Keeps the new files' lists and resolves them, and those of the files they change; edges written.

    ``before`` is what changes_before read. A file whose symbols are the same
    ids as before (an edit inside functions) changes nothing for the others:
    the edges they had into it are put back. Otherwise another file is
    resolved again when its references go through a key of the changed files
    (a file, ``Type.name``), through a name of theirs that few definitions
    have (where their count decides: AMBIGUOUS), or through any name of
    theirs from the same directory; the others' edges into it are put back.
    """
    written = {g.rel for g in graphs}
    changes, lists = Changes(), {}
    for rel, (keys, names, _) in before.files.items():
        if rel not in written:  # removed
            changes.add(rel, keys, names)
    for g in graphs:
        fr = file_refs(g, language_of(g.rel) or "")
        store.upsert_node(refs_node(fr, g.sha, now, embedder))
        _loaded[(g.rel, g.sha)] = fr
        lists[g.rel] = (fr, g.sha)
        old = before.files.get(g.rel)
        if old is None or old[2] != {n.id for n in g.content}:
            changes.add(g.rel, fr.keys, fr.names)
            if old is not None:
                changes.add(g.rel, old[0], old[1])
    resolver = Resolver(store)
    few = {
        name.lstrip(".") for name, count in changes.names.items() if resolver.count(name) <= AMBIGUOUS + count
    }
    changed_names = {name.lstrip(".") for name in changes.names}
    registry = {rel: sha for rel, sha, _ in store.list_indexed_files() if sha != NOT_INDEXED}
    if changes.keys or changes.names:
        for rel, sha in registry.items():
            if rel in written:
                continue
            fr = load_refs(store, rel, sha)
            if fr is None:
                continue
            keys, names = fr.wants
            nearby = rel.rpartition("/")[0] in changes.dirs
            if keys & changes.keys or names & few or (nearby and not names.isdisjoint(changed_names)):
                store.delete_nodes_for_file(PROVENANCE + rel)  # its edges only: they are made again
                lists[rel] = (fr, sha)
    made = sum(_link_file(store, resolver, fr, sha, now) for fr, sha in lists.values())
    ids = resolver.index.ids
    for source, target, edge_type, provenance, sha, at in before.incoming:
        if provenance[len(PROVENANCE) :] not in lists and source in ids and target in ids:
            store.upsert_edge(source, target, edge_type, provenance, sha, at)
            made += 1
    return made


# --------------------------------------------------------------------------
# questions: who calls this, what does this call, where is this used

RELATIONS = {EDGE_TYPE_CALLS: CALL, EDGE_TYPE_IMPORTS: IMPORT}
MAX_SYMBOLS = 20  # the definitions a name may stand for that one question follows


def _sites(store: ostrel.Store, source: Symbol, target: Symbol, kind: str) -> list[int]:
    """The lines of source's file where source calls or imports target."""
    fr = load_refs(store, source.rel, store.indexed_file_sha(source.rel))
    if fr is None:
        return []
    wanted = {_module_name(target.rel)} if target.qualname == MODULE_QUALNAME else {target.name}
    lines = set()
    for caller, k, text, line in fr.refs:
        if k != kind or caller.split("#", 1)[0] != source.qualname:
            continue
        if kind == IMPORT:
            keys = _spec_keys(text)
        else:  # a call by its name, or by the name an import binds (h() for helper)
            head, last = text.split(".", 1)[0], text.rsplit(".", 1)[-1]
            keys = {last} | (_spec_keys(fr.aliases[head]) if head in fr.aliases else set())
        if keys & wanted:
            lines.add(line)
    return sorted(lines)


def related(
    store: ostrel.Store,
    symbol: str,
    direction: int,
    edge_types: tuple[int, ...],
    limit: int = 20,
    offset: int = 0,
) -> dict:
    """The symbols linked to what ``symbol`` names (an id, a name or a qualified name) by these edges.

    Each result is the symbol at the other end (as find_symbol describes it)
    with ``relation`` (call or import), ``of`` (which of the named symbols)
    and ``sites``, the lines of the calling or importing file where it happens.
    """
    if limit < 1 or offset < 0:
        raise ValueError("limit must be at least 1 and offset at least 0")
    symbols = named(store, symbol)[:MAX_SYMBOLS]
    if not symbols:
        raise ValueError(f"no symbol {symbol!r} (find_symbol lists what there is)")
    links = []
    for s in symbols:
        for source, target, edge_type, *_ in store.list_edges(s.id, direction):
            if edge_type in edge_types:
                links.append((s, target if direction == ostrel.DIRECTION_OUTGOING else source, edge_type))
    links.sort(key=lambda link: (link[1], link[0].id, link[2]))
    results = []
    for s, other_id, edge_type in links[offset : offset + limit]:
        other, n = parse_content_id(other_id), store.get_node(other_id)
        if other is None or n is None:
            continue
        caller, callee = (s, other) if direction == ostrel.DIRECTION_OUTGOING else (other, s)
        out = describe_symbol(n)
        out.update(
            relation=RELATIONS[edge_type], of=s.id, sites=_sites(store, caller, callee, RELATIONS[edge_type])
        )
        results.append(out)
    more = len(links) > offset + limit
    return {
        "symbols": [s.id for s in symbols],
        "results": results,
        "next_offset": offset + limit if more else None,
    }
