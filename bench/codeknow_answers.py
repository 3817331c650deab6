"""What the codeknow example answers as an agent asks (the README's figures for search modes, symbols and callers).

    .venv/bin/python bench/codeknow_answers.py [--calls N] [--skip-modes] [--skip-symbols]

1. Search modes: for each question set of tests/codeknow_questions.py (on
   the trees of tests/test_codeknow_answers.py), indexes the tree once with
   the combined embedder (a store that holds both word and model vectors)
   and asks every question in each mode: lexical, semantic, fused by
   reciprocal rank fusion (``fused``, the default) and fused by the sum of
   the word and model scores (``linear``, what the combined embedder did
   alone before). Prints per set and mode the questions answered in the top
   5, their ranks, the mean reciprocal rank (a miss counts 0), and the
   median and p95 wall time of a question.
2. Symbols and callers: copies the ``.py`` files of this interpreter's
   standard library, indexes them with the default embedder (as
   bench/codeknow_figures.py does), and times N calls (default 100) each of
   ``find_symbol`` by exact name, by qualified name and by glob, and of
   ``callers`` and ``callees``, through the server's session (what an MCP
   call does once its arguments are parsed) and through an MCP client
   connected to the server in the same process: median and p95 wall time.
   The names are drawn, with a fixed seed, from the store's own functions.
3. Edges per file by language, on every tree indexed here.
"""

from __future__ import annotations

import argparse
import random
import shutil
import statistics
import sys
import sysconfig
import tempfile
import time
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

import anyio  # noqa: E402
from codeknow_figures import copy_py_files  # noqa: E402
from mcp import Client  # noqa: E402

import _ostrel as ostrel  # noqa: E402
import codeknow  # noqa: E402
import codeknow_embedder  # noqa: E402
from codeknow import code_tools  # noqa: E402
from codeknow.extract import language_of  # noqa: E402
from codeknow.ids import EDGE_TYPE_CALLS, EDGE_TYPE_IMPORTS, OUT  # noqa: E402
from codeknow.search import search_page  # noqa: E402
from codeknow.server import Session, build_server  # noqa: E402
from codeknow_questions import rank_of  # noqa: E402
from test_codeknow_answers import QUESTION_SETS, copy_files  # noqa: E402

# mode label -> search_page's keywords
MODES = {
    "lexical": {"mode": "lexical"},
    "semantic": {"mode": "semantic"},
    "fused (rrf)": {"mode": "fused", "fusion": "rrf"},
    "fused (linear)": {"mode": "fused", "fusion": "linear"},
}


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(share * (len(ordered) - 1)))]


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.2f} ms"


def edges_by_language(store: ostrel.Store) -> dict[str, tuple[int, int, int]]:
    """language -> (files, call edges, import edges) from the content of those files."""
    files: Counter[str] = Counter()
    calls: Counter[str] = Counter()
    imports: Counter[str] = Counter()
    for node_id in store.list_node_ids(ostrel.NODE_TYPE_CONTENT):
        if not node_id.startswith("content:") or node_id.startswith("content:commit:"):
            continue
        rel = node_id[len("content:") :].split("::", 1)[0]
        language = language_of(rel) or "?"
        if node_id.endswith("::<module>"):
            files[language] += 1
        for _, _, edge_type, *_ in store.list_edges(node_id, OUT):
            calls[language] += edge_type == EDGE_TYPE_CALLS
            imports[language] += edge_type == EDGE_TYPE_IMPORTS
    return {lang: (files[lang], calls[lang], imports[lang]) for lang in sorted(files)}


def print_edges(label: str, store: ostrel.Store) -> None:
    for lang, (files, calls, imports) in edges_by_language(store).items():
        print(
            f"| {label} | {lang} | {files} | {calls} ({calls / max(files, 1):.1f}) "
            f"| {imports} ({imports / max(files, 1):.1f}) |"
        )


def search_modes(scratch: Path) -> list[tuple[str, ostrel.Store]]:
    print("\n## Answers per question set and mode (top 5; combined store)\n")
    print(
        "| question set | mode | answered in the top 5 | ranks | mean reciprocal rank | median question | p95 question |"
    )
    print("|---|---|---|---|---|---|---|")
    embedder = codeknow_embedder.CombinedEmbedder()
    stores = []
    for set_name, (source, names, questions, _needed) in QUESTION_SETS.items():
        tree = copy_files(source, names, scratch / f"tree-{set_name}")
        store = codeknow.open_store(scratch / f"store-{set_name}", embedder)
        codeknow.index_tree(store, tree, embedder, progress=False)
        stores.append((f"{set_name} ({len(names)} files)", store))
        for question, _ in questions[:2]:  # warm: the model's first runs, the store's first reads
            search_page(store, question, embedder, "content", 5)
        for label, how in MODES.items():
            ranks, times = [], []
            for question, answers in questions:
                started = time.perf_counter()
                hits, _, _ = search_page(store, question, embedder, "content", 5, **how)
                times.append(time.perf_counter() - started)
                ranks.append(rank_of(hits, answers))
            shown = " ".join("-" if r is None else str(r) for r in ranks)
            good = sum(r is not None for r in ranks)
            mrr = sum(1 / r for r in ranks if r is not None) / len(ranks)
            print(
                f"| {set_name} ({len(names)} files) | {label} | {good} of {len(questions)} | {shown} | {mrr:.3f} "
                f"| {ms(statistics.median(times))} | {ms(percentile(times, 0.95))} |",
                flush=True,
            )
    return stores


