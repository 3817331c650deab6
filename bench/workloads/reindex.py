"""Workload 8, incremental re-index: what one changed file costs as the store
grows, and search quality after months of replacements.

A store shaped like an indexed code base (10 nodes and about 25 edges per
file: a chain inside the file, links to shared tag nodes, links to other
files) is built at several sizes. One transaction then re-indexes 1 % of the
files the way an indexer does (delete the file's nodes, upsert them again with
perturbed embeddings, upsert the shared tags again, re-add the edges, record
the file) and commits. Reported per size: milliseconds per changed file
(commit excluded) and the commit time.

Churn: at one size, 40 rounds each replace a random tenth of the content
vectors by a perturbed copy; recall@10 against exact search is measured
after the rounds, after a commit and reload, and for a store built fresh
from the final vectors (what the data itself allows).

Against the store before its vector layer changed (reference.py), in the same
run: the cost per changed file at the largest size, and the re-insertion that
churn triggers: a snapshot of 100 000 live vectors with as many hidden copies
(each replaced once) is loaded, and one more replacement rebuilds the index
from the live vectors; its time is reported.

Runs as a phase of run.py (`run.py --only-reindex` runs it alone and rewrites
its section of results.md), or on its own, printing the figures as JSON
(`cd bench && python -m workloads.reindex [--out figures.json]`).
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from data import CLUSTERS, DIMS, LATENT, K
from report import Row, Section, fmt_time
from targets import TARGETS

import _ostrel

NAME = "reindex"
SETUP = None
SECTION = Section(
    marker="workload 8",
    title="Workload 8, incremental re-index",
    prose=(
        "The store: 10 nodes and about 25 edges per file (a chain in the file, links to 64 shared tag nodes "
        "upserted again with every file, links to other files); one transaction re-indexes 1 % of the files "
        "with perturbed embeddings; the median of 5 transactions per size, run round-robin over the sizes. "
        "Per changed file: delete its nodes, upsert 10 nodes with new embeddings and the 10 shared tags it "
        "links to, add about 25 edges, record the file; commit excluded. The time is almost all HNSW "
        "insertion of the 10 new 384-d vectors (the graph, registry and edge work is under 1 ms per file at "
        "every size); the library's own insertion slows down once its index no longer fits the processor "
        "caches, which is what the 200 000-node row shows. Churn: 40 rounds each replacing a random tenth "
        "of the content vectors by a perturbed copy."
    ),
    chart="ratios-reindex.png",
    chart_alt="re-index ratios",
)
W = "8 incremental re-index"
TAGS = 64


class Corpus:
    """Embeddings on a clustered 32-d latent manifold projected to 384 dims; an
    edit moves a node's latent point a little, as an edit moves code."""

    def __init__(self, seed=5):
        self.rng = np.random.default_rng(seed)
        self.centres = self.rng.normal(size=(CLUSTERS, LATENT))
        self.projection = self.rng.normal(size=(LATENT, DIMS)) / np.sqrt(LATENT)

    def latent(self, count):
        labels = self.rng.integers(0, CLUSTERS, count)
        return self.centres[labels] + 0.35 * self.rng.normal(size=(count, LATENT))

    def embed(self, latent):
        x = latent @ self.projection
        return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)

    def perturb(self, latent):
        return latent + 0.1 * self.rng.normal(size=latent.shape)


def node(node_id, node_type, source_file, embedding, text=""):
    n = _ostrel.NodeData()
    n.id = node_id
    n.type = node_type
    n.source_file = source_file
    n.embedding = embedding
    n.body = text
    return n


