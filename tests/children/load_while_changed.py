"""Loads one snapshot directory again and again while another process changes
its files in place.

    load_while_changed.py DIRECTORY DIM

For every line "go" on stdin: prints "started", runs initialize() and uses
what it got (searches, neighbours, every node read back), then prints one JSON
line: ["loaded", node count] or ["refused", message] for a RuntimeError, or
[exception type, message] for anything else. A signal ends the process, which
the parent sees in its exit status.
"""

import json
import os
import resource
import sys

if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # AddressSanitizer needs its shadow map
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a crash leaves no core file behind

import _ostrel  # noqa: E402 - after the limits, which must hold for the module too


def use(store, dim):
    """Reads back everything the load gave; returns the number of nodes."""
    found = 0
    for hit_id, _ in store.vector_search([1.0] + [0.0] * (dim - 1), 20):
        assert store.get_node(hit_id) is not None
    for i in range(100_000):
        n = store.get_node(f"n{i}")
        if n is None:
            break
        found += 1
        store.neighbors(n.id, _ostrel.DIRECTION_OUTGOING)
        store.neighbors(n.id, _ostrel.DIRECTION_INCOMING)
    store.list_indexed_files()
    return found


def main(directory, dim):
    dim = int(dim)
    store = _ostrel.Store(directory, dim, "race")
    for line in sys.stdin:
        if line.strip() != "go":
            break
        print("started", flush=True)
        try:
            store.initialize()
            outcome = ["loaded", use(store, dim)]
        except RuntimeError as exc:
            outcome = ["refused", str(exc)]
        except Exception as exc:  # anything else is a finding the parent reports
            outcome = [type(exc).__name__, str(exc)[:300]]
        print(json.dumps(outcome), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
