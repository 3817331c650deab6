"""codeknow's history: the commits of a git repository, linked to the code they touched."""

import subprocess
import sys
from pathlib import Path

import pytest

import _ostrel as ostrel

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import codeknow  # noqa: E402
from codeknow.history import commit_id, load_state, tombstone_id  # noqa: E402

OUT, IN = ostrel.DIRECTION_OUTGOING, ostrel.DIRECTION_INCOMING

UTIL_1 = '''def slugify(title):
    """Lower-case a title and join its words with dashes."""
    return "-".join(title.lower().split())


def old_only(parts):
    """Join the parts of a legacy slug."""
    return "_".join(parts)
'''
UTIL_2 = '''def slugify(title, sep="-"):
    """Lower-case a title and join its words with a separator."""
    return sep.join(title.lower().split())
'''
CORE = '''def parse_config(text):
    """Read the settings of a configuration file."""
    return dict(line.split("=", 1) for line in text.splitlines())
'''
# (message, files written, files removed), in order
COMMITS = [
    ("Add slug helpers", {"app/util.py": UTIL_1, "README": "notes\n"}, []),
    (
        "Drop old_only: nobody calls the legacy slug joiner any more\n\nslugify takes the separator instead.",
        {"app/util.py": UTIL_2},
        [],
    ),
    ("Read configuration files", {"app/core.py": CORE}, []),
]


def git(repo, *args):
    env = {
        "GIT_AUTHOR_NAME": "Ada",
        "GIT_AUTHOR_EMAIL": "ada@example.org",
        "GIT_COMMITTER_NAME": "Ada",
        "GIT_COMMITTER_EMAIL": "ada@example.org",
        "HOME": str(repo),
        "PATH": "/usr/bin:/bin",
    }
    return subprocess.run(
        ["git", "-C", str(repo), *args], check=True, capture_output=True, text=True, env=env
    ).stdout


def commit(repo, message, files, removed=(), when=1_700_000_000):
    for rel, text in files.items():
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        (repo / rel).write_text(text)
    for rel in removed:
        (repo / rel).unlink()
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", message, f"--date=@{when} +0000")
    return git(repo, "rev-parse", "HEAD").strip()


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    root.mkdir()
    git(root, "init", "-q")
    shas = [commit(root, m, f, r, 1_700_000_000 + 86_400 * i) for i, (m, f, r) in enumerate(COMMITS)]
    return root, shas


def index(store_dir, tree, now, history=50):
    e = codeknow.CodeTermEmbedder()
    store = codeknow.open_store(store_dir, e)
    return store, codeknow.index_tree(store, tree, e, now=now, progress=False, history=history)


def touched(store, sha):
    return sorted(n.id for n in store.neighbors(commit_id(sha), OUT, ostrel.EDGE_TYPE_REDIRECTS_TO))


def test_commits_are_content_linked_to_what_they_touched_and_deleted(repo, tmp_path):
    root, (first, second, third) = repo
    store, summary = index(tmp_path / "store", root, now=10)
    assert (summary.commits_added, summary.symbols_deleted) == (3, 1)
    assert "history: 3 commits indexed, 1 symbols they deleted kept as records" in summary.lines()

    store = codeknow.open_store(tmp_path / "store", codeknow.CodeTermEmbedder())  # as written
    n = store.get_node(commit_id(second))
    assert (n.type, n.kind, n.git_sha, n.memory_layer) == (
        ostrel.NODE_TYPE_CONTENT,
        ostrel.CONTENT_KIND_COMMIT,
        second,
        ostrel.MEMORY_LAYER_EPISODIC,
    )
    assert n.text == "Drop old_only: nobody calls the legacy slug joiner any more"
    assert n.signature.startswith(f"commit {second[:12]} 2023-11-15T22:13:20+00:00 Ada")
    assert n.body == "M app/util.py: slugify (changed), old_only (deleted)"
    assert (
        store.get_node(commit_id(first)).body == "A README\nA app/util.py: old_only (added), slugify (added)"
    )

    # Edges to the code as it is now, and to the record of what was deleted.
    gone = tombstone_id("app/util.py", "old_only", second)
    # The README is read as a document: the commit that added it touched its module node.
    readme = codeknow.module_node_id("README")
    assert touched(store, first) == [readme, codeknow.content_id("app/util.py", "slugify")]
    assert touched(store, second) == sorted([codeknow.content_id("app/util.py", "slugify"), gone])
    assert touched(store, third) == [codeknow.content_id("app/core.py", "parse_config")]
    record = store.get_node(gone)
    assert (record.deleted_by_commit, record.deleted_at, record.status) == (
        second,
        1_700_086_400,
        ostrel.NODE_STATUS_ACTIVE,
    )
    assert (record.git_sha, record.signature, record.source_file) == (first, "def old_only(parts)", "")
    assert store.get_node(codeknow.content_id("app/util.py", "old_only")) is None
    assert [c.text for c in store.neighbors(gone, IN, ostrel.EDGE_TYPE_CUE_OF)] == ["old_only"]

    # Questions about why and when find the commit, and the deleted symbol says by which.
    e = codeknow.CodeTermEmbedder()
    [why] = codeknow.search(store, "why was the legacy slug joiner removed", e, "content", k=1)
    assert (why.id, why.kind) == (commit_id(second), "commit")
    hits = codeknow.search(store, "old_only join legacy slug parts", e, "content", k=3)
    [record_hit] = [h for h in hits if h.id == gone]
    assert f"deleted by {second[:12]} on 2023-11-15" in record_hit.label
    assert (record_hit.line, record_hit.end_line) == (0, 0)  # its lines are gone with it

    stats = codeknow.collect_stats(store)
    assert stats["content_kinds"]["commit"] == 3


def test_history_is_incremental_and_survives_reindexing(repo, tmp_path):
    root, shas = repo
    index(tmp_path / "store", root, now=10)
    # An edit not committed yet: the file's nodes are replaced, the commits' edges made again.
    (root / "app/util.py").write_text(UTIL_2 + "\n\ndef extra():\n    pass\n")
    store, summary = index(tmp_path / "store", root, now=11)
    assert (summary.replaced, summary.commits_added) == (["app/util.py"], 0)
    assert touched(store, shas[0]) == [
        codeknow.module_node_id("README"),
        codeknow.content_id("app/util.py", "slugify"),
    ]

    fourth = commit(root, "Add extra", {}, when=1_700_400_000)
    store, summary = index(tmp_path / "store", root, now=12)
    assert summary.commits_added == 1 and summary.replaced == []
    assert load_state(store)["commits"] == [*shas, fourth]
    assert touched(store, fourth) == [codeknow.content_id("app/util.py", "extra")]

    # Outside a repository, or with the history off, no commit is read.
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / "m.py").write_text(CORE)
    for tree, limit in ((plain, 50), (root, 0)):
        _, summary = index(tmp_path / f"store-{limit}", tree, now=1, history=limit)
        assert summary.commits_added == 0
