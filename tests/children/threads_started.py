"""Confines itself to the first `cpus` CPUs it may use, then enters a batch of
nodes through upsert_nodes and answers a batch of queries, and prints, for each
call, the most threads the process held beside those it held before the call
(sampled from /proc/self/task while the call runs without the interpreter lock).

threads_started.py DIRECTORY CPUS
"""

import os
import random
import sys
import threading

directory, cpus = sys.argv[1], int(sys.argv[2])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])

import _ostrel  # noqa: E402 - the mask is set before the module starts any thread

DIM = 64


def most_threads_during(call):
    """The most threads beside the ones before `call` while it runs."""
    before = len(os.listdir("/proc/self/task"))
    seen = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            seen.append(len(os.listdir("/proc/self/task")))

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        call()
    finally:
        done.set()
        sampler.join()
    return max(seen) - before - 1  # the sampler is not the store's


rng = random.Random(5)
store = _ostrel.Store(os.path.join(directory, "s"), DIM, "m")
records = []
for i in range(20000):
    n = _ostrel.NodeData()
    n.id = f"n{i}"
    n.embedding = [rng.uniform(-1, 1) for _ in range(DIM)]
    records.append(n)
queries = [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in range(20000)]
print(most_threads_during(lambda: store.upsert_nodes(records)))
print(most_threads_during(lambda: store.vector_search(queries, 10)))
