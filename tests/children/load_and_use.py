"""Loads a (possibly damaged) snapshot and uses what it got.

    load_and_use.py DIRECTORY

Prints "loaded", or "refused MESSAGE" for a RuntimeError, then searches and
upserts a node and prints "used". A damaged file must end in one of those
two ways, never in a crash.
"""

import os
import resource
import sys

if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # AddressSanitizer needs its shadow map
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a crash leaves no core file behind

import _ostrel  # noqa: E402 - after the limits, which must hold for the module too


def main(directory):
    store = _ostrel.Store(directory, 4, "damaged")
    try:
        store.initialize()
        print("loaded", flush=True)
    except RuntimeError as exc:
        print("refused", exc, flush=True)
    store.vector_search([1.0, 0.0, 0.5, 0.0], 5)
    store.upsert_node(_ostrel.NodeData())
    print("used", flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
