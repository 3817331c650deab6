"""The stores measured against each other, behind two small interfaces.

A vector peer (`VectorPeer`) builds an index of the benchmark's vectors, row
number = key, and answers one query at a time, with or without the node-type
filter. A graph peer (`GraphPeer`) holds every node, takes edges one call at a
time and answers neighbour calls with the neighbours' records. The workloads
time these calls the same way for every peer; a peer only says how it does
each step. The native USearch baseline (`native`) and plain file I/O
(`plain_io`) are measured in their own way and are not behind an interface.

A peer whose package could not be installed or imported is reported as
unavailable, with the reason, instead of failing the run.
"""

from __future__ import annotations

from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent


def unavailable_reason(module, package):
    """Why `module` cannot be used (its pip install failed, or importing it
    failed), or None when it can."""
    log = BENCH / ".data" / f"pip-{package}.log"
    if log.exists():
        tail = [line for line in log.read_text().splitlines() if line.strip()][-1:]
        return f"install failed: {tail[0][:120] if tail else 'see log'}"
    try:
        __import__(module)
    except Exception as exc:  # noqa: BLE001 - any import failure is reported
        return f"import failed: {type(exc).__name__}: {exc}"[:140]
    return None


class Peer:
    key = ""  # name of the peer in the figures and the targets
    label = ""  # name of the peer in the table
    module = ""  # the module it needs ("" = none beyond this suite)
    package = ""  # the pip package that brings that module

    def unavailable(self):
        return unavailable_reason(self.module, self.package) if self.module else None

    def close(self):
        """Releases whatever the peer holds (index, graph, database)."""


class VectorPeer(Peer):
    filters = True  # whether it can search with the node-type filter
    index = None  # what build() made last (None: nothing built yet)

    def build(self, vectors) -> float:
        """Replaces the peer's index by a new one holding `vectors` (key = row
        number); returns the seconds spent inserting them."""
        raise NotImplementedError

    def prepare(self, ef, allowed) -> None:
        """Search settings, outside the clock: expansion `ef` and the filter,
        `allowed` being a boolean per key."""

    def queries(self, queries) -> list:
        """The queries in the form `search` takes, converted outside the clock."""
        return list(queries)

    def search(self, query, k, filtered):
        """One query (timed): the raw result."""
        raise NotImplementedError

    def keys(self, result) -> list[int]:
        """The keys (row numbers) of a raw result, outside the clock."""
        return result


class GraphPeer(Peer):
    edge_label = ""  # the peer as it takes edges, in the table
    neighbour_label = ""  # the peer as it answers neighbour calls
    edge_limit = None  # edges it takes in the edge workload (None: all)
    call_limit = None  # neighbour calls it answers (None: all)

    def __init__(self, graph):
        self.graph = graph  # data.GraphData

    def fresh(self, rep) -> None:
        """A new graph holding every node and no edge (outside the clock)."""
        raise NotImplementedError

    def add_edges(self, count) -> float:
        """Seconds to add the first `count` edges, one call each."""
        raise NotImplementedError

    def ready_for_neighbours(self) -> None:
        """Makes sure the peer holds every node and every edge (outside the
        clock); keeps the graph of the edge workload when that one is complete."""
        raise NotImplementedError

    def neighbours(self, calls, count):
        """(seconds, records per call) of the first `count` calls of `calls`."""
        raise NotImplementedError

    def ids(self, records) -> list[str]:
        """The node ids of the records one call returned."""
        raise NotImplementedError
