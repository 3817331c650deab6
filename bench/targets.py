"""Every target of the benchmark in one place, each with where it comes from.

A row names its target by key; the report shows the target's text, judges the
row's figure against it (met / MISSED) and draws its limit on the chart.
"""

from __future__ import annotations

import operator
from dataclasses import dataclass

_OPS = {"<": operator.lt, "<=": operator.le, ">=": operator.ge}
_SHOWN = {"<": "<", "<=": "≤", ">=": "≥"}


@dataclass(frozen=True)
class Target:
    op: str  # "<", "<=" or ">="
    limit: float
    unit: str  # "×" for a ratio, "" for a plain figure such as a recall
    source: str  # why this limit: the promise or expectation it stands for

    @property
    def text(self):
        limit = f"{self.limit:g}" if self.unit else f"{self.limit:.2f}"
        return f"{_SHOWN[self.op]} {limit}{self.unit}"

    def met(self, value):
        return _OPS[self.op](value, self.limit)


TARGETS = {
    # Workload 1: node ingest.
    "ingest / native": Target(
        "<=",
        1.15,
        "×",
        "the store inserts into USearch's own index: its bookkeeping and the Python "
        "binding may add at most 15 % to the same index driven from C++",
    ),
    "ingest / hnswlib": Target(
        "<=",
        1.5,
        "×",
        "README: the plain kernel's bits computed in batches make an insertion, one upsert_node "
        "call a node from Python, at most 1.5 times hnswlib's",
    ),
    "upsert_nodes 2 threads / 1": Target(
        ">=",
        1.7,
        "×",
        "README: upsert_nodes enters its vectors on every hardware thread: two threads at least "
        "1.7 times as fast as one (OSTREL_THREADS=1)",
    ),
    # Workload 2: search quality.
    "recall": Target(
        ">=",
        0.95,
        "",
        "HNSW at ef=64 finds nearly all of the exact top 10 of this data: the store must "
        "keep the library's search quality",
    ),
    "recall, type filter": Target(
        ">=",
        0.90,
        "",
        "a filter keeping a third of the nodes makes the graph walk skip most nodes; it "
        "may cost a little recall, at most a tenth",
    ),
    "search / hnswlib": Target(
        "<=",
        1.0,
        "×",
        "README: with the plain kernel's bits computed in batches, a search is as fast as "
        "hnswlib's at the same recall",
    ),
    "filtered search / faiss": Target(
        "<=",
        1.5,
        "×",
        "likewise a search with a node-type filter, at most 1.5 times FAISS with a bitmap selector",
    ),
    # Workloads 3 and 4: the graph against a Python graph library.
    "edges / networkx": Target(
        "<",
        1.0,
        "×",
        "one call into a C++ graph must beat an insert into NetworkX's dicts of dicts, "
        "the store a Python user would otherwise write",
    ),
    "neighbours / networkx": Target(
        "<", 1.0, "×", "likewise for a neighbour call returning the neighbours' records"
    ),
    # Workload 5: snapshot against plain I/O of the same bytes.
    "commit / plain write": Target(
        "<=",
        2.0,
        "×",
        "a commit writes and syncs the store's bytes: encoding them may at most double "
        "what plain sequential I/O of the same bytes takes",
    ),
    # Workload 8: incremental re-index.
    "re-index growth": Target(
        "<=",
        1.5,
        "×",
        "README: an edit costs what it changes, not what the store holds; only HNSW "
        "insertion may grow (with log n and cache misses), hence the largest store within 1.5× the smallest",
    ),
    "re-index / before": Target(
        "<=",
        0.5,
        "×",
        "a changed file re-indexed in at most half the time the store took before its vector "
        "layer changed (reference.py), at 200 000 nodes, in the same run",
    ),
    "churn re-insertion / before": Target(
        "<=",
        0.25,
        "×",
        "the re-insertion that churn triggers (100 000 live 384-d vectors), on every hardware "
        "thread, in at most a quarter of the time it took before (reference.py), in the same run",
    ),
    "churn recall": Target(
        ">=",
        0.95,
        "",
        "README: search stays right under churn, as good as the recall target of a fresh index",
    ),
    # Threads workload (threads.py).
    # Workload 9: every core.
    "insert one thread / hnswlib": Target(
        "<=",
        1.1,
        "×",
        "one insertion on one thread costs at most a tenth more than hnswlib's, the plain kernel's bits kept",
    ),
    "batch ingest / peer": Target(
        "<=",
        1.0,
        "×",
        "upsert_nodes on N threads (the CPUs the process may use, or 2) at least as fast as "
        "hnswlib's add_items(num_threads=N) and FAISS's add on N threads",
    ),
    "batch search / peer": Target(
        "<=",
        1.0,
        "×",
        "1 000 queries in one vector_search call on N threads at least as fast as hnswlib's "
        "knn_query(num_threads=N) and FAISS's search on N threads, each answer the bits of the "
        "query asked alone",
    ),
    "two searching threads": Target(
        ">=",
        1.6,
        "×",
        "README: searches share the store's lock, so two threads on 2 cores reach at "
        "least 80 % of twice one thread's rate",
    ),
    # API workload (api.py).
    "search during commit": Target(
        "<",
        50,
        " ms",
        "issue: readers never wait for a commit's write; the longest search during a commit "
        "of a 100 000-node store stays under 50 ms on an idle machine",
    ),
    "heartbeat": Target(
        ">=",
        0.8,
        "×",
        "README: commit and initialize run without the interpreter lock, so another "
        "thread keeps at least 80 % of its idle pace",
    ),
}
