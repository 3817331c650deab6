"""The README's demo transcript, from a real run of the demo.

    python scripts/demo_transcript.py           # run examples/demo.py, write its output into README.md
    python scripts/demo_transcript.py --check   # run it, exit 1 with a diff where the README differs

The transcript sits between the two marker comments below; the rest of the
README is left as it is. Run it with the interpreter `make demo` uses
(.venv/bin/python): the demo indexes a copy of the running interpreter's
standard library, so another version prints other files and counts. The
comparison leaves out what changes from run to run: times, the temporary
directory and the standard library's location.
"""

from __future__ import annotations

import argparse
import difflib
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DEMO = ROOT / "examples" / "demo.py"
BEGIN = "<!-- demo transcript: written by scripts/demo_transcript.py from a run of the demo -->"
END = "<!-- end of demo transcript -->"

# (pattern, replacement) for what differs between two runs of the same code.
RUN_DEPENDENT = (
    (re.compile(r"\bin \d+(\.\d+)?s\b"), "in <time>"),
    (re.compile(r"/\S*ostrel-demo-[^/\s]+"), "<temporary directory>"),
    (re.compile(r"\bfrom /\S+ into\b"), "from <standard library> into"),
)


def demo_output() -> str:
    """What the demo prints, standard output and error together."""
    proc = subprocess.run(
        [sys.executable, str(DEMO)],
        capture_output=True,
        text=True,
        cwd=ROOT,
        timeout=600,
        check=False,
    )
    if proc.returncode != 0:
        raise SystemExit(f"the demo failed with exit code {proc.returncode}:\n{proc.stderr}")
    return proc.stdout.strip("\n") + ("\n" + proc.stderr.strip("\n") if proc.stderr.strip() else "")


def block(transcript: str) -> str:
    """The README's text between the markers for a transcript."""
    return f"{BEGIN}\n```text\n{transcript}\n```\n{END}"


def readme_transcript(text: str) -> str:
    """The transcript the README shows."""
    found = re.search(re.escape(BEGIN) + r"\n```text\n(.*?)\n```\n" + re.escape(END), text, re.S)
    if found is None:
        raise SystemExit(f"{README}: no transcript between the markers {BEGIN!r} and {END!r}")
    return found.group(1)


def normalised(transcript: str) -> str:
    for pattern, replacement in RUN_DEPENDENT:
        transcript = pattern.sub(replacement, transcript)
    return transcript


def differences(shown: str, printed: str) -> list[str]:
    """A unified diff of the README's transcript against the demo's output,
    once both are normalised; empty when they agree."""
    return list(
        difflib.unified_diff(
            normalised(shown).splitlines(),
            normalised(printed).splitlines(),
            "README.md",
            "examples/demo.py",
            lineterm="",
        )
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare only; write nothing")
    args = parser.parse_args()
    text = README.read_text(encoding="utf-8")
    shown = readme_transcript(text)
    printed = demo_output()
    if args.check:
        diff = differences(shown, printed)
        print("\n".join(diff) if diff else "the README's transcript is what the demo prints")
        return 1 if diff else 0
    README.write_text(text.replace(block(shown), block(printed)), encoding="utf-8")
    print(f"wrote the demo's transcript into {README}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
