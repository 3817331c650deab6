"""codeknow's symbols and references: find_symbol, call and import edges in every language, kept right by re-indexing."""

import shutil
import sys
from pathlib import Path

import anyio
import pytest
from mcp import Client

import _ostrel as ostrel

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import codeknow  # noqa: E402
from codeknow import references, symbols  # noqa: E402
from codeknow.extract import extract_file  # noqa: E402
from codeknow.ids import CALL, EDGE_TYPE_CALLS, EDGE_TYPE_IMPORTS, IMPORT  # noqa: E402
from codeknow.server import Session, build_server  # noqa: E402

cid = codeknow.content_id
IN, OUT = ostrel.DIRECTION_INCOMING, ostrel.DIRECTION_OUTGOING


@pytest.mark.parametrize(
    "rel, source, expected",
    [
        (
            "pkg/mod.py",
            "from . import sib\nimport os.path as p\n\nclass A:\n    def f(self):\n        self.g()\n"
            "        sib.run(p.join(1))\n\n    def g(self):\n        super().g()\n",
            {
                ("<module>", IMPORT, "py:pkg#sib"),
                ("<module>", IMPORT, "py:os.path"),
                ("A.f", CALL, "self.g"),
                ("A.f", CALL, "sib.run"),
                ("A.f", CALL, "p.join"),
                ("A.g", CALL, "super().g"),
                ("A.g", CALL, "super"),
            },
        ),
        (
            "web/app.js",
            "import {route as r} from './router';\nconst fs = require('fs');\n"
            "class App { start() { this.listen(); r('/'); new Server(); } }\n",
            {
                ("<module>", IMPORT, "js:./router#route"),
                ("<module>", IMPORT, "js:fs"),
                ("<module>", CALL, "require"),
                ("App.start", CALL, "this.listen"),
                ("App.start", CALL, "r"),
                ("App.start", CALL, "Server"),
            },
        ),
        (
            "web/app.ts",
            "import * as path from 'path';\nexport function join(a: string): string { return path.join(a); }\n",
            {("<module>", IMPORT, "js:path"), ("join", CALL, "path.join")},
        ),
        (
            "cmd/root.go",
            'package cmd\nimport pf "github.com/spf13/pflag"\n'
            "func (c *Command) Run() { pf.Parse(); c.helper(); setup() }\n",
            {
                ("<module>", IMPORT, "go:github.com/spf13/pflag"),
                ("Command.Run", CALL, "pf.Parse"),
                ("Command.Run", CALL, "c.helper"),
                ("Command.Run", CALL, "setup"),
            },
        ),
        (
            "src/lib.rs",
            "use crate::config::{Config, load as ld};\nimpl App { fn new() -> App { Config::default(); ld(); App {} } }\n",
            {
                ("<module>", IMPORT, "rust:crate::config::Config"),
                ("<module>", IMPORT, "rust:crate::config::load"),
                ("App.new", CALL, "Config.default"),
                ("App.new", CALL, "ld"),
            },
        ),
        (
            "j/Main.java",
            "package j;\nimport a.b.Util;\nclass Main { void run() { Util.go(); this.stop(); new Util(); } }\n",
            {
                ("<module>", IMPORT, "java:a.b.Util"),
                ("Main.run", CALL, "Util.go"),
                ("Main.run", CALL, "this.stop"),
                ("Main.run", CALL, "Util"),
            },
        ),
        (
            "c/main.c",
            '#include "util.h"\n#ifndef X\nint main(void) { helper(1); ops->run(); return 0; }\n#endif\n',
            {("<module>", IMPORT, "c:util.h"), ("main", CALL, "helper"), ("main", CALL, "ops.run")},
        ),
        (
            "c/main.cpp",
            "#include <vector>\nnamespace n { void A::f() { std::sort(a, b); this->g(); B::make<int>(); } }\n",
            {
                ("<module>", IMPORT, "c:<vector>"),
                ("n.A.f", CALL, "std.sort"),
                ("n.A.f", CALL, "this.g"),
                ("n.A.f", CALL, "B.make"),
            },
        ),
    ],
)
def test_every_parser_lists_calls_and_imports(rel, source, expected):
    graph = extract_file(rel, source.encode(), "", 0, codeknow.CodeTermEmbedder())
    prefix = len(cid(rel, ""))
    assert {(s[prefix:], kind, target) for s, kind, target, _ in graph.refs} == expected


