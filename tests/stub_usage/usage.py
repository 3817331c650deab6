"""A user's program, type-checked against the installed stub of _ostrel, with
and without numpy installed (it uses the standard library's buffers only).

Each line that must be reported ends in a `planted:` comment naming mypy's
error code (pyright must report the same lines, but for those marked "mypy
only"); every other line is correct use and must pass mypy --strict and pyright.
"""

import array
import copy
import pickle

import _ostrel
from _ostrel import NodeData, Store

# ---------------------------------------------------------------- correct use

store: Store = _ostrel.Store("/tmp/never-written", 4, "model")
store.initialize()
node = NodeData()
node.id = "a"
node.type = _ostrel.NODE_TYPE_CONTENT
node.embedding = [1.0, 0.0, 0.0, 0.0]
store.upsert_node(node)
store.upsert_edge("a", "a", _ostrel.EDGE_TYPE_CUE_OF, "f.py", "sha", 0)
found: NodeData | None = store.get_node("a")
if found is not None:
    text: str = found.text
    vector: list[float] = found.embedding
linked: list[NodeData] = store.neighbors("a", _ostrel.DIRECTION_OUTGOING)
linked = store.neighbors("a", _ostrel.DIRECTION_INCOMING, None)
hits: list[tuple[str, float]] = store.vector_search((1, 0, 0, 0), 3, _ostrel.NODE_TYPE_CUE)
best_id, best_score = hits[0]
score: float = best_score + 1.0
store.record_indexed_file("f.py", "sha", 1)
sha: str | None = store.indexed_file_sha("f.py")
rows: list[tuple[str, str, int]] = store.list_indexed_files()
count: int = store.node_count() + store.node_count(_ostrel.NODE_TYPE_TAG) + store.edge_count(0)
ids: list[str] = store.list_node_ids(_ostrel.NODE_TYPE_CUE, source_file="f.py")
source_id, target_id, edge_type, edge_file, edge_sha, edge_at = store.list_edges(
    "a", _ostrel.DIRECTION_OUTGOING
)[0]
store.upsert_edge(source_id, target_id, edge_type, edge_file, edge_sha, edge_at + 1)
dim: int = store.embedding_dim() + _ostrel.INVALID_NODE
model: str = store.embedding_model()
floats = array.array("f", [1.0, 0.0, 0.0, 0.0])
node.embedding = floats
node.embedding = memoryview(floats)
keyword = NodeData(id="k", type=_ostrel.NODE_TYPE_TAG, embedding=floats, text="t", indexed_at=5)
store.upsert_node(keyword)
hits = store.vector_search(floats, 3)
hits = store.vector_search(array.array("d", [0.0, 1.0, 0.0, 0.0]), 3, None)
store.upsert_nodes([node, keyword])
many: list[list[tuple[str, float]]] = store.vector_search([[1.0, 0.0, 0.0, 0.0], floats], 2)
row: memoryview = keyword.embedding_array()
matrix: memoryview = store.get_embeddings(["a", "k"])
equal: bool = keyword == copy.deepcopy(keyword) and keyword != copy.copy(node)
shown: str = repr(keyword)
restored: NodeData = pickle.loads(pickle.dumps(keyword))
version: str = _ostrel.__version__
with _ostrel.Store("/tmp/never-written", 4, "model") as scoped:
    scoped.upsert_node(keyword)
    scoped_hits: list[tuple[str, float]] = scoped.vector_search(floats, 1)
store.begin_transaction()
try:
    store.commit()
except _ostrel.ConflictError as conflict:
    reason: str = str(conflict)
except (_ostrel.CorruptionError, _ostrel.StoreIOError, _ostrel.UsageError):
    store.rollback()
except _ostrel.LimitError as limit:
    too_large: ValueError = limit
except _ostrel.StoreError as failure:
    refused: RuntimeError = failure
store.delete_node("a")
store.delete_nodes_for_file("f.py")
store.close()

# ---------------------------------------------------------------- planted errors

_ostrel.NODE_TYPE_CUE = 5  # planted: misc (mypy only)
store.embedding_dim + 1  # planted: operator
missing: NodeData = store.get_node("a")  # planted: assignment
node.id = 3  # planted: assignment
store.vector_search(["x", "y"], 3)  # planted: list-item
store.neighbors("a")  # planted: call-arg
store.upsert_edge("a", "b", 0, "f.py", "sha")  # planted: call-arg
_ostrel.Store("/tmp/never-written", 4)  # planted: call-arg
best_id.bit_length()  # planted: attr-defined
store.upsert_node(None)  # planted: arg-type
store.upsert_nodes(node)  # planted: arg-type
store.no_such_method()  # planted: attr-defined
wrong: list[str] = store.list_indexed_files()  # planted: assignment
store.list_node_ids(source_file=3)  # planted: arg-type
NodeData(id=3)  # planted: arg-type
NodeData(identifier="a")  # planted: call-arg
row + keyword.embedding  # planted: operator
edge_file.bit_length()  # planted: attr-defined
damaged: _ostrel.CorruptionError = _ostrel.StoreError("x")  # planted: assignment
limited: _ostrel.LimitError = _ostrel.UsageError("y")  # planted: assignment
