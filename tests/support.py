"""What the tests share: the module's constants and Store signatures, the
table of NodeData fields, the node builder, one way to start the child
processes of tests/children/, and a few small helpers that several test files
and children need alike.

The field table is checked against the module's own NodeData properties when
this file is imported: a field added, removed, renamed, reordered or retyped
in the module stops the whole suite with the difference named, instead of
leaving tests that silently skip a field.
"""

import math
import os
import subprocess
import sys
import zlib
from collections import namedtuple
from pathlib import Path

import _ostrel

TESTS = Path(__file__).resolve().parent
CHILDREN = TESTS / "children"

# The module's integer constants, in the order the module defines them.
CONSTANTS = [
    ("NODE_TYPE_CUE", 0),
    ("NODE_TYPE_TAG", 1),
    ("NODE_TYPE_CONTENT", 2),
    ("NODE_STATUS_ACTIVE", 0),
    ("NODE_STATUS_DELETED", 1),
    ("EDGE_TYPE_CUE_OF", 0),
    ("EDGE_TYPE_TAGGED_WITH", 1),
    ("EDGE_TYPE_PART_OF_TOPIC", 2),
    ("EDGE_TYPE_REDIRECTS_TO", 3),
    ("CUE_TYPE_SYMBOL", 0),
    ("CUE_TYPE_CONCEPT", 1),
    ("CUE_TYPE_ERROR_MESSAGE", 2),
    ("TAG_CATEGORY_MODULE_PATH", 0),
    ("TAG_CATEGORY_ARCH_LAYER", 1),
    ("TAG_CATEGORY_PATTERN_TYPE", 2),
    ("TAG_CATEGORY_LANG_CONSTRUCT", 3),
    ("TAG_CATEGORY_LANGUAGE", 4),
    ("CONTENT_KIND_FUNCTION", 0),
    ("CONTENT_KIND_CLASS", 1),
    ("CONTENT_KIND_MODULE", 2),
    ("CONTENT_KIND_COMMIT", 3),
    ("CONTENT_KIND_TEST", 4),
    ("MEMORY_LAYER_EPISODIC", 0),
    ("MEMORY_LAYER_SEMANTIC", 1),
    ("MEMORY_LAYER_TOPIC", 2),
    ("DIRECTION_OUTGOING", 0),
    ("DIRECTION_INCOMING", 1),
]

# Store methods in registration order, with the first line of their docstring
# (an overloaded one's first signature).
STORE_SIGNATURES = [
    (
        "__init__",
        "__init__(self, path: str, embedding_dim: int, embedding_model: str, *, journal: bool = False) -> None",
    ),
    ("initialize", "initialize(self) -> None"),
    ("close", "close(self) -> None"),
    ("begin_transaction", "begin_transaction(self) -> None"),
    ("commit", "commit(self) -> None"),
    ("rollback", "rollback(self) -> None"),
    ("refresh", "refresh(self) -> str"),
    ("checkpoint", "checkpoint(self) -> None"),
    ("journal_info", "journal_info(self) -> dict[str, int | bool]"),
    ("upsert_node", "upsert_node(self, node: _ostrel.NodeData) -> None"),
    ("upsert_nodes", "upsert_nodes(self, nodes: collections.abc.Sequence[_ostrel.NodeData]) -> None"),
    (
        "upsert_edge",
        "upsert_edge(self, source_id: str, target_id: str, edge_type: int, "
        "source_file: str, git_sha: str, indexed_at: int) -> None",
    ),
    ("delete_node", "delete_node(self, node_id: str) -> None"),
    ("delete_nodes_for_file", "delete_nodes_for_file(self, source_file: str) -> None"),
    ("get_node", "get_node(self, node_id: str) -> _ostrel.NodeData | None"),
    ("get_embeddings", "get_embeddings(self, node_ids: collections.abc.Sequence[str]) -> memoryview"),
    (
        "neighbors",
        "neighbors(self, node_id: str, direction: int, edge_type: int | None = None)"
        " -> list[_ostrel.NodeData]",
    ),
    (
        "vector_search",
        "vector_search(self, embedding: collections.abc.Sequence[float] | collections.abc.Buffer, k: int, "
        "node_type: int | None = None) -> list[tuple[str, float]]",
    ),
    ("node_count", "node_count(self, node_type: int | None = None) -> int"),
    (
        "list_node_ids",
        "list_node_ids(self, node_type: int | None = None, source_file: str | None = None) -> list[str]",
    ),
    ("edge_count", "edge_count(self, edge_type: int | None = None) -> int"),
    (
        "list_edges",
        "list_edges(self, node_id: str, direction: int, edge_type: int | None = None)"
        " -> list[tuple[str, str, int, str, str, int]]",
    ),
    (
        "record_indexed_file",
        "record_indexed_file(self, file_path: str, git_sha: str, indexed_at: int) -> None",
    ),
    ("indexed_file_sha", "indexed_file_sha(self, file_path: str) -> str | None"),
    ("list_indexed_files", "list_indexed_files(self) -> list[tuple[str, str, int]]"),
    ("embedding_dim", "embedding_dim(self) -> int"),
    ("embedding_model", "embedding_model(self) -> str"),
    ("__enter__", "__enter__(self) -> _ostrel.Store"),
    (
        "__exit__",
        "__exit__(self, exc_type: type[BaseException] | None, exc_value: BaseException | None, "
        "traceback: types.TracebackType | None) -> None",
    ),
]


