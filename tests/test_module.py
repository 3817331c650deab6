"""The module object: docstring, constants, classes, signatures, argument
conversion and the translation of native errors."""

import importlib

import pytest

import _ostrel
from support import CONSTANTS, FIELD_NAMES, FIELDS, GETTER_TYPES, STORE_SIGNATURES, node


def first_line(obj):
    return obj.__doc__.splitlines()[0]


def test_module_docstring_is_exact():
    assert _ostrel.__doc__ == ("libostrel Python bindings \u2014 implementation detail of NativeGraphStore.")
    assert "\u2014".encode("utf-8") == b"\xe2\x80\x94"


def test_constants_values_and_order():
    names = [n for n in vars(_ostrel) if not n.startswith("__")]
    assert names == [n for n, _ in CONSTANTS] + ["INVALID_NODE", "NodeData", "Store"]
    for name, value in CONSTANTS:
        attr = getattr(_ostrel, name)
        assert type(attr) is int and attr == value, name


def test_invalid_node_is_unsigned_all_ones():
    assert _ostrel.INVALID_NODE == 4294967295 == 2**32 - 1
    assert type(_ostrel.INVALID_NODE) is int


def test_reimport_returns_the_same_module():
    assert importlib.import_module("_ostrel") is _ostrel


def test_no_module_level_functions_and_no_class_docstrings():
    assert not [n for n, v in vars(_ostrel).items() if callable(v) and not isinstance(v, type)]
    assert _ostrel.NodeData.__doc__ is None
    assert _ostrel.Store.__doc__ is None


def test_store_methods_are_registered_in_table_order():
    registered = [n for n in vars(_ostrel.Store) if n not in ("__new__", "__doc__", "__module__")]
    assert registered == [n for n, _ in STORE_SIGNATURES]


@pytest.mark.parametrize("name,signature", STORE_SIGNATURES, ids=[n for n, _ in STORE_SIGNATURES])
def test_store_method_signature(name, signature):
    assert first_line(getattr(_ostrel.Store, name)) == signature


def test_node_data_properties_in_field_order_with_signatures():
    props = [n for n, v in vars(_ostrel.NodeData).items() if isinstance(v, property)]
    assert props == FIELD_NAMES
    assert first_line(_ostrel.NodeData.__init__) == "__init__(self) -> None"
    for f in FIELDS:
        prop = vars(_ostrel.NodeData)[f.name]
        kind_get = GETTER_TYPES[f.type]
        kind_set = "collections.abc.Sequence[float]" if f.type is list else kind_get
        assert first_line(prop.fget) == f"(self) -> {kind_get}", f.name
        assert first_line(prop.fset) == f"(self, arg: {kind_set}, /) -> None", f.name


def test_no_arbitrary_attributes_on_either_class(store):
    with pytest.raises(AttributeError):
        store.extra = 1
    with pytest.raises(AttributeError):
        _ostrel.NodeData().extra = 1


def test_embedding_dim_and_model_are_methods(tmp_path):
    s = _ostrel.Store(str(tmp_path / "s"), 12, "model-x")
    assert callable(s.embedding_dim) and not isinstance(s.embedding_dim, int)
    assert s.embedding_dim() == 12
    assert s.embedding_model() == "model-x"


def test_constructor_by_keyword(tmp_path):
    s = _ostrel.Store(embedding_model="m", path=str(tmp_path / "s"), embedding_dim=3)
    assert (s.embedding_dim(), s.embedding_model()) == (3, "m")


@pytest.mark.parametrize("dim", [-1, 2**64, 4.0, None, [4]], ids=repr)
def test_constructor_refuses_dimension(tmp_path, dim):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _ostrel.Store(str(tmp_path / "s"), dim, "m")


@pytest.mark.parametrize("dim,expected", [("4", 4), (True, 1), (0, 0)], ids=repr)
def test_constructor_converts_dimension(tmp_path, dim, expected):
    assert _ostrel.Store(str(tmp_path / "s"), dim, "m").embedding_dim() == expected


def test_constructor_refuses_non_str_path_and_unencodable_str(tmp_path):
    with pytest.raises(TypeError):
        _ostrel.Store(tmp_path / "s", 4, "m")  # a Path object is not a str
    with pytest.raises(TypeError):
        _ostrel.Store(str(tmp_path / "s"), 4, "\udc80")


