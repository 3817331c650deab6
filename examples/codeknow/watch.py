"""Keeping a loaded store in step with a tree as its files change.

A :class:`LiveIndex` holds one store and the tree it indexes. Changed paths
are applied at once, in memory, inside a transaction it keeps open: a search
in the same process finds a saved file's new functions straight away. The
transaction is committed a few seconds after the last change (``quiet``),
and at exit, so that a burst of saves costs one snapshot write.

Nothing is lost:

* a file that fails to parse is reported and recorded with its SHA, as in
  an index run; the other changes of the batch go on;
* Ctrl-C (or SIGTERM) ends the watch loop and commits what is pending, with
  Ctrl-C held back while the commit runs;
* when another process (an ``index`` run) committed the store since it was
  loaded, the store refuses to overwrite it; the watcher then reloads that
  snapshot and applies its pending paths again on top of it before it
  commits, so that neither side's work is lost.
"""

from __future__ import annotations

import logging
import os
import threading
import time
from collections.abc import Callable, Iterable
from pathlib import Path

import _ostrel as ostrel

from .extract import is_source
from .indexer import IndexPlan, IndexSummary, apply_plan, plan_index, plan_paths, summary_of
from .roots import UNNAMED, in_root, load_roots
from .roots import prefix as root_prefix
from .scan import scan_tree
from .storage import DeferredInterrupt

# The store's refusal to overwrite a snapshot another process wrote since this one loaded it.
CHANGED_ON_DISK = "changed on disk since it was loaded"

QUIET_SECONDS = 3.0


def _ignored(rel: str) -> bool:
    parts = rel.split("/")
    return any(p.startswith(".") or p == "__pycache__" for p in parts)


