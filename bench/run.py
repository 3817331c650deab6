"""Benchmark driver: _ostrel against the stores a user would pick instead.

Workloads (sizes printed at the start of the run):
  1. node ingest through upsert_node vs the same USearch configuration in C++
     (bench/native), hnswlib and FAISS IndexHNSWFlat (and USearch's own wheel);
  2. search: recall@10 against exact brute force and latency per query, with and
     without a node-type filter;
  3. edge ingest through upsert_edge vs NetworkX and Kuzu;
  4. neighbour queries vs NetworkX and Kuzu, returning the same node records;
  5. commit and initialize vs plain sequential file I/O of the same bytes;
  6. resident memory per node vs the raw bytes of the data;
  7. plain vs vectorised cosine kernel (native binary, report only);
  8. incremental re-index: cost per changed file as the store grows, and
     recall after 40 rounds of replacements (reindex.py).

Every figure is the median of --reps repetitions taken in this run; every peer
runs on one thread. The heavy phases run in child processes so that resident
memory and allocator state of one phase do not leak into another. The result
table is printed, written to results.md, and its ratios are drawn in ratios.png.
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
DIMS = 384
CLUSTERS = 200
LATENT = 32
K = 10
EF = 64
FILTER_TYPE = 2  # content nodes: one node in three
MODEL = "bench-minilm-384"


def median(values):
    return statistics.median(values)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def rss() -> int:
    gc.collect()
    try:
        import psutil
    except ImportError:  # resident pages from procfs instead
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return psutil.Process().memory_info().rss


# ---------------------------------------------------------------- data


def make_embeddings(rng, count, centers, projection):
    """Clustered points in a 32-d latent space, projected to 384-d and normalised."""
    labels = rng.integers(0, CLUSTERS, count)
    latent = centers[labels] + 0.35 * rng.normal(size=(count, LATENT))
    x = latent @ projection + 0.05 * rng.normal(size=(count, DIMS))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32)


def write_matrix(path, matrix):
    with open(path, "wb") as f:
        np.array(matrix.shape, dtype=np.uint64).tofile(f)
        np.ascontiguousarray(matrix, dtype=np.float32).tofile(f)


class Texts:
    """Deterministic text fields of realistic size, cheap to rebuild in any process.

    Content nodes carry a ~500-byte body, a docstring and a signature; cues a
    short text; tags a short value. Text uses no comma, quote or newline, so the
    same rows can be bulk-loaded from CSV into Kuzu without escaping.
    """

    WORDS = (
        "self return value index node graph cache parse token buffer result error "
        "config path module import class def async await yield lambda items keys "
        "update insert remove search vector edge batch stream handle request user"
    ).split()

    def __init__(self, seed=11):
        rng = np.random.default_rng(seed)
        words = [self.WORDS[i] for i in rng.integers(0, len(self.WORDS), 400_000)]
        self.pool = " ".join(words)
        self.offsets = rng.integers(0, len(self.pool) - 2048, 1 << 16)

    def chunk(self, i, salt, size):
        off = int(self.offsets[(i * 7 + salt * 131) & 0xFFFF])
        return self.pool[off : off + size]

    @staticmethod
    def node_type(i):
        return i % 3  # 0 cue, 1 tag, 2 content: each a third of the nodes

    @staticmethod
    def node_id(i):
        kind = ("cue", "tag", "content")[i % 3]
        return f"{kind}:src/pkg{i % 97}/module_{i % 1009}.py::item_{i}"

    @staticmethod
    def source_file(i):
        return f"src/pkg{i % 97}/module_{i % 1009}.py"

    @staticmethod
    def git_sha(i):
        return f"{(i * 2654435761) & 0xFFFFFFFF:08x}" * 5

    def fields(self, i):
        """All string and small-integer fields of node i (without the embedding)."""
        t = self.node_type(i)
        f = {
            "id": self.node_id(i),
            "type": t,
            "source_file": self.source_file(i),
            "git_sha": self.git_sha(i),
            "indexed_at": 1_700_000_000 + i,
            "embedding_model": MODEL,
            "embedding_model_version": "1.0",
            "text": "",
            "value": "",
            "symbol_name": "",
            "signature": "",
            "docstring": "",
            "body": "",
        }
        if t == 0:
            f["text"] = self.chunk(i, 1, 60)
        elif t == 1:
            f["value"] = self.chunk(i, 2, 20)
        else:
            f["symbol_name"] = f"item_{i}"
            f["signature"] = f"def item_{i}(" + self.chunk(i, 3, 48) + ")"
            f["docstring"] = self.chunk(i, 4, 120)
            f["body"] = self.chunk(i, 5, 500)
        return f

    STRING_FIELDS = ("id", "source_file", "git_sha", "embedding_model", "embedding_model_version",
                     "text", "value", "symbol_name", "signature", "docstring", "body")


def make_node(_ostrel, texts, i, embedding=None):
    f = texts.fields(i)
    n = _ostrel.NodeData()
    n.id = f["id"]
    n.type = f["type"]
    n.source_file = f["source_file"]
    n.git_sha = f["git_sha"]
    n.indexed_at = f["indexed_at"]
    n.embedding_model = f["embedding_model"]
    n.embedding_model_version = f["embedding_model_version"]
    if f["type"] == 0:
        n.text = f["text"]
    elif f["type"] == 1:
        n.value = f["value"]
    else:
        n.kind = 0
        n.symbol_name = f["symbol_name"]
        n.signature = f["signature"]
        n.docstring = f["docstring"]
        n.body = f["body"]
    if embedding is not None:
        n.embedding = embedding
    return n


def ingest_nodes(_ostrel, store, texts, emb, count, chunk=500):
    """Upserts nodes 0..count-1; returns seconds spent building and upserting nodes.

    Embeddings are turned into Python lists a chunk at a time outside the clock:
    a caller holds its model's output already, and converting all rows at once
    would cost gigabytes of float objects.
    """
    total = 0.0
    for start in range(0, count, chunk):
        rows = emb[start : min(count, start + chunk)].tolist() if emb is not None else None
        t0 = time.perf_counter()
        for j in range(start, min(count, start + chunk)):
            store.upsert_node(make_node(_ostrel, texts, j, rows[j - start] if rows else None))
        total += time.perf_counter() - t0
    return total


def make_edges(rng, nodes, count):
    """`count` distinct directed pairs (no self-loop) with an edge type each."""
    src = rng.integers(0, nodes, int(count * 1.2))
    dst = rng.integers(0, nodes, int(count * 1.2))
    keep = src != dst
    pairs = np.unique(src[keep].astype(np.int64) * nodes + dst[keep])
    pairs = rng.permutation(pairs)[:count]
    types = rng.integers(0, 4, count)
    return (pairs // nodes).astype(np.int64), (pairs % nodes).astype(np.int64), types


def edge_attrs(e):
    return f"src/pkg{e % 97}/module_{e % 1009}.py", Texts.git_sha(e), 1_700_000_000 + e


def exact_topk(queries, base, k, mask=None):
    sims = queries @ base.T
    if mask is not None:
        sims[:, ~mask] = -np.inf
    top = np.argpartition(-sims, k, axis=1)[:, :k]
    return [set(row.tolist()) for row in top]


def recall(found, exact, k=K):
    return float(np.mean([len(set(f) & e) / k for f, e in zip(found, exact)]))


# ---------------------------------------------------------------- phases


def unavailable_reason(module, package):
    log = HERE / ".data" / f"pip-{package}.log"
    if log.exists():
        tail = [l for l in log.read_text().splitlines() if l.strip()][-1:]
        return f"install failed: {tail[0][:120] if tail else 'see log'}"
    try:
        __import__(module)
    except Exception as exc:  # noqa: BLE001 - any import failure is reported
        return f"import failed: {type(exc).__name__}: {exc}"[:140]
    return None


def phase_vectors(a, out):
    """Workloads 1 and 2."""
    import _ostrel

    data = Path(a.data)
    emb = np.load(data / "embeddings.npy", mmap_mode="r")[: a.nodes]
    emb = np.ascontiguousarray(emb)
    queries = np.load(data / "queries.npy")
    texts = Texts()
    types = np.array([Texts.node_type(i) for i in range(a.nodes)])
    mask = types == FILTER_TYPE
    exact = exact_topk(queries, emb, K)
    exact_f = exact_topk(queries, emb, K, mask)
    res = {"unavailable": {}}

    # Native baseline (same headers, same configuration, one thread) and the
    # store, one repetition of each in turn so that machine noise hits both alike.
    native_ingest, native_search = [], []
    times = []
    store = None
    for r in range(a.reps):
        last = r + 1 == a.reps
        proc = subprocess.run(
            [str(Path(a.bin) / "bench_ingest"), str(data / "w1_vectors.bin"), str(data / "queries.bin"),
             "1", str(a.reps if last else 0), str(K), str(data / "native.keys")],
            check=True, capture_output=True, text=True)
        native = json.loads(proc.stdout)
        native_ingest += native["ingest_s"]
        native_search += native["search_s"]
        store = None
        gc.collect()
        path = data / f"w1-store-{r}"
        shutil.rmtree(path, ignore_errors=True)
        store = _ostrel.Store(str(path), DIMS, MODEL)
        times.append(ingest_nodes(_ostrel, store, texts, emb, a.nodes))
    keys = np.fromfile(data / "native.keys", dtype=np.uint64).reshape(-1, K)
    res["native"] = {"ingest_s": median(native_ingest), "search_s": median(native_search) / len(queries),
                     "recall": recall(keys.astype(np.int64).tolist(), exact),
                     "ingest_all_s": native_ingest}
    index_of = {Texts.node_id(i): i for i in range(a.nodes)}
    qlists = queries.tolist()

    def run_ours(node_type):
        found = []
        t0 = time.perf_counter()
        for q in qlists:
            found.append(store.vector_search(q, K, node_type))
        return time.perf_counter() - t0, [[index_of[i] for i, _ in hits] for hits in found]

    s_plain, s_filt = [], []
    for _ in range(a.reps):
        t, found = run_ours(None)
        s_plain.append(t)
        t, found_f = run_ours(FILTER_TYPE)
        s_filt.append(t)
    res["ostrel"] = {"ingest_s": median(times), "ingest_all_s": times, "search_s": median(s_plain) / len(queries),
                     "search_filter_s": median(s_filt) / len(queries),
                     "recall": recall(found, exact), "recall_filter": recall(found_f, exact_f),
                     "filter_types_ok": all(types[i] == FILTER_TYPE for f in found_f for i in f)}
    store = None
    gc.collect()

    ids = np.arange(a.nodes)
    # hnswlib (batch insertion on one thread; per-query search).
    reason = unavailable_reason("hnswlib", "hnswlib")
    if reason:
        res["unavailable"]["hnswlib"] = reason
    else:
        import hnswlib

        times = []
        for _ in range(a.reps):
            idx = hnswlib.Index(space="cosine", dim=DIMS)
            idx.init_index(max_elements=a.nodes, M=16, ef_construction=128, random_seed=100)
            idx.set_num_threads(1)
            times.append(timed(lambda: idx.add_items(emb, ids, num_threads=1)))
        idx.set_ef(EF)
        allowed = mask.tolist()

        def run_h(filtered):
            found = []
            flt = (lambda label: allowed[label]) if filtered else None
            t0 = time.perf_counter()
            for q in queries:
                labels, _ = idx.knn_query(q, k=K, num_threads=1, filter=flt)
                found.append(labels[0].tolist())
            return time.perf_counter() - t0, found

        sp = [run_h(False) for _ in range(a.reps)]
        sf = [run_h(True) for _ in range(a.reps)]
        res["hnswlib"] = {"ingest_s": median(times),
                          "search_s": median([t for t, _ in sp]) / len(queries),
                          "search_filter_s": median([t for t, _ in sf]) / len(queries),
                          "recall": recall(sp[-1][1], exact), "recall_filter": recall(sf[-1][1], exact_f)}
        idx = None

    # FAISS IndexHNSWFlat: inner product over the normalised vectors is cosine.
    reason = unavailable_reason("faiss", "faiss-cpu")
    if reason:
        res["unavailable"]["faiss"] = reason
    else:
        import faiss

        faiss.omp_set_num_threads(1)
        times = []
        for _ in range(a.reps):
            fidx = faiss.IndexHNSWFlat(DIMS, 16, faiss.METRIC_INNER_PRODUCT)
            fidx.hnsw.efConstruction = 128
            times.append(timed(lambda: fidx.add(emb)))
        fidx.hnsw.efSearch = EF
        bitmap = np.packbits(mask.astype(np.uint8), bitorder="little")
        selector = faiss.IDSelectorBitmap(a.nodes, faiss.swig_ptr(bitmap))
        params = faiss.SearchParametersHNSW(sel=selector, efSearch=EF)
        q2 = [q.reshape(1, -1) for q in queries]

        def run_f(filtered):
            found = []
            t0 = time.perf_counter()
            for q in q2:
                _, labels = fidx.search(q, K, params=params) if filtered else fidx.search(q, K)
                found.append(labels[0].tolist())
            return time.perf_counter() - t0, found

        sp = [run_f(False) for _ in range(a.reps)]
        sf = [run_f(True) for _ in range(a.reps)]
        res["faiss"] = {"ingest_s": median(times),
                        "search_s": median([t for t, _ in sp]) / len(queries),
                        "search_filter_s": median([t for t, _ in sf]) / len(queries),
                        "recall": recall(sp[-1][1], exact), "recall_filter": recall(sf[-1][1], exact_f)}
        fidx = None

    # USearch's own wheel (SIMD kernels; no filtered search in its Python API).
    reason = unavailable_reason("usearch.index", "usearch")
    if reason:
        res["unavailable"]["usearch"] = reason
    else:
        from usearch.index import Index

        times = []
        for _ in range(a.reps):
            uidx = Index(ndim=DIMS, metric="cos", dtype="f32", connectivity=16,
                         expansion_add=128, expansion_search=EF)
            times.append(timed(lambda: uidx.add(ids, emb, threads=1)))

        def run_u():
            found = []
            t0 = time.perf_counter()
            for q in queries:
                found.append(uidx.search(q, K, threads=1).keys.tolist())
            return time.perf_counter() - t0, found

        sp = [run_u() for _ in range(a.reps)]
        res["usearch"] = {"ingest_s": median(times),
                          "search_s": median([t for t, _ in sp]) / len(queries),
                          "recall": recall(sp[-1][1], exact)}
    out.write_text(json.dumps(res))


def remove_db(path):
    """Removes a Kuzu database, a single file (with .wal/.shadow siblings) or a directory."""
    for p in [path, *path.parent.glob(path.name + ".*")]:
        if p.is_dir():
            shutil.rmtree(p, ignore_errors=True)
        elif p.exists():
            p.unlink()


def kuzu_db(path, nodes_csv, edges_csv=None):
    import kuzu

    remove_db(path)
    db = kuzu.Database(str(path))
    conn = kuzu.Connection(db)
    conn.execute(
        "CREATE NODE TABLE N(id STRING, type INT8, source_file STRING, git_sha STRING, "
        "indexed_at INT64, embedding_model STRING, embedding_model_version STRING, text STRING, "
        "value STRING, symbol_name STRING, signature STRING, docstring STRING, body STRING, "
        "PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE E(FROM N TO N, type INT8, source_file STRING, git_sha STRING, "
                 "indexed_at INT64)")
    conn.execute(f"COPY N FROM '{nodes_csv}' (header=false)")
    if edges_csv:
        conn.execute(f"COPY E FROM '{edges_csv}' (header=false)")
    return db, conn


def phase_graph(a, out):
    """Workloads 3, 4, 5 and 6 over one store of `graph_nodes` nodes and `edges` edges."""
    import _ostrel

    data = Path(a.data)
    n_nodes, n_edges = a.graph_nodes, a.edges
    texts = Texts()
    emb = np.ascontiguousarray(np.load(data / "embeddings.npy", mmap_mode="r")[:n_nodes])
    rng = np.random.default_rng(5)
    src, dst, etype = make_edges(rng, n_nodes, n_edges)
    node_ids = [Texts.node_id(i) for i in range(n_nodes)]
    e_src = [node_ids[s] for s in src.tolist()]
    e_dst = [node_ids[d] for d in dst.tolist()]
    e_type = etype.tolist()
    e_attr = [edge_attrs(e) for e in range(n_edges)]
    res = {"unavailable": {}}

    # 6. Memory: the full store, nodes with text and embeddings.
    rss0 = rss()
    path = data / "w5-store"
    shutil.rmtree(path, ignore_errors=True)
    store = _ostrel.Store(str(path), DIMS, MODEL)
    build_s = ingest_nodes(_ostrel, store, texts, emb, n_nodes)
    rss1 = rss()
    raw_text = 0
    for i in range(n_nodes):
        f = texts.fields(i)
        raw_text += sum(len(f[k].encode()) for k in Texts.STRING_FIELDS) + 8 + 6  # + time + small fields
    raw_node = raw_text / n_nodes + DIMS * 4
    res["memory"] = {"rss_per_node": (rss1 - rss0) / n_nodes, "raw_per_node": raw_node,
                     "build_s": build_s}

    def full_store_edges():
        up = store.upsert_edge
        t0 = time.perf_counter()
        for e in range(n_edges):
            f, g, ts = e_attr[e]
            up(e_src[e], e_dst[e], e_type[e], f, g, ts)
        return time.perf_counter() - t0

    # The full store gets its edges (timed once, for the record).
    res["edges_full_store_s"] = full_store_edges() / n_edges

    # 6 (edges). Memory per edge on top of the nodes, adjacency built.
    store.neighbors(node_ids[0], _ostrel.DIRECTION_OUTGOING)
    rss2 = rss()
    res["memory"]["rss_per_edge"] = (rss2 - rss1) / n_edges
    res["memory"]["raw_per_edge"] = float(np.mean(
        [len(e_src[e]) + len(e_dst[e]) + 1 + len(e_attr[e][0]) + len(e_attr[e][1]) + 8
         for e in range(0, n_edges, 97)]))

    # 3. Edge ingest: fresh node sets each repetition (nodes without embeddings:
    # edges never touch the vector index), then every edge through the API.
    def fresh_store(r):
        p = data / f"w3-store-{r}"
        shutil.rmtree(p, ignore_errors=True)
        s = _ostrel.Store(str(p), DIMS, MODEL)
        ingest_nodes(_ostrel, s, texts, None, n_nodes)
        return s

    def ours_edges(s, count):
        up = s.upsert_edge
        t0 = time.perf_counter()
        for e in range(count):
            f, g, ts = e_attr[e]
            up(e_src[e], e_dst[e], e_type[e], f, g, ts)
        return time.perf_counter() - t0

    times = []
    light = None  # the last of these stores serves the neighbour calls without embeddings
    for r in range(a.reps):
        light = None
        gc.collect()
        light = fresh_store(r)
        times.append(ours_edges(light, n_edges))
    res["edges_ours_s"] = median(times) / n_edges

    have_nx = True
    reason = unavailable_reason("networkx", "networkx")
    if reason:
        res["unavailable"]["networkx"] = reason
        have_nx = False
    else:
        import networkx as nx

    def nx_graph():
        g = nx.DiGraph()
        for i in range(n_nodes):
            f = texts.fields(i)
            f["embedding"] = emb[i]
            g.add_node(f["id"], **f)
        return g

    def nx_edges(g, count):
        add = g.add_edge
        t0 = time.perf_counter()
        for e in range(count):
            f, gs, ts = e_attr[e]
            add(e_src[e], e_dst[e], type=e_type[e], source_file=f, git_sha=gs, indexed_at=ts)
        return time.perf_counter() - t0

    times = []
    graph = None
    for _ in range(a.reps if have_nx else 0):
        graph = None
        gc.collect()
        graph = nx_graph()
        times.append(nx_edges(graph, n_edges))
    if have_nx:
        res["edges_nx_s"] = median(times) / n_edges

    # Kuzu: nodes bulk-loaded, then per-edge parameterised CREATE in one transaction.
    nodes_csv = data / "kuzu_nodes.csv"
    edges_csv = data / "kuzu_edges.csv"
    reason = unavailable_reason("kuzu", "kuzu")
    if reason:
        res["unavailable"]["kuzu"] = reason
    else:
        with open(nodes_csv, "w") as fh:
            for i in range(n_nodes):
                f = texts.fields(i)
                fh.write(",".join(str(f[c]) for c in (
                    "id", "type", "source_file", "git_sha", "indexed_at", "embedding_model",
                    "embedding_model_version", "text", "value", "symbol_name", "signature",
                    "docstring", "body")) + "\n")
        with open(edges_csv, "w") as fh:
            for e in range(n_edges):
                f, gs, ts = e_attr[e]
                fh.write(f"{e_src[e]},{e_dst[e]},{e_type[e]},{f},{gs},{ts}\n")
        create = ("MATCH (a:N {id: $s}), (b:N {id: $t}) CREATE (a)-[:E {type: $ty, "
                  "source_file: $f, git_sha: $g, indexed_at: $ts}]->(b)")
        times = []
        for r in range(a.reps):
            db, conn = kuzu_db(data / f"kuzu-w3-{r}", nodes_csv)
            conn.execute("BEGIN TRANSACTION")
            t0 = time.perf_counter()
            for e in range(a.kuzu_edges):
                f, gs, ts = e_attr[e]
                conn.execute(create, {"s": e_src[e], "t": e_dst[e], "ty": e_type[e], "f": f,
                                      "g": gs, "ts": ts})
            times.append(time.perf_counter() - t0)
            conn.execute("COMMIT")
            conn.close()
            db.close()
            remove_db(data / f"kuzu-w3-{r}")
        res["edges_kuzu_s"] = median(times) / a.kuzu_edges

    # 4. Neighbours: the same random calls on each; each returns the neighbour records.
    qrng = np.random.default_rng(9)
    q_node = [node_ids[i] for i in qrng.integers(0, n_nodes, a.neighbor_queries).tolist()]
    q_dir = qrng.integers(0, 2, a.neighbor_queries).tolist()
    # Half the calls name one of the four edge types, half take every type.
    q_type = [t if t < 4 else None for t in qrng.integers(0, 8, a.neighbor_queries).tolist()]
    OUT = _ostrel.DIRECTION_OUTGOING

    def ours_nbrs(count, target=None):
        nb = (target or store).neighbors
        got = []
        t0 = time.perf_counter()
        for i in range(count):
            got.append(nb(q_node[i], OUT if q_dir[i] == 0 else _ostrel.DIRECTION_INCOMING, q_type[i]))
        return time.perf_counter() - t0, got

    def nx_nbrs(count):
        nodes = graph.nodes
        succ, pred = graph.succ, graph.pred
        got = []
        t0 = time.perf_counter()
        for i in range(count):
            adj = (succ if q_dir[i] == 0 else pred)[q_node[i]]
            t = q_type[i]
            if t is None:
                got.append([nodes[v] for v in adj])
            else:
                got.append([nodes[v] for v, d in adj.items() if d["type"] == t])
        return time.perf_counter() - t0, got

    runs = [ours_nbrs(a.neighbor_queries) for _ in range(a.reps)]
    ours_got = runs[-1][1]
    res["nbrs_ours_s"] = median([t for t, _ in runs]) / a.neighbor_queries
    # The same calls on a store whose nodes have no embedding: each returned record
    # then lacks the 3 KB copy of 384 doubles, which isolates the copying cost.
    runs = [ours_nbrs(a.neighbor_queries, light) for _ in range(a.reps)]
    res["nbrs_light_s"] = median([t for t, _ in runs]) / a.neighbor_queries
    light = None
    res["nbrs_mean_records"] = float(np.mean([len(g) for g in ours_got]))
    if have_nx:
        runs = [nx_nbrs(a.neighbor_queries) for _ in range(a.reps)]
        nx_got = runs[-1][1]
        res["nbrs_nx_s"] = median([t for t, _ in runs]) / a.neighbor_queries
        res["nbrs_agree_nx"] = all(
            sorted(n.id for n in o) == sorted(d["id"] for d in x) for o, x in zip(ours_got, nx_got))
    graph = None
    nx_got = None
    gc.collect()

    if "kuzu" not in res["unavailable"]:
        db, conn = kuzu_db(data / "kuzu-w4", nodes_csv, edges_csv)
        queries = {
            (0, False): "MATCH (a:N {id: $s})-[e:E]->(b:N) RETURN b.*",
            (1, False): "MATCH (a:N {id: $s})<-[e:E]-(b:N) RETURN b.*",
            (0, True): "MATCH (a:N {id: $s})-[e:E]->(b:N) WHERE e.type = $t RETURN b.*",
            (1, True): "MATCH (a:N {id: $s})<-[e:E]-(b:N) WHERE e.type = $t RETURN b.*",
        }

        def kuzu_nbrs(count):
            got = []
            t0 = time.perf_counter()
            for i in range(count):
                t = q_type[i]
                params = {"s": q_node[i]} if t is None else {"s": q_node[i], "t": t}
                r = conn.execute(queries[(q_dir[i], t is not None)], params)
                got.append(r.get_all())
            return time.perf_counter() - t0, got

        runs = [kuzu_nbrs(a.kuzu_queries) for _ in range(a.reps)]
        res["nbrs_kuzu_s"] = median([t for t, _ in runs]) / a.kuzu_queries
        res["nbrs_agree_kuzu"] = all(
            sorted(n.id for n in o) == sorted(row[0] for row in k)
            for o, k in zip(ours_got, runs[-1][1]))
        conn.close()
        db.close()
        remove_db(data / "kuzu-w4")
    ours_got = None

    # 5. Commit and initialize of the full store, against plain sequential I/O.
    commits = []
    for _ in range(a.reps):
        store.begin_transaction()
        commits.append(timed(store.commit))
    snap_bytes = sum(p.stat().st_size for p in path.iterdir())
    files = {p.name: p.stat().st_size for p in path.iterdir()}
    store = None
    gc.collect()
    inits = []
    for _ in range(a.reps):
        s = _ostrel.Store(str(path), DIMS, MODEL)
        inits.append(timed(s.initialize))
        check = s.get_node(node_ids[n_nodes - 1]) is not None and len(s.vector_search(emb[0].tolist(), 3)) == 3
        s = None
        gc.collect()
    writes, reads = plain_io(data / "plain-io", snap_bytes, a.reps)
    raw_edges = res["memory"]["raw_per_edge"] * n_edges
    res["snapshot"] = {"commit_s": median(commits), "initialize_s": median(inits),
                       "write_s": median(writes), "read_s": median(reads), "bytes": snap_bytes,
                       "files": files, "raw_bytes": raw_node * n_nodes + raw_edges,
                       "reload_ok": check}
    out.write_text(json.dumps(res))


def plain_io(directory, size, reps):
    """Time to write+fsync and to read back `size` bytes with plain sequential file I/O.

    The write goes to a new file in a new directory and syncs the file and the
    directory, as a snapshot does; the read-back, like initialize, is served from
    the page cache the write just filled.
    """
    block = np.random.default_rng(3).integers(0, 256, 8 << 20, dtype=np.uint8).tobytes()
    writes, reads = [], []
    for _ in range(reps):
        shutil.rmtree(directory, ignore_errors=True)
        t0 = time.perf_counter()
        directory.mkdir(parents=True)
        fd = os.open(directory / "blob", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        left = size
        while left > 0:
            left -= os.write(fd, block[: min(left, len(block))])
        os.fsync(fd)
        os.close(fd)
        dfd = os.open(directory, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
        writes.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        with open(directory / "blob", "rb") as fh:
            buf = fh.read()
        reads.append(time.perf_counter() - t0)
        assert len(buf) == size
        del buf
    shutil.rmtree(directory, ignore_errors=True)
    return writes, reads


def phase_metric(a, data):
    """Workload 7: plain vs vectorised cosine kernel in the native index."""
    proc = subprocess.run(
        [str(Path(a.bin) / "bench_metric"), str(data / "w7_vectors.bin"), str(data / "queries.bin"),
         str(a.reps), str(K), str(data / "metric-")],
        check=True, capture_output=True, text=True)
    res = json.loads(proc.stdout)
    emb = np.load(data / "embeddings.npy", mmap_mode="r")[: a.metric_nodes]
    queries = np.load(data / "queries.npy")
    exact = exact_topk(queries, np.asarray(emb), K)
    for name in ("plain", "lanes_portable", "lanes_native"):
        keys = np.fromfile(data / f"metric-{name}.keys", dtype=np.uint64).reshape(-1, K)
        res[name]["recall"] = recall(keys.astype(np.int64).tolist(), exact)
        res[name]["ingest_s"] = median(res[name]["ingest_s"])
        res[name]["search_s"] = median(res[name]["search_s"]) / len(queries)
    return res


# ---------------------------------------------------------------- report


def fmt_time(s):
    if s is None:
        return "-"
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.2f} µs"


def reindex_rows(add, r):
    """Workload 8: per-file re-index cost against the smallest store, commit
    time per size, and recall after churn."""
    sizes = r["sizes"]
    base = sizes[0]
    for row in sizes:
        ratio = row["per_file_s"] / base["per_file_s"]
        last = row is sizes[-1] and len(sizes) > 1
        add("8 incremental re-index",
            f"per changed file, {row['nodes']} nodes ({row['changed_files']} files per transaction)",
            fmt_time(row["per_file_s"]), f"same at {base['nodes']} nodes", fmt_time(base["per_file_s"]),
            ratio, "≤ 1.5×" if last else "", (ratio <= 1.5) if last else None,
            f"re-index per file {row['nodes']} / {base['nodes']}" if row is not base else None,
            1.5 if last else None)
    for row in sizes:
        add("8 incremental re-index", f"commit, {row['nodes']} nodes", fmt_time(row["commit_s"]),
            "", "", None)
    c = r["churn"]
    for key, label in (("recall", "after the rounds"), ("recall_reloaded", "after commit and reload")):
        add("8 incremental re-index",
            f"recall@10 (type filter), {c['nodes']} nodes, {c['rounds']} rounds of 10 % replaced, {label}",
            f"{c[key]:.3f}", "fresh build of the final vectors", f"{c['recall_fresh']:.3f}", None,
            "≥ 0.95", c[key] >= 0.95)


def build_rows(a, v, g, m, r=None):
    """Rows: (workload, measure, ostrel, peer, peer value, ratio, target, verdict)."""
    rows, chart = [], []
    un = {**v.get("unavailable", {}), **g.get("unavailable", {})}

    def add(w, measure, ours, peer, theirs, ratio=None, target="", ok=None, label=None, limit=None):
        verdict = "" if ok is None else ("met" if ok else "MISSED")
        shown = "-" if ratio is None else (f"{ratio:.2f}×" if ratio >= 0.1 else f"{ratio:.2g}×")
        rows.append((w, measure, ours, peer, theirs, shown, target, verdict))
        if ratio is not None and label:
            chart.append((label, ratio, limit, w.startswith("7")))

    n = a.nodes
    o = v["ostrel"]
    nat = v["native"]
    r = o["ingest_s"] / nat["ingest_s"]
    add("1 node ingest", f"time per node ({n} nodes)", fmt_time(o["ingest_s"] / n), "native USearch (C++)",
        fmt_time(nat["ingest_s"] / n), r, "≤ 1.15×", r <= 1.15, "ingest / native", 1.15)
    for peer, label in (("hnswlib", "hnswlib"), ("faiss", "faiss"), ("usearch", "usearch wheel")):
        if peer in v:
            r = o["ingest_s"] / v[peer]["ingest_s"]
            add("1 node ingest", f"time per node ({n} nodes)", fmt_time(o["ingest_s"] / n),
                label, fmt_time(v[peer]["ingest_s"] / n), r, label=f"ingest / {label}")
        else:
            add("1 node ingest", "time per node", fmt_time(o["ingest_s"] / n), label,
                f"unavailable ({un.get(peer, '?')})")
    add("2 search", "recall@10, no filter", f"{o['recall']:.3f}", "target", "", None, "≥ 0.95",
        o["recall"] >= 0.95)
    add("2 search", "recall@10, type filter (1/3)", f"{o['recall_filter']:.3f}", "target", "", None,
        "≥ 0.90", o["recall_filter"] >= 0.90)
    add("2 search", "latency/query k=10", fmt_time(o["search_s"]), "native USearch (C++)",
        f"{fmt_time(nat['search_s'])} (recall {nat['recall']:.3f})", o["search_s"] / nat["search_s"],
        label="search / native")
    for peer, label in (("hnswlib", "hnswlib"), ("faiss", "faiss"), ("usearch", "usearch wheel")):
        if peer not in v:
            continue
        p = v[peer]
        add("2 search", "latency/query k=10", fmt_time(o["search_s"]), f"{label} ef=64",
            f"{fmt_time(p['search_s'])} (recall {p['recall']:.3f})", o["search_s"] / p["search_s"],
            label=f"search / {label}")
        if "search_filter_s" in p:
            add("2 search", "latency/query k=10, filter", fmt_time(o["search_filter_s"]),
                f"{label} ef=64", f"{fmt_time(p['search_filter_s'])} (recall {p['recall_filter']:.3f})",
                o["search_filter_s"] / p["search_filter_s"], label=f"filtered search / {label}")

    e = a.edges
    if "edges_nx_s" in g:
        r = g["edges_ours_s"] / g["edges_nx_s"]
        add("3 edge ingest", f"time per edge ({e} edges, {a.graph_nodes} nodes)", fmt_time(g["edges_ours_s"]),
            "NetworkX DiGraph", fmt_time(g["edges_nx_s"]), r, "< 1×", r < 1, "edges / networkx", 1.0)
    else:
        add("3 edge ingest", f"time per edge ({e} edges, {a.graph_nodes} nodes)", fmt_time(g["edges_ours_s"]),
            "NetworkX", f"unavailable ({un.get('networkx', '?')})")
    if "edges_kuzu_s" in g:
        r = g["edges_ours_s"] / g["edges_kuzu_s"]
        add("3 edge ingest", f"time per edge (Kùzu: first {a.kuzu_edges} edges)", fmt_time(g["edges_ours_s"]),
            "Kùzu CREATE, 1 txn", fmt_time(g["edges_kuzu_s"]), r, label="edges / kuzu")
    else:
        add("3 edge ingest", "time per edge", fmt_time(g["edges_ours_s"]), "Kùzu",
            f"unavailable ({un.get('kuzu', '?')})")
    nq = a.neighbor_queries
    measure = f"time per call ({nq} calls, {g['nbrs_mean_records']:.1f} records avg)"
    if "nbrs_nx_s" in g:
        r = g["nbrs_ours_s"] / g["nbrs_nx_s"]
        add("4 neighbours", measure, fmt_time(g["nbrs_ours_s"]), "NetworkX", fmt_time(g["nbrs_nx_s"]) +
            ("" if g["nbrs_agree_nx"] else " (RECORDS DIFFER)"), r, "< 1×", r < 1, "neighbours / networkx", 1.0)
    else:
        add("4 neighbours", measure, fmt_time(g["nbrs_ours_s"]), "NetworkX",
            f"unavailable ({un.get('networkx', '?')})")
    if "nbrs_light_s" in g and "nbrs_nx_s" in g:
        r = g["nbrs_light_s"] / g["nbrs_nx_s"]
        add("4 neighbours", "same calls, nodes stored without embeddings", fmt_time(g["nbrs_light_s"]),
            "NetworkX", fmt_time(g["nbrs_nx_s"]), r, label="neighbours (no embeddings) / networkx")
    if "nbrs_kuzu_s" in g:
        r = g["nbrs_ours_s"] / g["nbrs_kuzu_s"]
        add("4 neighbours", f"time per call (Kùzu: first {a.kuzu_queries} calls)", fmt_time(g["nbrs_ours_s"]),
            "Kùzu MATCH", fmt_time(g["nbrs_kuzu_s"]) + ("" if g["nbrs_agree_kuzu"] else " (RECORDS DIFFER)"),
            r, label="neighbours / kuzu")
    sn = g["snapshot"]
    mb = sn["bytes"] / 1e6
    r = sn["commit_s"] / sn["write_s"]
    add("5 snapshot", f"commit ({a.graph_nodes} nodes, {e} edges, {mb:.0f} MB)", fmt_time(sn["commit_s"]),
        "plain write+fsync", fmt_time(sn["write_s"]), r, "≤ 2×", r <= 2, "commit / plain write", 2.0)
    r = sn["initialize_s"] / sn["read_s"]
    add("5 snapshot", "initialize (same snapshot)", fmt_time(sn["initialize_s"]) +
        ("" if sn["reload_ok"] else " (RELOAD CHECK FAILED)"),
        "plain read", fmt_time(sn["read_s"]), r, "≤ 2×", r <= 2, "initialize / plain read", 2.0)
    add("5 snapshot", "size on disk", f"{mb:.1f} MB", "raw data", f"{sn['raw_bytes'] / 1e6:.1f} MB",
        sn["bytes"] / sn["raw_bytes"], label="snapshot size / raw")
    mem = g["memory"]
    add("6 memory", "RSS per node after node ingest", f"{mem['rss_per_node']:.0f} B", "raw bytes per node",
        f"{mem['raw_per_node']:.0f} B", mem["rss_per_node"] / mem["raw_per_node"], label="RSS / raw (node)")
    add("6 memory", "RSS per edge after edge ingest", f"{mem['rss_per_edge']:.0f} B", "raw bytes per edge",
        f"{mem['raw_per_edge']:.0f} B", mem["rss_per_edge"] / mem["raw_per_edge"], label="RSS / raw (edge)")
    if m:
        pl = m["plain"]
        for name, label in (("lanes_portable", "vectorised, portable -O3"),
                            ("lanes_native", "vectorised, -O3 -march=native")):
            x = m[name]
            add("7 metric (report)", f"insert time, {a.metric_nodes} vectors", fmt_time(pl["ingest_s"]) +
                " (plain)", label, fmt_time(x["ingest_s"]), pl["ingest_s"] / x["ingest_s"],
                label=f"plain / {name} insert")
            add("7 metric (report)", "search latency/query", fmt_time(pl["search_s"]) +
                f" (recall {pl['recall']:.3f})", label,
                f"{fmt_time(x['search_s'])} (recall {x['recall']:.3f})", pl["search_s"] / x["search_s"])
            add("7 metric (report)", "max |score difference|, zero-vector cases", "-", label,
                f"{x['max_score_diff']:.2e}, zero cases {'equal' if x['zero_cases_equal'] else 'DIFFER'}")
    if r:
        reindex_rows(add, r)
    return rows, chart


def render(rows):
    head = ("Workload", "Measure", "ostrel", "Peer / limit", "Peer value", "Ratio", "Target", "Verdict")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def draw(chart, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [c[0] for c in chart]
    values = [c[1] for c in chart]
    colors = ["#8d99ae" if c[3] else ("#2a9d8f" if c[1] <= (c[2] or 1.0) else "#e76f51") for c in chart]
    fig, ax = plt.subplots(figsize=(9, 0.38 * len(chart) + 1.5))
    ax.barh(range(len(values)), values, color=colors)
    ax.set_yticks(range(len(values)), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    for i, c in enumerate(chart):
        x = c[1]
        ax.text(x, i, f" {x:.2f}×" if x >= 0.1 else f" {x:.2g}×", va="center", fontsize=7)
        if c[2]:
            ax.plot([c[2], c[2]], [i - 0.45, i + 0.45], color="black", linewidth=2)
    ax.set_xlabel("ratio, ostrel ÷ peer (time or bytes; left of 1 = ostrel better); black tick = target; "
                  "grey = metric experiment, plain ÷ vectorised", fontsize=8)
    ax.set_title("ostrel benchmark ratios (log scale)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(HERE / ".data" / "bin"))
    ap.add_argument("--data", default=str(HERE / ".data"))
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--nodes", type=int, default=50_000, help="workloads 1-2")
    ap.add_argument("--queries", type=int, default=1000, help="search queries, workloads 2 and 7")
    ap.add_argument("--graph-nodes", type=int, default=100_000, help="workloads 3-6")
    ap.add_argument("--edges", type=int, default=500_000)
    ap.add_argument("--kuzu-edges", type=int, default=20_000)
    ap.add_argument("--neighbor-queries", type=int, default=20_000)
    ap.add_argument("--kuzu-queries", type=int, default=2_000)
    ap.add_argument("--metric-nodes", type=int, default=10_000, help="workload 7")
    ap.add_argument("--reindex-sizes", default="10000,50000,200000", help="workload 8")
    ap.add_argument("--phase", choices=("vectors", "graph"), help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    a = ap.parse_args()
    data = Path(a.data)

    if a.phase:
        (phase_vectors if a.phase == "vectors" else phase_graph)(a, Path(a.out))
        return

    start = time.perf_counter()
    print(f"sizes: reps={a.reps}; 1-2: {a.nodes} nodes x {DIMS} dims, {a.queries} queries, k={K}, ef={EF}; "
          f"3-6: {a.graph_nodes} nodes, {a.edges} edges ({a.kuzu_edges} for Kùzu ingest), "
          f"{a.neighbor_queries} neighbour calls ({a.kuzu_queries} for Kùzu); 7: {a.metric_nodes} vectors",
          flush=True)
    data.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    centers = rng.normal(size=(CLUSTERS, LATENT))
    projection = rng.normal(size=(LATENT, DIMS)) / np.sqrt(LATENT)
    total = max(a.nodes, a.graph_nodes, a.metric_nodes)
    emb = make_embeddings(rng, total, centers, projection)
    queries = make_embeddings(rng, a.queries, centers, projection)
    np.save(data / "embeddings.npy", emb)
    np.save(data / "queries.npy", queries)
    write_matrix(data / "w1_vectors.bin", emb[: a.nodes])
    write_matrix(data / "w7_vectors.bin", emb[: a.metric_nodes])
    write_matrix(data / "queries.bin", queries)
    del emb

    passthrough = [a2 for a2 in sys.argv[1:]]
    results = {}
    for phase in ("vectors", "graph"):
        out = data / f"phase-{phase}.json"
        t0 = time.perf_counter()
        subprocess.run([sys.executable, __file__, *passthrough, "--phase", phase, "--out", str(out)],
                       check=True)
        results[phase] = json.loads(out.read_text())
        print(f"phase {phase}: {time.perf_counter() - t0:.0f} s", flush=True)
    out = data / "phase-reindex.json"
    t0 = time.perf_counter()
    subprocess.run([sys.executable, str(HERE / "reindex.py"), "--sizes", a.reindex_sizes,
                    "--out", str(out)], check=True)
    results["reindex"] = json.loads(out.read_text())
    print(f"phase reindex: {time.perf_counter() - t0:.0f} s", flush=True)
    t0 = time.perf_counter()
    results["metric"] = phase_metric(a, data)
    print(f"phase metric: {time.perf_counter() - t0:.0f} s", flush=True)
    (data / "results.json").write_text(json.dumps(results, indent=1))

    rows, chart = build_rows(a, results["vectors"], results["graph"], results["metric"],
                             results["reindex"])
    table = render(rows)
    elapsed = time.perf_counter() - start
    print(table)
    sizes = (f"Sizes: {a.reps} repetitions (medians); workloads 1-2: {a.nodes} nodes × {DIMS} dims, "
             f"{a.queries} queries, k={K}, ef={EF}; workloads 3-6: {a.graph_nodes} nodes, {a.edges} edges; "
             f"Kùzu: first {a.kuzu_edges} edges for ingest, first {a.kuzu_queries} of the "
             f"{a.neighbor_queries} neighbour calls; workload 7: {a.metric_nodes} vectors.")
    sn = results["graph"]["snapshot"]
    md = [
        "# Benchmark results", "",
        f"Run of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} CPU(s), total {elapsed:.0f} s. "
        "Ratios are ostrel ÷ peer (time or bytes; below 1 means ostrel is faster or smaller), "
        "except workload 7, where the ratio is plain ÷ vectorised kernel time. Every peer runs single-threaded.",
        "", sizes, "", table, "",
        "Notes:",
        "- Data: a mixture of 200 Gaussian clusters in a 32-d latent space, projected to 384 dims, "
        "small isotropic noise, normalised; content nodes carry ~500-byte bodies. Node type = index mod 3, "
        "the filter selects content nodes (one in three).",
        "- ostrel ingest times build each NodeData and upsert it from Python; hnswlib, FAISS and the "
        "USearch wheel ingest one batch array. hnswlib (built from source), FAISS and the USearch wheel "
        "use SIMD distance kernels; ostrel and the native baseline use USearch's plain cosine loop.",
        "- hnswlib's filter is a Python callable, FAISS's an IDSelectorBitmap. Recall is against NumPy brute "
        "force over all nodes (filter: over content nodes only).",
        "- Neighbour records: ostrel returns NodeData copies (with embeddings); NetworkX returns its node "
        "attribute dicts by reference; Kùzu returns every node column except the embedding. The row "
        "'nodes stored without embeddings' repeats the calls on a workload-3 store whose nodes have no "
        "embedding, which shows what the by-value copy of 384 doubles per record costs.",
        f"- Snapshot files: {sn['files']}. Plain-I/O limit: one file of the same size written in 8 MB "
        "blocks, fsync of file and directory, then read back (page cache, like initialize). "
        "Raw data: UTF-8 bytes of every string field, 14 bytes of scalars and 384×4 embedding bytes per "
        "node; both ids, the strings and 9 bytes of scalars per edge.",
        "- RSS per node: resident growth of a fresh process over the ingest of the workload-5 nodes.",
        "- Re-index (workload 8): 10 nodes and about 25 edges per file (a chain in the file, links to "
        "64 shared tag nodes upserted again with every file, links to other files); one transaction "
        "re-indexes 1 % of the files with perturbed embeddings; the median of 5 transactions per size, run round-robin over the sizes. "
        "Churn: 40 rounds each replacing a random tenth of the content vectors by a perturbed copy.",
        "", "![ratios](ratios.png)", "",
    ]
    (HERE / "results.md").write_text("\n".join(md))
    try:
        draw(chart, HERE / "ratios.png")
        print(f"\nwrote {HERE / 'results.md'} and {HERE / 'ratios.png'}; total {elapsed:.0f} s")
    except ImportError as exc:
        print(f"\nwrote {HERE / 'results.md'}; no chart ({exc}); total {elapsed:.0f} s")


if __name__ == "__main__":
    main()
