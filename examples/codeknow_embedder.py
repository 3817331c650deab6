"""Text embedders for the code-knowledge example.

Each embedder is an object with three attributes (``dim``, ``model``,
``version``) and the methods ``embed(text)`` and ``embed_parts([(text,
weight), ...])``; codeknow needs nothing else, so any other can take their
place. An embedder may also offer ``embed_batch(list of parts)`` to embed
many texts in one call, ``learn(documents)`` / ``dumps()`` / ``loads(text)``
for weights learned from the indexed tree, which codeknow then keeps in the
store, and ``rescore(text, documents)`` to rank a search's candidates again.

:class:`CodeTermEmbedder` (the default) weighs words by how rare they are in
the indexed tree (TF-IDF) and hashes them into a fixed number of buckets
("feature hashing"), vectorised with numpy. :class:`HashedTokenEmbedder` is
the older, pure-Python one: no learned weights, words plus character
trigrams. Both split identifiers into their words (``parse_header`` -> parse,
header, ``HTTPConnection`` -> http, connection) and L2-normalise, so that the
store's cosine similarity compares texts by the words they share. Neither is
a language model: they know nothing of synonyms beyond a short table of the
abbreviations common in code. They run anywhere, offline, and give the same
vectors on every machine.

:class:`TransformerEmbedder` is a trained model (a sentence transformer from
the Hugging Face Hub, or from a folder, run by ONNX Runtime), which knows
what English words mean; :class:`CombinedEmbedder` puts CodeTermEmbedder's
words and such a model side by side.
"""

from __future__ import annotations

import functools
import hashlib
import json
import math
import os
import re
from collections import Counter
from collections.abc import Iterable, Sequence
from pathlib import Path

import numpy as np
import Stemmer

