"""codeknow with several trees in one store: named roots, each indexed, watched and searched on its own."""

import sys

import pytest

from support import record
from test_codeknow_history import UTIL_2, touched
from test_codeknow_history import repo as repo  # noqa: F401  (the fixture)
from test_codeknow_server import EXAMPLES

sys.path.insert(0, str(EXAMPLES))

import codeknow  # noqa: E402
from codeknow.history import tombstone_id  # noqa: E402
from codeknow.roots import ROOTS_STATE_ID, load_roots, search_in  # noqa: E402
from codeknow.watch import LiveIndex  # noqa: E402
from codeknow_embedder import CodeTermEmbedder  # noqa: E402

ALPHA = {
    "app/util.py": 'def slugify(title):\n    """Lower-case a title and join its words with dashes."""\n    return title\n',
    "app/gone.py": 'def leaving():\n    """Soon removed."""\n',
}
BETA = {
    "lib/mail.py": 'def parse_header(line):\n    """Parse one header line of a mail message."""\n    return line\n',
    "README.md": "# Beta\n\nMail tools for the title of a message.\n",
}


def write(root, files):
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return root


def records(store, prefix):
    return {
        path: [record(store.get_node(n)) for n in sorted(codeknow.file_nodes(store, path))]
        for path, sha, _ in store.list_indexed_files()
        if path.startswith(prefix) and sha
    }


def test_trees_of_one_store_are_indexed_and_searched_apart(tmp_path):
    alpha, beta = write(tmp_path / "alpha", ALPHA), write(tmp_path / "beta", BETA)
    e = CodeTermEmbedder()
    store = codeknow.open_store(tmp_path / "store", e)
    assert codeknow.index_tree(store, alpha, e, now=1, progress=False).added == ["app/gone.py", "app/util.py"]
    summary = codeknow.index_tree(store, beta, e, now=2, progress=False, name="beta")
    assert (sorted(summary.added), summary.removed) == (["beta/README.md", "beta/lib/mail.py"], [])
    assert load_roots(store) == {"": str(alpha), "beta": str(beta)}
    assert (
        store.get_node(codeknow.content_id("beta/lib/mail.py", "parse_header")).text.split(" @L")[0]
        == "beta.lib.mail.parse_header"
    )

    # A run of one root never touches the other's files, whatever changed in its tree.
    betas = records(store, "beta/")
    (alpha / "app/gone.py").unlink()
    (alpha / "app/util.py").write_text(ALPHA["app/util.py"] + "\n\ndef more():\n    pass\n")
    summary = codeknow.index_tree(store, alpha, e, now=3, progress=False)
    assert (summary.replaced, summary.removed, summary.skipped) == (["app/util.py"], ["app/gone.py"], [])
    assert records(store, "beta/") == betas
    alphas = records(store, "app/")
    (beta / "lib/mail.py").unlink()
    summary = codeknow.index_tree(store, beta, e, now=4, progress=False, name="beta")
    assert (summary.removed, summary.skipped) == (["beta/lib/mail.py"], ["beta/README.md"])
    assert records(store, "app/") == alphas

    # Search over every root, or over the ones named; hits without a file are kept.
    write(beta, BETA)
    codeknow.index_tree(store, beta, e, now=5, progress=False, name="beta")
    question = "the title of a message"
    everywhere = {h.file for h in search_in(store, question, e, "content", 10)}
    assert {"app/util.py", "beta/README.md"} <= everywhere
    assert {h.file for h in search_in(store, question, e, "content", 10, ["beta"])} <= {
        "beta/README.md",
        "beta/lib/mail.py",
    }
    assert {h.file for h in search_in(store, question, e, "content", 10, [""])} == {"app/util.py"}
    with pytest.raises(codeknow.StoreError, match=r"no root 'gamma' in the store \(its roots: '', 'beta'\)"):
        search_in(store, question, e, None, 3, ["gamma"])
    assert codeknow.collect_stats(store)["roots"] == {
        "": {"path": str(alpha), "files": 1},
        "beta": {"path": str(beta), "files": 2},
    }


def test_a_watcher_applies_its_roots_changes_only(tmp_path):
    alpha, beta = write(tmp_path / "alpha", ALPHA), write(tmp_path / "beta", BETA)
    e = CodeTermEmbedder()
    store = codeknow.open_store(tmp_path / "store", e)
    codeknow.index_tree(store, alpha, e, now=1, progress=False)
    codeknow.index_tree(store, beta, e, now=2, progress=False, name="beta")
    alphas = records(store, "app/")
    live = LiveIndex(store, beta, e, name="beta")
    (beta / "lib/mail.py").write_text(BETA["lib/mail.py"] + "\n\ndef parse_body(text):\n    pass\n")
    (beta / "README.md").unlink()
    summary = live.apply(["lib/mail.py", "README.md"])
    assert (summary.replaced, summary.removed) == (["beta/lib/mail.py"], ["beta/README.md"])
    (beta / "lib").rename(beta / "src")  # a directory moved: its files known from the registry
    summary = live.apply(["lib", "src"])
    assert (summary.added, summary.removed) == (["beta/src/mail.py"], ["beta/lib/mail.py"])
    assert live.commit()
    assert records(store, "app/") == alphas
    assert store.get_node(codeknow.content_id("beta/src/mail.py", "parse_body")) is not None


