"""The codeknow example end to end: index a small tree, query it, re-index after edits."""

import ast
import json
import math
import os
import pickle
import shutil
import signal
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np
import pytest

import _ostrel as ostrel
from support import record, run_child

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import codeknow  # noqa: E402
import codeknow_embedder  # noqa: E402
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

LEGACY = """def legacy_thing():
    raise RuntimeError("legacy backend unavailable")


def helper(x):
    return x
"""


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
    assert (parse.type, parse.kind, parse.source_file) == (
        ostrel.NODE_TYPE_CONTENT,
        ostrel.CONTENT_KIND_FUNCTION,
        "app/core.py",
    )
    assert parse.signature == "def parse(self, text)"
    assert parse.git_sha == codeknow.blob_sha(CORE.encode())
    assert [n.id for n in store.neighbors(parse.id, OUT, ostrel.EDGE_TYPE_PART_OF_TOPIC)] == [
        cid("app/core.py", "Parser")
    ]
    assert {n.text for n in store.neighbors(parse.id, IN, ostrel.EDGE_TYPE_CUE_OF)} == {
        "parse",
        "ValueError: unexpected end of input",
    }
    assert {n.value for n in store.neighbors(parse.id, OUT, ostrel.EDGE_TYPE_TAGGED_WITH)} == {
        "python",
        "app.core",
        "method",
    }

    # Queries find the right nodes, with their cues and tags.
    [top] = codeknow.search(
        store, "lower-case a title joined with dashes", HashedTokenEmbedder(), "content", k=1
    )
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
        [],
        ["app/util.py"],
        ["app/legacy.py"],
        ["app/core.py"],
    )

    # The untouched file's nodes are exactly as they were (same time stamp, same everything).
    assert node_records(store, "app/core.py") == core_before

    # The changed file's nodes were replaced: new set of symbols, new SHA and time.
    util_after = node_records(store, "app/util.py")
    assert set(util_after) == {
        cid("app/util.py", q) for q in ("<module>", "helper", "slugify", "fresh_addition")
    }
    assert cid("app/util.py", "old_only") in util_before
    assert store.get_node(cid("app/util.py", "old_only")) is None
    new_sha = codeknow.blob_sha(UTIL_CHANGED.encode())
    assert {(r["indexed_at"], r["git_sha"]) for r in util_after.values()} == {(2000, new_sha)}
    assert util_after[cid("app/util.py", "slugify")]["signature"] == "def slugify(title, sep='-')"

    # The deleted file's nodes and edges are gone, and so are the cues and tags only it used.
    assert all(store.get_node(nid) is None for nid in legacy_ids)
    for gone in (
        "cue:symbol:legacy_thing",
        codeknow.error_cue_id("RuntimeError: legacy backend unavailable"),
        "tag:module:app.legacy",
        "cue:symbol:old_only",
    ):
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
    # Recorded with its SHA, so that it is not parsed again while unchanged.
    assert store.indexed_file_sha("app/broken.py") == codeknow.blob_sha(b"def broken(:\n")

    store, summary = index(tmp_path / "store", tree, now=2)
    assert (summary.failed, summary.still_failing, summary.written) == ([], ["app/broken.py"], False)
    assert "  failed: app/broken.py: unchanged since it failed to parse" in summary.lines()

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

    assert (
        codeknow.main(["query", "unexpected end of input", "--store", store, "--kind", "cue", "-k", "1"]) == 0
    )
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
    assert (
        "edges: 52  (cue_of 11, tagged_with 33, part_of_topic 8, redirects_to 0, calls 0, imports 0)" in out
    )
    assert "files: 3 registry rows  (3 indexed, 0 removed or unparsable)" in out

    assert codeknow.main(["index", str(tree), "--store", store, "--no-progress"]) == 0
    assert "added 0, replaced 0, removed 0, skipped 3 unchanged" in capsys.readouterr().out


