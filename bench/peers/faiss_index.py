"""FAISS IndexHNSWFlat (M=16, efConstruction=128): inner product over the
normalised vectors is cosine; its filter is an IDSelectorBitmap."""

from __future__ import annotations

import time

import numpy as np
from data import DIMS

from peers import VectorPeer


class FaissIndex(VectorPeer):
    key = label = "faiss"
    module, package = "faiss", "faiss-cpu"

    def __init__(self):
        self.index = None
        self.params = None

    def build(self, vectors):
        import faiss

        faiss.omp_set_num_threads(1)
        self.index = faiss.IndexHNSWFlat(DIMS, 16, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = 128
        t0 = time.perf_counter()
        self.index.add(vectors)
        return time.perf_counter() - t0

    def prepare(self, ef, allowed):
        import faiss

        self.index.hnsw.efSearch = ef
        # The selector reads the bitmap through a raw pointer: keep it alive.
        self.bitmap = np.packbits(allowed.astype(np.uint8), bitorder="little")
        selector = faiss.IDSelectorBitmap(len(allowed), faiss.swig_ptr(self.bitmap))
        self.params = faiss.SearchParametersHNSW(sel=selector, efSearch=ef)

    def queries(self, queries):
        return [q.reshape(1, -1) for q in queries]

    def search(self, query, k, filtered):
        _, labels = (
            self.index.search(query, k, params=self.params) if filtered else self.index.search(query, k)
        )
        return labels

    def keys(self, result):
        return result[0].tolist()

    def close(self):
        self.index = self.params = None
