"""The codeknow example end to end: index a small tree, query it, re-index after edits."""

import ast
import math
import sys
from pathlib import Path

import pytest

import _ostrel as ostrel

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import codeknow  # noqa: E402
from codeknow_embedder import HashedTokenEmbedder  # noqa: E402

OUT, IN = ostrel.DIRECTION_OUTGOING, ostrel.DIRECTION_INCOMING

CORE = '''"""Core parsing."""

class Parser:
    """Turns tokens into a tree."""

    def parse(self, text):
        if not text:
            raise ValueError("unexpected end of input")
        return text.split()


def helper(x):
    return x + 1
'''

UTIL = '''def helper(x):
    return x * 2


def slugify(title):
    """Lower-case a title and join its words with dashes."""
    return "-".join(title.lower().split())


def old_only(parts):
    raise KeyError(f"missing slug part {parts}")
'''

UTIL_CHANGED = '''def helper(x):
    return x * 2


def slugify(title, sep="-"):
    """Lower-case a title and join its words with a separator."""
    return sep.join(title.lower().split())


def fresh_addition():
    return "new"
'''

LEGACY = '''def legacy_thing():
    raise RuntimeError("legacy backend unavailable")


def helper(x):
    return x
'''

FIELDS = [
    "id", "type", "status", "indexed_at", "deleted_at", "deleted_by_commit", "source_file",
    "git_sha", "cue_type", "text", "category", "value", "kind", "memory_layer", "symbol_name",
    "signature", "docstring", "body", "embedding", "embedding_model", "embedding_model_version",
]


def record(node):
    return {f: getattr(node, f) for f in FIELDS}


def write_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def open_store(path):
    return codeknow.open_store(path, HashedTokenEmbedder())


def index(store_dir, root, now):
    store = open_store(store_dir)
    return store, codeknow.index_tree(store, root, HashedTokenEmbedder(), now=now, progress=False)


def node_records(store, rel):
    return {nid: record(store.get_node(nid)) for nid in codeknow.file_nodes(store, rel)}


def cid(rel, qualname):
    return codeknow.content_id(rel, qualname)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "src"
    write_tree(root, {"app/core.py": CORE, "app/util.py": UTIL, "app/legacy.py": LEGACY})
    return root


