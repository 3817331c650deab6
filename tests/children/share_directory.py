"""One of several processes working on one snapshot directory for SECONDS.

    share_directory.py writer|reader PATH TAG SECONDS DIM MODEL BULK

Prints {"pid": ...} first. A writer commits again and again: every commit of
writer TAG puts its stamp "TAG:i" on the "version" node (text and
support.stamp_vector), on BULK other nodes and on the registry, and adds the
node "TAG-i" for good; it prints {"committed": stamp} once commit() has
returned. A writer that finds another writer's commit in place reloads
(rollback), backs off a little and tries again; at the end it prints
{"conflicts": n}. A reader loads in a loop and prints {"loads", "problems",
"problem_count"} at the end, a problem being a load that was empty, mixed
two commits or was refused.
"""

import json
import os
import random
import sys
import time

import _ostrel
from support import node, stamp_vector

CHANGED = "snapshot: changed on disk since it was loaded: "


def write(store, tag, deadline, bulk, dim):
    rnd = random.Random(tag)
    i = conflicts = in_row = 0
    # Past the deadline only until a first commit: a writer that keeps
    # losing to the other backs off and gets its turn.
    while time.monotonic() < deadline or (i == 0 and time.monotonic() < deadline + 30):
        stamp = f"{tag}:{i}"
        store.begin_transaction()
        store.upsert_node(node("version", text=stamp, embedding=stamp_vector(stamp, dim)))
        for k in range(bulk):
            store.upsert_node(node(f"bulk-{k}", text=stamp))
        store.upsert_node(node(f"{tag}-{i}", text=stamp))
        store.record_indexed_file("version.txt", stamp, i)
        try:
            store.commit()
        except RuntimeError as e:
            if not str(e).startswith(CHANGED):
                raise
            conflicts += 1
            in_row += 1
            time.sleep(rnd.uniform(0, min(0.1, 0.002 * 2**in_row)))
            store.rollback()  # reload what the other wrote, then redo the change
            continue
        print(json.dumps({"committed": stamp}), flush=True)
        i += 1
        in_row = 0
        time.sleep(rnd.uniform(0, 0.01))  # between edits, as a real writer does
    print(json.dumps({"conflicts": conflicts}), flush=True)


def read(store, deadline, bulk, dim):
    loads, problems = 0, []
    while time.monotonic() < deadline:
        try:
            store.initialize()
        except RuntimeError as e:
            problems.append(f"refused: {e}")
            continue
        loads += 1
        version = store.get_node("version")
        if version is None:
            problems.append("empty")
            continue
        stamp = version.text
        texts = {store.get_node(f"bulk-{k}").text for k in range(bulk)}
        rows = store.list_indexed_files()
        hits = store.vector_search(stamp_vector(stamp, dim), 1)
        if (
            texts != {stamp}
            or [r[1] for r in rows] != [stamp]
            or [h[0] for h in hits] != ["version"]
            or abs(hits[0][1] - 1.0) > 1e-5
        ):
            problems.append(f"mixed: {stamp} / {sorted(texts)[:3]} / {rows} / {hits}")
    report = {"loads": loads, "problems": problems[:5], "problem_count": len(problems)}
    print(json.dumps(report), flush=True)


def main(role, path, tag, seconds, dim, model, bulk):
    dim, bulk = int(dim), int(bulk)
    store = _ostrel.Store(path, dim, model)
    store.initialize()
    print(json.dumps({"pid": os.getpid()}), flush=True)
    deadline = time.monotonic() + float(seconds)
    if role == "writer":
        write(store, tag, deadline, bulk, dim)
    else:
        read(store, deadline, bulk, dim)


if __name__ == "__main__":
    main(*sys.argv[1:])