NAMING = [
    # (argv of the third index run, the exit code, what it says)
    pytest.param(["{other}"], 0, "indexed {other} as the root other in", id="named-by-its-directory"),
    pytest.param(
        ["{other}", "--name", "beta"], 2, "the root 'beta' of the store is the tree", id="name-taken"
    ),
    pytest.param(
        ["{other}", "--name", "app"], 2, "the unnamed tree of the store has files under app/", id="clash"
    ),
    pytest.param(
        ["{beta}", "--name", "gamma"], 2, "is the root beta of the store: index it without", id="twice"
    ),
    pytest.param(["{other}", "--name", "../up"], 2, "a root's name is one part of a path", id="bad-name"),
    pytest.param(["{beta}"], 0, "added 0, replaced 0, removed 0, skipped 2 unchanged", id="known-tree"),
]


@pytest.mark.parametrize("argv, code, said", NAMING)
def test_the_command_line_names_trees_and_refuses_what_would_mix_them(tmp_path, capsys, argv, code, said):
    paths = {"alpha": tmp_path / "alpha", "beta": tmp_path / "beta", "other": tmp_path / "other"}
    (
        write(paths["alpha"], ALPHA),
        write(paths["beta"], BETA),
        write(paths["other"], {"x.py": "def x():\n    pass\n"}),
    )
    store = str(tmp_path / "store")
    common = ["--store", store, "--no-progress", "--embedder", "code-terms"]
    assert codeknow.main(["index", str(paths["alpha"]), *common]) == 0
    assert codeknow.main(["index", str(paths["beta"]), *common, "--name", "beta"]) == 0
    capsys.readouterr()
    argv = [a.format(**{k: str(v) for k, v in paths.items()}) for a in argv]
    assert codeknow.main(["index", *argv, *common]) == code
    out, err = capsys.readouterr()
    assert said.format(**{k: str(v) for k, v in paths.items()}) in (out if code == 0 else err)
    assert codeknow.main(["query", "mail header", "--store", store, "--in", "beta", "-k", "1"]) == 0
    assert "beta/lib/mail.py" in capsys.readouterr().out


def test_a_store_of_an_earlier_version_is_its_one_trees_and_records_it_at_its_next_write(tmp_path, capsys):
    alpha, beta = write(tmp_path / "alpha", ALPHA), write(tmp_path / "beta", BETA)
    store_dir = tmp_path / "store"
    e = CodeTermEmbedder()
    store = codeknow.open_store(store_dir, e)
    codeknow.index_tree(store, alpha, e, now=1, progress=False)
    store.begin_transaction()
    store.delete_node(ROOTS_STATE_ID)  # as an earlier version wrote it
    store.commit()
    assert load_roots(store) == {"": ""}
    common = ["--store", str(store_dir), "--no-progress"]
    assert codeknow.main(["index", str(alpha), *common]) == 0  # its own tree: nothing to do
    assert "skipped 2 unchanged" in capsys.readouterr().out
    assert codeknow.main(["index", str(beta), *common]) == 0  # another: a root of its own
    assert "indexed " + str(beta) + " as the root beta" in capsys.readouterr().out
    roots = load_roots(codeknow.open_store(store_dir, e))
    assert roots == {"": "", "beta": str(beta)}
    (alpha / "app/util.py").write_text(ALPHA["app/util.py"] + "\n")
    assert codeknow.main(["index", str(alpha), *common]) == 0
    assert load_roots(codeknow.open_store(store_dir, e))[""] == str(alpha)


def test_a_named_roots_history_names_its_files_as_the_store_does(repo, tmp_path):
    root, (first, second, third) = repo
    e = CodeTermEmbedder()
    store = codeknow.open_store(tmp_path / "store", e)
    summary = codeknow.index_tree(store, root, e, now=1, progress=False, history=50, name="proj")
    assert summary.commits_added == 3
    gone = tombstone_id("proj/app/util.py", "old_only", second)
    assert touched(store, second) == sorted([codeknow.content_id("proj/app/util.py", "slugify"), gone])
    assert store.get_node(gone).deleted_by_commit == second
    # Re-indexing a changed file makes the commits' edges again, to its new nodes.
    (root / "app/util.py").write_text(UTIL_2 + "\n\ndef extra():\n    pass\n")
    codeknow.index_tree(store, root, e, now=2, progress=False, history=50, name="proj")
    assert codeknow.content_id("proj/app/util.py", "slugify") in touched(store, first)
