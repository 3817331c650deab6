"""codeknow serve and watch: an agent's calls over MCP, files re-indexed as they change."""

import os
import queue
import signal
import subprocess
import sys
import threading
from pathlib import Path

import anyio
import pytest
from mcp import Client
from mcp.client.stdio import StdioServerParameters

import _ostrel as ostrel

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import codeknow  # noqa: E402
from codeknow.server import Session, build_server  # noqa: E402
from codeknow.watch import LiveIndex  # noqa: E402

UTIL = '''def slugify(title):
    """Lower-case a title and join its words with dashes."""
    return "-".join(title.lower().split())
'''
UTIL_CHANGED = (
    UTIL
    + '''

def fresh_addition(count):
    """Count the sheep jumping over the fence."""
    return count + 1
'''
)
CORE = '''class Parser:
    """Turns tokens into a tree."""

    def parse(self, text):
        if not text:
            raise ValueError("unexpected end of input")
        return text.split()
'''
LEGACY = 'def legacy_thing():\n    raise RuntimeError("legacy backend unavailable")\n'


def write_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "src"
    write_tree(root, {"app/util.py": UTIL, "app/core.py": CORE, "app/legacy.py": LEGACY})
    return root


def indexed(tmp_path, tree):
    store_dir = tmp_path / "store"
    embedder = codeknow.CodeTermEmbedder()
    store = codeknow.open_store(store_dir, embedder)
    codeknow.index_tree(store, tree, embedder, now=1, progress=False)
    return store_dir, store, embedder


def on_disk(store_dir):
    return codeknow.open_store(store_dir, codeknow.CodeTermEmbedder())


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(EXAMPLES), env.get("PYTHONPATH", "")])
    return env


def call(client, tool, **arguments):
    return client.call_tool(tool, arguments)


# --------------------------------------------------------------------------
# The server, as an agent calls it


def test_server_over_stdio_searches_shows_counts_and_reindexes(tree, tmp_path):
    store_dir, store, embedder = indexed(tmp_path, tree)
    expected_hits = codeknow.search(store, "lower-case a title", embedder, "content", 3)
    expected_stats = codeknow.collect_stats(store)
    del store
    params = StdioServerParameters(
        command=sys.executable,
        args=["-m", "codeknow", "serve", "--store", str(store_dir), "--root", str(tree)],
        env=child_env(),
        cwd=str(tmp_path),
    )

    async def session():
        async with Client(params) as client:
            assert {t.name for t in (await client.list_tools()).tools} == {
                "search",
                "show",
                "stats",
                "reindex",
                "read",
                "find_symbol",
                "references",
                "callers",
                "callees",
            }

            found = await call(client, "search", text="lower-case a title", kind="content", k=3)
            hits = found.structured_content["hits"]
            assert [(h["id"], h["score"]) for h in hits] == [(h.id, h.score) for h in expected_hits]
            assert hits[0]["label"] == "slugify" and "slugify" in hits[0]["cues"]

            shown = (await call(client, "show", id=hits[0]["id"])).structured_content
            assert shown["signature"] == "def slugify(title)" and shown["source_file"] == "app/util.py"
            assert shown["part_of"] == [codeknow.module_node_id("app/util.py")]
            assert {t.split("  (")[1].rstrip(")") for t in shown["tags"]} == {
                "python",
                "app.util",
                "function",
            }

            assert (await call(client, "stats")).structured_content == expected_stats

            (tree / "app/util.py").write_text(UTIL_CHANGED)
            summary = (await call(client, "reindex", path="app/util.py")).structured_content
            assert (summary["replaced"], summary["written"]) == (["app/util.py"], True)
            found = await call(client, "search", text="count sheep over the fence", kind="content", k=1)
            assert found.structured_content["hits"][0]["label"] == "fresh_addition"

            # Expected failures come back as the tool's error, with the reason.
            for tool, arguments, message in [
                ("show", {"id": "content:nowhere.py::f"}, "no node 'content:nowhere.py::f'"),
                ("search", {"text": "x", "kind": "bogus"}, "kind must be one of content, cue, tag"),
                ("search", {"text": "x", "k": 0}, "k must be at least 1"),
                ("reindex", {"path": "../elsewhere"}, "is not inside the tree"),
            ]:
                failed = await client.call_tool(tool, arguments)
                assert failed.is_error and message in failed.content[0].text, (tool, failed.content)

    anyio.run(session)
    # What reindex wrote is on disk for the next process.
    assert on_disk(store_dir).get_node(codeknow.content_id("app/util.py", "fresh_addition")) is not None


