"""A snapshot file truncated or rewritten in place by another process while
initialize() reads it: the load ends in a complete load or a RuntimeError,
never a signal (tests/outside_writer.py; `make race` runs 200 trials, this
test a few dozen, with the seed printed for a rerun)."""

import os
import time

from outside_writer import run

TRIALS = int(os.environ.get("RACE_TRIALS", "30"))


def test_files_changed_during_a_load_never_crash_it(tmp_path):
    seed = int(time.time())
    deaths, other, counts = run(TRIALS, seed, tmp_path)
    assert deaths == [], f"seed {seed}:\n" + "\n".join(deaths)
    assert other == [], f"seed {seed}:\n" + "\n".join(other)
    assert sum(counts.values()) == TRIALS
