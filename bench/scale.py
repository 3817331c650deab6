"""Scale workload: stores past what one FlatBuffers buffer holds.

At each size (default 1 000 000 nodes of 384 dimensions, 200 000 of 1 536,
and 250 000 of 384, the size the commit's memory target names), each node
with about 300 bytes of strings and 5 edges:

  ingest      nodes per second through upsert_node (vectors indexed as they
              come), then the edges through upsert_edge;
  commit      wall time of the first commit, against a plain sequential write
              and fsync of the same number of bytes; the snapshot's size
              against the raw data;
  memory      peak resident memory during the commit against the resident
              memory before it and against the raw data (VmHWM, reset just
              before the commit); resident memory after initialize, and its
              peak during it, against the raw data;
  initialize  wall and thread CPU time of initialize in a fresh process,
              against a plain read of the same files (native/plain_read.cc);
  search      median latency of vector_search (k=10) over 200 queries, and
              recall@10 against numpy's exact answer over all embeddings.

Raw data: the embedding as float32, the UTF-8 bytes of the string fields,
22 bytes of scalars a node. Every step runs in a child process of its own.
Writes its section of results.md (between "<!-- scale -->" markers).

    python scale.py --bin .data/bin --data .data/scale [--sizes 1000000x384 ...]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
MODEL = "bench-scale"
EDGES_PER_NODE = 5
QUERIES = 200
K = 10
CHUNK = 50_000
MARKER = "scale"


# ---------------------------------------------------------------- data


def embeddings(n, dims, start, count, seed=11):
    """Rows start..start+count of a clustered set of unit vectors (200
    clusters in a 32-d latent space), the same rows whatever the chunking."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(200, 32))
    projection = rng.normal(size=(32, dims)) / np.sqrt(32)
    rows = np.random.default_rng([seed, start])
    labels = rows.integers(0, 200, count)
    x = (centres[labels] + 0.35 * rows.normal(size=(count, 32))) @ projection
    x += 0.05 * rows.normal(size=(count, dims))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32)


def node_id(i):
    return f"n:src/pkg{i % 97}/module_{i % 2003}.py::item_{i}"


def node_fields(i):
    """About 300 bytes of strings: id, file, commit, text, symbol, signature, body."""
    f = i % 2003
    return {
        "id": node_id(i),
        "type": i % 3,
        "source_file": f"src/pkg{i % 97}/module_{f}.py",
        "git_sha": f"{(i // 2003 * 2654435761) & 0xFFFFFFFF:08x}" * 5,
        "indexed_at": 1_700_000_000 + i,
        "text": f"item_{i} does thing {i % 31} to the {i % 13} widgets of its module",
        "symbol_name": f"item_{i}",
        "signature": f"def item_{i}(widgets: list[Widget], limit: int = {i % 100}) -> Result",
        "body": f"    result = Result()\n    for w in widgets[:limit]:\n        result.add(w.{i % 17})\n",
        "embedding_model": MODEL,
    }


