"""Physical-limit figures: what the store costs beyond the data it holds.

Each figure is a ratio against a reference measured in the same run, at every
size given (default 10 000 and 100 000 nodes of 384 dimensions, five edges per
node):

  memory      resident growth per node after ingesting the nodes through
              upsert_node, and after `initialize` of their snapshot in a fresh
              process, against the raw data (embedding as float32, the UTF-8
              bytes of every string field, 22 bytes of scalars);
  initialize  thread CPU time of `initialize` of the snapshot with the edges,
              against a plain read of the same three files into a buffer
              allocated beforehand (native/plain_read.cc);
  neighbours  thread CPU time per `neighbors` call on the store with embeddings,
              against NetworkX (DiGraph, the same attributes on nodes and
              edges, the node attribute dicts returned);
  filtered    thread CPU time per `vector_search` with a node-type filter (one
              node in three) against USearch itself on the store's own
              vectors.usearch, the same call with a flat-array predicate
              (native/filtered_search.cc);
  commit      (report) thread CPU time of `commit` and the minor page faults it
              takes.

Each timing alternates with its reference --reps times and keeps the best on
both sides: on a shared machine other work only ever adds time, and a median
of runs that met it at different moments moves by tens of percent.

Every heavy step runs in a child process of its own, so resident memory and
allocator state do not leak from one into the next. `rows()` returns the table
rows (figure, size, ours, reference, ratio, target); run as a script it prints
them and writes results-physical.md.

    python physical.py --bin .data/bin --data .data [--sizes 10000 100000] [--reps 5]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
from data import Texts  # noqa: E402

HERE = Path(__file__).resolve().parent
DIMS = 384
MODEL = "bench-minilm-384"
EDGES_PER_NODE = 5
FILTER_TYPE = 2  # content nodes: one in three
K = 10
QUERIES = 1000
NEIGHBOR_CALLS = 20000


# ---------------------------------------------------------------- data


def embeddings(count, seed=1):
    """Clustered unit vectors (200 clusters in a 32-d latent space), as float32."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(200, 32))
    projection = rng.normal(size=(32, DIMS)) / np.sqrt(32)
    labels = rng.integers(0, 200, count)
    x = (centers[labels] + 0.35 * rng.normal(size=(count, 32))) @ projection
    x += 0.05 * rng.normal(size=(count, DIMS))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32)


WORDS = (
    "self return value index node graph cache parse token buffer result error config path "
    "module import class def async await yield lambda items keys update insert remove search "
    "vector edge batch stream handle request user"
).split()
_POOL = " ".join(WORDS[i] for i in np.random.default_rng(11).integers(0, len(WORDS), 200_000))


def chunk(i, salt, size):
    off = (i * 7919 + salt * 104729) % (len(_POOL) - size)
    return _POOL[off : off + size]


def node_id(i):
    return f"{('cue', 'tag', 'content')[i % 3]}:src/pkg{i % 97}/module_{i % 1009}.py::item_{i}"


def fields(i):
    """Every field of node i but the embedding: cues, tags and content nodes in turn."""
    t = i % 3
    f = {
        "id": node_id(i),
        "type": t,
        "source_file": f"src/pkg{i % 97}/module_{i % 1009}.py",
        "git_sha": f"{(i * 2654435761) & 0xFFFFFFFF:08x}" * 5,
        "indexed_at": 1_700_000_000 + i,
        "embedding_model": MODEL,
        "embedding_model_version": "1.0",
    }
    if t == 0:
        f["text"] = chunk(i, 1, 60)
    elif t == 1:
        f["value"] = chunk(i, 2, 20)
    else:
        f["symbol_name"] = f"item_{i}"
        f["signature"] = f"def item_{i}(" + chunk(i, 3, 48) + ")"
        f["docstring"] = chunk(i, 4, 120)
        f["body"] = chunk(i, 5, 500)
    return f


# The string fields counted as raw data, as in the main suite.
STRING_FIELDS = Texts.STRING_FIELDS
# indexed_at and deleted_at, and the six one-byte fields.
SCALAR_BYTES = 8 + 8 + 6


def raw_bytes_per_node(n):
    text = sum(len(str(v).encode()) for i in range(n) for k, v in fields(i).items() if k in STRING_FIELDS)
    return text / n + SCALAR_BYTES + 4 * DIMS


def make_node(o, i, embedding):
    node = o.NodeData()
    for k, v in fields(i).items():
        setattr(node, k, v)
    node.embedding = embedding
    return node


