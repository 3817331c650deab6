"""Makes the PEP 561 stub-only package `_ostrel-stubs` from the stub that
nanobind's stubgen writes for the module, so that mypy finds it as well as
pyright. The module's integer constants become `Final[int]`.

Usage: stub_package.py GENERATED.pyi OUTPUT_DIR
"""

import re
import sys
from pathlib import Path

CONSTANT = re.compile(r"^([A-Z][A-Z0-9_]*): int = (\d+)$", re.MULTILINE)


def main(generated: str, output_dir: str) -> None:
    text = Path(generated).read_text(encoding="utf-8")
    text, count = CONSTANT.subn(r"\1: Final[int] = \2", text)
    if count == 0:
        sys.exit(f"{generated}: no integer constants found")
    lines = text.splitlines(keepends=True)
    # The import goes after the stub's own imports (or at the top if it has none).
    at = 0
    for i, line in enumerate(lines):
        if line.startswith(("import ", "from ")):
            at = i + 1
    lines.insert(at, "from typing import Final\n")
    # The generator leaves out dunder attributes; the version is public.
    if not any(line.startswith("__version__") for line in lines):
        lines.append("\n__version__: str\n")
    out = Path(output_dir)
    out.mkdir(parents=True, exist_ok=True)
    (out / "__init__.pyi").write_text("".join(lines), encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:])
