"""codeknow on JavaScript, TypeScript, Go, Rust, Java, C and C++: what each file becomes."""

import sys
from pathlib import Path

import pytest

import _ostrel as ostrel

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import codeknow  # noqa: E402
from codeknow.languages import MAX_FILE_BYTES  # noqa: E402
from codeknow_embedder import HashedTokenEmbedder  # noqa: E402

FUNCTION, CLASS, TEST = ostrel.CONTENT_KIND_FUNCTION, ostrel.CONTENT_KIND_CLASS, ostrel.CONTENT_KIND_TEST

# (file, source, {qualname: (kind, construct, part of, docstring, signature)}, error cues, module docstring)
CASES = [
    pytest.param(
        "web/header.js",
        b"""// Header helpers.

/** Parses one header line.
 * Returns its value. */
export function parseHeader(line) {
  if (!line) throw new Error("empty header line");
  function inner() { throw new TypeError("not counted twice"); }
  return line;
}
class Reader extends Base {
  /** Reads a chunk. */
  read(size) { throw new RangeError(`size ${size} too large`); }
}
// Doubles it.
const twice = (x) => x * 2;
new Thing("not an error");
""",
        {
            "parseHeader": (
                FUNCTION,
                "function",
                "<module>",
                "Parses one header line.\nReturns its value.",
                "function parseHeader(line)",
            ),
            "Reader": (CLASS, "class", "<module>", "", "class Reader extends Base"),
            "Reader.read": (FUNCTION, "method", "Reader", "Reads a chunk.", "read(size)"),
            "twice": (FUNCTION, "function", "<module>", "Doubles it.", "(x) =>"),
        },
        ["Error: empty header line", "TypeError: not counted twice", "RangeError: size {size} too large"],
        "Header helpers.",
        id="javascript",
    ),
    pytest.param(
        "src/shapes.ts",
        b"""export interface Shape { area(): number }
export abstract class Base implements Shape {
  /** The area. */
  abstract area(): number;
  describe(): string { throw new Error("no description"); }
}
export enum Color { Red, Green }
export type Id = string;
namespace Geometry { export function origin(): number { return 0 } }
""",
        {
            "Shape": (CLASS, "interface", "<module>", "", "interface Shape"),
            "Shape.area": (FUNCTION, "method", "Shape", "", "area(): number"),
            "Base": (CLASS, "class", "<module>", "", "abstract class Base implements Shape"),
            "Base.area": (FUNCTION, "method", "Base", "The area.", "abstract area(): number"),
            "Base.describe": (FUNCTION, "method", "Base", "", "describe(): string"),
            "Color": (CLASS, "enum", "<module>", "", "enum Color"),
            "Id": (CLASS, "type", "<module>", "", "type Id = string;"),
            "Geometry": (CLASS, "namespace", "<module>", "", "namespace Geometry"),
            "Geometry.origin": (FUNCTION, "method", "Geometry", "", "function origin(): number"),
        },
        ["Error: no description"],
        "",
        id="typescript",
    ),
    pytest.param(
        "server/serve.go",
        b"""// Package server serves.
package server

// Server holds the listener.
type Server struct { addr string }

// Serve accepts connections.
func (s *Server) Serve(n int) error {
	if n < 0 { return fmt.Errorf("negative count %d", n) }
	return errors.New("not implemented")
}

type Handler interface { Handle(req string) }

func must() { panic("cannot continue") }
""",
        {
            "Server": (
                CLASS,
                "struct",
                "<module>",
                "Server holds the listener.",
                "Server struct { addr string }",
            ),
            "Server.Serve": (
                FUNCTION,
                "method",
                "Server",
                "Serve accepts connections.",
                "func (s *Server) Serve(n int) error",
            ),
            "Handler": (CLASS, "interface", "<module>", "", "Handler interface { Handle(req string) }"),
            "Handler.Handle": (FUNCTION, "method", "Handler", "", "Handle(req string)"),
            "must": (FUNCTION, "function", "<module>", "", "func must()"),
        },
        ["fmt.Errorf: negative count %d", "errors.New: not implemented", "panic: cannot continue"],
        "Package server serves.",
        id="go",
    ),
    pytest.param(
        "src/pool.rs",
        b"""//! A pool of buffers.

/// A pool.
#[derive(Debug)]
pub struct Pool { size: usize }

impl Pool {
    /// Makes an empty pool.
    pub fn new() -> Self { Pool { size: 0 } }
    fn take(&self) -> u8 { self.get().expect("pool is empty") }
}

pub trait Sized2 { fn size(&self) -> usize; }

mod tests { fn check() { panic!("broken pool {}", 1); } }
""",
        {
            "Pool": (CLASS, "struct", "<module>", "A pool.", "pub struct Pool"),
            "Pool.new": (FUNCTION, "method", "Pool", "Makes an empty pool.", "pub fn new() -> Self"),
            "Pool.take": (FUNCTION, "method", "Pool", "", "fn take(&self) -> u8"),
            "Sized2": (CLASS, "trait", "<module>", "", "pub trait Sized2"),
            "Sized2.size": (FUNCTION, "method", "Sized2", "", "fn size(&self) -> usize;"),
            "tests": (CLASS, "module", "<module>", "", "mod tests"),
            "tests.check": (FUNCTION, "method", "tests", "", "fn check()"),
        },
        ["expect: pool is empty", "panic: broken pool {}"],
        "A pool of buffers.",
        id="rust",
    ),
    pytest.param(
        "org/Queue.java",
        b"""/** A bounded queue. */
public class Queue {
    /** Adds an item. */
    public void add(int x) { throw new IllegalStateException("queue is full"); }
    Queue() { java.io.File f = new java.io.File("not an error"); }
    interface Listener { void changed(); }
}
""",
        {
            "Queue": (CLASS, "class", "<module>", "A bounded queue.", "public class Queue"),
            "Queue.add": (FUNCTION, "method", "Queue", "Adds an item.", "public void add(int x)"),
            "Queue.Queue": (FUNCTION, "method", "Queue", "", "Queue()"),
            "Queue.Listener": (CLASS, "interface", "Queue", "", "interface Listener"),
            "Queue.Listener.changed": (FUNCTION, "method", "Queue.Listener", "", "void changed();"),
        },
        ["IllegalStateException: queue is full"],
        "",
        id="java",
    ),
    pytest.param(
        "lib/buf.c",
        b"""/* Copyright notice. */

#include <stdio.h>

/* Opens the buffer file. */
static int *open_buf(const char *path) {
    fprintf(stderr, "cannot open %s\\n", path);
    perror("open failed");
    printf("not an error");
}
typedef struct { int len; } Buf;
struct Node { struct Node *next; };
struct Node *head;
""",
        {
            "open_buf": (
                FUNCTION,
                "function",
                "<module>",
                "Opens the buffer file.",
                "static int *open_buf(const char *path)",
            ),
            "Buf": (CLASS, "struct", "<module>", "", "typedef struct { int len; } Buf;"),
            "Node": (CLASS, "struct", "<module>", "", "struct Node"),
        },
        ["fprintf: cannot open %s", "perror: open failed"],
        "Copyright notice.",
        id="c",
    ),
    pytest.param(
        "lib/tree.cpp",
        b"""namespace store {
class Tree : public Base {
 public:
  // Inserts a key.
  void insert(int key) {}
};
}
int store::Tree::size() const { throw std::out_of_range("tree is empty"); }
template <typename T> T first(T x) { return x; }
""",
        {
            "store": (CLASS, "namespace", "<module>", "", "namespace store"),
            "store.Tree": (CLASS, "class", "store", "", "class Tree : public Base"),
            "store.Tree.insert": (FUNCTION, "method", "store.Tree", "Inserts a key.", "void insert(int key)"),
            "store.Tree.size": (FUNCTION, "function", "store.Tree", "", "int store::Tree::size() const"),
            "first": (FUNCTION, "function", "<module>", "", "T first(T x)"),
        },
        ["out_of_range: tree is empty"],
        "",
        id="cpp",
    ),
    pytest.param(
        "lib/tree.h",  # a C++ header: .h, but C++ inside
        b"namespace store {\nclass Tree {\n public:\n  int size() const;\n};\n}\n",
        {
            "store": (CLASS, "namespace", "<module>", "", "namespace store"),
            "store.Tree": (CLASS, "class", "store", "", "class Tree"),
        },
        [],
        "",
        id="cpp-header",
    ),
]