def edges(n):
    """EDGES_PER_NODE * n distinct directed pairs without self-loops, each with a type."""
    rng = np.random.default_rng(5)
    count = EDGES_PER_NODE * n
    src = rng.integers(0, n, int(count * 1.2))
    dst = rng.integers(0, n, int(count * 1.2))
    keep = src != dst
    pairs = rng.permutation(np.unique(src[keep].astype(np.int64) * n + dst[keep]))[:count]
    return (pairs // n).tolist(), (pairs % n).tolist(), rng.integers(0, 4, count).tolist()


def edge_attrs(e):
    return f"src/pkg{e % 97}/module_{e % 1009}.py", f"{(e * 40503) & 0xFFFFFFFF:08x}" * 5, 1_700_000_000 + e


def rss():
    gc.collect()
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def write_matrix(path, matrix):
    with open(path, "wb") as f:
        np.array(matrix.shape, dtype=np.uint64).tofile(f)
        np.ascontiguousarray(matrix, dtype=np.float32).tofile(f)


# ---------------------------------------------------------------- child phases


def phase_build(a):
    """Ingests the nodes (resident growth measured), commits them to nodes-N."""
    import _ostrel as o

    n = a.n
    emb = embeddings(n)
    path = Path(a.data) / f"nodes-{n}"
    shutil.rmtree(path, ignore_errors=True)
    before = rss()
    store = o.Store(str(path), DIMS, MODEL)
    store.begin_transaction()
    for start in range(0, n, 500):
        rows = emb[start : start + 500].tolist()
        for j, row in enumerate(rows):
            store.upsert_node(make_node(o, start + j, row))
        rows = None
    after = rss()
    store.commit()
    return {"rss_per_node": (after - before) / n}


def phase_load(a):
    """Resident growth of a fresh process over `initialize` of nodes-N."""
    import _ostrel as o

    before = rss()
    store = o.Store(str(Path(a.data) / f"nodes-{a.n}"), DIMS, MODEL)
    store.initialize()
    after = rss()
    assert store.get_node(node_id(a.n - 1)) is not None
    return {"rss_per_node": (after - before) / a.n}


def phase_graph(a):
    """nodes-N plus the edges, committed to graph-N; commit cost; neighbours against NetworkX."""
    import networkx as nx

    import _ostrel as o

    n, data = a.n, Path(a.data)
    path = data / f"graph-{n}"
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(data / f"nodes-{n}", path)
    store = o.Store(str(path), DIMS, MODEL)
    store.initialize()
    src, dst, etype = edges(n)
    ids = [node_id(i) for i in range(n)]
    store.begin_transaction()
    for e in range(len(src)):
        f, g, ts = edge_attrs(e)
        store.upsert_edge(ids[src[e]], ids[dst[e]], etype[e], f, g, ts)
    store.commit()

    commits, faults = [], []
    for _ in range(a.reps):
        store.begin_transaction()
        f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.thread_time()
        store.commit()
        commits.append(time.thread_time() - t0)
        faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0)

    # Neighbours: the same random calls on both; each returns the neighbour records.
    emb = embeddings(n)
    graph = nx.DiGraph()
    for i in range(n):
        f = fields(i)
        f["embedding"] = emb[i]
        graph.add_node(f["id"], **f)
    for e in range(len(src)):
        f, g, ts = edge_attrs(e)
        graph.add_edge(ids[src[e]], ids[dst[e]], type=etype[e], source_file=f, git_sha=g, indexed_at=ts)
    rng = np.random.default_rng(9)
    q_node = [ids[i] for i in rng.integers(0, n, NEIGHBOR_CALLS).tolist()]
    q_dir = rng.integers(0, 2, NEIGHBOR_CALLS).tolist()
    q_type = [t if t < 4 else None for t in rng.integers(0, 8, NEIGHBOR_CALLS).tolist()]
    OUT, IN = o.DIRECTION_OUTGOING, o.DIRECTION_INCOMING

    def ours():
        nb = store.neighbors
        got = []
        t0 = time.thread_time()
        for i in range(NEIGHBOR_CALLS):
            got.append(nb(q_node[i], OUT if q_dir[i] == 0 else IN, q_type[i]))
        return time.thread_time() - t0, got

    def theirs():
        nodes, succ, pred = graph.nodes, graph.succ, graph.pred
        got = []
        t0 = time.thread_time()
        for i in range(NEIGHBOR_CALLS):
            adj = (succ if q_dir[i] == 0 else pred)[q_node[i]]
            t = q_type[i]
            if t is None:
                got.append([nodes[v] for v in adj])
            else:
                got.append([nodes[v] for v, d in adj.items() if d["type"] == t])
        return time.thread_time() - t0, got

    ours_s, theirs_s = [], []
    for _ in range(a.reps):  # interleaved, so that machine noise hits both alike
        t, ours_got = ours()
        ours_s.append(t)
        ours_got = ours_got if _ == a.reps - 1 else None
        t, theirs_got = theirs()
        theirs_s.append(t)
    agree = all(
        sorted(x.id for x in mine) == sorted(d["id"] for d in other)
        for mine, other in zip(ours_got, theirs_got, strict=True)
    )
    records = sum(len(g) for g in ours_got) / NEIGHBOR_CALLS
    return {
        "commit_s": statistics.median(commits),
        "commit_faults": statistics.median(faults),
        "nbrs_ours_s": min(ours_s) / NEIGHBOR_CALLS,
        "nbrs_nx_s": min(theirs_s) / NEIGHBOR_CALLS,
        "nbrs_agree": agree,
        "nbrs_records": records,
    }