class LiveIndex:
    """One store kept in step with the source files under ``root``.

    Applying changes takes ``lock``, which a server shares with its
    searches, so a search never sees a file half applied. A commit only
    reads the store while it writes the snapshot, and the store lets reads
    in meanwhile: it takes ``write_lock`` alone (which orders it with the
    changes), so a search never waits for a commit.
    """

    def __init__(
        self,
        store: ostrel.Store,
        root: str | Path,
        embedder,
        *,
        quiet: float = QUIET_SECONDS,
        lock: threading.RLock | None = None,
        log: Callable[[str], None] = lambda line: None,
        clock: Callable[[], float] = time.monotonic,
        name: str = UNNAMED,
    ) -> None:
        self.store, self.root, self.embedder = store, Path(root).absolute(), embedder
        self.name = name  # the root's (codeknow.roots): its files' paths in the store start with its prefix
        self.quiet, self.lock, self.log, self.clock = quiet, lock or threading.RLock(), log, clock
        self.write_lock = threading.RLock()  # changes and commits, one at a time
        self.pending: set[str] = set()  # paths applied since the last commit
        self.last_change = 0.0
        self.in_transaction = False
        self.commits = 0

    # -- paths
    def relative(self, path: str | Path) -> str | None:
        """The path relative to root, with '/', or None when it is outside root or never indexed."""
        try:
            rel = Path(os.path.abspath(path)).relative_to(self.root).as_posix()
        except ValueError:
            return None
        return None if rel == "." or _ignored(rel) else rel

    def expand(self, rels: Iterable[str]) -> set[str]:
        """Files behind the changed paths: a directory stands for its files, known or present."""
        p, roots = root_prefix(self.name), load_roots(self.store)
        known = [
            path[len(p) :]
            for path, _, _ in self.store.list_indexed_files()
            if in_root(path, self.name, roots)
        ]
        out = set()
        for rel in rels:
            path = self.root / rel
            if path.is_dir():
                scan = scan_tree(path, is_source)
                out.update(f"{rel}/{sub}" for sub in scan.files)
            elif is_source(path.name):
                out.add(rel)
            prefix = rel + "/"
            out.update(k for k in known if k.startswith(prefix) and not (self.root / k).exists())
        return out

    # -- changes
    def apply(self, rels: Iterable[str], now: int | None = None) -> IndexSummary:
        """Applies the changed paths to the store, in memory; commits nothing."""
        with self.write_lock, self.lock:
            return self._apply(plan_paths(self.store, self.root, self.expand(rels), self.name), now)

    def catch_up(self, now: int | None = None) -> IndexSummary:
        """Applies every difference between the tree and the store (the changes no event reported)."""
        with self.write_lock, self.lock:
            return self._apply(plan_index(self.store, self.root, self.name), now)

    def _apply(self, plan: IndexPlan, now: int | None) -> IndexSummary:
        with self.write_lock, self.lock:
            summary = summary_of(plan)
            if plan.changes:
                if not self.in_transaction:
                    self.store.begin_transaction()
                    self.in_transaction = True
                # A file half applied (its old nodes deleted, the new ones not
                # yet written) must never be committed: Ctrl-C waits for the
                # batch, and a failure drops the uncommitted changes, whose
                # files a later catch-up finds changed again.
                deferred = DeferredInterrupt()
                deferred.start()
                try:
                    apply_plan(
                        self.store,
                        plan,
                        self.embedder,
                        summary,
                        now=int(time.time()) if now is None else now,
                        progress=False,
                    )
                except BaseException:
                    self.store.rollback()
                    self.in_transaction = False
                    self.pending.clear()
                    raise
                finally:
                    deferred.stop()
                self.pending.update(plan.added + plan.replaced + plan.removed)
                self.last_change = self.clock()
                if deferred.received:
                    raise KeyboardInterrupt  # after the batch: run() commits it on its way out
            for line in summary_lines(summary):
                self.log(line)
            return summary

    def due(self) -> bool:
        return bool(self.in_transaction and self.clock() - self.last_change >= self.quiet)

    def commit(self) -> bool:
        """Writes what is pending; False when nothing was. Ctrl-C waits for the write."""
        deferred = DeferredInterrupt()
        deferred.start()
        try:
            with self.write_lock:
                if not self.in_transaction:
                    return False
                self.log(f"committing {len(self.pending)} changed files")
                try:
                    self.store.commit()
                except RuntimeError as exc:
                    if CHANGED_ON_DISK not in str(exc):
                        raise
                    with self.lock:  # a rollback reloads the store: no search meanwhile
                        self._redo_on_newer_snapshot()
                self.in_transaction = False
                self.log(f"committed {len(self.pending)} changed files")
                self.pending.clear()
                self.commits += 1
                return True
        finally:
            deferred.stop()

    def _redo_on_newer_snapshot(self) -> None:
        # Another process committed meanwhile: take its snapshot, apply our
        # paths again on top of it (each is compared with the registry anew,
        # so a file that process indexed as it is now is skipped), commit.
        self.store.rollback()
        self.in_transaction = False
        pending = {rel[len(root_prefix(self.name)) :] for rel in self.pending}  # paths in the tree
        self.log(f"the store was written by another process: applying {len(pending)} changed files again")
        plan = plan_paths(self.store, self.root, pending, self.name)
        summary = summary_of(plan)
        self.store.begin_transaction()
        self.in_transaction = True
        if plan.changes:
            apply_plan(self.store, plan, self.embedder, summary, now=int(time.time()), progress=False)
        self.store.commit()

    def close(self) -> None:
        """Commits what is pending, or ends an empty transaction; at exit."""
        with self.write_lock:
            if self.in_transaction:
                self.commit()

    # -- the loop
    def run(
        self, stop: threading.Event, *, step_ms: int = 200, ready: Callable[[], None] = lambda: None
    ) -> None:
        """Watches root until ``stop`` is set; commits when quiet and at the end.

        ``ready`` is called once the watcher runs; changes made before that
        are found by comparing the whole tree with the store at that moment.
        """
        import watchfiles

        logging.getLogger("watchfiles").setLevel(logging.WARNING)  # not a line per change on stderr
        started = False
        try:
            for changes in watchfiles.watch(
                self.root,
                stop_event=stop,
                debounce=step_ms,
                step=50,
                rust_timeout=step_ms,
                yield_on_timeout=True,
                raise_interrupt=True,
            ):
                if not started:
                    started = True
                    self.catch_up()
                    ready()
                rels = {r for _, path in changes if (r := self.relative(path)) is not None}
                if rels:
                    self.apply(rels)
                if self.due():
                    self.commit()
        finally:
            self.close()


def summary_lines(summary: IndexSummary) -> list[str]:
    """What a watcher reports of one applied batch: one line a file."""
    out = [f"indexed: {p}" for p in summary.added + summary.replaced]
    out += [f"removed: {p}" for p in summary.removed]
    out += [f"failed: {p}: {why}" for p, why in summary.failed]
    out += [f"unreadable: {p}: {why}" for p, why in summary.unreadable]
    return out
