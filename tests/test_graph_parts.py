"""A graph split into parts: graph.fb, graph.1.fb, graph.2.fb, ...

The module splits a graph only beyond the 2 GiB that one FlatBuffers buffer
holds, so these tests take their parts from the same writer run with a small
part size (tests/native/write_parts.cc, built with the native tests):

- a stock FlatBuffers reader (flatc's Python code for our schema) reads every
  part on its own, and the parts' nodes follow on from each other;
- the module loads the whole set, and what it loaded round-trips;
- a set with a part missing, one too many, one of another snapshot or one out
  of place is refused naming the file, and leaves the store empty;
- a kill at every file-system call of a commit of a split graph leaves one
  complete version, the old one or the new one.
"""

import json
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

import _ostrel
from support import TESTS, commit, node, observe, preloading

DIM = 4
NODES = 60
PART_BYTES = 16384
OPS = "open,write,fsync,close,rename,mkdir,remove"


@pytest.fixture(scope="module")
def writer():
    """The split-graph writer of the native build; under the sanitizers (their
    runtime preloaded), the sanitizer build's."""
    build = "sanitize" if "libasan" in os.environ.get("LD_PRELOAD", "") else "native"
    path = TESTS.parent / "build" / build / "tests" / "native" / "ostrel_write_parts"
    if not path.is_file():
        pytest.skip(f"the native tests are not built in build/{build} (they build ostrel_write_parts)")
    return path


