"""Does the codeknow example answer the questions a user would ask?

Each tree is a copy, made at test time, of the files that hold the answers
and of neighbours that compete with them (the tests that exercise the same
functions, modules with similar words); the Go tree is a whole Debian package. The whole-tree figures are printed by
bench/codeknow_figures.py.
"""

import shutil
import sys
import sysconfig
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import codeknow  # noqa: E402
from codeknow_questions import (  # noqa: E402
    GO_SPF13_QUESTIONS,
    SITE_PACKAGES_QUESTIONS,
    STDLIB_QUESTIONS,
    rank_of,
)

STDLIB_FILES = [
    # where the answers are
    "json/__init__.py",
    "json/decoder.py",
    "json/encoder.py",
    "json/scanner.py",
    "shutil.py",
    "base64.py",
    "argparse.py",
    "fnmatch.py",
    "smtplib.py",
    "urllib/parse.py",
    "difflib.py",
    "http/client.py",
    "zipfile/__init__.py",
    "tempfile.py",
    "textwrap.py",
    # what competes with them
    "glob.py",
    "optparse.py",
    "getopt.py",
    "tarfile.py",
    "urllib/request.py",
    "http/server.py",
    "email/utils.py",
    "email/message.py",
    "imaplib.py",
    "quopri.py",
    "filecmp.py",
    "pprint.py",
    "string.py",
    "posixpath.py",
    "ntpath.py",
    "configparser.py",
    "csv.py",
    "xmlrpc/client.py",
    "email/encoders.py",
    "encodings/base64_codec.py",
    "cmd.py",
    "unittest/main.py",
    "test/test_unittest/test_program.py",
    "test/test_shutil.py",
    "test/test_base64.py",
    "test/test_fnmatch.py",
    "test/test_tempfile.py",
    "test/test_textwrap.py",
    "test/test_difflib.py",
    "test/test_smtplib.py",
    "test/test_urlparse.py",
    "test/test_json/test_decode.py",
]

SITE_PACKAGES_FILES = [
    "numpy/linalg/_linalg.py",
    "numpy/lib/_arraypad_impl.py",
    "numpy/lib/_function_base_impl.py",
    "numpy/_core/numeric.py",
    "numpy/_core/fromnumeric.py",
    "numpy/lib/_shape_base_impl.py",
    "packaging/version.py",
    "packaging/specifiers.py",
    "packaging/requirements.py",
    "tqdm/std.py",
    "tqdm/auto.py",
    "tqdm/utils.py",
    "_pytest/outcomes.py",
    "_pytest/skipping.py",
    "_pytest/mark/structures.py",
    "_pytest/fixtures.py",
    "pluggy/_manager.py",
]


# A Go tree from a Debian package (`make setup` installs it): every file of it.
GO_SPF13 = Path("/usr/share/gocode/src/github.com/spf13")
GO_SPF13_FILES = sorted(str(p.relative_to(GO_SPF13)) for p in GO_SPF13.rglob("*.go"))


def copy_files(source: Path, names, dest: Path) -> Path:
    for name in names:
        target = dest / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source / name, target)
    return dest


def answered(tmp_path, source, names, questions):
    tree = copy_files(source, names, tmp_path / "tree")
    embedder = codeknow.CodeTermEmbedder()
    store = codeknow.open_store(tmp_path / "store", embedder)
    summary = codeknow.index_tree(store, tree, embedder, progress=False)
    assert summary.failed == [] and len(summary.added) == len(names)
    ranks = {}
    for question, answers in questions:
        hits = codeknow.search(store, question, codeknow.CodeTermEmbedder(), "content", k=5)
        ranks[question] = rank_of(hits, answers)
    return ranks


# name -> (tree, files, questions, how many must be answered); bench/codeknow_embedders.py asks them too.
QUESTION_SETS = {
    "stdlib": (Path(sysconfig.get_paths()["stdlib"]), STDLIB_FILES, STDLIB_QUESTIONS, 11),
    "site-packages": (
        Path(sysconfig.get_paths()["purelib"]),
        SITE_PACKAGES_FILES,
        SITE_PACKAGES_QUESTIONS,
        5,
    ),
    "go-spf13": (GO_SPF13, GO_SPF13_FILES, GO_SPF13_QUESTIONS, 5),
}


@pytest.mark.parametrize(
    "source, names, questions, needed",
    [pytest.param(*question_set, id=name) for name, question_set in QUESTION_SETS.items()],
)
def test_questions_find_the_right_function_in_the_top_5(tmp_path, source, names, questions, needed):
    assert names, f"no source files under {source}: `make setup` installs them"
    ranks = answered(tmp_path, source, names, questions)
    misses = {q: r for q, r in ranks.items() if r is None}
    assert len(ranks) - len(misses) >= needed, f"not in the top 5: {sorted(misses)}"
