"""What one source file contributes to the store, and the texts a node is embedded from.

Every language's extractor fills a :class:`FileGraph` through a
:class:`NodeBuilder`: content nodes for the module (the file), its classes
(and structs, interfaces, traits ...) and its functions and methods; cue
nodes for their names and for the messages of the errors they raise; tag
nodes for the language, the module path and the construct.
"""

from __future__ import annotations

import re
from collections import Counter
from dataclasses import dataclass, field

import _ostrel as ostrel

from .ids import clean_text, content_id, dotted_module, error_cue_id, module_node_id, symbol_cue_id
from .places import with_lines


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
    lines: dict[str, tuple[int, int]] = field(default_factory=dict)  # content id -> first, last line
    # What the file's code calls and imports, resolved to symbols by an
    # index run (see codeknow.references): (content id of the caller,
    # CALL or IMPORT, what it names, line), and the names its imports bind.
    refs: list[tuple[str, str, str, int]] = field(default_factory=list)
    aliases: dict[str, str] = field(default_factory=dict)

    def edge(self, source: str, target: str, edge_type: int) -> None:
        self.edges[(source, target, edge_type)] = None


# Names defined inside a Python class body, from its source: what a class is about.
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
    if n.type == ostrel.NODE_TYPE_CONTENT and n.kind == ostrel.CONTENT_KIND_COMMIT:
        # A commit is found by what its message says and by what it touched,
        # in the same fields as other content (a search scores them together).
        return [("", 2.0), (n.text, 2.0), (n.docstring, 1.0), ("", 1.0), (n.body, 1.0), ("", 0.5), ("", 1.0)]
    if n.type == ostrel.NODE_TYPE_CONTENT:
        if n.kind == ostrel.CONTENT_KIND_CLASS and n.source_file.endswith(".py"):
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
            (dotted_module(n.source_file) if n.source_file else "", 0.5),
            (summary(topic.docstring) if topic is not None else "", 1.0),
        ]
    if n.type == ostrel.NODE_TYPE_CUE:
        # An error cue is looked up by its message; the exception name weighs less.
        exc, sep, msg = n.text.partition(": ")
        if sep and n.cue_type == ostrel.CUE_TYPE_ERROR_MESSAGE:
            return [(msg, 1.0), (exc, 0.5)]
        return [(n.text, 1.0)]
    return [(n.value, 1.0)]


class NodeBuilder:
    """Builds one file's nodes and edges into a FileGraph; the extractors of every language share it."""

    def __init__(self, rel: str, sha: str, now: int, embedder, language: str) -> None:
        self.rel, self.sha, self.now, self.embedder = rel, sha, now, embedder
        self.language = language
        self.module = dotted_module(rel)
        self.graph = FileGraph(rel, sha)
        self.used_ids: Counter[str] = Counter()

    def node(self, node_id: str, node_type: int, *, owned: bool) -> ostrel.NodeData:
        n = ostrel.NodeData()
        n.id = node_id
        n.type = node_type
        n.indexed_at = self.now
        n.source_file = self.rel if owned else ""
        n.git_sha = self.sha if owned else ""
        n.embedding_model = self.embedder.model
        n.embedding_model_version = self.embedder.version
        return n

    def cue(self, node_id: str, cue_type: int, text: str) -> str:
        if node_id not in self.graph.shared:
            n = self.node(node_id, ostrel.NODE_TYPE_CUE, owned=False)
            n.cue_type = cue_type
            n.text = text
            self.graph.shared[node_id] = n
            self.graph.texts[node_id] = node_texts(n)
        return node_id

    def tag(self, prefix: str, category: int, value: str) -> str:
        node_id = f"tag:{prefix}:{value}"
        if node_id not in self.graph.shared:
            n = self.node(node_id, ostrel.NODE_TYPE_TAG, owned=False)
            n.category = category
            n.value = value
            self.graph.shared[node_id] = n
            self.graph.texts[node_id] = node_texts(n)
        return node_id

    def unique_id(self, qualname: str) -> str:
        # Redefinitions (a property and its setter, an ``if``/``else`` pair of
        # defs, C++ overloads) share a qualname; number the later ones so ids
        # stay unique and stable for an unchanged file.
        self.used_ids[qualname] += 1
        n = self.used_ids[qualname]
        return content_id(self.rel, qualname if n == 1 else f"{qualname}#{n}")

    def content(self, node_id, kind, symbol, signature, docstring, body, construct, topic=None, lines=None):
        """A content node of this file, tagged with its language, module and construct.

        ``lines`` is where it stands in the file (first and last line, from
        1), which tells a commit's changes apart by symbol and is kept in
        the node's ``text`` (see :mod:`codeknow.places`).
        """
        n = self.node(node_id, ostrel.NODE_TYPE_CONTENT, owned=True)
        n.kind = kind
        n.symbol_name = clean_text(symbol)
        dotted = f"{self.module}.{n.symbol_name}" if symbol != self.module else n.symbol_name
        n.text = with_lines(dotted, lines)  # see codeknow.places
        n.signature = clean_text(signature)
        n.docstring = clean_text(docstring)
        n.body = clean_text(body)
        self.graph.content.append(n)
        self.graph.texts[node_id] = node_texts(n, topic)
        if lines is not None:
            self.graph.lines[node_id] = lines
        tags = [
            self.tag("lang", ostrel.TAG_CATEGORY_LANGUAGE, self.language),
            self.tag("module", ostrel.TAG_CATEGORY_MODULE_PATH, self.module),
            self.tag("construct", ostrel.TAG_CATEGORY_LANG_CONSTRUCT, construct),
        ]
        for tag in tags:
            self.graph.edge(node_id, tag, ostrel.EDGE_TYPE_TAGGED_WITH)
        return n

    def module_node(self, docstring: str, top_code: str, line_count: int) -> ostrel.NodeData:
        """The file's own node: its documentation and the code outside its definitions."""
        return self.content(
            module_node_id(self.rel),
            ostrel.CONTENT_KIND_MODULE,
            self.module,
            f"module {self.module}",
            docstring,
            top_code,
            "module",
            lines=(1, line_count),
        )

    def name_cue(self, name: str, node_id: str) -> None:
        cue = self.cue(symbol_cue_id(name), ostrel.CUE_TYPE_SYMBOL, name)
        self.graph.edge(cue, node_id, ostrel.EDGE_TYPE_CUE_OF)

    def error_cues(self, messages, node_id: str) -> None:
        for text in map(clean_text, messages):
            cue = self.cue(error_cue_id(text), ostrel.CUE_TYPE_ERROR_MESSAGE, text)
            self.graph.edge(cue, node_id, ostrel.EDGE_TYPE_CUE_OF)

    def refer(self, node_id: str, kind: str, target: str, line: int) -> None:
        """A call (CALL, target the callee's dotted name) or an import (IMPORT, target its spec)."""
        self.graph.refs.append((node_id, kind, clean_text(target), line))

    def bind(self, name: str, spec: str) -> None:
        """An import binds ``name`` to what ``spec`` names (see codeknow.references)."""
        self.graph.aliases.setdefault(clean_text(name), clean_text(spec))

    def part_of(self, node_id: str, parent_id: str) -> None:
        self.graph.edge(node_id, parent_id, ostrel.EDGE_TYPE_PART_OF_TOPIC)
