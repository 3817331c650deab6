"""Loads mutated copies of one snapshot file, one case after another.

    load_mutated.py SOURCE WORK TARGET SEED START COUNT [MUTATIONS]

SOURCE holds a valid snapshot; for every case i in [START, COUNT) the file
TARGET of it is mutated (the mutation drawn from SEED, TARGET and i: of every
kind, or with MUTATIONS "byte" one byte set to another value), written with
the two other files into WORK/kb<i>, loaded and used. Prints one JSON line
[i, mutation, outcome] per case on stdout, where outcome is "loaded",
"refused" (CorruptionError), any other exception of the load, or "unusable: "
and the exception when what the load left could not be read whole; before
each step it prints "case I MUTATION load|use" on stderr, so that the parent
can tell which case killed the process and start again after it.
"""

import json
import os
import random
import resource
import sys

# A mutated size field must fail as an error, not take the machine's memory.
if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # AddressSanitizer needs its shadow map
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a crash leaves no core file behind

import _ostrel  # noqa: E402 - after the limits, which must hold for the module too

FILES = ["graph.fb", "manifest.fb", "vectors.usearch"]
INTERESTING = [
    b"\x00\x00\x00\x00",
    b"\xff\xff\xff\xff",
    b"\xff\xff\xff\x7f",
    b"\x00\x00\x00\x80",
    b"\x01\x00\x00\x00",
    b"\xff" * 8,
    b"\x00" * 8,
]


def mutate(rnd, data, mutations):
    data = bytearray(data)
    how = (
        "byte"
        if mutations == "byte"
        else rnd.choice(["flip", "flip", "word", "truncate", "insert", "delete"])
    )
    if how == "byte":
        at = rnd.randrange(len(data))
        data[at] = rnd.choice([b for b in range(256) if b != data[at]])
    elif how == "flip":
        for _ in range(rnd.randint(1, 8)):
            if data:
                data[rnd.randrange(len(data))] ^= 1 << rnd.randrange(8)
    elif how == "word":
        value = rnd.choice(INTERESTING)
        at = rnd.randrange(max(1, len(data) - len(value) + 1)) & ~3
        data[at : at + len(value)] = value
    elif how == "truncate":
        del data[rnd.randrange(len(data) + 1) :]
    elif how == "insert":
        at = rnd.randrange(len(data) + 1)
        data[at:at] = rnd.randbytes(rnd.randint(1, 16))
    else:
        at = rnd.randrange(len(data) + 1)
        del data[at : at + rnd.randint(1, 16)]
    return how, bytes(data)


def progress(*words):
    # The parent reads the last of these lines to know where a crash happened.
    print(*words, flush=True, file=sys.stderr)


def use(store):
    """Reads everything the store holds: every record field, edge, neighbour,
    registry row and a search; raises what any of them raises."""
    store.vector_search([1.0, 0.0, 0.5, 0.0], 5)
    for node_id in store.list_node_ids():
        record = store.get_node(node_id)
        for name in dir(record):
            if not name.startswith("_"):
                getattr(record, name)
        for direction in (0, 1):
            store.neighbors(node_id, direction)
            store.list_edges(node_id, direction)
        if record.embedding:
            store.vector_search(record.embedding, 3)
    store.list_indexed_files()


def main(source, work, target, seed, start, count, mutations="mixed"):
    valid = {}
    for name in FILES:
        with open(os.path.join(source, name), "rb") as f:
            valid[name] = f.read()
    for i in range(int(start), int(count)):
        rnd = random.Random(f"{seed}/{target}/{i}")
        how, data = mutate(rnd, valid[target], mutations)
        directory = os.path.join(work, f"kb{i}")
        os.mkdir(directory)
        for name in FILES:
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data if name == target else valid[name])
        progress("case", i, how, "load")
        store = _ostrel.Store(directory, 4, "fuzz")
        try:
            store.initialize()
            outcome = "loaded"
        except _ostrel.CorruptionError:
            outcome = "refused"
        except BaseException as exc:
            outcome = f"{type(exc).__name__}: {str(exc)[:200]}"
        progress("case", i, how, "use")
        # Whatever the load left, loaded or refused, must read whole.
        try:
            use(store)
        except Exception as exc:
            outcome = f"unusable: {type(exc).__name__}: {str(exc)[:200]}"
        print(json.dumps([i, how, outcome]), flush=True)
        del store
        for name in FILES:
            os.unlink(os.path.join(directory, name))
        os.rmdir(directory)


if __name__ == "__main__":
    main(*sys.argv[1:])
