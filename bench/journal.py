"""Journal workload: what a commit of a small change costs in journal mode,
against SQLite's WAL and a plain append of the same bytes, measured in one
run; what another process pays to catch up; what a load pays with the
journal at its bound; and the hot re-indexing soak.

    python bench/journal.py [--nodes 100000] [--large 1000000] [--soak 2000]
                            [--rounds 5] [--results bench/results-journal.md]

The store is code-base shaped: nodes in files of 10, ~200-byte bodies, 5
edges a node, clustered 384-d embeddings (data.py). A "change" replaces one
file: its nodes deleted and upserted again with new embeddings, its edges and
registry row written, then `commit`. Every figure is a median over --rounds
rounds, the peers interleaved with the store in each round.
"""

from __future__ import annotations

import argparse
import datetime
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _ostrel

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from data import DIMS, MODEL, embeddings_and_queries  # noqa: E402

FILE_NODES = 10
EDGES_PER_NODE = 5


def io_written():
    """Bytes this process has asked to write, and those that reached storage."""
    fields = dict(line.split(": ") for line in Path("/proc/self/io").read_text().splitlines())
    return int(fields["wchar"]), int(fields["write_bytes"])


def rss_mb():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def make_node(i, vector, round_=0):
    n = _ostrel.NodeData()
    n.id = f"content:f{i // FILE_NODES}.py::sym{i % FILE_NODES}"
    n.type = _ostrel.NODE_TYPE_CONTENT
    n.source_file = f"f{i // FILE_NODES}.py"
    n.git_sha = f"sha{round_}"
    n.symbol_name = f"sym{i % FILE_NODES}"
    n.body = f"def sym{i % FILE_NODES}(x):  # round {round_}\n" + "    return x + 1  # body text\n" * 5
    if vector is not None:
        n.embedding = vector
    return n


def node_id(i):
    return f"content:f{i // FILE_NODES}.py::sym{i % FILE_NODES}"


