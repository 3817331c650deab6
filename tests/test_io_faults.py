"""I/O faults during commit: every file-system call a commit makes is made to
fail in turn (ENOSPC or EIO) by a preloaded shim (tests/faults/iofail.c), in a
child process (tests/children/commit_faults.py). Each time:

- before the new snapshot is in place, commit raises StoreIOError (a RuntimeError), the
  transaction stays open and a fresh Store loads the previous snapshot (a swap
  under way is undone); once it is in place, commit succeeds, closing the
  transaction, a fresh Store loads the new snapshot, and what the commit could
  not do (sync the parent, remove the replaced directory) is named in a
  RuntimeWarning; never a mix, never an error on load;
- the store in memory is unchanged and usable;
- a retried commit, or the next one, the fault gone, succeeds and leaves
  exactly the new snapshot, the writers' lock file and no temporary or backup
  directory.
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
        assert r["memory"] == "new", where
        if r["error"] is not None:
            # A refused system call is an I/O error, whatever its wording.
            assert r["error"].startswith("StoreIOError: ") and r["warnings"] == [], where
            assert r["transaction_open"], where
            assert r["fresh"] == "old", where
            assert r["after_failure"] == ["snap", "snap.lock"], where
        else:
            # Past the point of no return: only the tidying after it failed.
            assert ops in ("fsync", "remove"), where
            assert len(r["warnings"]) == 1 and r["warnings"][0].startswith("RuntimeWarning: snapshot: "), (
                where
            )
            assert not r["transaction_open"], where
            assert r["fresh"] == "new", where
        assert r["retry"] == "ok", where
        assert r["after_retry"] == "new", where
        assert r["left_after_retry"] == ["snap", "snap.lock"], where
        outcomes[r["fresh"]] = outcomes.get(r["fresh"], 0) + 1
    print(f"{ops}/{err}: {result['points']} fault points, fresh store loads {outcomes}")
