"""The benchmark's data: embeddings, node texts, nodes' fields, edges and
neighbour calls, all deterministic so that every process (and every peer)
rebuilds exactly the same rows.

Embeddings are a mixture of 200 Gaussian clusters in a 32-d latent space,
projected to 384 dimensions, plus a little noise, normalised. Node i has type
i mod 3 (cue, tag, content); content nodes carry ~500-byte bodies. The parent
process writes the embeddings and queries once (`write_inputs`); the phases and
the native programs read them back.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import cached_property
from pathlib import Path

import numpy as np

DIMS = 384
CLUSTERS = 200
LATENT = 32
MODEL = "bench-minilm-384"
K = 10  # neighbours asked of every search
EF = 64  # search expansion of the peers (the store's own default is the same)
FILTER_TYPE = 2  # content nodes: one node in three
EDGE_TYPES = 4


def make_embeddings(rng, count, centers, projection):
    """Clustered points in a 32-d latent space, projected to 384-d and normalised."""
    labels = rng.integers(0, CLUSTERS, count)
    latent = centers[labels] + 0.35 * rng.normal(size=(count, LATENT))
    x = latent @ projection + 0.05 * rng.normal(size=(count, DIMS))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32)


def embeddings_and_queries(nodes, queries, seed=7):
    """`nodes` embeddings and `queries` query vectors drawn from the same clusters."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(CLUSTERS, LATENT))
    projection = rng.normal(size=(LATENT, DIMS)) / np.sqrt(LATENT)
    emb = make_embeddings(rng, nodes, centers, projection)
    return emb, make_embeddings(rng, queries, centers, projection)


def write_matrix(path, matrix):
    """The native programs' input: rows and columns (u64 each), then f32 rows."""
    with open(path, "wb") as f:
        np.array(matrix.shape, dtype=np.uint64).tofile(f)
        np.ascontiguousarray(matrix, dtype=np.float32).tofile(f)


def write_inputs(data: Path, nodes, queries, vector_nodes, metric_nodes):
    """Writes the embeddings of `nodes` nodes and the queries as .npy for the
    phases, and as matrices for the native programs (the first `vector_nodes`
    rows for the ingest baseline, the first `metric_nodes` for the metric one)."""
    data.mkdir(parents=True, exist_ok=True)
    emb, q = embeddings_and_queries(nodes, queries)
    np.save(data / "embeddings.npy", emb)
    np.save(data / "queries.npy", q)
    write_matrix(data / "w1_vectors.bin", emb[:vector_nodes])
    write_matrix(data / "w7_vectors.bin", emb[:metric_nodes])
    write_matrix(data / "queries.bin", q)


def load_embeddings(data: Path, count):
    """The first `count` embeddings written by `write_inputs`, in memory."""
    return np.ascontiguousarray(np.load(data / "embeddings.npy", mmap_mode="r")[:count])


def load_queries(data: Path):
    return np.load(data / "queries.npy")


class Texts:
    """Deterministic text fields of realistic size, cheap to rebuild in any process.

    Content nodes carry a ~500-byte body, a docstring and a signature; cues a
    short text; tags a short value. Text uses no comma, quote or newline, so the
    same rows can be bulk-loaded from CSV into Kuzu without escaping.
    """

    WORDS = (  # noqa: SIM905 - a sentence reads better than 35 quoted words
        "self return value index node graph cache parse token buffer result error "
        "config path module import class def async await yield lambda items keys "
        "update insert remove search vector edge batch stream handle request user"
    ).split()

    # Every field in the order of Kuzu's node table (and of its CSV rows).
    COLUMNS = (
        "id",
        "type",
        "source_file",
        "git_sha",
        "indexed_at",
        "embedding_model",
        "embedding_model_version",
        "text",
        "value",
        "symbol_name",
        "signature",
        "docstring",
        "body",
    )
    STRING_FIELDS = tuple(c for c in COLUMNS if c not in ("type", "indexed_at"))

    def __init__(self, seed=11):
        rng = np.random.default_rng(seed)
        words = [self.WORDS[i] for i in rng.integers(0, len(self.WORDS), 400_000)]
        self.pool = " ".join(words)
        self.offsets = rng.integers(0, len(self.pool) - 2048, 1 << 16)

    def chunk(self, i, salt, size):
        off = int(self.offsets[(i * 7 + salt * 131) & 0xFFFF])
        return self.pool[off : off + size]

    @staticmethod
    def node_type(i):
        return i % 3  # 0 cue, 1 tag, 2 content: each a third of the nodes

    @staticmethod
    def node_id(i):
        kind = ("cue", "tag", "content")[i % 3]
        return f"{kind}:src/pkg{i % 97}/module_{i % 1009}.py::item_{i}"

    @staticmethod
    def source_file(i):
        return f"src/pkg{i % 97}/module_{i % 1009}.py"

    @staticmethod
    def git_sha(i):
        return f"{(i * 2654435761) & 0xFFFFFFFF:08x}" * 5

    def fields(self, i):
        """All string and small-integer fields of node i (without the embedding)."""
        t = self.node_type(i)
        f = {
            "id": self.node_id(i),
            "type": t,
            "source_file": self.source_file(i),
            "git_sha": self.git_sha(i),
            "indexed_at": 1_700_000_000 + i,
            "embedding_model": MODEL,
            "embedding_model_version": "1.0",
            "text": "",
            "value": "",
            "symbol_name": "",
            "signature": "",
            "docstring": "",
            "body": "",
        }
        if t == 0:
            f["text"] = self.chunk(i, 1, 60)
        elif t == 1:
            f["value"] = self.chunk(i, 2, 20)
        else:
            f["symbol_name"] = f"item_{i}"
            f["signature"] = f"def item_{i}(" + self.chunk(i, 3, 48) + ")"
            f["docstring"] = self.chunk(i, 4, 120)
            f["body"] = self.chunk(i, 5, 500)
        return f

    def raw_node_bytes(self, count):
        """Mean raw bytes of a node: UTF-8 bytes of every string field, 14 bytes
        of scalars (indexed_at and the small fields) and the 384 f32 embedding."""
        text = 0
        for i in range(count):
            f = self.fields(i)
            text += sum(len(f[k].encode()) for k in self.STRING_FIELDS) + 8 + 6
        return text / count + DIMS * 4


