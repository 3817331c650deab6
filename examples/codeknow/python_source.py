"""Python files: content and cue nodes from the standard library's parser (``ast``).

Source is decoded as the interpreter reads it (a BOM or a ``# -*- coding: ...
-*-`` declaration, else UTF-8); warnings the parser emits about the parsed
code are not shown.
"""

from __future__ import annotations

import ast
import io
import textwrap
import tokenize
import warnings
from collections.abc import Iterable, Iterator
from pathlib import PurePosixPath

import _ostrel as ostrel

from .filegraph import FileGraph, NodeBuilder
from .ids import CALL, IMPORT, INSTANCE

# Errors that make one file unusable, as opposed to errors of the run.
PYTHON_FILE_ERRORS = (SyntaxError, ValueError, UnicodeError, RecursionError)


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


def _dotted(expr: ast.expr) -> str | None:
    """A callee as a dotted name: ``os.path.join``, ``self.parse``, ``super().__init__``, ``?.strip``."""
    if isinstance(expr, ast.Name):
        return expr.id
    if isinstance(expr, ast.Attribute):
        return f"{_dotted(expr.value) or '?'}.{expr.attr}"
    if isinstance(expr, ast.Call) and isinstance(expr.func, ast.Name) and expr.func.id == "super":
        return "super()"
    return None


def _signature(node: ast.AST) -> str:
    decorators = "".join(f"@{ast.unparse(d)}\n" for d in getattr(node, "decorator_list", []))
    if isinstance(node, ast.ClassDef):
        bases = [ast.unparse(b) for b in node.bases] + [ast.unparse(k) for k in node.keywords]
        return f"{decorators}class {node.name}" + (f"({', '.join(bases)})" if bases else "")
    prefix = "async def" if isinstance(node, ast.AsyncFunctionDef) else "def"
    ret = f" -> {ast.unparse(node.returns)}" if node.returns is not None else ""
    return f"{decorators}{prefix} {node.name}({ast.unparse(node.args)}){ret}"


class _Extractor(NodeBuilder):
    def __init__(self, rel: str, source: str, sha: str, now: int, embedder) -> None:
        super().__init__(rel, sha, now, embedder, "python")
        # Line numbers count \n, \r\n and \r only (str.splitlines would also
        # split at form feeds and other separators found in old sources).
        self.lines = source.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        self.is_test_file = PurePosixPath(rel).name.startswith("test")

    def _segment(self, node: ast.AST) -> str:
        return textwrap.dedent("\n".join(self.lines[node.lineno - 1 : node.end_lineno]))

    def _package(self, level: int) -> str:
        """The package a relative import of this level starts from."""
        parts = self.module.split(".")
        if not self.rel.endswith("__init__.py"):
            parts = parts[:-1]
        return ".".join(parts[: max(len(parts) - (level - 1), 0)])

    def _references(self, nodes: Iterable[ast.AST], node_id: str) -> None:
        """The calls and imports under ``nodes``, as references of the node ``node_id``."""
        for top in nodes:
            for n in ast.walk(top):
                if isinstance(n, ast.Call):
                    callee = _dotted(n.func)
                    if callee is not None:
                        self.refer(node_id, CALL, callee, n.lineno)
                elif (
                    isinstance(n, ast.Assign)
                    and len(n.targets) == 1
                    and isinstance(n.targets[0], ast.Name)
                    and isinstance(n.value, ast.Call)
                    and (made := _dotted(n.value.func)) is not None
                    and made.rsplit(".", 1)[-1][:1].isupper()  # a class, by the convention of its name
                ):
                    self.bind(n.targets[0].id, INSTANCE + made)
                elif isinstance(n, ast.Import):
                    for a in n.names:
                        self.refer(node_id, IMPORT, f"py:{a.name}", n.lineno)
                        bound = a.name if a.asname else a.name.split(".", 1)[0]
                        self.bind(a.asname or bound, f"py:{bound}")
                elif isinstance(n, ast.ImportFrom):
                    base = n.module or ""
                    if n.level:
                        base = ".".join(filter(None, [self._package(n.level), base]))
                    for a in n.names:
                        spec = f"py:{base}" if a.name == "*" else f"py:{base}#{a.name}"
                        self.refer(node_id, IMPORT, spec, n.lineno)
                        if a.name != "*":
                            self.bind(a.asname or a.name, spec)

    # -- walk
    def run(self, tree: ast.Module) -> FileGraph:
        top = [s for s in tree.body if not _is_def(s)]
        top_src = "\n".join(self._segment(s) for s in top)
        doc = ast.get_docstring(tree) or ""
        module = self.module_node(doc, top_src, len(self.lines) - (self.lines[-1] == ""))
        self.error_cues(raised_messages(top), module.id)  # module-level code only
        self._references(top, module.id)
        self._defs(tree.body, module, prefix="", in_class=None)
        return self.graph

    def _defs(self, body, parent, prefix, in_class):
        for stmt in body:
            if not _is_def(stmt):
                continue
            qualname = prefix + stmt.name
            node_id = self.unique_id(qualname)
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
            first = min([stmt.lineno] + [d.lineno for d in stmt.decorator_list])
            node = self.content(
                node_id,
                kind,
                qualname,
                _signature(stmt),
                docstring,
                body_src,
                construct,
                parent,
                lines=(first, stmt.end_lineno),
            )
            self.part_of(node_id, parent.id)
            self.name_cue(stmt.name, node_id)
            if isinstance(stmt, ast.ClassDef):
                own = [s for s in stmt.body if not _is_def(s)]
                self.error_cues(raised_messages(own), node_id)
                self._references([*stmt.decorator_list, *stmt.bases, *stmt.keywords, *own], node_id)
                self._defs(stmt.body, node, qualname + ".", in_class=stmt.name)
            else:
                # nested helpers' raises and calls count as this function's
                self.error_cues(raised_messages(stmt.body), node_id)
                self._references([stmt], node_id)


def decode_source(data: bytes) -> str:
    """Source bytes -> text as the interpreter reads them: BOM, coding declaration, else UTF-8."""
    encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)  # SyntaxError if unknown
    return data.decode(encoding)  # "utf-8-sig" when there is a BOM


def extract_python(rel: str, data: bytes, sha: str, now: int, embedder) -> FileGraph:
    """Parses one Python file into its nodes and edges (without embeddings).

    Raises one of PYTHON_FILE_ERRORS for a file that cannot be used: not
    Python (SyntaxError, ValueError, UnicodeError) or nested too deeply for
    the parser (RecursionError).
    """
    source = decode_source(data)
    with warnings.catch_warnings():
        # SyntaxWarning and DeprecationWarning are about the parsed code, not this run.
        warnings.simplefilter("ignore")
        tree = ast.parse(source, filename=rel)
    return _Extractor(rel, source, sha, now, embedder).run(tree)
