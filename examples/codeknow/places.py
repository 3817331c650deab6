"""Where a symbol stands in its file, and lines of an indexed file read back for an agent.

The store's node has no field for line numbers, so the tool keeps them in
the content node's ``text``, which holds the symbol's dotted name: an index
run writes ``<dotted name> @L<first>-<last>`` (``json.decoder.JSONDecoder.decode
@L332-343``), lines counted from 1, from the symbol's first decorator or
attribute (or its export wrapper) to its last line. :func:`lines_of` reads them back; a
node written by an older version of the tool has none (``None``), until its
file is indexed again. Commits keep their subject in ``text`` and have no lines.

:func:`read_lines` returns a range of lines of a file the store indexes,
read from the tree on disk: never more than MAX_READ_LINES lines or
MAX_READ_BYTES bytes, and only a file that resolves inside the tree (a path
with ``..``, an absolute path, or a symbolic link that leads out of the tree
is refused, even when the index run followed that link).
"""

from __future__ import annotations

import os
from pathlib import Path

import _ostrel as ostrel

from .ids import NOT_INDEXED

LINES_MARK = " @L"
MAX_READ_LINES = 400
MAX_READ_BYTES = 64 * 1024
SNIPPET_LINES = 6
SNIPPET_CHARS = 400


def with_lines(dotted: str, lines: tuple[int, int] | None) -> str:
    """The ``text`` of a content node: its dotted name, then where it stands when known."""
    return dotted if lines is None else f"{dotted}{LINES_MARK}{lines[0]}-{lines[1]}"


def split_text(text: str) -> tuple[str, tuple[int, int] | None]:
    """``text`` as written by with_lines -> (dotted name, (first, last) or None)."""
    dotted, mark, where = text.rpartition(LINES_MARK)
    first, dash, last = where.partition("-")
    if not mark or not dash or not first.isdigit() or not last.isdigit():
        return text, None
    return dotted, (int(first), int(last))


def lines_of(n: ostrel.NodeData) -> tuple[int, int] | None:
    """A content node's first and last line in its file, or None (a commit, an older store)."""
    if n.type != ostrel.NODE_TYPE_CONTENT or n.kind == ostrel.CONTENT_KIND_COMMIT:
        return None
    return split_text(n.text)[1]


def dotted_name(n: ostrel.NodeData) -> str:
    return split_text(n.text)[0]


def snippet(n: ostrel.NodeData) -> str:
    """The first lines of a content node's source (a commit: of its message), for a hit."""
    text = n.docstring if n.kind == ostrel.CONTENT_KIND_COMMIT else n.body
    lines = [line.rstrip() for line in text.strip("\n").split("\n") if line.strip()][:SNIPPET_LINES]
    out = "\n".join(lines)
    return out if len(out) <= SNIPPET_CHARS else out[: SNIPPET_CHARS - 3] + "..."


class ReadError(ValueError):
    """A range that cannot be read; the message says why."""


def indexed_path(store: ostrel.Store, root: Path, rel: str) -> Path:
    """The real path of an indexed file of the tree at root; ReadError when it is not one."""
    if not rel or os.path.isabs(rel) or "\\" in rel or ".." in rel.split("/"):
        raise ReadError(f"{rel!r} is not a path relative to the tree")
    rel = rel.removeprefix("./")
    sha = store.indexed_file_sha(rel)
    if sha is None or sha == NOT_INDEXED:
        raise ReadError(f"{rel} is not an indexed file of the store")
    real_root = Path(os.path.realpath(root))
    real = Path(os.path.realpath(root / rel))
    if not real.is_relative_to(real_root):
        raise ReadError(f"{rel} leads outside the tree {root} (a symbolic link): not read")
    return real


def read_lines(
    store: ostrel.Store, root: str | Path, rel: str, start: int = 1, end: int | None = None
) -> dict:
    """Lines start..end (from 1, end included; to the end of the file when None) of an indexed file.

    At most MAX_READ_LINES lines and MAX_READ_BYTES bytes are returned;
    ``truncated`` says the range was cut, ``end`` where it stops.
    """
    if start < 1:
        raise ReadError("start must be at least 1")
    if end is not None and end < start:
        raise ReadError("end must not be before start")
    real = indexed_path(store, Path(root), rel)
    try:
        # O_NOFOLLOW: the checked path itself, not a link put in its place since.
        fd = os.open(real, os.O_RDONLY | os.O_NOFOLLOW)
        with os.fdopen(fd, "rb") as f:
            data = f.read()
    except OSError as exc:
        raise ReadError(f"cannot read {rel}: {exc.strerror or exc}") from None
    lines = data.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n").split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the newline that ends the last line
    total = len(lines)
    if start > max(total, 1):
        raise ReadError(f"{rel} has {total} lines, not {start}")
    wanted_end = total if end is None else min(end, total)
    last, size, out = start - 1, 0, []
    for line in lines[start - 1 : wanted_end]:
        size += len(line.encode()) + 1
        if len(out) >= MAX_READ_LINES or (out and size > MAX_READ_BYTES):
            break
        out.append(line)
        last += 1
    return {
        "path": rel,
        "start": start,
        "end": last,
        "total_lines": total,
        "truncated": last < wanted_end,
        "text": "\n".join(out),
    }
