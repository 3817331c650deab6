"""Snapshot files are verified before use: a damaged, truncated or foreign
graph.fb or manifest.fb is refused with CorruptionError naming the file, and so is
a graph.fb that would misnumber the nodes; a damaged vectors.usearch gives the
vector index's load error; a vectors.usearch that does not hold exactly the
nodes' embeddings, or of another dimension, is refused naming the file; no
file, however mangled, crashes the process."""

import copy
import json
import random
import shutil
import struct

import pytest

import _ostrel
from support import commit, names_of_kind, node, run_child

DIM = 4
MODEL = "corrupt-model"
FILES = ["graph.fb", "manifest.fb", "vectors.usearch"]
IDS = ["n0", "n1", "n2", "n3", "n4", "n5"]


def build_snapshot(directory):
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    for i, node_id in enumerate(IDS):
        store.upsert_node(
            node(
                node_id,
                type=i % 3,
                text="t" * (5 * i),
                source_file=f"f{i % 2}.py",
                embedding=[1.0, float(i), 0.5, -0.25 * i],
            )
        )
    store.upsert_edge("n0", "n1", 0, "f0.py", "sha", 1)
    store.upsert_edge("n2", "n0", 1, "", "", -1)
    store.upsert_edge("n5", "n3", 2, "f1.py", "sha\x00", 2**40)
    store.record_indexed_file("f0.py", "sha0", 10)
    store.record_indexed_file("f1.py", "sha1", 11)
    commit(store)


@pytest.fixture(scope="module")
def valid(tmp_path_factory):
    """The three files of a valid snapshot, by name."""
    directory = tmp_path_factory.mktemp("valid") / "kb"
    build_snapshot(directory)
    return {name: (directory / name).read_bytes() for name in FILES}


A_DIRECTORY = None  # in place of a file's bytes: a directory of that name


def write_snapshot(directory, files):
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        if data is A_DIRECTORY:
            (directory / name).mkdir()
        else:
            (directory / name).write_bytes(data)


def assert_graph_empty(store):
    assert all(store.get_node(i) is None for i in IDS)
    assert store.vector_search([1.0, 0.0, 0.5, 0.0], 10) == []


def load_with(tmp_path, valid, name, data, reload="initialize"):
    directory = tmp_path / "kb"
    write_snapshot(directory, {**valid, name: data})
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.upsert_node(node("in-memory"))
    if reload == "rollback":
        store.begin_transaction()
    with pytest.raises(_ostrel.CorruptionError) as caught:
        getattr(store, reload)()
    assert store.get_node("in-memory") is None  # the reset happened
    return store, directory / name, str(caught.value)