def test_reindex_replaces_changed_file_removes_deleted_and_keeps_the_rest(tree, tmp_path):
    store_dir = tmp_path / "store"
    store, first = index(store_dir, tree, now=1000)
    assert sorted(first.added) == ["app/core.py", "app/legacy.py", "app/util.py"]
    assert (first.replaced, first.removed, first.skipped, first.failed) == ([], [], [], [])

    # Shape of what one file became.
    parse = store.get_node(cid("app/core.py", "Parser.parse"))
    assert (parse.type, parse.kind, parse.source_file) == (ostrel.NODE_TYPE_CONTENT, ostrel.CONTENT_KIND_FUNCTION, "app/core.py")
    assert parse.signature == "def parse(self, text)"
    assert parse.git_sha == codeknow.blob_sha(CORE.encode())
    assert [n.id for n in store.neighbors(parse.id, OUT, ostrel.EDGE_TYPE_PART_OF_TOPIC)] == [cid("app/core.py", "Parser")]
    assert {n.text for n in store.neighbors(parse.id, IN, ostrel.EDGE_TYPE_CUE_OF)} == {"parse", "ValueError: unexpected end of input"}
    assert {n.value for n in store.neighbors(parse.id, OUT, ostrel.EDGE_TYPE_TAGGED_WITH)} == {"python", "app.core", "method"}

    # Queries find the right nodes, with their cues and tags.
    [top] = codeknow.search(store, "lower-case a title joined with dashes", HashedTokenEmbedder(), "content", k=1)
    assert (top.label, top.file, top.kind) == ("slugify", "app/util.py", "function")
    assert "slugify" in top.cues and "app.util" in top.tags
    [cue] = codeknow.search(store, "legacy backend unavailable", HashedTokenEmbedder(), "cue", k=1)
    assert cue.label == "RuntimeError: legacy backend unavailable"
    assert cue.related == ["app/legacy.py::legacy_thing"]

    core_before = node_records(store, "app/core.py")
    util_before = node_records(store, "app/util.py")
    legacy_ids = list(node_records(store, "app/legacy.py"))
    assert len(core_before) == 4 and len(legacy_ids) == 3

    (tree / "app/util.py").write_text(UTIL_CHANGED)
    (tree / "app/legacy.py").unlink()
    del store

    # A new Store object: the first run must have been committed to disk.
    store, second = index(store_dir, tree, now=2000)
    assert (second.added, second.replaced, second.removed, second.skipped) == (
        [], ["app/util.py"], ["app/legacy.py"], ["app/core.py"])

    # The untouched file's nodes are exactly as they were (same time stamp, same everything).
    assert node_records(store, "app/core.py") == core_before

    # The changed file's nodes were replaced: new set of symbols, new SHA and time.
    util_after = node_records(store, "app/util.py")
    assert set(util_after) == {cid("app/util.py", q) for q in ("<module>", "helper", "slugify", "fresh_addition")}
    assert cid("app/util.py", "old_only") in util_before
    assert store.get_node(cid("app/util.py", "old_only")) is None
    new_sha = codeknow.blob_sha(UTIL_CHANGED.encode())
    assert {(r["indexed_at"], r["git_sha"]) for r in util_after.values()} == {(2000, new_sha)}
    assert util_after[cid("app/util.py", "slugify")]["signature"] == "def slugify(title, sep='-')"

    # The deleted file's nodes and edges are gone, and so are the cues and tags only it used.
    assert all(store.get_node(nid) is None for nid in legacy_ids)
    for gone in ("cue:symbol:legacy_thing", codeknow.error_cue_id("RuntimeError: legacy backend unavailable"),
                 "tag:module:app.legacy", "cue:symbol:old_only"):
        assert store.get_node(gone) is None, gone
    helper_users = {n.id for n in store.neighbors("cue:symbol:helper", OUT, ostrel.EDGE_TYPE_CUE_OF)}
    assert helper_users == {cid("app/core.py", "helper"), cid("app/util.py", "helper")}
    python_users = store.neighbors("tag:lang:python", IN, ostrel.EDGE_TYPE_TAGGED_WITH)
    assert {n.source_file for n in python_users} == {"app/core.py", "app/util.py"}
    hits = store.vector_search(HashedTokenEmbedder().embed("legacy backend unavailable"), 50)
    assert not any("legacy" in node_id for node_id, _ in hits)
    assert store.indexed_file_sha("app/legacy.py") == codeknow.NOT_INDEXED

    # The incremental result has the same shape as indexing the final tree from scratch.
    fresh, _ = index(tmp_path / "fresh", tree, now=2000)
    assert codeknow.collect_stats(store)["nodes"] == codeknow.collect_stats(fresh)["nodes"]
    assert codeknow.collect_stats(store)["edges"] == codeknow.collect_stats(fresh)["edges"]

    # Nothing changed: a third run skips everything and writes nothing.
    _, third = index(store_dir, tree, now=3000)
    assert (third.added, third.replaced, third.removed) == ([], [], [])
    assert sorted(third.skipped) == ["app/core.py", "app/util.py"]
    assert (third.nodes_written, third.edges_written) == (0, 0)


def test_deleted_file_coming_back_is_indexed_again(tree, tmp_path):
    index(tmp_path / "store", tree, now=1)
    (tree / "app/legacy.py").unlink()
    index(tmp_path / "store", tree, now=2)
    (tree / "app/legacy.py").write_text(LEGACY)
    store, again = index(tmp_path / "store", tree, now=3)
    assert again.added == ["app/legacy.py"]
    assert store.get_node(cid("app/legacy.py", "legacy_thing")).indexed_at == 3
    assert store.get_node("tag:module:app.legacy") is not None


def test_unparsable_file_is_reported_and_retried(tree, tmp_path):
    (tree / "app/broken.py").write_text("def broken(:\n")
    store, summary = index(tmp_path / "store", tree, now=1)
    assert [path for path, _ in summary.failed] == ["app/broken.py"]
    assert "app/broken.py" not in summary.added
    assert store.get_node(cid("app/broken.py", "<module>")) is None
    assert store.indexed_file_sha("app/broken.py") == codeknow.NOT_INDEXED

    (tree / "app/broken.py").write_text("def broken():\n    return 1\n")
    store, summary = index(tmp_path / "store", tree, now=2)
    assert summary.added == ["app/broken.py"] and summary.failed == []
    assert store.get_node(cid("app/broken.py", "broken")) is not None


class ExplodingEmbedder(HashedTokenEmbedder):
    """Fails while embedding a chosen symbol, half-way through an index run."""

    def embed_parts(self, parts):
        parts = list(parts)
        if any(text == "slugify" for text, _ in parts):
            raise RuntimeError("embedding service down")
        return super().embed_parts(parts)


