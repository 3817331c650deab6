"""The MCP tools that answer with places: ``read``, ``find_symbol``, ``references``, ``callers``, ``callees``.

Each tool's work is a function of the session (callable without MCP, as
the tests and the command line do); :func:`register` adds the tools to a
server. Results are typed (TypedDicts), so the server announces their
output schema and returns them as structured content.
"""

from __future__ import annotations

from typing import TypedDict

from .places import read_lines


class FileRange(TypedDict):
    """Lines of an indexed file: ``start``..``end`` (from 1, end included) of ``total_lines``."""

    path: str
    start: int
    end: int
    total_lines: int
    truncated: bool
    text: str


def read(session, path: str, start: int = 1, end: int | None = None) -> FileRange:
    if session.root is None:
        raise ValueError("the server was started without --root: it does not know the tree to read from")
    with session.lock:
        return read_lines(session.store, session.root, path, start, end)


def register(server, session) -> None:
    """Adds the tools of this module to an MCP server over one session."""
    from .server import _answer

    @server.tool(name="read")
    def read_file(path: str, start: int = 1, end: int | None = None) -> FileRange:
        """Reads lines start..end (from 1, end included; to the end of the file when omitted) of an
        indexed file, by its path relative to the tree (as results give it in "file"). At most 400
        lines or 64 KiB come back; "truncated" says the range was cut and "end" where it stops."""
        return _answer(lambda: read(session, path, start, end))