# Damage done to one file, made from (the good bytes of that file, all valid files).
FLATBUFFER_DAMAGE = {
    "empty": lambda good, valid: b"",
    "root offset only": lambda good, valid: good[:4],
    "first half": lambda good, valid: good[: len(good) // 2],
    "random bytes": lambda good, valid: random.Random(7).randbytes(len(good)),
    "all 0xff": lambda good, valid: b"\xff" * len(good),
    "vector file": lambda good, valid: valid["vectors.usearch"],
    "text": lambda good, valid: b"graph.fb is not this\n" * 10,
    "a directory": lambda good, valid: A_DIRECTORY,
}
VECTOR_DAMAGE = {
    "empty": lambda good, valid: b"",
    "matrix size only": lambda good, valid: good[:8],
    "first half": lambda good, valid: good[: len(good) // 2],
    "last byte cut": lambda good, valid: good[:-1],
    "random bytes": lambda good, valid: random.Random(3).randbytes(len(good)),
    "graph file": lambda good, valid: valid["graph.fb"],
}
DAMAGE = (
    [("graph.fb", name, make) for name, make in FLATBUFFER_DAMAGE.items()]
    + [("manifest.fb", name, make) for name, make in FLATBUFFER_DAMAGE.items()]
    + [("vectors.usearch", name, make) for name, make in VECTOR_DAMAGE.items()]
    + [("vectors.usearch", "a directory", FLATBUFFER_DAMAGE["a directory"])]
)


@pytest.mark.parametrize("name, damage, make", DAMAGE, ids=[f"{n}-{d}" for n, d, _ in DAMAGE])
def test_damaged_file_is_refused_and_nothing_is_applied(tmp_path, valid, name, damage, make):
    data = make(valid[name], valid)
    store, path, message = load_with(tmp_path, valid, name, data)
    assert store.list_indexed_files() == []
    if name == "vectors.usearch" and data is not A_DIRECTORY:
        # The vector index's own load error, with the library's reason.
        assert message.startswith("VectorIndex::load failed: ")
        assert len(message) > len("VectorIndex::load failed: ")
    else:
        assert message.startswith("snapshot: ") and str(path) in message
    if name == "vectors.usearch":
        # The graph may have been read; no vector of the refused file answers a search.
        assert store.vector_search([1.0, 0.0, 0.5, 0.0], 10) == []
    else:
        assert_graph_empty(store)


def test_refused_rollback_keeps_the_transaction_open(tmp_path, valid):
    store, path, message = load_with(tmp_path, valid, "graph.fb", b"\x00" * 3, reload="rollback")
    assert str(path) in message
    with pytest.raises(_ostrel.UsageError, match="^transaction already open$"):
        store.begin_transaction()
    assert_graph_empty(store)


def test_files_of_the_same_schema_swapped_are_read_for_their_own_lists(tmp_path, valid):
    """graph.fb and manifest.fb share one schema: a reader takes only the
    nodes and edges of graph.fb and only the rows of manifest.fb."""
    directory = tmp_path / "kb"
    empty = tmp_path / "empty"
    empty_store = _ostrel.Store(str(empty), DIM, MODEL)
    commit(empty_store)  # an empty index: no node has a vector
    write_snapshot(
        directory,
        {
            **valid,
            "graph.fb": valid["manifest.fb"],
            "vectors.usearch": (empty / "vectors.usearch").read_bytes(),
        },
    )
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    assert_graph_empty(store)
    assert store.list_indexed_files() == [("f0.py", "sha0", 10), ("f1.py", "sha1", 11)]

    # The snapshot's own vectors belong to nodes this graph.fb does not hold.
    write_snapshot(directory, {**valid, "graph.fb": valid["manifest.fb"]})
    with pytest.raises(
        RuntimeError, match="vectors.usearch .not the embeddings of .*graph.fb: vector key 0 is not a node"
    ):
        store.initialize()
    assert_graph_empty(store)

    write_snapshot(directory, {**valid, "manifest.fb": valid["graph.fb"]})
    store.initialize()
    assert store.get_node("n3").text == "t" * 15
    assert store.list_indexed_files() == []


# --- graph files that are well formed but would misnumber the nodes ----------


@pytest.fixture
def schema(fb_classes):
    """Object-form classes generated by flatc from our schema file."""
    return fb_classes["SnapshotRoot"]


def repack(schema, data, change):
    """Unpacks a graph.fb with the generated classes, changes it, packs it."""
    import flatbuffers

    root = schema.SnapshotRootT.InitFromObj(schema.SnapshotRoot.GetRootAs(data, 0))
    change(root)
    builder = flatbuffers.Builder(1024)
    builder.Finish(root.Pack(builder))
    return bytes(builder.Output())


def set_field(index, field, value):
    def change(root):
        setattr(root.nodes[index], field, value)

    return change


def set_edge(index, **fields):
    def change(root):
        for field, value in fields.items():
            setattr(root.edges[index], field, value)

    return change


# change, expected error (None: loads)
CRAFTED = {
    "repeated id": (set_field(4, "id", "n1"), "node id repeated"),
    "repeated empty id": (lambda r: [set_field(i, "id", "")(r) for i in (0, 5)], "node id repeated"),
    "deleted status": (set_field(2, "status", _ostrel.NODE_STATUS_DELETED), "deleted status"),
    "deleted status on the last node": (set_field(5, "status", 1), "deleted status"),
    "other status values load": (set_field(2, "status", -1), None),
    "unchanged by the foreign packer": (lambda r: None, None),
}


@pytest.mark.parametrize("case", list(CRAFTED))
def test_graph_that_would_misnumber_nodes_is_refused(tmp_path, valid, schema, case):
    change, error = CRAFTED[case]
    data = repack(schema, valid["graph.fb"], change)
    directory = tmp_path / "kb"
    write_snapshot(directory, {**valid, "graph.fb": data})
    store = _ostrel.Store(str(directory), DIM, MODEL)
    if error is None:
        store.initialize()
        assert [store.get_node(i).text for i in IDS] == ["t" * (5 * i) for i in range(6)]
        assert store.list_indexed_files() == [("f0.py", "sha0", 10), ("f1.py", "sha1", 11)]
        return
    with pytest.raises(_ostrel.CorruptionError) as caught:
        store.initialize()
    message = str(caught.value)
    assert str(directory / "graph.fb") in message and error in message
    assert_graph_empty(store)
    assert store.list_indexed_files() == []


# --- strings that Python could not decode -------------------------------------

# Byte sequences that are not UTF-8: a byte no character starts with, an
# overlong form, a surrogate, a value past U+10FFFF, a character cut short,
# a stray continuation byte, a five-byte form.
NOT_UTF8 = [
    b"\xff",
    b"ok\xc0\xaf",
    b"\xed\xa0\x80",
    b"\xf4\x90\x80\x80",
    b"cut \xe2\x82",
    b"\x80",
    b"\xf8\x88\x80\x80\x80",
]


def flatbuffer_name(field):
    """The generated object form's name of a schema field: source_file -> sourceFile."""
    first, *rest = field.split("_")
    return first + "".join(word.title() for word in rest)


def set_string(table, index, field, value):
    def change(root):
        setattr(getattr(root, table)[index], flatbuffer_name(field), value)

    return change


# file, table of the root, entry, field, the refusal's words
STRING_DAMAGE = (
    [("graph.fb", "nodes", 3, f, f"node 3's {f} is not UTF-8") for f in names_of_kind("str")]
    + [
        ("graph.fb", "edges", e, f, f"edge {e}'s {f} is not UTF-8")
        for e in (1, 2)
        for f in ("source_file", "git_sha")
    ]
    + [
        ("manifest.fb", "indexedFiles", 1, f, f"indexed file 1's {f} is not UTF-8")
        for f in ("file_path", "git_sha")
    ]
)


@pytest.mark.parametrize(
    "case", range(len(STRING_DAMAGE)), ids=[f"{c[0]}-{c[1]}{c[2]}-{c[3]}" for c in STRING_DAMAGE]
)
def test_a_string_that_is_not_utf8_is_refused_naming_the_file(tmp_path, valid, schema, case):
    name, table, index, field, refusal = STRING_DAMAGE[case]
    data = repack(schema, valid[name], set_string(table, index, field, NOT_UTF8[case % len(NOT_UTF8)]))
    store, path, message = load_with(tmp_path, valid, name, data)
    assert message == f"snapshot: invalid file: {path} ({refusal})"
    assert_graph_empty(store)
    assert store.list_indexed_files() == []


def test_a_string_loads_exactly_when_python_decodes_it(tmp_path, valid, schema):
    """Strings made of characters at every boundary of UTF-8's forms and of
    single bytes around them, after ASCII runs of every length (which are
    checked eight bytes at a time)."""
    boundaries = [0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0x10FFFF]
    characters = [chr(c).encode() for c in boundaries]
    single = [bytes([b]) for b in (0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1)]
    single += [bytes([b]) for b in (0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF)]
    rnd = random.Random(5)
    directory = tmp_path / "kb"
    outcomes = {True: 0, False: 0}
    for i in range(400):
        pieces = [rnd.choice(characters if rnd.random() < 0.8 else single) for _ in range(rnd.randint(1, 4))]
        text = b"a" * (i % 17) + b"".join(pieces)
        data = repack(schema, valid["graph.fb"], set_string("nodes", 0, "text", text))
        write_snapshot(directory, {**valid, "graph.fb": data})
        store = _ostrel.Store(str(directory), DIM, MODEL)
        try:
            decoded = text.decode()
        except UnicodeDecodeError:
            decoded = None
        if decoded is None:
            with pytest.raises(_ostrel.CorruptionError, match="node 0's text is not UTF-8"):
                store.initialize()
        else:
            store.initialize()
            assert store.get_node("n0").text == decoded
        outcomes[decoded is not None] += 1
    assert min(outcomes.values()) > 100


def test_edges_to_missing_nodes_are_dropped_at_load(tmp_path, valid, schema):
    data = repack(schema, valid["graph.fb"], set_edge(0, target=6))  # n0 -> (none)
    directory = tmp_path / "kb"
    write_snapshot(directory, {**valid, "graph.fb": data})
    store = _ostrel.Store(str(directory), DIM, MODEL)
    store.initialize()
    assert [n.id for n in store.neighbors("n0", _ostrel.DIRECTION_OUTGOING)] == []
    assert [n.id for n in store.neighbors("n0", _ostrel.DIRECTION_INCOMING)] == ["n2"]
    assert [n.id for n in store.neighbors("n5", _ostrel.DIRECTION_OUTGOING)] == ["n3"]


# --- mutated snapshots loaded by a child process -----------------------------

FUZZ_CASES = 120  # per file
BYTE_DAMAGES = 1500  # of graph.fb, one byte each


def fuzz(tmp_path, valid, target, seed=20240611, cases=FUZZ_CASES, mutations="mixed"):
    """Loads `cases` mutated copies of `target` in child processes; a child
    that dies is restarted after the case that killed it."""
    source = tmp_path / "valid"
    write_snapshot(source, valid)
    work = tmp_path / "work"
    work.mkdir()
    results, crashes, start = {}, [], 0
    while start < cases:
        proc = run_child("load_mutated", source, work, target, seed, start, cases, mutations, check=False)
        for line in proc.stdout.splitlines():
            i, how, outcome = json.loads(line)
            results[i] = outcome
        if proc.returncode == 0:
            break
        last = [line.split() for line in proc.stderr.splitlines() if line.startswith("case ")][-1]
        crashes.append(f"case {last[1]} ({last[2]}), signal {-proc.returncode} during {last[3]}")
        start = int(last[1]) + 1
        shutil.rmtree(work / f"kb{last[1]}")
    loaded = sum(1 for o in results.values() if o == "loaded")
    refused = sum(1 for o in results.values() if o == "refused")
    other = {i: o for i, o in results.items() if o not in ("loaded", "refused")}
    print(
        f"\n{target}: {cases} mutated copies ({mutations}), loaded cleanly {loaded}, "
        f"CorruptionError {refused}, other errors {len(other)}, crashes {len(crashes)}"
    )
    for crash in crashes:
        print("  ", crash)
    return loaded, refused, other, crashes


@pytest.mark.parametrize(
    "target",
    [
        "graph.fb",
        "manifest.fb",
        "vectors.usearch",
    ],
)
def test_mutated_snapshots_load_or_fail_cleanly(tmp_path, valid, target):
    loaded, refused, other, crashes = fuzz(tmp_path, valid, target)
    assert crashes == []
    assert other == {}
    assert loaded + refused == FUZZ_CASES
    assert refused > 0


def test_every_byte_damage_of_the_graph_is_refused_or_reads_whole(tmp_path, valid):
    """One byte of graph.fb set to another value, over and over: the load
    refuses the file, or every record, edge, row and search of what it
    loaded reads (no string Python cannot decode, no error on use)."""
    loaded, refused, other, crashes = fuzz(
        tmp_path, valid, "graph.fb", seed=7, cases=BYTE_DAMAGES, mutations="byte"
    )
    assert crashes == []
    assert other == {}
    assert loaded + refused == BYTE_DAMAGES
    assert refused > 0 and loaded > 0


def vector_header(data):
    """Offsets in a vectors.usearch file: the HNSW header and the first node."""
    rows, row_bytes = struct.unpack_from("<II", data, 0)
    graph = 8 + rows * row_bytes + 64  # vectors, then the dense index head
    size = struct.unpack_from("<Q", data, graph)[0]
    first_node = graph + 40 + 2 * size  # header fields, then one level per node
    return graph, first_node


# name, (offset in file, bytes written), damage that USearch itself cannot see
VECTOR_GRAPH_DAMAGE = {
    "connectivity_max_base +2**40": lambda g, n: (g + 21, b"\x01"),
    "entry slot equal to the size": lambda g, n: (g + 32, struct.pack("<Q", 6)),
    "neighbour slot out of range": lambda g, n: (n + 14, struct.pack("<I", 0x7FFFFFFF)),
    "neighbour count above the maximum": lambda g, n: (n + 10, struct.pack("<I", 0xFFFF)),
}


@pytest.mark.parametrize("damage", list(VECTOR_GRAPH_DAMAGE))
def test_damaged_vector_graph_is_refused_or_harmless(tmp_path, valid, damage):
    data = bytearray(valid["vectors.usearch"])
    graph, first_node = vector_header(data)
    assert struct.unpack_from("<QQQ", data, graph) == (6, 16, 32)  # size, connectivity (base)
    at, value = VECTOR_GRAPH_DAMAGE[damage](graph, first_node)
    if len(value) == 1:
        data[at] ^= value[0]
    else:
        data[at : at + len(value)] = value
    directory = tmp_path / "kb"
    write_snapshot(directory, {**valid, "vectors.usearch": bytes(data)})
    proc = run_child("load_and_use", directory, timeout=60, check=False)
    assert proc.returncode == 0, f"signal {-proc.returncode} after: {proc.stdout!r}"
    assert proc.stdout.startswith(("loaded", "refused VectorIndex::load failed: "))


# --- hostile files: well formed, but not what the snapshot's nodes need -----


def vector_slots(data):
    """Offsets in a vectors.usearch: the HNSW header, the level table and each
    slot's record (key, level, then one neighbour list per level)."""
    rows, row_bytes = struct.unpack_from("<II", data, 0)
    graph = 8 + rows * row_bytes + 64
    size, connectivity, base = struct.unpack_from("<QQQ", data, graph)
    levels = graph + 40
    slots, at = [], levels + 2 * size
    for slot in range(size):
        slots.append(at)
        level = struct.unpack_from("<h", data, levels + 2 * slot)[0]
        at += 10 + 4 + 4 * base + level * (4 + 4 * connectivity)
    return graph, levels, slots


def link_above_level(good, valid):
    """Raises the entry slot to level 1 with a level-1 list naming a slot of
    level 0, which has no level-1 list for a search to read."""
    data = bytearray(good)
    graph, levels, slots = vector_slots(data)
    size, connectivity, base, max_level, entry = struct.unpack_from("<QQQQQ", data, graph)
    assert max_level == 0  # six vectors: all on the base level
    neighbour = (entry + 1) % size
    end = slots[entry] + 10 + 4 + 4 * base
    data[end:end] = struct.pack("<II", 1, neighbour) + bytes(4 * (connectivity - 1))
    struct.pack_into("<h", data, levels + 2 * entry, 1)
    struct.pack_into("<h", data, slots[entry] + 8, 1)
    struct.pack_into("<Q", data, graph + 24, 1)
    return bytes(data)


def change_keys(change):
    def make(good, valid):
        data = bytearray(good)
        _, _, slots = vector_slots(data)
        keys = [struct.unpack_from("<Q", data, at)[0] for at in slots]
        for at, key in zip(slots, change(keys), strict=True):
            struct.pack_into("<Q", data, at, key)
        return bytes(data)

    return make


def vectors_of_dimension(dim):
    def make(good, valid):
        return valid[f"vectors.usearch@{dim}"]

    return make


def flatbuffer_field(data, table, slot):
    """Position of field `slot` of the table at `table`, or None if absent."""
    vtable = table - struct.unpack_from("<i", data, table)[0]
    vtable_size = struct.unpack_from("<H", data, vtable)[0]
    if 4 + 2 * slot >= vtable_size:
        return None
    offset = struct.unpack_from("<H", data, vtable + 4 + 2 * slot)[0]
    return table + offset if offset else None


def misaligned_embedding(node_index):
    """Moves one node's embedding vector to the end of graph.fb so that its
    doubles start at 4 mod 8; the verifier checks only the length field's
    4-byte alignment, so the file stays valid."""

    def make(good, valid):
        data = bytearray(good)
        nodes_field = flatbuffer_field(data, struct.unpack_from("<I", data, 0)[0], 0)
        nodes = nodes_field + struct.unpack_from("<I", data, nodes_field)[0]
        entry = nodes + 4 + 4 * node_index
        table = entry + struct.unpack_from("<I", data, entry)[0]
        field = flatbuffer_field(data, table, 18)  # NodeEntry.embedding
        vector = field + struct.unpack_from("<I", data, field)[0]
        count = struct.unpack_from("<I", data, vector)[0]
        values = bytes(data[vector + 4 : vector + 4 + 8 * count])
        data += bytes(-len(data) % 8)
        moved = len(data)
        data += struct.pack("<I", count) + values
        struct.pack_into("<I", data, field, moved - field)
        assert (moved + 4) % 8 == 4
        return bytes(data)

    return make


def renamed(node, node_id):
    twin = copy.deepcopy(node)
    twin.id = node_id
    return twin


def graph_change(change):
    def make(good, valid):
        import flatbuffers

        schema = valid["schema"]
        root = schema.SnapshotRootT.InitFromObj(schema.SnapshotRoot.GetRootAs(good, 0))
        change(root)
        builder = flatbuffers.Builder(1024)
        builder.Finish(root.Pack(builder))
        return bytes(builder.Output())

    return make


# file, make(good bytes, valid files) -> hostile bytes, part of the refusal (None: loads)
HOSTILE = {
    "neighbour linked above its level": (
        "vectors.usearch",
        link_above_level,
        "neighbour below the level it is linked at",
    ),
    "keys that are not node indices": (
        "vectors.usearch",
        change_keys(lambda keys: [k + 100 for k in keys]),
        "vector key 100 is not a node's index",
    ),
    "keys of two nodes swapped": (
        "vectors.usearch",
        change_keys(lambda keys: [keys[1], keys[0]] + keys[2:]),
        "vector differs from its embedding",
    ),
    "vectors of another dimension": (
        "vectors.usearch",
        vectors_of_dimension(8),
        "vectors of 8 dimensions, the store's have 4",
    ),
    "empty index of another dimension": (
        "vectors.usearch",
        vectors_of_dimension(3),
        "vectors of 3 dimensions, the store's have 4",
    ),
    "a node's embedding missing from graph.fb": (
        "graph.fb",
        graph_change(lambda r: setattr(r.nodes[2], "embedding", [])),
        "node 'n2' has a vector but no embedding",
    ),
    "a node without a vector in vectors.usearch": (
        "graph.fb",
        graph_change(lambda r: r.nodes.append(renamed(r.nodes[0], "extra"))),
        "node 'extra' has an embedding but no vector",
    ),
    "an embedding of another length in graph.fb": (
        "graph.fb",
        graph_change(lambda r: setattr(r.nodes[1], "embedding", [1.0, 1.0, 0.5])),
        "'n1' has an embedding of 3 components, the vectors have 4",
    ),
    "embedding doubles at 4 mod 8 in graph.fb": ("graph.fb", misaligned_embedding(3), None),
}


@pytest.fixture(scope="module")
def hostile_sources(valid, tmp_path_factory, fb_classes):
    """The valid files plus what the hostile rows build from: vector files of
    other dimensions and the generated reader classes."""
    sources = dict(valid, schema=fb_classes["SnapshotRoot"])
    for dim, count in ((8, 6), (3, 0)):
        directory = tmp_path_factory.mktemp(f"dim{dim}") / "kb"
        store = _ostrel.Store(str(directory), dim, MODEL)
        for i in range(count):
            store.upsert_node(node(IDS[i], embedding=[1.0] + [float(i)] * (dim - 1)))
        commit(store)
        sources[f"vectors.usearch@{dim}"] = (directory / "vectors.usearch").read_bytes()
    return sources


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_file_is_refused_naming_it(tmp_path, valid, hostile_sources, case):
    name, make, refusal = HOSTILE[case]
    data = make(valid[name], hostile_sources)
    directory = tmp_path / "kb"
    write_snapshot(directory, {**valid, name: data})
    store = _ostrel.Store(str(directory), DIM, MODEL)
    query = [1.0, 3.0, 0.5, -0.75]  # n3's embedding
    if refusal is None:
        store.initialize()
        assert store.get_node("n3").embedding == query
        assert store.vector_search(query, 1)[0][0] == "n3"
        return
    with pytest.raises(_ostrel.CorruptionError) as caught:
        store.initialize()
    message = str(caught.value)
    assert str(directory / name) in message and refusal in message, message
    # Nothing of the refused index is left to answer searches, and the store
    # keeps its own dimension for what comes next.
    assert store.vector_search(query, 5) == []
    assert store.embedding_dim() == DIM
    store.upsert_node(node("new", embedding=query))
    assert [hit[0] for hit in store.vector_search(query, 1)] == ["new"]
