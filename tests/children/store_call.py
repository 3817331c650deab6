"""Runs store calls in a process of its own, so that a call that would hang
(a lock file that is a FIFO) ends with the parent's time-out, not the suite's.

    store_call.py PATH DIM CALL...

Each CALL is one of: initialize, upsert (a node "n"), big (a node "big"
with a 4 MB body), commit (in a transaction), close, describe (prints the
ids of the nodes n, v1, v2 and "version"'s text as JSON), list (prints the
entries beside and in the store's directory), faulty-commit (commit with the
preloaded I/O fault shim named by IOFAIL_SHIM, tests/faults/iofail.c, armed
for the commit alone). Prints one JSON line per call:
["ok"] or ["error", type, message], and goes on after an error.
"""

import ctypes
import json
import os
import sys

import _ostrel
from support import commit, node


def describe(store):
    found = store.get_node("version")
    return {
        "version": found.text if found else None,
        "nodes": [i for i in ("n", "v1", "v2") if store.get_node(i) is not None],
    }


def listing(path):
    parent = os.path.dirname(os.path.abspath(path))
    inside = sorted(os.listdir(path)) if os.path.isdir(path) else None
    return {"beside": sorted(os.listdir(parent)), "inside": inside}


def faulty(call):
    shim = ctypes.CDLL(os.environ["IOFAIL_SHIM"])  # the preloaded instance
    shim.iofail_arm()
    try:
        call()
    finally:
        shim.iofail_disarm()  # before anything is printed


def main(path, dim, *calls):
    store = _ostrel.Store(path, int(dim), "calls")
    actions = {
        "initialize": store.initialize,
        "upsert": lambda: store.upsert_node(node("n", embedding=[1.0] + [0.0] * (int(dim) - 1))),
        "big": lambda: store.upsert_node(node("big", body="b" * (4 << 20))),
        "commit": lambda: commit(store),
        "close": store.close,
        "faulty-commit": lambda: faulty(lambda: commit(store)),
    }
    for call in calls:
        try:
            if call == "describe":
                print(json.dumps(["ok", describe(store)]), flush=True)
                continue
            if call == "list":
                print(json.dumps(["ok", listing(path)]), flush=True)
                continue
            actions[call]()
            print(json.dumps(["ok"]), flush=True)
        except Exception as exc:
            print(json.dumps(["error", type(exc).__name__, str(exc)]), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
