"""The README's code runs and shows what it claims, so it cannot go stale.

Every ``python`` block runs as a script of its own in a fresh interpreter, in
an empty directory: a block that starts worker processes (which import the
script again under the spawn and forkserver start methods) works as it would
for a reader who saves it to a file.  Every ``pycon`` block runs as a doctest,
so the output it shows is the output.  The shell blocks are checked for what
they name: the extras they install, the example scripts they run (which run
here too) and the test command that CI runs.
"""

import ast
import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
EXAMPLES = ROOT / "examples"

FENCE = re.compile(r"^```(?P<info>[^\n`]*)\n(?P<body>.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
HEADING = re.compile(r"^## (.+)$", re.MULTILINE)

# Blocks that are shown, not run.  Anything else that looks like Python under
# another name would escape this test unnoticed.
SHOWN = {"sh", "text"}


def fenced_blocks():
    """(section heading, info string, body) of every fenced block, in order."""
    text = README.read_text(encoding="utf-8")
    headings = [(m.start(), m.group(1)) for m in HEADING.finditer(text)]
    for match in FENCE.finditer(text):
        section = next((h for start, h in reversed(headings) if start < match.start()),
                       "(top)")
        yield section, match.group("info").strip(), match.group("body")


BLOCKS = list(fenced_blocks())
PYTHON_BLOCKS = [(section, body) for section, info, body in BLOCKS if info == "python"]
SESSION_BLOCKS = [(section, body) for section, info, body in BLOCKS if info == "pycon"]
SHELL_TEXT = "\n".join(body for _, info, body in BLOCKS if info == "sh")


def run(args, cwd, timeout=240):
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd, timeout=timeout)


def test_every_block_runs_or_is_shown_only():
    infos = {info for _, info, _ in BLOCKS}
    assert infos <= SHOWN | {"python", "pycon"}, infos
    # The sections that promise runnable examples still hold one each.
    sections = {section for section, info, _ in BLOCKS if info in ("python", "pycon")}
    assert {
        "Quick start",
        "Every (l, i) pair over a grid",
        "Reference",
        "Conventions and SciPy",
        "Threads, processes and Dask",
    } <= sections, sections


@pytest.mark.parametrize("block", PYTHON_BLOCKS, ids=[s for s, _ in PYTHON_BLOCKS])
def test_python_block_runs(block, tmp_path):
    section, body = block
    script = tmp_path / "readme_block.py"
    script.write_text(body, encoding="utf-8")
    result = run([sys.executable, script.name], tmp_path)
    assert result.returncode == 0, f"{section}:\n{result.stdout}\n{result.stderr}"


@pytest.mark.parametrize("block", SESSION_BLOCKS, ids=[s for s, _ in SESSION_BLOCKS])
def test_session_block_shows_its_output(block, tmp_path):
    section, body = block
    session = tmp_path / "readme_session.txt"
    session.write_text(body, encoding="utf-8")
    result = run([sys.executable, "-m", "doctest", "-o", "NORMALIZE_WHITESPACE",
                  session.name], tmp_path)
    assert result.returncode == 0, f"{section}:\n{result.stdout}\n{result.stderr}"


def definitions(source):
    """Top-level functions and classes by name, as syntax trees without docstrings."""
    found = {}
    for node in ast.parse(source).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            for inner in ast.walk(node):
                body = getattr(inner, "body", None)
                if (isinstance(inner, (ast.FunctionDef, ast.ClassDef)) and body
                        and isinstance(body[0], ast.Expr)
                        and isinstance(body[0].value, ast.Constant)
                        and isinstance(body[0].value.value, str)):
                    inner.body = body[1:] or [ast.Pass()]
            found[node.name] = ast.dump(node)
    return found


# Sections whose code is an excerpt of an example script.
EXCERPTS = [("Every (l, i) pair over a grid", "legendre_pairs.py")]


@pytest.mark.parametrize("section, script", EXCERPTS)
def test_excerpts_are_the_examples_code(section, script):
    # A function or class shown in the section is the script's own
    # (docstrings and comments aside).
    shown = {}
    for block_section, body in PYTHON_BLOCKS:
        if block_section == section:
            shown.update(definitions(body))
    defined = definitions((EXAMPLES / script).read_text(encoding="utf-8"))
    common = shown.keys() & defined.keys()
    assert common, (section, script)
    for name in common:
        assert shown[name] == defined[name], f"README and {script} differ in {name}"


