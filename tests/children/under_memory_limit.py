"""Edits, commits and loads of one store, each call made under an address-space
limit a little above what the process uses, then checked with the limit lifted.

    under_memory_limit.py DIRECTORY DIM HEADROOM_BYTES

DIRECTORY holds a snapshot made by tests/memory_limits.py. Every call runs with
RLIMIT_AS (soft) set to the process's size plus HEADROOM_BYTES. A call that
completes updates the model of what the store holds; one that fails must raise
MemoryError and leave the store as the model says it was before the call (a
failed initialize: an empty store that refuses to commit; a failed
upsert_nodes: the records before the one that failed, or none). The call is
then made again without the limit, so that the script goes on from the state
it expects. One JSON line per call: [call, "ok" | "failed", detail];
["mismatch", call, what differs] when the store is not as it should be. A
signal ends the process, which the parent sees.
"""

import json
import os
import random
import resource
import sys

resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a crash leaves no core file behind

import _ostrel  # noqa: E402 - after the limits

DIRECTORY, DIM, HEADROOM = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
HARD = resource.getrlimit(resource.RLIMIT_AS)[1]
# A node the model holds must be the one a search for its vector finds, when the
# graph is built one vector at a time. Batches on more threads than one build
# it in parallel, which leaves a few vectors in ten thousand that a search
# misses: there the nodes are only compared.
SELF_SEARCH = os.environ.get("OSTREL_THREADS") == "1"


def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def limited(call):
    """Runs call() under the limit; returns None, or the exception it raised."""
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + HEADROOM, HARD))
    try:
        call()
        return None
    except (MemoryError, RuntimeError) as e:
        return e
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))


def say(*fields):
    print(json.dumps(fields), flush=True)


class Model:
    """What the store must hold: per id, its type, file and embedding."""

    def __init__(self, store):
        self.nodes = {}
        for i in range(100_000):
            n = store.get_node(f"n{i}")
            if n is None:
                break
            self.nodes[n.id] = (n.type, n.source_file, list(n.embedding))

    def apply(self, records):
        for r in records:
            self.nodes[r.id] = (r.type, r.source_file, list(r.embedding))

    def remove(self, ids):
        for i in ids:
            self.nodes.pop(i, None)

    def differences(self, store, ids):
        """What differs between the store and the model for `ids`."""
        out = []
        for i in ids:
            n = store.get_node(i)
            want = self.nodes.get(i)
            got = None if n is None else (n.type, n.source_file, list(n.embedding))
            if got != want:
                out.append(f"{i}: {got and got[:2]} != {want and want[:2]}")
            elif want and want[2] and SELF_SEARCH:
                hits = [h for h, _ in store.vector_search(want[2], 10)]
                if i not in hits:
                    out.append(f"{i}: not found by its own vector")
        return out


def record(node_id, rng, file=None, node_type=None):
    n = _ostrel.NodeData()
    n.id = node_id
    n.type = rng.randrange(3) if node_type is None else node_type
    n.source_file = file if file is not None else f"f{rng.randrange(30)}.py"
    n.embedding = [rng.uniform(-1, 1) for _ in range(DIM)]
    n.text = "t" * rng.randrange(200)
    return n


