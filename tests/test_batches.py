"""Batches: upsert_nodes stores what upsert_node one record after another
stores, or nothing when a record is refused; vector_search of many queries
answers each as vector_search of it alone does."""

import math
import os
import random
import struct

import numpy
import pytest

import _ostrel
from support import node, record, run_child

DIM = 8
DELETED = _ostrel.NODE_STATUS_DELETED


def random_embedding(rng):
    return [rng.uniform(-1, 1) for _ in range(DIM)]


def seeded_store(new_store, count=300, seed=1, path=None):
    """A store of `count` nodes in three files, one of them deleted again (its
    slot left for an id upserted again)."""
    store = new_store(dim=DIM, path=path)
    rng = random.Random(seed)
    for i in range(count):
        store.upsert_node(
            node(f"n{i}", type=i % 3, source_file=f"f{i % 3}.py", embedding=random_embedding(rng))
        )
    store.delete_node("n7")
    return store


def batch(rng):
    """Records of every kind: new ids, an id repeated (the later record wins),
    replaced embeddings, an embedding cleared, a type changed with the same
    embedding, a node given the deleted status, a deleted id upserted again."""
    records = [
        node(f"new{i}", type=2, source_file="g.py", embedding=random_embedding(rng)) for i in range(60)
    ]
    records += [
        node(f"n{i}", type=1, source_file="f1.py", embedding=random_embedding(rng)) for i in range(20)
    ]
    records.append(node("new3", type=0, source_file="h.py", embedding=random_embedding(rng)))
    records.append(node("n21", type=0, source_file="f0.py", embedding=[]))
    records.append(node("n22", type=2, source_file="f1.py", embedding=random_embedding(rng)))
    records.append(node("n22", type=2, source_file="f1.py", embedding=random_embedding(rng)))
    records.append(node("n23", type=1, source_file="f2.py", embedding=random_embedding(rng), status=DELETED))
    records.append(node("n7", type=0, source_file="f1.py", embedding=random_embedding(rng)))
    return records


def contents(store, ids):
    """Every field of every node, and for each node with an embedding the
    first hit of a search for it."""
    out = {}
    for node_id in ids:
        n = store.get_node(node_id)
        out[node_id] = None if n is None else record(n)
        if n is not None and n.embedding and n.status == 0:
            hits = store.vector_search(n.embedding, 1)
            out[node_id]["first hit score"] = round(hits[0][1], 5)
    return out


def test_upsert_nodes_stores_what_upsert_node_one_after_another_stores(new_store):
    one_by_one, together = seeded_store(new_store), seeded_store(new_store)
    records = batch(random.Random(2))
    for r in records:
        one_by_one.upsert_node(r)
    together.upsert_nodes(records)
    ids = sorted({r.id for r in records} | {f"n{i}" for i in range(300)})
    expected = contents(one_by_one, ids)
    assert contents(together, ids) == expected
    assert expected["new3"]["type"] == 0 and expected["n21"]["embedding"] == []
    # The same after a commit and a load.
    together.begin_transaction()
    together.commit()
    together.initialize()
    assert contents(together, ids) == expected


@pytest.mark.parametrize("where", [0, 40, -1], ids=["first", "middle", "last"])
@pytest.mark.parametrize(
    "bad,message",
    [
        ([1.0] * (DIM - 1), "embedding has 7 components"),
        ([0.5] * (DIM - 1) + [math.nan], "not a finite 32-bit float"),
        ([0.5] * (DIM - 1) + [1e39], "not a finite 32-bit float"),
        ([3.4e38] * DIM, "embedding's squared norm overflows a 32-bit float"),
    ],
    ids=["short", "nan", "beyond-float", "norm-overflows"],
)
def test_upsert_nodes_refuses_the_whole_batch_for_one_bad_record(new_store, where, bad, message):
    store = seeded_store(new_store)
    store.begin_transaction()
    store.commit()
    records = batch(random.Random(3))
    position = where % len(records)
    records[position] = node("bad", embedding=bad)
    before = contents(store, [r.id for r in records])
    with pytest.raises(RuntimeError, match=f"record {position} \\('bad'\\).*{message}"):
        store.upsert_nodes(records)
    assert contents(store, [r.id for r in records]) == before


def test_upsert_nodes_of_nothing_or_of_what_is_not_a_record(new_store):
    store = new_store(dim=DIM)
    store.upsert_nodes([])
    with pytest.raises(TypeError):
        store.upsert_nodes([node("a"), "not a record"])
    assert store.get_node("a") is None


@pytest.fixture
def searched(new_store):
    store = seeded_store(new_store, count=800, seed=4)
    rng = random.Random(5)
    return store, [random_embedding(rng) for _ in range(50)]


