"""Commits 300 large nodes again and again until it is killed.

    commit_loop.py PATH

Each commit writes a snapshot big enough that a kill often lands while its
temporary directory exists.
"""

import sys

import _ostrel
from support import node


def main(path):
    store = _ostrel.Store(path, 4, "m")
    store.initialize()
    i = 0
    while True:
        store.begin_transaction()
        for k in range(300):
            store.upsert_node(node(f"n{k}", body="x" * 2000, text=str(i)))
        store.commit()
        i += 1


if __name__ == "__main__":
    main(*sys.argv[1:])