def phase_init(a):
    """Thread CPU time of one `initialize` of graph-N."""
    import _ostrel as o

    store = o.Store(str(Path(a.data) / f"graph-{a.n}"), DIMS, MODEL)
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t0, w0 = time.thread_time(), time.perf_counter()
    store.initialize()
    cpu, wall = time.thread_time() - t0, time.perf_counter() - w0
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0
    assert store.get_node(node_id(a.n - 1)) is not None
    return {"cpu_s": cpu, "wall_s": wall, "faults": faults}


def phase_search(a):
    """Thread CPU time of the filtered queries on graph-N; the hits' node indices."""
    import _ostrel as o

    queries = np.load(Path(a.data) / "queries.npy").tolist()
    store = o.Store(str(Path(a.data) / f"graph-{a.n}"), DIMS, MODEL)
    store.initialize()
    search = store.vector_search
    cpu = []
    for _ in range(a.reps):
        t0 = time.thread_time()
        got = [search(q, K, FILTER_TYPE) for q in queries]
        cpu.append(time.thread_time() - t0)
    hits = [[int(i.rsplit("_", 1)[1]) for i, _ in g] for g in got]
    return {"cpu_s": cpu, "hits": hits}


PHASES = {
    "build": phase_build,
    "load": phase_load,
    "graph": phase_graph,
    "init": phase_init,
    "search": phase_search,
}


# ---------------------------------------------------------------- driver


