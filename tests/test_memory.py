"""Memory and references: no call path keeps or drops a reference, leaves
memory behind, or copies what it rejects; an exhausted allocation raises and
releases what the call held.

One table of call paths, CALL_PATHS, serves every check: the exact counts of
each angle argument, the float32 dtype's count, the drift of every object a
path touches, and traced and resident memory.
"""

import contextlib
import contextvars
import ctypes
import gc
import json
import mmap
import os
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import sorvane
from helpers import (
    FREE_THREADED,
    INTEGER_CONVERSIONS,
    INTEGER_FAILURES,
    PARSER_FAILURES,
    PHI,
    SELF_LIST,
    count_means_nothing,
    every_second,
    linux_only,
    outcome,
    readonly,
    resident_kib,
    sanitized,
)

TESTS = Path(__file__).resolve().parent


class RefusesFloat:
    """Raises an error of its own when read as an angle."""

    def __float__(self):
        raise ArithmeticError("refused")


def accepted_angles(base):
    """Every way of giving angles that the call takes: name -> (nphi, phi),
    around the float32 vector base."""
    n = base.size
    wide = base.astype(np.float64)
    thirty = float(np.float64(30))  # made now: a literal's count may mean nothing
    return {
        "in place": (n, base),
        "float64 copy": (n, wide),
        "strided copy": (n, every_second(base)),
        "byte-swapped copy": (n, base.astype(">f4")),
        "read-only copy": (n, readonly(base)),
        "column": (n, base.reshape(n, 1)),
        "float64 row copy": (n, wide.reshape(1, n)),
        "list": (n, base.tolist()),
        "nested list": (n, [base.tolist()]),
        "tuple": (n, tuple(base.tolist())),
        "float": (1, thirty),
        "float32 scalar": (1, np.float32(30)),
        "0-d": (1, np.array(30, np.float32)),
        "nphi 0": (0, base[:1]),
        "nphi 0, float": (0, thirty),
    }


def refused_angles(base):
    """Every way in which the angles or nphi fail: name -> (nphi, phi)."""
    n = base.size
    thirty = float(np.float64(30))
    return {
        "longer": (3, base),
        "longer list": (3, base.tolist()),
        "shorter": (n + 1, base),
        "one for three": (3, base[:1]),
        "empty": (3, base[:0]),
        "empty, nphi 0": (0, base[:0]),
        "scalar for three": (3, thirty),
        "too many axes": (3, np.zeros((2, 3), np.float32)),
        "too many axes, copy": (6, np.zeros((2, 3))),
        "text array": (n, np.array(["a"] * n)),  # the copy cannot cast
        "dict": (n, {}),  # no array at all
        "text": (n, "".join("abc")),  # not interned: a live count
        "ragged": (n, [[1.0], [1.0, 2.0]]),
        "refusing item": (n, [RefusesFloat()] * n),
        "negative nphi": (-1, base),  # the outputs cannot be made
        "negative nphi, copy": (-1, base.astype(np.float64)),
        "negative nphi, list": (-1, base.tolist()),
        "negative nphi, scalar": (-1, thirty),
        "most negative nphi": (-2**31, base),
    }


def angle_cases(base):
    return {**accepted_angles(base), **refused_angles(base)}


# (l, i) that the series cache keeps, more of them than it has slots, so
# that they also evict one another.
CACHED_SERIES = [(l, i) for l in (0, 2, 8, 31, 34, 36, 60) for i in (0, 1, -3, l)]