def test_the_parsers_say_the_line_of_each_reference():
    source = b"import json\n\n\ndef f():\n    return json.loads(\n        '1')\n"
    graph = extract_file("m.py", source, "", 0, codeknow.CodeTermEmbedder())
    assert [(kind, target, line) for _, kind, target, line in graph.refs] == [
        (IMPORT, "py:json", 1),
        (CALL, "json.loads", 5),
    ]
    assert graph.aliases == {"json": "py:json"}


# A tree whose calls and imports cross files in each way the resolver knows.
TREE = {
    "pkg/__init__.py": "",
    "pkg/util.py": '''def helper(x):
    """Helps."""
    return x


def other():
    return helper(1)
''',
    "pkg/shapes.py": """from .util import helper as h


class Shape:
    def area(self):
        return self.side() * h(2)

    def side(self):
        return 1

    @staticmethod
    def unit():
        return Shape()
""",
    "pkg/main.py": """import pkg.util
from pkg import shapes
from pkg.later import later  # not there yet


SHAPE = shapes.Shape()


def run():
    pkg.util.other()
    shapes.Shape.unit()
    SHAPE.area()  # a method of the instance's class
    return later()
""",
    "web/router.js": "function route(path) { return path; }\nmodule.exports = { route };\n",
    "web/app.js": "const { route } = require('./router');\nfunction start() { route('/'); }\n",
    "go/flags/flags.go": "package flags\n\nfunc Parse() {}\n",
    "go/cmd/root.go": 'package cmd\n\nimport "example.com/go/flags"\n\nfunc Execute() { flags.Parse(); run() }\n',
    "go/cmd/run.go": "package cmd\n\nfunc run() {}\n",
}


def write_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def index(root, store_dir):
    embedder = codeknow.CodeTermEmbedder()
    store = codeknow.open_store(store_dir, embedder)
    codeknow.index_tree(store, root, embedder, progress=False)
    return store


def link_edges(store):
    """Every call and import edge of the store, as (source, target, type)."""
    out = set()
    for node_id in store.list_node_ids(ostrel.NODE_TYPE_CONTENT):
        for source, target, edge_type, *_ in store.list_edges(node_id, OUT):
            if edge_type in (EDGE_TYPE_CALLS, EDGE_TYPE_IMPORTS):
                out.add((source, target, edge_type))
    return out


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "src"
    write_tree(root, TREE)
    return root


EXPECTED = {
    (cid("pkg/util.py", "other"), cid("pkg/util.py", "helper"), EDGE_TYPE_CALLS),
    (cid("pkg/shapes.py", "Shape.area"), cid("pkg/shapes.py", "Shape.side"), EDGE_TYPE_CALLS),
    (cid("pkg/shapes.py", "Shape.area"), cid("pkg/util.py", "helper"), EDGE_TYPE_CALLS),
    (cid("pkg/shapes.py", "Shape.unit"), cid("pkg/shapes.py", "Shape"), EDGE_TYPE_CALLS),
    (cid("pkg/shapes.py", "<module>"), cid("pkg/util.py", "helper"), EDGE_TYPE_IMPORTS),
    (cid("pkg/main.py", "run"), cid("pkg/util.py", "other"), EDGE_TYPE_CALLS),
    (cid("pkg/main.py", "run"), cid("pkg/shapes.py", "Shape.unit"), EDGE_TYPE_CALLS),
    (cid("pkg/main.py", "run"), cid("pkg/shapes.py", "Shape.area"), EDGE_TYPE_CALLS),
    (cid("pkg/main.py", "<module>"), cid("pkg/shapes.py", "Shape"), EDGE_TYPE_CALLS),
    (cid("pkg/main.py", "<module>"), cid("pkg/util.py", "<module>"), EDGE_TYPE_IMPORTS),
    (cid("pkg/main.py", "<module>"), cid("pkg/shapes.py", "<module>"), EDGE_TYPE_IMPORTS),
    (cid("web/app.js", "start"), cid("web/router.js", "route"), EDGE_TYPE_CALLS),
    (cid("web/app.js", "<module>"), cid("web/router.js", "route"), EDGE_TYPE_IMPORTS),
    (cid("go/cmd/root.go", "Execute"), cid("go/flags/flags.go", "Parse"), EDGE_TYPE_CALLS),
    (cid("go/cmd/root.go", "Execute"), cid("go/cmd/run.go", "run"), EDGE_TYPE_CALLS),
    (cid("go/cmd/root.go", "<module>"), cid("go/flags/flags.go", "<module>"), EDGE_TYPE_IMPORTS),
}


