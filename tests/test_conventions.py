"""What a Python user expects of the classes: NodeData built by keyword, equal
by value, shown by repr, copied and pickled with every field; Store as a
context manager; the module's version."""

import copy
import pickle

import pytest

import _ostrel
from support import FIELDS, commit, full_node, node, record


class Node(_ostrel.NodeData):
    """A caller's subclass, which copies and pickles keep."""


def test_keyword_construction_sets_what_the_setters_set():
    for values in ("sample", "other"):
        by_keyword = _ostrel.NodeData(id="n", **{f.name: getattr(f, values) for f in FIELDS[1:]})
        assert record(by_keyword) == record(full_node("n", values))
    # A value a field refuses is refused by the constructor alike.
    with pytest.raises(OverflowError, match="^NodeData.kind must be in 0..255, got 256$"):
        _ostrel.NodeData(kind=256)
    with pytest.raises(TypeError):
        _ostrel.NodeData(text=b"bytes")
    with pytest.raises(TypeError):
        _ostrel.NodeData(embedding="1.0")


@pytest.mark.parametrize("field", FIELDS, ids=[f.name for f in FIELDS])
def test_equality_is_every_field(field):
    a, b = full_node("n"), full_node("n")
    assert a == b and not (a != b)
    setattr(b, field.name, field.other)
    assert a != b and not (a == b)
    assert a != "n" and a != None  # noqa: E711 - comparing with other types
    with pytest.raises(TypeError):
        hash(a)  # a mutable value: equal records may differ later


@pytest.mark.parametrize(
    "made",
    [
        lambda: _ostrel.NodeData(),
        lambda: node("a", type=2, text="t"),
        lambda: full_node("id-\x00-\u00e9"),
        lambda: full_node("n", "other"),
    ],
    ids=["default", "few fields", "sample values", "other values"],
)
def test_repr_shows_the_fields_that_differ_and_builds_an_equal_record(made):
    n = made()
    shown = repr(n)
    assert shown.startswith("NodeData(") and shown.endswith(")")
    assert eval(shown, {"NodeData": _ostrel.NodeData}) == n
    changed = [f.name for f in FIELDS if getattr(n, f.name) != getattr(_ostrel.NodeData(), f.name)]
    assert [part.split("=")[0] for part in shown[len("NodeData(") : -1].split(", ") if "=" in part][
        : len(changed)
    ] == changed


COPIES = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    **{f"pickle protocol {p}": (lambda n, p=p: pickle.loads(pickle.dumps(n, p))) for p in range(2, 6)},
}


@pytest.mark.parametrize("how", list(COPIES), ids=list(COPIES))
@pytest.mark.parametrize("cls", [_ostrel.NodeData, Node], ids=["NodeData", "subclass"])
def test_copies_carry_every_field_and_stay_apart(how, cls):
    original = node("n", cls=cls, **{f.name: f.sample for f in FIELDS[1:]})
    made = COPIES[how](original)
    assert type(made) is cls and made is not original
    assert made == original and record(made) == record(original)
    made.text, made.embedding = "changed", [9.0]
    assert original.text == dict((f.name, f.sample) for f in FIELDS)["text"]
    assert original.embedding == dict((f.name, f.sample) for f in FIELDS)["embedding"]


def test_a_state_from_elsewhere_is_checked():
    blank = _ostrel.NodeData.__new__(_ostrel.NodeData)
    with pytest.raises(ValueError, match="NodeData has no field colour"):
        blank.__setstate__({"id": "a", "colour": "red"})
    blank = _ostrel.NodeData.__new__(_ostrel.NodeData)
    with pytest.raises(OverflowError):
        blank.__setstate__({"type": 300})
    blank = _ostrel.NodeData.__new__(_ostrel.NodeData)
    blank.__setstate__({"id": "a"})  # fields not named keep their default
    assert blank == _ostrel.NodeData(id="a")


def test_with_block_initializes_and_closes(tmp_path):
    path = str(tmp_path / "s")
    seed = _ostrel.Store(path, 4, "m")
    seed.upsert_node(node("old", embedding=[1, 0, 0, 0]))
    commit(seed)
    with _ostrel.Store(path, 4, "m") as store:
        assert isinstance(store, _ostrel.Store)
        assert store.get_node("old") is not None  # loaded on entry
        store.upsert_node(node("new"))  # outside a transaction: written on exit
    reloaded = _ostrel.Store(path, 4, "m")
    reloaded.initialize()
    assert sorted(reloaded.list_node_ids()) == ["new", "old"]


def test_with_block_that_raises_rolls_an_open_transaction_back(tmp_path):
    path = str(tmp_path / "s")
    seed = _ostrel.Store(path, 4, "m")
    seed.upsert_node(node("old"))
    commit(seed)
    with pytest.raises(KeyError):
        with _ostrel.Store(path, 4, "m") as store:
            store.begin_transaction()
            store.upsert_node(node("half-done"))
            store.delete_node("old")
            raise KeyError("the caller's own error goes on")
    # Neither written nor kept in memory, where a later commit would write it.
    assert store.list_node_ids() == ["old"]
    store.begin_transaction()
    store.commit()
    reloaded = _ostrel.Store(path, 4, "m")
    reloaded.initialize()
    assert reloaded.list_node_ids() == ["old"]


def test_with_block_that_raises_outside_a_transaction_still_closes(tmp_path):
    # Outside a transaction every edit is written at close, as close does.
    path = str(tmp_path / "s")
    with pytest.raises(ValueError):
        with _ostrel.Store(path, 4, "m") as store:
            store.upsert_node(node("kept"))
            raise ValueError
    reloaded = _ostrel.Store(path, 4, "m")
    reloaded.initialize()
    assert reloaded.list_node_ids() == ["kept"]