def write_version(writer, directory, version, env=None, check=True):
    proc = subprocess.run(
        [str(writer), str(directory), str(PART_BYTES), str(version)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def part_files(directory):
    names = ["graph.fb"]
    while (directory / f"graph.{len(names)}.fb").exists():
        names.append(f"graph.{len(names)}.fb")
    return names


def check_version(store):
    """The single version a store holds, checked to be whole: every node,
    edge, vector and registry row of that version."""
    version = int(store.get_node("version").text)
    for i in range(NODES):
        assert store.get_node(f"n{i}").text == f"v{version}:{i}"
        out = {n.id for n in store.neighbors(f"n{i}", _ostrel.DIRECTION_OUTGOING)}
        assert out == {f"n{(i + 1) % NODES}", f"n{i * 7 % NODES}"}
        assert store.vector_search([1.0, float(i), float(version), 0.5], 1)[0][0] == f"n{i}"
    assert store.list_indexed_files() == [("f.py", f"v{version}", version)]
    return version


@pytest.fixture
def split(writer, tmp_path):
    """A store directory holding version 1 as a split graph."""
    directory = tmp_path / "kb"
    write_version(writer, directory, 1)
    assert len(part_files(directory)) > 3
    return directory


def test_every_part_reads_on_its_own_with_a_stock_reader(split, fb_classes):
    root_class = fb_classes["SnapshotRoot"].SnapshotRoot
    names = part_files(split)
    nodes, edges, marks = [], [], set()
    for index, name in enumerate(names):
        root = root_class.GetRootAs((split / name).read_bytes(), 0)
        part = root.Part()
        assert (part.Index(), part.Count(), part.FirstNode()) == (index, len(names), len(nodes))
        marks.add(part.Snapshot())
        nodes += [root.Nodes(i).Id().decode() for i in range(root.NodesLength())]
        edges += [(root.Edges(i).Source(), root.Edges(i).Target()) for i in range(root.EdgesLength())]
    assert len(marks) == 1
    assert nodes == [f"n{i}" for i in range(NODES)] + ["version"]
    # Edges name nodes by their index in the whole graph.
    assert sorted(edges) == sorted((i, t) for i in range(NODES) for t in {(i + 1) % NODES, i * 7 % NODES})


def test_the_module_loads_the_whole_set_and_it_round_trips(split, tmp_path):
    store = _ostrel.Store(str(split), DIM, "parts")
    store.initialize()
    assert check_version(store) == 1
    ids = [f"n{i}" for i in range(NODES)] + ["version"]
    queries = [([1.0, float(i), 1.0, 0.5], 3, None) for i in range(0, NODES, 7)]
    seen = observe(store, ids, queries)
    # Written again by the module (as one graph.fb: it is small), it loads the same.
    store.upsert_node(node("extra"))
    commit(store)
    assert part_files(split) == ["graph.fb"]
    again = _ostrel.Store(str(split), DIM, "parts")
    again.initialize()
    assert observe(again, ids, queries) == seen


def drop_part(directory, writer, tmp_path):
    os.remove(directory / "graph.2.fb")
    return "graph.2.fb", "snapshot: cannot open for read: "


def extra_part(directory, writer, tmp_path):
    name = f"graph.{len(part_files(directory))}.fb"
    shutil.copy(directory / "graph.1.fb", directory / name)
    return name, "a graph part beyond the"


def part_of_another_snapshot(directory, writer, tmp_path):
    other = tmp_path / "other"
    write_version(writer, other, 1)  # the same content, another snapshot
    shutil.copy(other / "graph.1.fb", directory / "graph.1.fb")
    return "graph.1.fb", "a part of another snapshot"


def parts_swapped(directory, writer, tmp_path):
    one, two = (directory / "graph.1.fb").read_bytes(), (directory / "graph.2.fb").read_bytes()
    (directory / "graph.1.fb").write_bytes(two)
    (directory / "graph.2.fb").write_bytes(one)
    return "graph.1.fb", "part 2 of"


def repack_part(directory, name, change):
    """Rewrites one part through the generated object form, changed."""
    import flatbuffers

    schema = repack_part.schema
    data = (directory / name).read_bytes()
    root = schema.SnapshotRootT.InitFromObj(schema.SnapshotRoot.GetRootAs(data, 0))
    change(root)
    builder = flatbuffers.Builder(1024)
    builder.Finish(root.Pack(builder))
    (directory / name).write_bytes(bytes(builder.Output()))


def nodes_out_of_place(directory, writer, tmp_path):
    repack_part(
        directory, "graph.2.fb", lambda root: setattr(root.part, "firstNode", root.part.firstNode + 1)
    )
    return "graph.2.fb", "its nodes start at"


def a_node_string_not_utf8(directory, writer, tmp_path):
    repack_part(directory, "graph.2.fb", lambda root: setattr(root.nodes[1], "text", b"v1:\xc3("))
    return "graph.2.fb", "node 1's text is not UTF-8"


def an_edge_string_not_utf8(directory, writer, tmp_path):
    last = part_files(directory)[-1]  # the edges come after the nodes
    repack_part(directory, last, lambda root: setattr(root.edges[0], "sourceFile", b"\xff.py"))
    return last, "edge 0's source_file is not UTF-8"


def part_beside_a_single_graph(directory, writer, tmp_path):
    single = tmp_path / "single"
    store = _ostrel.Store(str(single), DIM, "parts")
    store.upsert_node(node("version", text="1"))
    commit(store)
    shutil.rmtree(directory)
    shutil.copytree(single, directory)
    (directory / "graph.1.fb").write_bytes(b"left over")
    return "graph.1.fb", "a graph part beside a graph.fb of one part"


REFUSED = {
    "a part missing": drop_part,
    "a part too many": extra_part,
    "a part of another snapshot": part_of_another_snapshot,
    "two parts swapped": parts_swapped,
    "a part whose nodes do not follow": nodes_out_of_place,
    "a part beside a graph of one file": part_beside_a_single_graph,
    "a node's string in a part not UTF-8": a_node_string_not_utf8,
    "an edge's string in the last part not UTF-8": an_edge_string_not_utf8,
}


@pytest.mark.parametrize("reload", ["initialize", "rollback"])
@pytest.mark.parametrize("case", list(REFUSED))
def test_a_part_set_that_does_not_belong_together_is_refused(
    split, writer, tmp_path, fb_classes, case, reload
):
    repack_part.schema = fb_classes["SnapshotRoot"]
    name, refusal = REFUSED[case](split, writer, tmp_path)
    store = _ostrel.Store(str(split), DIM, "parts")
    store.upsert_node(node("in memory"))
    if reload == "rollback":
        store.begin_transaction()
    with pytest.raises(RuntimeError) as caught:
        getattr(store, reload)()
    message = str(caught.value)
    assert str(split / name) in message and refusal in message, message
    # Nothing of the set is kept.
    assert store.get_node("in memory") is None and store.get_node("n0") is None
    assert store.get_node("version") is None
    assert store.vector_search([1.0, 0.0, 1.0, 0.5], 5) == []
    assert store.list_indexed_files() == []


def test_a_kill_at_every_call_of_a_split_commit_leaves_one_whole_version(writer, shim, tmp_path):
    pristine = tmp_path / "pristine" / "kb"
    write_version(writer, pristine, 1)
    work = tmp_path / "work"

    def fresh():
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(pristine, work / "kb")
        return work / "kb"

    counted = write_version(writer, fresh(), 2, env=preloading(shim, ops=OPS, nth=0))
    calls = json.loads(counted.stdout)["calls"]
    assert calls > 20, "the shim sees too few of the commit's calls"
    loaded = {}
    for n in range(1, calls + 1):
        directory = fresh()
        proc = write_version(
            writer, directory, 2, env=preloading(shim, ops=OPS, nth=n, action="kill"), check=False
        )
        assert proc.returncode == -signal.SIGKILL, f"call {n} of {calls}: {proc.returncode} {proc.stderr}"
        store = _ostrel.Store(str(directory), DIM, "parts")
        store.initialize()
        version = check_version(store)
        loaded.setdefault(version, []).append(n)
        # The next commit goes on from there and leaves nothing else behind.
        write_version(writer, directory, 3)
        assert sorted(p.name for p in work.iterdir()) == ["kb", "kb.lock"]
    print(
        f"\n{calls} calls: the old version after kills at {len(loaded.get(1, []))}, the new at {len(loaded.get(2, []))}"
    )
    assert set(loaded) == {1, 2}
    # Once the new version is in place, no later kill brings the old one back.
    assert max(loaded[1]) < min(loaded[2])


def test_nothing_but_snapshot_files_in_a_split_store(split):
    """Parts are snapshot files: a split store is replaced like any other, and
    a name that only looks like a part is not one."""
    store = _ostrel.Store(str(split), DIM, "parts")
    store.initialize()
    (split / "graph.01.fb").write_bytes(b"mine")
    with pytest.raises(RuntimeError, match="it holds 'graph.01.fb', which is not a snapshot file"):
        commit(store)
    os.remove(split / "graph.01.fb")
    store.commit()  # the refused commit's transaction is still open
    assert sorted(os.listdir(split)) == ["graph.fb", "manifest.fb", "vectors.usearch"]
    assert Path(str(split) + ".lock").exists()
