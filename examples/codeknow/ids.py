"""Names shared by every part of the tool: node ids, hashes, the store's constants by name.

Ownership of shared nodes.

Content nodes belong to exactly one file and carry it in ``source_file``, so
``delete_nodes_for_file`` removes them, together with every edge that touches
them or was recorded from that file. Cue and tag nodes are shared: the cue
``cue:symbol:__init__`` or the tag ``tag:lang:python`` is used by many files.
They get an empty ``source_file`` so that deleting one file never deletes a
node that other files still point to. Instead, an index run collects the
shared nodes that a replaced or removed file pointed to, and once the new
content is in, deletes those that no edge reaches any more. Shared nodes
thus live exactly as long as some file uses them, and the store holds no
cue or tag that leads nowhere.
"""

from __future__ import annotations

import hashlib
import os

import _ostrel as ostrel

MODULE_QUALNAME = "<module>"

# A registry row whose SHA is empty names a file gone from the tree: the
# registry keeps every path it has ever recorded and has no call to drop a row.
# A file that failed to parse is recorded with its SHA, like an indexed one,
# so that it is not parsed again until it changes; it has no module node.
NOT_INDEXED = ""

# The tag node that keeps what the embedder learned from the tree (its
# ``dumps()`` text, in ``body``). It has no edges and is never a search hit.
EMBEDDER_STATE_ID = "tag:codeknow:embedder-state"

KINDS = {"cue": ostrel.NODE_TYPE_CUE, "tag": ostrel.NODE_TYPE_TAG, "content": ostrel.NODE_TYPE_CONTENT}
KIND_NAMES = {v: k for k, v in KINDS.items()}
CONTENT_KIND_NAMES = {
    ostrel.CONTENT_KIND_FUNCTION: "function",
    ostrel.CONTENT_KIND_CLASS: "class",
    ostrel.CONTENT_KIND_MODULE: "module",
    ostrel.CONTENT_KIND_COMMIT: "commit",
    ostrel.CONTENT_KIND_TEST: "test",
    # The tool's own kinds, of documentation and configuration (codeknow.documents).
    5: "section",
    6: "setting",
}
# Edge types of the tool's own (the store keeps any type in 0..255; 0..3 are
# the module's EDGE_TYPE_* constants): content -CALLS-> the function or class
# it calls, content -IMPORTS-> the module or symbol it imports. See
# codeknow.references for how they are found and kept right.
EDGE_TYPE_CALLS = 16
EDGE_TYPE_IMPORTS = 17
CALL, IMPORT = "call", "import"  # the kinds of a file's references
# What a name is bound to by ``name = Class(...)``: an instance, whose ``name.f()`` is ``Class.f``.
INSTANCE = "new:"
EDGE_NAMES = {
    ostrel.EDGE_TYPE_CUE_OF: "cue_of",
    ostrel.EDGE_TYPE_TAGGED_WITH: "tagged_with",
    ostrel.EDGE_TYPE_PART_OF_TOPIC: "part_of_topic",
    ostrel.EDGE_TYPE_REDIRECTS_TO: "redirects_to",
    EDGE_TYPE_CALLS: "calls",
    EDGE_TYPE_IMPORTS: "imports",
}
OUT, IN = ostrel.DIRECTION_OUTGOING, ostrel.DIRECTION_INCOMING


def content_id(rel: str, qualname: str) -> str:
    return f"content:{rel}::{qualname}"


def module_node_id(rel: str) -> str:
    return content_id(rel, MODULE_QUALNAME)


def symbol_cue_id(name: str) -> str:
    return f"cue:symbol:{name}"


def error_cue_id(text: str) -> str:
    return "cue:error:" + hashlib.sha1(text.encode()).hexdigest()[:16]


def clean_text(text: str) -> str:
    """``text`` as valid UTF-8 for the store: lone surrogates become ``\\udXXX`` escapes.

    A string literal may hold a lone surrogate (``"\\ud800"``); it survives
    into docstrings and ``raise`` messages but has no UTF-8 form.
    """
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def printable_path(path: str) -> str:
    """A path as text even when its bytes are not UTF-8 (``caf\\xe9.py``)."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def blob_sha(data: bytes) -> str:
    """SHA-1 of the file's bytes in git's blob form.

    It equals what ``git hash-object FILE`` prints, so it is the file's git
    SHA inside a repository and a plain content hash outside one.
    """
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def dotted_module(rel: str) -> str:
    """The module a file stands for: ``pkg/sub/mod.py`` -> ``pkg.sub.mod``, ``pkg/__init__.py`` -> ``pkg``."""
    # String operations rather than PurePosixPath: a search calls this for every candidate.
    head, _, name = rel.rpartition("/")
    stem = name.rsplit(".", 1)[0] if "." in name.lstrip(".") else name
    parts = [p for p in head.split("/") if p] + [stem]
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts) or "__init__"
