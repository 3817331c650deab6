"""JavaScript, TypeScript, Go, Rust, Java, C and C++ files: nodes from tree-sitter grammars.

Each language is a small table (:class:`Grammar`): which syntax nodes are
functions and methods, which are classes, structs, interfaces, traits,
enums and namespaces (containers, whose functions are their methods), and
how an error message is raised. One walker reads every language the same
way and builds the nodes the Python extractor builds:

* a module node per file (its leading comment as docstring, the top-level
  code that is not a definition as body);
* a content node per container and per function or method, with its
  qualified name (``Server.Serve``, ``A.f`` for ``A::f``), its signature
  (the text before its body), the comment just above it as docstring, and
  its source as body;
* a name cue per definition and an error cue per literal error message
  (``throw new TypeError("...")``, ``errors.New("...")``, ``panic!("...")``,
  ``perror("...")`` ...), in the form ``Name: message``.

Functions nested in other functions are part of them, as in Python. A file
is refused (reported as failed) when it is not text: a NUL byte, invalid
UTF-8, or larger than MAX_FILE_BYTES (generated bundles). tree-sitter
recovers from syntax errors, so a file with some is indexed for what
parsed.
"""

from __future__ import annotations

import bisect
import functools
import importlib
import re
import textwrap
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import PurePosixPath

import _ostrel as ostrel

from .filegraph import FileGraph, NodeBuilder
from .ids import CALL, IMPORT

MAX_FILE_BYTES = 1 << 20


class NotSourceError(ValueError):
    """A file that cannot be read as source text."""


@dataclass(frozen=True)
class Grammar:
    name: str  # the language tag
    module: str  # the PyPI grammar's import name
    function: str = "language"  # the function of that module that gives the grammar
    functions: frozenset[str] = frozenset()
    containers: dict[str, str] = field(default_factory=dict)  # node type -> construct
    # Containers that are not nodes of their own but name their methods
    # (Rust's ``impl Type``): node type -> field that holds the type's name.
    transparent: dict[str, str] = field(default_factory=dict)
    throws: frozenset[str] = frozenset()  # statements whose constructor call is an error
    error_calls: frozenset[str] = frozenset()  # functions (last name) whose string argument is an error
    error_macros: frozenset[str] = frozenset()  # Rust macros whose string argument is an error

    @functools.cached_property
    def parser(self):
        import tree_sitter

        grammar = getattr(importlib.import_module(self.module), self.function)()
        return tree_sitter.Parser(tree_sitter.Language(grammar))


_JS_FUNCTIONS = frozenset({"function_declaration", "generator_function_declaration", "method_definition"})
_JS_CONTAINERS = {"class_declaration": "class"}
_TS_FUNCTIONS = _JS_FUNCTIONS | {"function_signature", "abstract_method_signature", "method_signature"}
_TS_CONTAINERS = {
    "class_declaration": "class",
    "abstract_class_declaration": "class",
    "interface_declaration": "interface",
    "enum_declaration": "enum",
    "internal_module": "namespace",
    "type_alias_declaration": "type",
}
_C_ERRORS = frozenset(
    "perror error error_at_line err errx verr verrx warn warnx die fatal panic abort_with_message "
    "g_error g_critical g_warning elog ereport log_error pr_err pr_warn".split()
)

