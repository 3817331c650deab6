"""Questions: the nodes closest to a text, ranked for what a question about code wants."""

from __future__ import annotations

import inspect
from dataclasses import dataclass, field

import _ostrel as ostrel

from .filegraph import node_texts
from .history import HISTORY_STATE_ID, describe_time
from .ids import CONTENT_KIND_NAMES, EMBEDDER_STATE_ID, IN, KINDS, OUT
from .places import lines_of, snippet
from .storage import load_embedder_state


@dataclass
class Hit:
    id: str
    score: float
    kind: str
    label: str
    file: str
    # Where a content hit stands in its file (from 1; 0 when unknown: a
    # commit, a node of an older store), its signature and its first lines.
    line: int = 0
    end_line: int = 0
    signature: str = ""
    snippet: str = ""
    cues: list[str] = field(default_factory=list)
    tags: list[str] = field(default_factory=list)
    related: list[str] = field(default_factory=list)
    related_count: int = 0


def _describe(n: ostrel.NodeData) -> str:
    if n.type == ostrel.NODE_TYPE_CONTENT and n.kind == ostrel.CONTENT_KIND_COMMIT:
        return f"commit {n.symbol_name}"
    if n.type == ostrel.NODE_TYPE_CONTENT:
        where = n.source_file or n.id.split(":", 1)[1].split("::", 1)[0]  # a deleted symbol's file
        return f"{where}::{n.symbol_name}"
    if n.type == ostrel.NODE_TYPE_TAG:
        return n.value
    return n.text


def is_test_code(n: ostrel.NodeData) -> bool:
    """A test, or anything in a test file (``test_x.py``, ``x_test.go``, ``x.spec.ts``) or a tests directory."""
    if n.kind == ostrel.CONTENT_KIND_TEST:
        return True
    parts = n.source_file.split("/")
    name = parts[-1]
    stem = name.rsplit(".", 1)[0]
    return (
        name.startswith("test_")
        or stem.endswith(("_test", ".test", ".spec", "Test", "Tests"))  # Go, JavaScript, Java
        or name == "conftest.py"
        or any(p in ("test", "tests", "testing", "__tests__") for p in parts[:-1])
    )


def is_private(n: ostrel.NodeData) -> bool:
    """A name with a part that starts with one underscore (``_helper``, ``_Impl.run``)."""
    return any(p.startswith("_") and not p.endswith("__") for p in n.symbol_name.split("."))


# How much a hit's similarity counts when ranking: a question about what code
# does wants the code that does it before the tests that exercise it, the
# public functions before the private helpers behind them, the documented
# ones (the API a module offers) before the undocumented plumbing, and the
# function before the whole module that holds it.
TEST_CODE_RANK = 0.8
PRIVATE_RANK = 0.8
UNDOCUMENTED_RANK = 0.8
MODULE_RANK = 0.8
# The last version of a symbol a commit deleted ranks below the code that is there.
DELETED_RANK = 0.8

# How many nearest nodes a search asks the store for, to score them again
# with an embedder that can (see CodeTermEmbedder.rescore).
RESCORED_POOL = 400


def _topic(store: ostrel.Store, n: ostrel.NodeData) -> ostrel.NodeData | None:
    if n.type != ostrel.NODE_TYPE_CONTENT:
        return None
    parents = store.neighbors(n.id, OUT, ostrel.EDGE_TYPE_PART_OF_TOPIC)
    return parents[0] if parents else None


