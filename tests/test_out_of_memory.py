"""Allocation failures: every failed allocation gives MemoryError, never a crash.

Each case runs in a fresh interpreter, so that a crash takes down only that
interpreter.  There the k-th allocation after the start of an attempt fails,
for k = 0, 1, 2, ... until the attempt no longer reaches the failing
allocation: every allocation the operation makes fails once.
"""

import errno
import json
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import sorvane
from helpers import PHI

try:
    import _testcapi
except ImportError:
    _testcapi = None

# The child prints one line per attempt: k, the outcome, the reference
# counts that moved, and the outcome of an ordinary attempt right after it.
# The k is written before the attempt, so a crash shows where it happened.
CHILD = r"""
import ctypes, gc, json, os, sys
from functools import partial
import _testcapi
import numpy as np
import sorvane

sorvane.pyqlmninit()
gc.disable()  # no collection inside an attempt: the counts stay exact

routine = sorvane.pyplmpsi
phi = np.array(json.loads(sys.argv[3]), np.float32)
phi_list = phi.tolist()
phi_double = phi.astype(np.float64)
value = object()
float32 = np.dtype(np.float32)

capsule_api = ctypes.pythonapi
for function in ("PyCapsule_GetPointer", "PyCapsule_GetName", "PyCapsule_GetDestructor"):
    getattr(capsule_api, function).restype = ctypes.c_void_p
    getattr(capsule_api, function).argtypes = [ctypes.py_object] + (
        [ctypes.c_char_p] if function == "PyCapsule_GetPointer" else [])


def forget(name):
    def reset():
        if name in vars(routine):
            delattr(routine, name)
    return reset


sorvane.pyqlmninit.__name__ = "init"

# The case, from the parent's table: the operation, the reset before each
# attempt, and the objects whose counts must hold, each as an expression.
# Every operation is a C callable: an exception then passes through no Python
# frame but that of attempt(), whose frame object exists beforehand.  (Python
# 3.11 loses the exception when it cannot allocate a frame's object on the
# way out, and reports a SystemError in its place.)
operation, reset, watched = (eval(e) if e else None for e in json.loads(sys.argv[1]))


def describe(result):
    if isinstance(result, dict):
        return "a dict"
    if isinstance(result, tuple) and all(isinstance(a, np.ndarray) for a in result):
        return "arrays " + " ".join(f"{a.dtype} {a.tobytes().hex()}" for a in result)
    if type(result).__name__ == "PyCapsule":
        return "capsule name={} pointer={} destructor={}".format(
            capsule_api.PyCapsule_GetName(result),
            capsule_api.PyCapsule_GetPointer(result, None),
            capsule_api.PyCapsule_GetDestructor(result))
    return repr(result)


def outcome(operation):
    try:
        return describe(operation())
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"


def attempt(operation, k):
    # The outcome when allocation k fails, and whether the operation got
    # that far.
    sys._getframe()  # makes the frame object now, not while an exception passes
    _testcapi.set_nomemory(k, k + 1)
    try:
        result = operation()
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return "MemoryError", True
    except Exception as exc:
        error = exc
    else:
        error = None
    try:
        for _ in range(k + 1):
            object()  # one of these fails if the operation stopped short of k
        reached = True
    except MemoryError:
        reached = False
    _testcapi.remove_mem_hooks()
    if error is None:
        return describe(result), reached
    text = f"{type(error).__name__}: {error}"
    error = None  # its traceback holds this frame: no cycle left behind
    return text, reached


def counts():
    # By index: a loop variable, or enumerate's reused result tuple, would
    # hold one more reference.
    return [sys.getrefcount(watched[i]) for i in range(len(watched))]


reset = reset or (lambda: None)
for _ in range(2):  # first-use caches filled before counting
    reset()
    reference = outcome(operation)
reset()
print(json.dumps({"reference": reference}), flush=True)
for k in range(int(sys.argv[2])):
    before = counts()
    os.write(1, f"{k}".encode())
    result, reached = attempt(operation, k)
    reset()
    moved = [i for i, (b, a) in enumerate(zip(before, counts())) if a != b]
    again = outcome(operation)
    reset()
    print(json.dumps({"outcome": result, "moved": moved, "again": again}), flush=True)
    if not reached:
        break
"""

TOO_LONG = ("failed in converting 4th argument `phi' of sorvane.pyplmpsi to C/Fortran array"
            " -- 0-th dimension must be fixed to 5 but got 8")


def same_as_here(reference):
    """Whether the child's result is this process's, bit for bit."""
    return reference == "arrays " + " ".join(
        f"float32 {a.tobytes().hex()}" for a in sorvane.pyplmpsi(2, 1, 8, PHI))


def unnamed_capsule(reference):
    return reference.startswith("capsule name=None pointer=") and reference.endswith(
        " destructor=None") and "pointer=None" not in reference