def test_calls_and_imports_resolve_across_files_and_languages(tree, tmp_path):
    store = index(tree, tmp_path / "store")
    assert link_edges(store) == EXPECTED
    stats = codeknow.collect_stats(store)
    assert stats["edges"]["calls"] == 11 and stats["edges"]["imports"] == 5
    # neither the files' lists nor the tool's state (embedder, roots) count as tags
    states = sum(store.get_node(i) is not None for i in ("tag:codeknow:embedder-state", "tag:codeknow:roots"))
    assert stats["nodes"]["tag"] == len(store.list_node_ids(ostrel.NODE_TYPE_TAG)) - len(TREE) - states
    # The lists are never search hits (they have no embedding).
    hits = codeknow.search(store, "codeknow references helper", codeknow.CodeTermEmbedder(), None, 50)
    assert not [h for h in hits if h.id.startswith(references.REFS_NODE_PREFIX)]


RUST = {
    "rs/src/config.rs": "pub fn load() {}\n",
    "rs/src/main.rs": "use crate::config::Config;\nfn main() {}\n",
}


def test_re_indexing_keeps_the_edges_as_a_fresh_index_would_make_them(tree, tmp_path):
    write_tree(tree, RUST)
    store = index(tree, tmp_path / "store")
    embedder = codeknow.CodeTermEmbedder()
    steps = [
        # an edit inside a function: the same symbols, the others' edges into them put back
        ({"pkg/util.py": TREE["pkg/util.py"].replace("return x\n", "return x + 0\n")}, []),
        # a changed file's own edges are replaced: run() now calls helper, not other
        ({"pkg/main.py": TREE["pkg/main.py"].replace("pkg.util.other()", "pkg.util.helper(0)")}, []),
        # a symbol deleted from a file that stays: edges into it are gone, edges into the rest kept
        ({"pkg/util.py": TREE["pkg/util.py"].replace("def other():\n    return helper(1)\n", "")}, []),
        # a new definition is linked from the unchanged file that calls it
        ({"pkg/later.py": "def later():\n    return 1\n"}, []),
        # a deleted file's edges go, both ways
        ({}, ["web/router.js", "go/cmd/run.go"]),
        # a method renamed in the class of an instance another file calls it on
        ({"pkg/shapes.py": TREE["pkg/shapes.py"].replace("area", "surface")}, []),
        # a Rust type that a use names, defined later in its module's file
        (
            {
                "rs/src/config.rs": "pub struct Config {}\nimpl Config { pub fn new() -> Config { Config {} } }\n"
            },
            [],
        ),
    ]
    for changes, deleted in steps:
        write_tree(tree, changes)
        for rel in deleted:
            (tree / rel).unlink()
        summary = codeknow.index_tree(store, tree, embedder, progress=False)
        if changes.keys() == {"pkg/util.py"} and "x + 0" in changes["pkg/util.py"]:
            # util.py's 3 nodes' 3 tags each, 2 name cues, 2 part_of, its 1 call, and the 4 edges
            # of other files into it put back (2 calls, 2 imports): no other file resolved again.
            assert summary.edges_written == 3 * 3 + 2 + 2 + 1 + 4
        fresh_dir = tmp_path / "fresh"
        shutil.rmtree(fresh_dir, ignore_errors=True)
        assert link_edges(store) == link_edges(index(tree, fresh_dir)), (changes, deleted)

    edges = link_edges(store)
    run, helper = cid("pkg/main.py", "run"), cid("pkg/util.py", "helper")
    assert (run, helper, EDGE_TYPE_CALLS) in edges
    assert not [e for e in edges if cid("pkg/util.py", "other") in e[:2]]
    assert (cid("pkg/shapes.py", "Shape.surface"), helper, EDGE_TYPE_CALLS) in edges
    assert (run, cid("pkg/later.py", "later"), EDGE_TYPE_CALLS) in edges
    assert (cid("pkg/main.py", "<module>"), cid("pkg/later.py", "later"), EDGE_TYPE_IMPORTS) in edges
    assert not [e for e in edges if e[0].startswith(("content:web/", "content:go/cmd/run.go"))]
    assert not [e for e in edges if e[1].startswith(("content:web/router.js", "content:go/cmd/run.go"))]
    assert store.get_node(references.refs_node_id("web/router.js")) is None
    assert not [e for e in edges if e[1] == cid("pkg/shapes.py", "Shape.area")]
    main, config = cid("rs/src/main.rs", "<module>"), "rs/src/config.rs"
    assert (main, cid(config, "Config"), EDGE_TYPE_IMPORTS) in edges

    # What the store says is what it wrote, on disk as in memory.
    assert link_edges(codeknow.open_store(tmp_path / "store", embedder)) == edges


