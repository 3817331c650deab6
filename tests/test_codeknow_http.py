"""codeknow serve --http: several MCP clients over Streamable HTTP, one loaded store, a watcher committing."""

import json
import queue
import signal
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import anyio
import pytest
from mcp import Client

from test_codeknow_server import EXAMPLES, UTIL_CHANGED, child_env, indexed, read_lines, wait_for
from test_codeknow_server import tree as tree  # noqa: F401  (the fixture)

sys.path.insert(0, str(EXAMPLES))

import codeknow  # noqa: E402
from codeknow.http_server import transport_security  # noqa: E402
from codeknow.server import Session  # noqa: E402


@pytest.fixture
def http_server(tree, tmp_path):
    """A running ``codeknow serve --http --watch`` on a free port of the loopback: (url, tree, its lines)."""
    store_dir, store, _ = indexed(tmp_path, tree)
    del store
    argv = ["serve", "--store", str(store_dir), "--root", str(tree), "--watch", "--quiet", "0.2"]
    proc = subprocess.Popen(
        [sys.executable, "-m", "codeknow", *argv, "--http", "--port", "0"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env(),
    )
    lines, seen = queue.Queue(), []
    threading.Thread(target=read_lines, args=(proc.stderr, lines), daemon=True).start()
    try:
        wait_for(lines, {"serving over MCP Streamable HTTP at "}, seen)
        url = next(line for line in seen if "Streamable HTTP at " in line).split(" at ", 1)[1].split(":", 2)
        yield f"{url[0]}:{url[1]}:{url[2].split('/')[0]}/mcp", tree, (lines, seen)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()


def post(url, message, **headers):
    """A raw POST of one JSON-RPC message: (status, headers, body text)."""
    request = urllib.request.Request(
        url,
        data=json.dumps(message).encode(),
        method="POST",
        headers={
            "Content-Type": "application/json",
            "Accept": "application/json, text/event-stream",
            **headers,
        },
    )
    try:
        with urllib.request.urlopen(request, timeout=60) as response:
            return response.status, response.headers, response.read().decode()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.headers, exc.read().decode()


INITIALIZE = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {
        "protocolVersion": "2025-06-18",
        "capabilities": {},
        "clientInfo": {"name": "t", "version": "1"},
    },
}


def test_clients_share_one_server_over_http_while_the_watcher_commits(http_server):
    url, tree, (lines, seen) = http_server

    async def client(question, expected, rounds):
        async with Client(url) as c:
            for _ in range(rounds):
                found = await c.call_tool("search", {"text": question, "kind": "content", "k": 1})
                assert not found.is_error, found.content
                assert found.structured_content["hits"][0]["label"] == expected

    async def clients():
        async with anyio.create_task_group() as group:
            for i in range(6):
                question, expected = [
                    ("lower-case a title", "slugify"),
                    ("turn tokens into a tree", "Parser"),
                ][i % 2]
                group.start_soon(client, question, expected, 5)

    anyio.run(clients)
    # A saved file is found by every client once the watcher applied it, and committed.
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    wait_for(lines, {"indexed: app/util.py", "committed 1 changed files"}, seen)
    anyio.run(client, "count the sheep over the fence", "fresh_addition", 2)


def test_http_transport_hands_out_sessions_and_refuses_other_hosts_and_origins(http_server):
    url, _, _ = http_server
    port = url.rsplit(":", 1)[1].split("/")[0]
    status, headers, body = post(url, INITIALIZE)
    assert status == 200 and headers["Mcp-Session-Id"]
    assert "codeknow" in body  # the server's name, in a JSON answer or an SSE event
    other = post(url, INITIALIZE)[1]["Mcp-Session-Id"]
    assert other != headers["Mcp-Session-Id"]
    # A request for a session the server never handed out is refused.
    tools = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}
    assert post(url, tools, **{"Mcp-Session-Id": "no-such-session"})[0] == 404
    # DNS rebinding: a page of another site cannot reach the server through its name.
    assert post(url, INITIALIZE, Host=f"evil.example:{port}")[0] == 421
    assert post(url, INITIALIZE, Origin="http://evil.example")[0] == 403
    assert post(url, INITIALIZE, Origin=f"http://localhost:{port}")[0] == 200


def test_allowed_hosts_and_origins_name_the_served_address_only():
    loopback = transport_security("127.0.0.1", 8765)
    assert "127.0.0.1:8765" in loopback.allowed_hosts and "localhost:8765" in loopback.allowed_hosts
    assert not any(h.startswith("0.0.0.0") for h in transport_security("0.0.0.0", 80).allowed_hosts)
    lan = transport_security("0.0.0.0", 80, ["devbox.lan"])
    assert {"devbox.lan:80", "devbox.lan"} <= set(lan.allowed_hosts)
    assert "http://devbox.lan:80" in lan.allowed_origins
    assert "[::1]:9000" in transport_security("::1", 9000).allowed_hosts


class BlockedCommitStore:
    """A store whose commit stops in the middle until told to go on, as a long snapshot write does."""

    def __init__(self, store):
        self._store = store
        self.committing, self.finish = threading.Event(), threading.Event()

    def __getattr__(self, name):
        return getattr(self._store, name)

    def commit(self):
        self.committing.set()
        assert self.finish.wait(timeout=60)
        self._store.commit()


def watcher_commit(session):
    session.live.apply(["app/util.py"])
    return session.live.commit


@pytest.mark.parametrize(
    "committing",
    [
        pytest.param(watcher_commit, id="watcher"),
        pytest.param(lambda session: lambda: session.reindex("app/util.py"), id="reindex-a-file"),
        pytest.param(lambda session: lambda: session.reindex(""), id="reindex-the-tree"),
    ],
)
def test_a_search_does_not_wait_for_a_commit(tree, tmp_path, committing):
    _, store, embedder = indexed(tmp_path, tree)
    blocked = BlockedCommitStore(store)
    session = Session(blocked, embedder, tree)
    (tree / "app/util.py").write_text(UTIL_CHANGED)
    committer = threading.Thread(target=committing(session))
    committer.start()
    try:
        assert blocked.committing.wait(timeout=60)
        # The commit is under way and holds the writers' lock: a search answers all the same.
        hits = session.search("count the sheep over the fence", "content", 1)["hits"]
        assert hits[0]["label"] == "fresh_addition"
        assert session.show(hits[0]["id"])["source_file"] == "app/util.py"
        # A change waits for the commit instead (the writers' lock is held).
        got = session.live.write_lock.acquire(blocking=False)
        if got:
            session.live.write_lock.release()
        assert not got
    finally:
        blocked.finish.set()
        committer.join(timeout=60)
    assert session.live.commits == 1 and not session.live.in_transaction
    assert codeknow.open_store(tmp_path / "store", embedder).get_node(
        codeknow.content_id("app/util.py", "fresh_addition")
    )