GRAMMARS = {
    "javascript": Grammar(
        "javascript", "tree_sitter_javascript", functions=_JS_FUNCTIONS, containers=_JS_CONTAINERS
    ),
    "typescript": Grammar(
        "typescript", "tree_sitter_typescript", "language_typescript", _TS_FUNCTIONS, _TS_CONTAINERS
    ),
    "tsx": Grammar("typescript", "tree_sitter_typescript", "language_tsx", _TS_FUNCTIONS, _TS_CONTAINERS),
    "go": Grammar(
        "go",
        "tree_sitter_go",
        functions=frozenset({"function_declaration", "method_declaration", "method_elem"}),
        containers={"type_spec": "type"},
        error_calls=frozenset({"New", "Errorf", "panic", "Fatal", "Fatalf", "Panic", "Panicf"}),
    ),
    "rust": Grammar(
        "rust",
        "tree_sitter_rust",
        functions=frozenset({"function_item", "function_signature_item"}),
        containers={
            "struct_item": "struct",
            "enum_item": "enum",
            "union_item": "union",
            "trait_item": "trait",
            "mod_item": "module",
        },
        transparent={"impl_item": "type"},
        error_calls=frozenset({"expect", "expect_err"}),
        error_macros=frozenset(
            {"panic", "bail", "anyhow", "unreachable", "todo", "unimplemented", "format_err"}
        ),
    ),
    "java": Grammar(
        "java",
        "tree_sitter_java",
        functions=frozenset({"method_declaration", "constructor_declaration"}),
        containers={
            "class_declaration": "class",
            "interface_declaration": "interface",
            "enum_declaration": "enum",
            "record_declaration": "record",
            "annotation_type_declaration": "interface",
        },
        throws=frozenset({"throw_statement"}),
    ),
    "c": Grammar(
        "c",
        "tree_sitter_c",
        functions=frozenset({"function_definition"}),
        containers={"struct_specifier": "struct", "union_specifier": "union", "enum_specifier": "enum"},
        error_calls=_C_ERRORS,
    ),
    "cpp": Grammar(
        "cpp",
        "tree_sitter_cpp",
        functions=frozenset({"function_definition"}),
        containers={
            "class_specifier": "class",
            "struct_specifier": "struct",
            "union_specifier": "union",
            "enum_specifier": "enum",
            "namespace_definition": "namespace",
        },
        throws=frozenset({"throw_statement"}),
        error_calls=_C_ERRORS,
    ),
}

# Every language tag a file may have, Python's included.
LANGUAGES = ("python", *dict.fromkeys(g.name for g in GRAMMARS.values()))

SUFFIXES = {
    ".js": "javascript",
    ".mjs": "javascript",
    ".cjs": "javascript",
    ".jsx": "javascript",
    ".ts": "typescript",
    ".mts": "typescript",
    ".cts": "typescript",
    ".tsx": "tsx",
    ".go": "go",
    ".rs": "rust",
    ".java": "java",
    ".c": "c",
    ".h": "c",
    ".cc": "cpp",
    ".cpp": "cpp",
    ".cxx": "cpp",
    ".hh": "cpp",
    ".hpp": "cpp",
    ".hxx": "cpp",
}


# A header that uses what only C++ has: C++, not C (``.h`` is both languages' suffix).
_CPP_HEADER = re.compile(
    rb"^\s*(?:namespace\s+\w+\s*\{|class\s+\w+[^;]*\{|template\s*<|(?:public|private|protected)\s*:)", re.M
)


def grammar_for(name: str, data: bytes | None = None) -> Grammar | None:
    """The grammar of a file, by its suffix (and, for a ``.h``, by its text when given)."""
    grammar = GRAMMARS.get(SUFFIXES.get(PurePosixPath(name).suffix, ""))
    if grammar is GRAMMARS["c"] and name.endswith(".h") and data is not None and _CPP_HEADER.search(data):
        return GRAMMARS["cpp"]
    return grammar


# --------------------------------------------------------------------------
# text of nodes

_COMMENT_MARK = re.compile(r"^\s*(?:/\*\*?|\*/|\*(?!/)|///?!?|//)\s?", re.M)
_STRING_TYPES = frozenset(
    {
        "string",
        "template_string",
        "string_literal",
        "interpreted_string_literal",
        "raw_string_literal",
        "concatenated_string",
    }
)
_QUOTES = re.compile(r'^(?:[uUlLrRb8]*#*)?["\'`]|["\'`]#*$')


def _text(node, source: bytes) -> str:
    return source[node.start_byte : node.end_byte].decode("utf-8", "replace")


def _comment_text(raw: str) -> str:
    raw = raw.replace("*/", "")
    return textwrap.dedent(_COMMENT_MARK.sub("", raw)).strip()


def _string_value(node, source: bytes) -> str:
    """A string literal's text without its quotes; ``${x}`` of a template becomes ``{x}``."""
    if node.type == "concatenated_string":
        return "".join(_string_value(c, source) for c in node.named_children if c.type in _STRING_TYPES)
    if node.type == "template_string":
        out = []
        for part in node.children:
            if part.type == "template_substitution":
                out.append("{" + _text(part, source)[2:-1] + "}")
            elif part.type not in ("`",):
                out.append(_text(part, source))
        return "".join(out)
    return _QUOTES.sub("", _text(node, source))


def _first_string(node, source: bytes) -> str | None:
    for child in node.named_children:
        if child.type in _STRING_TYPES:
            return _string_value(child, source)
    return None