def test_a_watched_change_relinks_the_unchanged_files_that_call_into_it(tree, tmp_path):
    from codeknow.watch import LiveIndex

    store = index(tree, tmp_path / "store")
    live = LiveIndex(store, tree, codeknow.CodeTermEmbedder(), quiet=0.0)
    (tree / "go/cmd/run.go").write_text("package cmd\n\n// run runs.\nfunc run() { println() }\n")
    live.apply(["go/cmd/run.go"])
    assert (cid("go/cmd/root.go", "Execute"), cid("go/cmd/run.go", "run"), EDGE_TYPE_CALLS) in link_edges(
        store
    )
    assert live.commit()


@pytest.mark.parametrize(
    "query, kind, language, expected",
    [
        ("helper", None, None, ["content:pkg/util.py::helper"]),
        ("area", None, None, ["content:pkg/shapes.py::Shape.area"]),
        ("run", None, None, ["content:pkg/main.py::run", "content:go/cmd/run.go::run"]),
        ("run", None, "go", ["content:go/cmd/run.go::run"]),
        ("Shape.area", None, None, ["content:pkg/shapes.py::Shape.area"]),
        ("pkg.shapes.Shape.area", None, None, ["content:pkg/shapes.py::Shape.area"]),
        ("pkg.shapes", None, None, ["content:pkg/shapes.py::<module>"]),
        ("Shape.*", None, None, [f"content:pkg/shapes.py::Shape.{m}" for m in ("area", "side", "unit")]),
        ("pkg.*.helper", None, None, ["content:pkg/util.py::helper"]),
        ("*", "method", None, [f"content:pkg/shapes.py::Shape.{m}" for m in ("area", "side", "unit")]),
        ("Shape.s*", None, None, ["content:pkg/shapes.py::Shape.side"]),
        ("*", "class", None, ["content:pkg/shapes.py::Shape"]),
        ("r*", None, "javascript", ["content:web/router.js::route"]),
        ("r*", None, "go", ["content:go/cmd/run.go::run"]),
        ("content:pkg/util.py::other", None, None, ["content:pkg/util.py::other"]),
        ("nothing_like_it", None, None, []),
    ],
)
def test_find_symbol_by_name_qualified_name_and_glob(tree, tmp_path, query, kind, language, expected):
    store = index(tree, tmp_path / "store")
    found = symbols.find_symbol(store, query, kind, language, limit=50)
    assert sorted(s["id"] for s in found["symbols"]) == sorted(expected)
    assert found["next_offset"] is None