def call_paths():
    """The table: (name, routine, args, kwargs, slow) for every way through
    the module.  A slow path costs a millisecond or more: degrees above the
    cache's reach, refilling the table (the cache then recomputes), and the
    list that holds itself, substituted down to the recursion limit."""
    plm, init = sorvane.pyplmpsi, sorvane.pyqlmninit
    paths = []
    for name, (nphi, phi) in angle_cases(PHI).items():
        paths.append((f"angles: {name}", plm, (2, 1, nphi, phi), {}, False))
    for l, i in CACHED_SERIES:
        paths.append((f"series {l}, {i}", plm, (l, i, 8, PHI), {}, False))
    for value, wanted in INTEGER_CONVERSIONS:
        paths.append((f"l = {value!r}", plm, (value, 1, 8, PHI), {}, False))
        paths.append((f"i = {value!r}", plm, (8, value, 8, PHI), {}, False))
        paths.append((f"nphi = {value!r}", plm, (8, 3, value, PHI[: max(wanted, 1)]), {}, False))
    for value, _ in INTEGER_FAILURES:
        slow = value is SELF_LIST
        paths.append((f"l = {value!r}", plm, (value, 1, 8, PHI), {}, slow))
        paths.append((f"i = {value!r}", plm, (2, value, 8, PHI), {}, slow))
        paths.append((f"nphi = {value!r}", plm, (2, 1, value, PHI), {}, slow))
    for args, kwargs in PARSER_FAILURES:
        paths.append((f"parser: {args!r} {kwargs!r}", plm, args, kwargs, False))
    paths.append(("keywords", plm, (), {"phi": PHI, "nphi": 8, "i": -4, "l": 6}, False))
    paths.append(("pyqlmninit(1)", init, (1,), {}, False))
    paths.append(("pyqlmninit(x=1)", init, (), {"x": 1}, False))
    paths.append(("degree 257", plm, (257, 0, 8, PHI), {}, True))
    paths.append(("degree 300", plm, (300, -7, 1, 30.0), {}, True))
    paths.append(("pyqlmninit()", init, (), {}, True))
    return paths


CALL_PATHS = call_paths()
FAST = [(routine, args, kwargs) for _, routine, args, kwargs, slow in CALL_PATHS if not slow]
SLOW = [(routine, args, kwargs) for _, routine, args, kwargs, slow in CALL_PATHS if slow]


def run(paths, rounds):
    for _ in range(rounds):
        for routine, args, kwargs in paths:
            try:
                routine(*args, **kwargs)
            except Exception:
                pass


def watched_objects(paths):
    """Everything whose reference count a wrong path would change."""
    objects = {
        "float32 dtype": np.dtype("float32"),
        "float64 dtype": np.dtype("float64"),
        "tuple": tuple,
        "ndarray": np.ndarray,
        "None": None,
        "pyplmpsi": sorvane.pyplmpsi,
        "pyqlmninit": sorvane.pyqlmninit,
        "module": sorvane,
    }
    for error in (TypeError, ValueError, IndexError, OverflowError, RecursionError,
                  ArithmeticError):
        objects[error.__name__] = error
    # Small ints are shared by everything, the counts themselves included.
    watched = {id(value) for value in objects.values()}
    for _routine, args, kwargs in paths:
        for value in list(args) + list(kwargs.values()):
            if type(value) not in (int, bool) and id(value) not in watched:
                watched.add(id(value))
                objects[f"argument {type(value).__name__} {id(value):#x}"] = value
    # None, the built-in types and more are immortal from Python 3.12 on:
    # their counts never move, so a check on them could not fail.
    return {name: value for name, value in objects.items() if not count_means_nothing(value)}


# The interpreter's attribute cache keeps the name of every lookup it caches,
# keyed by the name's address, and None in its free entries: the complex
# arguments' "real", a new string on every call, fills entries, takes
# references from None and keeps strings alive, up to the cache's size.
clear_attribute_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def reference_counts(values, getrefcount=sys.getrefcount):
    """The counts, read with the attribute cache just emptied and without a
    single attribute lookup of their own (one would fill a cache entry)."""
    clear_attribute_cache()
    return [getrefcount(value) for value in values]


@contextlib.contextmanager
def settled():
    """Between measurements: no garbage collection, which would release
    references of its own, and an attribute cache emptied at both ends."""
    gc.collect()
    clear_attribute_cache()
    gc.disable()
    try:
        yield
    finally:
        clear_attribute_cache()
        gc.enable()


# ---------------------------------------------------------------------------
# References

PHI_CASES = angle_cases(PHI)


@pytest.mark.parametrize("name", list(PHI_CASES))
def test_angle_argument_reference_count_is_kept(name):
    # Exactly: after a call that succeeds or fails at the angles, and after
    # one that fails at an integer before the angles are looked at.
    nphi, phi = PHI_CASES[name]
    assert not count_means_nothing(phi)
    before = sys.getrefcount(phi)
    for _ in range(100):
        outcome(2, 1, nphi, phi)
        outcome(2, "x", nphi, phi)
    assert sys.getrefcount(phi) == before


