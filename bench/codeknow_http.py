"""codeknow serve --http under several clients while its watcher commits (the README's table).

    .venv/bin/python bench/codeknow_http.py --store DIR --tree DIR [--clients 8] [--seconds 30]
                                            [--save-every 2] [--no-saves]

Copies the store, starts ``codeknow serve --http --port 0 --root TREE --watch
--quiet 0.5`` on the copy, and runs ``--clients`` MCP clients, each a process
of its own with its own session (the ``mcp`` package's Streamable HTTP
client), that ask the standard-library questions of tests/codeknow_questions.py
one after another for ``--seconds``. Meanwhile a function with a new name is
appended to one file of TREE every ``--save-every`` seconds: the watcher
applies it and, half a second later, commits the store. TREE is written to:
give a copy of the tree the store indexes (the standard library's, as
bench/codeknow_figures.py builds it, or ``codeknow index`` of a copy).

Prints the requests answered, the errors (a call that raised or returned an
error), the latency of a call as the client measures it (median, p95, max),
the commits the server made during the run, and the calls that were under
way while a commit was (the server logs each commit's start and end; their
times are those at which this script read the lines from its stderr).
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "tests"))

from codeknow_questions import STDLIB_QUESTIONS  # noqa: E402


def env() -> dict[str, str]:
    out = dict(os.environ)
    out["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "examples"), out.get("PYTHONPATH", "")]))
    return out


def client(url: str, offset: int, until: float) -> tuple[list[tuple[float, float]], list[str]]:
    """One client's calls until the wall clock reaches ``until``: (start, seconds) per call, errors."""
    import anyio
    from mcp import Client

    calls: list[tuple[float, float]] = []
    errors: list[str] = []

    async def run() -> None:
        async with Client(url) as c:
            i = offset
            while time.time() < until:
                question = STDLIB_QUESTIONS[i % len(STDLIB_QUESTIONS)][0]
                i += 1
                started = time.time()
                try:
                    result = await c.call_tool("search", {"text": question, "kind": "content", "k": 5})
                    if result.is_error or not result.structured_content["hits"]:
                        errors.append(str(result.content)[:200])
                except Exception as exc:  # a failed call is counted, not fatal to the run
                    errors.append(f"{type(exc).__name__}: {exc}"[:200])
                calls.append((started, time.time() - started))

    anyio.run(run)
    return calls, errors


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(share * (len(ordered) - 1)))]


def read_lines(stream, lines: queue.Queue) -> None:
    for line in stream:
        lines.put((time.time(), line.rstrip("\n")))
    lines.put((time.time(), None))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", type=Path, required=True)
    parser.add_argument("--tree", type=Path, required=True)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--save-every", type=float, default=2.0)
    parser.add_argument("--no-saves", action="store_true", help="no file saved, no commit: the baseline")
    args = parser.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="codeknow-http-"))
    target = next(p for p in sorted(args.tree.rglob("*.py")) if p.stat().st_size > 1000)
    original = target.read_bytes()
    proc = None
    try:
        work = scratch / "store"
        shutil.copytree(args.store, work)
        argv = ["serve", "--store", str(work), "--root", str(args.tree), "--watch", "--quiet", "0.5"]
        proc = subprocess.Popen(
            [sys.executable, "-m", "codeknow", *argv, "--http", "--port", "0", "--history", "0"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            env=env(),
        )
        lines: queue.Queue = queue.Queue()
        threading.Thread(target=read_lines, args=(proc.stderr, lines), daemon=True).start()
        log: list[tuple[float, str]] = []
        while True:
            at, line = lines.get(timeout=600)
            if line is None:
                raise SystemExit(f"the server ended: {log}")
            log.append((at, line))
            if "Streamable HTTP at " in line:
                url = line.split(" at ", 1)[1].split(": ", 1)[0]
                break
        time.sleep(2)  # the watcher's first look at the tree
        started = time.time()
        until = started + args.seconds
        saves = 0

        def save() -> None:
            nonlocal saves
            while time.time() < until - args.save_every:
                time.sleep(args.save_every)
                name = f"zebra_quokka_{saves}_marmot"
                with open(target, "a", encoding="utf-8") as f:
                    f.write(f'\n\ndef {name}():\n    """Feed the {name}."""\n    return {saves}\n')
                saves += 1

        saver = threading.Thread(target=save, daemon=True)
        if not args.no_saves:
            saver.start()
        with multiprocessing.get_context("spawn").Pool(args.clients) as pool:
            results = pool.starmap(client, [(url, i * 5, until) for i in range(args.clients)])
        if saver.is_alive():
            saver.join()
        time.sleep(2)  # the last commit's lines
        while not lines.empty():
            at, line = lines.get()
            if line is not None:
                log.append((at, line))
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=120)
        target.write_bytes(original)
        shutil.rmtree(scratch, ignore_errors=True)

    calls = [c for r, _ in results for c in r]
    errors = [e for _, r in results for e in r]
    latencies = [took for _, took in calls]
    windows, opened = [], None
    for at, line in log:
        if "committing" in line:
            opened = at
        elif "committed" in line and opened is not None:
            windows.append((opened, at))
            opened = None
    windows = [(a, b) for a, b in windows if a < until and b > started]
    during = [took for at, took in calls if any(at < b and at + took > a for a, b in windows)]
    print(f"{args.clients} clients for {args.seconds:.0f} s, {saves} files saved, {len(windows)} commits")
    if windows:
        lengths = [b - a for a, b in windows]
        print(
            f"commits: median {statistics.median(lengths) * 1000:.0f} ms, {sum(lengths):.1f} s in all; "
            f"{len(during)} calls under way during one"
            + (
                f": median {statistics.median(during) * 1000:.1f} ms, "
                f"p95 {percentile(during, 0.95) * 1000:.1f} ms, max {max(during) * 1000:.1f} ms"
                if during
                else ""
            )
        )
    print(
        f"requests answered: {len(calls) - len(errors)} ({len(calls) / args.seconds:.1f} a second), errors: {len(errors)}"
    )
    print(
        f"latency: median {statistics.median(latencies) * 1000:.1f} ms, "
        f"p95 {percentile(latencies, 0.95) * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms"
    )
    for e in errors[:5]:
        print("  error:", e)


if __name__ == "__main__":
    main()
