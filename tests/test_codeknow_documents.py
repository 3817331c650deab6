"""codeknow on the rest of a repository: documentation by section, configuration by key, files not read."""

import sys
from pathlib import Path

import pytest

import _ostrel as ostrel

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import codeknow  # noqa: E402
from codeknow import documents, scan  # noqa: E402
from codeknow.ids import CONTENT_KIND_NAMES  # noqa: E402
from codeknow.languages import NotSourceError  # noqa: E402
from codeknow_embedder import CodeTermEmbedder, HashedTokenEmbedder  # noqa: E402

README = """\
# Widget

A small widget library.

## Install

Run this:

```sh
# not a heading: a comment in a code block
pip install widget
```

### From source

Clone it and build the wheel.

Usage
-----

Call `widget.make()`.
"""

CHANGES_RST = """\
Changes
=======

1.2
---

Widgets can be recoloured.
"""


def graph_of(rel, text):
    return codeknow.extract_file(rel, text.encode(), "sha", 1, HashedTokenEmbedder())


def nodes_of(graph):
    """qualname -> (kind, signature, docstring, body, first and last line, what it is part of)."""
    parents = {s: t.split("::", 1)[1] for s, t, e in graph.edges if e == ostrel.EDGE_TYPE_PART_OF_TOPIC}
    return {
        n.id.split("::", 1)[1]: (
            CONTENT_KIND_NAMES[n.kind],
            n.signature,
            n.docstring,
            n.body,
            graph.lines[n.id],
            parents.get(n.id),
        )
        for n in graph.content
    }


def test_markdown_and_project_docs_become_sections():
    found = nodes_of(graph_of("README.md", README))
    assert found == {
        "<module>": ("module", "module README", "Widget", "", (1, 21), None),
        "Widget": ("section", "# Widget", "A small widget library.", "", (1, 4), "<module>"),
        "Widget > Install": (
            "section",
            "## Install",
            "Run this:",
            "# not a heading: a comment in a code block\npip install widget",
            (5, 13),
            "Widget",
        ),
        "Widget > Install > From source": (
            "section",
            "### From source",
            "Clone it and build the wheel.",
            "",
            (14, 17),
            "Widget > Install",
        ),
        "Widget > Usage": ("section", "Usage", "Call `widget.make()`.", "", (18, 21), "Widget"),
    }
    # reStructuredText's underlined headings, in a changelog named by its stem.
    changes = nodes_of(graph_of("CHANGES.rst", CHANGES_RST))
    assert changes["Changes > 1.2"][:3] == ("section", "1.2", "Widgets can be recoloured.")
    assert [codeknow.language_of(n) for n in ("README", "NEWS.txt", "docs/guide.md", "notes.txt")] == [
        "markdown",
        "markdown",
        "markdown",
        None,
    ]


CONFIGS = [
    pytest.param(
        "pyproject.toml",
        '[project]\nname = "widget"\n\n[tool.ruff]\nline-length = 100\n\n[tool.ruff.lint]\nselect = ["E"]\n',
        {
            "project": ("project: table of 1 keys", (1, 1)),
            "project.name": ("project.name = widget", (2, 2)),
            "tool": ("tool: table of 1 keys", (4, 4)),  # a table only named by its sub-tables
            "tool.ruff": ("tool.ruff: table of 2 keys", (4, 4)),
            "tool.ruff.line-length": ("tool.ruff.line-length = 100", (5, 5)),
            "tool.ruff.lint": ("tool.ruff.lint: table of 1 keys", (7, 7)),  # deeper keys are in its body
        },
        id="toml",
    ),
    pytest.param(
        ".github-workflow.yml",
        "on:\n  push:\n    branches: [main]\njobs:\n  build:\n    runs-on: ubuntu\n",
        {
            "on": ("on: table of 1 keys", (1, 1)),  # a key, not YAML 1.1's boolean
            "on.push": ("on.push: table of 1 keys", (2, 2)),
            "on.push.branches": ('on.push.branches = ["main"]', (3, 3)),
            "jobs": ("jobs: table of 1 keys", (4, 4)),
            "jobs.build": ("jobs.build: table of 1 keys", (5, 5)),
            "jobs.build.runs-on": ("jobs.build.runs-on = ubuntu", (6, 6)),
        },
        id="yaml",
    ),
    pytest.param(
        "tsconfig.json",
        '{\n  // comments and a trailing comma, as tsconfig allows\n  "compilerOptions": {\n    "strict": true,\n  },\n}\n',
        {
            "compilerOptions": ("compilerOptions: table of 1 keys", (3, 3)),
            "compilerOptions.strict": ("compilerOptions.strict = true", (4, 4)),
        },
        id="json-with-comments",
    ),
    pytest.param(
        "go.mod",
        "module github.com/x/widget\n\ngo 1.21\n\nrequire (\n\tgithub.com/spf13/pflag v1.0.5 // indirect\n)\n",
        {
            "module": ("module = github.com/x/widget", (1, 1)),
            "go": ("go = 1.21", (3, 3)),
            "require": ("require: table of 1 keys", (5, 5)),
            "require.github.com/spf13/pflag": ("require.github.com/spf13/pflag = v1.0.5", (6, 6)),
        },
        id="go.mod",
    ),
]


