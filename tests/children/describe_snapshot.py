"""Loads a snapshot, describes it and saves it again.

    describe_snapshot.py PATH DIM MODEL < {"ids": [...], "queries": [[embedding, k, type], ...]}

Prints support.observe() of the loaded store as JSON, then commits the store
unchanged, so that the parent can compare both what another process reads and
the bytes it writes back.
"""

import json
import sys

import _ostrel
from support import commit, observe


def main(path, dim, model):
    request = json.load(sys.stdin)
    store = _ostrel.Store(path, int(dim), model)
    store.initialize()
    result = observe(store, request["ids"], request["queries"])
    commit(store)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main(*sys.argv[1:])