def filter_mask(count):
    """True for the nodes that the type filter selects."""
    return np.array([Texts.node_type(i) for i in range(count)]) == FILTER_TYPE


def make_edges(rng, nodes, count):
    """`count` distinct directed pairs (no self-loop) with an edge type each."""
    src = rng.integers(0, nodes, int(count * 1.2))
    dst = rng.integers(0, nodes, int(count * 1.2))
    keep = src != dst
    pairs = np.unique(src[keep].astype(np.int64) * nodes + dst[keep])
    pairs = rng.permutation(pairs)[:count]
    types = rng.integers(0, EDGE_TYPES, count)
    return (pairs // nodes).astype(np.int64), (pairs % nodes).astype(np.int64), types


def edge_attrs(e):
    """(source_file, git_sha, indexed_at) of edge e."""
    return f"src/pkg{e % 97}/module_{e % 1009}.py", Texts.git_sha(e), 1_700_000_000 + e


class Edges:
    """The graph workloads' edges as the API takes them: endpoint ids, type and
    provenance of each, ready before any clock starts."""

    def __init__(self, nodes, count, seed=5):
        src, dst, etype = make_edges(np.random.default_rng(seed), nodes, count)
        self.node_ids = [Texts.node_id(i) for i in range(nodes)]
        self.src = [self.node_ids[s] for s in src.tolist()]
        self.dst = [self.node_ids[d] for d in dst.tolist()]
        self.type = etype.tolist()
        self.attrs = [edge_attrs(e) for e in range(count)]

    def __len__(self):
        return len(self.src)

    def raw_bytes(self):
        """Mean raw bytes of an edge (sampled): both ids, the strings and 9
        bytes of scalars (type and indexed_at)."""
        return float(
            np.mean(
                [
                    len(self.src[e])
                    + len(self.dst[e])
                    + 1
                    + len(self.attrs[e][0])
                    + len(self.attrs[e][1])
                    + 8
                    for e in range(0, len(self), 97)
                ]
            )
        )


class NeighbourCalls:
    """Random neighbour calls: a node, a direction (0 out, 1 in) and, for half
    of them, one of the edge types (None: every type)."""

    def __init__(self, node_ids, count, seed=9):
        rng = np.random.default_rng(seed)
        self.node = [node_ids[i] for i in rng.integers(0, len(node_ids), count).tolist()]
        self.direction = rng.integers(0, 2, count).tolist()
        self.type = [t if t < EDGE_TYPES else None for t in rng.integers(0, 2 * EDGE_TYPES, count).tolist()]

    def __len__(self):
        return len(self.node)


@dataclass
class GraphData:
    """What the graph peers hold: `nodes` nodes (fields and embeddings) and
    their edges; scratch files go to `directory`."""

    directory: Path
    nodes: int
    texts: Texts
    embeddings: np.ndarray
    edges: Edges

    @classmethod
    def load(cls, directory: Path, nodes, edges):
        return cls(directory, nodes, Texts(), load_embeddings(directory, nodes), Edges(nodes, edges))

    @cached_property
    def raw_node_bytes(self):
        return self.texts.raw_node_bytes(self.nodes)

    @cached_property
    def raw_edge_bytes(self):
        return self.edges.raw_bytes()