@pytest.mark.parametrize("rel, text, keys", CONFIGS)
def test_configuration_keys_become_settings(rel, text, keys):
    found = nodes_of(graph_of(rel, text))
    module = found.pop("<module>")
    assert module[0] == "module" and module[2].startswith(f"{codeknow.language_of(rel)} settings: ")
    assert {q: (sig, lines) for q, (_, sig, _, _, lines, _) in found.items()} == keys
    assert all(kind == "setting" for kind, *_ in found.values())
    for qualname, (*_, parent) in found.items():
        holders = [q for q in keys if qualname.startswith(q + ".")]
        assert parent == max(holders, key=len, default="<module>")


def test_large_and_broken_configuration_is_refused_and_keys_are_capped():
    many = "{" + ",".join(f'"k{i}": {i}' for i in range(documents.MAX_KEYS + 50)) + "}"
    assert len(graph_of("data.json", many).content) == 1 + documents.MAX_KEYS
    for rel, text, reason in [
        ("bad.json", '{"a": }', "not valid JSON"),
        ("bad.toml", "a = = 1", "not valid TOML"),
        ("bad.yaml", "a: [1", "not valid YAML"),
        ("big.json", "[" + "1," * documents.MAX_CONFIG_BYTES + "1]", "data, not configuration"),
    ]:
        with pytest.raises(NotSourceError, match=reason):
            graph_of(rel, text)


def test_index_run_reads_docs_and_config_and_counts_what_it_does_not_read(tmp_path):
    tree = tmp_path / "src"
    (tree / "docs").mkdir(parents=True)
    (tree / "README.md").write_text(README)
    (tree / "package.json").write_text('{"name": "widget", "scripts": {"test": "jest"}}')
    (tree / "bad.json").write_text("{")
    for name in ("package-lock.json", "go.sum", "logo.png", "icon.png", "LICENSE", ".env"):
        (tree / name).write_text("x")
    (tree / ".git").mkdir()
    (tree / "__pycache__").mkdir()
    embedder = CodeTermEmbedder()
    store = codeknow.open_store(tmp_path / "store", embedder)
    summary = codeknow.index_tree(store, tree, embedder, progress=False)
    assert sorted(summary.added) == ["README.md", "package.json"]
    assert [(p, why.split(":")[0]) for p, why in summary.failed] == [("bad.json", "NotSourceError")]
    assert summary.not_read == {
        "lock files": 2,
        "no reader for .png": 2,
        "no reader for files without a suffix": 1,
        scan.HIDDEN: 2,
        scan.CACHES: 1,
    }
    assert "not read: 8 files and directories (hidden (a name that starts with a dot) 2, lock files 2," in (
        "\n".join(summary.lines())
    )
    [hit] = codeknow.search(store, "clone and build from source", embedder, "content", k=1)
    assert (hit.id, hit.kind) == (
        codeknow.content_id("README.md", "Widget > Install > From source"),
        "section",
    )
    [hit] = codeknow.search(store, "the test script", embedder, "content", k=1)
    assert hit.id == codeknow.content_id("package.json", "scripts.test")
    # A changed document has its sections replaced: the one gone is gone from the store.
    (tree / "README.md").write_text(README.replace("### From source", "### From a checkout"))
    summary = codeknow.index_tree(store, tree, embedder, progress=False)
    assert summary.replaced == ["README.md"]
    assert store.get_node(codeknow.content_id("README.md", "Widget > Install > From source")) is None
    assert store.get_node(codeknow.content_id("README.md", "Widget > Install > From a checkout")) is not None
    assert codeknow.collect_stats(store)["content_kinds"] == {"module": 2, "section": 4, "setting": 3}


MAKEFILE = """\
# Builds the widget.
PY := python3 \\
  -X dev

.PHONY: test
# Runs the tests.
test: build
\t$(PY) -m pytest

$(OUT)/stamp: src
\ttouch $@

build lint:
\t$(PY) -m build
"""


def test_makefile_targets_and_variables_become_settings():
    found = nodes_of(graph_of("Makefile", MAKEFILE))
    assert found.pop("<module>")[2] == "Builds the widget."
    assert {q: (kind, sig, doc, body, lines) for q, (kind, sig, doc, body, lines, _) in found.items()} == {
        "PY": ("setting", "PY := python3    -X dev", "", "python3    -X dev", (2, 3)),
        "test": ("setting", "test: build", "Runs the tests.", "$(PY) -m pytest", (7, 8)),
        "build": ("setting", "build lint:", "", "$(PY) -m build", (13, 14)),
        "lint": ("setting", "build lint:", "", "$(PY) -m build", (13, 14)),
    }
    assert [codeknow.language_of(n) for n in ("Makefile", "GNUmakefile", "rules.mk")] == ["make"] * 3