def query_rows(queries, form):
    """The queries as a caller may pass them: lists of floats, packed float32
    rows (a model's output), float32 rows that are not packed (every other
    column of a wider matrix) and float64 rows."""
    if form == "lists":
        return queries
    if form == "float32":
        return numpy.array(queries, dtype=numpy.float32)
    if form == "strided":
        wide = numpy.zeros((len(queries), 2 * len(queries[0])), dtype=numpy.float32)
        wide[:, ::2] = queries
        return wide[:, ::2]
    return numpy.array(queries, dtype=numpy.float64)


def bits(answer):
    """(id, the score's 32 bits) of each hit: equal scores of other bits differ."""
    return [(i, struct.pack("<f", score)) for i, score in answer]


@pytest.mark.parametrize("k", [1, 10, 2000])
@pytest.mark.parametrize("node_type", [None, 1, 9])
@pytest.mark.parametrize("form", ["lists", "float32", "strided", "float64"])
def test_vector_search_of_many_queries_answers_each_as_alone(searched, k, node_type, form):
    store, queries = searched
    answers = store.vector_search(query_rows(queries, form), k, node_type)
    assert len(answers) == len(queries)
    for query, answer in zip(queries, answers, strict=True):
        alone = store.vector_search(numpy.float32(query).tolist(), k, node_type)
        assert bits(answer) == bits(alone)


@pytest.mark.parametrize("form", ["float32", "strided", "float64"])
def test_vector_search_of_many_queries_on_a_large_index_answers_each_as_alone(new_store, form):
    """384-d clustered vectors, as a model gives them, with more queries than
    threads: every answer, node and score bit for bit, is that query's alone."""
    rng = numpy.random.default_rng(11)
    centres = rng.normal(size=(20, 384))
    vectors = (centres[rng.integers(0, 20, 3000)] + 0.5 * rng.normal(size=(3000, 384))).astype(numpy.float32)
    store = new_store(dim=384)
    store.upsert_nodes([node(f"n{i}", type=i % 3, embedding=v) for i, v in enumerate(vectors)])
    queries = (centres[rng.integers(0, 20, 400)] + 0.5 * rng.normal(size=(400, 384))).astype(numpy.float32)
    for node_type in (None, 2):
        answers = store.vector_search(query_rows(queries.tolist(), form), 10, node_type)
        assert [bits(a) for a in answers] == [bits(store.vector_search(q, 10, node_type)) for q in queries]


def test_vector_search_of_many_queries_after_an_edit_and_with_a_bad_one(searched):
    store, queries = searched
    # A node given the deleted status leaves the graph dirty: the search
    # rebuilds first, as a single one does.
    store.upsert_node(node("n5", embedding=queries[0], status=DELETED))
    answers = store.vector_search(queries, 5)
    assert answers == [store.vector_search(q, 5) for q in queries]
    assert all("n5" not in dict(a) for a in answers)
    with pytest.raises(RuntimeError, match="query has 7 components, index expects 8"):
        store.vector_search([*queries[:3], queries[3][:-1]], 5)


def test_one_thread_enters_a_batch_the_same_way_every_time(new_store, tmp_path, monkeypatch):
    """OSTREL_THREADS=1: the batch's graph work on one thread, so the same
    records give the same file, byte for byte."""
    monkeypatch.setenv("OSTREL_THREADS", "1")
    files = []
    for n in range(2):
        path = tmp_path / f"one-thread{n}"
        store = seeded_store(new_store, path=path)
        store.upsert_nodes(batch(random.Random(7)))
        store.begin_transaction()
        store.commit()
        files.append((path / "vectors.usearch").read_bytes())
    assert files[0] == files[1]


@pytest.mark.parametrize(
    ("cpus", "chosen", "threads"),
    [
        (2, None, 2),  # every CPU the process may use, not every CPU of the machine
        (1, "8", 1),  # OSTREL_THREADS above the CPUs is held to them
        (3, "2", 2),  # and below them chooses fewer
    ],
)
def test_batches_run_on_the_cpus_the_process_may_use(tmp_path, cpus, chosen, threads):
    """A child confined to `cpus` CPUs (its affinity mask, as taskset or a
    container's CPU set leaves it) runs a batch of nodes and a batch of queries
    on `threads` threads: the calling one and threads - 1 more."""
    if len(os.sched_getaffinity(0)) < cpus:
        pytest.skip(f"this process may use fewer than {cpus} CPUs")
    env = {k: v for k, v in os.environ.items() if k != "OSTREL_THREADS"}
    if chosen is not None:
        env["OSTREL_THREADS"] = chosen
    done = run_child("threads_started", tmp_path, cpus, env=env)
    assert [int(line) for line in done.stdout.split()] == [threads - 1, threads - 1]
