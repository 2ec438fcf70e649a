"""The installed module as Python and a type checker see it: its names,
docstrings and routine objects, start-up, the one exported symbol, and the
type stubs installed beside it."""

import ast
import ctypes
import importlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import numpy.typing as npt
import pytest

import sorvane
from helpers import FREE_THREADED, sanitized


def docstrings():
    """The docstrings as the module's source writes them, by name: C string
    literals, each a sequence of adjacent pieces."""
    source = (Path(__file__).resolve().parents[1] / "module" / "docstrings.h").read_text()
    found = {}
    for name, pieces in re.findall(r"constexpr char (\w+)\[\] =\s*((?:\"(?:[^\"\\]|\\.)*\"\s*)+);",
                                   source):
        found[name] = "".join(ast.literal_eval(piece)
                              for piece in re.findall(r'"(?:[^"\\]|\\.)*"', pieces))
    return found


DOCSTRINGS = docstrings()
MODULE_DOC = DOCSTRINGS["module_doc"]
PYPLMPSI_DOC = DOCSTRINGS["doc_f2py_rout_sorvane_pyplmpsi"]
PYQLMNINIT_DOC = DOCSTRINGS["doc_f2py_rout_sorvane_pyqlmninit"]

ROUTINES = ["pyplmpsi", "pyqlmninit"]


@pytest.fixture(params=ROUTINES)
def routine(request):
    return getattr(sorvane, request.param)


def test_module_names_version_and_doc():
    assert sorted(vars(sorvane)) == [
        "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__",
        "__version__", "pyplmpsi", "pyqlmninit",
    ]
    assert not hasattr(sorvane, "error")
    assert type(sorvane.__version__) is bytes
    assert sorvane.__version__ == b"$Revision: $"
    assert sorvane.__doc__ == MODULE_DOC


@pytest.mark.parametrize(
    "name, doc", [("pyplmpsi", PYPLMPSI_DOC), ("pyqlmninit", PYQLMNINIT_DOC)]
)
def test_routine_type_and_docstring(name, doc):
    routine = getattr(sorvane, name)
    assert type(routine).__name__ == "fortran"
    # The routine object appends one line feed to the row's docstring.
    assert routine.__doc__ == doc + "\n"


def test_repr_follows_a_text_name(routine):
    assert repr(routine) == "<fortran object>"
    try:
        routine.__name__ = "x"
        assert repr(routine) == "<fortran x>"
        routine.__name__ = 5  # not text: no name to show
        assert repr(routine) == "<fortran object>"
    finally:
        del routine.__name__
    assert repr(routine) == "<fortran object>"


def test_cpointer_is_one_unnamed_capsule(routine):
    capsule = routine._cpointer
    assert type(capsule).__name__ == "PyCapsule"
    assert routine._cpointer is capsule
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_void_p
    get_name.argtypes = [ctypes.py_object]
    assert get_name(capsule) is None


