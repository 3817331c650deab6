"""The command line: ``codeknow index | query | stats | watch | serve``."""

from __future__ import annotations

import argparse
import signal
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

import _ostrel as ostrel
import codeknow_embedder
from codeknow_embedder import CodeTermEmbedder

from . import storage
from .history import DEFAULT_LIMIT
from .ids import KINDS
from .indexer import index_tree, plan_index
from .languages import LANGUAGES
from .places import read_lines
from .search import MODES, check_search_options, format_hits, search_page
from .server import Session, serve
from .stats import collect_stats, format_stats
from .storage import StoreError, check_store_model, check_store_path, explain, store_write_problem
from .symbols import SYMBOL_KINDS
from .watch import QUIET_SECONDS, LiveIndex


def _fail(message: str, code: int = 2) -> int:
    print(f"codeknow: {message}", file=sys.stderr)
    return code


def _index_command(store: ostrel.Store, args, embedder) -> int:
    started = time.perf_counter()
    try:
        plan = plan_index(store, args.path)
        if plan.changes:
            problem = store_write_problem(args.store)
            if problem:
                changed = len(plan.added) + len(plan.replaced) + len(plan.removed)
                return _fail(
                    f"cannot update the store {args.store}: {problem} "
                    f"({changed} files added, changed or removed since it was written)"
                )
        summary = index_tree(
            store,
            args.path,
            embedder,
            plan=plan,
            progress=False if getattr(args, "no_progress", False) else None,
            history=args.history,
        )
    except KeyboardInterrupt:
        return _fail("interrupted before the commit: nothing was written, the store is as it was", 130)
    except RuntimeError as exc:
        return _fail(f"the index run failed and was rolled back: {explain(exc)}", 1)
    try:
        print(f"indexed {args.path} in {time.perf_counter() - started:.1f}s")
        print("\n".join(summary.lines()))
        if summary.interrupted_at_commit:
            print(
                "codeknow: interrupted during the commit, which completed: the store is up to date",
                file=sys.stderr,
            )
    except KeyboardInterrupt:
        print(
            "codeknow: interrupted after the commit, which completed: the store is up to date",
            file=sys.stderr,
        )
    return 0


EMBEDDERS = {
    "code-terms": codeknow_embedder.CodeTermEmbedder,
    "model": codeknow_embedder.TransformerEmbedder,
    "combined": codeknow_embedder.CombinedEmbedder,
}

MODEL_EMBEDDERS = ("model", "combined")  # the embedders that take a trained model
_QUIET_HELP = "commit this many seconds after the last change (default %(default)s)"


def _log(line: str) -> None:
    print(f"codeknow: {line}", file=sys.stderr, flush=True)


def _stop_on_sigterm(stop: threading.Event) -> None:
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, lambda signum, frame: stop.set())


def _watch_command(store: ostrel.Store, args, embedder) -> int:
    """Indexes the tree, then applies its changes as they come until Ctrl-C or SIGTERM."""
    rc = _index_command(store, args, embedder)
    if rc != 0:
        return rc
    live = LiveIndex(store, args.path, embedder, quiet=args.quiet, log=lambda line: print(line, flush=True))
    stop = threading.Event()
    _stop_on_sigterm(stop)
    try:
        live.run(stop, ready=lambda: print(f"watching {args.path} (Ctrl-C to stop)", flush=True))
    except KeyboardInterrupt:
        pass  # run() committed what was pending on its way out
    except RuntimeError as exc:
        return _fail(f"the watch stopped: {explain(exc)}", 1)
    print("stopped: the store is up to date", flush=True)
    return 0


def _serve_command(store: ostrel.Store, args, embedder) -> int:
    """Serves the store over MCP on stdin/stdout; messages go to stderr."""
    if args.root:
        # Changes made while no one watched are unknown: bring the store in line first.
        summary = index_tree(store, args.root, embedder, progress=False, history=args.history)
        _log(summary.lines()[0])
    session = Session(store, embedder, args.root, quiet=args.quiet, log=_log)
    _log(f"serving {args.store} over MCP on stdio" + (f", watching {args.root}" if args.watch else ""))
    return serve(session, watch=args.watch)


def _query_command(store: ostrel.Store, args, embedder) -> int:
    how = {"mode": args.mode, "path": args.path, "language": args.language, "symbol_kind": args.symbol_kind}
    try:
        check_search_options(**how, offset=args.offset)
        hits, next_offset, mode = search_page(
            store, args.text, embedder, args.kind, args.k, **how, offset=args.offset
        )
    except ValueError as exc:
        return _fail(str(exc))
    print(f'query "{args.text}"' + (f" (kind {args.kind})" if args.kind else ""))
    print("\n".join(format_hits(hits)))
    if next_offset is not None:
        print(f"  (mode {mode}; more with --offset {next_offset})")
    return 0


def _read_command(store: ostrel.Store, args) -> int:
    first, _, last = (args.lines or "1-").partition("-")
    try:
        found = read_lines(store, args.root, args.path, int(first or 1), int(last) if last else None)
    except ValueError as exc:  # a ReadError, or a range that is not numbers
        return _fail(str(exc))
    for number, line in enumerate(found["text"].split("\n"), found["start"]):
        print(f"{number:>6}  {line}")
    if found["truncated"]:
        print(f"codeknow: cut at line {found['end']} of {found['total_lines']}", file=sys.stderr)
    return 0