def _last_name(text: str) -> str:
    return re.split(r"[.:]+|->", text.strip())[-1]


# --------------------------------------------------------------------------
# the walk


@dataclass
class _Def:
    node: object
    name: str
    kind: str  # "function" or the container's construct
    outer: object  # the node whose preceding comment documents it (an export wrapper, say)


class _Walker(NodeBuilder):
    def __init__(self, grammar: Grammar, rel: str, source: bytes, sha: str, now: int, embedder) -> None:
        super().__init__(rel, sha, now, embedder, grammar.name)
        self.g, self.source = grammar, source
        name = PurePosixPath(rel).name.lower()
        self.is_test_file = "test" in name or "spec" in name

    def text(self, node) -> str:
        return _text(node, self.source)

    # -- what a node is
    def name_of(self, node) -> str | None:
        name = node.child_by_field_name("name")
        if name is None and node.type in ("function_definition", "type_definition"):
            return self._declarator_name(node.child_by_field_name("declarator"))
        if name is None and node.type == "type_spec":
            return None
        return self.text(name) if name is not None else None

    def _declarator_name(self, decl) -> str | None:
        while decl is not None:
            if decl.type in (
                "identifier",
                "field_identifier",
                "type_identifier",
                "destructor_name",
                "operator_name",
            ):
                return self.text(decl)
            if decl.type == "qualified_identifier":
                return self.text(decl).replace("::", ".")
            decl = decl.child_by_field_name("declarator") or (
                decl.named_children[0] if decl.named_children else None
            )
        return None

    def definition(self, node, outer) -> _Def | None:
        t = node.type
        if t in self.g.functions:
            name = self.name_of(node)
            return _Def(node, name, "function", outer) if name else None
        if t in self.g.containers:
            if t in ("struct_specifier", "union_specifier", "enum_specifier", "class_specifier"):
                if node.child_by_field_name("body") is None:
                    return None  # a use of the type, not its definition
            name = self.name_of(node)
            construct = self.g.containers[t]
            if t == "type_spec":  # Go: struct, interface or another type
                kind = node.child_by_field_name("type")
                construct = {"struct_type": "struct", "interface_type": "interface"}.get(
                    kind.type if kind is not None else "", "type"
                )
            return _Def(node, name, construct, outer) if name else None
        if t == "type_definition":  # C: typedef struct { ... } Name;
            kind = node.child_by_field_name("type")
            if kind is not None and kind.child_by_field_name("body") is not None:
                name = self._declarator_name(node.child_by_field_name("declarator"))
                return _Def(node, name, self.g.containers.get(kind.type, "type"), outer) if name else None
        if t in ("variable_declarator", "pair", "assignment_expression", "public_field_definition"):
            # JavaScript and TypeScript: a function given a name by what it is assigned to
            value = node.child_by_field_name("value") or node.child_by_field_name("right")
            target = (
                node.child_by_field_name("name")
                or node.child_by_field_name("key")
                or node.child_by_field_name("left")
                or node.child_by_field_name("property")
            )
            if value is not None and target is not None and value.type in _JS_FUNCTION_VALUES:
                return _Def(value, _last_name(self.text(target)), "function", outer)
        return None

    # -- docs and signatures
    def doc_of(self, node) -> str:
        """The comments just above ``node`` (attributes and decorators between them skipped).

        A doc comment (``/** ... */``, Rust's ``///``, any comment in Go) is
        its definition's across one blank line too, as JSDoc, Javadoc, rustdoc
        and Doxygen blocks are often written, unless it opens the file (the
        file's own documentation, or a licence).
        """
        lines = []
        prev, row = node.prev_sibling, node.start_point[0]
        while prev is not None and (
            _end_row(prev) >= row - 1 or (not lines and self._doc_across_a_blank_line(prev, row))
        ):
            if "comment" in prev.type:
                text = self.text(prev)
                if text.startswith(("//!", "/*!")):  # the file's own documentation, not the item's
                    break
                lines.append(text)
            elif prev.type not in ("attribute_item", "decorator", "annotation", "marker_annotation"):
                break
            prev, row = prev.prev_sibling, prev.start_point[0]
        return _comment_text("\n".join(reversed(lines)))

    def _doc_across_a_blank_line(self, comment, row: int) -> bool:
        if "comment" not in comment.type or _end_row(comment) != row - 2:
            return False
        if comment.prev_sibling is None and comment.parent is not None and comment.parent.parent is None:
            return False  # the file's first comment
        text = self.text(comment)
        if self.g.name == "go":
            return True
        if self.g.name == "rust" and text.startswith("///") and not text.startswith("////"):
            return True
        return text.startswith("/**") and not text.startswith("/**/")

    def signature_of(self, node) -> str:
        body = node.child_by_field_name("body")
        end = body.start_byte if body is not None else node.end_byte
        head = self.source[node.start_byte : end].decode("utf-8", "replace")
        return " ".join(head.split())[:400]

    def errors_in(self, node) -> list[str]:
        """``Name: message`` of every literal error message under node, in source order."""
        found = []
        stack = [node]
        while stack:
            n = stack.pop()
            msg = self._error(n)
            if msg is not None:
                name, text = msg
                text = " ".join(text.replace("\\n", " ").replace("\\t", " ").split())
                if len(text.strip()) >= 3:
                    found.append((n.start_byte, f"{name}: {text}"[:200]))
            if n.type not in _DATA:
                stack.extend(reversed(n.named_children))
        return [text for _, text in sorted(found)]

    def _error(self, n) -> tuple[str, str] | None:
        t = n.type
        if t in ("new_expression", "object_creation_expression"):
            ctor = n.child_by_field_name("constructor") or n.child_by_field_name("type")
            args = n.child_by_field_name("arguments")
            if ctor is not None and args is not None:
                name = _last_name(self.text(ctor))
                if not name.endswith(("Error", "Exception")):
                    return None
                msg = _first_string(args, self.source)
                return (name, msg) if msg is not None else None
        elif t == "throw_statement" and self.g.throws:
            call = next((c for c in n.named_children if c.type == "call_expression"), None)
            if call is not None:  # C++: throw std::runtime_error("...")
                args = call.child_by_field_name("arguments")
                msg = _first_string(args, self.source) if args is not None else None
                if msg is not None:
                    return _last_name(self.text(call.child_by_field_name("function"))), msg
        elif t in ("call_expression", "method_invocation") and self.g.error_calls:
            fn = n.child_by_field_name("function") or n.child_by_field_name("name")
            args = n.child_by_field_name("arguments")
            if fn is None or args is None:
                return None
            name = _last_name(self.text(fn))
            if name == "fprintf" and args.named_children and self.text(args.named_children[0]) == "stderr":
                msg = _first_string(args, self.source)
                return ("fprintf", msg) if msg is not None else None
            if name in self.g.error_calls:
                if name == "New" and not self.text(fn).startswith("errors."):
                    return None
                msg = _first_string(args, self.source)
                label = self.text(fn) if self.g.name == "go" else name  # fmt.Errorf, log.Fatalf
                return (label, msg) if msg is not None else None
        elif t == "macro_invocation" and self.g.error_macros:
            name = self.text(n.child_by_field_name("macro"))
            if name in self.g.error_macros:
                tokens = next((c for c in n.named_children if c.type == "token_tree"), None)
                msg = _first_string(tokens, self.source) if tokens is not None else None
                return (name, msg) if msg is not None else None
        return None

    # -- calls and imports
    def dotted(self, node) -> str:
        """A callee or a path as a dotted name (``a.b.c``, ``Vec.new``, ``this.run``, ``?.len``)."""
        t = node.type
        if t in _NAME_TYPES:
            return self.text(node)
        if t in ("generic_function", "template_function"):  # f::<T>(), f<T>()
            inner = node.child_by_field_name("function") or node.child_by_field_name("name")
            return self.dotted(inner) if inner is not None else "?"
        name = next((c for f in _MEMBER_FIELDS if (c := node.child_by_field_name(f)) is not None), None)
        if name is not None and name.type in ("template_function", "generic_function"):  # A::f<T>
            name = name.child_by_field_name("name") or name.child_by_field_name("function")
        if name is None or name.type not in _NAME_TYPES:
            return "?"
        owner = next((c for f in _OWNER_FIELDS if (c := node.child_by_field_name(f)) is not None), None)
        return self.text(name) if owner is None else f"{self.dotted(owner)}.{self.text(name)}"

    def _callee(self, n) -> str | None:
        t = n.type
        if t == "call_expression":
            fn = n.child_by_field_name("function")
            return self.dotted(fn) if fn is not None else None
        if t == "method_invocation":  # Java: object.name(...)
            name, owner = n.child_by_field_name("name"), n.child_by_field_name("object")
            return self.text(name) if owner is None else f"{self.dotted(owner)}.{self.text(name)}"
        if t in ("new_expression", "object_creation_expression"):  # a class's constructor
            ctor = n.child_by_field_name("constructor") or n.child_by_field_name("type")
            return re.sub(r"<.*", "", self.dotted(ctor)) if ctor is not None else None
        return None

    def calls_in(self, nodes, node_id: str) -> None:
        """The calls under ``nodes``, as references of the node ``node_id``."""
        stack = list(nodes)
        while stack:
            n = stack.pop()
            callee = self._callee(n)
            if callee is not None and callee != "?":
                self.refer(node_id, CALL, callee, n.start_point[0] + 1)
            if n.type not in _STRING_TYPES:
                stack.extend(n.named_children)

    def imports_in(self, root, node_id: str) -> None:
        """The file's imports (outside function bodies), as references of its module node."""
        stack = [root]
        while stack:
            n = stack.pop()
            line = n.start_point[0] + 1
            for spec, name in self._imported(n):
                self.refer(node_id, IMPORT, spec, line)
                if name:
                    self.bind(name, spec)
            if n.type not in _FUNCTION_BODIES and n.type not in _DATA:
                stack.extend(n.named_children)

    def _imported(self, n) -> list[tuple[str, str]]:
        """(spec, name it binds or "") of an import statement; [] for any other node."""
        t, lang = n.type, self.g.name
        if t == "import_statement" and lang in ("javascript", "typescript"):
            source = n.child_by_field_name("source")
            if source is None:
                return []
            path = _string_value(source, self.source)
            return self._js_bindings(
                path, next((c for c in n.named_children if c.type == "import_clause"), None)
            )
        if t == "call_expression" and lang in ("javascript", "typescript"):  # require("path")
            fn, args = n.child_by_field_name("function"), n.child_by_field_name("arguments")
            path = _first_string(args, self.source) if args is not None else None
            if fn is None or self.text(fn) != "require" or path is None:
                return []
            target = n.parent.child_by_field_name("name") if n.parent.type == "variable_declarator" else None
            return self._js_bindings(path, target)
        if t == "import_spec" and lang == "go":
            path = n.child_by_field_name("path")
            if path is None:
                return []
            spec = _string_value(path, self.source)
            name = n.child_by_field_name("name")
            bound = self.text(name) if name is not None else spec.rsplit("/", 1)[-1]
            return [(f"go:{spec}", "" if bound in ("_", ".") else bound)]
        if t == "import_declaration" and lang == "java":
            path = re.sub(r"^import\s+(?:static\s+)?|[\s;]", "", self.text(n))
            return [(f"java:{path}", "" if path.endswith("*") else path.rsplit(".", 1)[-1])]
        if t == "use_declaration" and lang == "rust":
            arg = n.child_by_field_name("argument")
            return (
                [(f"rust:{path}", name) for path, name in self._rust_uses(arg, "")] if arg is not None else []
            )
        if t == "preproc_include":
            path = n.child_by_field_name("path")
            return [(f"c:{self.text(path).strip(chr(34))}", "")] if path is not None else []
        return []

    def _js_bindings(self, path: str, clause) -> list[tuple[str, str]]:
        """What an import clause or a require's target binds: the module, or names of it."""
        if clause is None:
            return [(f"js:{path}", "")]
        if clause.type == "identifier":
            return [(f"js:{path}", self.text(clause))]
        out = []
        stack = [clause]
        while stack:
            c = stack.pop()
            if c.type in ("import_specifier", "pair_pattern"):
                name = c.child_by_field_name("name") or c.child_by_field_name("key")
                alias = c.child_by_field_name("alias") or c.child_by_field_name("value") or name
                if name is not None:
                    out.append((f"js:{path}#{self.text(name)}", self.text(alias)))
            elif c.type == "shorthand_property_identifier_pattern":
                out.append((f"js:{path}#{self.text(c)}", self.text(c)))
            elif c.type == "identifier":  # a default import, or the name of a namespace import
                out.append((f"js:{path}", self.text(c)))
            else:
                stack.extend(c.named_children)
        return out or [(f"js:{path}", "")]

    def _rust_uses(self, node, prefix: str) -> Iterator[tuple[str, str]]:
        """The paths of a ``use`` tree, with the name each binds (``a::b::{c, d as e}``)."""
        t = node.type
        join = prefix + "::" if prefix else ""
        if t == "use_as_clause":
            path, alias = node.child_by_field_name("path"), node.child_by_field_name("alias")
            if path is not None:
                yield join + self.text(path), self.text(alias) if alias is not None else ""
        elif t == "scoped_use_list":
            path, inner = node.child_by_field_name("path"), node.child_by_field_name("list")
            base = join + self.text(path) if path is not None else prefix
            if inner is not None:
                yield from self._rust_uses(inner, base)
        elif t == "use_list":
            for c in node.named_children:
                yield from self._rust_uses(c, prefix)
        elif t == "use_wildcard":
            yield join + self.text(node).removesuffix("::*").removesuffix("*"), ""
        elif t in ("scoped_identifier", "identifier", "crate", "self", "super"):
            text = join + self.text(node)
            yield (
                text,
                "" if text.rsplit("::", 1)[-1] in ("self", "crate", "super") else text.rsplit("::", 1)[-1],
            )

    # -- the walk
    def definitions(self, node, outer=None) -> Iterator[_Def | tuple[object, str]]:
        """Definitions directly under node, and transparent containers (node, type name)."""
        for child in node.named_children:
            d = self.definition(child, child if outer is None else outer)
            if d is not None:
                yield d
            elif child.type in self.g.transparent:
                type_node = child.child_by_field_name(self.g.transparent[child.type])
                if type_node is not None:
                    yield (child, re.sub(r"<.*", "", self.text(type_node)).strip())
            elif (
                "comment" not in child.type and child.type not in _FUNCTION_BODIES and child.type not in _DATA
            ):
                wrapper = child.type in _WRAPPERS
                yield from self.definitions(child, child if wrapper and outer is None else outer)

    def run(self) -> FileGraph:
        tree = self.g.parser.parse(self.source)
        root = tree.root_node
        defs = list(self.definitions(root))
        top = _outside(root.named_children, defs)
        top_src = "\n".join(self.text(c) for c in top)
        doc = self._file_doc(root, defs)
        # A file that ends with a newline ends at column 0 of the line after its last.
        module = self.module_node(doc, top_src, root.end_point[0] + (root.end_point[1] > 0))
        self.error_cues([m for c in top for m in self.errors_in(c)], module.id)
        self.calls_in(top, module.id)
        self.imports_in(root, module.id)
        self._add(defs, module, prefix="", in_container=False, types={})
        return self.graph

    def _file_doc(self, root, defs) -> str:
        """The file's leading comment, unless it is the comment of the definition right below it."""
        children = root.named_children
        if not children or "comment" not in children[0].type:
            return ""
        first, i = children[0], 1
        while i < len(children) and children[i].type in ("attribute_item", "decorator", "annotation"):
            i += 1
        following = children[i] if i < len(children) else None
        outers = {(d.outer if isinstance(d, _Def) else d[0]).start_byte for d in defs}
        if following is not None and following.start_byte in outers:
            if following.start_point[0] <= first.end_point[0] + 1:
                return ""
        return _comment_text(self.text(first))

    def _add(self, defs, parent, prefix: str, in_container: bool, types: dict) -> None:
        for d in defs:
            if isinstance(d, tuple):  # impl Type { ... }: methods of Type
                node, type_name = d
                body = node.child_by_field_name("body")
                owner = types.get(type_name, parent)
                inner = list(self.definitions(body)) if body is not None else []
                self._add(inner, owner, f"{type_name}.", True, types)
                continue
            node, name = d.node, d.name
            receiver = self._receiver(node)
            qualname = f"{receiver}.{name}" if receiver else prefix + name
            node_id = self.unique_id(qualname)
            if d.kind == "function":
                is_test = self.is_test_file and name.lower().startswith("test")
                kind = ostrel.CONTENT_KIND_TEST if is_test else ostrel.CONTENT_KIND_FUNCTION
                construct = "test" if is_test else ("method" if in_container or receiver else "function")
            else:
                kind, construct = ostrel.CONTENT_KIND_CLASS, d.kind
            # A method defined outside its type (Go's receiver, C++'s A::f)
            # belongs to that type's node when this file defines it.
            owner = types.get(qualname.rsplit(".", 1)[0], parent) if "." in qualname else parent
            n = self.content(
                node_id,
                kind,
                qualname,
                self.signature_of(node),
                self.doc_of(d.outer),
                textwrap.dedent(" " * node.start_point[1] + self.text(node)),
                construct,
                owner,
                lines=(d.outer.start_point[0] + 1, node.end_point[0] + 1),
            )
            self.part_of(node_id, owner.id)
            self.name_cue(name.rsplit(".", 1)[-1], node_id)
            if d.kind == "function":
                self.error_cues(self.errors_in(node), node_id)
                self.calls_in([node], node_id)
            else:
                types.setdefault(qualname, n)
                body = node.child_by_field_name("body") or node.child_by_field_name("type")
                inner = list(self.definitions(body)) if body is not None else []
                own = _outside(body.named_children, inner) if body is not None else []
                self.error_cues([m for c in own for m in self.errors_in(c)], node_id)
                self.calls_in(own, node_id)
                self._add(inner, n, qualname + ".", True, types)

    def _receiver(self, node) -> str | None:
        """Go: the type a method is declared on (``func (s *Server) Serve`` -> Server)."""
        if node.type != "method_declaration" or self.g.name != "go":
            return None
        receiver = node.child_by_field_name("receiver")
        if receiver is None:
            return None
        names = re.findall(r"[A-Za-z_]\w*", self.text(receiver))
        return names[-1] if names else None