def test_float32_dtype_reference_count_is_kept():
    float32 = np.dtype("float32")
    before = sys.getrefcount(float32)
    held = [np.zeros(1, np.float32) for _ in range(10)]
    if sys.getrefcount(float32) == before:
        pytest.skip("the float32 dtype is immortal in this NumPy and Python: no count to keep")
    assert sys.getrefcount(float32) >= before + 10  # the count is live
    del held
    run(FAST, 10)
    with settled():
        before = sys.getrefcount(float32)
        run(FAST, 2000)
        assert sys.getrefcount(float32) == before


@pytest.mark.parametrize("name", list(accepted_angles(PHI)))
def test_results_hold_no_extra_references(name):
    nphi, phi = accepted_angles(PHI)[name]
    probe = object()
    named = sys.getrefcount(probe)  # 2, or 1 where the argument borrows (3.14)
    result = sorvane.pyplmpsi(2, 1, nphi, phi)
    assert sys.getrefcount(result) == named
    for vector in result:
        assert sys.getrefcount(vector) == named + 1  # and the tuple
        assert vector.base is None


def test_reference_counts_do_not_drift():
    objects = watched_objects(FAST + SLOW)
    names, values = list(objects), list(objects.values())
    # Live counts: the module's too, but where it is immortal.
    live = {"pyplmpsi", "pyqlmninit"} | (set() if FREE_THREADED else {"module"})
    assert live <= set(objects)
    run(FAST, 100)
    run(SLOW, 2)
    with settled():
        reference_counts(values)
        before = reference_counts(values)
        run(FAST, 2000)
        run(SLOW, 20)
        after = reference_counts(values)
    # A reference kept or dropped by one path moves a count by at least the
    # 20 rounds of the slow paths; a stray one or two come from threads that
    # other tests leave behind in this process (an event loop, say), which
    # also touch None and the types.
    drift = {name: new - old for name, old, new in zip(names, before, after)
             if abs(new - old) >= 10}
    assert drift == {}


# ---------------------------------------------------------------------------
# Memory

# Angle vectors long enough that a copy kept by one call shows at once.
LONG = np.zeros(10000, np.float32)
LONG_CASES = angle_cases(LONG)


@pytest.mark.parametrize("name", list(LONG_CASES))
def test_converted_angles_are_released(name):
    nphi, phi = LONG_CASES[name]
    outcome(2, 0, nphi, phi)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(200):
            outcome(2, 0, nphi, phi)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # A copy of the angles alone would take 40000 bytes on every call.
    assert grown < 40000


def test_misfit_array_is_not_copied():
    # Rejected by its shape before any cast (test_angle_argument.py).
    phi = np.zeros(1_000_000)  # a single-precision copy takes 4 MB
    tracemalloc.start()
    try:
        kind, _ = outcome(2, 0, 3, phi)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert kind is ValueError
    assert peak < 1_000_000


def test_traced_memory_does_not_grow():
    run(FAST, 20)
    run(SLOW, 1)
    tracemalloc.start()
    try:
        with settled():
            run(FAST, 20)
            run(SLOW, 1)
            clear_attribute_cache()
            before = tracemalloc.get_traced_memory()[0]
            run(FAST, 300)
            run(SLOW, 5)
            clear_attribute_cache()
            grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # One object of 16 bytes kept by a single fast path adds 4800 bytes.
    assert grown < 2048, grown


@linux_only
@pytest.mark.skipif(sanitized,
                    reason="AddressSanitizer's quarantine keeps released memory resident")
def test_resident_memory_does_not_grow():
    run(FAST, 100)
    with settled():
        before = resident_kib(os.getpid())
        run(FAST, 1500)
        clear_attribute_cache()
        grown = resident_kib(os.getpid()) - before
    # A path that kept one result vector of 8 angles (over 100 bytes) would
    # add 150 kB; a few pages of allocator noise at most.
    assert grown < 96, grown


