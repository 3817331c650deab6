"""The store as it was before its vector layer moved onto USearch's public
graph core and batched distances: the module of one fixed commit of the
repository, built once into .data, for the figures a target measures
against "today" in the same run (a child process imports it first, through
PYTHONPATH).

The commit is main as this work found it (2aba815: the vector layer on
USearch's dense index, after the churn change), the code the new layer was
checked against bit for bit.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

REVISION = "2aba815"
ROOT = Path(__file__).resolve().parent.parent


def module_path(data: Path) -> Path:
    """The directory holding the reference's _ostrel, built if it is not there yet."""
    home = Path(data) / f"before-{REVISION}"
    site = home / "site"
    if (site / "built").exists():
        return site
    shutil.rmtree(home, ignore_errors=True)
    source = home / "src"
    source.mkdir(parents=True)
    print(f"building the module of {REVISION} (the vector layer before this change) ...", flush=True)
    archive = subprocess.run(
        ["git", "-C", str(ROOT), "archive", "--format=tar", REVISION], check=True, capture_output=True
    ).stdout
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
    # The same USearch headers (fetched by make setup, not in the repository).
    (source / "deps").mkdir(exist_ok=True)
    (source / "deps" / "usearch").symlink_to(ROOT / "deps" / "usearch")
    dist = home / "dist"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "-q",
            "--no-build-isolation",
            "--no-deps",
            "-w",
            str(dist),
            str(source),
        ],
        check=True,
    )
    wheels = list(dist.glob("*.whl"))
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", str(site), str(wheels[0])],
        check=True,
    )
    (site / "built").write_text(REVISION + "\n")
    shutil.rmtree(source, ignore_errors=True)
    return site


def environment(data: Path) -> dict:
    """The environment of a child process that imports the reference module."""
    env = dict(os.environ)
    site = str(module_path(data))
    env["PYTHONPATH"] = site + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env
