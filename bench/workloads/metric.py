"""Workload 7 (report only): the index with the library's plain cosine metric
against a vectorised cosine kernel with the same zero-vector cases, built
portable and for the host CPU (native/metric.cc, native/kernel.cc): speed
ratio, recall, largest score difference."""

from __future__ import annotations

from pathlib import Path

from data import K, load_embeddings, load_queries
from measure import exact_topk, median, recall
from peers.native import metric_kernels
from report import Row, fmt_time

NAME = "metric"
SETUP = None
W = "7 metric (report)"
KERNELS = (("lanes_portable", "vectorised, portable -O3"), ("lanes_native", "vectorised, -O3 -march=native"))


def measure(_, a):
    data = Path(a.data)
    out = metric_kernels(a.bin, data, a.reps)
    queries = load_queries(data)
    exact = exact_topk(queries, load_embeddings(data, a.metric_nodes), K)
    for name in ("plain", *(k for k, _ in KERNELS)):
        kernel = out[name]
        kernel["recall"] = recall(kernel.pop("keys"), exact, K)
        kernel["ingest_s"] = median(kernel["ingest_s"])
        kernel["search_s"] = median(kernel["search_s"]) / len(queries)
    out["vectors"] = a.metric_nodes
    return out


def rows(f, a):
    pl = f["plain"]
    out = []
    for name, label in KERNELS:
        x = f[name]
        out += [
            Row(
                W,
                f"insert time, {f['vectors']} vectors",
                fmt_time(pl["ingest_s"]) + " (plain)",
                label,
                fmt_time(x["ingest_s"]),
                pl["ingest_s"] / x["ingest_s"],
                chart=f"plain / {name} insert",
                experiment=True,
            ),
            Row(
                W,
                "search latency/query",
                fmt_time(pl["search_s"]) + f" (recall {pl['recall']:.3f})",
                label,
                f"{fmt_time(x['search_s'])} (recall {x['recall']:.3f})",
                pl["search_s"] / x["search_s"],
                experiment=True,
            ),
            Row(
                W,
                "largest score difference, zero-vector cases",
                "-",
                label,
                f"{x['max_score_diff']:.2e}, zero cases {'equal' if x['zero_cases_equal'] else 'DIFFER'}",
            ),
        ]
    return out