def vm_flags(address):
    """The flags of the mapping that holds address, from /proc/self/smaps."""
    inside = False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                start, end = (int(bound, 16) for bound in head[0].split("-"))
                inside = start <= address < end
            elif inside and head[0] == "VmFlags:":
                return head[1:]
    raise AssertionError(f"no mapping holds {address:#x}")


def handler_name(vector):
    try:
        from numpy._core.multiarray import get_handler_name
    except ImportError:  # NumPy 1.x
        from numpy.core.multiarray import get_handler_name
    return get_handler_name(vector)


large_pages = pytest.mark.skipif(
    not os.path.isfile("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"),
    reason="the kernel has no transparent huge pages")


def large_result(n=1_000_000):
    phi = np.linspace(0.0, 180.0, n, dtype=np.float32)
    return phi, sorvane.pyplmpsi(20, 3, n, phi)


@linux_only
@large_pages
def test_large_results_are_numpy_arrays_of_their_own():
    phi, (pcrs, dpdps) = large_result()
    n = phi.size
    small, _ = sorvane.pyplmpsi(20, 3, 1000, phi[:1000])
    assert handler_name(small) == "default_allocator"
    assert (pcrs[:1000].view(np.uint32) == small.view(np.uint32)).all()
    expected = pcrs.copy()
    for vector in (pcrs, dpdps):
        assert handler_name(vector) == "sorvane_large_pages"
        assert vector.flags.owndata and vector.base is None
    # Resizing moves the data through the same memory, zeros beyond.
    pcrs.resize(2 * n, refcheck=False)
    assert (pcrs[:n].view(np.uint32) == expected.view(np.uint32)).all()
    assert not pcrs[n:].any()
    pcrs.resize(10, refcheck=False)
    assert (pcrs.view(np.uint32) == expected[:10].view(np.uint32)).all()


