"""API benchmark: searches during a commit, embeddings from numpy, counting and
listing (workloads/api.py says what is measured), on the store of the threads
workload. Prints the table and writes it to results-api.md.

Run alone: make -C bench api   (or .venv/bin/python bench/api.py)
"""

from __future__ import annotations

import report
from workloads import api

if __name__ == "__main__":
    report.run_value_workload(api, __doc__, "results-api.md")