def test_find_symbol_pages_and_says_where_each_symbol_is(tree, tmp_path):
    store = index(tree, tmp_path / "store")
    every = [s["id"] for s in symbols.find_symbol(store, "*", limit=100)["symbols"]]
    pages, offset = [], 0
    while offset is not None:
        page = symbols.find_symbol(store, "*", limit=3, offset=offset)
        pages += [s["id"] for s in page["symbols"]]
        offset = page["next_offset"]
    assert pages == every and len(every) == 12
    methods = symbols.find_symbol(store, "*", "method", limit=2, offset=1)
    assert [s["id"] for s in methods["symbols"]] == [
        cid("pkg/shapes.py", f"Shape.{m}") for m in ("side", "unit")
    ]
    [helper] = symbols.find_symbol(store, "helper")["symbols"]
    assert (helper["file"], helper["line"], helper["end_line"], helper["kind"], helper["language"]) == (
        "pkg/util.py",
        1,
        3,
        "function",
        "python",
    )
    assert helper["signature"] == "def helper(x)" and helper["snippet"].startswith("def helper(x):")
    for args, message in [(("x", "bogus"), "kind must be one of"), (("x", None, None, 0), "limit must be")]:
        with pytest.raises(ValueError, match=message):
            symbols.find_symbol(store, *args)


def test_callers_callees_and_references_over_mcp(tree, tmp_path):
    store = index(tree, tmp_path / "store")
    session = Session(store, codeknow.CodeTermEmbedder(), tree)

    async def ask():
        async with Client(build_server(session)) as client:
            tools = {t.name: t for t in (await client.list_tools()).tools}
            kind = tools["find_symbol"].input_schema["properties"]["kind"]
            assert kind["enum"] == ["function", "method", "class", "module", "test"]
            assert "go" in tools["find_symbol"].input_schema["properties"]["language"]["enum"]
            assert "symbols" in tools["find_symbol"].output_schema["properties"]

            async def call(tool, **arguments):
                result = await client.call_tool(tool, arguments)
                assert not result.is_error, result.content
                return result.structured_content

            found = await call("callers", symbol="helper")
            assert found["symbols"] == [cid("pkg/util.py", "helper")]
            assert [(r["id"], r["sites"], r["relation"]) for r in found["results"]] == [
                (cid("pkg/shapes.py", "Shape.area"), [6], "call"),
                (cid("pkg/util.py", "other"), [7], "call"),
            ]
            assert found["results"][0]["file"] == "pkg/shapes.py" and found["results"][0]["line"] == 5
            used = await call("references", symbol="pkg.util.helper")
            assert {(r["id"], r["relation"], tuple(r["sites"])) for r in used["results"]} == {
                (cid("pkg/shapes.py", "Shape.area"), "call", (6,)),
                (cid("pkg/util.py", "other"), "call", (7,)),
                (cid("pkg/shapes.py", "<module>"), "import", (1,)),
            }
            called = await call("callees", symbol=cid("pkg/main.py", "run"))
            assert [(r["id"], r["sites"]) for r in called["results"]] == [
                (cid("pkg/shapes.py", "Shape.area"), [12]),  # through the instance SHAPE
                (cid("pkg/shapes.py", "Shape.unit"), [11]),
                (cid("pkg/util.py", "other"), [10]),
            ]
            page = await call("callees", symbol=cid("pkg/main.py", "run"), limit=2, offset=1)
            assert [r["id"] for r in page["results"]] == [
                cid("pkg/shapes.py", "Shape.unit"),
                cid("pkg/util.py", "other"),
            ]
            assert page["next_offset"] is None
            symbols_page = await call(
                "find_symbol", query="Shape.*", kind="method", language="python", limit=2
            )
            assert len(symbols_page["symbols"]) == 2 and symbols_page["next_offset"] == 2
            failed = await client.call_tool("callers", {"symbol": "no_such_symbol"})
            assert failed.is_error and "no symbol 'no_such_symbol'" in failed.content[0].text
            failed = await client.call_tool("find_symbol", {"query": "x", "kind": "bogus"})
            assert failed.is_error and "kind must be one of function, method" in failed.content[0].text

    anyio.run(ask)


