"""``codeknow serve --http``: the MCP server over Streamable HTTP, one loaded store for several clients.

The tools are those of :mod:`codeknow.server` (``build_server``); the
transport is the ``mcp`` package's Streamable HTTP, run by uvicorn: one
endpoint, ``/mcp``, to which a client POSTs its JSON-RPC messages and from
which it gets a JSON answer or an SSE stream; a session is named by the
``Mcp-Session-Id`` header the server hands out at ``initialize``, a GET opens
the stream of the server's own messages and a DELETE ends the session.

The server binds the loopback address unless ``--host`` says otherwise, and
answers only requests whose ``Host`` (and ``Origin``, when a browser sends
one) names the address it serves, the loopback names or one ``--allow-host``
adds: a web page cannot reach it by a DNS name rebound to 127.0.0.1.

Each tool call runs on a worker thread: searches are answered from the one
loaded store while the watcher applies and commits changes, and a search
never waits for a commit (see :class:`codeknow.watch.LiveIndex`).
"""

from __future__ import annotations

import signal
import socket
import threading
from collections.abc import Callable, Iterable

from .server import Session, build_server, run_beside_watcher

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8765
ENDPOINT = "/mcp"
_LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


def _url_name(host: str) -> str:
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


def transport_security(host: str, port: int, allowed: Iterable[str] = ()):
    """The Host and Origin values the server answers: its own address, the loopback names and
    the names ``allowed``, each with the server's port."""
    from mcp.server.transport_security import TransportSecuritySettings

    names = dict.fromkeys([*_LOOPBACK_NAMES, _url_name(host), *map(_url_name, allowed)])
    names.pop("0.0.0.0", None)  # a wildcard bind is no name a client can use
    names.pop("[::]", None)
    return TransportSecuritySettings(
        enable_dns_rebinding_protection=True,
        allowed_hosts=[f"{n}:{port}" for n in names] + ([*names] if port == 80 else []),
        allowed_origins=[f"{scheme}://{n}:{port}" for n in names for scheme in ("http", "https")],
    )


def bind(host: str, port: int) -> socket.socket:
    """A listening socket on host and port (0: any free port); OSError when it cannot be had."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host.strip("[]"), port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


def serve_http(
    session: Session,
    *,
    host: str = DEFAULT_HOST,
    port: int = DEFAULT_PORT,
    watch: bool = False,
    allow_hosts: Iterable[str] = (),
    log: Callable[[str], None] = lambda line: None,
) -> int:
    """Serves the session over Streamable HTTP until SIGINT or SIGTERM; the watcher beside it."""
    import uvicorn

    sock = bind(host, port)
    port = sock.getsockname()[1]
    app = build_server(session).streamable_http_app(
        streamable_http_path=ENDPOINT,
        transport_security=transport_security(host, port, allow_hosts),
        host=host,
    )
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="on"))

    def run() -> None:
        # uvicorn shuts down on SIGINT or SIGTERM, then raises the signal again
        # under the handler it found: SIGTERM must not end the process there,
        # before the watcher's pending changes are committed.
        main = threading.current_thread() is threading.main_thread()
        previous = signal.signal(signal.SIGTERM, lambda signum, frame: None) if main else None
        try:
            server.run(sockets=[sock])
        finally:
            if main:
                signal.signal(signal.SIGTERM, previous)

    log(f"serving over MCP Streamable HTTP at http://{_url_name(host)}:{port}{ENDPOINT}")
    return run_beside_watcher(session, watch, run)
