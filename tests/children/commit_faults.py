"""Makes each file-system call of a commit fail in turn; for test_io_faults.py,
started with the iofail shim (tests/faults/iofail.c) preloaded.

    commit_faults.py WORKDIR SHIM OPS ERRNO

First counts the calls of class OPS that one commit makes, then, for every
one of them in turn, builds a fresh store with a committed snapshot ("old"),
edits it inside a transaction ("new"), makes that call fail with ERRNO during
`commit`, and records what happened: the exception (or the warnings of a
commit that succeeded), the in-memory state, what a fresh Store loads from the
directory, and whether a retried commit, or the next one (the fault gone),
succeeds and leaves exactly the new snapshot. Prints one JSON document.
"""

import ctypes
import json
import os
import sys
import warnings

import _ostrel
from support import node

OUT = _ostrel.DIRECTION_OUTGOING
IDS = [f"n{i}" for i in range(16)]
DIM = 4


def vec(i):
    return [float((i * 7 + k * 3) % 5) - 1.5 for k in range(DIM)]


def numbered(node_id, i, text, node_type=0):
    """Node number i: its vector and its file follow from i."""
    return node(node_id, type=node_type, text=text, source_file=f"src/m{i % 3}.py", embedding=vec(i))


def state(s):
    """Everything a caller can observe of the store, as a comparable value."""
    nodes = {}
    for node_id in IDS:
        n = s.get_node(node_id)
        nodes[node_id] = None if n is None else [n.text, n.type, list(n.embedding)]
    return {
        "nodes": nodes,
        "out": {i: sorted(x.id for x in s.neighbors(i, OUT)) for i in IDS},
        "files": [list(row) for row in s.list_indexed_files()],
        "search": sorted(i for i, _ in s.vector_search(vec(5), 100)),
        "tags": sorted(i for i, _ in s.vector_search(vec(2), 100, _ostrel.NODE_TYPE_TAG)),
    }


def committed_store(path, transaction=True):
    """A store whose directory holds the "old" snapshot, then edited in an open
    transaction (or, without `transaction`, outside one, for close) into the
    "new" state. Returns (store, old state, new state)."""
    s = _ostrel.Store(path, DIM, "model")
    s.initialize()
    s.begin_transaction()
    for i in range(12):
        s.upsert_node(numbered(IDS[i], i, f"old {i}", i % 3))
    for i in range(11):
        s.upsert_edge(IDS[i], IDS[i + 1], i % 4, "src/m0.py", "sha-old", i)
    s.record_indexed_file("src/m0.py", "sha-old", 1)
    s.commit()
    old = state(s)
    if transaction:
        s.begin_transaction()
    for i in range(12, 16):
        s.upsert_node(numbered(IDS[i], i, f"new {i}", _ostrel.NODE_TYPE_TAG))
    s.upsert_node(numbered(IDS[1], 9, "changed", _ostrel.NODE_TYPE_TAG))
    s.delete_node(IDS[3])  # renumbers the nodes after it
    s.upsert_edge(IDS[15], IDS[0], 1, "src/m1.py", "sha-new", 2)
    s.record_indexed_file("src/m1.py", "sha-new", 2)
    new = state(s)
    assert new != old
    return s, old, new


def label(value, old, new):
    return "old" if value == old else "new" if value == new else "other"


def loaded(path, old, new):
    fresh = _ostrel.Store(path, DIM, "model")
    try:
        fresh.initialize()
    except Exception as e:  # reported, the parent fails the case
        return f"error: {type(e).__name__}: {e}"
    return label(state(fresh), old, new)


def main():
    workdir, shim_path, ops, err = sys.argv[1:5]
    shim = ctypes.CDLL(shim_path)  # the preloaded instance
    shim.iofail_disarm.restype = ctypes.c_long
    shim.iofail_fired.restype = ctypes.c_long
    os.environ["IOFAIL_OPS"] = ops
    os.environ["IOFAIL_ERRNO"] = err

    # Counting pass: how many calls of this class one commit makes.
    s, _, _ = committed_store(os.path.join(workdir, "count", "snap"))
    os.environ["IOFAIL_NTH"] = "0"
    shim.iofail_arm()
    s.commit()
    points = shim.iofail_disarm()

    records = []
    for n in range(1, points + 1):
        parent = os.path.join(workdir, f"p{n}")
        path = os.path.join(parent, "snap")
        s, old, new = committed_store(path)
        os.environ["IOFAIL_NTH"] = str(n)
        shim.iofail_arm()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                s.commit()
                error = None
            except BaseException as e:
                error = f"{type(e).__name__}: {e}"
        shim.iofail_disarm()
        record = {"n": n, "fired": shim.iofail_fired(), "error": error}
        record["warnings"] = [f"{w.category.__name__}: {w.message}" for w in caught]
        record["after_failure"] = sorted(os.listdir(parent))
        record["memory"] = label(state(s), old, new)
        try:
            s.begin_transaction()
            record["transaction_open"] = False
        except RuntimeError as e:
            record["transaction_open"] = str(e) == "transaction already open"
        record["fresh"] = loaded(path, old, new)
        try:
            s.commit()  # the transaction is open: kept by a failure, or opened by the probe
            record["retry"] = "ok"
        except BaseException as e:
            record["retry"] = f"{type(e).__name__}: {e}"
        record["after_retry"] = loaded(path, old, new)
        record["left_after_retry"] = sorted(os.listdir(parent))
        records.append(record)
    json.dump({"points": points, "records": records}, sys.stdout)


if __name__ == "__main__":
    main()