def raw_bytes_per_node(dims, n):
    sample = [node_fields(i) for i in range(0, n, max(1, n // 1000))]
    strings = statistics.mean(sum(len(v.encode()) for v in f.values() if isinstance(v, str)) for f in sample)
    return dims * 4 + strings + 22


def edge_targets(i, n):
    return [(i * 7 + 1 + k * 104729) % n for k in range(EDGES_PER_NODE)]


# ---------------------------------------------------------------- process figures


def status(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def rss():
    gc.collect()
    return status("VmRSS")


def reset_peak():
    """Makes VmHWM the current RSS (Linux 4.0 and later)."""
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")


def snapshot_files(path):
    return sorted(p for p in Path(path).iterdir() if p.is_file())


# ---------------------------------------------------------------- phases (each in its own process)


def phase_build(a):
    import _ostrel as o

    n, dims, data = a.n, a.dims, Path(a.data)
    path = data / f"kb-{n}x{dims}"
    shutil.rmtree(path, ignore_errors=True)
    vectors = np.lib.format.open_memmap(data / f"emb-{n}x{dims}.npy", "w+", np.float32, (n, dims))
    before = rss()
    store = o.Store(str(path), dims, MODEL)
    store.initialize()
    store.begin_transaction()
    ingest_wall = ingest_cpu = 0.0
    for start in range(0, n, CHUNK):
        count = min(CHUNK, n - start)
        chunk = embeddings(n, dims, start, count)
        vectors[start : start + count] = chunk
        rows = chunk.tolist()
        del chunk
        t0, c0 = time.perf_counter(), time.thread_time()
        for j, row in enumerate(rows):
            node = o.NodeData()
            for k, v in node_fields(start + j).items():
                setattr(node, k, v)
            node.embedding = row
            store.upsert_node(node)
        ingest_wall += time.perf_counter() - t0
        ingest_cpu += time.thread_time() - c0
        rows = None
        print(f"  {start + count} nodes, {ingest_wall:.0f} s", file=sys.stderr, flush=True)
    vectors.flush()
    del vectors
    t0 = time.perf_counter()
    for i in range(n):
        f = node_fields(i)
        for t in edge_targets(i, n):
            store.upsert_edge(f["id"], node_id(t), t % 4, f["source_file"], f["git_sha"], i)
    edges_wall = time.perf_counter() - t0
    before_commit = rss()
    reset_peak()
    t0, c0 = time.perf_counter(), time.thread_time()
    store.commit()
    commit_wall, commit_cpu = time.perf_counter() - t0, time.thread_time() - c0
    peak = status("VmHWM")
    return {
        "ingest_nodes_per_s": n / ingest_wall,
        "ingest_cpu_s": ingest_cpu,
        "edges_s": edges_wall,
        "rss_before_commit": before_commit - before,
        "rss_base": before,
        "commit_peak": peak - before,
        "commit_peak_over_before": peak / before_commit,
        "commit_wall_s": commit_wall,
        "commit_cpu_s": commit_cpu,
        "files": {p.name: p.stat().st_size for p in snapshot_files(path)},
    }


def phase_plain_write(a):
    """Writes and fsyncs as many bytes as the snapshot holds, in 8 MB blocks."""
    path = Path(a.data) / f"kb-{a.n}x{a.dims}"
    size = sum(p.stat().st_size for p in snapshot_files(path))
    target = Path(a.data) / "plain"
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir()
    block = np.random.default_rng(3).integers(0, 256, 8 << 20, dtype=np.uint8).tobytes()
    t0 = time.perf_counter()
    fd = os.open(target / "blob", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    left = size
    while left > 0:
        left -= os.write(fd, block[: min(left, len(block))])
    os.fsync(fd)
    os.close(fd)
    wall = time.perf_counter() - t0
    shutil.rmtree(target)
    return {"plain_write_s": wall, "bytes": size}


def phase_init(a):
    import _ostrel as o

    n, dims, data = a.n, a.dims, Path(a.data)
    before = rss()
    reset_peak()
    store = o.Store(str(data / f"kb-{n}x{dims}"), dims, MODEL)
    t0, c0 = time.perf_counter(), time.thread_time()
    store.initialize()
    init_wall, init_cpu = time.perf_counter() - t0, time.thread_time() - c0
    peak = status("VmHWM")
    after = rss()
    queries = np.load(data / f"queries-{n}x{dims}.npy")
    hits, latencies = [], []
    for q in queries.tolist():
        t0 = time.perf_counter()
        found = store.vector_search(q, K)
        latencies.append(time.perf_counter() - t0)
        hits.append([h[0] for h in found])
    return {
        "init_wall_s": init_wall,
        "init_cpu_s": init_cpu,
        "rss_after_init": after - before,
        "init_peak": peak - before,
        "search_median_s": statistics.median(latencies),
        "hits": hits,
    }


def exact_answers(data, n, dims, queries):
    """numpy's exact top K by cosine (the vectors are unit length) over every
    embedding, read in chunks."""
    vectors = np.load(data / f"emb-{n}x{dims}.npy", mmap_mode="r")
    best_scores = np.full((len(queries), K), -np.inf, dtype=np.float32)
    best_ids = np.zeros((len(queries), K), dtype=np.int64)
    for start in range(0, n, CHUNK):
        scores = queries @ np.asarray(vectors[start : start + CHUNK]).T
        scores = np.concatenate([best_scores, scores], axis=1)
        ids = np.concatenate(
            [best_ids, np.arange(start, start + scores.shape[1] - K)[None, :].repeat(len(queries), 0)], axis=1
        )
        top = np.argpartition(-scores, K - 1, axis=1)[:, :K]
        best_scores = np.take_along_axis(scores, top, 1)
        best_ids = np.take_along_axis(ids, top, 1)
    return best_ids


PHASES = {"build": phase_build, "plain_write": phase_plain_write, "init": phase_init}


# ---------------------------------------------------------------- driver


def child(a, phase, n, dims):
    cmd = [sys.executable, __file__, "--child", phase, "--n", str(n), "--dims", str(dims), "--data", a.data]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def measure(a, n, dims):
    data = Path(a.data)
    data.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    built = child(a, "build", n, dims)
    print(f"{n}x{dims}: built and committed in {time.perf_counter() - t0:.0f} s", flush=True)
    # Queries: stored embeddings moved a little, renormalised.
    rng = np.random.default_rng(2)
    vectors = np.load(data / f"emb-{n}x{dims}.npy", mmap_mode="r")
    picks = rng.choice(n, QUERIES, replace=False)
    q = np.asarray(vectors[np.sort(picks)]) + 0.05 * rng.normal(size=(QUERIES, dims)).astype(np.float32)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    np.save(data / f"queries-{n}x{dims}.npy", q.astype(np.float32))
    del vectors
    written = child(a, "plain_write", n, dims)
    loaded = child(a, "init", n, dims)
    files = [str(data / f"kb-{n}x{dims}" / name) for name in built["files"]]
    plain = json.loads(
        subprocess.run(
            [str(Path(a.bin) / "plain_read"), *files], check=True, stdout=subprocess.PIPE, text=True
        ).stdout
    )
    exact = exact_answers(data, n, dims, q)
    index_of = {node_id(i): i for i in sorted(set(exact.ravel().tolist()))}
    recall = statistics.mean(
        len({index_of.get(h, -1) for h in hits} & set(row.tolist())) / K
        for hits, row in zip(loaded["hits"], exact, strict=True)
    )
    raw = raw_bytes_per_node(dims, n) * n
    shutil.rmtree(data / f"kb-{n}x{dims}", ignore_errors=True)
    for name in (f"emb-{n}x{dims}.npy", f"queries-{n}x{dims}.npy"):
        (data / name).unlink(missing_ok=True)
    loaded.pop("hits")
    return {
        "n": n,
        "dims": dims,
        "raw": raw,
        "parts": sum(1 for name in built["files"] if name.startswith("graph")),
        "snapshot": sum(built["files"].values()),
        **built,
        **written,
        **loaded,
        "plain_read_wall_s": plain["cold_wall_s"],
        "plain_read_cpu_s": plain["cold_cpu_s"],
        "recall": recall,
    }


def mb(x):
    return f"{x / 1e6:,.0f} MB".replace(",", " ")


def render(figures, a):
    cols = [f"{f['n']:,} × {f['dims']}".replace(",", " ") for f in figures]
    rows = [
        (
            "ingest (upsert_node, vectors indexed)",
            [f"{f['ingest_nodes_per_s']:,.0f} nodes/s".replace(",", " ") for f in figures],
        ),
        ("edges (upsert_edge)", [f"{f['edges_s']:.0f} s" for f in figures]),
        (
            "snapshot size ÷ raw data",
            [
                f"{mb(f['snapshot'])} ({f['snapshot'] / f['raw']:.2f}×, graph in {f['parts']} file{'s' if f['parts'] > 1 else ''})"
                for f in figures
            ],
        ),
        (
            "commit, wall ÷ plain write of the same bytes",
            [
                f"{f['commit_wall_s']:.1f} s ÷ {f['plain_write_s']:.1f} s = {f['commit_wall_s'] / f['plain_write_s']:.2f}×"
                for f in figures
            ],
        ),
        ("peak RSS during commit ÷ RSS before it", [f"{f['commit_peak_over_before']:.2f}×" for f in figures]),
        (
            "peak RSS during commit ÷ raw data",
            [f"{mb(f['commit_peak'])} ({f['commit_peak'] / f['raw']:.2f}×)" for f in figures],
        ),
        (
            "initialize, wall ÷ plain read",
            [
                f"{f['init_wall_s']:.1f} s ÷ {f['plain_read_wall_s']:.1f} s = {f['init_wall_s'] / f['plain_read_wall_s']:.2f}×"
                for f in figures
            ],
        ),
        (
            "initialize, thread CPU ÷ plain read",
            [
                f"{f['init_cpu_s']:.1f} s ÷ {f['plain_read_cpu_s']:.1f} s = {f['init_cpu_s'] / f['plain_read_cpu_s']:.2f}×"
                for f in figures
            ],
        ),
        (
            "RSS after initialize ÷ raw data",
            [f"{mb(f['rss_after_init'])} ({f['rss_after_init'] / f['raw']:.2f}×)" for f in figures],
        ),
        (
            "peak RSS during initialize ÷ raw data",
            [f"{mb(f['init_peak'])} ({f['init_peak'] / f['raw']:.2f}×)" for f in figures],
        ),
        ("vector_search k=10, median", [f"{f['search_median_s'] * 1e3:.2f} ms" for f in figures]),
        (f"recall@10 against numpy, {QUERIES} queries", [f"{f['recall']:.4f}" for f in figures]),
    ]
    lines = [
        f"Run of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} CPU(s), `make -C bench scale`; each node "
        f"{EDGES_PER_NODE} edges and about 300 bytes of strings (raw data: float32 embedding, string bytes, "
        "22 bytes of scalars). Each step in a fresh process; peak RSS is VmHWM reset just before the step.",
        "",
        "| figure | " + " | ".join(cols) + " |",
        "|---|" + "---|" * len(cols),
    ]
    lines += ["| " + name + " | " + " | ".join(cells) + " |" for name, cells in rows]
    return "\n".join(lines)


def write_section(path, body):
    begin, end = f"<!-- {MARKER} -->", f"<!-- end of {MARKER} -->"
    text = path.read_text() if path.exists() else ""
    block = f"{begin}\n## Scale: stores past one FlatBuffers buffer\n\n{body}\n{end}"
    if begin in text and end in text:
        text = text[: text.index(begin)] + block + text[text.index(end) + len(end) :]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    path.write_text(text)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", default=str(HERE / ".data" / "bin"))
    p.add_argument("--data", default=str(HERE / ".data" / "scale"))
    p.add_argument("--sizes", nargs="+", default=["1000000x384", "200000x1536", "250000x384"])
    p.add_argument("--results", default=str(HERE / "results.md"))
    p.add_argument("--child", choices=sorted(PHASES))
    p.add_argument("--n", type=int)
    p.add_argument("--dims", type=int)
    a = p.parse_args()
    if a.child:
        print(json.dumps(PHASES[a.child](a)))
        return
    figures = []
    for size in a.sizes:
        n, dims = (int(x) for x in size.split("x"))
        figures.append(measure(a, n, dims))
        (Path(a.data) / "scale.json").write_text(json.dumps(figures, indent=1))
    body = render(figures, a)
    print(body)
    write_section(Path(a.results), body)


if __name__ == "__main__":
    main()