def kind_parts(graph, rel):
    parents = {s: t for s, t, e in graph.edges if e == ostrel.EDGE_TYPE_PART_OF_TOPIC}
    tags = {
        s: t
        for s, t, e in graph.edges
        if e == ostrel.EDGE_TYPE_TAGGED_WITH and t.startswith("tag:construct:")
    }
    out = {}
    for n in graph.content:
        qualname = n.id.split("::", 1)[1]
        if qualname == "<module>":
            continue
        parent = parents[n.id].split("::", 1)[1]
        construct = tags[n.id].removeprefix("tag:construct:")
        out[qualname] = (n.kind, construct, parent, n.docstring, n.signature)
    return out


@pytest.mark.parametrize("rel, source, definitions, errors, module_doc", CASES)
def test_each_language_gives_its_definitions_docs_and_error_messages(
    rel, source, definitions, errors, module_doc
):
    graph = codeknow.extract_file(rel, source, "sha", 7, HashedTokenEmbedder())
    assert kind_parts(graph, rel) == definitions
    error_cues = {
        n.text
        for n in graph.shared.values()
        if n.type == ostrel.NODE_TYPE_CUE and n.cue_type == ostrel.CUE_TYPE_ERROR_MESSAGE
    }
    assert error_cues == set(errors)
    module = graph.content[0]
    assert (module.id, module.kind, module.docstring) == (
        codeknow.module_node_id(rel),
        ostrel.CONTENT_KIND_MODULE,
        module_doc,
    )
    language = "cpp" if rel.endswith(".h") else codeknow.language_of(rel)  # the header is C++ by its text
    assert all((n.id, f"tag:lang:{language}", 1) in graph.edges for n in graph.content)
    names = {
        n.text
        for n in graph.shared.values()
        if n.type == ostrel.NODE_TYPE_CUE and n.cue_type == ostrel.CUE_TYPE_SYMBOL
    }
    assert names == {q.rsplit(".", 1)[-1] for q in definitions}
    # Lines are where the definitions stand, for a commit's changes to be told apart.
    for n in graph.content:
        first, last = graph.lines[n.id]
        assert 1 <= first <= last <= source.count(b"\n") + 1


