"""A journalled store killed at every file-system call of an append, a
checkpoint and the recovery of a torn append: the next load finds the last
commit that returned, or the one in flight, whole; nothing older, nothing
mixed; and the store takes commits again."""

import os
import signal

import pytest

import _ostrel
from journal_model import DIM, MODEL, commit_version, model_state, state, version_of
from support import run_child

ALL_CALLS = "open,write,fsync,close,rename,mkdir,remove"
# The versions a load may find after a kill in each phase: 4 committed before,
# 5 in flight (a checkpoint commits nothing new).
OUTCOMES = {"append": {4, 5}, "checkpoint": {4}, "recover": {4, 5}}


def run(shim, path, phase, nth):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(shim)]))
    env.update(IOFAIL_SHIM=str(shim), IOFAIL_OPS=ALL_CALLS, IOFAIL_NTH=str(nth), IOFAIL_ACTION="kill")
    return run_child("journal_crash", path, phase, env=env, timeout=120, check=False)


@pytest.mark.parametrize("phase", sorted(OUTCOMES))
def test_a_kill_at_every_call_loses_no_commit(shim, tmp_path, phase):
    counted = run(shim, tmp_path / "count" / "kb", phase, 0)
    assert counted.returncode == 0, counted.stderr
    points = int(counted.stdout.split()[-1])
    assert points >= 2, f"{phase} makes {points} calls the shim sees"
    models = {v: model_state(tmp_path / f"model{v}", v) for v in OUTCOMES[phase]}
    found = set()
    for n in range(1, points + 1):
        path = tmp_path / f"p{n}" / "kb"
        result = run(shim, path, phase, n)
        assert result.returncode == -signal.SIGKILL, (n, result.stderr[-2000:])
        store = _ostrel.Store(str(path), DIM, MODEL, journal=True)
        store.initialize()
        v = version_of(store)
        assert v in OUTCOMES[phase], (n, v)
        assert state(store, searches=False) == models[v], n
        found.add(v)
        # The store goes on: the next commit lands and loads.
        commit_version(store, 6)
        assert version_of(_ostrel.Store(str(path), DIM, MODEL, journal=True).__enter__()) == 6, n
    # The kill points cover both sides of the moment a commit is durable.
    assert found == OUTCOMES[phase]
