"""The module object: docstring, constants, classes, signatures, keywords and
defaults of the arguments. How each argument is converted or refused, and the
native errors' messages, are in test_hostile_calls.py."""

import re

import pytest

import _ostrel
from support import CONSTANTS, FIELD_NAMES, FIELDS, GETTER_TYPES, STORE_SIGNATURES, TESTS, node

# How each field is typed as an argument, and its default, in field order.
INIT_TYPES = {str: "str", int: "int", list: "collections.abc.Sequence[float] | collections.abc.Buffer"}
DEFAULTS = [(f, getattr(_ostrel.NodeData(), f.name)) for f in FIELDS]
# The error classes by kind, each a StoreError and so a RuntimeError.
ERROR_CLASSES = ["StoreError", "CorruptionError", "StoreIOError", "ConflictError", "UsageError", "LimitError"]
PROJECT_VERSION = re.search(r'\nversion = "([^"]+)"', (TESTS.parent / "pyproject.toml").read_text()).group(1)


def first_line(obj):
    return obj.__doc__.splitlines()[0]


def test_module_docstring_is_exact():
    assert _ostrel.__doc__ == ("libostrel Python bindings \u2014 implementation detail of NativeGraphStore.")


def test_constants_values_and_order():
    names = [n for n in vars(_ostrel) if not n.startswith("__")]
    assert names == [n for n, _ in CONSTANTS] + [
        "INVALID_NODE",
        "NodeData",
        "Store",
        *ERROR_CLASSES,
    ]
    for name, value in CONSTANTS:
        attr = getattr(_ostrel, name)
        assert type(attr) is int and attr == value, name


def test_error_classes_are_runtime_errors():
    for name in ERROR_CLASSES:
        cls = getattr(_ostrel, name)
        assert issubclass(cls, _ostrel.StoreError) and issubclass(cls, RuntimeError), name
        assert cls.__module__ == "_ostrel" and cls.__doc__, name
    # A size limit was a ValueError before it had a kind: it still is.
    assert issubclass(_ostrel.LimitError, ValueError)
    assert not issubclass(_ostrel.UsageError, ValueError)


def test_invalid_node_is_unsigned_all_ones():
    assert _ostrel.INVALID_NODE == 2**32 - 1
    assert type(_ostrel.INVALID_NODE) is int


def test_no_module_level_functions_and_documented_classes():
    assert not [n for n, v in vars(_ostrel).items() if callable(v) and not isinstance(v, type)]
    assert _ostrel.NodeData.__doc__.startswith("One node's record")
    assert _ostrel.Store.__doc__.startswith("A graph store")


def test_version_and_public_names():
    assert _ostrel.__version__ == PROJECT_VERSION
    assert _ostrel.__all__ == [n for n, _ in CONSTANTS] + [
        "INVALID_NODE",
        "NodeData",
        "Store",
        *ERROR_CLASSES,
    ]


def test_store_methods_are_registered_in_table_order():
    # (__annotations__ is made by Python on its first reading, by any tool.)
    ignored = ("__new__", "__doc__", "__module__", "__annotations__")
    registered = [n for n in vars(_ostrel.Store) if n not in ignored]
    assert registered == [n for n, _ in STORE_SIGNATURES]


@pytest.mark.parametrize("name,signature", STORE_SIGNATURES, ids=[n for n, _ in STORE_SIGNATURES])
def test_store_method_signature(name, signature):
    assert first_line(getattr(_ostrel.Store, name)) == signature


def test_node_data_properties_in_field_order_with_signatures():
    props = [n for n, v in vars(_ostrel.NodeData).items() if isinstance(v, property)]
    assert props == FIELD_NAMES
    keywords = ", ".join(f"{f.name}: {INIT_TYPES[f.type]} = {default!r}" for f, default in DEFAULTS)
    assert first_line(_ostrel.NodeData.__init__) == f"__init__(self, *, {keywords}) -> None"
    for f in FIELDS:
        prop = vars(_ostrel.NodeData)[f.name]
        kind_get = GETTER_TYPES[f.type]
        kind_set = INIT_TYPES[f.type]
        assert first_line(prop.fget) == f"(self) -> {kind_get}", f.name
        assert first_line(prop.fset) == f"(self, arg: {kind_set}, /) -> None", f.name


@pytest.mark.parametrize(
    "make, names",
    [
        (lambda tmp: _ostrel.NodeData(), ["label", "Id", "extra"]),  # names are exact
        (lambda tmp: _ostrel.Store(str(tmp / "s"), 4, "m"), ["extra", "Commit"]),
    ],
    ids=["NodeData", "Store"],
)
def test_no_arbitrary_attributes(tmp_path, make, names):
    obj = make(tmp_path)
    for name in names:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
    assert not hasattr(obj, "__dict__")


def test_constructor_by_keyword(tmp_path):
    s = _ostrel.Store(embedding_model="m", path=str(tmp_path / "s"), embedding_dim=3)
    assert (s.embedding_dim(), s.embedding_model()) == (3, "m")


def test_methods_accept_keywords(store):
    store.upsert_node(node=node("a"))
    store.upsert_node(node("b"))
    store.upsert_edge(source_id="a", target_id="b", edge_type=1, source_file="f", git_sha="g", indexed_at=5)
    assert [n.id for n in store.neighbors(node_id="a", direction=0, edge_type=1)] == ["b"]
    assert store.get_node(node_id="b").id == "b"
    assert store.vector_search(embedding=[1.0, 0, 0, 0], k=3, node_type=None) == []


def test_optional_arguments_default_to_none(store):
    store.upsert_node(node("a"))
    store.upsert_node(node("b"))
    store.upsert_edge("a", "b", 3, "f", "g", 0)
    assert [n.id for n in store.neighbors("a", 0)] == ["b"]
    assert [n.id for n in store.neighbors("a", 0, None)] == ["b"]
    assert store.neighbors("a", 0, 0) == []