def timed(calls: int, work) -> tuple[float, float]:
    times = []
    for i in range(calls):
        started = time.perf_counter()
        work(i)
        times.append(time.perf_counter() - started)
    return statistics.median(times), percentile(times, 0.95)


def _size(result: dict) -> int:
    return len(result["results"] if "results" in result else result["symbols"])


async def _over_mcp(session, calls_made, calls: int) -> list[tuple[float, float]]:
    """Median and p95 of each call through an MCP client connected to the server in this process
    (the protocol's messages, validation and structured results, without a pipe)."""
    out = []
    async with Client(build_server(session)) as client:
        for _, tool, arguments in calls_made:
            times = []
            for i in range(calls):
                started = time.perf_counter()
                result = await client.call_tool(tool, arguments(i))
                times.append(time.perf_counter() - started)
                assert not result.is_error, result.content
            out.append((statistics.median(times), percentile(times, 0.95)))
    return out


def symbols_and_callers(scratch: Path, calls: int) -> ostrel.Store:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    count = copy_py_files(stdlib, scratch / "stdlib", skip_top=("site-packages",))
    embedder = codeknow.CodeTermEmbedder()
    store = codeknow.open_store(scratch / "stdlib-store", embedder)
    started = time.perf_counter()
    codeknow.index_tree(store, scratch / "stdlib", embedder, progress=False)
    stats = codeknow.collect_stats(store)
    print(
        f"\n## find_symbol and callers on the standard library ({count} .py files, Python {sys.version.split()[0]})\n"
    )
    print(
        f"indexed in {time.perf_counter() - started:.1f} s: {sum(stats['nodes'].values())} nodes, "
        f"{stats['edges']['calls']} call edges, {stats['edges']['imports']} import edges\n"
    )
    session = Session(store, embedder)
    rng = random.Random(36)
    functions = [
        i for i in store.list_node_ids(ostrel.NODE_TYPE_CONTENT) if "::" in i and not i.endswith("::<module>")
    ]
    called = [i for i in functions if store.list_edges(i, ostrel.DIRECTION_INCOMING, EDGE_TYPE_CALLS)]
    sample = rng.sample(functions, calls)
    sample_called = rng.sample(called, min(calls, len(called)))
    qualnames = [i.split("::", 1)[1].split("#", 1)[0] for i in sample]
    names = [q.rsplit(".", 1)[-1] for q in qualnames]
    globs = [f"{n[:3]}*" for n in names]
    code_tools.find_symbol(session, "*")  # the table of symbols is made once per change of the store
    calls_made = [
        ("find_symbol exact name", "find_symbol", lambda i: {"query": names[i]}),
        ("find_symbol qualified name", "find_symbol", lambda i: {"query": qualnames[i]}),
        ("find_symbol glob (first 3 letters*)", "find_symbol", lambda i: {"query": globs[i]}),
        ("callers of a called function (by id)", "callers", lambda i: {"symbol": sample_called[i]}),
        ("callers by qualified name", "callers", lambda i: {"symbol": qualnames[i]}),
        ("callees (by id)", "callees", lambda i: {"symbol": sample[i]}),
    ]

    def direct(tool: str, arguments: dict) -> dict:
        if tool == "find_symbol":
            return code_tools.find_symbol(session, **arguments)
        return code_tools.related(session, tool, **arguments)

    over_mcp = anyio.run(_over_mcp, session, calls_made, calls)  # first: its first calls are cold
    print(
        f"| call ({calls} each) | session: median | p95 | MCP client in process: median | p95 | results (mean) |"
    )
    print("|---|---|---|---|---|---|")
    for (label, tool, arguments), (mcp_median, mcp_p95) in zip(calls_made, over_mcp, strict=True):
        sizes = []
        median, p95 = timed(
            calls,
            lambda i, tool=tool, arguments=arguments, sizes=sizes: sizes.append(
                _size(direct(tool, arguments(i)))
            ),
        )
        print(
            f"| {label} | {ms(median)} | {ms(p95)} | {ms(mcp_median)} | {ms(mcp_p95)} "
            f"| {statistics.mean(sizes):.1f} |",
            flush=True,
        )
    return store


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument(
        "--skip-modes", action="store_true", help="no search modes (they need the trained model)"
    )
    parser.add_argument("--skip-symbols", action="store_true", help="no standard-library store")
    args = parser.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="codeknow-answers-"))
    try:
        stores = [] if args.skip_modes else search_modes(scratch)
        if not args.skip_symbols:
            stores.append(("standard library (whole)", symbols_and_callers(scratch, args.calls)))
        print("\n## Call and import edges by language (per file)\n")
        print("| tree | language | files | call edges (per file) | import edges (per file) |")
        print("|---|---|---|---|---|")
        for label, store in stores:
            print_edges(label, store)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