# kind: "str"; "u8", an integer the store keeps to its low eight bits; "i64",
# a signed 64-bit integer; "doubles", the embedding. `sample` and `other`
# differ from each other in every field; `other` differs from the NodeData
# default in every field, `sample` in all but the status, which is the active
# one since any other status hides a node from searches. The samples are the
# awkward values: NUL bytes and characters beyond ASCII in strings, bytes
# above 127 (negative in the file's signed bytes), the 64-bit limits, a
# category of 0 (the default is 4), doubles that a 32-bit float cannot hold.
Field = namedtuple("Field", "name type kind sample other")

FIELDS = (
    Field("id", str, "str", "id\x00\u00e9", "id-2"),
    Field("type", int, "u8", 200, _ostrel.NODE_TYPE_TAG),
    Field("status", int, "u8", _ostrel.NODE_STATUS_ACTIVE, 7),
    Field("indexed_at", int, "i64", -(2**63), 1_700_000_000_123),
    Field("deleted_at", int, "i64", 2**63 - 1, -1),
    Field("deleted_by_commit", str, "str", "commit\x00c", "c2"),
    Field("source_file", str, "str", "src/\u00e9.py", "src/other.py"),
    Field("git_sha", str, "str", "\x00abc", "sha2"),
    Field("cue_type", int, "u8", 255, _ostrel.CUE_TYPE_ERROR_MESSAGE),
    Field("text", str, "str", "t\x00\U0001f600", "text 2"),
    Field("category", int, "u8", 0, 128),
    Field("value", str, "str", "v\x00", "value 2"),
    Field("kind", int, "u8", 4, 200),
    Field("memory_layer", int, "u8", 129, 0),
    Field("symbol_name", str, "str", "sym", "sym_2"),
    Field("signature", str, "str", "def f(x: int) -> None", "sig()"),
    Field("docstring", str, "str", "\U0001f600", "\x00"),
    Field("body", str, "str", "b\x00\x00", "body\n" * 3),
    Field("embedding", list, "doubles", [0.1, -1e19, 2.0**-1070, 1 / 3], [0.0, 1.0, 0.5, -0.25]),
    Field("embedding_model", str, "str", "model", "m\x00"),
    Field("embedding_model_version", str, "str", "1.2", "v2"),
)
FIELD_NAMES = [f.name for f in FIELDS]

# The return annotation of each property getter, by the table's Python type.
GETTER_TYPES = {str: "str", int: "int", list: "list[float]"}


def names_of_kind(kind):
    return [f.name for f in FIELDS if f.kind == kind]


def _check_fields_against_the_module():
    props = {n: v for n, v in vars(_ostrel.NodeData).items() if isinstance(v, property)}
    if list(props) != FIELD_NAMES:
        raise RuntimeError(
            "tests/support.py FIELDS is out of step with _ostrel.NodeData: the module has "
            f"{list(props)}, the table {FIELD_NAMES}"
        )
    default = _ostrel.NodeData()
    for f in FIELDS:
        getter = props[f.name].fget.__doc__.splitlines()[0]
        if getter != f"(self) -> {GETTER_TYPES[f.type]}":
            raise RuntimeError(f"NodeData.{f.name} reads as {getter!r}, the table says {f.type.__name__}")
        if type(getattr(default, f.name)) is not f.type:
            raise RuntimeError(f"NodeData().{f.name} is not a {f.type.__name__}")
        if not (type(f.sample) is type(f.other) is f.type) or f.sample == f.other:
            raise RuntimeError(f"FIELDS row {f.name}: sample and other must be distinct {f.type.__name__}s")