_WORD = re.compile(r"[A-Za-z][A-Za-z0-9]*|[0-9]+")
# Splits camelCase and acronym boundaries: "HTTPConnection" -> HTTP, Connection.
_CAMEL = re.compile(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+|[0-9]+")
# Words too common in Python source to say anything about what a text is about.
_STOP = frozenset(
    "a an and are as at be by def else for from if in is it none not of on or "
    "return self the this to true false with".split()
)


def tokens(text: str) -> list[str]:
    """Lower-case words of ``text``, identifiers split into their parts."""
    out: list[str] = []
    for raw in _WORD.findall(text):
        parts = [p.lower() for p in _CAMEL.findall(raw)]
        whole = raw.lower()
        if len(parts) > 1 and whole not in _STOP:
            out.append(whole)
        out.extend(p for p in parts if p not in _STOP)
    return out


class HashedTokenEmbedder:
    """Feature-hashing embedder: words and character trigrams, normalised."""

    model = "hashed-tokens"
    version = "1"

    def __init__(self, dim: int = 256, trigram_weight: float = 0.35) -> None:
        if dim <= 0:
            raise ValueError("dim must be positive")
        self.dim = dim
        self.trigram_weight = trigram_weight

    def _bucket(self, feature: str) -> tuple[int, float]:
        # blake2b rather than hash(): Python salts str hashes per process.
        h = int.from_bytes(hashlib.blake2b(feature.encode(), digest_size=8).digest(), "little")
        return h % self.dim, (1.0 if (h >> 63) & 1 == 0 else -1.0)

    def _accumulate(self, vec: list[float], text: str, weight: float) -> None:
        counts = Counter(tokens(text))
        for word, n in counts.items():
            w = weight * (1.0 + math.log(n))
            slot, sign = self._bucket("w:" + word)
            vec[slot] += sign * w
            padded = f"<{word}>"
            for i in range(len(padded) - 2):
                slot, sign = self._bucket("t:" + padded[i : i + 3])
                vec[slot] += sign * w * self.trigram_weight

    def embed_parts(self, parts: Iterable[tuple[str, float]]) -> list[float]:
        """Embeds several texts at once, each with its own weight."""
        vec = [0.0] * self.dim
        for text, weight in parts:
            if text:
                self._accumulate(vec, text, weight)
        norm = math.sqrt(sum(x * x for x in vec))
        if norm == 0.0:
            # A text without any word still needs a valid (non-zero) vector
            # for cosine similarity; all such texts share this one.
            slot, sign = self._bucket("empty")
            vec[slot] = sign
            return vec
        return [x / norm for x in vec]

    def embed(self, text: str) -> list[float]:
        return self.embed_parts([(text, 1.0)])


# --------------------------------------------------------------------------
# CodeTermEmbedder

# Abbreviations common in identifiers, mapped to the word a question would use.
ABBREVIATIONS = {
    "addr": "address",
    "arg": "argument",
    "args": "arguments",
    "attr": "attribute",
    "attrs": "attributes",
    "buf": "buffer",
    "char": "character",
    "chars": "characters",
    "cmd": "command",
    "cwd": "directory",
    "db": "database",
    "dest": "destination",
    "dict": "dictionary",
    "dir": "directory",
    "dirs": "directories",
    "dirname": "directory",
    "dst": "destination",
    "env": "environment",
    "err": "error",
    "exc": "exception",
    "fd": "descriptor",
    "fmt": "format",
    "fn": "function",
    "func": "function",
    "init": "initialize",
    "len": "length",
    "lib": "library",
    "msg": "message",
    "num": "number",
    "obj": "object",
    "param": "parameter",
    "params": "parameters",
    "pkg": "package",
    "sep": "separator",
    "src": "source",
    "str": "string",
    "tmp": "temporary",
    "temp": "temporary",
    "tmpdir": "temporary",
    "var": "variable",
}

# Words that say nothing about what a text is about: English glue words and
# the keywords and names present in almost every Python function.
STOP_WORDS = frozenset(
    "a about an and any are as at be been by can could def do does else for from get "
    "has have how i if in into is it its kwargs may me my none not of on one or other our "
    "return returns self should so some than that the their them then there these they "
    "this to true false use used uses using was we what when where which while will with "
    "would you your".split()
)


_STEMMER = Stemmer.Stemmer("english")  # Snowball: decode, decoder, decoding -> decod


@functools.cache
def normalise(part: str) -> str | None:
    """One lower-case identifier part -> the term it stands for, or None for a stop word."""
    if part in STOP_WORDS:
        return None
    return _STEMMER.stemWord(ABBREVIATIONS.get(part, part))


def word_parts(word: str) -> list[str]:
    """The lower-case parts of one identifier: HTTPConnection -> http, connection."""
    return [p.lower() for p in _CAMEL.findall(word)]


class _Cache(dict):
    """A dict that computes a missing value once, from its key."""

    def __init__(self, compute) -> None:
        super().__init__()
        self.compute = compute

    def __missing__(self, key):
        value = self[key] = self.compute(key)
        return value


# Texts whose term counts a CodeTermEmbedder keeps for rescoring (about 100 MB
# at most for the standard library's longest bodies; cleared when full).
TEXT_COUNTS_KEPT = 50_000

# BM25F: how fast a term's frequency saturates, and how much a field's
# length counts (0: not at all, 1: fully).
BM25_K1 = 1.2
BM25_B = 0.75


class CodeTermEmbedder:
    """TF-IDF over identifier words, feature-hashed to ``dim`` dimensions.

    A text becomes its terms: the words of every identifier (camelCase and
    snake_case split, abbreviations spelled out, a light stemming), and for a
    compound such as ``copytree`` or ``extractall`` the two known words it is
    made of. A term weighs ``(1 + log tf) * idf``; the idf comes from
    :meth:`learn` over the indexed tree, so a word rare in the tree (``json``)
    counts for more than a common one (``value``). Each term lands in one of
    ``dim`` buckets, with a sign, by a stable hash.

    ``embed_parts`` normalises each part on its own before weighting it, so a
    long function body cannot drown the name and the docstring.
    """

    model = "code-terms"
    version = "2"

    def __init__(self, dim: int = 256) -> None:
        if dim <= 0:
            raise ValueError("dim must be positive")
        self.dim = dim
        self.documents = 0  # how many documents the document frequencies were learned from
        self.df: dict[str, int] = {}  # term -> in how many documents it was found
        self.words: frozenset[str] = frozenset()  # identifier parts found in 2 documents or more
        self._reset_terms()

    def _reset_terms(self) -> None:
        self._term_ids: dict[str, int] = {}
        self._slots: list[int] = []
        self._signs: list[float] = []
        self._cache = _Cache(self._word_ids)  # raw word -> its term ids
        self._counts: dict[str, tuple[int, Counter[int]]] = {}  # text -> (length, term counts)
        self._arrays: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None

    # -- terms
    def _term_id(self, term: str) -> int:
        tid = self._term_ids.get(term)
        if tid is None:
            tid = self._term_ids[term] = len(self._slots)
            h = int.from_bytes(hashlib.blake2b(term.encode(), digest_size=8).digest(), "little")
            self._slots.append(h % self.dim)
            self._signs.append(1.0 if (h >> 63) & 1 == 0 else -1.0)
            self._arrays = None
        return tid

    def _compound(self, part: str) -> list[str]:
        """The two known words a compound is made of (``copytree`` -> copy, tree), or []."""
        if len(part) < 6 or not part.isalpha() or not self.words:
            return []
        # Both words must be known, and commoner on their own than the
        # compound, which keeps ordinary words whole (compute is not com + put).
        best, best_df = [], max(1, self.df.get(normalise(part) or part, 0))
        for i in range(3, len(part) - 2):
            if part[:i] not in self.words or part[i:] not in self.words:
                continue
            a, b = normalise(part[:i]), normalise(part[i:])
            if a is None or b is None:
                continue
            least = min(self.df.get(a, 0), self.df.get(b, 0))
            if least > best_df:
                best, best_df = [a, b], least
        return best

    def terms(self, word: str) -> list[str]:
        """The terms of one raw word of a text (as found by the word pattern)."""
        parts = word_parts(word)
        out = []
        if len(parts) > 1:
            whole = normalise(word.lower())
            if whole is not None:
                out.append(whole)
        for part in parts:
            term = normalise(part)
            if term is None:
                continue
            out.append(term)
            out.extend(self._compound(part))
        return out

    def _word_ids(self, word: str) -> tuple[int, ...]:
        return tuple(self._term_id(t) for t in self.terms(word))

    def _text_ids(self, text: str) -> list[int]:
        out: list[int] = []
        for ids in map(self._cache.__getitem__, _WORD.findall(text)):
            out.extend(ids)
        return out

    def _text_counts(self, text: str) -> tuple[int, Counter[int]]:
        """How many terms a text has, and each term's count; kept for the texts seen last.

        A search scores the same nodes' texts again and again (a server
        answers many questions about one tree), and splitting them into
        terms is most of a rescore's time.
        """
        found = self._counts.get(text)
        if found is None:
            if len(self._counts) >= TEXT_COUNTS_KEPT:
                self._counts.clear()
            ids = self._text_ids(text)
            found = self._counts[text] = (len(ids), Counter(ids))
        return found

    # -- learned weights
    def learn(self, documents: Iterable[Sequence[tuple[str, float]]]) -> None:
        """Learns document frequencies: each document is the parts of one indexed item."""
        term_counts: Counter[int] = Counter()
        part_counts: Counter[str] = Counter()
        parts_of = _Cache(word_parts)
        n = 0
        for parts in documents:
            words = set()
            for text, _ in parts:
                if text:
                    words.update(_WORD.findall(text))
            term_counts.update(set().union(*map(self._cache.__getitem__, words)))
            part_counts.update(set().union(*map(parts_of.__getitem__, words)))
            n += 1
        names = list(self._term_ids)
        self.documents = n
        self.df = {names[tid]: c for tid, c in term_counts.items()}
        self.words = frozenset(p for p, c in part_counts.items() if c >= 2 and len(p) >= 3 and p.isalpha())
        self._reset_terms()  # compounds are split against the new vocabulary

    def dumps(self) -> str:
        """The learned state as text, for :meth:`loads` in a later process."""
        return json.dumps(
            {"dim": self.dim, "documents": self.documents, "df": self.df, "words": sorted(self.words)},
            separators=(",", ":"),
            sort_keys=True,
        )

    def loads(self, text: str) -> None:
        state = json.loads(text)
        if state["dim"] != self.dim:
            raise ValueError(f"learned state is for dim {state['dim']}, not {self.dim}")
        self.documents, self.df, self.words = state["documents"], state["df"], frozenset(state["words"])
        self._reset_terms()

    def _term_arrays(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        if self._arrays is None:
            # Smoothed idf; a term never seen while learning counts as the rarest.
            n = self.documents
            df = np.fromiter(
                (self.df.get(t, 0) for t in self._term_ids), dtype=np.float64, count=len(self._term_ids)
            )
            idf = np.log((n + 1) / (df + 1)) + 1.0
            self._arrays = (
                np.asarray(self._slots, dtype=np.int64),
                np.asarray(self._signs, dtype=np.float64),
                idf,
            )
        return self._arrays

    # -- embedding
    def _weights(self, documents: Sequence[Sequence[tuple[str, float]]]):
        """(document, term id, weight) arrays: each part's TF-IDF weights, normalised and scaled.

        A term found in several parts of a document appears once per part.
        """
        flat: list[int] = []
        lengths, owner, weights = [], [], []
        for row, parts in enumerate(documents):
            for text, weight in parts:
                if not text or weight <= 0:
                    continue
                ids = self._text_ids(text)
                if ids:
                    flat.extend(ids)
                    lengths.append(len(ids))
                    owner.append(row)
                    weights.append(weight)
        if not flat:
            empty = np.zeros(0, dtype=np.int64)
            return empty, empty, np.zeros(0)
        idf = self._term_arrays()[2]
        vocab = len(idf)
        part_of = np.repeat(np.arange(len(lengths), dtype=np.int64), lengths)
        keys, tf = np.unique(part_of * vocab + np.asarray(flat, dtype=np.int64), return_counts=True)
        part, term = keys // vocab, keys % vocab
        w = (1.0 + np.log(tf)) * idf[term]
        norms = np.sqrt(np.bincount(part, w * w, minlength=len(lengths)))
        w *= np.asarray(weights)[part] / norms[part]
        return np.asarray(owner, dtype=np.int64)[part], term, w

    def embed_batch(self, documents: Sequence[Sequence[tuple[str, float]]]) -> np.ndarray:
        """One unit vector (a row) per document, each document a list of (text, weight)."""
        n, dim = len(documents), self.dim
        row, term, w = self._weights(documents)
        out = np.zeros(n * dim)
        if len(term):
            slots, signs, _ = self._term_arrays()
            out += np.bincount(row * dim + slots[term], w * signs[term], minlength=n * dim)
        out = out.reshape(n, dim)
        norms = np.linalg.norm(out, axis=1)
        empty = norms == 0.0
        # A text without any word still needs a valid (non-zero) vector for
        # cosine similarity; all such texts share this one.
        out[empty, 0] = 1.0
        norms[empty] = 1.0
        return out / norms[:, None]

    def rescore(self, text: str, documents: Sequence[Sequence[tuple[str, float]]]) -> np.ndarray:
        """How well each document matches text, on their terms and without hashing (BM25F).

        Documents are lists of parts in the same order (the same fields);
        a term's frequency is summed over the fields, each weighted and
        divided by its length relative to that field's mean length among
        the documents that have it, then saturated; the score adds up the
        query terms' idf times that. Used to rank a search's candidates again: the
        vectors share ``dim`` slots among all words, so two unrelated words
        can meet in one slot, while here only shared words count.
        """
        qids = set(self._text_ids(text))
        scores = np.zeros(len(documents))
        if not qids or not documents:
            return scores
        fields = max(len(parts) for parts in documents)
        lengths = np.zeros((len(documents), fields))
        tf = {}  # (document, field) -> Counter of query term ids
        for row, parts in enumerate(documents):
            for f, (part_text, _) in enumerate(parts):
                if not part_text:
                    continue
                length, counts = self._text_counts(part_text)
                lengths[row, f] = length
                hits = {i: counts[i] for i in qids if i in counts}
                if hits:
                    tf[row, f] = hits
        # A field's mean length among the documents that have it: a function
        # without a docstring says nothing about how long docstrings are.
        mean = lengths.sum(axis=0) / np.maximum((lengths > 0).sum(axis=0), 1)
        mean[mean == 0] = 1.0
        norm = (1 - BM25_B) + BM25_B * lengths / mean
        idf = self._term_arrays()[2]
        weights = [w for _, w in max(documents, key=len)]
        for row in range(len(documents)):
            total: Counter[int] = Counter()
            for f in range(fields):
                for tid, c in tf.get((row, f), {}).items():
                    total[tid] += weights[f] * c / norm[row, f]
            scores[row] = sum(idf[tid] * t / (BM25_K1 + t) for tid, t in total.items())
        return scores / max(1e-9, sum(idf[i] for i in qids))

    def embed_parts(self, parts: Iterable[tuple[str, float]]) -> list[float]:
        """Embeds several texts as one, each with its own weight."""
        return self.embed_batch([list(parts)])[0].tolist()

    def embed(self, text: str) -> list[float]:
        return self.embed_parts([(text, 1.0)])


# --------------------------------------------------------------------------
# A trained model, from the Hugging Face Hub or a folder

DEFAULT_MODEL = "Xenova/all-MiniLM-L6-v2"
# What a model needs: its tokenizer and its network as ONNX (the Hub's
# ONNX exports of sentence transformers keep it under onnx/).
_TOKENIZER = "tokenizer.json"
_NETWORKS = ("onnx/model.onnx", "model.onnx")
_BATCH_TEXTS = 32  # texts of similar length run through the network together
# A node's text is cut after this many tokens (about 40 words): its name, its
# docstring's summary and its signature fit, and the rest of a long body adds
# little to what the model makes of it (measured on the question sets, for
# two thirds of the CPU of the models' usual 128).
MAX_TOKENS = 64
# A run of letters of any script, or of digits ("b64encode" -> b, 64, encode).
_ANY_SCRIPT_WORD = re.compile(r"[^\W\d_]+|\d+")
_SENTENCE_WORDS = 3  # a text of fewer words is a name or a phrase, not a repeated summary


class ModelUnavailable(Exception):
    """The model named cannot be found, fetched or read; the message says which and why."""


def _model_packages():
    """ONNX Runtime, the tokenizers and the Hub's client: the packages only a trained model needs
    (codeknow's extra ``model``)."""
    try:
        import huggingface_hub
        import onnxruntime
        import tokenizers
    except ImportError as exc:
        raise ModelUnavailable(
            f"a trained model needs the packages onnxruntime, tokenizers and huggingface_hub ({exc}): "
            "pip install 'codeknow[model]', or the three"
        ) from None
    return huggingface_hub, onnxruntime, tokenizers


def model_folder(name: str) -> Path:
    """The folder of ``name``: a folder of this machine, else a model of the Hugging Face Hub.

    A Hub model is fetched once into the Hub's own cache (its tokenizer and
    its ONNX network only); later calls find it there, also offline.
    """
    folder = Path(name).expanduser()
    if folder.is_dir():
        return folder
    hub = _model_packages()[0]

    def fetch(**how) -> Path:
        return Path(hub.snapshot_download(name, allow_patterns=[_TOKENIZER, *_NETWORKS], **how))

    try:
        return fetch(local_files_only=True)  # no network, no progress bar
    except Exception:
        pass
    try:
        return fetch()
    except Exception as exc:  # the client's errors differ by cause: no such model, offline, ...
        # The client's first lines say what failed and where (its last ones, what to do about a token).
        reason = " ".join(str(exc).split("\n")[:2]).strip() or type(exc).__name__
        raise ModelUnavailable(
            f"cannot fetch the model {name} from the Hugging Face Hub (and it is no folder): {reason}"
        ) from None


class TransformerEmbedder:
    """A sentence transformer: the default is all-MiniLM-L6-v2 (384 dimensions), as ONNX.

    ``model`` is a model of the Hugging Face Hub by name, or a folder that
    holds ``tokenizer.json`` and ``model.onnx`` (or ``onnx/model.onnx``); the
    network runs in ONNX Runtime, the vector of a text is the mean of its
    tokens' outputs, normalised (how these models were trained). A node's
    weighted texts make one text of at most MAX_TOKENS tokens: the weightier
    first and, among equals, the shorter first, so that the limit cuts the
    code of a long body rather than the name. Identifiers are split into
    words first (``parse_header`` -> parse header), since the model's
    vocabulary is made of English words. ``version`` is that of how the
    texts are made and a digest of the network's file, so that a store is
    read with the very weights that made it.
    """

    TEXTS = "1"  # how a node's texts become the model's: a change here changes the vectors

    def __init__(self, model: str = DEFAULT_MODEL) -> None:
        _, onnxruntime, tokenizers = _model_packages()
        folder = model_folder(model)
        network = next((folder / n for n in _NETWORKS if (folder / n).is_file()), None)
        if network is None or not (folder / _TOKENIZER).is_file():
            raise ModelUnavailable(
                f"the model {model} has no {_TOKENIZER} and ONNX network ({' or '.join(_NETWORKS)}) "
                f"in {folder}: a model in ONNX form is needed, such as {DEFAULT_MODEL}"
            )
        options = onnxruntime.SessionOptions()
        # Threads that wait for work without spinning: a shared machine's other
        # cores stay free between batches.
        options.intra_op_num_threads = len(os.sched_getaffinity(0))
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        try:
            tokenizer = tokenizers.Tokenizer.from_file(str(folder / _TOKENIZER))
            limit = min(MAX_TOKENS, tokenizer.truncation.max_length if tokenizer.truncation else MAX_TOKENS)
            self._truncation = tokenizers.Truncation(max_length=limit)
            self._tokenizer = tokenizer.compile()
            self._session = onnxruntime.InferenceSession(
                str(network), options, providers=["CPUExecutionProvider"]
            )
        except Exception as exc:
            raise ModelUnavailable(f"cannot read the model {model}: {exc}") from None
        self._inputs = {i.name for i in self._session.get_inputs()}
        with open(network, "rb") as f:
            self.version = f"{self.TEXTS}-{hashlib.file_digest(f, 'sha256').hexdigest()[:16]}"
        # A folder is named by its full path, whatever the path it was given by.
        self.model = str(folder.resolve()) if Path(model).expanduser().is_dir() else model
        self.dim = int(self._encode(["a"]).shape[1])

    @staticmethod
    def words(text: str) -> str:
        """The text's words, identifiers split; words of other scripts than Latin's plain
        letters are kept whole, for a model that knows them."""
        return " ".join(
            p
            for raw in _ANY_SCRIPT_WORD.findall(text)
            for p in (word_parts(raw) if raw.isascii() else [raw.lower()])
        )

    @classmethod
    def document_text(cls, parts: Sequence[tuple[str, float]]) -> str:
        """One text of a node's weighted texts. A sentence that opens a later text (a
        docstring's summary, which is a part of its own) is said once; a name is not a
        sentence, and a docstring that starts with it keeps it."""
        texts = sorted(
            ((-weight, len(w), w) for text, weight in parts if weight > 0 and (w := cls.words(text))),
        )
        kept: list[str] = []
        for _, _, text in texts:
            for earlier in kept:
                if len(earlier.split()) >= _SENTENCE_WORDS and text.startswith(earlier):
                    text = text[len(earlier) :].strip()
            if text:
                kept.append(text)
        return ". ".join(kept)

    def _encode(self, texts: list[str]) -> np.ndarray:
        """The normalised vectors of texts, in order."""
        vectors: list[np.ndarray] = [np.empty(0)] * len(texts)
        order = sorted(range(len(texts)), key=lambda i: len(texts[i]))
        for start in range(0, len(order), _BATCH_TEXTS):
            rows = order[start : start + _BATCH_TEXTS]
            encoded = self._tokenizer.encode_batch(
                [texts[i] for i in rows], padding=None, truncation=self._truncation
            )
            ids = np.zeros((len(rows), max(len(e.ids) for e in encoded)), dtype=np.int64)
            mask = np.zeros_like(ids)
            for row, e in enumerate(encoded):
                ids[row, : len(e.ids)] = e.ids
                mask[row, : len(e.ids)] = 1
            feed = {"input_ids": ids, "attention_mask": mask, "token_type_ids": np.zeros_like(ids)}
            tokens = self._session.run(None, {k: v for k, v in feed.items() if k in self._inputs})[0]
            weights = mask[:, :, None].astype(np.float32)
            for row, vector in zip(rows, (tokens * weights).sum(axis=1) / weights.sum(axis=1), strict=True):
                vectors[row] = vector
        out = np.stack(vectors)
        return out / np.linalg.norm(out, axis=1, keepdims=True)

    def embed_batch(self, documents: Sequence[Sequence[tuple[str, float]]]) -> np.ndarray:
        texts = [self.document_text(parts) for parts in documents]
        out = np.zeros((len(documents), self.dim))
        said = [i for i, text in enumerate(texts) if text]
        if said:
            out[said] = self._encode([texts[i] for i in said])
        # A text without words still needs a valid vector.
        out[[i for i, text in enumerate(texts) if not text], 0] = 1.0
        return out

    def embed_parts(self, parts: Iterable[tuple[str, float]]) -> list[float]:
        return self.embed_batch([list(parts)])[0].tolist()

    def embed(self, text: str) -> list[float]:
        return self.embed_parts([(text, 1.0)])


class CombinedEmbedder:
    """CodeTermEmbedder's words and a trained model's meaning, in one vector and in the rescore.

    The vector is CodeTermEmbedder's (256 dimensions) and the model's (384
    by default) side by side, weighted so that their cosine similarities add
    up as ``(1 - MODEL_SHARE) * words + MODEL_SHARE * model``; a search's candidates
    are ranked by BM25F on their words plus ``MODEL_SHARE`` times the model's
    similarity of query and candidate. What is learned from the tree is the
    word part's.
    """

    MODEL_SHARE = 0.5

    def __init__(self, dim: int = 256, model: str = DEFAULT_MODEL) -> None:
        self.words = CodeTermEmbedder(dim)
        self.meaning = TransformerEmbedder(model)
        self.dim = dim + self.meaning.dim
        self.model = f"{self.words.model}+{self.meaning.model}"
        self.version = f"{self.words.version}+{self.meaning.version}"

    def learn(self, documents) -> None:
        self.words.learn(documents)

    def dumps(self) -> str:
        return self.words.dumps()

    def loads(self, text: str) -> None:
        self.words.loads(text)

    def embed_batch(self, documents) -> np.ndarray:
        share = self.MODEL_SHARE
        return np.hstack(
            [
                self.words.embed_batch(documents) * math.sqrt(1 - share),
                self.meaning.embed_batch(documents) * math.sqrt(share),
            ]
        )

    def rescore(self, text: str, documents, vectors=None) -> np.ndarray:
        """BM25F on the words, plus the model's similarity; ``vectors`` are the documents' own
        embeddings when the caller has them (their last part is the model's), else they are made."""
        query = self.meaning.embed_batch([[(text, 1.0)]])[0]
        if vectors is None:
            meaning = self.meaning.embed_batch(documents)
        else:
            meaning = np.asarray(vectors, dtype=np.float64).reshape(len(documents), self.dim)[
                :, -self.meaning.dim :
            ]
            norms = np.linalg.norm(meaning, axis=1)
            meaning = meaning / np.where(norms == 0.0, 1.0, norms)[:, None]
        return self.words.rescore(text, documents) + self.MODEL_SHARE * (meaning @ query)

    def embed_parts(self, parts: Iterable[tuple[str, float]]) -> list[float]:
        return self.embed_batch([list(parts)])[0].tolist()

    def embed(self, text: str) -> list[float]:
        return self.embed_parts([(text, 1.0)])
