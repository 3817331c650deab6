"""A small deterministic text embedder for the code-knowledge example.

It hashes tokens into a fixed number of buckets ("feature hashing"): every
identifier is split into its words (``parse_header`` -> parse, header,
``HTTPConnection`` -> http, connection), each word and each character
trigram of a word adds a signed weight to one bucket chosen by a stable hash,
and the vector is L2-normalised so that the store's cosine similarity
compares texts by the words they share.

It is not a language model; it knows nothing of synonyms. It exists so that
the example runs anywhere, offline, in milliseconds, and gives the same
vectors on every machine. To use a real model, write a class with the same
three attributes (``dim``, ``model``, ``version``) and the ``embed`` /
``embed_parts`` methods, and pass it to the indexer and the query instead.
"""

from __future__ import annotations

import hashlib
import math
import re
from collections import Counter
from collections.abc import Iterable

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