@linux_only
@large_pages
def test_released_large_results_serve_the_next_of_their_size():
    # Fresh memory is cleared by the system as it is first written, a fault
    # a page at least: at l = 2 a sixth of a call's time.  The next results of
    # the same size take the released blocks, and their values are their own;
    # the blocks of sizes no longer in use make room.
    import resource

    for n in (1_500_000, 2_000_000, 2_500_000):
        large_result(n)
    phi, results = large_result()
    with open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size") as f:
        page = int(f.read())
    pages = sum(-(-vector.nbytes // page) for vector in results)
    expected = [vector.copy() for vector in results]
    del results
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    again = sorvane.pyplmpsi(20, 3, phi.size, phi)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before < pages
    for vector, values in zip(again, expected):
        assert handler_name(vector) == "sorvane_large_pages"
        assert (vector.view(np.uint32) == values.view(np.uint32)).all()


def advice_shows():
    """Whether advice for large pages shows in a mapping's flags; a user-mode
    emulator takes it and does nothing."""
    region = mmap.mmap(-1, 1 << 22, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    try:
        region.madvise(mmap.MADV_HUGEPAGE)
        view = np.frombuffer(region, np.uint8)
        shows = "hg" in vm_flags(view.ctypes.data)
        del view
        return shows
    finally:
        region.close()


@linux_only
@large_pages
def test_large_results_ask_for_large_pages():
    # Each 4 KiB page of fresh memory written first costs a fault; at
    # 10^6 angles they took as long as the evaluation at l = 2.
    if not advice_shows():
        pytest.skip("advice for large pages has no effect here (a user-mode emulator)")
    _, results = large_result()
    for vector in results:
        assert "hg" in vm_flags(vector.ctypes.data + vector.nbytes // 2)


LARGE_PAGE_RESIDENT = """
import sys
import numpy as np, sorvane
from helpers import resident_kib

n = int(sys.argv[1])
with open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size") as f:
    page = int(f.read())
sorvane.pyqlmninit()
phi = np.ones(n, np.float32)
sorvane.pyplmpsi(2, 0, 8, phi[:8])
before = resident_kib("self")
results = sorvane.pyplmpsi(2, 0, n, phi)
grown = resident_kib("self") - before
pages = -(-results[0].nbytes // page)
print(grown * 1024 <= 2 * pages * page + (256 << 10), [r.ctypes.data % page for r in results])
"""


@linux_only
@large_pages
@pytest.mark.parametrize("n", [2**19, 2**20, 2**21])
def test_large_results_take_only_their_own_large_pages(run_python, n):
    # Sizes of whole large pages, the ones users pass most: each vector starts
    # on a large page, and k pages of data take k pages, not k + 1.
    result = run_python(f"import sys; sys.path.insert(0, {str(TESTS)!r})\n" + LARGE_PAGE_RESIDENT,
                        str(n))
    assert (result.returncode, result.stdout) == (0, "True [0, 0]\n"), result.stderr


HANDLER_AFTER_FAILURE = """
import contextvars, sys
import _testcapi
import numpy as np, sorvane
try:
    from numpy._core.multiarray import get_handler_name
except ImportError:
    from numpy.core.multiarray import get_handler_name

sorvane.pyqlmninit()
n = 524288
phi = np.zeros(n, np.float32)
seen = set()

def attempts():
    contextvars.ContextVar("w").set(0)  # the thread's own context made
    for k in range(200):
        _testcapi.set_nomemory(k, k + 1)
        try:
            sorvane.pyplmpsi(2, 1, n, phi)
            done = True
        except MemoryError:
            done = False
        finally:
            _testcapi.remove_mem_hooks()
        seen.add(get_handler_name())
        if done:
            break
    seen.add(done)
    if len(sys.argv) > 1:
        # Every allocation from the k-th on failing, where a context's token
        # cannot be made either: the interpreter may give up, but no crash.
        _testcapi.set_nomemory(int(sys.argv[1]), 0)
        try:
            sorvane.pyplmpsi(2, 1, n, phi)
        finally:
            _testcapi.remove_mem_hooks()

attempts()
print(sorted(map(str, seen)))
"""


@linux_only
@large_pages
def test_current_handler_stays_the_callers_after_a_failed_large_call(run_python):
    pytest.importorskip("_testcapi")
    result = run_python(HANDLER_AFTER_FAILURE)
    assert (result.returncode, result.stdout) == (0, "['True', 'default_allocator']\n"), (
        result.stderr[-3000:])
    for k in range(12):
        result = run_python(HANDLER_AFTER_FAILURE, str(k))
        assert result.returncode >= 0, f"signal {-result.returncode} at k = {k}"


class CountingHandler:
    """A NumPy memory handler of the user's, which counts its allocations."""

    MALLOC = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
    CALLOC = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t)
    REALLOC = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
    FREE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)

    class Struct(ctypes.Structure):
        pass

    def __init__(self, name):
        libc = ctypes.CDLL(None)
        for function, restype, argtypes in [
                ("malloc", ctypes.c_void_p, [ctypes.c_size_t]),
                ("calloc", ctypes.c_void_p, [ctypes.c_size_t, ctypes.c_size_t]),
                ("realloc", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_size_t]),
                ("free", None, [ctypes.c_void_p])]:
            getattr(libc, function).restype = restype
            getattr(libc, function).argtypes = argtypes
        self.allocations = 0

        def count(result):
            self.allocations += 1
            return result

        # Kept for the life of the process: arrays made with the handler
        # call these when they are freed.
        self.functions = (
            self.MALLOC(lambda ctx, size: count(libc.malloc(size))),
            self.CALLOC(lambda ctx, count_, size: count(libc.calloc(count_, size))),
            self.REALLOC(lambda ctx, ptr, size: count(libc.realloc(ptr, size))),
            self.FREE(lambda ctx, ptr, size: libc.free(ptr)),
        )
        fields = [("name", ctypes.c_char * 127), ("version", ctypes.c_uint8),
                  ("ctx", ctypes.c_void_p),
                  ("malloc", self.MALLOC), ("calloc", self.CALLOC), ("realloc", self.REALLOC),
                  ("free", self.FREE)]
        handler_type = type("Handler", (ctypes.Structure,), {"_fields_": fields})
        self.struct = handler_type(name.encode(), 1, None, *self.functions)
        self.capsule_name = ctypes.create_string_buffer(b"mem_handler")
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        self.capsule = new(ctypes.addressof(self.struct), self.capsule_name, None)

    def set_current(self):
        """Makes the handler current in the running context."""
        try:
            api = np._core._multiarray_umath._ARRAY_API
        except AttributeError:  # NumPy 1.x
            api = np.core.multiarray._ARRAY_API
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.py_object, ctypes.c_char_p]
        table = ctypes.cast(get(api, None), ctypes.POINTER(ctypes.c_void_p))
        set_handler = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)(table[304])
        set_handler(self.capsule)


