"""Commits versions 1, 2, 3, ... of a store until it is killed.

    commit_versions.py PATH DIM MODEL BULK

Every node and the registry row of a commit carry its version: the node
"version" (text and a vector of its own, support.stamp_vector), an "anchor"
node with a random vector, BULK nodes without vectors (re-inserting every
vector of a large index at each commit is a different subject: search recall
under churn) and one more edge from "version". Prints "ready V" once the
store is loaded (V the version found) and then each version once commit()
has returned.
"""

import random
import sys

import _ostrel
from support import node, stamp_vector


def main(path, dim, model, bulk):
    dim, bulk = int(dim), int(bulk)
    store = _ostrel.Store(path, dim, model)
    store.initialize()
    current = store.get_node("version")
    version = int(current.text) if current is not None else 0
    print("ready", version, flush=True)
    rnd = random.Random(version)
    while True:
        version += 1
        store.begin_transaction()
        store.upsert_node(node("version", text=str(version), embedding=stamp_vector(version, dim)))
        anchor = [0.0, 0.0] + [rnd.random() + 0.01 for _ in range(dim - 2)]
        store.upsert_node(node("anchor", text=str(version), embedding=anchor))
        for i in range(bulk):
            store.upsert_node(node(f"bulk-{i}", text=str(version), body="x" * rnd.randrange(400)))
        store.upsert_edge("version", f"bulk-{version % bulk}", 0, "", str(version), version)
        store.record_indexed_file("version.txt", str(version), version)
        store.commit()
        print(version, flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
