"""The type stub: shipped as a PEP 561 stub-only package that mypy finds, in
step with the module's docstrings, constants typed Final[int]."""

import ast
import json
import os
import pydoc
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import _ostrel
from support import CONSTANTS, STORE_SIGNATURES, TESTS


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


def doc_lines(doc):
    """The text after the signature line of a nanobind docstring: one line, or
    one for each form of an overloaded method, in order."""
    lines = [line.strip() for line in doc.splitlines() if line.strip()]
    if "Overloaded function." in lines:
        forms = [i for i, line in enumerate(lines) if re.match(r"\d+\. ``", line)]
        ends = [*forms[1:], len(lines)]
        assert forms and all(end - start == 2 for start, end in zip(forms, ends, strict=True)), doc
        return [lines[i + 1] for i in forms]
    assert len(lines) == 2, doc
    return lines[1:]


def test_every_store_method_has_one_line_saying_what_it_does_and_raises():
    for name, _ in STORE_SIGNATURES:
        for line in doc_lines(getattr(_ostrel.Store, name).__doc__):
            assert re.search(
                r"raises (nothing|(RuntimeError|ValueError|OverflowError|TypeError|KeyError|"
                r"StoreError|CorruptionError|StoreIOError|ConflictError|UsageError|LimitError)\b)",
                line,
            ), (name, line)
    assert doc_lines(_ostrel.NodeData.__init__.__doc__)


def test_help_shows_the_method_docs():
    text = pydoc.render_doc(_ostrel.Store, renderer=pydoc.plaintext)
    lines = [line.strip(" |") for line in text.splitlines()]
    for name, _ in STORE_SIGNATURES:
        for line in doc_lines(getattr(_ostrel.Store, name).__doc__):
            assert line in lines, name


def test_stub_methods_and_docstrings_match_the_module(stub_tree):
    classes = {n.name: n for n in stub_tree.body if isinstance(n, ast.ClassDef)}
    methods = {}
    for f in classes["Store"].body:
        if isinstance(f, ast.FunctionDef):
            methods.setdefault(f.name, []).append(" ".join(ast.get_docstring(f).split()))
    assert list(methods) == [name for name, _ in STORE_SIGNATURES]
    for name, docs in methods.items():
        assert docs == doc_lines(getattr(_ostrel.Store, name).__doc__), name


def test_stub_constants_are_final_int_with_the_module_values(stub_tree):
    constants = {}
    for node in stub_tree.body:
        if isinstance(node, ast.AnnAssign) and not node.target.id.startswith("__"):
            constants[node.target.id] = (ast.unparse(node.annotation), ast.literal_eval(node.value))
    expected = {name: ("Final[int]", value) for name, value in CONSTANTS}
    expected["INVALID_NODE"] = ("Final[int]", _ostrel.INVALID_NODE)
    assert constants == expected


def planted(program, checker="mypy"):
    """{line: mypy error code} of the lines that `checker` must report (a
    line marked "(mypy only)" is one that pyright lets pass)."""
    return {
        number: match.group(1)
        for number, line in enumerate(program.read_text().splitlines(), start=1)
        if (match := re.search(r"# planted: ([a-z-]+)( \(mypy only\))?$", line))
        and (checker == "mypy" or not match.group(2))
    }


@pytest.fixture(scope="module")
def bare_python(tmp_path_factory, stub_path):
    """A Python with the stub package and nothing else installed: a user's
    venv without numpy."""
    venv = tmp_path_factory.mktemp("bare") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    site = subprocess.run(
        [str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    shutil.copytree(stub_path.parent, Path(site) / stub_path.parent.name)
    return python


# The installed package is what a user gets: no build tree on the path, no
# sanitizer runtime preloaded into the checkers.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD", "MYPYPATH")}

# (program, Python whose packages the checkers see: "venv" is this one, with
# numpy; "bare" has nothing but the stub package)
PROGRAMS = [("usage.py", "venv"), ("usage.py", "bare"), ("usage_numpy.py", "venv")]


def check(tmp_path, *args):
    """The output of a type checker run as `python -m ARGS`, with the user's
    environment, from an empty directory."""
    proc = subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True,
        text=True,
        env=CLEAN_ENV,
        cwd=tmp_path,
        timeout=300,
    )
    return proc.stdout


@pytest.fixture
def program_and_python(request, bare_python):
    program, python = request.param
    return TESTS / "stub_usage" / program, sys.executable if python == "venv" else str(bare_python)


CASES = pytest.mark.parametrize(
    "program_and_python", PROGRAMS, ids=[f"{p}-{e}" for p, e in PROGRAMS], indirect=True
)


@CASES
def test_mypy_reports_exactly_the_planted_errors(tmp_path, program_and_python):
    program, python = program_and_python
    expected = planted(program)
    assert len(expected) >= 3
    output = check(
        tmp_path,
        *(
            "mypy",
            "--strict",
            "--no-incremental",
            "--no-error-summary",
            "--hide-error-context",
            "--no-pretty",
        ),
        *("--cache-dir", str(tmp_path / "cache"), "--python-executable", python, str(program)),
    )
    reported = {}
    for line in output.splitlines():
        match = re.match(r".*\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        if match:
            reported[int(match.group(1))] = match.group(2)
        else:
            assert ": note: " in line, line
    assert reported == expected, output


@CASES
def test_pyright_reports_errors_on_exactly_the_planted_lines(tmp_path, program_and_python):
    program, python = program_and_python
    output = check(tmp_path, "pyright", "--outputjson", "--pythonpath", python, str(program))
    report = json.loads(output)
    lines = {
        d["range"]["start"]["line"] + 1 for d in report["generalDiagnostics"] if d["severity"] == "error"
    }
    assert lines == set(planted(program, "pyright")), output