def test_server_with_watch_finds_a_saved_file_at_once_and_commits_it_at_exit(tree, tmp_path):
    store_dir, store, _ = indexed(tmp_path, tree)
    del store
    params = StdioServerParameters(
        command=sys.executable,
        # --quiet 600: nothing is committed before the server exits
        args=[
            "-m",
            "codeknow",
            "serve",
            "--store",
            str(store_dir),
            "--root",
            str(tree),
            "--watch",
            "--quiet",
            "600",
        ],
        env=child_env(),
        cwd=str(tmp_path),
    )

    async def session():
        async with Client(params) as client:
            (tree / "app/util.py").write_text(UTIL_CHANGED)
            with anyio.fail_after(60):  # the watcher's event, not a speed bound
                while True:
                    found = await call(
                        client, "search", text="count sheep over the fence", kind="content", k=1
                    )
                    if found.structured_content["hits"][0]["label"] == "fresh_addition":
                        break
                    await anyio.sleep(0.1)
            assert on_disk(store_dir).get_node(codeknow.content_id("app/util.py", "fresh_addition")) is None

    anyio.run(session)
    assert on_disk(store_dir).get_node(codeknow.content_id("app/util.py", "fresh_addition")) is not None


def test_session_in_process_matches_the_mcp_tools(tree, tmp_path):
    _, store, embedder = indexed(tmp_path, tree)
    session = Session(store, embedder)

    async def ask():
        async with Client(build_server(session)) as client:
            hits = (
                await call(client, "search", text="unexpected end of input", kind="cue", k=1)
            ).structured_content
            assert hits["hits"] == session.search("unexpected end of input", "cue", 1)["hits"]
            assert hits["hits"][0]["related"] == ["app/core.py::Parser.parse"]
            failed = await call(client, "reindex", path="app")
            assert failed.is_error and "started without --root" in failed.content[0].text

    anyio.run(ask)


# --------------------------------------------------------------------------
# Watching: in memory at once, committed when quiet, nothing lost


class FakeClock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_live_index_applies_in_memory_and_commits_when_quiet(tree, tmp_path):
    store_dir, store, embedder = indexed(tmp_path, tree)
    clock = FakeClock()
    lines = []
    live = LiveIndex(store, tree, embedder, quiet=3.0, clock=clock, log=lines.append)
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    (tree / "app/legacy.py").unlink()
    (tree / "app/broken.py").write_text("def broken(:\n")
    write_tree(tree, {"app/new/extra.py": 'def extra_helper():\n    """Helps extra."""\n'})

    summary = live.apply(["app/util.py", "app/legacy.py", "app/broken.py", "app/new"])
    assert (summary.added, summary.replaced, summary.removed) == (
        ["app/new/extra.py"],
        ["app/util.py"],
        ["app/legacy.py"],
    )
    assert [path for path, _ in summary.failed] == ["app/broken.py"]
    assert "failed: app/broken.py: SyntaxError" in " ".join(lines)

    # Searchable in this process at once, not yet on disk.
    [hit] = codeknow.search(store, "count sheep over the fence", embedder, "content", 1)
    assert hit.label == "fresh_addition"
    assert store.get_node(codeknow.content_id("app/legacy.py", "legacy_thing")) is None
    disk = on_disk(store_dir)
    assert disk.get_node(codeknow.content_id("app/util.py", "fresh_addition")) is None
    assert disk.get_node(codeknow.content_id("app/legacy.py", "legacy_thing")) is not None

    clock.now += 2.9
    assert not live.due()
    live.apply(["app/new/extra.py"])  # unchanged: not a change, the quiet period goes on
    clock.now += 0.2
    assert live.due() and live.commit()
    assert not live.due() and not live.commit()  # nothing pending any more

    disk = on_disk(store_dir)
    assert disk.get_node(codeknow.content_id("app/util.py", "fresh_addition")) is not None
    assert disk.get_node(codeknow.content_id("app/new/extra.py", "extra_helper")) is not None
    assert disk.get_node(codeknow.content_id("app/legacy.py", "legacy_thing")) is None
    assert disk.indexed_file_sha("app/broken.py") == codeknow.blob_sha(b"def broken(:\n")


class FailingEmbedder(codeknow.CodeTermEmbedder):
    """Fails while embedding a batch, after the changed file's old nodes are deleted."""

    def embed_batch(self, documents):
        raise RuntimeError("embedding service down")


def test_a_batch_that_fails_half_way_is_never_committed(tree, tmp_path):
    store_dir, store, _ = indexed(tmp_path, tree)
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    live = LiveIndex(store, tree, FailingEmbedder(), quiet=0.0)
    with pytest.raises(RuntimeError, match="embedding service down"):
        live.apply(["app/util.py"])
    assert not live.commit()  # nothing to write: the half-applied batch was dropped
    assert store.get_node(codeknow.content_id("app/util.py", "slugify")) is not None
    # The file is still seen as changed, and a working watcher applies it.
    live = LiveIndex(store, tree, codeknow.CodeTermEmbedder(), quiet=0.0)
    assert live.catch_up().replaced == ["app/util.py"] and live.commit()
    assert on_disk(store_dir).get_node(codeknow.content_id("app/util.py", "fresh_addition")) is not None


