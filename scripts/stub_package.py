"""Makes the PEP 561 stub-only package `_ostrel-stubs` from the stub that
nanobind's stubgen writes for the module, so that mypy finds it as well as
pyright. The module's integer constants become `Final[int]`, each with a
docstring saying what it is for (the API reference shows them), and the
version is declared.

Usage: stub_package.py GENERATED.pyi OUTPUT_DIR
"""

import re
import sys
from pathlib import Path

CONSTANT = re.compile(r"^([A-Z][A-Z0-9_]*): int = (\d+)$", re.MULTILINE)

# What the constants of each family are for, by name prefix.
FAMILIES = {
    "NODE_TYPE_": "A node type: NodeData.type, and the node_type filter of vector_search, node_count and list_node_ids.",
    "NODE_STATUS_": "A node status: NodeData.status (a deleted node is never found and is removed before the next tidy read).",
    "EDGE_TYPE_": "An edge type: upsert_edge, and the edge_type filter of neighbors, edge_count and list_edges.",
    "CUE_TYPE_": "A cue's kind: NodeData.cue_type.",
    "TAG_CATEGORY_": "A tag's category: NodeData.category.",
    "CONTENT_KIND_": "A content node's kind: NodeData.kind.",
    "MEMORY_LAYER_": "A memory layer: NodeData.memory_layer.",
    "DIRECTION_": "A direction seen from a node: neighbors and list_edges.",
    "INVALID_NODE": "The node index that names no node: the largest unsigned 32-bit value.",
}


def documented(match: re.Match[str]) -> str:
    name, value = match.group(1), match.group(2)
    doc = next((d for prefix, d in FAMILIES.items() if name.startswith(prefix)), None)
    if doc is None:
        sys.exit(f"constant {name} belongs to no documented family")
    return f'{name}: Final[int] = {value}\n"""{doc}"""\n'


def main(generated: str, output_dir: str) -> None:
    text = Path(generated).read_text(encoding="utf-8")
    text, count = CONSTANT.subn(documented, text)
    if count == 0:
        sys.exit(f"{generated}: no integer constants found")
    lines = text.splitlines(keepends=True)
    # The import goes after the stub's own imports (or at the top if it has none).
    at = 0
    for i, line in enumerate(lines):
        if line.startswith(("import ", "from ")):
            at = i + 1
    lines.insert(at, "from typing import Final\n")
    # Annotations stay unevaluated where the stub is executed as Python (the
    # API reference's tool does), so a class may name itself in its methods.
    lines.insert(0, "from __future__ import annotations\n\n")
    # The generator leaves out dunder attributes; the version is public.
    if not any(line.startswith("__version__") for line in lines):
        lines.append("\n__version__: str\n")
    out = Path(output_dir)
    out.mkdir(parents=True, exist_ok=True)
    (out / "__init__.pyi").write_text("".join(lines), encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:])
