"""Loads mutated copies of one snapshot file, one case after another.

    load_mutated.py SOURCE WORK TARGET SEED START COUNT

SOURCE holds a valid snapshot; for every case i in [START, COUNT) the file
TARGET of it is mutated (the mutation drawn from SEED, TARGET and i), written
with the two other files into WORK/kb<i>, loaded and used. Prints one JSON
line [i, mutation, outcome] per case on stdout, where outcome is "loaded",
"refused" (CorruptionError) or any other exception; before each step it prints
"case I MUTATION load|use" on stderr, so that the parent can tell which case
killed the process and start again after it.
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
IDS = ["n0", "n1", "n2", "n3", "n4", "n5"]
INTERESTING = [
    b"\x00\x00\x00\x00",
    b"\xff\xff\xff\xff",
    b"\xff\xff\xff\x7f",
    b"\x00\x00\x00\x80",
    b"\x01\x00\x00\x00",
    b"\xff" * 8,
    b"\x00" * 8,
]


def mutate(rnd, data):
    data = bytearray(data)
    how = rnd.choice(["flip", "flip", "word", "truncate", "insert", "delete"])
    if how == "flip":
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


def main(source, work, target, seed, start, count):
    valid = {}
    for name in FILES:
        with open(os.path.join(source, name), "rb") as f:
            valid[name] = f.read()
    for i in range(int(start), int(count)):
        rnd = random.Random(f"{seed}/{target}/{i}")
        how, data = mutate(rnd, valid[target])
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
        # Whatever the load left must be usable or fail with an error. A flipped
        # byte may leave a string that is not UTF-8 (a decode error), and a vector
        # file that loaded may still hold a dimension other than the store's.
        try:
            store.vector_search([1.0, 0.0, 0.5, 0.0], 5)
            for node_id in IDS:
                if store.get_node(node_id) is not None:
                    store.neighbors(node_id, 0)
                    store.neighbors(node_id, 1)
            store.list_indexed_files()
        except (UnicodeDecodeError, RuntimeError):
            pass
        print(json.dumps([i, how, outcome]), flush=True)
        del store
        for name in FILES:
            os.unlink(os.path.join(directory, name))
        os.rmdir(directory)


if __name__ == "__main__":
    main(*sys.argv[1:])
