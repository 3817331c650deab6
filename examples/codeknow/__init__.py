"""codeknow: index source trees into an ostrel store and ask it questions.

    codeknow index PATH --store DIR [--name NAME]
    codeknow query "TEXT" --store DIR [--kind cue|tag|content] [-k N] [--mode lexical|semantic|fused]
                   [--path GLOB] [--language NAME] [--symbol-kind KIND] [--offset N] [--in ROOT ...]
    codeknow read FILE --store DIR --root PATH [--lines FIRST-LAST]
    codeknow stats --store DIR
    codeknow watch PATH --store DIR
    codeknow serve --store DIR [--root PATH [--watch]] [--http [--host H] [--port N]]

(``make setup`` installs the ``codeknow`` command into .venv; ``python -m
codeknow ...`` with examples/ on the path does the same.)

What ends up in the store, for every source file under PATH (Python, and
through tree-sitter JavaScript, TypeScript, Go, Rust, Java, C and C++):

* content nodes: one for the module (the file), one per class (struct,
  interface, trait, enum, namespace), function and method (id
  ``content:<relpath>::<qualname>``, the module itself under the qualname
  ``<module>``), with symbol name, signature, docstring (or the comment
  above the definition), source body, kind, source file, git SHA and
  indexing time, and in ``text`` its dotted name and lines
  (``pkg.mod.Class.method @L12-30``, see :mod:`codeknow.places`);
* cue nodes: the bare name of every class and function (``cue:symbol:<name>``)
  and the message of every error raised with a literal message
  (``cue:error:<hash of the text>``);
* tag nodes: the dotted module path (``tag:module:<dotted>``), the language
  (``tag:lang:python``) and the construct (``tag:construct:method`` ...);
* edges: cue -CUE_OF-> content, content -TAGGED_WITH-> tag,
  content -PART_OF_TOPIC-> the class or module that contains it, and of the
  tool's own types content -CALLS (16)-> the function or class it calls and
  content -IMPORTS (17)-> the module or symbol it imports, resolved from
  each file's list of calls and imports, kept in ``tag:codeknow:refs:<relpath>``
  (see :mod:`codeknow.references`);
* for a tree inside a git repository, its commits (see :mod:`codeknow.history`).

Every node carries an embedding from an embedder object of
examples/codeknow_embedder.py: by default ``CombinedEmbedder`` (word weights
and a trained model from the Hugging Face Hub side by side; where the model
cannot be had, ``CodeTermEmbedder``, the word weights alone), or the one
``--embedder code-terms | model | combined`` chooses for a new store; any
object with the same attributes can replace them without touching anything
else here. The store keeps which embedder built it and what that learned
from the tree (its word weights, learned on the first ``index`` run) in the
node ``tag:codeknow:embedder-state``, so that later runs and queries need no
flags and weigh words alike (see :mod:`codeknow.embedders`).

One store holds many trees, each a root (:mod:`codeknow.roots`): the first
tree of a store is its unnamed root, whose files keep their paths; another
tree is a root named by ``--name`` (by default its directory's name), whose
files' paths start with ``NAME/``. Indexing one root never touches another's
files, and ``query --in ROOT`` keeps the hits of the roots named.

Which files are read:

* every regular file under PATH whose suffix names a language, or that
  holds documentation (Markdown, a README or changelog) or configuration
  (TOML, YAML, JSON, ``go.mod``, Makefiles), except lock files, in directories named
  ``__pycache__`` and files or directories whose name starts with a dot
  (:mod:`codeknow.documents`: sections and settings, content kinds of the
  tool's own); the files left out are counted by reason in the run's
  summary;
* symbolic links are followed, to files and to directories, but every
  directory is walked once: a link to a directory already walked (a loop, or a
  second way to the same directory) is reported as ignored;
* a file or directory whose name is not valid UTF-8 cannot be named in the
  store (its paths are UTF-8 text): it is reported as ignored and never
  indexed.

Every file is indexed, reported as failed with the reason (not source text,
too deeply nested to parse), or reported as ignored; one bad file never
stops a run. A file or directory that cannot be read (permissions, a broken
link) is reported as unreadable and is *not* treated as removed: the nodes
of its files stay as they were.

One module per job: ``ids`` (names), ``filegraph`` (a file's nodes),
``python_source``, ``languages`` and ``documents`` (parsers), ``extract`` (by language),
``scan`` (walking a tree), ``storage`` (the store's location and helpers),
``embedders`` (which embedder built a store), ``roots`` (the trees of a store),
``indexer`` (index runs), ``references`` (call and import edges),
``symbols`` (symbols by name), ``places`` (lines, and reading them back),
``search``, ``stats``, ``history`` (git), ``watch``, ``server`` (MCP),
``http_server`` (MCP over HTTP), ``code_tools`` (the MCP tools that answer
with places) and ``cli``.
"""

from codeknow_embedder import CodeTermEmbedder

from .cli import main
from .extract import extract_file, is_source, language_of
from .filegraph import FileGraph, node_texts
from .ids import (
    EMBEDDER_STATE_ID,
    MODULE_QUALNAME,
    NOT_INDEXED,
    blob_sha,
    content_id,
    dotted_module,
    error_cue_id,
    module_node_id,
    symbol_cue_id,
)
from .indexer import IndexPlan, IndexSummary, apply_plan, index_tree, plan_index, plan_paths
from .python_source import raised_messages
from .search import Hit, format_hits, search
from .stats import collect_stats, format_stats
from .storage import (
    StoreError,
    check_store_model,
    check_store_path,
    file_nodes,
    load_embedder_state,
    open_store,
    shared_nodes_of,
)

__all__ = [
    "EMBEDDER_STATE_ID",
    "MODULE_QUALNAME",
    "NOT_INDEXED",
    "CodeTermEmbedder",
    "FileGraph",
    "Hit",
    "IndexPlan",
    "IndexSummary",
    "StoreError",
    "apply_plan",
    "blob_sha",
    "check_store_model",
    "check_store_path",
    "collect_stats",
    "content_id",
    "dotted_module",
    "error_cue_id",
    "extract_file",
    "file_nodes",
    "format_hits",
    "format_stats",
    "index_tree",
    "is_source",
    "language_of",
    "load_embedder_state",
    "main",
    "module_node_id",
    "node_texts",
    "open_store",
    "plan_index",
    "plan_paths",
    "raised_messages",
    "search",
    "shared_nodes_of",
    "symbol_cue_id",
]
