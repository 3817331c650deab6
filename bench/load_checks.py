"""What the load-time checks of a snapshot cost: times `initialize` of one
100 000-node store (384-d embeddings, ~500-byte bodies, 500 000 edges, as in
workload 5 of run.py) with two builds of the module, alternating runs, and
prints each build's median wall and CPU time and the relative differences
(CPU time is the steadier figure on a shared machine).

    python bench/load_checks.py --baseline DIR_WITH_OLD_MODULE [--candidate DIR]
    python bench/load_checks.py --build-only   (the snapshot for native/load_checks.cc)

Each build runs in its own child process (the module directory first on
sys.path); the snapshot is built once, by the candidate, under bench/.data/.
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).parent
DIMS = 384

BUILD = r"""
import sys, numpy as np
sys.path.insert(0, sys.argv[1]) if sys.argv[1] else None
import _ostrel
path, nodes, edges = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(11)
centers = rng.normal(size=(200, 384)).astype(np.float32)
emb = centers[rng.integers(0, 200, nodes)] + 0.3 * rng.normal(size=(nodes, 384)).astype(np.float32)
emb /= np.linalg.norm(emb, axis=1, keepdims=True)
store = _ostrel.Store(path, 384, "bench")
store.initialize()
for i in range(nodes):
    n = _ostrel.NodeData()
    n.id = "node-%d" % i
    n.type = i % 3
    n.source_file = "src/m%d.py" % (i % 500)
    n.text = "text of node %d" % i
    n.body = ("def f%d():\n    return %d\n" % (i, i)) * 20
    n.embedding = emb[i].tolist()
    store.upsert_node(n)
src = rng.integers(0, nodes, edges).tolist()
dst = rng.integers(0, nodes, edges).tolist()
for e in range(edges):
    store.upsert_edge("node-%d" % src[e], "node-%d" % dst[e], e % 4, "src/m%d.py" % (e % 500), "sha", e)
store.begin_transaction()
store.commit()
print("built", flush=True)
"""

TIME = r"""
import gc, json, sys, time
sys.path.insert(0, sys.argv[1]) if sys.argv[1] else None
import _ostrel
store = _ostrel.Store(sys.argv[2], 384, "bench")
t0, c0 = time.perf_counter(), time.process_time()
store.initialize()
elapsed, cpu = time.perf_counter() - t0, time.process_time() - c0
assert store.get_node("node-0") is not None
print(json.dumps({"s": elapsed, "cpu": cpu, "module": _ostrel.__file__}))
"""


def run(code, *args):
    proc = subprocess.run(
        [sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, check=True
    )
    return proc.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--baseline", help="directory holding the old _ostrel module")
    ap.add_argument("--candidate", default="", help="directory of the new module (default: installed)")
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=500_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--data", default=str(HERE / ".data" / "load-checks"))
    ap.add_argument("--build-only", action="store_true", help="only build the snapshot")
    a = ap.parse_args()
    if a.baseline is None and not a.build_only:
        ap.error("--baseline is required unless --build-only")

    path = Path(a.data) / f"kb-{a.nodes}-{a.edges}"
    if not (path / "graph.fb").exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        print(f"building {path} ...", flush=True)
        run(BUILD, a.candidate, path, a.nodes, a.edges)
    if a.build_only:
        return
    size = sum(p.stat().st_size for p in path.iterdir()) / 1e6
    times = {"baseline": [], "candidate": []}
    cpus = {"baseline": [], "candidate": []}
    modules = {}
    for _ in range(a.reps):
        for name, where in (("baseline", a.baseline), ("candidate", a.candidate)):
            result = json.loads(run(TIME, where, path))
            times[name].append(result["s"])
            cpus[name].append(result["cpu"])
            modules[name] = result["module"]
    print(f"initialize of {a.nodes} nodes, {a.edges} edges ({size:.0f} MB), median of {a.reps}:")
    for name in times:
        runs = ", ".join(f"{t:.2f}" for t in times[name])
        print(
            f"  {name:9s} wall {statistics.median(times[name]):.3f} s  "
            f"cpu {statistics.median(cpus[name]):.3f} s  [wall: {runs}]  {modules[name]}"
        )
    for label, figures in (("wall", times), ("cpu", cpus)):
        base = statistics.median(figures["baseline"])
        cand = statistics.median(figures["candidate"])
        print(f"  checks add {100 * (cand - base) / base:+.1f} % ({label})")


if __name__ == "__main__":
    main()
