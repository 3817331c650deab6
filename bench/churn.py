"""Memory and time of the same nodes replaced again and again.

Two loops, each printing the process's RSS against its start, the CPU time per
slice of the loop (the last slice against the first: steady work gives about
1.0) and the searches that missed a replaced node:

  files     a store of 400 files x 10 nodes (dim 64, 9 edges per file) where 3
            files are re-indexed at every save: delete_nodes_for_file, 10
            upserts with new embeddings, 9 edges, commit;
  replace   a store of 401 nodes (dim 8) where the embeddings of 12 are
            replaced again and again, with a commit every 10 replacements.

After every re-indexed file or replacement, a search for each replaced node's
new embedding (k = 10) must return that node first; a miss is counted.
"""

import argparse
import random
import resource
import shutil
import sys
import tempfile
import time
from pathlib import Path

import _ostrel


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Loop:
    """Keeps the current embedding of every node and the loop's figures."""

    def __init__(self, store, dim, seed):
        self.store, self.dim = store, dim
        self.rng = random.Random(seed)
        self.current = {}
        self.misses = 0
        self.slices = []

    def embedding(self, key):
        # Successive versions stay close, as the embeddings of an edited
        # function do; a first version is random.
        old = self.current.get(key)
        if old is None:
            new = [self.rng.uniform(-1, 1) for _ in range(self.dim)]
        else:
            new = [x + self.rng.gauss(0, 0.01) for x in old]
        self.current[key] = new
        return new

    def node(self, key, source_file=""):
        n = _ostrel.NodeData()
        n.id, n.type, n.source_file = key, _ostrel.NODE_TYPE_CONTENT, source_file
        n.embedding = self.embedding(key)
        return n

    def check(self, keys):
        for key in keys:
            hits = self.store.vector_search(self.current[key], 10)
            self.misses += not hits or hits[0][0] != key

    def report(self, name, done, start_rss, slice_start):
        now = time.process_time()
        self.slices.append(now - slice_start)
        print(
            f"{name:8} {done:>7}  rss {rss_mb() - start_rss:+7.1f} MB  "
            f"cpu/slice {self.slices[-1]:6.2f} s  misses {self.misses}",
            flush=True,
        )
        return now


def files_loop(path, saves, slices):
    store = _ostrel.Store(str(path), 64, "m")
    store.initialize()
    loop = Loop(store, 64, 1)

    def index_file(f):
        source = f"src/f{f}.py"
        store.delete_nodes_for_file(source)
        for j in range(10):
            store.upsert_node(loop.node(f"f{f}:{j}", source))
        for j in range(9):
            store.upsert_edge(f"f{f}:{j}", f"f{f}:{j + 1}", _ostrel.EDGE_TYPE_CUE_OF, source, "sha", 1)

    store.begin_transaction()
    for f in range(400):
        index_file(f)
    store.commit()
    start_rss, peak = rss_mb(), 0.0
    mark = time.process_time()
    for save in range(saves):
        f = save % 3
        store.begin_transaction()
        index_file(f)
        store.commit()
        loop.check([f"f{f}:{j}" for j in range(10)])
        peak = max(peak, rss_mb() - start_rss)
        if (save + 1) % (saves // slices) == 0:
            mark = loop.report("files", save + 1, start_rss, mark)
    return loop, peak


def replace_loop(path, replacements, slices):
    store = _ostrel.Store(str(path), 8, "m")
    store.initialize()
    loop = Loop(store, 8, 2)
    store.begin_transaction()
    for i in range(401):
        store.upsert_node(loop.node(f"n{i}"))
    store.commit()
    start_rss, peak = rss_mb(), 0.0
    mark = time.process_time()
    for r in range(replacements):
        if r % 10 == 0:
            store.begin_transaction()
        key = f"n{r % 12}"
        store.upsert_node(loop.node(key))
        if r % 10 == 9:
            store.commit()
        loop.check([key])
        if r % 100 == 0:
            peak = max(peak, rss_mb() - start_rss)
        if (r + 1) % (replacements // slices) == 0:
            mark = loop.report("replace", r + 1, start_rss, mark)
    return loop, peak


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--saves", type=int, default=20000, help="re-indexing saves of the files loop")
    parser.add_argument("--replacements", type=int, default=100000, help="replacements of the replace loop")
    parser.add_argument("--slices", type=int, default=10)
    parser.add_argument("--only", choices=["files", "replace"])
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="churn."))
    results = []
    try:
        if args.only in (None, "files"):
            results.append(("files", args.saves, *files_loop(work / "files", args.saves, args.slices)))
        if args.only in (None, "replace"):
            results.append(
                (
                    "replace",
                    args.replacements,
                    *replace_loop(work / "replace", args.replacements, args.slices),
                )
            )
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("| loop | edits | RSS growth, peak | CPU last slice / first | misses |")
    print("|---|---|---|---|---|")
    for name, edits, loop, peak in results:
        ratio = loop.slices[-1] / loop.slices[0] if loop.slices[0] > 0 else float("nan")
        print(f"| {name} | {edits} | {peak:.1f} MB | {ratio:.2f} | {loop.misses} |")
    print(f"(max RSS of the process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
