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

from . import embedders, storage
from .embedders import DEFAULT_EMBEDDER, FALLBACK_EMBEDDER
from .history import DEFAULT_LIMIT
from .http_server import DEFAULT_HOST, DEFAULT_PORT, serve_http
from .ids import KINDS
from .indexer import index_tree, plan_index
from .languages import LANGUAGES
from .places import read_lines
from .roots import UNNAMED, WITHIN_FACTOR, in_root, load_roots, root_of_tree, roots_named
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
        plan = plan_index(store, args.path, args.name)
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
            name=args.name,
        )
    except KeyboardInterrupt:
        return _fail("interrupted before the commit: nothing was written, the store is as it was", 130)
    except RuntimeError as exc:
        return _fail(f"the index run failed and was rolled back: {explain(exc)}", 1)
    try:
        named = f" as the root {args.name}" if args.name else ""
        print(f"indexed {args.path}{named} in {time.perf_counter() - started:.1f}s")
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
    live = LiveIndex(
        store, args.path, embedder, quiet=args.quiet, log=lambda line: print(line, flush=True), name=args.name
    )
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
        summary = index_tree(store, args.root, embedder, progress=False, history=args.history, name=args.name)
        _log(summary.lines()[0])
    session = Session(store, embedder, args.root, quiet=args.quiet, log=_log, name=args.name or UNNAMED)
    watching = f", watching {args.root}" if args.watch else ""
    if not args.http:
        _log(f"serving {args.store} over MCP on stdio{watching}")
        return serve(session, watch=args.watch)
    try:
        return serve_http(
            session,
            host=args.host,
            port=args.port,
            watch=args.watch,
            allow_hosts=args.allow_host,
            log=lambda line: _log(f"{line}: {args.store}{watching}"),
        )
    except OSError as exc:  # the address is taken, or not this machine's
        return _fail(f"cannot listen on {args.host} port {args.port}: {exc.strerror or exc}")


def _query_command(store: ostrel.Store, args, embedder) -> int:
    how = {"mode": args.mode, "path": args.path, "language": args.language, "symbol_kind": args.symbol_kind}
    try:
        check_search_options(**how, offset=args.offset)
        if args.within:
            # The roots' hits among the search's wider candidates; hits of no
            # file (cues, tags, commits) are kept.
            roots_named(store, args.within)
            roots = load_roots(store)
            end = args.offset + args.k
            wide, _, mode = search_page(store, args.text, embedder, args.kind, end * WITHIN_FACTOR, **how)
            kept = [h for h in wide if not h.file or any(in_root(h.file, n, roots) for n in args.within)]
            hits, next_offset = kept[args.offset : end], (end if len(kept) > end else None)
        else:
            hits, next_offset, mode = search_page(
                store, args.text, embedder, args.kind, args.k, **how, offset=args.offset
            )
    except (ValueError, StoreError) as exc:
        return _fail(str(exc))
    within = f" in {', '.join(repr(n) for n in args.within)}" if args.within else ""
    print(f'query "{args.text}"' + (f" (kind {args.kind})" if args.kind else "") + within)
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


def _default_embedder():
    """The embedder of a new store: the default, or its fallback where the default cannot be made.

    The default runs a trained model; where it cannot be had (its packages
    missing, the Hub out of reach and the model not in its cache) the
    store is built with the fallback, which runs anywhere, and says so.
    """
    try:
        return embedders.make(DEFAULT_EMBEDDER)
    except codeknow_embedder.ModelUnavailable as exc:
        _log(f"{exc}; indexing with --embedder {FALLBACK_EMBEDDER} instead of the default {DEFAULT_EMBEDDER}")
        return embedders.make(FALLBACK_EMBEDDER)


def _open_with_its_embedder(args, factory, *, need_embedder: bool):
    """The store and the embedder that built it, as its record says; a new store gets the default.

    ``--embedder`` and ``--model`` choose the embedder of a new store; given
    for a store, they must name the one that built it. A ``factory`` (a
    caller's own embedder) is used for any store, which refuses it unless
    its vectors are that embedder's. Without ``need_embedder`` (``stats``)
    a store's embedder is not made.
    """
    flagged = args.embedder is not None
    dims = embedders.stored_dimensions(args.store)
    embedder = None
    if flagged:
        embedder = embedders.make(args.embedder, args.model)
    elif factory is not None:
        embedder = factory()
    elif dims is None:
        embedder = _default_embedder()
    store = storage.open_store_at(args.store, dims or embedder.dim, embedder.model if embedder else "")
    built_with = embedders.recorded(store)
    if built_with is not None and flagged:
        asked = embedders.record_of(embedder)
        if (asked.name, asked.model) != (built_with.name, built_with.model):
            raise StoreError(
                f"the store {args.store} was built with {built_with.flags()}, not {asked.flags()}: leave "
                "out --embedder and --model to read it with the embedder that built it, or index into a "
                "new store"
            )
    elif built_with is not None and embedder is None and need_embedder:
        if built_with.name not in embedders.EMBEDDERS:
            raise StoreError(
                f"the store {args.store} was built with {built_with.flags()}, which the command line "
                "does not offer (" + ", ".join(embedders.EMBEDDERS) + ")"
            )
        try:
            embedder = embedders.make(built_with.name, built_with.model)
        except codeknow_embedder.ModelUnavailable as exc:
            raise StoreError(f"the store {args.store} was built with {built_with.flags()}: {exc}") from None
    elif embedder is None and need_embedder:
        embedder = _default_embedder()
    if embedder is not None:
        if dims is not None and embedder.dim != dims:
            raise StoreError(storage.other_dimension_message(args.store, dims, embedder))
        check_store_model(store, embedder)
    return store, embedder