def test_upsert_node_refuses_none_and_other_types(store):
    for bad in (None, "a", object()):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            store.upsert_node(bad)


def test_node_data_subclass_instance_accepted(store):
    class Sub(_ostrel.NodeData):
        pass

    node = Sub()
    node.id = "s"
    store.upsert_node(node)
    got = store.get_node("s")
    assert type(got) is _ostrel.NodeData and got.id == "s"


def test_methods_accept_keywords(store):
    store.upsert_node(node=node("a"))
    store.upsert_node(node("b"))
    store.upsert_edge(source_id="a", target_id="b", edge_type=1, source_file="f", git_sha="g", indexed_at=5)
    assert [n.id for n in store.neighbors(node_id="a", direction=0, edge_type=1)] == ["b"]
    assert store.get_node(node_id="b").id == "b"
    assert store.vector_search(embedding=[1.0, 0, 0, 0], k=3, node_type=None) == []


def test_int_arguments_range_and_implicit_conversion(store):
    store.upsert_node(node("a"))
    store.upsert_node(node("b"))

    class Index:
        def __index__(self):
            return 1

    store.upsert_edge("a", "b", Index(), "f", "g", "7")  # __index__ and a numeric string
    assert [n.id for n in store.neighbors("a", 0, 1)] == ["b"]
    refused = [
        ("a", "b", 2**31, "f", "g", 0),  # edge_type beyond signed 32 bits
        ("a", "b", -(2**31) - 1, "f", "g", 0),
        ("a", "b", 1.0, "f", "g", 0),  # floats are never integers
        ("a", "b", 1, "f", "g", 2**63),  # indexed_at beyond signed 64 bits
        ("a", "b", 1, "f", None, 0),
    ]
    for args in refused:
        with pytest.raises(TypeError):
            store.upsert_edge(*args)
    with pytest.raises(TypeError):
        store.vector_search([1.0] * 4, -1)
    with pytest.raises(TypeError):
        store.vector_search([1.0] * 4, 2**64)
    with pytest.raises(TypeError):
        store.vector_search([1.0] * 4, 1, 2**31)
    with pytest.raises(TypeError):
        store.neighbors("a", 2**31)
    # a refused call stored nothing: still the one edge
    assert [n.id for n in store.neighbors("a", 0)] == ["b"]


def test_optional_arguments_default_to_none(store):
    store.upsert_node(node("a"))
    store.upsert_node(node("b"))
    store.upsert_edge("a", "b", 3, "f", "g", 0)
    assert [n.id for n in store.neighbors("a", 0)] == ["b"]
    assert [n.id for n in store.neighbors("a", 0, None)] == ["b"]
    assert store.neighbors("a", 0, 0) == []


def test_vector_search_embedding_conversion(store):
    store.upsert_node(node("a", embedding=[1.0, 0.0, 0.0, 0.0]))
    hits = store.vector_search((1, 0, 0, 0), 1)  # tuple of ints
    assert type(hits) is list and len(hits) == 1
    assert type(hits[0]) is tuple and hits[0][0] == "a"
    assert type(hits[0][1]) is float and hits[0][1] == pytest.approx(1.0, abs=1e-6)
    assert store.vector_search(range(1, 5), 1)[0][0] == "a"
    for bad in ("abcd", b"abcd", iter([1.0, 0.0, 0.0, 0.0]), [1.0, "x", 0.0, 0.0]):
        with pytest.raises(TypeError):
            store.vector_search(bad, 1)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda s: s.commit(), "no open transaction"),
        (lambda s: s.rollback(), "no open transaction"),
        (
            lambda s: s.upsert_edge("x", "y", 0, "f", "g", 0),
            "upsert_edge: source or target node not found: x -> y",
        ),
    ],
    ids=["commit", "rollback", "upsert_edge"],
)
def test_native_errors_reach_python_as_runtime_error(store, call, message):
    with pytest.raises(RuntimeError) as info:
        call(store)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


def test_second_begin_transaction_message(store):
    store.begin_transaction()
    with pytest.raises(RuntimeError) as info:
        store.begin_transaction()
    assert str(info.value) == "transaction already open"