def test_cpointer_holds_the_native_routine(run_python):
    # Calls the native routines through their capsules, every argument by
    # address; a fresh interpreter keeps a wrong address from taking the
    # test session down with it.
    result = run_python(
        "import ctypes, numpy as np, sorvane\n"
        "get = ctypes.pythonapi.PyCapsule_GetPointer\n"
        "get.restype = ctypes.c_void_p\n"
        "get.argtypes = [ctypes.py_object, ctypes.c_char_p]\n"
        "I, F = ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_float)\n"
        "init = ctypes.CFUNCTYPE(None)(get(sorvane.pyqlmninit._cpointer, None))\n"
        "plm = ctypes.CFUNCTYPE(None, I, I, I, F, F, F)(get(sorvane.pyplmpsi._cpointer, None))\n"
        "init()\n"
        "phi = np.array([0, 30, 90], np.float32)\n"
        "p, dp = np.full(3, 7, np.float32), np.full(3, 7, np.float32)\n"
        "plm(*(ctypes.byref(ctypes.c_int(v)) for v in (2, 1, 3)),\n"
        "    *(a.ctypes.data_as(F) for a in (phi, p, dp)))\n"
        "q, dq = sorvane.pyplmpsi(2, 1, 3, phi)\n"
        "print(p.tobytes() == q.tobytes() and dp.tobytes() == dq.tobytes())\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"


@pytest.mark.parametrize("name", ROUTINES)
def test_routine_attributes_set_and_delete(name):
    routine = getattr(sorvane, name)
    with pytest.raises(AttributeError) as excinfo:
        setattr(routine, name, 1)
    assert str(excinfo.value) == "over-writing fortran routine"
    with pytest.raises(AttributeError) as excinfo:
        del routine.no_such_attribute
    assert str(excinfo.value) == "delete non-existing fortran attribute"
    # Any other name is an ordinary attribute.
    routine.note = 1
    try:
        assert routine.note == 1
    finally:
        del routine.note
    assert not hasattr(routine, "note")


NOT_NAMES = [b"__doc__", 2**200, object(), ("__doc__",)]
NAMED_ENTRIES = {
    "get": lambda routine, name: type(routine).__getattribute__(routine, name),
    "set": lambda routine, name: type(routine).__setattr__(routine, name, 1),
    "delete": lambda routine, name: type(routine).__delattr__(routine, name),
}


@pytest.mark.parametrize("entry", NAMED_ENTRIES)
@pytest.mark.parametrize("name", NOT_NAMES, ids=lambda name: type(name).__name__)
def test_attribute_name_that_is_not_text_raises_type_error(routine, entry, name):
    # The type's slot wrappers pass any object on as the name.
    with pytest.raises(TypeError) as excinfo:
        NAMED_ENTRIES[entry](routine, name)
    assert str(excinfo.value) == f"attribute name must be string, not '{type(name).__name__}'"


SUBINTERPRETER = """
import _testcapi, sys
{first}
status = _testcapi.run_in_subinterp(
    "try:\\n"
    "    import {module}\\n"
    "except ImportError as e:\\n"
    "    print('refused:', e, '| cause:', type(e.__cause__).__name__, e.__cause__)\\n"
    "else:\\n"
    "    {use}\\n"
    "    print('loaded:', float(p[0]))\\n")
print('status', status)
"""
# A call in the sub-interpreter, leaving P(0) of degree 2 in p.
USES = {
    "sorvane": "sorvane.pyqlmninit(); p, _ = sorvane.pyplmpsi(2, 0, 1, [0.0])",
    "sorvane_pairs": "p = sorvane_pairs.evaluate([0.0], [[2, 0]])[0][0]",
    # Whether NumPy itself loads there decides what the modules must do.
    "numpy": "p = numpy.sqrt(numpy.float32([2.5]))",
}


@pytest.mark.parametrize("module", ["sorvane", "sorvane_pairs"])
@pytest.mark.parametrize("first", ["import {module}", "import numpy", ""])
def test_sub_interpreter_import_is_refused_where_numpy_cannot_load(run_python, module, first):
    pytest.importorskip("_testcapi")
    first = first.format(module=module)
    script = SUBINTERPRETER.format(first=first, module="{module}", use="{use}")
    numpy_there = run_python(script.format(module="numpy", use=USES["numpy"]))
    assert numpy_there.returncode == 0, numpy_there.stderr
    result = run_python(script.format(module=module, use=USES[module]))
    assert result.returncode == 0, result.stderr
    if FREE_THREADED and module == "sorvane":
        # Such an interpreter refuses a single-phase module in every
        # sub-interpreter itself, before the module's start-up runs.
        assert result.stdout.startswith(
            "refused: module sorvane does not support loading in subinterpreters"), result.stdout
    elif numpy_there.stdout.startswith("refused:") or (
            module == "sorvane" and sys.version_info >= (3, 13)):
        # Newer NumPy loads once per process (and, free-threaded, in no
        # sub-interpreter); NumPy 1.23 loads but not its Cython modules.
        # CPython 3.13 runs a single-phase module's start-up in the main
        # interpreter first, which loads NumPy there.
        assert result.stdout.startswith(
            f"refused: {module} cannot be imported in this sub-interpreter: NumPy, whose "
            "arrays it returns, cannot be loaded here | cause: ImportError "), result.stdout
    else:
        # Where NumPy loads (with its warning), so do the modules.
        assert numpy_there.stdout.startswith("loaded: 1.58113884925"), numpy_there.stdout
        assert result.stdout.startswith("loaded: 1.58113884925"), result.stdout
    assert result.stdout.endswith("status 0\n")


def test_pyqlmninit_takes_no_arguments():
    assert sorvane.pyqlmninit() is None
    assert sorvane.pyqlmninit() is None
    for args, kwargs in [((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError) as excinfo:
            sorvane.pyqlmninit(*args, **kwargs)
        assert "sorvane.pyqlmninit()" in str(excinfo.value)


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    assert nm is not None, "nm (binutils) is needed to read the dynamic symbol table"
    listing = subprocess.run(
        [nm, "-D", "--defined-only", sorvane.__file__],
        capture_output=True, text=True, check=True,
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_sorvane"]


@pytest.mark.parametrize("module", ["sorvane", "sorvane_pairs"])
def test_needs_no_glibc_newer_than_the_wheels_tag(module):
    # The wheels are tagged manylinux_2_31: every versioned symbol of the C
    # and C++ libraries that the module uses must exist there.
    if not sys.platform.startswith("linux"):
        pytest.skip("glibc symbol versions are a Linux matter")
    if sanitized:
        pytest.skip("the sanitizer run's build is not the wheel")
    libc = os.confstr("CS_GNU_LIBC_VERSION").split()
    if libc[0] != "glibc" or tuple(map(int, libc[1].split("."))) > (2, 36):
        pytest.skip(f"built on {' '.join(libc)}, not as the wheels are (Debian 12's glibc 2.36)")
    nm = shutil.which("nm")
    assert nm is not None, "nm (binutils) is needed to read the dynamic symbol table"
    listing = subprocess.run(
        [nm, "-D", "--undefined-only", "--with-symbol-versions",
         importlib.import_module(module).__file__],
        capture_output=True, text=True, check=True,
    ).stdout
    # manylinux_2_31's limits: glibc 2.31, libstdc++ 3.4.28, its ABI 1.3.12.
    limits = {"GLIBC_2": 31, "GLIBCXX_3.4": 28, "CXXABI_1.3": 12}
    newer = [line.split()[-1] for line in listing.splitlines()
             if (found := re.search(r"@(GLIBC_2|GLIBCXX_3\.4|CXXABI_1\.3)\.(\d+)$", line))
             and int(found.group(2)) > limits[found.group(1)]]
    assert newer == []


def test_import_fails_cleanly_without_numpy(run_python):
    result = run_python(
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        "    import sorvane\n"
        "except ImportError as exc:\n"
        "    print(type(exc).__name__, str(exc), sep='|')\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ImportError|numpy.core.multiarray failed to import\n"
    # The reason underneath is printed before being replaced.
    assert "Error" in result.stderr and "numpy" in result.stderr


# ---------------------------------------------------------------------------
# Type information: the installed stubs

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
    (workdir / "misuse.py").write_text(
        MISUSE_HEADER + "".join(line + "\n" for line, _, _ in MISUSES))
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file=", "--no-error-summary",
         "--show-error-codes", "--cache-dir", str(workdir / "cache"),
         "correct_use.py", "misuse.py"],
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
