"""The store under continuous re-indexing: random edit sequences checked
against a model of the graph, search that finds every live vector after any
churn, recall after many replacement rounds, and the cost of re-indexing a
file that does not grow with the store."""

import random
import time

import numpy as np
import pytest

import _ostrel
from support import commit, node

OUT = _ostrel.DIRECTION_OUTGOING
DIM = 4
IDS = [f"n{i}" for i in range(40)]
FILES = ["a.py", "b.py", "c.py", ""]


class Model:
    """What the store must show: nodes in the order that compacting at every
    reader would leave them, and edges likewise."""

    def __init__(self):
        self.nodes = []  # [id, type, status, file, embedding] in graph order
        self.edges = []  # [source id, target id, type, file] in graph order

    def find(self, node_id):
        return next((n for n in self.nodes if n[0] == node_id), None)

    def upsert(self, node_id, node_type, status, file, embedding):
        found = self.find(node_id)
        if found:
            found[1:] = [node_type, status, file, embedding]
        else:
            self.nodes.append([node_id, node_type, status, file, embedding])

    def drop(self, ids):
        self.nodes = [n for n in self.nodes if n[0] not in ids]
        self.edges = [e for e in self.edges if e[0] not in ids and e[1] not in ids]

    def delete_file(self, file):
        self.drop({n[0] for n in self.nodes if n[3] == file and file})
        self.edges = [e for e in self.edges if e[3] != file]

    def reader(self):
        """A reader drops the nodes whose status is deleted, with their edges."""
        self.drop({n[0] for n in self.nodes if n[2] == _ostrel.NODE_STATUS_DELETED})

    def add_edge(self, source, target, edge_type, file):
        self.reader()
        if not self.find(source) or not self.find(target):
            return False
        for e in self.edges:
            if e[:3] == [source, target, edge_type]:
                e[3] = file
                return True
        self.edges.append([source, target, edge_type, file])
        return True


def random_edits(store, model, rng, steps):
    """Applies `steps` random edits to both the store and the model."""
    for _ in range(steps):
        op = rng.random()
        node_id = rng.choice(IDS)
        if op < 0.45:
            status = (
                _ostrel.NODE_STATUS_DELETED
                if rng.random() < 0.08
                else (2 if rng.random() < 0.03 else _ostrel.NODE_STATUS_ACTIVE)
            )
            embedding = [] if rng.random() < 0.1 else [rng.uniform(-1, 1) for _ in range(DIM)]
            node_type, file = rng.randrange(3), rng.choice(FILES)
            store.upsert_node(
                node(node_id, type=node_type, status=status, source_file=file, embedding=embedding)
            )
            model.upsert(node_id, node_type, status, file, embedding)
        elif op < 0.75:
            target, edge_type, file = rng.choice(IDS), rng.randrange(3), rng.choice(FILES)
            if model.add_edge(node_id, target, edge_type, file):
                store.upsert_edge(node_id, target, edge_type, file, "sha", 0)
            else:
                with pytest.raises(RuntimeError, match="source or target node not found"):
                    store.upsert_edge(node_id, target, edge_type, file, "sha", 0)
        elif op < 0.85:
            store.delete_node(node_id)
            model.drop({node_id})
        elif op < 0.9:
            file = rng.choice(FILES)
            store.delete_nodes_for_file(file)
            model.delete_file(file)
        elif op < 0.95:
            store.neighbors(node_id, OUT)
            model.reader()
        else:
            store.vector_search([1.0, 0.0, 0.0, 0.0], rng.randrange(1, 8))
            model.reader()


def assert_every_vector_finds_itself(store, model):
    """Every live, active node with an embedding is found by a search for its
    own embedding, with k at least the index size, with and without its type
    as a filter."""
    model.reader()  # the searches below are readers
    live = [n for n in model.nodes if n[4] and n[2] != _ostrel.NODE_STATUS_DELETED]
    k = len(live) + 2
    for node_id, node_type, status, _, embedding in live:
        if status != _ostrel.NODE_STATUS_ACTIVE:
            continue
        assert node_id in {i for i, _ in store.vector_search(embedding, k)}, node_id
        assert node_id in {i for i, _ in store.vector_search(embedding, k, node_type)}, node_id


