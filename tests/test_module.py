"""The module as Python sees it: its names, the routine objects, start-up."""

import ctypes
import shutil
import subprocess

import pytest

import sorvane

MODULE_DOC = (
    "This module 'sorvane' is auto-generated with f2py (version:2).\n"
    "Functions:\n"
    "  pcrs,dpdps = pyplmpsi(l,i,nphi,phi)\n"
    "  pyqlmninit()\n"
    "."
)

PYPLMPSI_DOC = (
    "pcrs,dpdps = pyplmpsi(l,i,nphi,phi)\n\n"
    "Wrapper for ``pyplmpsi``.\n\n"
    "Parameters\n"
    "----------\n"
    "l : input int\n"
    "i : input int\n"
    "nphi : input int\n"
    "phi : input rank-1 array('f') with bounds (nphi)\n\n"
    "Returns\n"
    "-------\n"
    "pcrs : rank-1 array('f') with bounds (nphi)\n"
    "dpdps : rank-1 array('f') with bounds (nphi)"
)

PYQLMNINIT_DOC = "pyqlmninit()\n\nWrapper for ``pyqlmninit``.\n"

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
