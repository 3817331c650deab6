"""Figures of the codeknow example on whole trees (the README's table).

    .venv/bin/python bench/codeknow_figures.py [--site-packages] [--codeknow PATH] [--keep DIR]

Copies the ``.py`` files of this interpreter's standard library (without
site-packages) into a scratch directory and, there:

1. indexes the whole tree into a new store: wall and CPU time, nodes, edges,
   size of the store on disk;
2. re-indexes after changing 1 file, then after changing 100 files;
3. asks the questions of tests/codeknow_questions.py and counts those whose
   answer is in the top 5.

Each index run is the command a user types (``codeknow index``), in a
process of its own, timed from outside (wall clock, user + system CPU).
``--codeknow PATH`` times another version of the tool instead (a directory
that holds its ``codeknow`` package, or an older single-file codeknow.py; for
a before/after comparison; the questions are then not asked).

With ``--site-packages`` it also indexes the ``.py`` files of this venv's
site-packages and asks the questions meant for that tree. Nothing outside the
scratch directory is written. It takes a few minutes on 2 cores.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tests"))

import codeknow  # noqa: E402
from codeknow.cli import EMBEDDERS  # noqa: E402
from codeknow_questions import SITE_PACKAGES_QUESTIONS, STDLIB_QUESTIONS, rank_of  # noqa: E402

ADDED = '\n\ndef added_for_the_figures(value):\n    """Return value unchanged."""\n    return value\n'


def make_embedder():
    return EMBEDDERS[EMBEDDER[1]]()


def copy_py_files(source: Path, dest: Path, skip_top: tuple[str, ...] = ()) -> int:
    count = 0
    for path in sorted(source.rglob("*.py")):
        rel = path.relative_to(source)
        if rel.parts[0] in skip_top or "__pycache__" in rel.parts or not path.is_file():
            continue
        target = dest / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(path, target)
        count += 1
    return count


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def codeknow_command(tool: Path) -> tuple[list[str], dict[str, str]]:
    """The command line that runs the tool at ``tool``, and its environment."""
    env = dict(os.environ)
    if tool.is_file():
        return [sys.executable, str(tool)], env
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tool), env.get("PYTHONPATH", "")]))
    return [sys.executable, "-m", "codeknow"], env


EMBEDDER = ["--embedder", "code-terms"]  # set by --embedder


def timed_index(tool: Path, store_dir: Path, tree: Path) -> tuple[str, float, float]:
    """Runs ``codeknow index`` in a process of its own: (first lines of its output, wall s, CPU s)."""
    command, env = codeknow_command(tool)
    wall, cpu = time.perf_counter(), children_cpu()
    done = subprocess.run(
        [*command, "index", str(tree), "--store", str(store_dir), "--no-progress", *EMBEDDER],
        capture_output=True,
        text=True,
        check=True,
        env=env,
    )
    return done.stdout.splitlines()[1], time.perf_counter() - wall, children_cpu() - cpu


def size_on_disk(path: Path) -> int:
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def ask(store, questions) -> tuple[int, list[str]]:
    lines, good = [], 0
    embedder = make_embedder()  # once: a trained model takes a moment to load
    for question, answers in questions:
        wall = time.perf_counter()
        hits = codeknow.search(store, question, embedder, "content", k=5)
        rank = rank_of(hits, answers)
        good += rank is not None
        lines.append(
            f"  {'-' if rank is None else rank:>2}  {question}  ({(time.perf_counter() - wall) * 1000:.0f} ms)"
            + ("" if rank == 1 else f"  first: {hits[0].file}::{hits[0].label}" if hits else "")
        )
    return good, lines


def whole_tree(label: str, command: Path, tree: Path, store_dir: Path, questions, reindex: bool) -> None:
    counts, wall, cpu = timed_index(command, store_dir, tree)
    store = codeknow.open_store(store_dir, make_embedder())
    stats = codeknow.collect_stats(store)
    print(f"\n{label}: {counts}")
    print(f"  index from scratch: {wall:.1f} s wall, {cpu:.1f} s CPU")
    print(f"  nodes {sum(stats['nodes'].values())} {stats['nodes']}")
    print(f"  edges {sum(stats['edges'].values())} {stats['edges']}")
    print(f"  store on disk: {size_on_disk(store_dir) / 1e6:.0f} MB")
    if reindex:
        files = [
            path
            for path, sha, _ in store.list_indexed_files()
            if store.get_node(codeknow.module_node_id(path)) is not None
        ]
        del store
        for count in (1, 100):
            step = max(1, len(files) // count)
            for rel in files[::step][:count]:
                with open(tree / rel, "a", encoding="utf-8") as f:
                    f.write(ADDED)
            counts, wall, cpu = timed_index(command, store_dir, tree)
            print(f"  re-index after changing {count} file(s): {wall:.1f} s wall, {cpu:.1f} s CPU ({counts})")
        store = codeknow.open_store(store_dir, make_embedder())
    if questions:
        good, lines = ask(store, questions)
        print(f"  answers in the top 5: {good} of {len(questions)}")
        print("\n".join(lines))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--site-packages", action="store_true", help="also index this venv's site-packages")
    parser.add_argument(
        "--codeknow",
        type=Path,
        default=ROOT / "examples",
        help="the tool to time: a directory holding the codeknow package, or a codeknow.py "
        "(default: this checkout's examples/)",
    )
    parser.add_argument("--keep", help="scratch directory to use and keep (default: a temporary one)")
    parser.add_argument("--embedder", default="code-terms", choices=sorted(EMBEDDERS))
    args = parser.parse_args()
    EMBEDDER[1] = args.embedder
    if args.embedder != "code-terms":
        # Another embedder's index runs need the command line's --embedder (this checkout's tool).
        args.codeknow = ROOT / "examples"
    this_one = args.codeknow.resolve() == (ROOT / "examples").resolve()
    scratch = Path(args.keep or tempfile.mkdtemp(prefix="codeknow-figures-"))
    scratch.mkdir(parents=True, exist_ok=True)
    try:
        stdlib = Path(sysconfig.get_paths()["stdlib"])
        count = copy_py_files(stdlib, scratch / "stdlib", skip_top=("site-packages",))
        print(f"Python {sys.version.split()[0]} standard library: {count} .py files from {stdlib}")
        whole_tree(
            "standard library",
            args.codeknow,
            scratch / "stdlib",
            scratch / "stdlib-store",
            STDLIB_QUESTIONS if this_one else None,
            True,
        )
        if args.site_packages:
            purelib = Path(sysconfig.get_paths()["purelib"])
            count = copy_py_files(purelib, scratch / "site-packages")
            print(f"\nsite-packages: {count} .py files from {purelib}")
            whole_tree(
                "site-packages",
                args.codeknow,
                scratch / "site-packages",
                scratch / "site-packages-store",
                SITE_PACKAGES_QUESTIONS if this_one else None,
                False,
            )
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
