"""Walking a tree for the source files to index."""

from __future__ import annotations

import os
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from .ids import printable_path


@dataclass
class TreeScan:
    """The source files under a tree, and what could not be walked or named."""

    files: dict[str, Path] = field(default_factory=dict)  # relative path -> path
    unreadable: list[tuple[str, str]] = field(default_factory=list)  # directories, with "/"
    ignored: list[tuple[str, str]] = field(default_factory=list)
    not_read: Counter[str] = field(default_factory=Counter)  # why -> how many files (or directories)


HIDDEN = "hidden (a name that starts with a dot)"
CACHES = "__pycache__ directories"


def scan_tree(
    root: Path, wanted: Callable[[str], bool], why_not: Callable[[str], str] | None = None
) -> TreeScan:
    """Walks root for the files whose name ``wanted`` accepts.

    Symbolic links are followed, each directory once (see the package's
    docstring). With ``why_not``, the files left out are counted in
    ``not_read`` by the reason it gives for their name, and the hidden
    entries and ``__pycache__`` directories not walked by theirs.
    """
    scan = TreeScan()
    walked: set[tuple[int, int]] = set()
    st = root.stat()
    walked.add((st.st_dev, st.st_ino))
    stack = [(root, "")]
    while stack:
        directory, prefix = stack.pop()
        try:
            with os.scandir(directory) as it:
                entries = sorted(it, key=lambda e: e.name)
        except OSError as exc:
            scan.unreadable.append((prefix or "./", exc.strerror or str(exc)))
            continue
        subdirs = []
        for entry in entries:
            name = entry.name
            if name.startswith(".") or name == "__pycache__":
                if why_not is not None:
                    scan.not_read[HIDDEN if name.startswith(".") else CACHES] += 1
                continue
            rel = prefix + name
            try:
                is_dir = entry.is_dir()
                is_file = not is_dir and entry.is_file()
            except OSError:  # cannot even stat it: a file we cannot read
                is_dir, is_file = False, True
            if not is_dir and not wanted(name):
                if why_not is not None:
                    scan.not_read[why_not(name)] += 1
                continue
            try:
                rel.encode("utf-8")
            except UnicodeEncodeError:
                scan.ignored.append((printable_path(rel), "name is not valid UTF-8"))
                continue
            if is_dir:
                try:
                    target = entry.stat()
                except OSError as exc:
                    scan.unreadable.append((rel + "/", exc.strerror or str(exc)))
                    continue
                key = (target.st_dev, target.st_ino)
                if key in walked:
                    scan.ignored.append((rel + "/", "a link to a directory already walked"))
                    continue
                walked.add(key)
                subdirs.append((Path(entry.path), rel + "/"))
            elif is_file or entry.is_symlink():
                # A broken link, or a file we cannot even stat, is kept as a
                # file that cannot be read.
                scan.files[rel] = Path(entry.path)
            else:
                scan.ignored.append((rel, "not a regular file"))
        stack.extend(reversed(subdirs))
    return scan


def source_files(root: Path, wanted: Callable[[str], bool]) -> list[str]:
    """Relative paths (with '/') of the wanted files under root, sorted."""
    return sorted(scan_tree(Path(root), wanted).files)
