"""The native programs of native/ (built by `make -C bench native`): the
store's USearch configuration driven from C++ on one thread (bench_ingest),
and the plain against vectorised cosine kernels in the same index
(bench_metric). Both read the matrices data.write_inputs wrote and print JSON."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import numpy as np
from data import K


def run_json(*command):
    proc = subprocess.run([str(c) for c in command], check=True, capture_output=True, text=True)
    return json.loads(proc.stdout)


def read_keys(path):
    """The keys a native program found, one row of K per query."""
    return np.fromfile(path, dtype=np.uint64).reshape(-1, K).astype(np.int64).tolist()


class NativeUSearch:
    """The same USearch headers and configuration as the store, in C++: one
    ingest per call, so that the driver can interleave its repetitions with the
    store's; the call that is asked to also searches, over that index."""

    key = "native"
    label = "native USearch (C++)"

    def __init__(self, bin_dir, data: Path):
        self.program = Path(bin_dir) / "bench_ingest"
        self.data = data
        self.ingest_s = []  # seconds of every ingest so far
        self.search_s = []  # seconds of every search repetition (all queries)
        self.keys = None  # keys found by the last search

    def ingest(self, search_reps=0):
        out = run_json(
            self.program,
            self.data / "w1_vectors.bin",
            self.data / "queries.bin",
            1,
            search_reps,
            K,
            self.data / "native.keys",
        )
        self.ingest_s += out["ingest_s"]
        if search_reps:
            self.search_s = out["search_s"]
            self.keys = read_keys(self.data / "native.keys")


def metric_kernels(bin_dir, data: Path, reps):
    """bench_metric's figures: per kernel ('plain', 'lanes_portable',
    'lanes_native') its ingest and search seconds per repetition, the largest
    score difference from the plain kernel, whether zero-vector cases agree,
    and the keys found (read back from its files)."""
    out = run_json(
        Path(bin_dir) / "bench_metric",
        data / "w7_vectors.bin",
        data / "queries.bin",
        reps,
        K,
        data / "metric-",
    )
    for name in ("plain", "lanes_portable", "lanes_native"):
        out[name]["keys"] = read_keys(data / f"metric-{name}.keys")
    return out