LIST_PHI = "[phi_list, *phi_list, float32]"
# (name, operation, reset or None, watched objects: expressions in the child;
#  the outcome without injection: the child's text or a check of it)
CASES = [
    ("repr", "partial(repr, routine)", None, "[routine]", "'<fortran object>'"),
    ("repr with a name", "partial(repr, sorvane.pyqlmninit)", None, "[sorvane.pyqlmninit]",
     "'<fortran init>'"),
    ("missing attribute", "partial(getattr, routine, 'missing', None)", None, "[routine]",
     "None"),
    ("missing attribute raises", "partial(getattr, routine, 'missing')", None, "[routine]",
     "AttributeError: 'fortran' object has no attribute 'missing'"),
    ("__doc__", "partial(getattr, routine, '__doc__')", "forget('__doc__')", "[routine]",
     repr(sorvane.pyplmpsi.__doc__)),
    ("_cpointer", "partial(getattr, routine, '_cpointer')", "forget('_cpointer')", "[routine]",
     unnamed_capsule),
    ("__dict__", "partial(getattr, routine, '__dict__')", None, "[routine, routine.__dict__]",
     "a dict"),
    ("setattr", "partial(setattr, routine, 'note', value)", "forget('note')", "[routine, value]",
     "None"),
    ("list phi", "partial(routine, 2, 1, 8, phi_list)", None, LIST_PHI, same_as_here),
    ("float32 phi", "partial(routine, 2, 1, 8, phi)", None, "[phi, float32]", same_as_here),
    ("float64 phi", "partial(routine, 2, 1, 8, phi_double)", None, "[phi_double, float32]",
     same_as_here),
    ("unconvertible l", "partial(routine, 'x', 1, 8, phi)", None, "[phi, float32]",
     "ValueError: sorvane.pyplmpsi() 1st argument (l) can't be converted to int"),
    ("phi too long", "partial(routine, 2, 1, 5, phi)", None, "[phi, float32]",
     "ValueError: " + TOO_LONG),
    ("list phi too long", "partial(routine, 2, 1, 5, phi_list)", None, LIST_PHI,
     "ValueError: " + TOO_LONG),
    ("negative nphi", "partial(routine, 2, 1, -1, phi_double)", None, "[phi_double, float32]",
     "ValueError: failed to create intent(cache|hide)|optional array"
     "-- must have defined dimensions but got (-1,)"),
    ("missing argument", "partial(routine, 2, 1, 8)", None, "[routine]",
     "TypeError: sorvane.pyplmpsi() missing required argument 'phi' (pos 4)"),
    ("pyqlmninit", "sorvane.pyqlmninit", None, "[sorvane.pyqlmninit]", "None"),
]
EXPECTED = {name: expected for name, *_, expected in CASES}

# Far above the allocations of any case here (a few dozen at most); reaching
# it means that the loop never got past the operation.
LIMIT = 1000


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    """Every case in its own interpreter, a few at a time."""
    if _testcapi is None or not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("this Python has no _testcapi.set_nomemory to make allocations fail")
    cwd = tmp_path_factory.mktemp("out_of_memory")
    angles = json.dumps(PHI.tolist())

    spawning = threading.Lock()

    def spawn(case):
        # One child starts at a time, and again where the exec() fails with
        # EFAULT: on a loaded machine about one start in 150 did, while
        # other threads read their children's output.  The children still
        # run side by side.
        for attempt in range(3):
            try:
                with spawning:
                    return subprocess.Popen(
                        [sys.executable, "-c", CHILD, json.dumps(case), str(LIMIT), angles],
                        cwd=cwd,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            except OSError as error:
                if error.errno != errno.EFAULT or attempt == 2:
                    raise

    def run(case):
        child = spawn(case)
        with child:
            try:
                stdout, stderr = child.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                child.kill()
                raise
        return subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)

    with ThreadPoolExecutor(max_workers=4) as pool:
        yield {name: pool.submit(run, case) for name, *case, _ in CASES}


@pytest.mark.parametrize("name", EXPECTED)
def test_failed_allocation_raises_memory_error(children, name):
    expected = EXPECTED[name]
    child = children[name].result()
    lines = child.stdout.splitlines()
    assert child.returncode == 0, (
        f"exit status {child.returncode} at allocation "
        f"{lines[-1] if len(lines) > 1 else '(none)'}: {child.stderr[-2000:]}")
    reference = json.loads(lines[0])["reference"]
    assert expected(reference) if callable(expected) else reference == expected, reference
    attempts = [json.loads(line[len(str(k)):]) for k, line in enumerate(lines[1:])]
    assert 0 < len(attempts) < LIMIT, "the last attempt still reached a failing allocation"
    usual = {reference, "MemoryError"}
    if reference.split(":")[0].endswith("Error"):
        # Python 3.10, and 3.11.2 as Debian 12 has it, raise the exception
        # without its message when they cannot allocate the message.
        usual.add(reference.split(":")[0] + ": ")
    for k, report in enumerate(attempts):
        assert report["outcome"] in usual, f"allocation {k}"
        assert report["moved"] == [], f"reference counts moved at allocation {k}"
        assert report["again"] == reference, f"a later attempt differs after allocation {k}"
