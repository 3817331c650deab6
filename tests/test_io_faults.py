"""I/O faults during commit: every file-system call a commit makes is made to
fail in turn (ENOSPC or EIO) by a preloaded shim (tests/faults/iofail.c), in a
child process (tests/children/commit_faults.py). Each time:

- commit raises StoreIOError (a RuntimeError) and the transaction stays open;
- the store in memory is unchanged and usable;
- a fresh Store loads a complete snapshot: the previous one, unless the swap
  had already moved the previous directory aside, in which case recovery
  completes the swap and the new one loads (never a mix, never an error);
- a retried commit, the fault gone, succeeds and leaves exactly the new
  snapshot, the writers' lock file and no temporary or backup directory.
"""

import json
import os

import pytest

from support import run_child

OPS = ["open", "write", "fsync", "close", "rename", "mkdir", "remove"]


def fail_each_call(shim, workdir, ops, err):
    """The child's records, one per call of class `ops` that a commit makes."""
    env = dict(os.environ)
    # Keep whatever is preloaded already (the sanitizer runtime must stay first).
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(shim)]))
    return json.loads(run_child("commit_faults", workdir, shim, ops, err, env=env, timeout=300).stdout)


@pytest.mark.parametrize("err", ["ENOSPC", "EIO"])
@pytest.mark.parametrize("ops", OPS)
def test_commit_survives_each_failing_call(shim, tmp_path, ops, err):
    result = fail_each_call(shim, tmp_path, ops, err)
    assert result["points"] >= 1, f"a commit makes no {ops} call: the shim does not see it"
    outcomes = {}
    for r in result["records"]:
        where = f"{ops} call {r['n']} of {result['points']} ({err}): {r}"
        assert r["fired"] == 1, where
        assert r["error"] is not None and r["error"].startswith("StoreIOError: "), where
        assert r["memory"] == "new", where
        assert r["transaction_open"], where
        swap_begun = "snap" not in r["after_failure"] or any(".old." in d for d in r["after_failure"])
        # Before the swap the old directory is untouched; once it has been
        # moved aside, the complete new snapshot is what recovery keeps.
        assert r["fresh"] == ("new" if swap_begun else "old"), where
        assert r["retry"] == "ok", where
        assert r["after_retry"] == "new", where
        assert r["left_after_retry"] == ["snap", "snap.lock"], where
        outcomes[r["fresh"]] = outcomes.get(r["fresh"], 0) + 1
    print(f"{ops}/{err}: {result['points']} fault points, fresh store loads {outcomes}")
