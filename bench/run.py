"""Benchmark driver: _ostrel against the stores a user would pick instead.

Workloads (sizes printed at the start of the run), one module each under
workloads/:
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
     recall after 40 rounds of replacements;
  9. every core: insertion and search on one thread, batches on all the CPUs
     the process may use and on 2, against hnswlib and FAISS; recall on i.i.d.
     random vectors (workloads/cores.py).

Every figure is the median of --reps repetitions taken in this run; every peer
runs on one thread. The workloads run in child processes, those that share a
setup in one, so that resident memory and allocator state of one phase do not
leak into another. The result table is printed, written to results.md (or
--results), and its ratios are drawn in ratios.png beside it; workload 8 has a
section and chart (ratios-reindex.png) of its own, which --only-reindex
rewrites alone.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from importlib import import_module
from pathlib import Path

import data
import reference
import report
from workloads import reindex

HERE = Path(__file__).resolve().parent
# Every peer runs on one thread: the measuring processes start with these
# (unless the caller set them), before any numerical library is loaded.
ONE_THREAD = {
    var: os.environ.get(var, "1") for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
}

# The modules of workloads/, in the order of the results table. Workloads on
# one setup run in one child process, in this order; the others each in a
# child process of their own.
WORKLOADS = [
    import_module(f"workloads.{name}")
    for name in (
        "ingest",
        "search",
        "cores",
        "edges",
        "neighbours",
        "snapshot",
        "memory",
        "metric",
        "reindex",
    )
]


def phases():
    """{phase: its workloads}, phases in the order of their first workload."""
    groups = {}
    for w in WORKLOADS:
        groups.setdefault(w.SETUP.name if w.SETUP else w.NAME, []).append(w)
    return groups


def run_phase(name, a):
    """In the child process: the phase's setup, then each workload's figures."""
    group = phases()[name]
    setup = group[0].SETUP(a) if group[0].SETUP else None
    figures = {w.NAME: w.measure(setup, a) for w in group}
    Path(a.figures).write_text(json.dumps(figures))


def measure_in_child(name, a, before=False):
    """The phase's figures, measured in a child process; `before`: with the
    store before this change (reference.py) imported instead."""
    out = Path(a.data) / f"phase-{name}{'-before' if before else ''}.json"
    t0 = time.perf_counter()
    extra = ["--variant", "before"] if before else []
    subprocess.run(
        [sys.executable, __file__, *sys.argv[1:], "--phase", name, "--figures", str(out), *extra],
        check=True,
        env=reference.environment(Path(a.data)) if before else None,
    )
    print(
        f"phase {name}{' (before this change)' if before else ''}: {time.perf_counter() - t0:.0f} s",
        flush=True,
    )
    return json.loads(out.read_text())


def measure_phase(name, a):
    """The phase's figures; a workload that compares with the store before
    this change (BEFORE) gets the reference's figures under "before"."""
    figures = measure_in_child(name, a)
    for w in phases()[name]:
        if getattr(w, "BEFORE", False):
            figures[w.NAME]["before"] = measure_in_child(name, a, before=True)[w.NAME]
    return figures


def arguments():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(HERE / ".data" / "bin"))
    ap.add_argument("--data", default=str(HERE / ".data"))
    ap.add_argument("--results", default=str(HERE / "results.md"), help="results file; charts go beside it")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--nodes", type=int, default=50_000, help="workloads 1-2")
    ap.add_argument("--queries", type=int, default=1000, help="search queries, workloads 2 and 7")
    ap.add_argument("--cores-nodes", type=int, default=100_000, help="workload 9: batches on every core")
    ap.add_argument("--random-nodes", type=int, default=50_000, help="workload 9: i.i.d. random vectors")
    ap.add_argument("--graph-nodes", type=int, default=100_000, help="workloads 3-6")
    ap.add_argument("--edges", type=int, default=500_000)
    ap.add_argument("--kuzu-edges", type=int, default=20_000)
    ap.add_argument("--neighbor-queries", type=int, default=20_000)
    ap.add_argument("--kuzu-queries", type=int, default=2_000)
    ap.add_argument("--metric-nodes", type=int, default=10_000, help="workload 7")
    ap.add_argument("--reindex-sizes", default="10000,50000,200000", help="workload 8")
    ap.add_argument("--reindex-rounds", type=int, default=5, help="workload 8: transactions per size")
    ap.add_argument("--churn-nodes", type=int, default=50_000, help="workload 8")
    ap.add_argument("--churn-rounds", type=int, default=40, help="workload 8")
    ap.add_argument(
        "--only-reindex",
        metavar="JSON",
        nargs="?",
        const="",
        help="run only workload 8 (or take its figures from JSON written by workloads/reindex.py) "
        "and rewrite its section of results.md",
    )
    ap.add_argument("--phase", help=argparse.SUPPRESS)
    ap.add_argument("--variant", help=argparse.SUPPRESS)
    ap.add_argument("--figures", help=argparse.SUPPRESS)
    return ap.parse_args()


def main():
    a = arguments()
    if a.phase:
        run_phase(a.phase, a)
        return
    Path(a.data).mkdir(parents=True, exist_ok=True)
    results = Path(a.results)
    if a.only_reindex is not None:
        if a.only_reindex:
            figures = json.loads(Path(a.only_reindex).read_text())
        else:
            figures = measure_phase(reindex.NAME, a)[reindex.NAME]
        report.write_section(results, reindex, figures, a)
        return

    start = time.perf_counter()
    print(
        f"sizes: reps={a.reps}; 1-2: {a.nodes} nodes x {data.DIMS} dims, {a.queries} queries, k={data.K}, "
        f"ef={data.EF}; 3-6: {a.graph_nodes} nodes, {a.edges} edges ({a.kuzu_edges} for Kùzu ingest), "
        f"{a.neighbor_queries} neighbour calls ({a.kuzu_queries} for Kùzu); 7: {a.metric_nodes} vectors; "
        f"8: {a.reindex_sizes} nodes, churn {a.churn_nodes} nodes",
        flush=True,
    )
    data.write_inputs(
        Path(a.data), max(a.nodes, a.graph_nodes, a.metric_nodes), a.queries, a.nodes, a.metric_nodes
    )
    figures = {}
    for name in phases():
        figures.update(measure_phase(name, a))
    (Path(a.data) / "results.json").write_text(json.dumps(figures, indent=1))
    elapsed = time.perf_counter() - start
    report.write_results(results, WORKLOADS, figures, a, elapsed)
    print(f"\nwrote {results} and its charts; total {elapsed:.0f} s")


if __name__ == "__main__":
    main()
