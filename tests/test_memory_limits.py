"""Edits, commits and loads under address-space limits (tests/memory_limits.py;
`make memory-sweep` runs 60 limits, this test a few, MEMORY_LIMITS of them):
no process dies, every call that fails raises MemoryError and leaves the store
as it was, and every snapshot left behind loads."""

import os

import pytest

from memory_limits import run

LIMITS = int(os.environ.get("MEMORY_LIMITS", "8"))
# A sanitizer runtime maps terabytes of shadow memory at start and takes
# allocations from space it reserved: a limit on the address space says
# nothing about the code under test there, and fails the runtime itself.
SANITIZED = any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan"))


@pytest.mark.skipif(SANITIZED, reason="address-space limits under a sanitizer runtime")
def test_calls_under_memory_limits_fail_cleanly_or_complete(tmp_path):
    deaths, mismatches, unloadable, counts = run(LIMITS, tmp_path, report=lambda line: None)
    assert deaths == [], "\n".join(deaths)
    assert mismatches == [], "\n".join(mismatches)
    assert unloadable == [], "\n".join(unloadable)
    # The limits bite: a load and an edit each fail under some and complete
    # under others, and every child made every call.
    for call in ("initialize", "upsert_node new", "upsert_nodes"):
        assert counts.get((call, "failed"), 0) > 0, call
        assert counts.get((call, "ok"), 0) > 0, call
    assert counts.get(("delete_node", "ok"), 0) + counts.get(("delete_node", "failed"), 0) == LIMITS