def test_failed_run_is_rolled_back(tree, tmp_path):
    store_dir = tmp_path / "store"
    index(store_dir, tree, now=1)
    (tree / "app/core.py").write_text(CORE + "\n\ndef extra():\n    pass\n")
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    store = open_store(store_dir)
    rows_before = store.list_indexed_files()
    with pytest.raises(RuntimeError, match="embedding service down"):
        codeknow.index_tree(store, tree, ExplodingEmbedder(), now=2, progress=False)
    for s in (store, open_store(store_dir)):  # in memory and on disk
        assert s.list_indexed_files() == rows_before
        assert s.get_node(cid("app/core.py", "extra")) is None
        assert s.get_node(cid("app/util.py", "old_only")).indexed_at == 1


def test_command_line_session(tree, tmp_path, capsys):
    store = str(tmp_path / "store")
    assert codeknow.main(["query", "x", "--store", store]) == 2
    assert "run 'index' first" in capsys.readouterr().err

    assert codeknow.main(["index", str(tree), "--store", store, "--no-progress"]) == 0
    assert "added 3, replaced 0, removed 0, skipped 0 unchanged" in capsys.readouterr().out

    assert codeknow.main(["query", "unexpected end of input", "--store", store, "--kind", "cue", "-k", "1"]) == 0
    out = capsys.readouterr().out
    assert "ValueError: unexpected end of input" in out and "app/core.py::Parser.parse" in out

    assert codeknow.main(["query", "parse text into a tree", "--store", store, "-k", "3"]) == 0
    out = capsys.readouterr().out
    assert "Parser" in out and "app/core.py" in out and "tags: python, app.core" in out

    assert codeknow.main(["stats", "--store", store]) == 0
    out = capsys.readouterr().out
    # Content: 3 modules, 1 class, 7 functions and methods; cues: 6 distinct
    # names and 3 error messages; tags: language, 3 module paths, 4 constructs.
    assert "nodes: 28  (cue 9, tag 8, content 11: class 1, function 7, module 3)" in out
    # Each content node has 3 tags, each non-module one a parent, each def a name cue.
    assert "edges: 52  (cue_of 11, tagged_with 33, part_of_topic 8, redirects_to 0)" in out
    assert "files: 3 registry rows  (3 indexed, 0 removed or unparsable)" in out

    assert codeknow.main(["index", str(tree), "--store", store, "--no-progress"]) == 0
    assert "added 0, replaced 0, removed 0, skipped 3 unchanged" in capsys.readouterr().out


@pytest.mark.parametrize(
    "statement, expected",
    [
        ('raise ValueError("bad  input\\n value")', ["ValueError: bad input value"]),
        ('raise errors.HeaderParseError(f"expected {n!r} got {tok}")', ["HeaderParseError: expected {n} got {tok}"]),
        ('raise TypeError("cannot use %s here" % kind)', ["TypeError: cannot use %s here"]),
        ('raise KeyError("no key {}".format(k))', ["KeyError: no key {}"]),
        ("raise ValueError(message)", []),
        ("raise ValueError", []),
        ('raise ValueError("x")', []),
        ('if a:\n    raise OSError("first")\nelse:\n    raise OSError("second")', ["OSError: first", "OSError: second"]),
    ],
)
def test_raised_messages(statement, expected):
    assert codeknow.raised_messages(ast.parse(statement).body) == expected


def test_redefined_names_get_distinct_stable_ids():
    source = (
        "class C:\n"
        "    @property\n    def x(self):\n        return 1\n"
        "    @x.setter\n    def x(self, v):\n        pass\n"
    )
    graph = codeknow.extract_file("m.py", source.encode(), "sha", 0, HashedTokenEmbedder())
    ids = [n.id for n in graph.content]
    assert ids == ["content:m.py::<module>", "content:m.py::C", "content:m.py::C.x", "content:m.py::C.x#2"]
    assert graph.content[3].signature == "@x.setter\ndef x(self, v)"


def test_embedder_is_deterministic_normalised_and_discriminating():
    a, b = HashedTokenEmbedder(dim=64), HashedTokenEmbedder(dim=64)
    v = a.embed("parse_header HTTPConnection")
    assert v == b.embed("parse_header HTTPConnection")
    assert len(v) == 64 and math.isclose(sum(x * x for x in v), 1.0)
    assert any(a.embed("")) and math.isclose(sum(x * x for x in a.embed("...")), 1.0)
    same = sum(x * y for x, y in zip(v, a.embed("parse the header of an http connection")))
    other = sum(x * y for x, y in zip(v, a.embed("quoted printable body encoding")))
    assert same > 0.6 > other
