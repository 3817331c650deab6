"""Measuring helpers shared by the workloads: medians, wall-clock timing,
resident memory, and recall against exact search."""

from __future__ import annotations

import gc
import os
import statistics
import time

import numpy as np


def median(values):
    return statistics.median(values)


def timed(fn):
    """Seconds that fn() takes."""
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def rss() -> int:
    """Resident bytes of this process, after a garbage collection."""
    gc.collect()
    try:
        import psutil
    except ImportError:  # resident pages from procfs instead
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return psutil.Process().memory_info().rss


def exact_topk(queries, base, k, mask=None):
    """The exact k nearest rows of `base` (cosine over normalised rows) for each
    query, as sets of row numbers; `mask` limits the candidates."""
    sims = queries @ base.T
    if mask is not None:
        sims[:, ~mask] = -np.inf
    top = np.argpartition(-sims, k, axis=1)[:, :k]
    return [set(row.tolist()) for row in top]


def recall(found, exact, k):
    """Mean fraction of the exact top k that each search found."""
    return float(np.mean([len(set(f) & e) / k for f, e in zip(found, exact, strict=True)]))
