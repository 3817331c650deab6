"""NodeData: defaults and the conversion rules of its properties."""

import pytest

import _ostrel
from support import FIELDS, names_of_kind, record

BYTE_FIELDS = names_of_kind("u8")
INT64_FIELDS = names_of_kind("i64")
STRING_FIELDS = names_of_kind("str")


def test_defaults():
    # Zero or empty, but for two fields whose default is a named constant.
    expected = {f.name: f.type() for f in FIELDS}
    expected["category"] = _ostrel.TAG_CATEGORY_LANGUAGE
    expected["memory_layer"] = _ostrel.MEMORY_LAYER_SEMANTIC
    assert record(_ostrel.NodeData()) == expected


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        _ostrel.NodeData("id")
    with pytest.raises(TypeError):
        _ostrel.NodeData(label="x")
    assert _ostrel.NodeData(id="x").id == "x"


@pytest.mark.parametrize("field", BYTE_FIELDS)
@pytest.mark.parametrize(
    "value,expected",
    [
        (0, 0),
        (255, 255),
        (200, 200),  # no enumeration is range-checked: any byte is kept
        (True, 1),
        ("7", 7),
        (256, OverflowError),  # never cut to its low byte
        (-1, OverflowError),
        (2**31, OverflowError),
        (-(2**63), OverflowError),
        (2**63, TypeError),  # beyond a 64-bit integer: not converted at all
        (3.0, TypeError),
        (None, TypeError),
        ("x", TypeError),
    ],
    ids=repr,
)
def test_byte_field_keeps_a_byte_and_refuses_anything_else(field, value, expected):
    node = _ostrel.NodeData()
    setattr(node, field, 9)
    if isinstance(expected, int):
        setattr(node, field, value)
        assert getattr(node, field) == expected
        return
    with pytest.raises(expected) as info:
        setattr(node, field, value)
    assert type(info.value) is expected
    if expected is OverflowError:
        assert str(info.value) == f"NodeData.{field} must be in 0..255, got {value}"
    assert getattr(node, field) == 9


@pytest.mark.parametrize("field", INT64_FIELDS)
def test_int64_limits(field):
    node = _ostrel.NodeData()
    for value in (2**63 - 1, -(2**63), 1_700_000_000_123):
        setattr(node, field, value)
        assert getattr(node, field) == value
    for bad in (2**63, -(2**63) - 1, 1.5):
        with pytest.raises(TypeError):
            setattr(node, field, bad)
        assert getattr(node, field) == 1_700_000_000_123


@pytest.mark.parametrize("field", STRING_FIELDS)
def test_string_fields_round_trip_and_refuse_non_str(field):
    node = _ostrel.NodeData()
    value = "caf\u00e9 \u2014 \U0001f600\x00end"
    setattr(node, field, value)
    assert getattr(node, field) == value
    for bad in (b"bytes", 1, None, "\udc80"):
        with pytest.raises(TypeError):
            setattr(node, field, bad)
        assert getattr(node, field) == value


def test_embedding_getter_returns_a_fresh_list():
    node = _ostrel.NodeData()
    node.embedding = [1.0, 2.0]
    got = node.embedding
    got.append(3.0)
    got[0] = 9.0
    assert node.embedding == [1.0, 2.0]
    assert node.embedding is not node.embedding


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "value,stored",
    [
        ((1, 2.5), [1.0, 2.5]),
        (range(3), [0.0, 1.0, 2.0]),
        ([0.1], [0.1]),  # kept as a 64-bit double, not narrowed
        ([1e300, -1e-300], [1e300, -1e-300]),
        ([], []),
        ([Index(), 1, 2.5, True], [3.0, 1.0, 2.5, 1.0]),  # anything with __index__
    ],
    ids=["tuple", "range", "double", "extremes", "empty", "index-objects"],
)
def test_embedding_accepts_sequences(value, stored):
    node = _ostrel.NodeData()
    node.embedding = value
    got = node.embedding
    assert got == stored and all(type(x) is float for x in got)


@pytest.mark.parametrize(
    "value",
    [
        "1.0",
        b"\x01\x02",
        (x for x in [1.0, 2.0]),
        iter([1.0]),
        [1.0, "2"],
        [1.0, None],
        5,
        None,
    ],
    ids=["str", "bytes", "generator", "iterator", "str-element", "none-element", "int", "none"],
)
def test_embedding_refuses_and_keeps_old_value(value):
    node = _ostrel.NodeData()
    node.embedding = [4.0, 5.0]
    with pytest.raises(TypeError):
        node.embedding = value
    assert node.embedding == [4.0, 5.0]


def test_fields_are_independent():
    node = _ostrel.NodeData()
    for i, name in enumerate(STRING_FIELDS):
        setattr(node, name, f"v{i}")
    for i, name in enumerate(BYTE_FIELDS):
        setattr(node, name, 10 + i)
    node.indexed_at, node.deleted_at = -5, 6
    node.embedding = [0.5]
    assert [getattr(node, n) for n in STRING_FIELDS] == [f"v{i}" for i in range(len(STRING_FIELDS))]
    assert [getattr(node, n) for n in BYTE_FIELDS] == list(range(10, 10 + len(BYTE_FIELDS)))
    assert (node.indexed_at, node.deleted_at, node.embedding) == (-5, 6, [0.5])