# Syntax that holds a function's statements: definitions in there are part
# of the function, not nodes of their own (as in Python).
_FUNCTION_BODIES = frozenset({"statement_block", "block", "compound_statement", "constructor_body"})
# Data written out in the source (tables of generated code run to megabytes):
# no definition and no error message is in there, so the walks skip it.
_DATA = (
    frozenset(
        {
            "composite_literal",
            "literal_value",
            "initializer_list",
            "array",
            "array_expression",
            "array_initializer",
        }
    )
    | _STRING_TYPES
)
# Syntax that wraps a definition without being one: its comment documents the
# definition (JavaScript's ``res.status = function status(code) {...}`` is an
# expression statement).
_WRAPPERS = frozenset(
    {
        "export_statement",
        "expression_statement",
        "template_declaration",
        "lexical_declaration",
        "variable_declaration",
        "declaration",
        "type_declaration",
    }
)
# Syntax of a name in a callee, and the fields that hold a member's name and its owner
# (``a.b`` in JavaScript, Go, Rust, C and Java; ``A::b`` in Rust and C++).
_NAME_TYPES = frozenset(
    "identifier field_identifier property_identifier type_identifier namespace_identifier "
    "package_identifier private_property_identifier this self super crate".split()
)
_MEMBER_FIELDS = ("property", "field", "name")
_OWNER_FIELDS = ("object", "operand", "value", "argument", "path", "scope")
_JS_FUNCTION_VALUES = frozenset({"arrow_function", "function_expression", "function", "generator_function"})


