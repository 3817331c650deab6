"""The rest of a repository: its documentation by section and the keys of its configuration.

* Markdown (``.md``, ``.markdown``, ``.mdx``) and the README, changelog and
  similar files of a project whatever their suffix (``README``,
  ``CHANGES.rst``, ``NEWS.txt`` ...): a module node for the file (the text
  before its first heading as docstring) and a ``section`` content node per
  heading (``#`` headings and underlined ones, as Markdown's setext and
  reStructuredText write them), named by the heading, with the section's
  prose as docstring and its code blocks as body, part of the section it
  is under;
* Makefiles: a ``target`` content node per rule's target (the comment
  above it as docstring, its recipe as body) and a ``setting`` per variable;
* configuration (TOML, YAML, JSON, ``go.mod``; ``package.json``,
  ``pyproject.toml``, ``Cargo.toml`` among them): a ``setting`` content node
  per key down to MAX_DEPTH levels (``tool.ruff.line-length``; a go.mod's
  ``module``, ``go`` and each ``require``), its value as body, part of the
  key that holds it. At most MAX_KEYS keys a file.

Lock files (``package-lock.json``, ``pnpm-lock.yaml`` ...) say which versions
were resolved, not how the project is set up: they are not read, and the
run's summary counts them. A configuration file over MAX_CONFIG_BYTES is
data, not configuration, and is reported as failed.
"""

from __future__ import annotations

import functools
import json
import re
import tomllib
from collections.abc import Iterator
from pathlib import PurePosixPath

import _ostrel as ostrel

from .filegraph import FileGraph, NodeBuilder
from .languages import NotSourceError, decode_text

# The tool's own content kinds beside the store's (a kind is any int of 0..255).
CONTENT_KIND_SECTION = 5
CONTENT_KIND_SETTING = 6

MAX_DEPTH = 3  # levels of keys that become nodes: tool.ruff.line-length
MAX_KEYS = 200  # setting nodes of one file
MAX_CONFIG_BYTES = 256 << 10
MAX_SECTION_TEXT = 8000  # characters of a section's prose and of its code kept
MAX_VALUE_TEXT = 2000  # characters of a setting's value kept

MARKDOWN_SUFFIXES = frozenset({".md", ".markdown", ".mdx"})
# The files that document a project whatever their suffix (``README``, ``CHANGES.rst``).
PROJECT_DOCS = frozenset(
    "readme changelog changes history news contributing authors security upgrading migrating".split()
)
LOCK_FILES = frozenset(
    {"package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml", "composer.lock", "flake.lock"}
)
_CONFIG_SUFFIXES = {".toml": "toml", ".yaml": "yaml", ".yml": "yaml", ".json": "json"}


def document_language(name: str) -> str | None:
    """``markdown``, ``toml``, ``yaml``, ``json``, ``go.mod`` or ``make`` for a file this module
    reads, else None."""
    lower = name.lower()
    if lower in LOCK_FILES:
        return None
    if lower == "go.mod":
        return "go.mod"
    if lower in ("makefile", "gnumakefile") or lower.endswith(".mk"):
        return "make"
    path = PurePosixPath(lower)
    if path.suffix in MARKDOWN_SUFFIXES:
        return "markdown"
    if path.suffix in _CONFIG_SUFFIXES:
        return _CONFIG_SUFFIXES[path.suffix]
    stem = lower.split(".", 1)[0]
    if stem in PROJECT_DOCS and path.suffix in ("", ".txt", ".rst", ".adoc"):
        return "markdown"
    return None


def not_read_reason(name: str) -> str:
    """Why a file of no language is not read, in the words of the run's summary."""
    lower = name.lower()
    if lower in LOCK_FILES or lower.endswith((".lock", ".sum")):
        return "lock files"
    suffix = PurePosixPath(lower).suffix
    return f"no reader for {suffix}" if suffix else "no reader for files without a suffix"


def _text(rel: str, data: bytes, limit: int | None = None) -> str:
    if limit is not None and len(data) > limit:
        raise NotSourceError(f"larger than {limit >> 10} KiB: data, not configuration")
    return decode_text(rel, data).decode("utf-8")


# --------------------------------------------------------------------------
# documents by section

