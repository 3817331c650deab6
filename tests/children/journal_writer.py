"""Commits journal_model's versions 1, 2, ... to a journalled store for a
number of seconds (checkpoints among them as the journal fills), for
test_journal.py's reader in another process; prints the last version.

    journal_writer.py PATH SECONDS
"""

import sys
import time

import _ostrel
from journal_model import DIM, MODEL, commit_version


def main():
    path, seconds = sys.argv[1], float(sys.argv[2])
    store = _ostrel.Store(path, DIM, MODEL, journal=True)
    store.initialize()
    end = time.monotonic() + seconds
    version = 0
    while time.monotonic() < end or version < 20:
        version += 1
        commit_version(store, version)
    print(version, store.journal_info()["checkpoints"], flush=True)


if __name__ == "__main__":
    main()