USERS_HANDLER = CountingHandler("users_accounting")


@pytest.mark.parametrize("n", [1000, 524288, 1_000_000])
def test_a_users_memory_handler_makes_every_result(n):
    phi = np.zeros(n, np.float32)

    def call():
        USERS_HANDLER.set_current()
        before = USERS_HANDLER.allocations
        results = sorvane.pyplmpsi(2, 0, n, phi)
        return results, USERS_HANDLER.allocations - before

    (pcrs, dpdps), allocations = contextvars.copy_context().run(call)
    assert allocations == 2
    assert [handler_name(r) for r in (pcrs, dpdps)] == ["users_accounting"] * 2
    expected = sorvane.pyplmpsi(2, 0, 8, phi[:8])
    assert all((r[:8].view(np.uint32) == e.view(np.uint32)).all()
               for r, e in zip((pcrs, dpdps), expected))


# ---------------------------------------------------------------------------
# Exhausted memory

# In a fresh interpreter with a cap on the address space, the call runs out
# of memory at one of its three allocations: the single-precision copy of
# float64 angles, pcrs after that copy, or dpdps after pcrs used the angles
# in place.  Afterwards the vector that the call did allocate (none when the
# copy failed) must fit again: it was released.
EXHAUST = """
import json, resource, sys
import numpy as np, sorvane

n = 4_000_000
vector = 4 * n
phi_type, headroom, probe = {
    "copy": (np.float64, vector // 2, 0),
    "pcrs": (np.float64, 3 * vector // 2, n),
    "dpdps": (np.float32, 3 * vector // 2, n),
}[sys.argv[1]]
phi = np.zeros(n, phi_type)
float32 = np.dtype("float32")

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

count = sys.getrefcount(float32)
_, hard = resource.getrlimit(resource.RLIMIT_AS)
cap = address_space() + headroom
resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
# A user-mode emulator accepts the cap and keeps it off.
capped = resource.getrlimit(resource.RLIMIT_AS)[0] == cap
raised = set()
for _ in range(20):
    try:
        sorvane.pyplmpsi(0, 0, n, phi)
        raised.add("nothing")
    except Exception as exc:
        raised.add(type(exc).__name__)
try:
    np.ones(probe, np.float32)
    released = True
except MemoryError:
    released = False
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
print(json.dumps({"capped": capped, "raised": sorted(raised), "released": released,
                  "dtype": sys.getrefcount(float32) - count}))
"""


@pytest.fixture(scope="module")
def exhausted(run_python):
    reports = {}

    def report(which):
        if which not in reports:
            result = run_python(EXHAUST, which)
            assert result.returncode == 0, result.stderr
            reports[which] = json.loads(result.stdout), result.stderr
        if not reports[which][0]["capped"]:
            pytest.skip("the address-space cap has no effect here (qemu-user ignores it)")
        return reports[which]

    return report


# Under AddressSanitizer (the sanitizer run sets SORVANE_SANITIZED) a capped
# address space ends the process inside the sanitizer's own allocator, and
# its quarantine keeps released memory from being reused.
not_sanitized = pytest.mark.skipif(
    sanitized, reason="AddressSanitizer cannot run under a capped address space"
)


@linux_only
@not_sanitized
@pytest.mark.parametrize("which", ["copy", "pcrs", "dpdps"])
def test_exhausted_memory_raises_and_releases(exhausted, which):
    report, _ = exhausted(which)
    assert report["raised"] == ["MemoryError"]
    assert report["released"]


@linux_only
@not_sanitized
@pytest.mark.parametrize("which", ["copy", "pcrs", "dpdps"])
def test_exhausted_memory_keeps_float32_dtype_count(exhausted, which):
    report, stderr = exhausted(which)
    assert report["dtype"] == 0
    assert "Reference count error" not in stderr
