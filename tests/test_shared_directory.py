"""Several processes (or Store objects) on one snapshot directory.

Writers take turns under the lock file beside the directory; a reader always
loads one whole committed version, never a mix of two and never an empty
store once something was committed; a commit that would overwrite a version
written by someone else since this Store loaded fails with RuntimeError and
changes nothing, so no committed change is lost silently. Leftovers of dead
writers are cleaned, anything else beside the directory is left alone, and a
symlinked path stays a symlink.

The process scenarios run each for SECONDS (a few seconds rather than longer
runs, to keep the suite reasonable on a small machine); their figures are
printed with -s.
"""

import json
import os
import re
import signal
import subprocess
import time
import warnings

import pytest

import _ostrel
from support import commit, node, run_child, stamp_vector, start_child

DIM = 4
MODEL = "shared-model"
BULK = 40
SECONDS = 3.0
CHANGED = "snapshot: changed on disk since it was loaded: "
NOT_LOADED = " holds a snapshot this Store has not loaded: call initialize() first"


def refusal(start, path):
    """The refusal of a commit over another Store's: the version this Store
    loaded changed, or (where it loaded none) one appeared."""
    if start == "snapshot exists":
        return CHANGED + str(path)
    return f"snapshot: {path}{NOT_LOADED}"


def unshare_prefix():
    """The command that runs a child in a new PID namespace (where it is pid 1),
    or None when this machine does not allow it."""
    for prefix in (
        ["unshare", "--pid", "--fork"],
        ["unshare", "--user", "--map-root-user", "--pid", "--fork"],
    ):
        try:
            probe = run_child("print_pid", prefix=prefix, timeout=60, check=False)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if probe.returncode == 0 and probe.stdout.strip() == "1":
            return prefix
    return None


def commit_first_version(path):
    store = _ostrel.Store(str(path), DIM, MODEL)
    store.initialize()
    store.begin_transaction()
    store.upsert_node(node("version", text="seed:0", embedding=stamp_vector("seed:0", DIM)))
    for k in range(BULK):
        store.upsert_node(node(f"bulk-{k}", text="seed:0"))
    store.record_indexed_file("version.txt", "seed:0", 0)
    store.commit()


