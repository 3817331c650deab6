"""The report: rows of figures rendered as markdown tables, results.md with
its notes and sections, and the ratio charts.

Workloads return `Row`s; a row names its target by key (targets.py), and the
verdict and the chart's target tick follow from that target. results.md holds
one table of the workloads without a section of their own, then the notes and
ratios.png, then one marked section per workload that has one (its own table,
prose and chart); a run of such a workload alone rewrites only its section.
"""

from __future__ import annotations

import os
import re
import time
from dataclasses import dataclass
from pathlib import Path

from data import DIMS, EF, K
from targets import TARGETS

MAIN_COLUMNS = ("Workload", "Measure", "ostrel", "Peer / limit", "Peer value", "Ratio", "Target", "Verdict")
# A workload against our own code only (no peer): value, ratio, target, verdict.
VALUE_COLUMNS = ("Workload", "Measure", "Value", "Ratio", "Target", "Verdict")

DATA_NOTE = (
    "Data: a mixture of 200 Gaussian clusters in a 32-d latent space, projected to 384 dims, small "
    "isotropic noise, normalised; content nodes carry ~500-byte bodies. Node type = index mod 3, the "
    "filter selects content nodes (one in three)."
)
CHART_TITLE = "ostrel benchmark ratios (log scale)"
CHART_AXIS = (
    "ratio, ostrel ÷ peer (time or bytes; left of 1 = ostrel better); black tick = target; "
    "grey = metric experiment, plain ÷ vectorised"
)


@dataclass
class Row:
    workload: str
    measure: str
    ours: str
    peer: str = ""
    peer_value: str = ""
    ratio: float | None = None
    target: str | None = None  # key in targets.TARGETS
    judged: float | None = None  # the figure the target judges (default: the ratio)
    chart: str | None = None  # label of the ratio's bar on the chart (None: not drawn)
    chart_limit: float | None = None  # tick on the bar (default: the target's limit)
    experiment: bool = False  # a report-only ratio, not ostrel ÷ peer: drawn grey

    @property
    def verdict(self):
        if self.target is None:
            return ""
        value = self.ratio if self.judged is None else self.judged
        return "met" if TARGETS[self.target].met(value) else "MISSED"

    @property
    def target_text(self):
        return TARGETS[self.target].text if self.target else ""

    @property
    def ratio_text(self):
        return f"{self.ratio:.2f}×" if self.ratio >= 0.1 else f"{self.ratio:.2g}×"

    def cells(self, columns, no_ratio):
        cell = {
            "Workload": self.workload,
            "Measure": self.measure,
            "ostrel": self.ours,
            "Value": self.ours,
            "Peer / limit": self.peer,
            "Peer value": self.peer_value,
            "Ratio": no_ratio if self.ratio is None else self.ratio_text,
            "Target": self.target_text,
            "Verdict": self.verdict,
        }
        return [cell[c] for c in columns]


@dataclass(frozen=True)
class Section:
    """A workload's own part of results.md, between two marker comments."""

    marker: str  # "workload 8": the comments are <!-- workload 8 --> and <!-- end of workload 8 -->
    title: str
    prose: str
    chart: str  # its chart, beside results.md
    chart_alt: str

    @property
    def begin(self):
        return f"<!-- {self.marker} -->"

    @property
    def end(self):
        return f"<!-- end of {self.marker} -->"


def fmt_time(s):
    if s is None:
        return "-"
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.2f} µs"


def table(rows, columns=MAIN_COLUMNS, no_ratio="-"):
    """A markdown table of `rows`; `no_ratio` fills the Ratio cell of a row without one."""
    lines = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    lines += ["| " + " | ".join(str(c) for c in row.cells(columns, no_ratio)) + " |" for row in rows]
    return "\n".join(lines)


