"""API benchmark: searches during a commit, embeddings from numpy, counting and
listing (workloads/api.py says what is measured), on the store of the threads
workload. Prints the table and writes it to results-api.md.

Run alone: make -C bench api   (or .venv/bin/python bench/api.py)
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import report
from workloads import api

HERE = Path(__file__).resolve().parent


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=str(HERE / ".data"))
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=500_000)
    ap.add_argument("--queries", type=int, default=1000, help="query vectors the searching thread cycles")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--rebuild", action="store_true", help="build the store even if one was kept")
    ap.add_argument("--results", default=str(HERE / "results-api.md"), help="the results file to write")
    a = ap.parse_args()
    Path(a.data).mkdir(parents=True, exist_ok=True)

    start = time.perf_counter()
    figures = api.measure(None, a)
    rows = api.rows(figures, a)
    elapsed = time.perf_counter() - start
    results = Path(a.results)
    report.write_value_table(results, api.TITLE, api.intro(figures, a, elapsed), rows)
    print(f"\nwrote {results}; total {elapsed:.0f} s")


if __name__ == "__main__":
    main()