def run_children(roles, path, prefix):
    """Runs one children/share_directory.py per (role, tag) at once; returns
    the JSON lines each printed."""
    procs = [
        start_child(
            "share_directory",
            role,
            path,
            tag,
            SECONDS,
            DIM,
            MODEL,
            BULK,
            prefix=prefix,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        for role, tag in roles
    ]
    results = []
    for proc in procs:
        try:
            out, err = proc.communicate(timeout=SECONDS * 20 + 60)
        except subprocess.TimeoutExpired:
            for p in procs:
                p.kill()
            pytest.fail("a child did not finish")
        assert proc.returncode == 0, err[-3000:]
        results.append([json.loads(line) for line in out.splitlines()])
    return results


# name: (roles as (role, tag), whether the children share one pid)
SCENARIOS = {
    "reader during one writer's commits": ([("writer", "w"), ("reader", "r")], False),
    "two writers and a reader": ([("writer", "a"), ("writer", "b"), ("reader", "r")], False),
    "two writers with the same pid": ([("writer", "a"), ("writer", "b")], True),
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_processes_sharing_a_directory(tmp_path, scenario):
    roles, same_pid = SCENARIOS[scenario]
    prefix = []
    if same_pid:
        prefix = unshare_prefix()
        if prefix is None:
            pytest.skip("unshare cannot create a PID namespace here (not permitted)")
    path = tmp_path / "kb"
    commit_first_version(path)
    results = run_children(roles, path, prefix)

    committed, pids, summary = [], [], []
    for (role, tag), lines in zip(roles, results, strict=True):
        pids.append(lines[0]["pid"])
        if role == "writer":
            stamps = [line["committed"] for line in lines if "committed" in line]
            conflicts = lines[-1]["conflicts"]
            assert stamps, f"writer {tag} never committed"
            committed += stamps
            summary.append(f"writer {tag}: {len(stamps)} commits, {conflicts} refused and retried")
        else:
            report = lines[-1]
            summary.append(f"reader: {report['loads']} loads, {report['problem_count']} bad")
            assert report["loads"] > 0
            assert report["problems"] == [], report
    print(f"\n{scenario}: " + "; ".join(summary))
    if same_pid:
        assert len(set(pids)) == 1, pids

    # Every commit that returned is in the final snapshot; nothing else lies
    # beside the directory.
    final = _ostrel.Store(str(path), DIM, MODEL)
    final.initialize()
    missing = [s for s in committed if final.get_node(s.replace(":", "-")) is None]
    assert missing == []
    stamp = final.get_node("version").text
    assert stamp in committed
    assert final.list_indexed_files()[0][1] == stamp
    assert sorted(os.listdir(tmp_path)) == ["kb", "kb.lock"]
    assert sorted(os.listdir(path)) == ["graph.fb", "manifest.fb", "vectors.usearch"]


# --- two Store objects in one process ---------------------------------------


def committed(store, *ids):
    store.begin_transaction()
    for node_id in ids:
        store.upsert_node(node(node_id, embedding=[1.0, 0.0, 0.0, 0.0]))
    store.record_indexed_file(ids[0] + ".py", "sha", 1)
    store.commit()


@pytest.mark.parametrize("start", ["snapshot exists", "no snapshot yet"])
def test_second_store_never_overwrites_the_firsts_commit(tmp_path, start):
    path = tmp_path / "kb"
    if start == "snapshot exists":
        committed(_ostrel.Store(str(path), DIM, MODEL), "base")
    a = _ostrel.Store(str(path), DIM, MODEL)
    b = _ostrel.Store(str(path), DIM, MODEL)
    a.initialize()
    b.initialize()
    committed(a, "from-a")
    before = {name: (path / name).read_bytes() for name in os.listdir(path)}

    b.begin_transaction()
    b.upsert_node(node("from-b"))
    with pytest.raises(RuntimeError) as caught:
        b.commit()
    assert str(caught.value) == refusal(start, path)
    # Disk, memory and the open transaction are as they were.
    assert {name: (path / name).read_bytes() for name in os.listdir(path)} == before
    assert b.get_node("from-b") is not None and b.get_node("from-a") is None
    with pytest.raises(RuntimeError, match="^transaction already open$"):
        b.begin_transaction()

    # Reloading takes A's commit; B's redone change then goes in beside it.
    b.rollback()
    committed(b, "from-b")
    fresh = _ostrel.Store(str(path), DIM, MODEL)
    fresh.initialize()
    assert fresh.get_node("from-a") is not None and fresh.get_node("from-b") is not None
    assert [row[0] for row in fresh.list_indexed_files()][-2:] == ["from-a.py", "from-b.py"]

    # close() with unsaved changes is held to the same rule.
    a.upsert_node(node("late-a"))
    with pytest.raises(RuntimeError, match="^" + re.escape(CHANGED)):
        a.close()
    fresh.initialize()
    assert fresh.get_node("late-a") is None

    # A single writer never sees the refusal, however often it writes.
    for i in range(3):
        committed(b, f"again-{i}")
    b.upsert_node(node("closing"))
    b.close()
    fresh.initialize()
    assert fresh.get_node("closing") is not None and fresh.get_node("again-2") is not None


# --- leftovers beside the directory -----------------------------------------


def snapshot_dir(where, tag):
    """A complete snapshot directory at `where` whose single node says `tag`."""
    store = _ostrel.Store(str(where), DIM, MODEL)
    store.upsert_node(node("version", text=tag))
    commit(store)
    os.remove(str(where) + ".lock")


def notes_dir(where, _tag):
    where.mkdir()
    (where / "notes.txt").write_text("mine")


def partial_dir(where, tag):
    snapshot_dir(where, tag)
    os.remove(where / "manifest.fb")


def empty_dir(where, _tag):
    where.mkdir()


def stray_graph_dir(where, tag):
    """A directory holding only a graph.fb that is not a snapshot."""
    where.mkdir()
    (where / "graph.fb").write_bytes(f"stray graph of {tag}".encode())


def symlink_to_snapshot(where, tag):
    target = where.parent / "elsewhere"
    snapshot_dir(target, tag)
    where.symlink_to(target.name)


PID = os.getpid()

# name: (entries beside kb as name -> maker, whether kb exists at the start,
#        expected version after initialize (None: empty store), entries that must survive)
LEFTOVER_CASES = {
    "stale temporary directories of dead writers": (
        {"kb.tmp.4242.77": snapshot_dir, "kb.tmp.4243.1": partial_dir, "kb.tmp.9": empty_dir},
        True,
        "kb",
        [],
    ),
    # A writer's own pid in the name does not make a directory its live one:
    # under the lock every temporary directory with snapshot files is stale.
    "temporary directories named with this process's pid": (
        {
            f"kb.tmp.{PID}": stray_graph_dir,
            "kb.tmp.999999999.17": stray_graph_dir,
            "kb.tmp.77": notes_dir,
            f"other.tmp.{PID}": empty_dir,
        },
        False,
        None,
        ["kb.tmp.77", f"other.tmp.{PID}"],
    ),
    "stale backup of a finished swap": ({"kb.old.4242.77": snapshot_dir}, True, "kb", []),
    "foreign kb.old.keep while kb exists": ({"kb.old.keep": notes_dir}, True, "kb", ["kb.old.keep"]),
    "foreign kb.old.keep while kb is missing": ({"kb.old.keep": notes_dir}, False, None, ["kb.old.keep"]),
    "writer's name holding a foreign file": (
        {"kb.old.12": notes_dir, "kb.tmp.12.3": notes_dir},
        False,
        None,
        ["kb.old.12", "kb.tmp.12.3"],
    ),
    "writer's name that is a symlink": (
        {"kb.old.5.6": symlink_to_snapshot},
        False,
        None,
        ["kb.old.5.6", "elsewhere"],
    ),
    "names of other forms": (
        {
            "kb.old.1x": snapshot_dir,
            "kb.tmp.-1": snapshot_dir,
            "kb.tmp.1.2.3": snapshot_dir,
            "kbx.tmp.1.2": snapshot_dir,
        },
        True,
        "kb",
        ["kb.old.1x", "kb.tmp.-1", "kb.tmp.1.2.3", "kbx.tmp.1.2"],
    ),
}


@pytest.mark.parametrize("case", list(LEFTOVER_CASES))
def test_leftovers_beside_the_directory(tmp_path, case):
    entries, kb_exists, expected, survivors = LEFTOVER_CASES[case]
    path = tmp_path / "kb"
    if kb_exists:
        snapshot_dir(path, "kb")
    for name, make in entries.items():
        make(tmp_path / name, name)
    contents = {name: sorted(os.listdir(tmp_path / name)) for name in survivors}

    store = _ostrel.Store(str(path), DIM, MODEL)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        store.initialize()
    # What recovery leaves of the writer's own name forms it names; other
    # names are not its business.
    named = {str(w.message).split(" in place: ")[0].removeprefix("snapshot: left ") for w in caught}
    assert named == {str(tmp_path / s) for s in survivors if re.fullmatch(r"kb\.(tmp|old)\.\d+(\.\d+)?", s)}
    found = store.get_node("version")
    assert (found.text if found else None) == expected
    for _ in range(2):
        store.upsert_node(node("after"))
        commit(store)
        assert sorted(os.listdir(tmp_path)) == sorted(["kb", "kb.lock"] + survivors)
        assert sorted(os.listdir(path)) == ["graph.fb", "manifest.fb", "vectors.usearch"]
        assert {name: sorted(os.listdir(tmp_path / name)) for name in survivors} == contents
    # What was committed is what loads: nothing of the leftovers came in.
    reader = _ostrel.Store(str(path), DIM, MODEL)
    reader.initialize()
    found = reader.get_node("version")
    assert reader.get_node("after") is not None and (found.text if found else None) == expected
    if "kb.old.keep" in survivors:
        assert (tmp_path / "kb.old.keep" / "notes.txt").read_text() == "mine"


def test_temporary_directory_of_a_killed_writer_is_removed_by_the_next(tmp_path):
    path = tmp_path / "kb"
    commit_first_version(path)
    left = []
    for _ in range(20):  # until a kill lands while a temporary directory exists
        child = start_child("commit_loop", path)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and child.poll() is None:
                left = [e for e in os.listdir(tmp_path) if e.startswith(f"kb.tmp.{child.pid}.")]
                if left:
                    break
                time.sleep(0.001)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        left = [e for e in os.listdir(tmp_path) if e.startswith("kb.tmp.")]
        if left:
            break
    assert left, "no kill left a temporary directory behind"

    store = _ostrel.Store(str(path), DIM, MODEL)
    store.initialize()
    commit(store)
    assert sorted(os.listdir(tmp_path)) == ["kb", "kb.lock"]


# --- a symlinked snapshot path ----------------------------------------------


@pytest.mark.parametrize("target_exists", [True, False])
def test_symlinked_path_is_swapped_beside_its_target_and_stays_a_link(tmp_path, target_exists):
    real = tmp_path / "data"
    real.mkdir()
    target = real / "kb-real"
    if target_exists:
        committed(_ostrel.Store(str(target), DIM, MODEL), "before")
    link = tmp_path / "kb"
    link.symlink_to(os.path.join("data", "kb-real"))

    via_link = _ostrel.Store(str(link), DIM, MODEL)
    via_link.initialize()
    assert (via_link.get_node("before") is not None) == target_exists
    for i in range(2):
        committed(via_link, f"via-link-{i}")
        assert os.readlink(link) == os.path.join("data", "kb-real")
        assert sorted(os.listdir(target)) == ["graph.fb", "manifest.fb", "vectors.usearch"]
        assert sorted(os.listdir(real)) == ["kb-real", "kb-real.lock"]
        assert sorted(os.listdir(tmp_path)) == ["data", "kb"]

    via_target = _ostrel.Store(str(target), DIM, MODEL)
    via_target.initialize()
    assert via_target.get_node("via-link-1") is not None
    # Both paths name one directory, one lock and one version.
    committed(via_target, "via-target")
    via_link.upsert_node(node("lost?"))
    with pytest.raises(RuntimeError, match="^" + re.escape(CHANGED + str(link)) + "$"):
        via_link.close()
    via_link.initialize()
    assert via_link.get_node("via-target") is not None
