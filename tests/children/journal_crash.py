"""One journalled operation with the iofail shim preloaded and armed from the
environment (IOFAIL_OPS, IOFAIL_NTH, IOFAIL_ACTION=kill): for
test_journal_crash.py, which runs it once per call to kill it at.

    journal_crash.py PATH PHASE

Commits versions 1 to 4 of journal_model's edits (the first is a checkpoint,
the others records), unarmed, then arms the shim and runs PHASE:
  append      commit version 5
  checkpoint  fold the journal into the snapshot
  recover     append a torn record's bytes first (an append that did not
              complete), then commit version 5 from a Store loaded afresh
Prints "points N" with the number of armed calls seen, when not killed.
"""

import ctypes
import os
import sys

import _ostrel
from journal_model import DIM, MODEL, commit_version


def main():
    path, phase = sys.argv[1:3]
    shim = ctypes.CDLL(os.environ["IOFAIL_SHIM"])
    shim.iofail_disarm.restype = ctypes.c_long
    store = _ostrel.Store(path, DIM, MODEL, journal=True)
    store.initialize()
    for v in range(1, 5):
        commit_version(store, v)
    if phase == "recover":
        with open(path + ".journal", "ab") as f:
            f.write(b"\x40\x00\x00\x00" + b"\x11" * 30)
        store = _ostrel.Store(path, DIM, MODEL, journal=True)
        store.initialize()
    shim.iofail_arm()
    if phase == "checkpoint":
        store.checkpoint()
    else:
        commit_version(store, 5)
    print("points", shim.iofail_disarm(), flush=True)


if __name__ == "__main__":
    main()
