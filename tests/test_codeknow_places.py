"""codeknow's answers with places: lines, signatures and snippets in every result, ranges of files read back."""

import sys
from pathlib import Path

import anyio
import pytest
from mcp import Client

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import codeknow  # noqa: E402
from codeknow import places  # noqa: E402
from codeknow.server import Session, build_server  # noqa: E402

PY = '''"""Helpers."""
import os


@staticmethod
def slugify(title):
    """Lower-case a title and join its words with dashes."""
    return "-".join(title.lower().split())


class Shelf:
    """Holds books."""

    def count_books(self):
        """How many books the shelf holds."""
        return len(self.books)
'''
GO = """package shelf

// Weigh returns the weight of the shelf in kilograms.
func Weigh(s *Shelf) int {
	return 3
}
"""
JS = """/**
 * Paint the fence in a colour.
 */
function paintFence(colour) {
  return colour;
}
"""


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "src"
    for rel, text in {"lib/util.py": PY, "go/shelf.go": GO, "web/fence.js": JS}.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    (root / "lib/long.py").write_text("".join(f"x{i} = {i}\n" for i in range(1000)))
    return root


@pytest.fixture
def indexed(tree, tmp_path):
    embedder = codeknow.CodeTermEmbedder()
    store = codeknow.open_store(tmp_path / "store", embedder)
    codeknow.index_tree(store, tree, embedder, progress=False)
    return store, embedder


@pytest.mark.parametrize(
    "question, file, lines, signature",
    [
        ("lower-case a title", "lib/util.py", (5, 8), "@staticmethod\ndef slugify(title)"),
        ("how many books a shelf holds", "lib/util.py", (14, 16), "def count_books(self)"),
        ("weight of the shelf in kilograms", "go/shelf.go", (4, 6), "func Weigh(s *Shelf) int"),
        ("paint the fence", "web/fence.js", (4, 6), "function paintFence(colour)"),
    ],
)
def test_a_hit_says_where_its_symbol_stands(indexed, tree, question, file, lines, signature):
    store, embedder = indexed
    [hit] = codeknow.search(store, question, embedder, "content", 1)
    assert (hit.file, (hit.line, hit.end_line), hit.signature) == (file, lines, signature)
    # The snippet is the symbol's first lines, and they are where the hit says.
    text = (tree / file).read_text().split("\n")[hit.line - 1 : hit.end_line]
    first_line = hit.snippet.split("\n")[0].strip()
    assert first_line and any(first_line == line.strip() for line in text)


def test_the_lines_are_kept_in_the_text_field_in_a_documented_form(indexed):
    store, _ = indexed
    n = store.get_node(codeknow.content_id("lib/util.py", "Shelf.count_books"))
    assert n.text == "lib.util.Shelf.count_books @L14-16"
    assert places.lines_of(n) == (14, 16) and places.dotted_name(n) == "lib.util.Shelf.count_books"
    module = store.get_node(codeknow.module_node_id("lib/util.py"))
    assert places.lines_of(module) == (1, 16)
    # A text of an older store, or a name that happens to hold the mark, has no lines.
    for text in ("lib.util.f", "a @L", "a @Lx-2", "a @L3"):
        assert places.split_text(text) == (text, None)


def test_the_command_line_prints_lines_and_snippets(indexed, tree, tmp_path, capsys):
    store_dir = str(tmp_path / "store")
    assert (
        codeknow.main(["query", "lower-case a title", "--store", store_dir, "--kind", "content", "-k", "1"])
        == 0
    )
    out = capsys.readouterr().out
    assert "function slugify  lib/util.py:5-8" in out and "| def slugify(title):" in out

    assert (
        codeknow.main(["read", "lib/util.py", "--store", store_dir, "--root", str(tree), "--lines", "5-6"])
        == 0
    )
    assert capsys.readouterr().out.splitlines() == ["     5  @staticmethod", "     6  def slugify(title):"]
    assert codeknow.main(["read", "../etc/passwd", "--store", store_dir, "--root", str(tree)]) == 2
    assert "not a path relative to the tree" in capsys.readouterr().err