@pytest.mark.parametrize(
    "glob", ["*", "S*", "*a*", "Shape.?ide", "*[!a-r]e", "*[st]*", "pkg.*", "*.Shape.*", "*_*", "?un", "[]*"]
)
def test_a_glob_finds_what_fnmatch_would_without_trying_every_symbol(tree, tmp_path, glob):
    """The index narrows a glob by its literal parts; what it finds is what a match of each symbol finds."""
    import fnmatch

    store = index(tree, tmp_path / "store")
    table = symbols.SymbolIndex(store)
    every = [
        s.id
        for s in table.symbols
        if s.qualname != "<module>"
        and (fnmatch.fnmatchcase(s.qualname, glob) or ("." in glob and fnmatch.fnmatchcase(s.dotted, glob)))
    ]
    assert [s.id for s in table.matching(glob)] == every


@pytest.mark.parametrize(
    "files, expected",
    [
        pytest.param(
            {
                "t/util.ts": "export function pad(s: string): string { return s; }\n",
                "t/app.ts": "import { pad } from './util';\nexport function main() { return pad('x'); }\n",
            },
            {
                (cid("t/app.ts", "main"), cid("t/util.ts", "pad"), EDGE_TYPE_CALLS),
                (cid("t/app.ts", "<module>"), cid("t/util.ts", "pad"), EDGE_TYPE_IMPORTS),
            },
            id="typescript",
        ),
        pytest.param(
            {
                "j/a/b/Util.java": "package a.b;\npublic class Util { public static void go() {} }\n",
                "j/Main.java": "import a.b.Util;\nclass Main { void run() { Util.go(); } }\n",
            },
            {
                (cid("j/Main.java", "Main.run"), cid("j/a/b/Util.java", "Util.go"), EDGE_TYPE_CALLS),
                (cid("j/Main.java", "<module>"), cid("j/a/b/Util.java", "<module>"), EDGE_TYPE_IMPORTS),
            },
            id="java",
        ),
        pytest.param(
            {
                "c/util.h": "int helper(int x);\n",
                "c/util.c": '#include "util.h"\nint helper(int x) { return x; }\n',
                "c/main.c": '#include "util.h"\nint main(void) { return helper(1); }\n',
            },
            {
                (cid("c/main.c", "main"), cid("c/util.c", "helper"), EDGE_TYPE_CALLS),
                (cid("c/main.c", "<module>"), cid("c/util.h", "<module>"), EDGE_TYPE_IMPORTS),
                (cid("c/util.c", "<module>"), cid("c/util.h", "<module>"), EDGE_TYPE_IMPORTS),
            },
            id="c",
        ),
        pytest.param(
            {
                "p/shape.cpp": "void Shape::draw() {}\n",
                "p/main.cpp": "void run() { Shape::draw(); }\n",
            },
            {(cid("p/main.cpp", "run"), cid("p/shape.cpp", "Shape.draw"), EDGE_TYPE_CALLS)},
            id="cpp",
        ),
        pytest.param(
            {
                "r/src/config.rs": "pub fn load() {}\n",
                "r/src/main.rs": "mod config;\nuse crate::config::load;\nfn main() { load(); }\n",
            },
            {
                (cid("r/src/main.rs", "main"), cid("r/src/config.rs", "load"), EDGE_TYPE_CALLS),
                (cid("r/src/main.rs", "<module>"), cid("r/src/config.rs", "load"), EDGE_TYPE_IMPORTS),
            },
            id="rust",
        ),
    ],
)
def test_calls_and_imports_resolve_in_every_language(tmp_path, files, expected):
    root = tmp_path / "src"
    write_tree(root, files)
    assert link_edges(index(root, tmp_path / "store")) == expected
