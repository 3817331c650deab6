"""Arrays in and out: a 1-D float32 or float64 buffer (numpy arrays, array.array,
memoryview) is taken as an embedding or a query without a Python float per
component, with the same checks and the same stored bits as the list of its
values; embeddings are read back as float32 buffers without Python floats."""

import array
import math
import struct

import pytest

import _ostrel
from support import commit, node

np = pytest.importorskip("numpy")

DIM = 6
VALUES = [0.1, -1.5, 2.0**-130, 12345.678, -0.0, 1 / 3]  # exact and inexact as floats


def bits(values):
    return [struct.pack("<d", v) for v in values]


class NoSequence(np.ndarray):
    """An array whose elements cannot be reached one by one from Python: taking
    it component by component fails the test."""

    def __iter__(self):
        raise AssertionError("iterated element by element")

    def __getitem__(self, key):
        raise AssertionError("indexed element by element")

    def __len__(self):
        raise AssertionError("asked its length as a sequence")


def strided(values, dtype):
    # Every other element of a longer array: not contiguous.
    wide = np.zeros(2 * len(values), dtype)
    wide[::2] = values
    return wide[::2]


# (case, the buffer, the list it stands for)
BUFFERS = [
    ("float64", lambda: np.array(VALUES, np.float64), VALUES),
    ("float32", lambda: np.array(VALUES, np.float32), [float(x) for x in np.array(VALUES, np.float32)]),
    ("float64 strided", lambda: strided(VALUES, np.float64), VALUES),
    (
        "float32 reversed",
        lambda: np.array(VALUES[::-1], np.float32)[::-1],
        [float(x) for x in np.float32(VALUES)],
    ),
    ("row of a matrix", lambda: np.array([VALUES, VALUES[::-1]], np.float64)[1], VALUES[::-1]),
    ("without sequence access", lambda: np.array(VALUES, np.float64).view(NoSequence), VALUES),
    ("array.array d", lambda: array.array("d", VALUES), VALUES),
    ("array.array f", lambda: array.array("f", VALUES), list(array.array("f", VALUES))),
    (
        "memoryview f",
        lambda: memoryview(array.array("f", VALUES).tobytes()).cast("f"),
        list(array.array("f", VALUES)),
    ),
    # Other element types keep the per-element path they always had.
    ("float16", lambda: np.array(VALUES, np.float16), [float(x) for x in np.array(VALUES, np.float16)]),
    ("big-endian float64", lambda: np.array(VALUES, ">f8"), VALUES),
    ("int64", lambda: np.arange(DIM, dtype=np.int64), [float(i) for i in range(DIM)]),
]


@pytest.mark.parametrize("make, values", [b[1:] for b in BUFFERS], ids=[b[0] for b in BUFFERS])
def test_a_buffer_stores_the_bits_of_its_list(tmp_path, make, values):
    stores = {}
    for name, embedding in (("list", values), ("buffer", make())):
        store = stores[name] = _ostrel.Store(str(tmp_path / name), DIM, "m")
        store.upsert_node(node("set", embedding=embedding))
        n = node("built")
        n.embedding = embedding
        store.upsert_node(n)
        store.upsert_node(_ostrel.NodeData(id="keyword", embedding=embedding))
    for node_id in ("set", "built", "keyword"):
        assert bits(stores["buffer"].get_node(node_id).embedding) == bits(values)
    assert stores["buffer"].vector_search(make(), 3) == stores["list"].vector_search(values, 3)
    # The snapshot files are the same bytes.
    for store in stores.values():
        commit(store)
    for name in ("graph.fb", "vectors.usearch"):
        assert (tmp_path / "buffer" / name).read_bytes() == (tmp_path / "list" / name).read_bytes()


@pytest.fixture
def store6(tmp_path):
    return _ostrel.Store(str(tmp_path / "s"), DIM, "m")


# (case, embedding, exception, message pattern): the refusals of a list hold
# for the buffer of the same values.
REFUSED = [
    ("wrong length", np.ones(DIM + 1, np.float32), RuntimeError, "has 7 components"),
    ("nan", np.array([math.nan] + [1.0] * (DIM - 1), np.float32), RuntimeError, "not a finite"),
    ("beyond float32", np.array([1e300] + [1.0] * (DIM - 1)), RuntimeError, "not a finite"),
    ("two dimensions", np.ones((1, DIM), np.float32), TypeError, ""),
    ("bytes", b"\x00" * (4 * DIM), TypeError, ""),
]


@pytest.mark.parametrize("embedding, exc, match", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_buffer_is_refused_where_its_list_is(store6, embedding, exc, match):
    store = store6
    store.upsert_node(node("a", embedding=[1.0] * DIM))
    with pytest.raises(exc, match=match):
        store.upsert_node(node("a", embedding=embedding))
    if getattr(embedding, "ndim", 1) == 2:
        # A matrix is many queries to vector_search (tests/test_batches.py).
        assert store.vector_search(embedding, 1) == [store.vector_search(embedding[0], 1)]
    else:
        with pytest.raises(exc, match=match):
            store.vector_search(embedding, 1)
    assert store.get_node("a").embedding == [1.0] * DIM


def test_embeddings_read_back_as_float32_buffers(store6):
    store = store6
    store.upsert_node(node("a", embedding=VALUES))
    store.upsert_node(node("b", embedding=[float(i) for i in range(DIM)]))
    store.upsert_node(node("none"))
    floats = array.array("f", VALUES)  # the 32-bit floats the index holds

    one = store.get_node("a").embedding_array()
    assert (type(one), one.format, one.shape, one.readonly) == (memoryview, "f", (DIM,), True)
    assert one.tobytes() == floats.tobytes()
    assert np.asarray(one).dtype == np.float32
    assert node("empty").embedding_array().shape == (0,)

    rows = store.get_embeddings(["b", "a", "b"])
    assert (rows.format, rows.shape, rows.readonly) == ("f", (3, DIM), True)
    assert (
        rows.tobytes()
        == array.array("f", range(DIM)).tobytes() + floats.tobytes() + array.array("f", range(DIM)).tobytes()
    )
    assert np.asarray(rows)[1].tobytes() == floats.tobytes()
    assert store.get_embeddings([]).nbytes == 0  # no ids: an empty view
    for missing in ("none", "unknown"):
        with pytest.raises(KeyError, match=missing):
            store.get_embeddings(["a", missing])
