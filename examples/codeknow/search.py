"""Questions: the nodes closest to a text, ranked for what a question about code wants."""

from __future__ import annotations

import fnmatch
import functools
import inspect
import math
from dataclasses import dataclass, field

import numpy as np

import _ostrel as ostrel

from .extract import language_of
from .filegraph import node_texts
from .history import HISTORY_STATE_ID, describe_time
from .ids import CONTENT_KIND_NAMES, EMBEDDER_STATE_ID, IN, KINDS, OUT
from .languages import LANGUAGES
from .places import lines_of, snippet
from .storage import load_embedder_state
from .symbols import SYMBOL_KINDS, parse_content_id, symbol_kind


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


MODES = ("lexical", "semantic", "fused")
# Reciprocal rank fusion: a hit's fused score is the sum over the rankings
# of 1 / (RRF_K + its rank there).
RRF_K = 60
FUSIONS = ("rrf", "linear")
FUSION = "rrf"  # what mode "fused" does (bench/codeknow_answers.py measures both)
MAX_POOL = 25_600  # the most nearest nodes a filtered search asks for


def modes_of(embedder) -> tuple[str, ...]:
    """The modes a store built with this embedder answers: its vectors hold words, meaning, or both."""
    if hasattr(embedder, "words") and hasattr(embedder, "meaning"):
        return MODES
    return ("lexical",) if hasattr(embedder, "rescore") else ("semantic",)


def default_mode(embedder) -> str:
    """Both fused when the store holds both, else the one it holds."""
    modes = modes_of(embedder)
    return "fused" if "fused" in modes else modes[0]


@dataclass(frozen=True)
class Filters:
    """What a hit must be: a file matching a glob, of a language, a kind of symbol. Only content passes."""

    path: str | None = None
    language: str | None = None
    symbol_kind: str | None = None

    def __bool__(self) -> bool:
        return any((self.path, self.language, self.symbol_kind))

    def keeps_id(self, node_id: str) -> bool:
        found = parse_content_id(node_id)
        if found is None:
            return False
        if self.path is not None and not fnmatch.fnmatchcase(found.rel, self.path):
            return False
        return self.language is None or language_of(found.rel) == self.language

    def keeps(self, n: ostrel.NodeData) -> bool:
        return self.symbol_kind is None or symbol_kind(n) == self.symbol_kind


def _query_vector(embedder, text: str, mode: str, fusion: str):
    """The query's vector for the part of the store's vectors this mode asks."""
    if modes_of(embedder) != MODES or (mode == "fused" and fusion == "linear"):
        return embedder.embed(text)
    share = embedder.MODEL_SHARE
    words, meaning = np.zeros(embedder.words.dim), np.zeros(embedder.meaning.dim)
    if mode == "lexical":
        words = np.asarray(embedder.words.embed(text)) * math.sqrt(1 - share)
    else:
        meaning = _meaning_of(embedder, text) * math.sqrt(share)
    return np.concatenate([words, meaning]).tolist()


@functools.lru_cache(maxsize=64)
def _meaning_of(embedder, text: str) -> np.ndarray:
    """The model's vector of a query, made once for the pool and the rescore of a search."""
    return embedder.meaning.embed_batch([[(text, 1.0)]])[0]


def _rescorer(embedder, mode: str, fusion: str):
    """What scores a mode's candidates again: (text, documents, vectors) -> scores; None keeps the cosine."""
    if modes_of(embedder) != MODES or (mode == "fused" and fusion == "linear"):
        rescore = getattr(embedder, "rescore", None)
        if rescore is None:
            return None
        if "vectors" in inspect.signature(rescore).parameters:  # it can use the stored embeddings
            return rescore
        return lambda text, documents, vectors: rescore(text, documents)
    if mode == "lexical":
        return lambda text, documents, vectors: embedder.words.rescore(text, documents)

    def meaning(text, documents, vectors):
        # The model's part of the stored vectors, against the query's.
        query = _meaning_of(embedder, text)
        rows = np.asarray(vectors, dtype=np.float64).reshape(len(documents), embedder.dim)[
            :, -embedder.meaning.dim :
        ]
        norms = np.linalg.norm(rows, axis=1)
        return (rows / np.where(norms == 0.0, 1.0, norms)[:, None]) @ query

    return meaning


def _pool(
    store: ostrel.Store, vector, size: int, node_type, filters: Filters
) -> list[tuple[float, ostrel.NodeData]]:
    """The ``size`` nearest nodes that pass the filters; a filtered search asks for more until it has them."""
    total = store.node_count(node_type)
    asked = size
    while True:
        candidates = [
            (score, n)
            for node_id, score in store.vector_search(vector, asked, node_type)
            if node_id not in (EMBEDDER_STATE_ID, HISTORY_STATE_ID)
            and (not filters or filters.keeps_id(node_id))
            and (n := store.get_node(node_id)) is not None
            and (not filters or filters.keeps(n))
        ]
        if not filters or len(candidates) >= size or asked >= min(total, MAX_POOL):
            return candidates[:size]
        asked = min(asked * 4, MAX_POOL)


