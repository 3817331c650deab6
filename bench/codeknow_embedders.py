"""The codeknow example's embedders side by side on the question sets (the README's table).

    .venv/bin/python bench/codeknow_embedders.py [--embedders NAME,...]

For each question set of tests/codeknow_questions.py (on the same trees as
tests/test_codeknow_answers.py: files copied from the standard library and
from site-packages, and the whole Go tree of Debian's cobra package and its
dependencies) and each embedder, indexes the tree into a new store, asks
the questions and counts those answered in the top 5. It also prints each
embedder's indexing time and the median time of a question (the process's
CPU, all threads: the model's network runs on several), in the same run.
Embedders:

* ``code-terms``: CodeTermEmbedder, the default (TF-IDF over identifier words, BM25F rescore);
* ``model``: TransformerEmbedder, a sentence transformer from the Hugging
  Face Hub (all-MiniLM-L6-v2 in ONNX form unless ``--model`` names another);
* ``combined``: CombinedEmbedder, both in one vector and in the rescore.
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tests"))

import codeknow  # noqa: E402
import codeknow_embedder  # noqa: E402
from codeknow_questions import rank_of  # noqa: E402
from test_codeknow_answers import QUESTION_SETS, copy_files  # noqa: E402

EMBEDDERS = {
    "code-terms": codeknow_embedder.CodeTermEmbedder,
    "model": codeknow_embedder.TransformerEmbedder,
    "combined": codeknow_embedder.CombinedEmbedder,
}


def cpu() -> float:
    return time.process_time()


def run(label: str, source: Path, names, questions, make, scratch: Path) -> tuple[int, list, float, float]:
    tree = copy_files(source, names, scratch / f"tree-{label}")
    embedder = make()  # loading a model is not indexing
    store = codeknow.open_store(scratch / f"store-{label}", embedder)
    started = cpu()
    codeknow.index_tree(store, tree, embedder, progress=False)
    indexing = cpu() - started
    ranks, times = [], []
    for question, answers in questions:
        started = cpu()
        hits = codeknow.search(store, question, embedder, "content", k=5)
        times.append(cpu() - started)
        ranks.append(rank_of(hits, answers))
    return sum(r is not None for r in ranks), ranks, indexing, statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--embedders", default=",".join(EMBEDDERS), help="comma-separated, of: " + ", ".join(EMBEDDERS)
    )
    args = parser.parse_args()
    chosen = args.embedders.split(",")
    scratch = Path(tempfile.mkdtemp(prefix="codeknow-embedders-"))
    try:
        print("| question set | embedder | answered in the top 5 | ranks | index CPU | median question CPU |")
        print("|---|---|---|---|---|---|")
        for set_name, (source, names, questions, _needed) in QUESTION_SETS.items():
            for name in chosen:
                good, ranks, indexing, question = run(
                    f"{set_name}-{name}", source, names, questions, EMBEDDERS[name], scratch
                )
                shown = " ".join("-" if r is None else str(r) for r in ranks)
                print(
                    f"| {set_name} ({len(names)} files) | {name} | {good} of {len(questions)} | {shown} "
                    f"| {indexing:.1f} s | {question * 1000:.0f} ms |",
                    flush=True,
                )
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
