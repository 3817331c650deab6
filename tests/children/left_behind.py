"""What a commit or close that meets a fault during its swap leaves: for
test_crash_recovery.py, started with the iofail shim (tests/faults/iofail.c)
preloaded.

    left_behind.py WORKDIR SHIM CASE CALL

CASE is a key of `faults`, CALL "commit" or "close". Builds a store with a
committed snapshot ("old") and edits ("new"), makes the fault happen during the
call, and prints one JSON document: the error the call raised (or null), the
warnings it issued, the entries beside the directory, what a fresh Store loads
while the fault lasts (where it can) and once it is gone, what a writer meeting
the fault again sees, and the entries after the next writer's commit.
"""

import ctypes
import json
import os
import subprocess
import sys
import warnings

from commit_faults import committed_store, loaded

EROFS, EIO = 30, 5


def entries(parent):
    """The names beside the directory, their random suffixes cut."""
    return sorted(
        e.rsplit(".", 2)[0] + ".*" if ".old." in e or ".tmp." in e else e for e in os.listdir(parent)
    )


def warned(call):
    """Runs call(); returns (the RuntimeError's message or None, the warnings issued)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
            error = None
        except RuntimeError as e:
            error = str(e)
    return error, [f"{w.category.__name__}: {w.message}" for w in caught]


def next_commit(s):
    try:
        s.begin_transaction()
    except RuntimeError:  # the failed commit's transaction is still open
        pass
    s.commit()


def faults(shim, workdir, parent):
    """case -> (start the fault, end it, start it for a load, or None)."""

    def arm(ops, nth, errno, action=""):
        def start():
            os.environ.update(
                IOFAIL_OPS=ops, IOFAIL_NTH=str(nth), IOFAIL_ERRNO=str(errno), IOFAIL_ACTION=action
            )
            shim.iofail_arm()

        return start

    def immutable(on):
        def change():
            for name in os.listdir(parent):
                graph = os.path.join(parent, name, "graph.fb")
                if os.path.isfile(graph):
                    subprocess.run(["chattr", "+i" if on else "-i", graph], check=True)

        return change

    # A commit's fsyncs end with the parent's after each of its two renames;
    # counted with renames and removals, the one after the first rename is
    # still the last but one fsync: number `fsyncs` (the first rename before it).
    s, _, _ = committed_store(os.path.join(workdir, "count", "snap"))
    arm("fsync", 0, EIO)()
    s.commit()
    fsyncs = shim.iofail_disarm()
    return {
        "the replaced graph.fb is immutable": (immutable(True), immutable(False), None),
        "removing the replaced directory fails": (arm("remove", 1, EIO), shim.iofail_disarm, None),
        "syncing the parent after the swap fails": (arm("fsync", fsyncs, EIO), shim.iofail_disarm, None),
        # From the sync after the first rename on, every rename, sync and removal fails.
        "the file system turns read-only between the renames": (
            arm("fsync,rename,remove", fsyncs, EROFS, "stay"),
            shim.iofail_disarm,
            arm("fsync,rename,remove,mkdir,open", 1, EROFS, "stay"),
        ),
    }


def main():
    workdir, shim_path, case, call = sys.argv[1:5]
    shim = ctypes.CDLL(shim_path)  # the preloaded instance
    shim.iofail_disarm.restype = ctypes.c_long
    parent = os.path.join(workdir, "p")
    path = os.path.join(parent, "snap")
    start, end, start_for_load = faults(shim, workdir, parent)[case]
    s, old, new = committed_store(path, transaction=call == "commit")
    record = {}
    start()
    try:
        record["error"], record["warnings"] = warned(getattr(s, call))
        record["beside"] = entries(parent)
        if start_for_load is not None:
            end()
            start_for_load()
            record["fresh_while_faulty"] = loaded(path, old, new)
            end()
            record["beside_after_faulty_load"] = entries(parent)
            start()
        if record["error"] is None:
            # Another writer meets the fault again, and succeeds as well.
            end()
            start()
            record["writer_while_faulty"] = warned(lambda: next_commit(s))
    finally:
        end()
    record["fresh"] = loaded(path, old, new)
    record["beside_after_load"] = entries(parent)
    next_commit(s)
    record["beside_after_next_writer"] = entries(parent)
    json.dump(record, sys.stdout)


if __name__ == "__main__":
    main()
