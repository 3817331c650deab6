"""Which embedder built a store, kept in the store, so that it is read with that one again.

A store's vectors only mean something to the embedder that made them, so
every index run records it in the node ``tag:codeknow:embedder-state``:
its ``text`` holds the record (the command line's name of the embedder, the
trained model it runs, its dimension and version, as JSON) and its
``body`` what the embedder learned from the tree. ``query``, ``stats`` and
``serve`` read the record and make the same embedder; ``--embedder`` or
``--model`` given anyway must name that one, or the command is refused.

A store written before the record existed is recognised by the model name
its nodes carry (``code-terms``, ``code-terms+<model>`` for the combined
embedder, else a trained model's name or folder); its next index run that
writes adds the record.
"""

from __future__ import annotations

import json
import struct
from dataclasses import dataclass
from pathlib import Path

import _ostrel as ostrel
import codeknow_embedder

from .ids import EMBEDDER_STATE_ID, NOT_INDEXED, module_node_id

EMBEDDERS = {
    "code-terms": codeknow_embedder.CodeTermEmbedder,
    "model": codeknow_embedder.TransformerEmbedder,
    "combined": codeknow_embedder.CombinedEmbedder,
}
MODEL_EMBEDDERS = ("model", "combined")  # the embedders that take a trained model
# The default answers the most questions of every question set (the README's
# table); the fallback is used where the default's trained model cannot be had.
DEFAULT_EMBEDDER = "combined"
FALLBACK_EMBEDDER = "code-terms"


@dataclass(frozen=True)
class Recorded:
    """What built a store: ``name`` is a key of EMBEDDERS, or the model name of another embedder."""

    name: str
    model: str | None = None  # the trained model (a Hub name or a folder) of model and combined
    dim: int | None = None
    version: str | None = None

    def flags(self) -> str:
        """The command-line flags that make this embedder."""
        if self.name not in EMBEDDERS:
            return f"the embedder {self.name}"
        return f"--embedder {self.name}" + (f" --model {self.model}" if self.model else "")


def name_of(embedder) -> str:
    """The command line's name of an embedder object, or its model name for one it does not make."""
    for name, kind in EMBEDDERS.items():
        if type(embedder) is kind:
            return name
    return embedder.model


def record_of(embedder) -> Recorded:
    name = name_of(embedder)
    model = getattr(embedder, "meaning", embedder).model if name in MODEL_EMBEDDERS else None
    return Recorded(name, model, embedder.dim, embedder.version)


def record_text(embedder) -> str:
    r = record_of(embedder)
    fields = {"embedder": r.name, "model": r.model, "dim": r.dim, "version": r.version}
    return json.dumps(fields, sort_keys=True)


def _from_model_name(model: str) -> Recorded:
    """What an older store's nodes say of the embedder that made them."""
    words = codeknow_embedder.CodeTermEmbedder.model
    if model == words:
        return Recorded("code-terms")
    if model.startswith(words + "+"):
        return Recorded("combined", model[len(words) + 1 :])
    if model == codeknow_embedder.HashedTokenEmbedder.model:
        return Recorded(model)
    return Recorded("model", model)


def recorded(store: ostrel.Store) -> Recorded | None:
    """The embedder that built the store, or None for a store without content."""
    node = store.get_node(EMBEDDER_STATE_ID)
    if node is not None and node.text:
        fields = json.loads(node.text)
        return Recorded(fields["embedder"], fields.get("model"), fields.get("dim"), fields.get("version"))
    for path, sha, _ in store.list_indexed_files():
        module = store.get_node(module_node_id(path)) if sha != NOT_INDEXED else None
        if module is not None:
            found = _from_model_name(module.embedding_model)
            return Recorded(found.name, found.model, store.embedding_dim(), module.embedding_model_version)
    return None


def make(name: str, model: str | None = None):
    """The embedder of that name, with its trained model when one is named; may raise
    codeknow_embedder.ModelUnavailable."""
    kind = EMBEDDERS[name]
    return kind() if model is None else kind(model=model)


def stored_dimensions(store_dir: str | Path) -> int | None:
    """The dimension of a store's vectors, read from the head of its vectors file; None without one.

    The store must be opened with its dimension, and the record of its
    embedder is only readable once it is open: this reads the few bytes that
    say it, as the store's loader does (src/vector/index_file_layout.h: a
    matrix header of u32 rows and u32 row bytes, the rows, then a 64-byte
    head whose u64 at offset 33 is the dimension).
    """
    try:
        with open(Path(store_dir) / "vectors.usearch", "rb") as f:
            rows, row_bytes = struct.unpack("<II", f.read(8))
            f.seek(8 + rows * row_bytes + 33)
            raw = f.read(8)
    except (OSError, struct.error):
        return None
    return struct.unpack("<Q", raw)[0] if len(raw) == 8 else None