def _end_row(node) -> int:
    """The last line of a node; a line comment's node may end at column 0 of the next line (its newline)."""
    return node.end_point[0] - (node.end_point[1] == 0)


def _outside(nodes, defs) -> list:
    """The nodes (not comments) that hold none of the definitions: the code around them."""
    starts = sorted((d.outer if isinstance(d, _Def) else d[0]).start_byte for d in defs)
    out = []
    for c in nodes:
        i = bisect.bisect_left(starts, c.start_byte)
        if "comment" not in c.type and not (i < len(starts) and starts[i] < c.end_byte):
            out.append(c)
    return out


def decode_text(rel: str, data: bytes) -> bytes:
    """The file's bytes when they are source text, else NotSourceError saying why."""
    if len(data) > MAX_FILE_BYTES:
        raise NotSourceError(f"larger than {MAX_FILE_BYTES >> 20} MiB: generated, not indexed")
    if b"\0" in data:
        raise NotSourceError("binary file (NUL bytes)")
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise NotSourceError(f"not UTF-8 text: {exc.reason} at byte {exc.start}") from None
    return data.removeprefix(b"\xef\xbb\xbf")


def extract_with_grammar(rel: str, data: bytes, sha: str, now: int, embedder) -> FileGraph:
    """Parses one file of a tree-sitter language into its nodes and edges (without embeddings)."""
    grammar = grammar_for(rel, data)
    if grammar is None:
        raise NotSourceError(f"no grammar for {rel}")
    return _Walker(grammar, rel, decode_text(rel, data), sha, now, embedder).run()


LANGUAGE_FILE_ERRORS = (NotSourceError, RecursionError)
