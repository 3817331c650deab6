"""Self-search findability: how often a live vector is missing from the top 10
of a search for its own embedding.

For each data set (clustered: the suite's mixture of 200 Gaussian clusters in
a 32-d latent space projected to 384-d; random: 384-d Gaussian vectors, the
hard case for a graph index), each size and each way of building the store
(one `upsert_node` after another; `upsert_nodes` batches of 1 000; one by one
and then ROUNDS rounds each replacing a random tenth of the vectors by fresh
ones), a sample of the live vectors (all of them up to SAMPLE) is searched
for, as 2-D float32 queries, with k = 10 and with larger k (the search's
expansion is max(64, k), so a larger k walks more of the graph): a vector is
missed when its node is not among the first 10 hits. An exact scan (numpy)
counts the vectors that another vector ties or beats for first place, which
no search could rank first.

    findability.py [--sizes 5000,50000,200000] [--sample 2000] [--rounds 5]
                   [--results results-findability.md]
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np
from data import DIMS, embeddings_and_queries

import _ostrel

KS = (10, 128, 512)
BATCH = 1000


def random_vectors(rng, count):
    x = rng.normal(size=(count, DIMS))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32)


def data_set(name, count, seed):
    if name == "clustered":
        vectors, _ = embeddings_and_queries(count, 1, seed=seed)
        return vectors
    return random_vectors(np.random.default_rng(seed), count)


def record(i, vector):
    n = _ostrel.NodeData()
    n.id = f"n{i}"
    n.embedding = vector
    return n


def build(directory, pool, size, how, rounds, rng):
    """A store of the first `size` vectors of `pool` built `how` (a churn's
    replacements taken from the rest of the pool, the same distribution);
    returns it with the final vectors."""
    store = _ostrel.Store(str(directory), DIMS, "findability")
    vectors = pool[:size].copy()
    if how == "batches":
        for start in range(0, size, BATCH):
            store.upsert_nodes([record(i, vectors[i]) for i in range(start, min(start + BATCH, size))])
        return store, vectors
    for i, v in enumerate(vectors):
        store.upsert_node(record(i, v))
    if how == "after churn":
        spare = size
        for _ in range(rounds):
            chosen = rng.choice(size, size // 10, replace=False)
            vectors[chosen] = pool[spare : spare + len(chosen)]
            spare += len(chosen)
            for i in chosen:
                store.upsert_node(record(int(i), vectors[i]))
    return store, vectors


def missed(store, vectors, sample, k):
    """How many of the sampled vectors are not in their own top 10 of a k search."""
    answers = store.vector_search(vectors[sample], k)
    return sum(f"n{i}" not in [hit[0] for hit in hits[:10]] for i, hits in zip(sample, answers, strict=True))


def tied_first(vectors, sample):
    """Sampled vectors that another vector ties or beats in cosine (exact scan)."""
    count = 0
    for start in range(0, len(sample), 64):
        rows = sample[start : start + 64]
        scores = vectors[rows] @ vectors.T
        own = scores[np.arange(len(rows)), rows].copy()
        scores[np.arange(len(rows)), rows] = -np.inf
        count += int(np.sum(scores.max(axis=1) >= own))
    return count


def table(rows, sizes, rounds):
    """The results as a markdown page."""
    lines = [
        "# Self-search findability",
        "",
        "`python bench/findability.py` (" + time.strftime("%Y-%m-%d") + f", sizes {sizes}, "
        f"{rounds} churn rounds of a tenth): vectors of the sample missing from the top 10 of a search "
        "for their own embedding, by the k asked for (the search's expansion is max(64, k)); "
        "'tied' counts those another vector ties or beats (exact scan).",
        "",
        "| data | nodes | built | sample | tied | "
        + " | ".join(f"missed, k={k}" for k in KS)
        + " | build s |",
        "|---|---|---|---|---|" + "---|" * len(KS) + "---|",
    ]
    for name, size, how, count, tied, misses, built in rows:
        cells = " | ".join(f"{m} ({100 * m / count:.2f} %)" for m in misses)
        lines.append(f"| {name} | {size} | {how} | {count} | {tied} | {cells} | {built:.0f} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--sizes", default="5000,50000,200000")
    parser.add_argument("--sample", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--results", default=str(Path(__file__).with_name("results-findability.md")))
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for name in ("clustered", "random"):
            for size in sizes:
                pool = data_set(name, size + args.rounds * (size // 10), seed=size)
                for how in ("one by one", "batches", "after churn"):
                    rng = np.random.default_rng(size + 1)
                    start = time.perf_counter()
                    directory = Path(scratch) / f"{name}-{size}-{how}"
                    store, vectors = build(directory, pool, size, how, args.rounds, rng)
                    built = time.perf_counter() - start
                    sample = np.sort(rng.choice(size, min(size, args.sample), replace=False))
                    misses = [missed(store, vectors, sample, k) for k in KS]
                    rows.append((name, size, how, len(sample), tied_first(vectors, sample), misses, built))
                    print(rows[-1], flush=True)
                    del store
    Path(args.results).write_text(table(rows, args.sizes, args.rounds))
    print(table(rows, args.sizes, args.rounds))


if __name__ == "__main__":
    main()