class CodeStore:
    """A store of `files` files plus shared tag nodes, and the latent points of
    its content nodes (so that edits and exact search can be replayed)."""

    def __init__(self, path, files, corpus):
        self.store = _ostrel.Store(str(path), DIMS, "bench-reindex")
        self.files = files
        self.corpus = corpus
        self.latent = corpus.latent(files * 10)
        self.tag_vectors = corpus.embed(corpus.latent(TAGS)).tolist()
        for t in range(TAGS):
            self.store.upsert_node(node(f"tag:{t}", _ostrel.NODE_TYPE_TAG, "", self.tag_vectors[t]))
        vectors = corpus.embed(self.latent)
        for f in range(files):
            self.upsert_file_nodes(f, vectors[f * 10 : (f + 1) * 10].tolist())
        for f in range(files):
            self.add_file_edges(f)
        self.store.begin_transaction()
        self.store.commit()

    @staticmethod
    def path_of(f):
        return f"src/pkg{f % 50}/mod{f}.py"

    def upsert_file_nodes(self, f, vectors):
        path = self.path_of(f)
        for j in range(10):
            node_type = _ostrel.NODE_TYPE_CUE if j == 9 else _ostrel.NODE_TYPE_CONTENT
            self.store.upsert_node(node(f"{path}::{j}", node_type, path, vectors[j], "x" * 200))

    def add_file_edges(self, f):
        path, upsert_edge = self.path_of(f), self.store.upsert_edge
        for j in range(9):
            upsert_edge(f"{path}::{j}", f"{path}::{j + 1}", _ostrel.EDGE_TYPE_CUE_OF, path, "sha", f)
        for j in range(10):
            upsert_edge(
                f"{path}::{j}", f"tag:{(f * 3 + j) % TAGS}", _ostrel.EDGE_TYPE_TAGGED_WITH, path, "sha", f
            )
        for j in range(6):
            other = self.path_of((f * 7919 + j + 1) % self.files)
            upsert_edge(f"{path}::{j}", f"{other}::{j}", _ostrel.EDGE_TYPE_PART_OF_TOPIC, path, "sha", f)
        self.store.record_indexed_file(path, f"sha{f}", f)

    def reindex(self, files):
        """Re-indexes the given files in one transaction; returns (seconds
        spent on the files, seconds of the commit)."""
        for f in files:
            self.latent[f * 10 : (f + 1) * 10] = self.corpus.perturb(self.latent[f * 10 : (f + 1) * 10])
        vectors = {f: self.corpus.embed(self.latent[f * 10 : (f + 1) * 10]).tolist() for f in files}
        s = self.store
        s.begin_transaction()
        start = time.perf_counter()
        for f in files:
            path = self.path_of(f)
            s.indexed_file_sha(path)
            s.delete_nodes_for_file(path)
            self.upsert_file_nodes(f, vectors[f])
            for j in range(10):  # the shared tags, upserted again with every file
                t = (f * 3 + j) % TAGS
                s.upsert_node(node(f"tag:{t}", _ostrel.NODE_TYPE_TAG, "", self.tag_vectors[t]))
            self.add_file_edges(f)
        files_s = time.perf_counter() - start
        start = time.perf_counter()
        s.commit()
        return files_s, time.perf_counter() - start

    def content_vectors(self):
        return self.corpus.embed(self.latent)


def recall_at_k(store, vectors, ids, queries):
    exact = np.argsort(-(queries @ vectors.T), axis=1)[:, :K]
    found = 0
    for q, want in zip(queries, exact, strict=True):
        got = {i for i, _ in store.vector_search(q.tolist(), K, _ostrel.NODE_TYPE_CONTENT)}
        found += len(got & {ids[w] for w in want})
    return found / (K * len(queries))