def main():
    rng = random.Random(HEADROOM)
    store = _ostrel.Store(DIRECTORY, DIM, "sweep")
    store.initialize()
    model = Model(store)
    live = sorted(model.nodes)

    def step(name, call, touched, on_success, after_failure=None):
        error = limited(call)
        if error is None:
            on_success()
            say(name, "ok", "")
        else:
            kind = type(error).__name__
            say(name, "failed", f"{kind}: {error}"[:200])
            if not isinstance(error, MemoryError):
                say("mismatch", name, f"not a memory error: {kind}: {error}"[:300])
            problem = after_failure() if after_failure else model.differences(store, touched)
            if problem:
                say("mismatch", name, "; ".join(problem)[:500])
            call()  # again, without the limit
            on_success()
        problem = model.differences(store, touched)
        if problem:
            say("mismatch", name + " (after)", "; ".join(problem)[:500])

    def reloaded():
        """After a failed initialize: an empty store that refuses to commit."""
        out = []
        if store.get_node(live[0]) is not None:
            out.append("nodes left after a failed load")
        try:
            store.begin_transaction()
            store.commit()
            out.append("a commit went through after a failed load")
        except RuntimeError:
            pass  # refused, as it must be; the initialize that follows closes the transaction
        return out

    def batch_prefix(records):
        """After a failed upsert_nodes: the records before some one stored, the
        rest not (the ids of a batch are distinct)."""

        def check():
            stored = []
            for r in records:
                n = store.get_node(r.id)
                got = None if n is None else (n.type, n.source_file, list(n.embedding))
                stored.append(got == (r.type, r.source_file, list(r.embedding)))
            k = stored.index(False) if False in stored else len(stored)
            if any(stored[k:]):
                return [
                    f"records {k} and {k + stored[k:].index(True)} of the batch: the first not stored, the second stored"
                ]
            trial = Model.__new__(Model)
            trial.nodes = dict(model.nodes)
            trial.apply(records[:k])
            return [
                f"after the first {k} records: {p}" for p in trial.differences(store, [r.id for r in records])
            ]

        return check

    fresh = [record(f"n{len(live) + i}", rng) for i in range(3)]
    replaced = record(live[5], rng, file="f5.py")
    again = record(live[5], rng, file="f5.py")
    batch = [record(f"n{len(live) + 10 + i}", rng) for i in range(20)]  # distinct ids
    batch += [record(live[20 + i], rng) for i in range(20)]
    gone = live[7]
    back = record(gone, rng)
    everything = [record(i, rng, file=model.nodes[i][1], node_type=model.nodes[i][0]) for i in live]
    one_more = record(live[11], rng, file=model.nodes[live[11]][1])
    watched = [live[0], live[3], live[5], live[7], live[11], *[r.id for r in fresh + batch[:5]]]

    step("initialize", store.initialize, watched, lambda: None, reloaded)
    step("begin_transaction", store.begin_transaction, watched, lambda: None)
    step("upsert_node new", lambda: store.upsert_node(fresh[0]), watched, lambda: model.apply(fresh[:1]))
    step(
        "upsert_node replaced", lambda: store.upsert_node(replaced), watched, lambda: model.apply([replaced])
    )
    step(
        "upsert_node replaced again", lambda: store.upsert_node(again), watched, lambda: model.apply([again])
    )
    step(
        "upsert_nodes",
        lambda: store.upsert_nodes(batch),
        watched + [r.id for r in batch],
        lambda: model.apply(batch),
        batch_prefix(batch),
    )
    step("delete_node", lambda: store.delete_node(gone), watched, lambda: model.remove([gone]))
    step(
        "upsert_node after its deletion",
        lambda: store.upsert_node(back),
        watched,
        lambda: model.apply([back]),
    )
    file_ids = [i for i, (_, f, _) in model.nodes.items() if f == "f3.py"]  # as the store holds them now
    step(
        "delete_nodes_for_file",
        lambda: store.delete_nodes_for_file("f3.py"),
        watched + file_ids,
        lambda: model.remove(file_ids),
    )
    step("commit", store.commit, watched, lambda: None)
    step("begin_transaction", store.begin_transaction, watched, lambda: None)
    everything = [r for r in everything if r.id in model.nodes]
    step(
        "upsert_nodes replacing every node, the index rebuilt on the way",
        lambda: store.upsert_nodes(everything),
        watched,
        lambda: model.apply(everything),
        batch_prefix(everything),
    )
    step(
        "upsert_node after the rebuild",
        lambda: store.upsert_node(one_more),
        watched + [one_more.id],
        lambda: model.apply([one_more]),
    )
    step("commit", store.commit, watched, lambda: None)
    step("initialize", store.initialize, watched, lambda: None, reloaded)
    say("done", len(model.nodes), "")


if __name__ == "__main__":
    main()
