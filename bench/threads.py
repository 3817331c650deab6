"""Threads benchmark: two threads searching one store against one thread, and
a heartbeat thread during commit and initialize (workloads/threads.py says
what is measured). Prints the table and writes it to results-threads.md.

Run alone: make -C bench threads   (or .venv/bin/python bench/threads.py)
"""

from __future__ import annotations

import report
from workloads import threads


def heartbeat(ap):
    ap.add_argument("--interval", type=float, default=0.001, help="heartbeat sleep, seconds")


if __name__ == "__main__":
    report.run_value_workload(threads, __doc__, "results-threads.md", heartbeat)
