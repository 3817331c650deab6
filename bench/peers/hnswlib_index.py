"""hnswlib (M=16, ef_construction=128): batch insertion on one thread,
per-query search; its filter is a Python callable."""

from __future__ import annotations

import time

import numpy as np
from data import DIMS

from peers import VectorPeer


class HnswlibIndex(VectorPeer):
    key = label = "hnswlib"
    module = package = "hnswlib"

    def __init__(self):
        self.index = None
        self.allowed = None

    def build(self, vectors):
        import hnswlib

        self.index = hnswlib.Index(space="cosine", dim=DIMS)
        self.index.init_index(max_elements=len(vectors), M=16, ef_construction=128, random_seed=100)
        self.index.set_num_threads(1)
        ids = np.arange(len(vectors))
        t0 = time.perf_counter()
        self.index.add_items(vectors, ids, num_threads=1)
        return time.perf_counter() - t0

    def prepare(self, ef, allowed):
        self.index.set_ef(ef)
        mask = allowed.tolist()
        self.allowed = lambda label: mask[label]

    def search(self, query, k, filtered):
        labels, _ = self.index.knn_query(query, k=k, num_threads=1, filter=self.allowed if filtered else None)
        return labels

    def keys(self, result):
        return result[0].tolist()

    def close(self):
        self.index = None