def search(store: ostrel.Store, text: str, embedder, kind: str | None = None, k: int = 5) -> list[Hit]:
    """The k nodes closest to text; test code ranks below the code it tests.

    The score shown is the embedder's ``rescore`` of the hit when it offers
    one (CodeTermEmbedder: BM25F over the node's texts), else the cosine
    similarity, times TEST_CODE_RANK for test code, PRIVATE_RANK for private
    names, UNDOCUMENTED_RANK for code without a docstring and MODULE_RANK for
    modules.
    """
    load_embedder_state(store, embedder)
    node_type = None if kind is None else KINDS[kind]
    rescore = getattr(embedder, "rescore", None)
    pool = store.vector_search(
        embedder.embed(text), max(RESCORED_POOL, k) if rescore else max(4 * k, 20), node_type
    )
    candidates = [
        (score, n)
        for node_id, score in pool
        if node_id not in (EMBEDDER_STATE_ID, HISTORY_STATE_ID) and (n := store.get_node(node_id)) is not None
    ]
    topics = {n.id: _topic(store, n) for _, n in candidates}
    if rescore is not None and candidates:
        # The vectors are hashed word weights, where two words may share a
        # slot; the embedder scores the candidates again on their words.
        # Each candidate's texts are its fields in the same order (node_texts).
        documents = [node_texts(n, topics[n.id]) for _, n in candidates]
        if "vectors" in inspect.signature(rescore).parameters:  # it can use the stored embeddings
            exact = rescore(text, documents, vectors=[n.embedding for _, n in candidates])
        else:
            exact = rescore(text, documents)
        candidates = [(float(score), n) for score, (_, n) in zip(exact, candidates, strict=True)]
    ranked = []
    for score, n in candidates:
        if n.type == ostrel.NODE_TYPE_CONTENT:
            if is_test_code(n):
                score *= TEST_CODE_RANK
            if is_private(n):
                score *= PRIVATE_RANK
            if not n.docstring.strip() and n.kind != ostrel.CONTENT_KIND_COMMIT:
                score *= UNDOCUMENTED_RANK
            if n.kind == ostrel.CONTENT_KIND_MODULE:
                score *= MODULE_RANK
            if n.deleted_by_commit:
                score *= DELETED_RANK
        ranked.append((score, n.id, n))
    ranked.sort(key=lambda r: -r[0])
    hits = []
    for score, node_id, n in ranked[:k]:
        if n.type == ostrel.NODE_TYPE_CONTENT and n.kind == ostrel.CONTENT_KIND_COMMIT:
            hit = Hit(node_id, score, "commit", f"{n.symbol_name} {n.text}", "", snippet=snippet(n))
            touched = store.neighbors(node_id, OUT, ostrel.EDGE_TYPE_REDIRECTS_TO)
            hit.related = [_describe(r) for r in touched[:5]]
            hit.related_count = len(touched)
        elif n.type == ostrel.NODE_TYPE_CONTENT:
            label, where = n.symbol_name, n.source_file
            if n.deleted_by_commit:  # the last version of a symbol a commit deleted
                where = node_id.split(":", 1)[1].split("::", 1)[0]
                label += f" (deleted by {n.deleted_by_commit[:12]} on {describe_time(n.deleted_at)})"
            first, last = lines_of(n) or (0, 0)
            hit = Hit(
                node_id,
                score,
                CONTENT_KIND_NAMES.get(n.kind, "content"),
                label,
                where,
                first,
                last,
                n.signature,
                snippet(n),
            )
            hit.cues = [c.text for c in store.neighbors(node_id, IN, ostrel.EDGE_TYPE_CUE_OF)]
            hit.tags = [t.value for t in store.neighbors(node_id, OUT, ostrel.EDGE_TYPE_TAGGED_WITH)]
        elif n.type == ostrel.NODE_TYPE_CUE:
            hit = Hit(node_id, score, "cue", n.text, "")
            related = store.neighbors(node_id, OUT, ostrel.EDGE_TYPE_CUE_OF)
            hit.related = [_describe(r) for r in related[:5]]
            hit.related_count = len(related)
        else:
            hit = Hit(node_id, score, "tag", n.value, "")
            related = store.neighbors(node_id, IN, ostrel.EDGE_TYPE_TAGGED_WITH)
            hit.related = [_describe(r) for r in related[:5]]
            hit.related_count = len(related)
        hits.append(hit)
    return hits


def format_hits(hits: list[Hit]) -> list[str]:
    if not hits:
        return ["  (no hits)"]
    out = []
    for h in hits:
        where = f"  {h.file}" if h.file else ""
        if h.file and h.line:
            where += f":{h.line}-{h.end_line}"
        out.append(f"  {h.score:.3f}  {h.kind:<8} {h.label}{where}")
        if h.snippet:
            out += [f"           | {line}" for line in h.snippet.split("\n")]
        if h.cues:
            shown = ", ".join(h.cues[:4]) + (" ..." if len(h.cues) > 4 else "")
            out.append(f"           cues: {shown}")
        if h.tags:
            out.append(f"           tags: {', '.join(h.tags)}")
        if h.related_count:
            rel = ", ".join(h.related) + (
                f" (+{h.related_count - len(h.related)})" if h.related_count > len(h.related) else ""
            )
            said = {"cue": "cue of", "commit": "touched"}.get(h.kind, "used by")
            out.append(f"           {said}: {rel}")
    return out