def house_rank(score: float, n: ostrel.NodeData) -> float:
    """A hit's score times what its kind of code is worth to a question (the *_RANK factors)."""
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
    return score


def _ranked(
    store, text, embedder, mode, fusion, node_type, filters, wanted
) -> list[tuple[float, str, ostrel.NodeData]]:
    if mode == "fused" and fusion == "rrf":
        fused: dict[str, list] = {}
        for part in ("lexical", "semantic"):
            for rank, (_, node_id, n) in enumerate(
                _ranked(store, text, embedder, part, fusion, node_type, filters, wanted), 1
            ):
                entry = fused.setdefault(node_id, [0.0, n])
                entry[0] += 1.0 / (RRF_K + rank)
        out = [(score, node_id, n) for node_id, (score, n) in fused.items()]
        out.sort(key=lambda r: -r[0])
        return out
    rescore = _rescorer(embedder, mode, fusion)
    size = max(RESCORED_POOL, wanted) if rescore is not None else max(4 * wanted, 20)
    candidates = _pool(store, _query_vector(embedder, text, mode, fusion), size, node_type, filters)
    if rescore is not None and candidates:
        # The embedder scores the candidates again on their texts (the word
        # vectors are hashed, two words may share a slot) or on the model's
        # part of their vectors. Each candidate's texts are its fields in the
        # same order (node_texts).
        topics = {n.id: _topic(store, n) for _, n in candidates}
        documents = [node_texts(n, topics[n.id]) for _, n in candidates]
        exact = rescore(text, documents, [n.embedding for _, n in candidates])
        candidates = [(float(score), n) for score, (_, n) in zip(exact, candidates, strict=True)]
    ranked = [(house_rank(score, n), n.id, n) for score, n in candidates]
    ranked.sort(key=lambda r: -r[0])
    return ranked


def check_search_options(
    mode: str | None = None,
    path: str | None = None,
    language: str | None = None,
    symbol_kind: str | None = None,
    offset: int = 0,
) -> None:
    """Refuses search_page's options that name nothing it knows, in words a caller can act on."""
    for name, value, known in (
        ("mode", mode, MODES),
        ("language", language, LANGUAGES),
        ("symbol_kind", symbol_kind, SYMBOL_KINDS),
    ):
        if value is not None and value not in known:
            raise ValueError(f"{name} must be one of {', '.join(known)}, not {value!r}")
    if offset < 0:
        raise ValueError("offset must be at least 0")


def search(store: ostrel.Store, text: str, embedder, kind: str | None = None, k: int = 5, **how) -> list[Hit]:
    """The k nodes closest to text; test code ranks below the code it tests.

    ``how`` takes search_page's keywords (mode, filters, offset). The score
    shown is the embedder's ``rescore`` of the hit when it offers one
    (CodeTermEmbedder: BM25F over the node's texts), else the cosine
    similarity, times TEST_CODE_RANK for test code, PRIVATE_RANK for private
    names, UNDOCUMENTED_RANK for code without a docstring and MODULE_RANK for
    modules; in mode "fused" with rank fusion, the sum of 1 / (RRF_K + rank)
    over the lexical and the semantic ranking.
    """
    return search_page(store, text, embedder, kind, k, **how)[0]


def search_page(
    store: ostrel.Store,
    text: str,
    embedder,
    kind: str | None = None,
    k: int = 5,
    *,
    mode: str | None = None,
    path: str | None = None,
    language: str | None = None,
    symbol_kind: str | None = None,
    offset: int = 0,
    fusion: str = FUSION,
) -> tuple[list[Hit], int | None, str]:
    """Hits offset..offset+k of a search, the offset of the next page (None: no more) and the mode used.

    ``mode`` is lexical, semantic or fused (both, by reciprocal rank fusion
    or, with ``fusion="linear"``, by the sum of the word and the model
    scores); a store answers the modes its embedder's vectors hold
    (modes_of), by default both fused when it holds both. ``path`` (a glob
    over the file's path), ``language`` and ``symbol_kind`` keep only
    content of those files and kinds.
    """
    modes = modes_of(embedder)
    mode = mode or default_mode(embedder)
    if mode not in modes:
        raise ValueError(
            f"mode {mode!r} needs a store built with --embedder combined; this one answers {', '.join(modes)}"
        )
    if fusion not in FUSIONS:
        raise ValueError(f"fusion must be one of {', '.join(FUSIONS)}, not {fusion!r}")
    load_embedder_state(store, embedder)
    node_type = None if kind is None else KINDS[kind]
    filters = Filters(path, language, symbol_kind)
    ranked = _ranked(store, text, embedder, mode, fusion, node_type, filters, offset + k)
    more = len(ranked) > offset + k
    return _hits(store, ranked[offset : offset + k]), offset + k if more else None, mode


def _hits(store: ostrel.Store, ranked) -> list[Hit]:
    hits = []
    for score, node_id, n in ranked:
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
            # A deleted symbol's record keeps the lines of its last version, which are gone.
            first, last = (lines_of(n) if not n.deleted_by_commit else None) or (0, 0)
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