def main(argv: list[str] | None = None, embedder_factory: Callable[[], object] | None = None) -> int:
    """The command line; ``embedder_factory`` makes the embedder in place of the store's record and
    the default (a caller's own embedder, as the command line cannot name it)."""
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
    p_query.add_argument(
        "--in",
        dest="within",
        action="append",
        default=[],
        metavar="ROOT",
        help="only the results of this root (a tree's --name); repeatable (default: all roots)",
    )
    p_stats = sub.add_parser("stats", help="count nodes, edges and indexed files")
    p_stats.add_argument("--store", required=True)
    p_watch = sub.add_parser("watch", help="index a tree, then re-index its files as they change")
    p_watch.add_argument("path")
    p_watch.add_argument("--store", required=True)
    p_watch.add_argument("--quiet", type=float, default=QUIET_SECONDS, help=_QUIET_HELP)
    p_serve = sub.add_parser("serve", help="answer agents over MCP (stdio, or HTTP) from one loaded store")
    p_serve.add_argument("--store", required=True)
    p_serve.add_argument("--root", help="the tree the store indexes (needed to re-index)")
    p_serve.add_argument("--watch", action="store_true", help="re-index the tree's files as they change")
    p_serve.add_argument("--quiet", type=float, default=QUIET_SECONDS, help=_QUIET_HELP)
    p_serve.add_argument(
        "--http",
        action="store_true",
        help="serve MCP Streamable HTTP (several clients at once) instead of stdio",
    )
    p_serve.add_argument(
        "--host", default=DEFAULT_HOST, help="the address --http listens on (default %(default)s)"
    )
    p_serve.add_argument(
        "--port",
        type=int,
        default=DEFAULT_PORT,
        help="the port --http listens on (default %(default)s; 0: any free)",
    )
    p_serve.add_argument(
        "--allow-host",
        action="append",
        default=[],
        metavar="NAME",
        help="another name clients reach the server by (its Host and Origin are accepted); repeatable",
    )
    for p in (p_index, p_query, p_read, p_stats, p_watch, p_serve):
        p.add_argument(
            "--embedder",
            choices=sorted(embedders.EMBEDDERS),
            help=f"the embedder of a new store (default {DEFAULT_EMBEDDER}, or {FALLBACK_EMBEDDER} where "
            "the trained model cannot be had); a store remembers its own, and these flags must name it",
        )
        p.add_argument(
            "--model",
            metavar="NAME_OR_FOLDER",
            help="the trained model of --embedder model or combined: a Hugging Face Hub model in ONNX "
            f"form, or a folder with its tokenizer.json and model.onnx (default {codeknow_embedder.DEFAULT_MODEL})",
        )
    for p in (p_index, p_watch, p_serve):
        p.add_argument(
            "--name",
            help="the name of the tree (PATH, --root) in a store of several trees (default: the name it "
            "has there, none in a new store, else its directory's name); its files' paths start with it",
        )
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
    if args.command == "serve" and not args.http and (args.host != DEFAULT_HOST or args.port != DEFAULT_PORT):
        parser.error("--host and --port need --http")

    # Everything that can be checked about the paths is, before any work.
    tree = args.path if args.command in ("index", "watch") else getattr(args, "root", None)
    if tree is not None and not Path(tree).is_dir():
        return _fail(f"not a directory: {tree}")
    if args.command == "read":
        tree = None  # read only reads the tree: it is no root of the store's
    if args.model is not None and args.embedder not in embedders.MODEL_EMBEDDERS:
        parser.error("--model needs --embedder " + " or ".join(embedders.MODEL_EMBEDDERS))
    try:
        check_store_path(
            args.store, must_exist=args.command in ("query", "read", "stats", "serve") and not tree
        )
        store, embedder = _open_with_its_embedder(
            args, embedder_factory, need_embedder=args.command != "stats"
        )
        if tree is not None:  # the root it is, or becomes, in the store
            args.name = root_of_tree(store, tree, args.name)
    except (StoreError, codeknow_embedder.ModelUnavailable) as exc:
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
