"""The codeknow example as a tool beside a coding agent: server, watcher, languages (the README's tables).

    .venv/bin/python bench/codeknow_live.py server --store DIR [--rounds N]
    .venv/bin/python bench/codeknow_live.py watch --store DIR --tree DIR [--saves N]
    .venv/bin/python bench/codeknow_live.py languages TREE... [--scratch DIR]

``server``: starts ``codeknow serve --store DIR`` and asks it the
standard-library questions of tests/codeknow_questions.py through the MCP
client over stdio, ``--rounds`` times (wall time per call, measured by the
client); then asks the same questions as ``codeknow query`` processes, each a
fresh process that loads the store (wall time per process). Prints median and
p95 of both and their ratio. DIR is a store of the standard library, as
bench/codeknow_figures.py builds it (``--keep``).

``watch``: copies the store, starts ``codeknow serve --watch`` on it and
TREE (the tree it indexes; give a copy, it is written to), then ``--saves``
times appends a function with a new name to one file and measures, from the
moment the file is written, how long until a search through the server
finds the function (saved -> searchable) and until the store on disk holds it
(saved -> committed: the quiet period of 3 s, then the commit).

``languages``: indexes each TREE in a process of its own (``codeknow
index``), timed from outside, and prints per language: files, files that
failed, content nodes (modules, classes, functions), all nodes the tree
added, and the run's CPU time.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import anyio

ROOT = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tests"))

import codeknow  # noqa: E402
from codeknow.extract import language_of  # noqa: E402
from codeknow_questions import STDLIB_QUESTIONS  # noqa: E402


def env() -> dict[str, str]:
    out = dict(os.environ)
    out["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "examples"), out.get("PYTHONPATH", "")]))
    return out


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "codeknow", *args]


def summary(label: str, values: list[float]) -> str:
    ordered = sorted(values)
    p95 = ordered[min(len(ordered) - 1, round(0.95 * (len(ordered) - 1)))]
    return f"{label}: median {statistics.median(ordered) * 1000:.1f} ms, p95 {p95 * 1000:.1f} ms ({len(values)} calls)"


def server_params(*args: str):
    from mcp.client.stdio import StdioServerParameters

    return StdioServerParameters(command=sys.executable, args=["-m", "codeknow", *args], env=env())


# --------------------------------------------------------------------------
# server


def bench_server(store: Path, rounds: int) -> None:
    from mcp import Client

    served: list[float] = []
    first_round: list[float] = []

    async def ask() -> None:
        started = time.perf_counter()
        async with Client(server_params("serve", "--store", str(store))) as client:
            await client.list_tools()
            print(f"server started and ready in {time.perf_counter() - started:.2f} s", flush=True)
            for round_ in range(rounds):
                for question, _ in STDLIB_QUESTIONS:
                    t = time.perf_counter()
                    result = await client.call_tool("search", {"text": question, "kind": "content", "k": 5})
                    took = time.perf_counter() - t
                    assert not result.is_error, result.content
                    served.append(took)
                    if round_ == 0:
                        first_round.append(took)

    anyio.run(ask)
    fresh = []
    for question, _ in STDLIB_QUESTIONS:
        t = time.perf_counter()
        subprocess.run(
            command("query", question, "--store", str(store), "--kind", "content", "-k", "5"),
            env=env(),
            check=True,
            capture_output=True,
        )
        fresh.append(time.perf_counter() - t)
    print(summary("server, first round (each question new to it)", first_round))
    print(summary(f"server, all {rounds} rounds", served))
    print(summary("fresh codeknow query process", fresh))
    print(
        f"ratio of medians (fresh process / server): {statistics.median(fresh) / statistics.median(served):.0f}x"
    )


# --------------------------------------------------------------------------
# watch


def snapshot_identity(store: Path) -> tuple[int, int]:
    st = (store / "graph.fb").stat()
    return st.st_ino, st.st_mtime_ns


def bench_watch(store: Path, tree: Path, saves: int) -> None:
    from mcp import Client

    scratch = Path(tempfile.mkdtemp(prefix="codeknow-watch-"))
    try:
        work = scratch / "store"
        shutil.copytree(store, work)
        target = next(p for p in sorted(tree.rglob("*.py")) if p.stat().st_size > 1000)
        searchable, committed = [], []

        async def run() -> None:
            async with Client(
                server_params("serve", "--store", str(work), "--root", str(tree), "--watch")
            ) as client:
                await client.list_tools()
                await anyio.sleep(2)  # the watcher's first look at the tree
                for i in range(saves):
                    name = f"zebra_quokka_{i}_marmot"
                    before = snapshot_identity(work)
                    with open(target, "a", encoding="utf-8") as f:
                        f.write(f'\n\ndef {name}():\n    """Feed the {name}."""\n    return {i}\n')
                    t = time.perf_counter()
                    with anyio.fail_after(120):
                        while True:
                            hits = await client.call_tool("search", {"text": name, "kind": "content", "k": 1})
                            found = hits.structured_content["hits"]
                            if found and found[0]["label"] == name:
                                break
                            await anyio.sleep(0.01)
                    searchable.append(time.perf_counter() - t)
                    with anyio.fail_after(300):
                        while snapshot_identity(work) == before:
                            await anyio.sleep(0.02)
                    committed.append(time.perf_counter() - t)
                    print(
                        f"  save {i}: searchable after {searchable[-1] * 1000:.0f} ms, "
                        f"committed after {committed[-1]:.1f} s",
                        flush=True,
                    )

        anyio.run(run)
        print(f"edited file: {target.relative_to(tree)} ({target.stat().st_size} bytes)")
        print(summary("saved -> searchable in the server", searchable))
        print(summary("saved -> committed (3 s quiet, then the commit)", committed))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# --------------------------------------------------------------------------
# languages


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def bench_languages(trees: list[Path], scratch: Path) -> None:
    print("| tree | language | files | failed | content nodes | tree's nodes | index CPU (wall) |")
    print("|---|---|---|---|---|---|---|")
    for tree in trees:
        store_dir = scratch / f"store-{tree.name}"
        shutil.rmtree(store_dir, ignore_errors=True)
        cpu, wall = children_cpu(), time.perf_counter()
        done = subprocess.run(
            command(
                "index",
                str(tree),
                "--store",
                str(store_dir),
                "--no-progress",
                "--history",
                "0",
                "--embedder",
                "code-terms",  # the figures of the README's table
            ),
            env=env(),
            capture_output=True,
            text=True,
        )
        cpu, wall = children_cpu() - cpu, time.perf_counter() - wall
        if done.returncode != 0:
            print(f"| {tree} | failed: {done.stderr.strip()[-200:]} |")
            continue
        store = codeknow.open_store(store_dir, codeknow.CodeTermEmbedder())
        stats = codeknow.collect_stats(store)
        files: Counter[str] = Counter()
        failed: Counter[str] = Counter()
        content: Counter[str] = Counter()
        for path, sha, _ in store.list_indexed_files():
            language = language_of(path)
            if sha == codeknow.NOT_INDEXED:
                continue  # gone from the tree
            if store.get_node(codeknow.module_node_id(path)) is None:
                failed[language] += 1
            else:
                # By the file's language tag: a .h with C++ inside is C++.
                module = codeknow.module_node_id(path)
                tags = store.neighbors(module, codeknow.ids.OUT, codeknow.ids.ostrel.EDGE_TYPE_TAGGED_WITH)
                language = next((t.value for t in tags if t.id.startswith("tag:lang:")), language)
                files[language] += 1
                content[language] += len(codeknow.file_nodes(store, path))
        total = sum(stats["nodes"].values())
        for language in sorted(set(files) | set(failed) | set(content)):
            print(
                f"| {tree} | {language} | {files[language]} | {failed[language]} | {content[language]} "
                f"| {total} | {cpu:.1f} s ({wall:.1f} s) |",
                flush=True,
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("server")
    p.add_argument("--store", type=Path, required=True)
    p.add_argument("--rounds", type=int, default=5)
    p = sub.add_parser("watch")
    p.add_argument("--store", type=Path, required=True)
    p.add_argument("--tree", type=Path, required=True)
    p.add_argument("--saves", type=int, default=5)
    p = sub.add_parser("languages")
    p.add_argument("trees", type=Path, nargs="+")
    p.add_argument("--scratch", type=Path, default=Path(tempfile.gettempdir()) / "codeknow-languages")
    args = parser.parse_args()
    if args.what == "server":
        bench_server(args.store, args.rounds)
    elif args.what == "watch":
        bench_watch(args.store, args.tree, args.saves)
    else:
        args.scratch.mkdir(parents=True, exist_ok=True)
        bench_languages(args.trees, args.scratch)


if __name__ == "__main__":
    main()