_ATX = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.+?)[ \t#]*$")
_UNDERLINE = re.compile(r"^(=+|-+|~+|\^+|\*+|\++|#+)[ \t]*$")
_FENCE = re.compile(r"^ {0,3}(```|~~~)")
_UNDERLINE_LEVELS = "=-~^*+#"  # the order reStructuredText documents tend to use


def _sections(lines: list[str]) -> Iterator[tuple[int, str, int, int]]:
    """(level, title, line index of the heading, line index where its text starts), in order."""
    fenced = False
    for i, line in enumerate(lines):
        if _FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        if m := _ATX.match(line):
            yield len(m.group(1)), m.group(2).strip(), i, i + 1
        elif (
            i > 0
            and (m := _UNDERLINE.match(line))
            and len(line.strip()) >= 3
            and lines[i - 1].strip()
            and not _UNDERLINE.match(lines[i - 1])
            and not _FENCE.match(lines[i - 1])
        ):
            yield 1 + _UNDERLINE_LEVELS.index(m.group(1)[0]), lines[i - 1].strip(), i - 1, i + 1


def _prose_and_code(lines: list[str]) -> tuple[str, str]:
    prose, code, fenced = [], [], False
    for line in lines:
        if _FENCE.match(line):
            fenced = not fenced
        elif fenced:
            code.append(line)
        elif not _UNDERLINE.match(line) or not line.strip():
            prose.append(line)
    return "\n".join(prose).strip()[:MAX_SECTION_TEXT], "\n".join(code).strip()[:MAX_SECTION_TEXT]


def extract_document(rel: str, data: bytes, sha: str, now: int, embedder) -> FileGraph:
    """A documentation file: its module node and a section node per heading."""
    lines = _text(rel, data).splitlines()
    b = NodeBuilder(rel, sha, now, embedder, "markdown")
    found = list(_sections(lines))
    intro_end = found[0][2] if found else len(lines)
    intro, intro_code = _prose_and_code(lines[:intro_end])
    if not intro and found:
        intro = found[0][1]  # the document's title says what it is about
    module = b.module_node(intro, intro_code, max(1, len(lines)))
    open_sections: list[
        tuple[int, str, ostrel.NodeData]
    ] = []  # (level, qualname, node) of the headings above
    for index, (level, title, at, start) in enumerate(found):
        end = found[index + 1][2] if index + 1 < len(found) else len(lines)
        while open_sections and open_sections[-1][0] >= level:
            open_sections.pop()
        parent = open_sections[-1][2] if open_sections else module
        qualname = f"{open_sections[-1][1]} > {title}" if open_sections else title
        prose, code = _prose_and_code(lines[start:end])
        node_id = b.unique_id(qualname)
        n = b.content(
            node_id,
            CONTENT_KIND_SECTION,
            title,
            lines[at].strip(),
            prose,
            code,
            "section",
            parent,
            lines=(at + 1, max(at + 1, end)),
        )
        b.part_of(node_id, parent.id)
        open_sections.append((level, qualname, n))
    return b.graph


# --------------------------------------------------------------------------
# configuration by key


def _short(value) -> str:
    if isinstance(value, str):
        return value[:MAX_VALUE_TEXT]
    try:
        return json.dumps(value, ensure_ascii=False, default=str)[:MAX_VALUE_TEXT]
    except (TypeError, ValueError):
        return str(value)[:MAX_VALUE_TEXT]


class _Lines:
    """Finds the line a key is written on, searching forward from its parent's."""

    def __init__(self, text: str, pattern) -> None:
        self.text, self.pattern = text, pattern
        self.starts = [0] + [m.end() for m in re.finditer("\n", text)]

    def find(self, key: str, after: int) -> int:
        """The offset of the key after offset ``after`` (``after`` itself when not found)."""
        m = re.compile(self.pattern(re.escape(key)), re.M).search(self.text, after)
        return m.start() if m else after

    def line(self, offset: int) -> int:
        lo, hi = 0, len(self.starts)
        while lo + 1 < hi:
            mid = (lo + hi) // 2
            if self.starts[mid] <= offset:
                lo = mid
            else:
                hi = mid
        return lo + 1


_KEY_PATTERNS = {
    "json": lambda key: rf'"{key}"\s*:',
    "yaml": lambda key: rf"^[ \t-]*[\"']?{key}[\"']?[ \t]*:",
    "go.mod": lambda key: (
        rf"^[ \t]*(?:(?:require|replace|exclude|retract|tool|godebug)[ \t]+)?{key}(?:[ \t]|$)"
    ),
    "toml": lambda key: (
        rf"^[ \t]*(?:\[+[ \t]*(?:[^\]\n]*\.)?[\"']?{key}[\"']?[ \t]*[.\]]|[\"']?{key}[\"']?[ \t]*[=.])"
    ),
}


def _settings(b: NodeBuilder, language: str, text: str, value, module: ostrel.NodeData) -> None:
    finder = _Lines(text, _KEY_PATTERNS[language])
    count = 0
    stack = [(value, "", module, 0)]  # (mapping, its dotted path, its node, its offset)
    while stack:
        mapping, path, parent, offset = stack.pop(0)
        for key, inner in mapping.items():
            if count >= MAX_KEYS:
                return
            count += 1
            key = str(key)
            qualname = f"{path}.{key}" if path else key
            at = finder.find(key, offset)
            line = finder.line(at)
            is_table = isinstance(inner, dict)
            signature = (
                f"{qualname}: table of {len(inner)} keys" if is_table else f"{qualname} = {_short(inner)}"
            )
            node_id = b.unique_id(qualname)
            n = b.content(
                node_id,
                CONTENT_KIND_SETTING,
                qualname,
                signature[:400],
                "",
                _short(inner),
                "setting",
                parent,
                lines=(line, line),
            )
            b.part_of(node_id, parent.id)
            if is_table and qualname.count(".") + 1 < MAX_DEPTH:
                stack.append((inner, qualname, n, at))


def _json_value(text: str):
    try:
        return json.loads(text)
    except json.JSONDecodeError as first:
        # tsconfig.json and the like allow comments and trailing commas.
        relaxed = re.sub(
            r'("(?:[^"\\]|\\.)*")|//[^\n]*|/\*.*?\*/', lambda m: m.group(1) or "", text, flags=re.S
        )
        relaxed = re.sub(r",(\s*[}\]])", r"\1", relaxed)
        try:
            return json.loads(relaxed)
        except json.JSONDecodeError:
            raise NotSourceError(f"not valid JSON: {first.msg} at line {first.lineno}") from None


@functools.cache
def _yaml_loader():
    """YAML's safe loader with YAML 1.2's booleans: ``on:`` (a GitHub workflow's) stays a key."""
    import yaml

    class Loader(yaml.SafeLoader):
        pass

    Loader.yaml_implicit_resolvers = {
        first: [(tag, regexp) for tag, regexp in resolvers if tag != "tag:yaml.org,2002:bool"]
        for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()
    }
    Loader.add_implicit_resolver(
        "tag:yaml.org,2002:bool", re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"), list("tTfF")
    )
    return Loader


def _yaml_value(text: str):
    import yaml

    try:
        documents = [d for d in yaml.load_all(text, Loader=_yaml_loader()) if d is not None]
    except yaml.YAMLError as exc:
        raise NotSourceError(f"not valid YAML: {' '.join(str(exc).split())[:200]}") from None
    if len(documents) == 1:
        return documents[0]
    merged: dict = {}  # several documents (a Kubernetes manifest): their keys together
    for d in documents:
        if isinstance(d, dict):
            for k, v in d.items():
                merged.setdefault(k, v)
    return merged


_GO_MOD_LINE = re.compile(r"^\s*(module|go|toolchain|require|replace|exclude|retract|godebug|tool)\b\s*(.*)$")


def _go_mod_value(text: str) -> dict:
    """A go.mod as keys: ``module``, ``go``, ``require.<module path>`` ... with their values."""
    out: dict = {}
    block = None
    for raw in text.splitlines():
        line = raw.split("//", 1)[0].strip()
        if not line:
            continue
        if block is not None:
            if line == ")":
                block = None
            else:
                name, _, rest = line.partition(" ")
                out.setdefault(block, {})[name] = rest.strip()
            continue
        m = _GO_MOD_LINE.match(line)
        if m is None:
            continue
        directive, rest = m.groups()
        if rest == "(":
            block = directive
        elif directive in ("module", "go", "toolchain"):
            out[directive] = rest
        else:
            name, _, version = rest.partition(" ")
            out.setdefault(directive, {})[name] = version.strip()
    return out


def extract_config(rel: str, data: bytes, sha: str, now: int, embedder) -> FileGraph:
    """A configuration file: its module node and a setting node per key."""
    language = document_language(PurePosixPath(rel).name)
    text = _text(rel, data, MAX_CONFIG_BYTES)
    if language == "toml":
        try:
            value = tomllib.loads(text)
        except tomllib.TOMLDecodeError as exc:
            raise NotSourceError(f"not valid TOML: {exc}") from None
    elif language == "yaml":
        value = _yaml_value(text)
    elif language == "json":
        value = _json_value(text)
    else:
        value = _go_mod_value(text)
    b = NodeBuilder(rel, sha, now, embedder, language)
    summary = f"{language} settings: " + ", ".join(map(str, value)) if isinstance(value, dict) else ""
    module = b.module_node(
        summary[:400], "" if isinstance(value, dict) else _short(value), text.count("\n") + 1
    )
    if isinstance(value, dict):
        _settings(b, language, text, value, module)
    return b.graph


# --------------------------------------------------------------------------
# Makefiles by target and variable

_MAKE_VARIABLE = re.compile(
    r"^(?:(?:export|override)\s+)?([A-Za-z_][\w.-]*)\s*(?:::?=|:::=|\?=|\+=|!=|=)\s*(.*)$"
)
_MAKE_RULE = re.compile(r"^([^\s:#=][^:#=]*?)\s*::?(?!=)\s*(.*)$")


def _make_lines(text: str) -> list[tuple[int, int, str]]:
    """(first and last line number, logical line): lines continued by a backslash joined."""
    out: list[tuple[int, int, str]] = []
    pending, start, number = "", 0, 0
    for number, line in enumerate(text.splitlines(), 1):
        if not pending:
            start = number
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        out.append((start, number, pending + line))
        pending = ""
    if pending:
        out.append((start, number, pending))
    return out


def extract_makefile(rel: str, data: bytes, sha: str, now: int, embedder) -> FileGraph:
    """A Makefile: its module node (its leading comment as docstring), a ``target`` setting per
    rule's target (the comment above as docstring, the recipe as body) and a setting per
    variable. Computed targets (``$(DIR)/x``) and special ones (``.PHONY``) are left out."""
    lines = _make_lines(_text(rel, data, MAX_CONFIG_BYTES))
    b = NodeBuilder(rel, sha, now, embedder, "make")
    head = []
    for _, _, line in lines:
        if not line.startswith("#"):
            break
        head.append(line.lstrip("#").strip())
    module = b.module_node("\n".join(head).strip(), "", max(1, lines[-1][1] if lines else 1))
    comments: list[str] = []
    seen: set[str] = set()

    def add(name: str, signature: str, doc: str, body: str, construct: str, where: tuple[int, int]) -> None:
        if name not in seen and len(seen) < MAX_KEYS:
            seen.add(name)
            node_id = b.unique_id(name)
            b.content(
                node_id,
                CONTENT_KIND_SETTING,
                name,
                signature[:400],
                doc,
                body[:MAX_VALUE_TEXT],
                construct,
                module,
                lines=where,
            )
            b.part_of(node_id, module.id)

    i = len(head)  # the leading comment is the file's
    while i < len(lines):
        number, end, line = lines[i]
        i += 1
        if line.startswith("#"):
            comments.append(line.lstrip("#").strip())
            continue
        doc, comments = "\n".join(comments).strip(), []
        if not line.strip() or line.startswith("\t"):
            continue
        if m := _MAKE_VARIABLE.match(line):
            add(m.group(1), line.strip(), doc, m.group(2).strip(), "setting", (number, end))
        elif m := _MAKE_RULE.match(line):
            recipe = []
            while i < len(lines) and (lines[i][2].startswith("\t") or not lines[i][2].strip()):
                recipe.append(lines[i][2].strip())
                i += 1
            while recipe and not recipe[-1]:  # the blank lines after it are not its
                recipe.pop()
                i -= 1
            last = lines[i - 1][1] if recipe else end
            for name in m.group(1).split():
                if not name.startswith(".") and "$" not in name:
                    add(name, line.strip(), doc, "\n".join(r for r in recipe if r), "target", (number, last))
    return b.graph


def extract_repository_file(rel: str, data: bytes, sha: str, now: int, embedder) -> FileGraph:
    language = document_language(PurePosixPath(rel).name)
    if language == "markdown":
        return extract_document(rel, data, sha, now, embedder)
    if language == "make":
        return extract_makefile(rel, data, sha, now, embedder)
    return extract_config(rel, data, sha, now, embedder)


DOCUMENT_FILE_ERRORS = (NotSourceError, RecursionError)
