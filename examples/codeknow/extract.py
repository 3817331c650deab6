"""One file of a tree -> its nodes and edges, by the file's language (a source language, or
documentation and configuration: :mod:`codeknow.documents`)."""

from __future__ import annotations

from pathlib import PurePosixPath

from .documents import DOCUMENT_FILE_ERRORS, document_language, extract_repository_file
from .filegraph import FileGraph
from .languages import LANGUAGE_FILE_ERRORS, extract_with_grammar, grammar_for
from .python_source import PYTHON_FILE_ERRORS, extract_python


def language_of(name: str) -> str | None:
    """The language tag of a file name (``python``, ``go``, ``markdown``, ``toml`` ...), or None
    for a file not indexed."""
    if name.endswith(".py"):
        return "python"
    grammar = grammar_for(name)
    return grammar.name if grammar is not None else document_language(PurePosixPath(name).name)


def is_source(name: str) -> bool:
    return language_of(name) is not None


def file_error_types(rel: str) -> tuple[type[BaseException], ...]:
    """The errors that make this one file unusable, as opposed to errors of the run."""
    if rel.endswith(".py"):
        return PYTHON_FILE_ERRORS
    return LANGUAGE_FILE_ERRORS if grammar_for(rel) is not None else DOCUMENT_FILE_ERRORS


def extract_file(rel: str, data: bytes, sha: str, now: int, embedder) -> FileGraph:
    """Parses one file into its nodes and edges (without embeddings).

    Raises one of ``file_error_types(rel)`` for a file that cannot be used.
    """
    if rel.endswith(".py"):
        return extract_python(rel, data, sha, now, embedder)
    if grammar_for(rel) is None:
        return extract_repository_file(rel, data, sha, now, embedder)
    return extract_with_grammar(rel, data, sha, now, embedder)
