"""One module per workload. A workload module has:

    NAME     key of its figures (in results.json)
    SETUP    the setup it measures on: a class taking the arguments, or None.
             Workloads sharing a setup run in one child process, in run.py's
             order, on one instance of it (built before the first of them);
             a workload without one runs in a child process of its own.
    measure(setup, a) -> dict
             the figures, JSON-able; peers that cannot be used are listed
             under "unavailable" with the reason
    rows(figures, a) -> list[report.Row]
             its rows of the results table; targets are named by their key in
             targets.py
    notes(figures, a) -> list[str]      (optional) notes under the main table
    SECTION  (optional) a report.Section: the rows go to a section and chart
             of their own instead of the main table and ratios.png

and it is listed once in run.py's WORKLOADS.
"""
