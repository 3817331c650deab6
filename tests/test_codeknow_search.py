"""codeknow's search as the caller asks: lexical, semantic or fused per query, filters, pages, typed tools."""

import sys
from pathlib import Path

import anyio
import pytest
from mcp import Client

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import codeknow  # noqa: E402
import codeknow_embedder  # noqa: E402

search_module = sys.modules["codeknow.search"]  # the module, beside the package's function of that name
from codeknow.search import modes_of, search_page  # noqa: E402
from codeknow.server import Session, build_server  # noqa: E402
from test_codeknow_references import write_tree  # noqa: E402

TREE = {
    "fs/remove.py": '''def rmtree(path):
    """Remove a directory and everything beneath it."""
    return path


def unlink(name):
    """Remove one file by its name."""
    return name
''',
    "fs/flags.py": '''def folder_flags_recursive():
    """Return the recursive folder flag of the delete command."""
    return "-r"
''',
    "fs/test_remove.py": '''def test_rmtree():
    """Removes a tree."""
''',
    "web/fence.js": "/** Paint the fence in a colour. */\nfunction paintFence(colour) { return colour; }\n",
    "go/shelf.go": "package shelf\n\n// Weigh returns the weight of the shelf.\nfunc Weigh() int { return 3 }\n",
}


def indexed(tmp_path, name, embedder, files=TREE):
    tree = tmp_path / f"tree-{name}"
    write_tree(tree, files)
    store = codeknow.open_store(tmp_path / f"store-{name}", embedder)
    codeknow.index_tree(store, tree, embedder, progress=False)
    return store


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """The same tree in a store of each embedder: words, a trained model, both."""
    tmp = tmp_path_factory.mktemp("modes")
    model = codeknow_embedder.TransformerEmbedder()
    combined = codeknow_embedder.CombinedEmbedder()
    words = codeknow.CodeTermEmbedder()
    return {
        "words": (indexed(tmp, "words", words), words),
        "model": (indexed(tmp, "model", model), model),
        "combined": (indexed(tmp, "combined", combined), combined),
    }


def ranking(store, embedder, text, **how):
    hits, _, _ = search_page(store, text, embedder, "content", 20, **how)
    return [(h.id, h.score) for h in hits]


def test_each_store_answers_the_modes_its_vectors_hold(stores):
    for name, modes, default in [
        ("words", ("lexical",), "lexical"),
        ("model", ("semantic",), "semantic"),
        ("combined", ("lexical", "semantic", "fused"), "fused"),
    ]:
        store, embedder = stores[name]
        assert modes_of(embedder) == modes
        assert search_page(store, "remove a directory", embedder, "content", 3)[2] == default
    store, embedder = stores["words"]
    with pytest.raises(ValueError, match="mode 'semantic' needs a store built with --embedder combined"):
        search_page(store, "x", embedder, mode="semantic")


def test_the_modes_of_a_combined_store_rank_as_the_single_stores_do(stores):
    """Lexical is the words' ranking alone, semantic the model's alone, fused their rank fusion."""
    store, combined = stores["combined"]
    question = "wipe out a folder and its files"
    lexical = ranking(store, combined, question, mode="lexical")
    words = ranking(*stores["words"], question)
    # The same scores (the order of those that share no word with the question is no matter).
    assert dict(lexical) == pytest.approx(dict(words)) and {s for _, s in lexical} > {0.0}
    semantic = ranking(store, combined, question, mode="semantic")
    model = ranking(*stores["model"], question)
    assert [i for i, _ in semantic] == [i for i, _ in model]
    assert [s for _, s in semantic] == pytest.approx([s for _, s in model], abs=1e-5)
    # The words find the flag that says "folder"; the meaning finds rmtree.
    assert lexical[0][0] == codeknow.content_id("fs/flags.py", "folder_flags_recursive")
    assert semantic[0][0] == codeknow.content_id("fs/remove.py", "rmtree")

    fused = ranking(store, combined, question, mode="fused")
    expected = {}
    for ranked in (lexical, semantic):
        for rank, (node_id, _) in enumerate(ranked, 1):
            expected[node_id] = expected.get(node_id, 0.0) + 1.0 / (search_module.RRF_K + rank)
    assert dict(fused) == pytest.approx(expected)
    assert [s for _, s in fused] == sorted((s for _, s in fused), reverse=True)
    linear = ranking(store, combined, question, mode="fused", fusion="linear")
    assert {i for i, _ in linear} == {i for i, _ in fused}