def draw(rows, path):
    """A bar per charted ratio (log scale), green when within its target or
    below 1, red otherwise, grey for report-only ratios; black tick = target.
    Returns False, printing why, when matplotlib is missing."""
    bars = []
    for row in rows:
        if row.ratio is None or not row.chart:
            continue
        limit = (
            row.chart_limit
            if row.chart_limit is not None
            else (TARGETS[row.target].limit if row.target else None)
        )
        bars.append((row.chart, row.ratio, limit, row.experiment))
    try:
        import matplotlib
    except ImportError as exc:
        print(f"no chart ({exc})")
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colors = [
        "#8d99ae" if grey else ("#2a9d8f" if x <= (limit or 1.0) else "#e76f51") for _, x, limit, grey in bars
    ]
    fig, ax = plt.subplots(figsize=(9, 0.38 * len(bars) + 1.5))
    ax.barh(range(len(bars)), [b[1] for b in bars], color=colors)
    ax.set_yticks(range(len(bars)), [b[0] for b in bars], fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    for i, (_, x, limit, _) in enumerate(bars):
        ax.text(x, i, f" {x:.2f}×" if x >= 0.1 else f" {x:.2g}×", va="center", fontsize=7)
        if limit:
            ax.plot([limit, limit], [i - 0.45, i + 0.45], color="black", linewidth=2)
    ax.set_xlabel(CHART_AXIS, fontsize=8)
    ax.set_title(CHART_TITLE)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def section_text(section, rows):
    return "\n".join(
        [
            section.begin,
            "",
            f"## {section.title} (run of {time.strftime('%Y-%m-%d %H:%M')})",
            "",
            table(rows),
            "",
            section.prose,
            "",
            f"![{section.chart_alt}]({section.chart})",
            "",
            section.end,
        ]
    )


def replace_section(text, section, body):
    """`text` with the section between the markers replaced by `body`, or with
    `body` appended when the markers are missing."""
    if section.begin in text:
        head, rest = text.split(section.begin, 1)
        return head + body + rest.split(section.end, 1)[-1]
    return text.rstrip("\n") + "\n\n" + body + "\n"


def kept_sections(old_text, written):
    """The sections of an earlier results.md that this run does not write (a
    workload left out, another script's such as scale.py's), each from its
    first marker up to the next section, the notes after it included."""
    kept = []
    for begin in re.finditer(r"<!-- (?!end of )(.+?) -->", old_text):
        name = begin.group(1)
        end = old_text.find(f"<!-- end of {name} -->", begin.end())
        if name in written or end < 0:
            continue
        following = re.compile(r"<!-- (?!end of )").search(old_text, end + 1)
        kept.append(old_text[begin.start() : following.start() if following else len(old_text)].strip("\n"))
    return kept


def workload_rows(workload, figures, a):
    return workload.rows(figures[workload.NAME], a) if workload.NAME in figures else []


def sizes(a):
    return (
        f"Sizes: {a.reps} repetitions (medians); workloads 1-2: {a.nodes} nodes × {DIMS} dims, "
        f"{a.queries} queries, k={K}, ef={EF}; workloads 3-6: {a.graph_nodes} nodes, {a.edges} edges; "
        f"Kùzu: first {a.kuzu_edges} edges for ingest, first {a.kuzu_queries} of the "
        f"{a.neighbor_queries} neighbour calls; workload 7: {a.metric_nodes} vectors."
    )


def write_results(path: Path, workloads, figures, a, elapsed):
    """results.md at `path` and its charts beside it; prints every table."""
    main = [w for w in workloads if getattr(w, "SECTION", None) is None]
    rows = [row for w in main for row in workload_rows(w, figures, a)]
    notes = [DATA_NOTE]
    for w in main:
        if w.NAME in figures and hasattr(w, "notes"):
            notes += w.notes(figures[w.NAME], a)
    main_table = table(rows)
    print(main_table)
    md = [
        "# Benchmark results",
        "",
        (
            f"Run of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} CPU(s), total {elapsed:.0f} s. "
            "Ratios are ostrel ÷ peer (time or bytes; below 1 means ostrel is faster or smaller), "
            "except workload 7, where the ratio is plain ÷ vectorised kernel time. Every peer runs single-threaded."
        ),
        "",
        sizes(a),
        "",
        main_table,
        "",
        "Notes:",
        *[f"- {note}" for note in notes],
        "",
        "![ratios](ratios.png)",
        "",
    ]
    text = "\n".join(md)
    path.parent.mkdir(parents=True, exist_ok=True)
    draw(rows, path.parent / "ratios.png")
    written = set()
    for w in workloads:
        if getattr(w, "SECTION", None) is not None and w.NAME in figures:
            text = replace_section(text, w.SECTION, write_section_chart(path, w, figures[w.NAME], a))
            written.add(w.SECTION.marker)
    old_text = path.read_text() if path.exists() else ""
    for section in kept_sections(old_text, written):
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    path.write_text(text)


def write_section_chart(path, workload, figures, a):
    """The section's text (printed) after drawing its chart beside `path`."""
    rows = workload.rows(figures, a)
    body = section_text(workload.SECTION, rows)
    print(body)
    draw(rows, path.parent / workload.SECTION.chart)
    return body


def write_section(path: Path, workload, figures, a):
    """Rewrites only `workload`'s section of the results.md at `path` (added
    at the end when missing) and its chart."""
    text = path.read_text() if path.exists() else "# Benchmark results\n"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(replace_section(text, workload.SECTION, write_section_chart(path, workload, figures, a)))


def write_value_table(path: Path, title, intro, rows):
    """A results file of a workload measured against our own code (columns
    Value, Ratio, Target, Verdict); prints the table."""
    body = table(rows, VALUE_COLUMNS, no_ratio="")
    print(body)
    path.write_text("\n".join([f"# {title}", "", intro, "", body, ""]))


def run_value_workload(workload, doc, results_name, more_arguments=None):
    """The command line of a workload run alone against the store kept under
    --data (threads.py, api.py): parses the common arguments (and those
    `more_arguments(parser)` adds), measures, prints the table and writes
    results_name beside this file (or --results)."""
    import argparse

    here = Path(__file__).resolve().parent
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=str(here / ".data"))
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=500_000)
    ap.add_argument("--queries", type=int, default=1000, help="queries per thread and repetition")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--rebuild", action="store_true", help="build the store even if one was kept")
    ap.add_argument("--results", default=str(here / results_name), help="the results file to write")
    if more_arguments:
        more_arguments(ap)
    a = ap.parse_args()
    Path(a.data).mkdir(parents=True, exist_ok=True)

    start = time.perf_counter()
    figures = workload.measure(None, a)
    rows = workload.rows(figures, a)
    elapsed = time.perf_counter() - start
    results = Path(a.results)
    write_value_table(results, workload.TITLE, workload.intro(figures, a, elapsed), rows)
    print(f"\nwrote {results}; total {elapsed:.0f} s")
