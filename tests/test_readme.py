"""Every Python block of the README runs, so its examples cannot go stale.

Each block runs as a script of its own in a fresh interpreter, in an empty
directory: a block that starts worker processes (which import the script
again under the spawn and forkserver start methods) works as it would for a
reader who saves it to a file.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"

FENCE = re.compile(r"^```(?P<info>[^\n`]*)\n(?P<body>.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
HEADING = re.compile(r"^## (.+)$", re.MULTILINE)

# Languages whose blocks are shown, not run; anything else that looks like
# Python under another name would escape this test unnoticed.
NOT_RUN = {"sh", "bash", "console", "text", ""}


def fenced_blocks():
    """(section heading, info string, body) of every fenced block, in order."""
    text = README.read_text(encoding="utf-8")
    headings = [(m.start(), m.group(1)) for m in HEADING.finditer(text)]
    for match in FENCE.finditer(text):
        section = next((h for start, h in reversed(headings) if start < match.start()),
                       "(top)")
        yield section, match.group("info").strip(), match.group("body")


PYTHON_BLOCKS = [(section, body) for section, info, body in fenced_blocks()
                 if info == "python"]


def test_every_block_is_python_or_shown_only():
    infos = {info for _, info, _ in fenced_blocks()}
    assert infos - NOT_RUN <= {"python"}, infos - NOT_RUN
    # The sections that promise runnable examples still hold one each.
    sections = {section for section, _ in PYTHON_BLOCKS}
    assert {
        "Conventions and SciPy",
        "Threads, the interpreter lock and processes",
        "Large grids with Dask",
    } <= sections, sections


@pytest.mark.parametrize("block", PYTHON_BLOCKS, ids=[s for s, _ in PYTHON_BLOCKS])
def test_python_block_runs(block, tmp_path):
    section, body = block
    script = tmp_path / "readme_block.py"
    script.write_text(body, encoding="utf-8")
    result = subprocess.run(
        [sys.executable, script.name],
        capture_output=True, text=True, cwd=tmp_path, timeout=240,
    )
    assert result.returncode == 0, f"{section}:\n{result.stdout}\n{result.stderr}"