def test_shell_blocks_install_extras_that_exist():
    extras = set(re.findall(r'"\.\[([a-z,]+)\]"', SHELL_TEXT))
    assert {"plot", "test"} <= extras, extras
    provided = set(importlib.metadata.metadata("sorvane").get_all("Provides-Extra") or [])
    for names in extras:
        assert set(names.split(",")) <= provided, (names, provided)


def test_shell_blocks_run_only_scripts_that_exist():
    scripts = re.findall(r"python (\S+\.py)", SHELL_TEXT)
    assert "examples/legendre_table.py" in scripts, scripts
    for script in scripts:
        assert (ROOT / script).is_file(), script


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("script, printed", [
    # The printed table: P of degree 2, order 0 at 0 and 30 degrees.
    ("legendre_table.py", "  2   0 |   1.58114   0.98821"),
    ("legendre_pairs.py", "121 pairs (l, i) up to l = 20, 721 angles"),
])
def test_example_prints_and_plots(script, printed, tmp_path):
    # The README's first command runs legendre_table.py; the plot extra
    # (matplotlib) is part of the test extra so that the plot is drawn here.
    png = tmp_path / "plot.png"
    result = run([sys.executable, str(EXAMPLES / script), str(png)], tmp_path)
    assert result.returncode == 0, f"{result.stdout}\n{result.stderr}"
    assert printed in result.stdout, result.stdout
    assert png.read_bytes().startswith(PNG_SIGNATURE)


def test_checkout_holds_the_images_and_the_ci_command():
    ci = ROOT / ".ci" / "run"
    if not (ROOT / ".git").exists():
        pytest.skip("not a checkout (the sdist that the wheel job tests holds no plots)")
    text = README.read_text(encoding="utf-8")
    images = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", text)
    assert images, "no images"
    for image in images:
        assert (ROOT / image).read_bytes().startswith(PNG_SIGNATURE), image
    # CI runs the README's test command verbatim.
    commands = [line for line in SHELL_TEXT.splitlines() if "python -m pytest" in line]
    assert len(commands) == 1, commands
    assert commands[0] in ci.read_text(encoding="utf-8").splitlines()


def table_rows(text, heading):
    """The data rows of the first table after a heading, as lists of cells."""
    block = []
    for line in text[text.index(heading):].splitlines():
        if line.startswith("|"):
            block.append([cell.strip() for cell in line.strip("|").split("|")])
        elif block:
            break
    return block[2:]


def test_performance_table_is_the_benchmarks_last_run():
    results = ROOT / "bench" / "results.md"
    if not (ROOT / ".git").exists():
        pytest.skip("not a checkout (the sdist holds no bench/results.md)")
    readme = {(row[0]): row[1:] for row in table_rows(README.read_text(encoding="utf-8"),
                                                      "## Performance")}
    measured = {}
    one_angle = {}
    for l, i, ns, _, clenshaw, scipy, whole, _, nan, one in table_rows(
            results.read_text(encoding="utf-8"), "## Headline cells"):
        measured[f"{l}, {i}"] = [ns, scipy, clenshaw, whole, nan]
        one_angle[f"{l}, {i}"] = float(one)
    assert readme and all(measured.get(cell) == row for cell, row in readme.items()), \
        (readme, measured)
    # The sentence on the one-angle call gives that column's range over the same cells.
    ratios = [one_angle[cell] for cell in readme]
    claim = f"costs {min(ratios):.1f}–{max(ratios):.1f} times a NumPy ufunc call"
    assert claim in " ".join(README.read_text(encoding="utf-8").split()), claim


def test_pairs_performance_sentence_is_the_benchmarks_last_run():
    results = ROOT / "bench" / "pairs_results.md"
    if not (ROOT / ".git").exists():
        pytest.skip("not a checkout (the sdist holds no bench/pairs_results.md)")
    text = results.read_text(encoding="utf-8")
    one_thread = {(row[0], row[2]): row for row in table_rows(text, "## One thread")}
    peer = {row[0]: row for row in table_rows(text, "## pyshtools")}
    loop, floor = one_thread[("34", "1e+05")][3:5]
    claim = (f"is {loop} times faster than the loop of `pyplmpsi` calls (324 even pairs), "
             f"{peer['1e+05'][1]} times faster than pyshtools' `PlmON_d1` per angle (630 pairs, "
             f"every l ≤ 34), and {floor} times slower than writing the same bytes")
    assert claim in " ".join(README.read_text(encoding="utf-8").split()), claim
