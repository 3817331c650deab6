"""A user's program with numpy arrays, type-checked against the installed stub
of _ostrel with numpy installed: arrays go in where lists of floats do, and
the float32 buffers that come out become arrays.

Each line that must be reported ends in a `planted:` comment naming mypy's
error code; every other line is correct use and must pass --strict.
"""

import numpy as np
import numpy.typing as npt

from _ostrel import NodeData, Store

store = Store("/tmp/never-written", 4, "model")
vectors: npt.NDArray[np.float32] = np.eye(4, dtype=np.float32)
store.upsert_node(NodeData(id="a", embedding=vectors[0]))
node = NodeData(id="b")
node.embedding = vectors[1].astype(np.float64)
store.upsert_node(node)
hits: list[tuple[str, float]] = store.vector_search(vectors[0], 2)
hits = store.vector_search(vectors[:, 1], 2, None)
back: npt.NDArray[np.float32] = np.asarray(store.get_embeddings(["a", "b"]), dtype=np.float32)
one: npt.NDArray[np.float32] = np.frombuffer(node.embedding_array(), dtype=np.float32)
total: float = float(back.sum() + one.sum())

store.vector_search(vectors[0], "2")  # planted: call-overload
store.get_embeddings(vectors)  # planted: arg-type
wrong: npt.NDArray[np.float32] = store.get_embeddings(["a"])  # planted: assignment
