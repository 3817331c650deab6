"""The documentation a newcomer starts from: the README's first program runs as
written and prints what the README shows, its demo transcript is what the demo
prints, and the API reference that `make docs` builds (pdoc, from the
docstrings and the stub package) shows every public name with what it does and
the errors it raises."""

import html
import importlib.util
import re
import subprocess
import sys

import pytest

import _ostrel
from support import TESTS

README = TESTS.parent / "README.md"


def demo_transcript_script():
    """scripts/demo_transcript.py, which writes the README's demo transcript."""
    path = TESTS.parent / "scripts" / "demo_transcript.py"
    spec = importlib.util.spec_from_file_location("demo_transcript", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def first_program():
    """The README's first python block and the text block after it."""
    text = README.read_text(encoding="utf-8")
    code = re.search(r"```python\n(.*?)```", text, re.S)
    shown = re.compile(r"```text\n(.*?)```", re.S).search(text, code.end())
    return code.group(1), shown.group(1)


def test_the_readme_program_runs_and_prints_what_the_readme_shows(tmp_path):
    code, shown = first_program()
    assert len(code.splitlines()) <= 15
    text = README.read_text(encoding="utf-8")
    # The first code of the API tour, which comes before the example tool.
    assert text.index("## Using the module") < text.index(code) < text.index("## The example tool")
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == shown


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The text of the API reference, as `make docs` renders it."""
    pdoc = pytest.importorskip("pdoc")
    out = tmp_path_factory.mktemp("docs")
    pdoc.render.configure(docformat="markdown", show_source=False)
    pdoc.pdoc("_ostrel", output_directory=out)
    page = (out / "_ostrel.html").read_text(encoding="utf-8")
    page = re.sub(r"<(script|style).*?</\1>", "", page, flags=re.S)
    return re.sub(r"\s+", " ", html.unescape(re.sub(r"<[^>]+>", " ", page)))


def public_names():
    """(name, docstring) of every public name: the module's constants and
    classes, and the classes' methods and properties."""
    names = []
    for name in _ostrel.__all__:
        names.append((name, None))
    for cls in (_ostrel.NodeData, _ostrel.Store):
        names.append((cls.__name__, cls.__doc__))
        for name, member in vars(cls).items():
            if name.startswith("_") and name not in ("__init__", "__enter__", "__exit__"):
                continue
            doc = member.fget.__doc__ if isinstance(member, property) else member.__doc__
            names.append((f"{cls.__name__}.{name}", doc))
    return names


def test_every_public_name_says_what_it_does_and_what_it_raises():
    for name, doc in public_names():
        if doc is None or name in ("NodeData", "Store"):
            continue  # the constants (see the reference) and the classes (their __init__ says)
        assert re.search(r"raises (nothing|[A-Z]\w+Error)", doc), name


def test_the_api_reference_shows_every_public_name_with_its_documentation(reference):
    for name, doc in public_names():
        short = name.split(".")[-1]
        if short in ("__enter__", "__exit__"):
            continue  # the reference leaves out protocol methods; the class says `with`
        if short != "__init__":
            assert short in reference, name
        if doc is not None:
            # The text after a signature line: what the reference shows.
            body = doc.split("\n", 1)[-1] if doc.lstrip().startswith(("(", short)) else doc
            assert " ".join(body.split())[:60] in reference, name
    # Constants come with what they are for.
    assert "NODE_TYPE_CUE : Final[int] = 0 A node type" in reference
    assert "DIRECTION_INCOMING : Final[int] = 1 A direction" in reference


# The demo indexes a copy of the running interpreter's standard library, so its
# output is that of one Python version: the one `make demo` uses. Run once.
@pytest.mark.skipif(sys.version_info[:2] != (3, 12), reason="the README shows the demo under 3.12")
def test_the_readme_demo_transcript_is_what_the_demo_prints():
    script = demo_transcript_script()
    shown = script.readme_transcript(README.read_text(encoding="utf-8"))
    diff = script.differences(shown, script.demo_output())
    assert not diff, "run scripts/demo_transcript.py:\n" + "\n".join(diff)


@pytest.mark.parametrize(
    ("shown", "printed", "agrees"),
    [
        ("indexed src in 0.7s", "indexed src in 12.5s", True),  # a time
        ("demo finished in 1.0s", "demo finished in 3s", True),
        (
            "Copied json from /root/.pyenv/versions/3.12.1/lib/python3.12 into /tmp/ostrel-demo-2bcv87qh/src",
            "Copied json from /usr/lib/python3.12 into /var/tmp/ostrel-demo-x1y2/src",
            True,
        ),
        ("indexed src in 0.7s\nwrote 1861 nodes", "indexed src in 0.7s\nwrote 1862 nodes", False),  # a count
        ("  0.899  function JSONDecoder.raw_decode", "  0.898  function JSONDecoder.raw_decode", False),
        ("indexed src in 0.7s", "indexed lib in 0.7s", False),  # a word
        ("wrote 15 nodes", "wrote 15 nodes\n  removed: http/cookies.py", False),  # a line more
    ],
)
def test_the_transcript_comparison_leaves_out_only_what_changes_from_run_to_run(shown, printed, agrees):
    assert (demo_transcript_script().differences(shown, printed) == []) is agrees