def build(path, nodes, vectors, journal):
    store = _ostrel.Store(str(path), DIMS, MODEL, journal=journal)
    store.initialize()
    store.begin_transaction()
    batch = 20000
    for start in range(0, nodes, batch):
        store.upsert_nodes([make_node(i, vectors[i]) for i in range(start, min(nodes, start + batch))])
    for i in range(nodes):
        a = node_id(i)
        for e in range(1, EDGES_PER_NODE + 1):
            store.upsert_edge(a, node_id((i + e * 7919) % nodes), e % 4, f"f{i // FILE_NODES}.py", "sha0", 0)
    for f in range(nodes // FILE_NODES):
        store.record_indexed_file(f"f{f}.py", "sha0", 0)
    store.commit()
    return store


def change(store, file_index, nodes, vectors, round_):
    """Replaces file `file_index`: its nodes with new vectors, its edges, its row."""
    path = f"f{file_index}.py"
    edits_started = time.perf_counter()
    store.begin_transaction()
    store.delete_nodes_for_file(path)
    first = file_index * FILE_NODES
    for i in range(first, first + FILE_NODES):
        store.upsert_node(make_node(i, vectors[(i + round_ * 7 + 1) % len(vectors)], round_))
    for i in range(first, first + FILE_NODES):
        for e in range(1, EDGES_PER_NODE + 1):
            store.upsert_edge(
                node_id(i),
                node_id((i + e * 7919) % nodes),
                e % 4,
                path,
                f"sha{round_}",
                round_,
            )
    store.record_indexed_file(path, f"sha{round_}", round_)
    start = time.perf_counter()
    LAST_EDITS[0] = start - edits_started
    store.commit()
    return time.perf_counter() - start


# How long the last change's edits took in memory (the same calls a replay makes).
LAST_EDITS = [0.0]


def sqlite_table(path, nodes, vectors):
    db = sqlite3.connect(str(path), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE nodes (id TEXT PRIMARY KEY, file TEXT, body TEXT, embedding BLOB)")
    db.execute("BEGIN")
    db.executemany(
        "INSERT INTO nodes VALUES (?, ?, ?, ?)",
        (
            (n.id, n.source_file, n.body, vectors[i].tobytes())
            for i in range(nodes)
            for n in [make_node(i, None)]
        ),
    )
    db.execute("COMMIT")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return db


def sqlite_change(db, file_index, vectors, round_):
    first = file_index * FILE_NODES
    rows = []
    for i in range(first, first + FILE_NODES):
        n = make_node(i, None, round_)
        rows.append((n.id, n.source_file, n.body, vectors[(i + round_ * 7 + 1) % len(vectors)].tobytes()))
    db.execute("BEGIN")
    db.executemany("INSERT OR REPLACE INTO nodes VALUES (?, ?, ?, ?)", rows)
    start = time.perf_counter()
    db.execute("COMMIT")
    return time.perf_counter() - start


def plain_append(path, size):
    data = os.urandom(size)
    start = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, data)
    os.fdatasync(fd)
    os.close(fd)
    return time.perf_counter() - start


READER = r"""
import sys, time, _ostrel
path, dims, model = sys.argv[1], int(sys.argv[2]), sys.argv[3]
start = time.perf_counter(); store = _ostrel.Store(path, dims, model); store.initialize()
print("loaded", time.perf_counter() - start, flush=True)
for line in sys.stdin:
    if line.strip() == "refresh":
        start = time.process_time(); wall = time.perf_counter(); how = store.refresh()
        print(how, time.perf_counter() - wall, time.process_time() - start, flush=True)
"""


class Reader:
    """A process that loaded the store and refreshes it when told."""

    def __init__(self, path):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", READER, str(path), str(DIMS), MODEL],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.load_seconds = float(self.proc.stdout.readline().split()[1])

    def refresh(self):
        self.proc.stdin.write("refresh\n")
        self.proc.stdin.flush()
        how, wall, cpu = self.proc.stdout.readline().split()
        return how, float(wall)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def load_seconds(path, journal):
    """initialize() in a fresh process, its own time."""
    code = (
        "import sys,time,_ostrel\n"
        "s=_ostrel.Store(sys.argv[1],int(sys.argv[2]),sys.argv[3],journal=sys.argv[4]=='1')\n"
        "t=time.perf_counter();s.initialize();print(time.perf_counter()-t)"
    )
    out = subprocess.run(
        [sys.executable, "-c", code, str(path), str(DIMS), MODEL, "1" if journal else "0"],
        check=True,
        capture_output=True,
        text=True,
    )
    return float(out.stdout)


def commit_figures(workdir, nodes, rounds):
    """Commit, bytes and refresh at one size, with the peers in the same run."""
    vectors, _ = embeddings_and_queries(nodes + 1000, 10)
    vectors = [v for v in vectors]
    t0 = time.perf_counter()
    store = build(workdir / "kb", nodes, vectors, journal=True)
    built = time.perf_counter() - t0
    db = sqlite_table(workdir / "kb.sqlite", nodes, vectors)
    reader = Reader(workdir / "kb")
    figures = {
        "store": [],
        "edits": [],
        "sqlite": [],
        "append": [],
        "refresh": [],
        "bytes": [],
        "sqlite_bytes": [],
        "record": [],
    }
    files = nodes // FILE_NODES
    for r in range(1, rounds + 1):
        f = (r * 7919) % files
        before_size = os.path.getsize(str(workdir / "kb") + ".journal")
        w0 = io_written()
        figures["store"].append(change(store, f, nodes, vectors, r))
        figures["edits"].append(LAST_EDITS[0])
        w1 = io_written()
        record = os.path.getsize(str(workdir / "kb") + ".journal") - before_size
        figures["bytes"].append(w1[0] - w0[0])
        figures["record"].append(record)
        how, seconds = reader.refresh()
        assert how == "replayed", how
        figures["refresh"].append(seconds)
        w0 = io_written()
        figures["sqlite"].append(sqlite_change(db, f, vectors, r))
        figures["sqlite_bytes"].append(io_written()[0] - w0[0])
        figures["append"].append(plain_append(workdir / "plain.append", record))
    reader.close()
    info = store.journal_info()
    db.close()
    med = {k: statistics.median(v) for k, v in figures.items()}
    med["built"] = built
    med["info"] = info
    med["rss_mb"] = rss_mb()
    del store
    return med


def bound_figures(workdir, nodes):
    """initialize() with the journal just under its bound, then checkpointed."""
    vectors, _ = embeddings_and_queries(nodes + 1000, 10)
    vectors = [v for v in vectors]
    store = build(workdir / "kb", nodes, vectors, journal=True)
    files = nodes // FILE_NODES
    r = 0
    per_commit = None
    while True:
        info = store.journal_info()
        if per_commit is not None and info["cost"] + 2 * per_commit > info["bound"]:
            break
        r += 1
        before = info["cost"]
        change(store, (r * 7919) % files, nodes, vectors, r)
        after = store.journal_info()
        if after["checkpoints"] != info["checkpoints"]:
            break
        per_commit = after["cost"] - before
    info = store.journal_info()
    at_bound = [load_seconds(workdir / "kb", True) for _ in range(3)]
    store.checkpoint()
    folded = [load_seconds(workdir / "kb", True) for _ in range(3)]
    return {
        "commits": info["last"] - info["base"],
        "cost": info["cost"],
        "bound": info["bound"],
        "journal_bytes": info["bytes"],
        "at_bound": min(at_bound),
        "checkpointed": min(folded),
    }


def soak_figures(workdir, nodes, commits):
    """The same 3 files re-indexed `commits` times."""
    vectors, _ = embeddings_and_queries(nodes + 1000, 10)
    vectors = [v for v in vectors]
    store = build(workdir / "kb", nodes, vectors, journal=True)
    start_rss = rss_mb()
    w0 = io_written()
    times = []
    journal_max = 0
    for r in range(1, commits + 1):
        times.append(change(store, r % 3, nodes, vectors, r))
        journal_max = max(journal_max, os.path.getsize(str(workdir / "kb") + ".journal"))
    w1 = io_written()
    times.sort()
    info = store.journal_info()
    return {
        "commits": commits,
        "written": w1[0] - w0[0],
        "stored": w1[1] - w0[1],
        "checkpoints": info["checkpoints"] - 1,
        "rss_start": start_rss,
        "rss_end": rss_mb(),
        "p50": times[len(times) // 2],
        "p95": times[int(len(times) * 0.95)],
        "p99": times[int(len(times) * 0.99)],
        "max": times[-1],
        "journal_max": journal_max,
    }


def ms(x):
    return f"{x * 1000:.2f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--large", type=int, default=0, help="also the commit and refresh at this size")
    parser.add_argument(
        "--soak", type=int, default=2000, help="commits of the hot re-indexing soak (0: none)"
    )
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--results", default=str(HERE / "results-journal.md"))
    args = parser.parse_args()
    lines = [
        "# Journal workload",
        "",
        f"Run of {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC, "
        f"{os.cpu_count()} CPUs, `python bench/journal.py --nodes {args.nodes} --large {args.large} "
        f"--soak {args.soak} --rounds {args.rounds}`. Medians of {args.rounds} interleaved rounds.",
        "",
    ]
    sizes = [args.nodes] + ([args.large] if args.large else [])
    results = {}
    for n in sizes:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
            results[n] = commit_figures(Path(d), n, args.rounds)
            print(n, results[n], flush=True)
    base = results[args.nodes]
    lines += [
        f"## A 10-node change at {args.nodes:,} x {DIMS}",
        "",
        "| figure | the store (journal) | reference in the same run | ratio |",
        "|---|---|---|---|",
        f"| commit, wall | {ms(base['store'])} | SQLite WAL, synchronous=FULL, 10 x INSERT OR REPLACE: "
        f"{ms(base['sqlite'])} | {base['store'] / base['sqlite']:.2f}x |",
        f"| same | | append + fdatasync of the record's bytes: {ms(base['append'])} | "
        f"{base['store'] / base['append']:.2f}x |",
        f"| bytes written by the commit (wchar) | {base['bytes']:,} | the record {base['record']:,}; "
        f"SQLite {base['sqlite_bytes']:,} | {base['bytes'] / base['record']:.2f}x the record |",
        f"| refresh() of another process | {ms(base['refresh'])} | the writer's own edits of the change, "
        f"in memory (the calls a replay makes): {ms(base['edits'])} | {base['refresh'] / base['edits']:.2f}x |",
        "",
        f"Building the store ({args.nodes:,} nodes, {EDGES_PER_NODE} edges each, first commit a "
        f"checkpoint): {base['built']:.1f} s; RSS of the bench process {base['rss_mb']:.0f} MB.",
        "",
    ]
    if args.large:
        big = results[args.large]
        lines += [
            f"## The same at {args.large:,} x {DIMS}",
            "",
            "| figure | at the large size | ratio to the first size |",
            "|---|---|---|",
            f"| commit | {ms(big['store'])} | {big['store'] / base['store']:.2f}x |",
            f"| refresh() of another process | {ms(big['refresh'])} | {big['refresh'] / base['refresh']:.2f}x |",
            f"| the writer's edits of the change, in memory | {ms(big['edits'])} | "
            f"{big['edits'] / base['edits']:.2f}x |",
            f"| bytes written | {big['bytes']:,} | {big['bytes'] / base['bytes']:.2f}x |",
            f"| SQLite WAL commit | {ms(big['sqlite'])} | |",
            "",
        ]
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        b = bound_figures(Path(d), args.nodes)
        print("bound", b, flush=True)
    lines += [
        "## initialize() with the journal at its bound",
        "",
        f"{b['commits']} commits in the journal ({b['journal_bytes']:,} bytes, replay cost {b['cost']:,} of "
        f"the bound {b['bound']:,}): initialize in a fresh process {b['at_bound'] * 1000:.0f} ms; the same "
        f"state checkpointed {b['checkpointed'] * 1000:.0f} ms: {b['at_bound'] / b['checkpointed']:.2f}x "
        "(best of 3 each).",
        "",
    ]
    if args.soak:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
            s = soak_figures(Path(d), args.nodes, args.soak)
            print("soak", s, flush=True)
        lines += [
            f"## Hot re-indexing: the same 3 files of {FILE_NODES} nodes, {s['commits']:,} commits",
            "",
            "| figure | value |",
            "|---|---|",
            f"| bytes written (wchar / reaching storage) | {s['written']:,} / {s['stored']:,} |",
            f"| bytes per commit | {s['written'] // s['commits']:,} |",
            f"| checkpoints | {s['checkpoints']} (one per {s['commits'] / max(1, s['checkpoints']):.0f} commits) |",
            f"| largest journal | {s['journal_max']:,} bytes |",
            f"| RSS at start / end | {s['rss_start']:.0f} / {s['rss_end']:.0f} MB |",
            f"| commit p50 / p95 / p99 / max | {ms(s['p50'])} / {ms(s['p95'])} / {ms(s['p99'])} / {ms(s['max'])} |",
            "",
        ]
    Path(args.results).write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