def test_read_returns_a_bounded_range_of_an_indexed_file(indexed, tree):
    store, _ = indexed
    got = places.read_lines(store, tree, "lib/util.py", 14, 15)
    assert got["text"] == "    def count_books(self):\n        " + '"""How many books the shelf holds."""'
    assert (got["start"], got["end"], got["total_lines"], got["truncated"]) == (14, 15, 16, False)
    assert places.read_lines(store, tree, "lib/util.py", 16, 99)["end"] == 16  # clipped, not cut

    whole = places.read_lines(store, tree, "lib/long.py")
    assert (whole["end"], whole["total_lines"], whole["truncated"]) == (places.MAX_READ_LINES, 1000, True)
    assert whole["text"].split("\n")[-1] == f"x{places.MAX_READ_LINES - 1} = {places.MAX_READ_LINES - 1}"
    (tree / "lib/wide.py").write_text("".join(f"s{i} = '{'y' * 1000}'\n" for i in range(200)))
    codeknow.index_tree(store, tree, codeknow.CodeTermEmbedder(), progress=False)
    wide = places.read_lines(store, tree, "lib/wide.py")
    assert wide["truncated"] and len(wide["text"].encode()) <= places.MAX_READ_BYTES < 200 * 1000


def test_read_refuses_what_is_not_an_indexed_file_inside_the_tree(indexed, tree, tmp_path):
    store, embedder = indexed
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.py").write_text("def secret():\n    return 42\n")
    (tree / "lib/linked.py").symlink_to(outside / "secret.py")  # a file link that leaves the tree
    (tree / "ext").symlink_to(outside, target_is_directory=True)  # a directory link that leaves it
    (tree / "lib/inside.py").symlink_to(tree / "lib/util.py")  # a link that stays inside
    (tree / "notes.txt").write_text("not source\n")
    summary = codeknow.index_tree(store, tree, embedder, progress=False)
    assert {"lib/linked.py", "ext/secret.py", "lib/inside.py"} <= set(summary.added)

    assert places.read_lines(store, tree, "lib/inside.py", 6, 6)["text"] == "def slugify(title):"
    for rel, message in [
        ("lib/linked.py", "leads outside the tree"),
        ("ext/secret.py", "leads outside the tree"),
        ("../outside/secret.py", "not a path relative to the tree"),
        ("lib/../../outside/secret.py", "not a path relative to the tree"),
        (str(outside / "secret.py"), "not a path relative to the tree"),
        ("notes.txt", "not an indexed file"),
        ("lib/missing.py", "not an indexed file"),
        ("", "not a path relative to the tree"),
    ]:
        with pytest.raises(places.ReadError, match=message):
            places.read_lines(store, tree, rel)
    for start, end, message in [
        (0, None, "start must be at least 1"),
        (5, 4, "end must not be before start"),
    ]:
        with pytest.raises(places.ReadError, match=message):
            places.read_lines(store, tree, "lib/util.py", start, end)
    with pytest.raises(places.ReadError, match="has 16 lines, not 17"):
        places.read_lines(store, tree, "lib/util.py", 17)


def test_the_mcp_tools_answer_with_places_and_typed_results(indexed, tree):
    store, embedder = indexed

    async def ask():
        async with Client(build_server(Session(store, embedder, tree))) as client:
            tools = {t.name: t for t in (await client.list_tools()).tools}
            assert tools["read"].output_schema["properties"]["text"]["type"] == "string"
            got = (
                await client.call_tool("read", {"path": "go/shelf.go", "start": 4, "end": 4})
            ).structured_content
            assert got["text"] == "func Weigh(s *Shelf) int {" and got["end"] == 4
            failed = await client.call_tool("read", {"path": "../x.py"})
            assert failed.is_error and "not a path relative to the tree" in failed.content[0].text
            shown = (
                await client.call_tool("show", {"id": codeknow.content_id("web/fence.js", "paintFence")})
            ).structured_content
            assert (shown["line"], shown["end_line"]) == (4, 6)

        async with Client(build_server(Session(store, embedder))) as client:
            failed = await client.call_tool("read", {"path": "go/shelf.go"})
            assert failed.is_error and "started without --root" in failed.content[0].text

    anyio.run(ask)