@pytest.mark.parametrize(
    "data, reason",
    [
        pytest.param(b"\x7fELF\x00\x01", "binary file (NUL bytes)", id="binary"),
        pytest.param(b"var caf\xe9 = 1;\n", "not UTF-8 text", id="latin-1"),
        pytest.param(b"x" * (MAX_FILE_BYTES + 1), "larger than 1 MiB", id="generated-bundle"),
    ],
)
def test_files_that_are_not_source_text_are_reported_and_the_run_goes_on(tmp_path, data, reason):
    tree = tmp_path / "src"
    tree.mkdir()
    (tree / "bad.js").write_bytes(data)
    (tree / "good.go").write_text("package good\n\n// Adds.\nfunc Add(a, b int) int { return a + b }\n")
    (tree / "notes.txt").write_text("not a language")
    store = codeknow.open_store(tmp_path / "store", HashedTokenEmbedder())
    summary = codeknow.index_tree(store, tree, HashedTokenEmbedder(), now=1, progress=False)
    assert summary.added == ["good.go"]
    [(path, why)] = summary.failed
    assert path == "bad.js" and reason in why
    assert store.get_node(codeknow.content_id("good.go", "Add")).docstring == "Adds."
    assert store.indexed_file_sha("bad.js") == codeknow.blob_sha(data)  # not parsed again until it changes


# A doc comment, then a blank line, then its definition: (file, source, {qualname: docstring}).
DETACHED_DOCS = [
    pytest.param(
        "lib/response.js",
        b"""/*!
 * express
 */

'use strict';

/**
 * Set status `code`.
 */

res.status = function status(code) {
  return this;
};

// a section marker, not a doc comment

function helper() {}
""",
        {"status": "Set status `code`.", "helper": ""},
        id="jsdoc-of-an-assigned-function",
    ),
    pytest.param(
        "pkg/a.go",
        b"package a\n\n// Add adds.\n\nfunc Add(a, b int) int { return a + b }\n\n// two lines off\n\n\nfunc Far() {}\n",
        {"Add": "Add adds.", "Far": ""},
        id="go",
    ),
    pytest.param(
        "src/lib.rs",
        b"//! The crate.\n\n/// Parses.\n\n#[inline]\nfn parse() {}\n\n// plain\n\nfn other() {}\n",
        {"parse": "Parses.", "other": ""},
        id="rust",
    ),
    pytest.param(
        "A.java",
        b"class A {\n    /** Runs it. */\n\n    @Override\n    void run() {}\n\n    /* plain */\n\n    void stop() {}\n}\n",
        {"A": "", "A.run": "Runs it.", "A.stop": ""},
        id="java",
    ),
    pytest.param(
        "x.c",
        b"#include <stdio.h>\n\n/** Frees it. */\n\nvoid release(void) {}\n",
        {"release": "Frees it."},
        id="c",
    ),
    pytest.param(
        "lib.ts",
        b"/** The file's own. */\n\nexport function first() {}\n",
        {"first": ""},
        id="a-file-comment-stays-the-files",
    ),
]


@pytest.mark.parametrize("rel, source, docs", DETACHED_DOCS)
def test_doc_comment_across_a_blank_line_is_its_definitions(rel, source, docs):
    graph = codeknow.extract_file(rel, source, "sha", 7, HashedTokenEmbedder())
    found = {n.id.split("::", 1)[1]: n.docstring for n in graph.content}
    assert {q: found.get(q) for q in docs} == docs
