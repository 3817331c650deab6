"""The memory-limit sweep: edits, commits and loads of one store, each call
made in a child process (children/under_memory_limit.py) under an address-space
limit a little above what the process uses, for many limits from 32 KiB to
90 MiB of headroom. No child may die, every failed call must raise MemoryError
and leave the store as it was, and the snapshot every child leaves on disk must
load.

    python tests/memory_limits.py [--limits 60]

tests/test_memory_limits.py runs a few limits in the suite; `make memory-sweep`
runs 60.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import _ostrel
from support import node, start_child

DIM = 32
NODES = 1500


def build(directory, seed=3):
    """The snapshot every child starts from: nodes in 30 files, edges, a
    registry row. Its graph is built on one thread, so that a search for each
    node's vector finds it (see children/under_memory_limit.py)."""
    rnd = random.Random(seed)
    threads = os.environ.get("OSTREL_THREADS")
    os.environ["OSTREL_THREADS"] = "1"
    try:
        build_store(directory, rnd)
    finally:
        if threads is None:
            del os.environ["OSTREL_THREADS"]
        else:
            os.environ["OSTREL_THREADS"] = threads


def build_store(directory, rnd):
    store = _ostrel.Store(str(directory), DIM, "sweep")
    store.initialize()
    store.begin_transaction()
    store.upsert_nodes(
        [
            node(
                f"n{i}",
                type=i % 3,
                source_file=f"f{i % 30}.py",
                text=f"text {i}",
                embedding=[rnd.uniform(-1.0, 1.0) for _ in range(DIM)],
            )
            for i in range(NODES)
        ]
    )
    for i in range(NODES):
        store.upsert_edge(f"n{i}", f"n{(i + 1) % NODES}", 0, f"f{i % 30}.py", "sha", i)
    store.record_indexed_file("f0.py", "sha", 1)
    store.commit()


def headrooms(count):
    """`count` limits from 32 KiB to 90 MiB of headroom, evenly apart on a log
    scale."""
    low, high = 32 << 10, 90 << 20
    if count == 1:
        return [high]
    return [int(low * (high / low) ** (i / (count - 1))) for i in range(count)]


def run(count, work, report=print):
    """Runs the sweep in `work`; returns (deaths, mismatches, unloadable,
    counts of (call, outcome))."""
    pristine = Path(work) / "pristine"
    build(pristine)
    deaths, mismatches, unloadable, counts = [], [], [], {}
    for n, headroom in enumerate(headrooms(count)):
        directory = Path(work) / f"store-{headroom}"
        shutil.copytree(pristine, directory)
        # Every other child enters batches on one thread, where a search for
        # each node's vector must find it.
        env = dict(os.environ, OSTREL_THREADS="1") if n % 2 == 0 else None
        child = start_child(
            "under_memory_limit",
            directory,
            DIM,
            headroom,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        out, err = child.communicate(timeout=600)
        lines = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
        for call, outcome, detail in lines:
            if call == "mismatch":
                mismatches.append(f"{headroom} bytes: {outcome}: {detail}")
            elif call != "done":
                counts[(call, outcome)] = counts.get((call, outcome), 0) + 1
        if child.returncode != 0 or not lines or lines[-1][0] != "done":
            deaths.append(f"{headroom} bytes: exit {child.returncode}\n{err[-2000:]}")
        try:
            check = _ostrel.Store(str(directory), DIM, "sweep")
            check.initialize()
        except RuntimeError as e:
            unloadable.append(f"{headroom} bytes: {e}")
        shutil.rmtree(directory, ignore_errors=True)
    report(f"memory sweep: {count} limits, {NODES} nodes of {DIM} dimensions")
    for (call, outcome), n in sorted(counts.items()):
        report(f"  {n:4d}  {call:36s} {outcome}")
    report(f"  deaths: {len(deaths)}, mismatches: {len(mismatches)}, unloadable snapshots: {len(unloadable)}")
    return deaths, mismatches, unloadable, counts


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--limits", type=int, default=60)
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as work:
        deaths, mismatches, unloadable, _ = run(a.limits, work)
    for line in deaths + mismatches + unloadable:
        print(line)
    sys.exit(1 if deaths or mismatches or unloadable else 0)


if __name__ == "__main__":
    main()
