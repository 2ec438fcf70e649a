"""Type information: the installed stubs, as a type checker and the interpreter see them."""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import numpy.typing as npt
import pytest

import sorvane

# Used as a caller would; must check clean under --strict and run.
CORRECT_USE = """\
import numpy as np
import numpy.typing as npt
import sorvane

sorvane.pyqlmninit()
phi = np.linspace(0, 180, 7, dtype=np.float32)
pcrs, dpdps = sorvane.pyplmpsi(2, 0, phi.size, phi)
values: npt.NDArray[np.float32] = pcrs
slopes: npt.NDArray[np.float32] = dpdps
more = sorvane.pyplmpsi(l=np.int64(4), i="1", nphi=3.0, phi=[0.0, 45.0, 90.0])
total: float = float(more[0].sum() + more[1].sum())
version: bytes = sorvane.__version__
print(values.dtype, slopes.dtype, more[0].shape, version)
"""

# Each line a misuse, the mypy error code it must draw, and what the
# interpreter raises on it (None where only the types are wrong).
MISUSES = [
    ("sorvane.pyplmpsi(2, 0, 3)", "call-arg", TypeError),
    ("sorvane.pyplmpsi(2, 0, 1, [0.0], 5)", "call-arg", TypeError),
    ("sorvane.pyplmpsi(2, 0, 1, psi=[0.0])", "call-arg", TypeError),
    ("sorvane.pyplmpsi(None, 0, 1, [0.0])", "arg-type", TypeError),
    ("sorvane.pyplmpsi(2, {}, 1, [0.0])", "arg-type", TypeError),
    ("sorvane.pyqlmninit(1)", "call-arg", TypeError),
    ("sorvane.error", "attr-defined", AttributeError),
    ("wide: npt.NDArray[np.float64] = sorvane.pyplmpsi(2, 0, 1, [0.0])[0]", "assignment", None),
    ("text: str = sorvane.pyplmpsi(2, 0, 1, [0.0])[1]", "assignment", None),
    ("a, b, c = sorvane.pyplmpsi(2, 0, 1, [0.0])", "misc", ValueError),
]

MISUSE_HEADER = "import numpy as np\nimport numpy.typing as npt\nimport sorvane\n"

ERROR_LINE = re.compile(r"^(?P<file>[\w.]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$")


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """One mypy run over both scripts: {(file, line): [error codes]}."""
    workdir = tmp_path_factory.mktemp("typing")
    (workdir / "correct_use.py").write_text(CORRECT_USE)
    (workdir / "misuse.py").write_text(MISUSE_HEADER + "".join(line + "\n" for line, _, _ in MISUSES))
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file=", "--no-error-summary",
         "--show-error-codes", "--cache-dir", str(workdir / "cache"), "correct_use.py", "misuse.py"],
        capture_output=True, text=True, cwd=workdir, env=env, timeout=600,
    )
    assert result.returncode in (0, 1), result.stderr + result.stdout
    report = {}
    for text in result.stdout.splitlines():
        match = ERROR_LINE.match(text)
        if match:
            key = (match["file"], int(match["line"]))
            report.setdefault(key, []).append(match["code"])
        else:
            assert ": note: " in text, text
    return workdir, report


def test_stubs_are_installed_beside_the_module():
    stubs = Path(sorvane.__file__).parent / "sorvane-stubs" / "__init__.pyi"
    assert stubs.is_file()


def test_stubs_name_what_the_module_holds(tmp_path):
    # The routines are callable objects of the f2py runtime's "fortran" type,
    # written as functions in the stubs; every other name must agree.
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("sorvane.pyplmpsi\nsorvane.pyqlmninit\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "sorvane", "--allowlist", str(allowlist)],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_correct_use_checks_clean_and_runs(mypy_report):
    workdir, report = mypy_report
    assert not {key: codes for key, codes in report.items() if key[0] == "correct_use.py"}
    run = subprocess.run([sys.executable, "correct_use.py"], capture_output=True, text=True,
                         cwd=workdir, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[:2] == ["float32", "float32"]


def test_misuse_draws_no_error_outside_the_misuses(mypy_report):
    _, report = mypy_report
    first = MISUSE_HEADER.count("\n") + 1
    lines = {line for file, line in report if file == "misuse.py"}
    assert lines <= set(range(first, first + len(MISUSES)))


@pytest.mark.parametrize(("index", "case"), list(enumerate(MISUSES)), ids=[m[0] for m in MISUSES])
def test_misuse_is_reported_and_fails_alike_at_run_time(mypy_report, index, case):
    _, report = mypy_report
    code, expected_at_run_time = case[1], case[2]
    line = MISUSE_HEADER.count("\n") + 1 + index
    assert code in report.get(("misuse.py", line), []), report
    if expected_at_run_time is not None:
        with pytest.raises(expected_at_run_time):
            exec(case[0], {"np": np, "npt": npt, "sorvane": sorvane})
