"""Takes the writers' lock of a store the way a writer does (an exclusive
flock on the lock file) and holds it until stdin closes.

    hold_lock.py LOCK_FILE

Prints "held" once the lock is taken.
"""

import fcntl
import sys


def main(lock_file):
    with open(lock_file, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        print("held", flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main(*sys.argv[1:])