@pytest.mark.parametrize("seed, steps", [(1, 300), (2, 300), (3, 600), (4, 3000)])
def test_random_edits_keep_search_complete_before_and_after_reload(new_store, tmp_path, seed, steps):
    rng = random.Random(seed)
    path = tmp_path / "kb"
    store, model = new_store(path=path), Model()
    for _ in range(3):
        random_edits(store, model, rng, steps // 3)
        assert_every_vector_finds_itself(store, model)
    commit(store)
    model.reader()
    reloaded = new_store(path=path)
    reloaded.initialize()
    for s in (store, reloaded):
        assert_every_vector_finds_itself(s, model)
        assert {n[0] for n in model.nodes} == {i for i in IDS if s.get_node(i)}


@pytest.mark.parametrize("seed", [5, 6, 7])
def test_snapshot_order_is_that_of_compaction_at_every_reader(new_store, tmp_path, fb_classes, seed):
    usearch_index = pytest.importorskip("usearch.index", reason="usearch wheel not importable")
    rng = random.Random(seed)
    path = tmp_path / "kb"
    store, model = new_store(path=path), Model()
    for _ in range(4):
        random_edits(store, model, rng, 150)
        commit(store)
        model.reader()

    root = fb_classes["SnapshotRoot"].SnapshotRoot.GetRootAs((path / "graph.fb").read_bytes(), 0)
    ids = [root.Nodes(i).Id().decode() for i in range(root.NodesLength())]
    assert ids == [n[0] for n in model.nodes]
    edges = [
        (
            ids[root.Edges(i).Source()],
            ids[root.Edges(i).Target()],
            root.Edges(i).Type(),
            (root.Edges(i).SourceFile() or b"").decode(),
        )
        for i in range(root.EdgesLength())
    ]
    assert edges == [tuple(e) for e in model.edges]
    # Vector keys are the node indices of the written graph.
    index = usearch_index.Index.restore(str(path / "vectors.usearch"))
    with_embedding = [i for i, n in enumerate(model.nodes) if n[4]]
    assert sorted(np.asarray(index.keys).tolist()) == with_embedding
    for i in with_embedding:
        np.testing.assert_array_equal(index.get(i), np.array(model.nodes[i][4], dtype=np.float32))


def clustered(rng, count, dim, centres):
    points = centres[rng.integers(0, len(centres), count)] + 0.1 * rng.normal(size=(count, dim))
    return points / np.linalg.norm(points, axis=1, keepdims=True)


def recall_at_10(store, vectors, queries):
    found = 0
    for q in queries:
        exact = set(np.argsort(-(vectors @ q))[:10].tolist())
        found += len(exact & {int(i[1:]) for i, _ in store.vector_search(q.tolist(), 10)})
    return found / (10 * len(queries))


def test_recall_stays_high_under_replacement_churn(new_store, tmp_path):
    """Forty rounds, each replacing a random tenth of the vectors by a
    perturbed copy, keep recall@10 against exact search, also after a
    commit and reload."""
    rng = np.random.default_rng(11)
    count, dim = 2000, 32
    centres = rng.normal(size=(40, dim))
    vectors = clustered(rng, count, dim, centres).astype(np.float32)
    path = tmp_path / "kb"
    store = new_store(dim=dim, path=path)
    for i, v in enumerate(vectors):
        store.upsert_node(node(f"n{i}", embedding=v.tolist()))
    for _ in range(40):
        for i in rng.choice(count, count // 10, replace=False):
            v = vectors[i] + 0.1 * rng.normal(size=dim)
            vectors[i] = v / np.linalg.norm(v)
            store.upsert_node(node(f"n{i}", embedding=vectors[i].tolist()))
    queries = clustered(rng, 200, dim, centres).astype(np.float32)
    assert recall_at_10(store, vectors, queries) >= 0.95
    commit(store)
    reloaded = new_store(dim=dim, path=path)
    reloaded.initialize()
    assert recall_at_10(reloaded, vectors, queries) >= 0.95


def test_reentering_unchanged_embeddings_leaves_the_index_as_it_was(new_store, tmp_path):
    """Files re-indexed as the indexer does it (the file's nodes deleted, then
    entered again) with every embedding unchanged, round after round, on a
    degenerate set (400 vectors on one plane), node by node and in batches,
    while one node of another file
    changes between rounds: each round's vectors.usearch is, byte for byte,
    the one before it, and the changing node is the first hit of a search
    for its own vector, as it is in a store built afresh."""
    rng = np.random.default_rng(17)
    dim, files, per_file = 32, 40, 10
    basis = rng.normal(size=(2, dim))
    plane = (rng.uniform(-1, 1, size=(files * per_file, 2)) @ basis).tolist()

    def enter_file(store, f):
        # Odd files in one batch, even ones node by node.
        records = [
            node(f"f{f}:{j}", source_file=f"f{f}.py", embedding=plane[f * per_file + j])
            for j in range(per_file)
        ]
        if f % 2:
            store.upsert_nodes(records)
        else:
            for record in records:
                store.upsert_node(record)

    path = tmp_path / "kb"
    store = new_store(dim=dim, path=path)
    moving = rng.normal(size=dim).tolist()
    store.upsert_node(node("moving", source_file="moving.py", embedding=moving))
    for f in range(files):
        enter_file(store, f)
    for _ in range(8):
        moving = (rng.normal(size=2) @ basis + 0.05 * rng.normal(size=dim)).tolist()
        store.upsert_node(node("moving", source_file="moving.py", embedding=moving))
        commit(store)
        before = (path / "vectors.usearch").read_bytes()
        for f in range(files):
            store.delete_nodes_for_file(f"f{f}.py")
            enter_file(store, f)
        for f in range(0, files, 3):
            enter_file(store, f)  # upserted again without a deletion
        commit(store)
        assert (path / "vectors.usearch").read_bytes() == before
        assert store.vector_search(moving, 10)[0][0] == "moving"
    fresh = new_store(dim=dim)
    fresh.upsert_node(node("moving", embedding=moving))
    for f in range(files):
        enter_file(fresh, f)
    assert fresh.vector_search(moving, 10)[0][0] == "moving"


def build_code_store(store, files, rng, dim):
    """A store shaped like an indexed code base: per file 10 nodes and about
    25 edges, some across files and to shared tag nodes."""
    for t in range(8):
        store.upsert_node(
            node(f"tag{t}", type=_ostrel.NODE_TYPE_TAG, embedding=rng.normal(size=dim).tolist())
        )
    for f in range(files):
        file_nodes(store, f, rng, dim)
    for f in range(files):
        file_edges(store, f, files)


def file_nodes(store, f, rng, dim):
    # One node per file carries an embedding: an HNSW insertion slows down as
    # the index outgrows the processor caches, which is the library's cost and
    # measured by the benchmark, not a cost of the store's own bookkeeping.
    for j in range(10):
        embedding = rng.normal(size=dim).tolist() if j == 0 else []
        store.upsert_node(
            node(f"f{f}:{j}", type=_ostrel.NODE_TYPE_CONTENT, source_file=f"src/f{f}.py", embedding=embedding)
        )


def file_edges(store, f, files):
    path = f"src/f{f}.py"
    for j in range(9):
        store.upsert_edge(f"f{f}:{j}", f"f{f}:{j + 1}", _ostrel.EDGE_TYPE_CUE_OF, path, "sha", f)
    for j in range(10):
        store.upsert_edge(f"f{f}:{j}", f"tag{(f + j) % 8}", _ostrel.EDGE_TYPE_TAGGED_WITH, path, "sha", f)
    for j in range(6):
        other = (f * 7 + j + 1) % files
        store.upsert_edge(f"f{f}:{j}", f"f{other}:{j}", _ostrel.EDGE_TYPE_PART_OF_TOPIC, path, "sha", f)
    store.record_indexed_file(path, f"sha{f}", f)


def time_reindex(store, files, rng, dim, count):
    """CPU seconds of this thread (where the store works) to re-index `count`
    files as the indexer does, commit excluded."""
    chosen = rng.choice(files, count, replace=False)
    start = time.thread_time()
    for f in chosen:
        path = f"src/f{f}.py"
        assert store.indexed_file_sha(path) is not None
        store.delete_nodes_for_file(path)
        file_nodes(store, int(f), rng, dim)
        file_edges(store, int(f), files)
        store.neighbors(f"f{f}:0", OUT)
    store.vector_search(rng.normal(size=dim).tolist(), 10, _ostrel.NODE_TYPE_CONTENT)
    return time.thread_time() - start


def test_reindex_cost_does_not_grow_with_the_store(new_store):
    """Re-indexing the same number of files in a store 16 times larger takes
    less than 4 times as long (best of several runs; a run takes well over
    50 ms)."""
    rng = np.random.default_rng(3)
    dim, per_run = 8, 200
    small, large = new_store(dim=dim), new_store(dim=dim)
    build_code_store(small, 250, rng, dim)
    build_code_store(large, 4000, rng, dim)
    small_times, large_times = [], []
    for _ in range(5):  # interleaved, so that a busy spell weighs on both
        small_times.append(time_reindex(small, 250, rng, dim, per_run))
        large_times.append(time_reindex(large, 4000, rng, dim, per_run))
    ratio = min(large_times) / min(small_times)
    assert ratio < 4, f"re-indexing in a 16x larger store took {ratio:.1f}x as long"