_check_fields_against_the_module()


def node(node_id="", cls=_ostrel.NodeData, **fields):
    """A NodeData (or an instance of the subclass `cls`) with the given id and
    any other fields set by name; the rest keep their defaults."""
    n = cls()
    n.id = node_id
    for name, value in fields.items():
        setattr(n, name, value)
    return n


def full_node(node_id, values="sample", **overrides):
    """A node with every field set: the table's `sample` (or `other`) values,
    then `overrides`."""
    fields = {f.name: getattr(f, values) for f in FIELDS[1:]}
    fields.update(overrides)
    return node(node_id, **fields)


def record(n):
    """Every field of a NodeData, by name, as a comparable dict."""
    return {name: getattr(n, name) for name in FIELD_NAMES}


def stamp_vector(stamp, dim=4):
    """A direction of its own for every stamp (a commit's version), so that a
    search tells whether vectors.usearch belongs to the same commit as
    graph.fb."""
    angle = zlib.crc32(str(stamp).encode()) / 2**32 * math.pi
    return [math.cos(angle), math.sin(angle)] + [0.0] * (dim - 2)


def commit(store):
    """Saves the store as it is, through an empty transaction."""
    store.begin_transaction()
    store.commit()


def observe(store, ids, queries):
    """Everything a caller can see of a store, given the node ids to look at
    and the searches to run, as plain JSON-compatible data."""
    out = {
        "nodes": {},
        "neighbors": {},
        "search": [],
        "registry": [list(r) for r in store.list_indexed_files()],
    }
    for node_id in ids:
        n = store.get_node(node_id)
        out["nodes"][node_id] = None if n is None else record(n)
        for direction in (_ostrel.DIRECTION_OUTGOING, _ostrel.DIRECTION_INCOMING):
            for edge_type in (None, 0, 1, 2, 3, 200):
                key = f"{node_id}|{direction}|{edge_type}"
                out["neighbors"][key] = [m.id for m in store.neighbors(node_id, direction, edge_type)]
    for query, k, node_type in queries:
        out["search"].append([list(hit) for hit in store.vector_search(query, k, node_type)])
    return out


# --- child processes ------------------------------------------------------------------------


def child_environment(env=None):
    """The environment of a child: the given one (or this process's), with
    tests/ on PYTHONPATH after whatever is there already, so that children
    import this module while a module built elsewhere (the sanitizer builds
    put theirs first) still comes first."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), str(TESTS)]))
    return env


def child_command(name, *args, prefix=()):
    return [*prefix, sys.executable, str(CHILDREN / f"{name}.py"), *(str(a) for a in args)]


def start_child(name, *args, prefix=(), env=None, **popen_args):
    """Starts tests/children/NAME.py under this interpreter with the arguments
    as strings, behind `prefix` (such as an unshare command); `popen_args` go
    to subprocess.Popen (text mode unless said otherwise)."""
    popen_args.setdefault("text", True)
    return subprocess.Popen(
        child_command(name, *args, prefix=prefix), env=child_environment(env), **popen_args
    )


def run_child(name, *args, prefix=(), env=None, cwd=None, input=None, timeout=120, check=True):
    """Runs a child to its end and returns its CompletedProcess (stdout and
    stderr as text). With `check`, a child that exits with anything but 0
    fails the test with the end of its stderr."""
    proc = start_child(
        name,
        *args,
        prefix=prefix,
        env=env,
        cwd=cwd,
        stdin=subprocess.DEVNULL if input is None else subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        out, err = proc.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    done = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    if check:
        assert done.returncode == 0, f"child {name} exited with {done.returncode}:\n{err[-4000:]}"
    return done


def preloading(shim, **variables):
    """This process's environment with the fault shim (the `shim` fixture)
    preloaded after whatever is preloaded already (the sanitizer runtime must
    stay first), and the given IOFAIL_* variables."""
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(shim)]))
    env.update({f"IOFAIL_{k.upper()}": str(v) for k, v in variables.items()})
    return env
