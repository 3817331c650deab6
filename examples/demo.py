"""End-to-end demo of the ostrel store as a code-knowledge memory (what `make demo` runs).

It copies the `json`, `email` and `http` packages of this interpreter's
standard library into a temporary directory, indexes the copy with the
codeknow example, asks a few questions, then edits one file and deletes
another in the copy and re-indexes to show the incremental path. Nothing
outside the temporary directory is written, not even bytecode caches.
"""

from __future__ import annotations

import os
import shutil
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # keep examples/ and the stdlib free of __pycache__
sys.path.insert(0, str(Path(__file__).resolve().parent))

import codeknow  # noqa: E402

PACKAGES = ("json", "email", "http")
EDITED = "json/decoder.py"
DELETED = "http/cookies.py"
ADDED_FUNCTION = '''

def strict_loads(text):
    """Decode a JSON document, refusing NaN and Infinity constants."""
    def refuse(name):
        raise ValueError(f"non-standard JSON constant: {name}")
    return JSONDecoder(parse_constant=refuse).decode(text)
'''


def run(*argv: str) -> None:
    shown = " ".join(f'"{a}"' if " " in a else a for a in argv)
    print(f"\n$ codeknow {shown}", flush=True)
    rc = codeknow.main(list(argv))
    if rc != 0:
        raise SystemExit(f"codeknow {argv[0]} failed with exit code {rc}")


def main() -> None:
    started = time.perf_counter()
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="ostrel-demo-") as tmp:
        os.chdir(tmp)  # short relative paths in the output; restored below
        try:
            session(stdlib)
        finally:
            os.chdir(here)
    print(f"\ndemo finished in {time.perf_counter() - started:.1f}s")


def session(stdlib: Path) -> None:
    src = Path("src")
    for name in PACKAGES:
        shutil.copytree(stdlib / name, src / name, ignore=shutil.ignore_patterns("__pycache__"))
    print(f"Copied {', '.join(PACKAGES)} from {stdlib} into {Path.cwd() / src}")
    # The word weights: no model to fetch, and the session of the README.
    run("index", "src", "--store", "store", "--embedder", "code-terms")
    run("stats", "--store", "store")
    run("query", "decode a JSON document", "--store", "store", "--kind", "content", "-k", "3")
    run(
        "query",
        "Expecting property name enclosed in double quotes",
        "--store",
        "store",
        "--kind",
        "cue",
        "-k",
        "2",
    )
    run("query", "parse an email address header", "--store", "store", "--kind", "content", "-k", "3")
    run("query", "http cookies", "--store", "store", "--kind", "tag", "-k", "2")

    with open(src / EDITED, "a", encoding="utf-8") as f:
        f.write(ADDED_FUNCTION)
    (src / DELETED).unlink()
    print(f"\n# edited {EDITED} (added strict_loads), deleted {DELETED}")

    run("index", "src", "--store", "store")
    run("query", "strict JSON decoding without NaN", "--store", "store", "--kind", "content", "-k", "2")
    run("query", "http cookies", "--store", "store", "--kind", "tag", "-k", "2")
    run("stats", "--store", "store")


if __name__ == "__main__":
    main()