def test_a_commit_by_another_process_beside_the_watcher_loses_nothing(tree, tmp_path):
    store_dir, store, embedder = indexed(tmp_path, tree)
    live = LiveIndex(store, tree, embedder, quiet=0.0)
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    live.apply(["app/util.py"])

    # Meanwhile an index run in another process changes and commits the same store.
    (tree / "app/core.py").write_text(CORE + "\n\ndef other_writer():\n    pass\n")
    script = (
        "import sys, codeknow\n"
        "e = codeknow.CodeTermEmbedder()\n"
        "s = codeknow.open_store(sys.argv[1], e)\n"
        "plan = codeknow.plan_paths(s, sys.argv[2], ['app/core.py'])\n"
        "s.begin_transaction()\n"
        "codeknow.apply_plan(s, plan, e, codeknow.indexer.summary_of(plan), now=2)\n"
        "s.commit()\n"
    )
    subprocess.run([sys.executable, "-c", script, str(store_dir), str(tree)], env=child_env(), check=True)

    assert live.commit()  # refused by the store, redone on top of the other commit
    for s in (store, on_disk(store_dir)):
        assert s.get_node(codeknow.content_id("app/util.py", "fresh_addition")) is not None
        assert s.get_node(codeknow.content_id("app/core.py", "other_writer")) is not None


def read_lines(stream, lines: queue.Queue):
    for line in stream:
        lines.put(line.rstrip("\n"))
    lines.put(None)


def start_watch(tree, store_dir, quiet):
    """``codeknow watch`` of the tree into the store in a child process, and a
    queue of the lines it prints."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "codeknow", "watch", str(tree), "--store", str(store_dir)]
        + ["--quiet", str(quiet), "--embedder", "code-terms"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=child_env(),
        # Ctrl-C reaches it even when this test runs with SIGINT ignored (a background job).
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    lines = queue.Queue()
    threading.Thread(target=read_lines, args=(proc.stdout, lines), daemon=True).start()
    return proc, lines


def wait_for(lines: queue.Queue, texts: set[str], seen: list) -> None:
    """Reads the process's lines until each of the texts was in one (they may come in any order)."""
    while not all(any(text in line for line in seen) for text in texts):
        line = lines.get(timeout=60)  # the process's report, not a speed bound
        assert line is not None, f"ended before {texts}: {seen}"
        seen.append(line)


def test_watch_command_applies_changes_and_commits_them_at_ctrl_c(tree, tmp_path):
    store_dir = tmp_path / "store"
    proc, lines = start_watch(tree, store_dir, 600)
    seen = []
    try:
        wait_for(lines, {"watching"}, seen)
        (tree / "app/util.py").write_text(UTIL_CHANGED)
        (tree / "app/broken.py").write_text("def broken(:\n")
        wait_for(lines, {"indexed: app/util.py", "failed: app/broken.py"}, seen)
        assert on_disk(store_dir).get_node(codeknow.content_id("app/util.py", "fresh_addition")) is None
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    while (line := lines.get(timeout=10)) is not None:
        seen.append(line)
    assert "stopped: the store is up to date" in seen and any("committed" in line for line in seen), seen
    disk = on_disk(store_dir)
    assert disk.get_node(codeknow.content_id("app/util.py", "fresh_addition")) is not None
    assert disk.indexed_file_sha("app/broken.py") == codeknow.blob_sha(b"def broken(:\n")
    assert disk.get_node(codeknow.content_id("app/core.py", "Parser.parse")).type == ostrel.NODE_TYPE_CONTENT


def test_a_server_process_answers_what_a_watcher_process_committed(tree, tmp_path):
    """The watcher and the server are separate processes on one store: the
    server replays the watcher's commits before it answers, without loading
    the store again."""
    store_dir, store, embedder = indexed(tmp_path, tree)
    store.close()
    session = Session(codeknow.open_store(store_dir, embedder), embedder)
    first = session.search("count the sheep jumping over the fence", k=3)["hits"][0]
    assert not first["id"].endswith("fresh_addition")
    proc, lines = start_watch(tree, store_dir, 0.1)
    seen = []
    try:
        wait_for(lines, {"watching"}, seen)
        (tree / "app/util.py").write_text(UTIL_CHANGED)
        wait_for(lines, {"committed"}, seen)
        hits = session.search("count the sheep jumping over the fence", k=3)["hits"]
        assert hits[0]["id"] == codeknow.content_id("app/util.py", "fresh_addition"), hits
        assert session.store.journal_info()["last"] > session.store.journal_info()["base"]
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    # The watcher folded its journal in at exit: the server takes the new
    # snapshot whole, and still answers the same.
    hits = session.search("count the sheep jumping over the fence", k=3)["hits"]
    assert hits[0]["id"] == codeknow.content_id("app/util.py", "fresh_addition")