def test_filters_keep_only_code_of_those_files_languages_and_kinds(tmp_path):
    embedder = codeknow.CodeTermEmbedder()
    store = indexed(tmp_path, "filters", embedder)
    for how, expected in [
        ({"path": "fs/*"}, {"fs/remove.py", "fs/flags.py", "fs/test_remove.py"}),
        ({"path": "fs/re*.py"}, {"fs/remove.py"}),
        ({"language": "go"}, {"go/shelf.go"}),
        ({"language": "javascript", "symbol_kind": "function"}, {"web/fence.js"}),
        ({"symbol_kind": "test"}, {"fs/test_remove.py"}),
        ({"symbol_kind": "module", "path": "web/*"}, {"web/fence.js"}),
        ({"path": "nowhere/*"}, set()),
    ]:
        hits = codeknow.search(store, "remove the shelf fence", embedder, None, 50, **how)
        assert {h.file for h in hits} == expected, how
        if "symbol_kind" in how:
            assert {h.kind for h in hits} == {how["symbol_kind"]}, how


def test_a_filtered_search_looks_past_the_nearest_nodes_of_the_whole_store(tmp_path, monkeypatch):
    many = "".join(
        f'def parse_{i}(text):\n    """Parse the config value number {i}."""\n\n\n' for i in range(300)
    )
    files = {"a/many.py": many, "b/one.py": 'def read_setting():\n    """Read one setting."""\n'}
    embedder = codeknow.CodeTermEmbedder()
    store = indexed(tmp_path, "pool", embedder, files)
    monkeypatch.setattr(search_module, "RESCORED_POOL", 20)  # far fewer than the tree's 300 near ones
    assert "b/one.py" not in {
        h.file for h in codeknow.search(store, "parse config value", embedder, None, 20)
    }
    [hit] = codeknow.search(
        store, "parse config value", embedder, None, 5, path="b/*", symbol_kind="function"
    )
    assert hit.id == codeknow.content_id("b/one.py", "read_setting")


def test_pages_of_a_search_add_up_to_the_whole_list(tmp_path):
    embedder = codeknow.CodeTermEmbedder()
    store = indexed(tmp_path, "pages", embedder)
    whole, last, _ = search_page(store, "remove", embedder, None, 100)
    assert last is None and len(whole) > 6
    pages, offset = [], 0
    while offset is not None:
        hits, offset, _ = search_page(store, "remove", embedder, None, 4, offset=offset)
        pages += hits
    assert [(h.id, h.score) for h in pages] == [(h.id, h.score) for h in whole]


def test_the_search_tool_lists_its_choices_and_returns_typed_pages(tmp_path):
    embedder = codeknow.CodeTermEmbedder()
    store = indexed(tmp_path, "tool", embedder)
    session = Session(store, embedder)

    async def ask():
        async with Client(build_server(session)) as client:
            [tool] = [t for t in (await client.list_tools()).tools if t.name == "search"]
            properties = tool.input_schema["properties"]
            assert properties["mode"]["enum"] == ["lexical", "semantic", "fused"]
            assert properties["kind"]["enum"] == ["content", "cue", "tag"]
            assert "python" in properties["language"]["enum"] and "test" in properties["symbol_kind"]["enum"]
            hit_schema = tool.output_schema["$defs"]["Hit"]["properties"]
            assert {"file", "line", "end_line", "signature", "snippet"} <= set(hit_schema)

            arguments = {"text": "remove a directory", "kind": "content", "k": 2, "path": "fs/*"}
            page = (await client.call_tool("search", arguments)).structured_content
            assert page["mode"] == "lexical" and page["next_offset"] == 2
            assert page["hits"][0]["file"].startswith("fs/") and page["hits"][0]["line"] >= 1
            after = (await client.call_tool("search", {**arguments, "offset": 2})).structured_content
            assert not {h["id"] for h in after["hits"]} & {h["id"] for h in page["hits"]}
            for arguments, message in [
                ({"mode": "semantic"}, "mode 'semantic' needs a store built with --embedder combined"),
                ({"mode": "bogus"}, "mode must be one of lexical, semantic, fused"),
                ({"language": "cobol"}, "language must be one of python"),
                ({"offset": -1}, "offset must be at least 0"),
            ]:
                failed = await client.call_tool("search", {"text": "x", **arguments})
                assert failed.is_error and message in failed.content[0].text, failed.content

    anyio.run(ask)


def test_the_command_line_asks_for_a_mode_filters_and_pages(tmp_path, capsys):
    embedder = codeknow.CodeTermEmbedder()
    indexed(tmp_path, "cli", embedder)
    store = str(tmp_path / "store-cli")
    argv = ["query", "paint the fence", "--store", store, "--language", "javascript", "-k", "1"]
    assert codeknow.main(argv) == 0
    out = capsys.readouterr().out
    assert "paintFence  web/fence.js:2-2" in out and "more with --offset 1" in out
    assert codeknow.main(["query", "x", "--store", store, "--mode", "semantic"]) == 2
    assert "needs a store built with --embedder combined" in capsys.readouterr().err