@pytest.mark.parametrize(
    "statement, expected",
    [
        ('raise ValueError("bad  input\\n value")', ["ValueError: bad input value"]),
        (
            'raise errors.HeaderParseError(f"expected {n!r} got {tok}")',
            ["HeaderParseError: expected {n} got {tok}"],
        ),
        ('raise TypeError("cannot use %s here" % kind)', ["TypeError: cannot use %s here"]),
        ('raise KeyError("no key {}".format(k))', ["KeyError: no key {}"]),
        ("raise ValueError(message)", []),
        ("raise ValueError", []),
        ('raise ValueError("x")', []),
        (
            'if a:\n    raise OSError("first")\nelse:\n    raise OSError("second")',
            ["OSError: first", "OSError: second"],
        ),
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


SUMMARY, CODE = 1, 4  # where node_texts puts a node's docstring summary and its code


@pytest.mark.parametrize(
    "source, qualname, summary, code",
    [
        pytest.param(
            'def f(x):\n    """Does f.\n\n    More.\n    """\n    return x\n',
            "f",
            "Does f.",
            "def f(x):\n\n    return x",
            id="plain",
        ),
        # A first line that only shows a call says less than the paragraph below it.
        pytest.param(
            "def quote(s):\n    \"\"\"quote('a b') -> 'a%20b'\n\n    Escapes a part of a URL.\n\n"
            '    More."""\n    return s\n',
            "quote",
            "Escapes a part of a URL.",
            "def quote(s):\n\n    return s",
            id="call-line-first",
        ),
        pytest.param(
            'class Reader:\n    """Reader(raw[, size])\n    Reader(raw) -> reader\n    Reads."""\n',
            "Reader",
            "Reads.",
            None,
            id="call-lines-then-text",
        ),
        pytest.param(
            'def g():\n    """g() -> int"""\n    return 1\n',
            "g",
            "g() -> int",
            "def g():\n\n    return 1",
            id="only-a-call-line",
        ),
        pytest.param(
            "def h():\n    'One line.'\n    return 'One line.'\n",
            "h",
            "One line.",
            "def h():\n\n    return 'One line.'",
            id="single-quoted",
        ),
        pytest.param(
            'def k(a,\n      b="""x"""):\n    r"""Raw \\d doc."""\n    return b\n',
            "k",
            "Raw \\d doc.",
            'def k(a,\n      b="""x"""):\n\n    return b',
            id="literal-in-signature",
        ),
        # The literal's text differs from the docstring (an escape): the code is kept whole.
        pytest.param(
            'def m():\n    """\\x41bc."""\n', "m", "Abc.", 'def m():\n    """\\x41bc."""', id="escaped"
        ),
        pytest.param('"""Module doc."""\nX = 1\n', "<module>", "Module doc.", "\nX = 1", id="module"),
    ],
)
def test_node_texts_summary_and_code_without_the_docstring(source, qualname, summary, code):
    graph = codeknow.extract_file("m.py", source.encode(), "sha", 0, HashedTokenEmbedder())
    texts = graph.texts[cid("m.py", qualname)]
    assert texts[SUMMARY][0] == summary
    if code is not None:
        assert texts[CODE][0] == code


@pytest.mark.parametrize(
    "files",
    [
        pytest.param(
            {
                "a.py": "def send_mail(to):\n    return to\n",
                "b.py": 'def send_mail(to):\n    """Delivers it."""\n    return to\n',
            },
            id="undocumented",
        ),
        pytest.param(
            {"a.py": "def _send_mail(to):\n    return to\n", "b.py": "def send_mail(to):\n    return to\n"},
            id="private",
        ),
        pytest.param(
            {
                "tests/test_a.py": "def send_mail(to):\n    return to\n",
                "b.py": "def send_mail(to):\n    return to\n",
            },
            id="test-code",
        ),
    ],
)
def test_ranking_prefers_documented_public_code_to_equal_matches(tmp_path, files):
    write_tree(tmp_path / "src", files)
    store = codeknow.open_store(tmp_path / "store", codeknow.CodeTermEmbedder())
    codeknow.index_tree(store, tmp_path / "src", codeknow.CodeTermEmbedder(), now=1, progress=False)
    first, second = codeknow.search(store, "send mail", codeknow.CodeTermEmbedder(), "content", k=2)
    assert (first.file, first.label, second.label.lstrip("_")) == ("b.py", "send_mail", "send_mail")
    assert second.score == pytest.approx(0.8 * first.score)


def test_embedder_is_deterministic_normalised_and_discriminating():
    a, b = HashedTokenEmbedder(dim=64), HashedTokenEmbedder(dim=64)
    v = a.embed("parse_header HTTPConnection")
    assert v == b.embed("parse_header HTTPConnection")
    assert len(v) == 64 and math.isclose(sum(x * x for x in v), 1.0)
    assert any(a.embed("")) and math.isclose(sum(x * x for x in a.embed("...")), 1.0)
    same = sum(x * y for x, y in zip(v, a.embed("parse the header of an http connection"), strict=True))
    other = sum(x * y for x, y in zip(v, a.embed("quoted printable body encoding"), strict=True))
    assert same > 0.6 > other


# --------------------------------------------------------------------------
# Real trees: files that are odd, broken, unreadable or linked


def make_fifo(path):
    os.mkfifo(path)


# (what to create under the tree, how it is reported, the reason shown)
BAD_FILES = [
    pytest.param(
        lambda d: (d / "syntax.py").write_text("def broken(:\n"),
        "failed",
        "syntax.py",
        "SyntaxError",
        id="syntax-error",
    ),
    pytest.param(
        lambda d: (d / "binary.py").write_bytes(b"\x89PNG\r\n\x1a\n\xff\xfe"),
        "failed",
        "binary.py",
        "SyntaxError",
        id="binary",
    ),
    pytest.param(
        lambda d: (d / "nul.py").write_bytes(b"x = 1\x00\n"), "failed", "nul.py", "null bytes", id="nul-bytes"
    ),
    pytest.param(
        lambda d: (d / "cookie.py").write_bytes(b"# -*- coding: no-such-codec -*-\nx = 1\n"),
        "failed",
        "cookie.py",
        "unknown encoding",
        id="unknown-coding",
    ),
    pytest.param(
        lambda d: (d / "deep.py").write_text("x = " + "+".join(["1"] * 200_000) + "\n"),
        "failed",
        "deep.py",
        "RecursionError",
        id="too-deep",
    ),
    pytest.param(
        lambda d: (d / os.fsdecode(b"caf\xe9.py")).write_text("x = 1\n"),
        "ignored",
        "caf\\xe9.py",
        "name is not valid UTF-8",
        id="non-utf8-file-name",
    ),
    pytest.param(
        lambda d: (
            (d / os.fsdecode(b"d\xe9j\xe0")).mkdir()
            or (d / os.fsdecode(b"d\xe9j\xe0") / "m.py").write_text("x = 1\n")
        ),
        "ignored",
        "d\\xe9j\\xe0",
        "name is not valid UTF-8",
        id="non-utf8-dir-name",
    ),
    pytest.param(lambda d: make_fifo(d / "pipe.py"), "ignored", "pipe.py", "not a regular file", id="fifo"),
    pytest.param(
        lambda d: (d / "dangling.py").symlink_to(d / "nowhere.py"),
        "unreadable",
        "dangling.py",
        "broken symbolic link",
        id="broken-link",
    ),
]


@pytest.mark.parametrize("make, how, path, reason", BAD_FILES)
def test_bad_file_is_reported_and_the_run_completes(tree, tmp_path, make, how, path, reason):
    make(tree / "app")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing from the parsed files may surface as a warning
        store, summary = index(tmp_path / "store", tree, now=1)
    assert sorted(summary.added) == ["app/core.py", "app/legacy.py", "app/util.py"]
    assert store.get_node(cid("app/core.py", "Parser.parse")) is not None
    reported = {"failed": summary.failed, "ignored": summary.ignored, "unreadable": summary.unreadable}[how]
    assert [p for p, _ in reported] == ["app/" + path] or [p for p, _ in reported] == ["app/" + path + "/"]
    assert reason in reported[0][1]
    assert any(line.startswith(f"  {how}: app/{path}") and reason in line for line in summary.lines())
    others = {"failed", "ignored", "unreadable"} - {how}
    assert all(not getattr(summary, o) for o in others)


# Valid Python that must be indexed, and what must come out of it.
ODD_SOURCES = [
    pytest.param(
        b"# -*- coding: latin-1 -*-\ndef f():\n    '''Caf\xe9 cr\xe8me.'''\n",
        "f",
        "docstring",
        "Caf\u00e9 cr\u00e8me.",
        id="latin-1-declaration",
    ),
    pytest.param(b"\xef\xbb\xbfdef f():\n    '''With a BOM.'''\n", "f", "docstring", "With a BOM.", id="bom"),
    pytest.param(
        b"def f():\n    '''Lone \\ud800 surrogate.'''\n",
        "f",
        "docstring",
        "Lone \\ud800 surrogate.",
        id="surrogate-docstring",
    ),
    pytest.param(
        b"def f():\n    raise ValueError('bad \\udcff byte')\n",
        "f",
        "cues",
        {"f", "ValueError: bad \\udcff byte"},
        id="surrogate-raise",
    ),
    pytest.param(
        b"def f():\n    return '\\d'\n",
        "f",
        "body",
        "def f():\n    return '\\d'",
        id="invalid-escape-warning",
    ),
    pytest.param(
        b"\x0c\ndef f():\n    x = '\x0c'\n    return 1\n",
        "f",
        "body",
        "def f():\n    x = '\x0c'\n    return 1",
        id="form-feeds",
    ),
]


@pytest.mark.parametrize("source, qualname, what, expected", ODD_SOURCES)
def test_odd_but_valid_source_is_indexed(tree, tmp_path, source, qualname, what, expected):
    (tree / "app/odd.py").write_bytes(source)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        store, summary = index(tmp_path / "store", tree, now=1)
    assert summary.failed == [] and "app/odd.py" in summary.added
    node_id = cid("app/odd.py", qualname)
    if what == "cues":
        assert {n.text for n in store.neighbors(node_id, IN, ostrel.EDGE_TYPE_CUE_OF)} == expected
    else:
        assert getattr(store.get_node(node_id), what) == expected


@pytest.fixture
def open_tmp():
    """A scratch directory that an unprivileged user may use too."""
    path = Path(tempfile.mkdtemp(prefix="codeknow-"))
    path.chmod(0o777)
    yield path
    for p in [path, *path.rglob("*")]:
        if p.is_dir() and not p.is_symlink():
            p.chmod(0o755)
    shutil.rmtree(path)


def unprivileged(fn, *args):
    """fn(*args) with file permissions in force: as root (which ignores them),
    in a forked child that runs as the user nobody. Returns fn's result."""
    if os.geteuid() != 0:
        return fn(*args)
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # numpy's BLAS threads exist but are idle; the child runs no BLAS code.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            result = (True, fn(*args))
        except BaseException as exc:
            result = (False, f"{type(exc).__name__}: {exc}")
        with os.fdopen(write_end, "wb") as f:
            pickle.dump(result, f)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        ok, value = pickle.load(f)
    os.waitpid(pid, 0)
    assert ok, value
    return value


def index_summary(store_dir, root, now):
    return index(store_dir, root, now)[1]


def test_unreadable_directory_and_file_keep_their_nodes(open_tmp):
    tree = open_tmp / "src"
    write_tree(
        tree, {"app/core.py": CORE, "app/util.py": UTIL, "lib/legacy.py": LEGACY, "lib/more.py": "x = 1\n"}
    )
    unprivileged(index_summary, open_tmp / "store", tree, 1)
    kept = node_records(open_store(open_tmp / "store"), "lib/legacy.py")
    assert len(kept) == 3

    (tree / "lib").chmod(0o000)
    (tree / "app/util.py").chmod(0o000)
    (tree / "app/core.py").write_text(CORE + "\n\ndef extra():\n    pass\n")
    summary = unprivileged(index_summary, open_tmp / "store", tree, 2)
    assert summary.unreadable == [("app/util.py", "Permission denied"), ("lib/", "Permission denied")]
    assert (summary.replaced, summary.removed) == (["app/core.py"], [])
    assert (
        "added 0, replaced 1, removed 0, skipped 0 unchanged, failed 0, unreadable 2 (nodes kept)"
        in summary.lines()
    )

    store = open_store(open_tmp / "store")
    assert node_records(store, "lib/legacy.py") == kept
    assert store.get_node(cid("app/util.py", "slugify")) is not None
    assert store.get_node(cid("app/core.py", "extra")) is not None

    # Readable again and gone: now it is removed.
    (tree / "lib").chmod(0o755)
    (tree / "lib/legacy.py").unlink()
    summary = unprivileged(index_summary, open_tmp / "store", tree, 3)
    assert summary.removed == ["lib/legacy.py"]


def test_symbolic_links_are_followed_once(tmp_path):
    outside = tmp_path / "outside"
    write_tree(outside, {"shared.py": "def shared_helper():\n    pass\n"})
    tree = tmp_path / "src"
    write_tree(tree, {"app/core.py": CORE})
    (tree / "app/elsewhere").symlink_to(outside)  # a directory elsewhere: followed
    (tree / "app/second").symlink_to(outside)  # the same directory a second time
    (tree / "app/loop").symlink_to(tree / "app")  # a loop back to an ancestor
    (tree / "app/alias.py").symlink_to(tree / "app/core.py")  # a file: followed
    store, summary = index(tmp_path / "store", tree, now=1)
    # Directories are walked in name order; the first way to one is the one used.
    assert summary.added == ["app/alias.py", "app/core.py", "app/elsewhere/shared.py"]
    assert summary.ignored == [
        ("app/loop/", "a link to a directory already walked"),
        ("app/second/", "a link to a directory already walked"),
    ]
    assert store.get_node(cid("app/elsewhere/shared.py", "shared_helper")) is not None
    assert store.get_node(cid("app/alias.py", "Parser.parse")) is not None


# --------------------------------------------------------------------------
# Interruptions and store locations


class InterruptingEmbedder(codeknow.CodeTermEmbedder):
    """Ctrl-C while embedding, that is before the commit."""

    def embed_batch(self, documents):
        raise KeyboardInterrupt


class StoreProxy:
    """A store whose commit gets a SIGINT while it runs (before the real one)."""

    def __init__(self, store):
        self._store = store

    def __getattr__(self, name):
        return getattr(self._store, name)

    def commit(self):
        signal.raise_signal(signal.SIGINT)
        self._store.commit()


def snapshot_identity(store_dir):
    return [(f.name, f.stat().st_ino, f.stat().st_mtime_ns) for f in sorted(Path(store_dir).iterdir())]


def test_ctrl_c_before_during_and_after_the_commit(tree, tmp_path, capsys, monkeypatch):
    store_dir = tmp_path / "store"
    args = ["index", str(tree), "--store", str(store_dir), "--no-progress"]
    assert codeknow.main(args + ["--embedder", "code-terms"]) == 0
    before = snapshot_identity(store_dir)
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    capsys.readouterr()

    # Before: rolled back, said so, nothing written.
    assert codeknow.main(args, embedder_factory=InterruptingEmbedder) == 130
    assert "interrupted before the commit: nothing was written" in capsys.readouterr().err
    assert snapshot_identity(store_dir) == before
    assert open_store(store_dir).get_node(cid("app/util.py", "old_only")) is not None

    # During: the commit completes and the run succeeds.
    real_open, real_open_at = codeknow.open_store, codeknow.storage.open_store_at
    monkeypatch.setattr(codeknow.storage, "open_store_at", lambda *a: StoreProxy(real_open_at(*a)))
    assert codeknow.main(args) == 0
    out, err = capsys.readouterr()
    assert "replaced 1" in out and "interrupted during the commit, which completed" in err
    assert "Traceback" not in err and "no open transaction" not in err
    store = real_open(store_dir, codeknow.CodeTermEmbedder())
    assert store.get_node(cid("app/util.py", "fresh_addition")) is not None
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler

    # After: the summary could not be printed, but the commit is reported as done.
    (tree / "app/util.py").write_text(UTIL)
    monkeypatch.setattr(codeknow.IndexSummary, "lines", lambda self: (_ for _ in ()).throw(KeyboardInterrupt))
    assert codeknow.main(args) == 0
    assert "interrupted after the commit, which completed" in capsys.readouterr().err
    assert (
        real_open(store_dir, codeknow.CodeTermEmbedder()).get_node(cid("app/util.py", "old_only")) is not None
    )


def test_nothing_changed_writes_nothing_even_on_a_read_only_store(open_tmp):
    tree = open_tmp / "src"
    write_tree(tree, {"app/core.py": CORE, "app/broken.py": "def broken(:\n"})
    store_dir = open_tmp / "store"
    args = ["index", str(tree), "--store", str(store_dir), "--no-progress"]
    assert unprivileged(codeknow.main, args) == 0
    before = snapshot_identity(store_dir)
    store_dir.chmod(0o555)
    open_tmp.chmod(0o555)
    try:

        def run(argv):
            import contextlib
            import io

            err = io.StringIO()
            with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()) as out:
                rc = codeknow.main(argv)
            return rc, out.getvalue(), err.getvalue()

        rc, out, _ = unprivileged(run, args)
        assert rc == 0 and "nothing changed: the store was not written" in out
        rc, _, _ = unprivileged(run, ["query", "parse", "--store", str(store_dir)])
        assert rc == 0

        (tree / "app/core.py").write_text(CORE + "\n\ndef extra():\n    pass\n")
        rc, out, err = unprivileged(run, args)
        assert rc == 2 and out == ""
        assert f"cannot update the store {store_dir}: {open_tmp} is not writable (1 files added" in err
    finally:
        open_tmp.chmod(0o777)
        store_dir.chmod(0o755)
    assert snapshot_identity(store_dir) == before


def store_is_a_file(tmp):
    (tmp / "store").write_text("precious")
    return tmp / "store"


def store_among_other_files(tmp):
    (tmp / "store").mkdir()
    (tmp / "store/notes.txt").write_text("precious")
    return tmp / "store"


def store_under_a_file(tmp):
    (tmp / "afile").write_text("precious")
    return tmp / "afile/store"


def files_of(tmp):
    return sorted(
        (p.relative_to(tmp), p.read_bytes() if p.is_file() else None)
        for p in tmp.rglob("*")
        if "src" not in p.relative_to(tmp).parts
    )


# (command, how to make the store location, what the error says)
BAD_STORES = [
    pytest.param("index", store_is_a_file, "exists and is not a directory", id="store-is-a-file"),
    pytest.param(
        "index",
        store_among_other_files,
        "holds no store; refusing to replace what is in it",
        id="directory-of-other-files",
    ),
    pytest.param("index", store_under_a_file, "afile is not a directory", id="under-a-file"),
    pytest.param("query", lambda tmp: tmp / "store", "no store at", id="query-no-store"),
    pytest.param(
        "stats", lambda tmp: (tmp / "store").mkdir() or tmp / "store", "no store at", id="stats-empty-dir"
    ),
]


@pytest.mark.parametrize("command, make, message", BAD_STORES)
def test_bad_store_location_is_refused_before_any_work(tree, tmp_path, capsys, command, make, message):
    store = make(tmp_path)
    before = files_of(tmp_path)
    argv = {"index": ["index", str(tree), "--no-progress"], "query": ["query", "x"], "stats": ["stats"]}[
        command
    ]
    assert codeknow.main(argv + ["--store", str(store)]) == 2
    out, err = capsys.readouterr()
    assert message in err and out == ""
    assert files_of(tmp_path) == before


def test_store_of_another_embedder_is_refused(tree, tmp_path, capsys):
    store = str(tmp_path / "store")
    assert (
        codeknow.main(
            ["index", str(tree), "--store", store, "--no-progress"], embedder_factory=HashedTokenEmbedder
        )
        == 0
    )
    argv = ["query", "parse", "--store", store]
    assert codeknow.main(argv, embedder_factory=codeknow.CodeTermEmbedder) == 2
    assert "built with embedder hashed-tokens version 1, not code-terms version 2" in capsys.readouterr().err
    # Without one, the command line cannot make the embedder the store names.
    assert codeknow.main(argv) == 2
    assert (
        "was built with the embedder hashed-tokens, which the command line does not offer"
        in capsys.readouterr().err
    )
    assert codeknow.main(argv, embedder_factory=HashedTokenEmbedder) == 0


def damaged_store(tree, store, monkeypatch):
    assert codeknow.main(["index", str(tree), "--store", str(store), "--no-progress"]) == 0
    (store / "graph.fb").write_bytes(b"\xff" * 64)
    return ["query", "parse"], 2


def written_meanwhile(tree, store, monkeypatch):
    # Another process commits the store while this run indexes the changes.
    assert codeknow.main(["index", str(tree), "--store", str(store), "--no-progress"]) == 0
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    run = codeknow.cli.index_tree

    def interfered(store_, *args, **kwargs):
        other = ostrel.Store(str(store), store_.embedding_dim(), store_.embedding_model())
        other.initialize()
        other.begin_transaction()
        other.commit()
        return run(store_, *args, **kwargs)

    monkeypatch.setattr(codeknow.cli, "index_tree", interfered)
    return ["index", str(tree), "--no-progress"], 1


def lock_path_a_directory(tree, store, monkeypatch):
    Path(f"{store}.lock").mkdir()
    return ["index", str(tree), "--no-progress"], 1


# (case, make(tree, store, monkeypatch) -> (argv without --store, exit code),
# what codeknow says, with {store} for the store's path)
STORE_FAILURES = [
    (
        "damaged",
        damaged_store,
        "cannot open the store {store}: the store is damaged; remove it (or pick another --store) and "
        "index the tree again: snapshot: invalid file: {store}/graph.fb (not a well-formed snapshot buffer)",
    ),
    (
        "written meanwhile",
        written_meanwhile,
        "the index run failed and was rolled back: another process is writing the store; try again "
        "once it is done: snapshot: changed on disk since it was loaded: {store}",
    ),
    (
        "lock path a directory",
        lock_path_a_directory,
        "the index run failed and was rolled back: the store refused the request: snapshot: cannot lock: "
        "{store}.lock: not a regular file",
    ),
]


@pytest.mark.parametrize("make, said", [c[1:] for c in STORE_FAILURES], ids=[c[0] for c in STORE_FAILURES])
def test_store_failures_say_what_their_kind_means(tree, tmp_path, capsys, monkeypatch, make, said):
    store = tmp_path / "store"
    argv, code = make(tree, store, monkeypatch)
    capsys.readouterr()
    assert codeknow.main([*argv, "--store", str(store)]) == code
    assert capsys.readouterr().err == "codeknow: " + said.replace("{store}", str(store)) + "\n"


def test_a_refused_system_call_is_told_apart(tree, tmp_path, capsys):
    # The lock file's name is one character too long for the file system.
    store = tmp_path / ("s" * 251)
    assert codeknow.main(["index", str(tree), "--store", str(store), "--no-progress"]) == 1
    assert capsys.readouterr().err == (
        "codeknow: the index run failed and was rolled back: the system refused a file operation on "
        f"the store: snapshot: cannot lock: {store}.lock: File name too long\n"
    )


def test_each_kind_of_store_error_is_explained_and_other_errors_are_left_as_they_are(tmp_path):
    from codeknow.storage import explain

    with pytest.raises(ostrel.LimitError) as limit:
        ostrel.Store(str(tmp_path / "s"), 2**40, "m")
    with pytest.raises(ostrel.UsageError) as usage:
        ostrel.Store(str(tmp_path / "s"), 4, "m").commit()
    assert explain(limit.value) == f"the store reached one of its size limits: {limit.value}"
    assert explain(usage.value) == f"the store refused the request: {usage.value}"
    assert explain(RuntimeError("embedding service down")) == "embedding service down"


def test_codeknow_command_runs_the_session_of_the_readme(tree, tmp_path):
    command = Path(sys.executable).parent / "codeknow"
    assert command.is_file(), "the codeknow command is missing: `make setup` installs it"
    package, embedder = map(
        Path, run_child("module_files", "codeknow", "codeknow_embedder", cwd=tmp_path).stdout.split()
    )
    examples = Path(__file__).resolve().parent.parent / "examples"
    installed = {p.relative_to(package.parent): p for p in package.parent.glob("*.py")}
    wanted = {p.relative_to(examples / "codeknow"): p for p in (examples / "codeknow").glob("*.py")}
    assert sorted(installed) == sorted(wanted), "`make setup` installs the package's current modules"
    for path, source in [*((installed[k], wanted[k]) for k in wanted), (embedder, examples / embedder.name)]:
        assert path.read_bytes() == source.read_bytes(), (
            f"{path} differs from examples/: `make setup` installs the current one"
        )

    def run(*argv):
        done = subprocess.run([str(command), *argv], capture_output=True, text=True, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        return done.stdout

    out = run("index", "src", "--store", "store")
    assert out.startswith("indexed src in ") and "added 3, replaced 0, removed 0, skipped 0 unchanged" in out
    out = run("query", "lower-case a title", "--store", "store", "--kind", "content", "-k", "1")
    assert out.splitlines()[0] == 'query "lower-case a title" (kind content)'
    assert "function slugify  app/util.py" in out.splitlines()[1]
    assert "files: 3 registry rows  (3 indexed, 0 removed or unparsable)" in run("stats", "--store", "store")


# --------------------------------------------------------------------------
# The default embedder


def test_code_term_embedder_splits_stems_and_learns_compounds():
    e = codeknow.CodeTermEmbedder()
    assert e.terms("HTTPConnection") == ["httpconnect", "http", "connect"]
    assert e.terms("decoding") == e.terms("decoder") == e.terms("decodes") == ["decod"]
    assert e.terms("dirs") == e.terms("directories") and e.terms("the") == []
    assert e.terms("copytree") == ["copytre"]  # nothing learned: no known words to split into
    e.learn(
        [
            [("copy a file", 1.0)],
            [("copy the tree", 1.0)],
            [("tree of files", 1.0)],
            [("com put compute", 1.0)],
            [("com put", 1.0)],
            [("compute", 1.0)],
            [("compute", 1.0)],
        ]
    )
    assert e.terms("copytree") == ["copytre", "copi", "tree"]
    assert e.terms("compute") == ["comput"]  # commoner than com or put on their own: kept whole


def test_code_term_embedder_state_batches_and_rescoring():
    e = codeknow.CodeTermEmbedder(dim=32)
    docs = [[("parse_header", 2.0), ("Parse one header line.", 1.0)], [("send_message", 2.0)], [("", 1.0)]]
    e.learn(docs)
    batch = e.embed_batch(docs)
    assert batch.shape == (3, 32) and np.allclose(np.linalg.norm(batch, axis=1), 1.0)
    assert [list(row) for row in batch] == [e.embed_parts(d) for d in docs]
    again = codeknow.CodeTermEmbedder(dim=32)
    again.loads(e.dumps())
    assert np.array_equal(again.embed_batch(docs), batch)
    with pytest.raises(ValueError, match="dim 32"):
        codeknow.CodeTermEmbedder(dim=64).loads(e.dumps())

    # Two unrelated words that share a slot: similar vectors, but no shared word.
    e._term_id("alpha")
    slot = e._slots[e._term_ids["alpha"]]
    other = next(
        w
        for w in (f"word{chr(97 + i)}{chr(97 + j)}" for i in range(26) for j in range(26))
        if e._slots[e._term_id(e.terms(w)[0])] == slot
    )
    assert abs(float(np.dot(e.embed("alpha"), e.embed(other)))) == pytest.approx(1.0)
    docs = [
        [(other, 1.0), ("", 0.5)],
        [("alpha beta", 1.0), ("", 0.5)],
        [("", 1.0), ("alpha", 0.5)],
        [("alpha alpha alpha", 1.0), ("", 0.5)],
        [("", 1.0), ("", 0.5)],
    ]
    none, once, light_field, thrice, empty = e.rescore("alpha", docs)
    assert none == 0.0 == empty
    assert thrice > once > light_field > 0.0  # more often, in a field that weighs more
    assert thrice < 1.0  # saturated: the score of a one-word query is at most 1
    # BM25F by hand for "alpha beta": field 0 has mean length (1 + 2 + 3) / 3,
    # over the documents that have it.
    t = 1 / ((1 - codeknow_embedder.BM25_B) + codeknow_embedder.BM25_B * 2 / 2)
    assert once == pytest.approx(t / (codeknow_embedder.BM25_K1 + t))
    # Documents without the field (functions without a docstring) leave its mean length as it was.
    assert e.rescore("alpha", docs + [[("", 1.0), ("alpha", 0.5)]] * 10)[1] == pytest.approx(once)


def test_learned_state_is_kept_in_the_store_and_never_a_hit(tree, tmp_path):
    store, _ = index(tmp_path / "store", tree, now=1)  # HashedTokenEmbedder learns nothing
    recorded = store.get_node(codeknow.EMBEDDER_STATE_ID)
    assert recorded.body == "" and json.loads(recorded.text)["embedder"] == "hashed-tokens"

    store_dir = tmp_path / "store2"
    store = codeknow.open_store(store_dir, codeknow.CodeTermEmbedder())
    codeknow.index_tree(store, tree, codeknow.CodeTermEmbedder(), now=1, progress=False)
    state = store.get_node(codeknow.EMBEDDER_STATE_ID).body
    assert '"documents":11' in state  # one document per content node of the first tree
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    codeknow.index_tree(store, tree, codeknow.CodeTermEmbedder(), now=2, progress=False)
    assert store.get_node(codeknow.EMBEDDER_STATE_ID).body == state  # kept as learned
    for kind in (None, "tag"):
        hits = codeknow.search(store, "", codeknow.CodeTermEmbedder(), kind, k=50)
        assert hits and codeknow.EMBEDDER_STATE_ID not in [h.id for h in hits]


@pytest.fixture(scope="module")
def model_embedder():
    """The default trained model, fetched from the Hugging Face Hub (once, then from its cache);
    the tests that need it are skipped where it cannot be had."""
    try:
        return codeknow_embedder.TransformerEmbedder()
    except codeknow_embedder.ModelUnavailable as exc:
        pytest.skip(str(exc))


def test_model_embedders_are_deterministic_and_the_combined_one_rescores_from_stored_vectors(model_embedder):
    model, combined = model_embedder, codeknow_embedder.CombinedEmbedder()
    docs = [
        [("copytree", 2.0), ("Recursively copy a directory tree.", 2.0)],
        [("b64encode", 2.0), ("Encode bytes using the standard Base64 alphabet.", 2.0)],
        [("", 1.0)],
    ]
    vectors = model.embed_batch(docs)
    assert vectors.shape == (3, 384) and np.allclose(np.linalg.norm(vectors, axis=1), 1.0)
    # The same vectors from another instance, and whatever the batch's other texts.
    assert np.array_equal(vectors, codeknow_embedder.TransformerEmbedder().embed_batch(docs))
    assert np.allclose(model.embed_batch(docs[1:2] + docs[:1])[1], vectors[0], atol=1e-6)
    query = np.asarray(model.embed("copy all files of a directory"))
    assert query @ vectors[0] > query @ vectors[1]
    assert model.model == codeknow_embedder.DEFAULT_MODEL and len(model.version.split("-")[1]) == 16

    combined.learn(docs)
    both = combined.embed_batch(docs)
    assert both.shape == (3, 256 + 384) and np.allclose(np.linalg.norm(both, axis=1), 1.0)
    share = combined.MODEL_SHARE
    assert np.allclose(both[:, 256:] / np.sqrt(share), vectors)  # the model's part, weighted
    recomputed = combined.rescore("copy a folder", docs)
    assert np.allclose(combined.rescore("copy a folder", docs, vectors=both.tolist()), recomputed)
    assert recomputed[0] > recomputed[1]
    again = codeknow_embedder.CombinedEmbedder()
    again.loads(combined.dumps())
    assert np.array_equal(again.embed_batch(docs), both)
    assert combined.model == "code-terms+" + codeknow_embedder.DEFAULT_MODEL


@pytest.mark.parametrize(
    "parts, text",
    [
        # The weightier first; the summary that opens the docstring is said once.
        (
            [("loads", 2.0), ("Parse a document.", 2.0), ("Parse a document. Raises on errors.", 1.0)],
            "loads. parse a document. raises on errors",
        ),
        # A name is no summary: a docstring that starts with it keeps it.
        ([("parse", 2.0), ("Parse the header.", 1.0)], "parse. parse the header"),
        # Among equal weights the shorter first, so that truncation cuts the long code.
        ([("x = compute(a) + compute(b)", 1.0), ("parseHeader", 1.0)], "parse header. x compute a compute b"),
        ([("", 2.0), ("   ", 1.0), ("ignored", 0.0)], ""),
        # Words of other scripts, or with accents, are kept whole for a model that knows them.
        (
            [("lire_données", 2.0), ("Lit les données brutes. 読み込む", 1.0)],
            "lire données. lit les données brutes 読み込む",
        ),
    ],
)
def test_model_embedder_makes_one_text_of_a_node(parts, text):
    assert codeknow_embedder.TransformerEmbedder.document_text(parts) == text


def test_model_embedder_from_the_command_line_by_name_or_folder(tree, tmp_path, capsys, model_embedder):
    store = str(tmp_path / "store")
    assert codeknow.main(["index", str(tree), "--store", store, "--no-progress", "--embedder", "model"]) == 0
    capsys.readouterr()
    argv = ["query", "parse text into a tree", "--store", store, "--embedder", "model", "--kind", "content"]
    assert codeknow.main(argv) == 0
    assert "app/core.py" in capsys.readouterr().out.splitlines()[1]
    node = codeknow.open_store(store, model_embedder).get_node(codeknow.module_node_id("app/core.py"))
    made_by = (node.embedding_model, node.embedding_model_version)
    assert made_by == (model_embedder.model, model_embedder.version)
    # The store says what built it: no flags are needed, and others are refused.
    assert codeknow.main(["query", "parse text into a tree", "--store", store, "--kind", "content"]) == 0
    assert "app/core.py" in capsys.readouterr().out.splitlines()[1]
    assert codeknow.main(["query", "parse", "--store", store, "--embedder", "code-terms"]) == 2
    assert (
        f"the store {store} was built with --embedder model --model {codeknow_embedder.DEFAULT_MODEL}, "
        "not --embedder code-terms: leave out --embedder and --model" in capsys.readouterr().err
    )
    # A caller's own embedder of another size is refused by the store.
    assert (
        codeknow.main(["query", "parse", "--store", store], embedder_factory=codeknow.CodeTermEmbedder) == 2
    )
    assert "built with an embedder of 384 dimensions, not code-terms (256)" in capsys.readouterr().err

    # A folder holding the same files is the same model: the digest of its network matches...
    folder = tmp_path / "my-model"
    shutil.copytree(codeknow_embedder.model_folder(codeknow_embedder.DEFAULT_MODEL), folder)
    from_folder = codeknow_embedder.TransformerEmbedder(str(folder))
    assert from_folder.version == model_embedder.version
    # ... but the store was built under the Hub model's name.
    with_folder = ["--embedder", "model", "--model", str(folder)]
    assert codeknow.main(["query", "parse", "--store", store, *with_folder]) == 2
    assert f"not --embedder model --model {folder.resolve()}:" in capsys.readouterr().err

    (folder / "onnx" / "model.onnx").unlink()
    missing = str(tmp_path / "other")
    for model, message in [
        (str(folder), "has no tokenizer.json and ONNX network"),
        ("codeknow-tests/no-such-model", "the model codeknow-tests/no-such-model from the Hugging Face Hub"),
    ]:
        argv = ["index", str(tree), "--store", missing, "--embedder", "model", "--model", model]
        assert codeknow.main(argv) == 2
        assert message in capsys.readouterr().err
        assert not Path(missing).exists()  # refused before the store was made
    with pytest.raises(SystemExit):
        codeknow.main(["index", str(tree), "--store", missing, "--model", str(folder)])
    assert "--model needs --embedder model or combined" in capsys.readouterr().err


def test_model_embedder_without_its_packages_says_which_to_install(tree, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)  # an import of it now fails
    argv = ["index", str(tree), "--store", str(tmp_path / "store"), "--embedder", "model"]
    assert codeknow.main(argv) == 2
    assert "pip install 'codeknow[model]'" in capsys.readouterr().err
    assert not (tmp_path / "store").exists()


# --------------------------------------------------------------------------
# The store remembers its embedder


def strip_to_older_record(store_dir, embedder, *, learned_state: bool):
    """The store as an older version left it: the state node without the record, or none at all."""
    store = codeknow.open_store(store_dir, embedder)
    store.begin_transaction()
    node = store.get_node(codeknow.EMBEDDER_STATE_ID)
    if learned_state:
        node.text = ""
        store.upsert_node(node)
    else:
        store.delete_node(codeknow.EMBEDDER_STATE_ID)
    store.commit()


@pytest.mark.parametrize(
    "flags, other, needs_model",
    [
        (["--embedder", "code-terms"], ["--embedder", "combined"], False),
        (["--embedder", "model"], ["--embedder", "code-terms"], True),
        (["--embedder", "combined"], ["--embedder", "model"], True),
    ],
    ids=["code-terms", "model", "combined"],
)
def test_store_is_read_with_the_embedder_that_built_it(tree, tmp_path, capsys, flags, other, needs_model):
    if needs_model:
        try:
            codeknow_embedder.model_folder(codeknow_embedder.DEFAULT_MODEL)
        except codeknow_embedder.ModelUnavailable as exc:
            pytest.skip(str(exc))
    store = str(tmp_path / "store")
    assert codeknow.main(["index", str(tree), "--store", store, "--no-progress", *flags]) == 0
    name = flags[1]
    model = "" if name == "code-terms" else f" --model {codeknow_embedder.DEFAULT_MODEL}"
    query = ["query", "lower-case a title", "--store", store, "--kind", "content", "-k", "1"]
    for older in (None, "state without its record", "no state node"):
        if older is not None:
            made = codeknow.embedders.make(name)
            strip_to_older_record(store, made, learned_state=older == "state without its record")
            assert codeknow.embedders.recorded(codeknow.open_store(store, made)).name == name  # inferred
        capsys.readouterr()
        assert codeknow.main(query) == 0, capsys.readouterr().err
        assert "function slugify  app/util.py" in capsys.readouterr().out.splitlines()[1]
        assert codeknow.main(["stats", "--store", store]) == 0
        assert f"embedder: {name}{model.replace(' --model', '')}, " in capsys.readouterr().out
        assert codeknow.main([*query, *other]) == 2
        assert f"was built with --embedder {name}{model}, not {' '.join(other)}" in capsys.readouterr().err
    # The next run that writes records the embedder again, and keeps what it learned.
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    assert codeknow.main(["index", str(tree), "--store", store, "--no-progress"]) == 0
    node = codeknow.open_store(store, codeknow.embedders.make(name)).get_node(codeknow.EMBEDDER_STATE_ID)
    assert json.loads(node.text)["embedder"] == name
    assert ('"documents":' in node.body) == (name != "model")
    assert codeknow.embedders.stored_dimensions(store) == codeknow.embedders.make(name).dim
    assert codeknow.embedders.stored_dimensions(tmp_path / "nowhere") is None


def test_default_embedder_falls_back_where_the_model_cannot_be_had(tree, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)  # an import of it now fails
    store = str(tmp_path / "store")
    assert codeknow.main(["index", str(tree), "--store", store, "--no-progress"]) == 0
    err = capsys.readouterr().err
    assert "pip install 'codeknow[model]'" in err
    assert "indexing with --embedder code-terms instead of the default combined" in err
    assert codeknow.main(["stats", "--store", store]) == 0
    assert "embedder: code-terms, 256 dimensions" in capsys.readouterr().out
    # A store the model built says what it needs when that cannot be made.
    monkeypatch.setattr(codeknow.embedders, "recorded", lambda s: codeknow.embedders.Recorded("model", "m"))
    assert codeknow.main(["query", "x", "--store", store]) == 2
    assert "was built with --embedder model --model m: a trained model needs" in capsys.readouterr().err
