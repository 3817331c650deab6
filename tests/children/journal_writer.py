"""Commits journal_model's versions 1, 2, ... to a journalled store for a
number of seconds (checkpoints among them as the journal fills), for
test_journal.py's reader in another process; prints the last version.

    journal_writer.py PATH SECONDS [PAUSE]

PAUSE seconds pass between two commits (default none).
"""

import sys
import time

import _ostrel
from journal_model import DIM, MODEL, commit_version


def main():
    path, seconds = sys.argv[1], float(sys.argv[2])
    pause = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    store = _ostrel.Store(path, DIM, MODEL, journal=True)
    store.initialize()
    end = time.monotonic() + seconds
    version = 0
    while time.monotonic() < end or version < 20:
        version += 1
        commit_version(store, version)
        time.sleep(pause)
    print(version, store.journal_info()["checkpoints"], flush=True)


if __name__ == "__main__":
    main()
