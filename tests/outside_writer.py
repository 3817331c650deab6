"""An outside writer against initialize(): another process truncates or
rewrites one of the three snapshot files in place at a random moment of a
load, trial after trial (a backup restore, `rsync --inplace` or a sync client
does this to a store's files). Every load must end in a complete load or a
RuntimeError, never a signal or another exception.

    python tests/outside_writer.py [--trials 200] [--seed S]

The loads run in a child (children/load_while_changed.py) that is started
again after a death; the summary counts every (file, change, outcome).
tests/test_outside_writer.py runs a few dozen trials in the suite; `make
race` runs 200.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _ostrel
from support import node, start_child

DIM = 64
NODES = 3000
FILES = ("graph.fb", "vectors.usearch", "manifest.fb")


def build(directory, seed=5):
    """A snapshot whose load takes some tens of milliseconds: nodes with
    texts and embeddings, three edges each, a registry."""
    rnd = random.Random(seed)
    store = _ostrel.Store(str(directory), DIM, "race")
    store.initialize()
    store.begin_transaction()
    for i in range(NODES):
        vector = [rnd.uniform(-1.0, 1.0) for _ in range(DIM)]
        store.upsert_node(
            node(
                f"n{i}",
                type=i % 3,
                text=f"text {i} " * 8,
                body="b" * 200,
                source_file=f"f{i % 97}.py",
                embedding=vector,
            )
        )
    for i in range(NODES):
        for d in (1, 7, 31):
            store.upsert_edge(f"n{i}", f"n{(i + d) % NODES}", d % 4, f"f{i % 97}.py", "sha", i)
    for f in range(97):
        store.record_indexed_file(f"f{f}.py", "sha", f)
    store.commit()


def truncate(path, size, rnd):
    os.truncate(path, rnd.randrange(size))


def overwrite(path, size, rnd):
    """The same size, other bytes somewhere inside."""
    length = min(size, rnd.randint(1, 1 << 16))
    at = rnd.randrange(size - length + 1)
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(rnd.randbytes(length))


def rewrite(path, size, rnd):
    """Cut to nothing, then written again at the same size with a part
    changed, as a copy over the file does."""
    data = bytearray(Path(path).read_bytes())
    at = rnd.randrange(size)
    data[at : at + 64] = rnd.randbytes(len(data[at : at + 64]))
    with open(path, "wb") as f:
        for start in range(0, size, 1 << 16):
            f.write(data[start : start + (1 << 16)])


CHANGES = {"truncate": truncate, "overwrite": overwrite, "rewrite": rewrite}


class Loader:
    def __init__(self, directory):
        self.proc = start_child(
            "load_while_changed",
            directory,
            DIM,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )

    def start_load(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip() == "started"

    def outcome(self):
        """The load's outcome, or None when the child died."""
        line = self.proc.stdout.readline()
        return json.loads(line) if line else None

    def death(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        err = self.proc.stderr.read()
        return self.proc.returncode, err[-2000:]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.proc.stderr.close()


def run(trials, seed, work, report=print):
    """Runs the trials in `work`; returns (deaths, other exceptions, counts)."""
    rnd = random.Random(seed)
    pristine = Path(work) / "pristine"
    build(pristine)
    data = {name: (pristine / name).read_bytes() for name in FILES}
    directory = Path(work) / "kb"
    shutil.copytree(pristine, directory)

    loader = Loader(directory)
    # How long a load takes here, so that the changes land inside one.
    durations = []
    for _ in range(3):
        start = time.monotonic()
        assert loader.start_load()
        assert loader.outcome() == ["loaded", NODES]
        durations.append(time.monotonic() - start)
    window = min(durations) * 1.2

    deaths, other, counts = [], [], {}
    for trial in range(trials):
        for name in FILES:
            (directory / name).write_bytes(data[name])
        name = rnd.choice(FILES)
        change = rnd.choice(sorted(CHANGES))
        # Half the changes land while the files are being read (the first
        # part of a load), half anywhere in it.
        delay = rnd.uniform(0, window * (0.15 if trial % 2 else 1.0))
        assert loader.start_load()
        time.sleep(delay)
        CHANGES[change](directory / name, len(data[name]), rnd)
        outcome = loader.outcome()
        if outcome is None:
            code, err = loader.death()
            deaths.append(f"trial {trial}: {name} {change} after {delay * 1e3:.1f} ms: exit {code}\n{err}")
            kind = f"signal {-code}" if code < 0 else f"exit {code}"
            loader.close()
            loader = Loader(directory)
        else:
            kind = outcome[0]
            if kind == "refused":
                # The message's first two parts ("snapshot: invalid file",
                # "VectorIndex::load failed: ..."), split at ": " so that a
                # qualified name stays whole.
                kind = "refused: " + ": ".join(outcome[1].split(": ")[:2])[:50]
            elif kind != "loaded":
                other.append(f"trial {trial}: {name} {change}: {outcome}")
        counts[(name, change, kind)] = counts.get((name, change, kind), 0) + 1
    loader.close()

    report(f"outside writer: {trials} trials, seed {seed}, load {min(durations) * 1e3:.1f} ms")
    for (name, change, kind), count in sorted(counts.items()):
        report(f"  {count:4d}  {name:16s} {change:10s} {kind}")
    report(f"  signals or exits: {len(deaths)}, other exceptions: {len(other)}")
    return deaths, other, counts


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--trials", type=int, default=200)
    p.add_argument("--seed", type=int, default=int(time.time()))
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as work:
        deaths, other, _ = run(a.trials, a.seed, work)
    for line in deaths + other:
        print(line)
    sys.exit(1 if deaths or other else 0)


if __name__ == "__main__":
    main()