def main(argv: list[str] | None = None, embedder_factory: Callable[[], object] = CodeTermEmbedder) -> int:
    parser = argparse.ArgumentParser(
        prog="codeknow", description="Index source trees into an ostrel store and ask it questions."
    )
    sub = parser.add_subparsers(dest="command", required=True)
    p_index = sub.add_parser("index", help="index (or re-index) a source tree")
    p_index.add_argument("path")
    p_index.add_argument("--store", required=True)
    p_index.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    p_query = sub.add_parser("query", help="find the nodes closest to a text")
    p_query.add_argument("text")
    p_query.add_argument("--store", required=True)
    p_query.add_argument("--kind", choices=sorted(KINDS))
    p_query.add_argument("-k", type=int, default=5)
    p_query.add_argument(
        "--mode", choices=MODES, help="words, meaning or both (default: both when the store holds both)"
    )
    p_query.add_argument("--path", metavar="GLOB", help="only code of the files this glob matches")
    p_query.add_argument("--language", choices=LANGUAGES)
    p_query.add_argument("--symbol-kind", choices=SYMBOL_KINDS)
    p_query.add_argument("--offset", type=int, default=0, help="skip this many hits (the next page)")
    p_read = sub.add_parser("read", help="print lines of an indexed file of the tree")
    p_read.add_argument("path", help="the file, relative to the tree (as query prints it)")
    p_read.add_argument("--store", required=True)
    p_read.add_argument("--root", required=True, help="the tree the store indexes")
    p_read.add_argument("--lines", metavar="FIRST-LAST", help="the range (default: the whole file)")
    p_stats = sub.add_parser("stats", help="count nodes, edges and indexed files")
    p_stats.add_argument("--store", required=True)
    p_watch = sub.add_parser("watch", help="index a tree, then re-index its files as they change")
    p_watch.add_argument("path")
    p_watch.add_argument("--store", required=True)
    p_watch.add_argument("--quiet", type=float, default=QUIET_SECONDS, help=_QUIET_HELP)
    p_serve = sub.add_parser("serve", help="answer an agent over MCP (stdio) from one loaded store")
    p_serve.add_argument("--store", required=True)
    p_serve.add_argument("--root", help="the tree the store indexes (needed to re-index)")
    p_serve.add_argument("--watch", action="store_true", help="re-index the tree's files as they change")
    p_serve.add_argument("--quiet", type=float, default=QUIET_SECONDS, help=_QUIET_HELP)
    for p in (p_index, p_query, p_read, p_stats, p_watch, p_serve):
        p.add_argument(
            "--embedder",
            choices=sorted(EMBEDDERS),
            help="the embedder (default code-terms); a store must be read with the one that built it",
        )
        p.add_argument(
            "--model",
            metavar="NAME_OR_FOLDER",
            help="the trained model of --embedder model or combined: a Hugging Face Hub model in ONNX "
            f"form, or a folder with its tokenizer.json and model.onnx (default {codeknow_embedder.DEFAULT_MODEL})",
        )
    for p in (p_index, p_watch, p_serve):
        p.add_argument(
            "--history",
            type=int,
            default=DEFAULT_LIMIT,
            metavar="N",
            help="index the newest N commits of the tree's git history (default %(default)s; 0: none)",
        )
    args = parser.parse_args(argv)
    if args.command == "query" and args.k < 1:
        parser.error("-k must be at least 1")
    if args.command == "serve" and args.watch and not args.root:
        parser.error("--watch needs --root")

    # Everything that can be checked about the paths is, before any work.
    tree = args.path if args.command in ("index", "watch") else getattr(args, "root", None)
    if tree is not None and not Path(tree).is_dir():
        return _fail(f"not a directory: {tree}")
    if args.model is not None and args.embedder not in MODEL_EMBEDDERS:
        parser.error("--model needs --embedder " + " or ".join(MODEL_EMBEDDERS))
    make = EMBEDDERS[args.embedder] if args.embedder else embedder_factory
    try:
        embedder = make() if args.model is None else make(model=args.model)
    except codeknow_embedder.ModelUnavailable as exc:
        return _fail(str(exc))
    try:
        needed = args.command in ("query", "read", "stats") or (args.command == "serve" and not tree)
        check_store_path(args.store, must_exist=needed)
        store = storage.open_store(args.store, embedder)
        check_store_model(store, embedder)
    except StoreError as exc:
        return _fail(str(exc))
    except RuntimeError as exc:  # the store's error says which kind, and names the file
        return _fail(f"cannot open the store {args.store}: {explain(exc)}")

    if args.command == "index":
        return _index_command(store, args, embedder)
    if args.command == "watch":
        return _watch_command(store, args, embedder)
    if args.command == "serve":
        return _serve_command(store, args, embedder)
    if args.command == "read":
        return _read_command(store, args)
    if args.command == "query":
        return _query_command(store, args, embedder)
    else:
        print("\n".join(format_stats(collect_stats(store))))
    return 0