def child(a, phase, n, reps=None):
    reps = a.reps if reps is None else reps
    cmd = [sys.executable, __file__, "--child", phase, "--n", str(n), "--data", a.data, "--reps", str(reps)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def native(a, program, *args):
    out = subprocess.run(
        [str(Path(a.bin) / program), *map(str, args)], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(out)


def fmt_time(s):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return f"{s / scale:.2f} {unit}"
    return f"{s / 1e-9:.0f} ns"


def rows(a):
    data = Path(a.data)
    data.mkdir(parents=True, exist_ok=True)
    queries = embeddings(QUERIES, seed=2)
    np.save(data / "queries.npy", queries)
    write_matrix(data / "queries.f32", queries)
    out = []

    def add(figure, n, ours, reference, ratio, target="", ours_s="", ref_s=""):
        out.append(
            {
                "figure": figure,
                "size": n,
                "ours": ours,
                "reference": reference,
                "ratio": ratio,
                "target": target,
                "ours_text": ours_s,
                "reference_text": ref_s,
            }
        )

    for n in a.sizes:
        raw = raw_bytes_per_node(n)
        built = child(a, "build", n)
        loaded = child(a, "load", n)
        add(
            "RSS per node after ingest",
            n,
            built["rss_per_node"],
            raw,
            built["rss_per_node"] / raw,
            "≤ 1.5",
            f"{built['rss_per_node']:.0f} B",
            f"raw data {raw:.0f} B",
        )
        add(
            "RSS per node after initialize",
            n,
            loaded["rss_per_node"],
            raw,
            loaded["rss_per_node"] / raw,
            "≤ 1.5",
            f"{loaded['rss_per_node']:.0f} B",
            f"raw data {raw:.0f} B",
        )

        g = child(a, "graph", n)
        add(
            f"neighbors per call ({g['nbrs_records']:.1f} records)",
            n,
            g["nbrs_ours_s"],
            g["nbrs_nx_s"],
            g["nbrs_ours_s"] / g["nbrs_nx_s"],
            "≤ 1",
            fmt_time(g["nbrs_ours_s"]),
            "NetworkX " + fmt_time(g["nbrs_nx_s"]) + ("" if g["nbrs_agree"] else " (DIFFERENT RESULTS)"),
        )

        files = [data / f"graph-{n}" / name for name in ("graph.fb", "vectors.usearch", "manifest.fb")]
        ours_cpu, read_cpu, warm_cpu, faults = [], [], [], []
        for _ in range(a.reps):  # interleaved with the reference
            r = child(a, "init", n)
            ours_cpu.append(r["cpu_s"])
            faults.append(r["faults"])
            p = native(a, "plain_read", *files)
            read_cpu.append(p["cold_cpu_s"])
            warm_cpu.append(p["warm_cpu_s"])
        mine, ref = min(ours_cpu), min(read_cpu)
        size_mb = sum(f.stat().st_size for f in files) / 1e6
        add(
            f"initialize ({size_mb:.0f} MB snapshot)",
            n,
            mine,
            ref,
            mine / ref,
            "≤ 2",
            fmt_time(mine),
            f"plain read {fmt_time(ref)} (into a resident buffer {fmt_time(min(warm_cpu))})",
        )

        types = np.array([i % 3 for i in range(n)], dtype=np.uint8)
        types.tofile(data / f"types-{n}.u8")
        # Two passes over the queries each (the second, warm, is kept),
        # interleaved with the reference, so that other work on the machine
        # weighs on both alike.
        ours_cpu, ref_cpu = [], []
        for _ in range(a.reps):
            s = child(a, "search", n, reps=2)
            r = native(
                a,
                "filtered_search",
                data / f"graph-{n}" / "vectors.usearch",
                data / "queries.f32",
                data / f"types-{n}.u8",
                FILTER_TYPE,
                K,
                2,
                data / f"keys-{n}.u64",
            )
            ours_cpu.append(s["cpu_s"][-1])
            ref_cpu.append(r["cpu_s"][-1])
        raw_keys = np.fromfile(data / f"keys-{n}.u64", dtype=np.uint64).reshape(QUERIES, K)
        same = np.mean(
            [
                set(h) == set(int(x) for x in row if x != 2**64 - 1)
                for h, row in zip(s["hits"], raw_keys, strict=True)
            ]
        )
        mine = min(ours_cpu) / QUERIES
        ref = min(ref_cpu) / QUERIES
        add(
            "filtered vector_search (1 type in 3)",
            n,
            mine,
            ref,
            mine / ref,
            "≤ 1.05",
            fmt_time(mine),
            f"USearch, flat predicate {fmt_time(ref)} (same hits: {same:.0%})",
        )

        add(
            "commit (report): thread CPU, minor faults",
            n,
            g["commit_s"],
            None,
            None,
            "",
            f"{fmt_time(g['commit_s'])}, {g['commit_faults']:.0f} faults",
            "",
        )
    return out


NOTES_MARKER = "<!-- notes: kept by physical.py -->"


def render(table, a):
    lines = [
        "# Physical-limit figures",
        "",
        f"Run of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} CPU(s), {a.reps} repetitions, "
        "thread CPU time. Each timing is interleaved with its reference and the best of the "
        "repetitions is kept on both sides (other work on the machine only ever adds time); the "
        f"commit report is a median. {DIMS}-d float32 embeddings, {EDGES_PER_NODE} edges per node. "
        "Ratio = ours ÷ reference (below 1: ours is cheaper).",
        "",
        "| Figure | Nodes | Ours | Reference | Ratio | Target |",
        "|---|---|---|---|---|---|",
    ]
    for r in table:
        ratio = "-" if r["ratio"] is None else f"{r['ratio']:.2f}×"
        size = f"{r['size']:,}".replace(",", " ")
        lines.append(
            f"| {r['figure']} | {size} | {r['ours_text']} | {r['reference_text']} | {ratio} | {r['target']} |"
        )
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=str(HERE / ".data" / "bin"))
    p.add_argument("--data", default=str(HERE / ".data" / "physical"))
    p.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--out", default=str(HERE / "results-physical.md"))
    p.add_argument("--child", choices=sorted(PHASES))
    p.add_argument("--n", type=int)
    a = p.parse_args()
    if a.child:
        print(json.dumps(PHASES[a.child](a)))
        return
    table = rows(a)
    text = render(table, a)
    print(text)
    if a.out:
        # Notes written by hand below the marker stay from one run to the next.
        out = Path(a.out)
        kept = out.read_text().split(NOTES_MARKER, 1) if out.exists() else []
        if len(kept) == 2:
            text += "\n" + NOTES_MARKER + kept[1]
        out.write_text(text)


if __name__ == "__main__":
    main()
