"""The type stub: shipped as a PEP 561 stub-only package that mypy finds, in
step with the module's docstrings, constants typed Final[int]."""

import ast
import os
import pydoc
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import _ostrel
from support import CONSTANTS, STORE_SIGNATURES, TESTS

USAGE = TESTS / "stub_usage" / "usage.py"


@pytest.fixture(scope="module")
def stub_path():
    """The installed stub package (the wheel's, not a build tree's)."""
    for key in ("purelib", "platlib"):
        path = Path(sysconfig.get_paths()[key]) / "_ostrel-stubs" / "__init__.pyi"
        if path.exists():
            return path
    pytest.fail("_ostrel-stubs is not installed beside the module: run `make setup`")


@pytest.fixture(scope="module")
def stub_tree(stub_path):
    return ast.parse(stub_path.read_text(encoding="utf-8"))


def doc_line(doc):
    """The text after the signature line of a nanobind docstring."""
    lines = [line for line in doc.splitlines()[1:] if line.strip()]
    assert len(lines) == 1, doc
    return lines[0].strip()


def test_every_store_method_has_one_line_saying_what_it_does_and_raises():
    for name, _ in STORE_SIGNATURES:
        line = doc_line(getattr(_ostrel.Store, name).__doc__)
        assert re.search(r"raises (nothing|(RuntimeError|ValueError|OverflowError|TypeError)\b)", line), (
            name,
            line,
        )
    assert doc_line(_ostrel.NodeData.__init__.__doc__)


def test_help_shows_the_method_docs():
    text = pydoc.render_doc(_ostrel.Store, renderer=pydoc.plaintext)
    lines = [line.strip(" |") for line in text.splitlines()]
    for name, _ in STORE_SIGNATURES:
        assert doc_line(getattr(_ostrel.Store, name).__doc__) in lines, name


def test_stub_methods_and_docstrings_match_the_module(stub_tree):
    classes = {n.name: n for n in stub_tree.body if isinstance(n, ast.ClassDef)}
    methods = {f.name: f for f in classes["Store"].body if isinstance(f, ast.FunctionDef)}
    assert list(methods) == [name for name, _ in STORE_SIGNATURES]
    for name, func in methods.items():
        assert " ".join(ast.get_docstring(func).split()) == doc_line(getattr(_ostrel.Store, name).__doc__), (
            name
        )


def test_stub_constants_are_final_int_with_the_module_values(stub_tree):
    constants = {}
    for node in stub_tree.body:
        if isinstance(node, ast.AnnAssign):
            constants[node.target.id] = (ast.unparse(node.annotation), ast.literal_eval(node.value))
    expected = {name: ("Final[int]", value) for name, value in CONSTANTS}
    expected["INVALID_NODE"] = ("Final[int]", _ostrel.INVALID_NODE)
    assert constants == expected


def test_mypy_finds_the_stub_and_reports_exactly_the_planted_errors(tmp_path, stub_path):
    planted = {
        (number, match.group(1))
        for number, line in enumerate(USAGE.read_text().splitlines(), start=1)
        if (match := re.search(r"# planted: ([a-z-]+)$", line))
    }
    assert len(planted) >= 10
    # The installed package is what a user gets: no build tree on the path, no
    # sanitizer runtime preloaded into mypy.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD", "MYPYPATH")}
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            "--python-executable",
            sys.executable,
            "--hide-error-context",
            "--no-pretty",
            str(USAGE),
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=300,
    )
    reported = set()
    for line in proc.stdout.splitlines():
        match = re.match(r".*usage\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        if match:
            reported.add((int(match.group(1)), match.group(2)))
        else:
            assert ": note: " in line, line
    assert reported == planted, proc.stdout + proc.stderr
