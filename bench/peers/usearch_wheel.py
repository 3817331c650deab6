"""USearch's own wheel (connectivity 16, expansion_add 128, SIMD kernels);
its Python API has no filtered search."""

from __future__ import annotations

import time

import numpy as np
from data import DIMS, EF

from peers import VectorPeer


class UsearchWheel(VectorPeer):
    key = package = "usearch"
    label = "usearch wheel"
    module = "usearch.index"
    filters = False

    def __init__(self):
        self.index = None

    def build(self, vectors):
        from usearch.index import Index

        self.index = Index(
            ndim=DIMS, metric="cos", dtype="f32", connectivity=16, expansion_add=128, expansion_search=EF
        )
        ids = np.arange(len(vectors))
        t0 = time.perf_counter()
        self.index.add(ids, vectors, threads=1)
        return time.perf_counter() - t0

    def prepare(self, ef, allowed):
        self.index.expansion_search = ef

    def search(self, query, k, filtered):
        return self.index.search(query, k, threads=1)

    def keys(self, result):
        return result.keys.tolist()

    def close(self):
        self.index = None