def measure_sizes(sizes, rounds, workdir):
    """Builds every size first, then runs the re-index transactions round-robin
    over the sizes, so that a machine busy with other work slows every size
    alike."""
    stores, builds = {}, {}
    for nodes in sizes:
        t0 = time.perf_counter()
        stores[nodes] = CodeStore(workdir / f"kb{nodes}", nodes // 10, Corpus())
        builds[nodes] = time.perf_counter() - t0
        print(f"built {nodes} nodes in {builds[nodes]:.0f} s", flush=True)
    per_file = {n: [] for n in sizes}
    commits = {n: [] for n in sizes}
    for _ in range(rounds):
        for nodes in sizes:
            cs = stores[nodes]
            changed = max(1, cs.files // 100)
            chosen = cs.corpus.rng.choice(cs.files, changed, replace=False)
            files_s, commit_s = cs.reindex([int(f) for f in chosen])
            per_file[nodes].append(files_s / changed)
            commits[nodes].append(commit_s)
    rows = []
    for nodes in sizes:
        rows.append(
            {
                "nodes": nodes,
                "files": nodes // 10,
                "changed_files": max(1, nodes // 1000),
                "build_s": builds[nodes],
                "per_file_s": statistics.median(per_file[nodes]),
                "commit_s": statistics.median(commits[nodes]),
            }
        )
        print(
            f"reindex {nodes} nodes: {rows[-1]['per_file_s'] * 1e3:.2f} ms per file, "
            f"commit {rows[-1]['commit_s']:.2f} s",
            flush=True,
        )
    stores.clear()
    return rows


def measure_churn(nodes, rounds, queries, workdir):
    """Content vectors only (no graph work): `rounds` rounds each replacing a
    random tenth of them by a perturbed copy."""
    corpus = Corpus(seed=9)
    latent = corpus.latent(nodes)
    ids = [f"c{i}" for i in range(nodes)]
    path = workdir / "churn"
    store = _ostrel.Store(str(path), DIMS, "bench-reindex")
    for i, v in enumerate(corpus.embed(latent).tolist()):
        store.upsert_node(node(ids[i], _ostrel.NODE_TYPE_CONTENT, "", v))
    t0 = time.perf_counter()
    for _ in range(rounds):
        chosen = corpus.rng.choice(nodes, nodes // 10, replace=False)
        latent[chosen] = corpus.perturb(latent[chosen])
        for i, v in zip(chosen, corpus.embed(latent[chosen]).tolist(), strict=True):
            store.upsert_node(node(ids[i], _ostrel.NODE_TYPE_CONTENT, "", v))
    churn_s = time.perf_counter() - t0
    vectors = corpus.embed(latent)
    q = corpus.embed(corpus.latent(queries))
    result = {
        "nodes": nodes,
        "rounds": rounds,
        "replacements": rounds * (nodes // 10),
        "churn_s": churn_s,
        "recall": recall_at_k(store, vectors, ids, q),
    }
    store.begin_transaction()
    store.commit()
    reloaded = _ostrel.Store(str(path), DIMS, "bench-reindex")
    reloaded.initialize()
    result["recall_reloaded"] = recall_at_k(reloaded, vectors, ids, q)
    fresh = _ostrel.Store(str(workdir / "fresh"), DIMS, "bench-reindex")
    for i, v in enumerate(vectors.tolist()):
        fresh.upsert_node(node(ids[i], _ostrel.NODE_TYPE_CONTENT, "", v))
    result["recall_fresh"] = recall_at_k(fresh, vectors, ids, q)
    print(
        f"churn {nodes} nodes, {rounds} rounds: recall {result['recall']:.3f}, after reload "
        f"{result['recall_reloaded']:.3f}, fresh build {result['recall_fresh']:.3f}",
        flush=True,
    )
    return result


def reinsertion_snapshot(data, nodes):
    """A snapshot of `nodes` live content vectors, each replaced once (as many
    hidden copies), made once with this store (upsert_nodes) and loaded by
    both stores."""
    path = Path(data) / f"reinsertion-{nodes}"
    if (path / "vectors.usearch").exists():
        return path
    shutil.rmtree(path, ignore_errors=True)
    corpus = Corpus(seed=11)
    store = _ostrel.Store(str(path), DIMS, "bench-reindex")
    for round_ in range(2):
        latent = corpus.latent(nodes)
        for start in range(0, nodes, 10_000):
            vectors = corpus.embed(latent[start : start + 10_000]).tolist()
            records = [
                node(f"c{start + i}", _ostrel.NODE_TYPE_CONTENT, "", v, f"round {round_}")
                for i, v in enumerate(vectors)
            ]
            if hasattr(store, "upsert_nodes"):
                store.upsert_nodes(records)
            else:
                for r in records:
                    store.upsert_node(r)
    store.begin_transaction()
    store.commit()
    return path


def measure_reinsertion(path, reps):
    """Seconds of the replacement that rebuilds the index of the snapshot at
    `path` (loaded afresh each time, never written)."""
    corpus = Corpus(seed=12)
    times = []
    for _ in range(reps):
        store = _ostrel.Store(str(path), DIMS, "bench-reindex")
        store.initialize()
        v = corpus.embed(corpus.latent(1)).tolist()[0]
        t0 = time.perf_counter()
        store.upsert_node(node("c0", _ostrel.NODE_TYPE_CONTENT, "", v))
        times.append(time.perf_counter() - t0)
        del store
    print(f"re-insertion of the live vectors: {statistics.median(times):.2f} s", flush=True)
    return {"reinsert_s": statistics.median(times), "reinsert_all_s": times}


def run(
    sizes=(10_000, 50_000, 200_000),
    rounds=5,
    churn_nodes=50_000,
    churn_rounds=40,
    queries=300,
    reinsertion=None,
    reps=3,
    before=False,
):
    """The figures of this store, or (`before`) of the reference: only the
    largest size and the re-insertion."""
    workdir = Path(tempfile.mkdtemp(prefix="ostrel-reindex-"))
    try:
        if before:
            sizes = sizes[-1:]
        out = {"sizes": measure_sizes(sizes, rounds, workdir)}
        if not before:
            out["churn"] = measure_churn(churn_nodes, churn_rounds, queries, workdir)
        if reinsertion is not None:
            out["reinsertion"] = {"nodes": reinsertion[1], **measure_reinsertion(reinsertion[0], reps)}
        return out
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# The re-insertion's live vectors: 100 000 of 384 dimensions.
REINSERTION_NODES = 100_000
# run.py measures the reference (reference.py) too and hands its figures to rows().
BEFORE = True


def measure(_, a):
    before = getattr(a, "variant", None) == "before"
    nodes = min(REINSERTION_NODES, max(int(x) for x in a.reindex_sizes.split(",")))
    snapshot = reinsertion_snapshot(a.data, nodes)
    return run(
        tuple(int(x) for x in a.reindex_sizes.split(",")),
        a.reindex_rounds,
        a.churn_nodes,
        a.churn_rounds,
        reinsertion=(snapshot, nodes),
        reps=a.reps,
        before=before,
    )


def rows(r, a):
    """Per-file re-index cost against the smallest store, commit time per
    size, and recall after churn."""
    sizes = r["sizes"]
    base = sizes[0]
    out = []
    for row in sizes:
        last = row is sizes[-1] and len(sizes) > 1
        out.append(
            Row(
                W,
                f"per changed file, {row['nodes']} nodes ({row['changed_files']} files per transaction)",
                fmt_time(row["per_file_s"]),
                f"same at {base['nodes']} nodes",
                fmt_time(base["per_file_s"]),
                row["per_file_s"] / base["per_file_s"],
                "re-index growth" if last else None,
                chart=f"re-index per file {row['nodes']} / {base['nodes']}" if row is not base else None,
                chart_limit=TARGETS["re-index growth"].limit,
            )
        )
    for row in sizes:
        out.append(Row(W, f"commit, {row['nodes']} nodes", fmt_time(row["commit_s"])))
    before = r.get("before")
    if before:
        largest, then = sizes[-1], before["sizes"][-1]
        out.append(
            Row(
                W,
                f"per changed file, {largest['nodes']} nodes",
                fmt_time(largest["per_file_s"]),
                "the store before this change",
                fmt_time(then["per_file_s"]),
                largest["per_file_s"] / then["per_file_s"],
                "re-index / before",
                chart=f"re-index per file {largest['nodes']} / before",
            )
        )
    if "reinsertion" in r:
        ri = r["reinsertion"]
        out.append(
            Row(
                W,
                f"re-insertion of {ri['nodes']} live 384-d vectors after churn (one replacement rebuilding)",
                fmt_time(ri["reinsert_s"]),
                "the store before this change" if before else "",
                fmt_time(before["reinsertion"]["reinsert_s"]) if before else "",
                ri["reinsert_s"] / before["reinsertion"]["reinsert_s"] if before else None,
                "churn re-insertion / before" if before else None,
                chart="churn re-insertion / before" if before else None,
            )
        )
    c = r["churn"]
    for key, label in (("recall", "after the rounds"), ("recall_reloaded", "after commit and reload")):
        out.append(
            Row(
                W,
                f"recall@10 (type filter), {c['nodes']} nodes, {c['rounds']} rounds of 10 % replaced, {label}",
                f"{c[key]:.3f}",
                "fresh build of the final vectors",
                f"{c['recall_fresh']:.3f}",
                target="churn recall",
                judged=c[key],
            )
        )
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="10000,50000,200000")
    ap.add_argument("--rounds", type=int, default=5, help="re-index transactions per size")
    ap.add_argument("--churn-nodes", type=int, default=50_000)
    ap.add_argument("--churn-rounds", type=int, default=40)
    ap.add_argument("--out", help="write the figures as JSON here")
    a = ap.parse_args()
    result = run(tuple(int(x) for x in a.sizes.split(",")), a.rounds, a.churn_nodes, a.churn_rounds)
    result["note"] = "standalone run: no re-insertion, no reference"
    if a.out:
        Path(a.out).write_text(json.dumps(result, indent=1))
    else:
        json.dump(result, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
