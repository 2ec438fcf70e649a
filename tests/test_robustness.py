"""Extreme arguments, huge degrees, references and memory, threads."""

import contextlib
import gc
import json
import os
import random
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

import sorvane
from helpers import PHI, SELF_LIST, bits, every_second, readonly

# Degrees and orders at the ends of the 32-bit range, around the end of the
# table (34), where 2^l overflows single precision (128) and where the
# factorial sums overflow double precision (517).  Every pair of them is
# evaluated, orders above the degree included.
EXTREMES = [-2**31, -2**31 + 1, -1, 0, 1, 33, 34, 35, 36, 127, 128, 129, 516, 517]

FLOAT32_MAX = float(np.finfo(np.float32).max)

# Angles that no series should trip over: NaN of both signs, infinities,
# signed zeros, subnormals, huge and ordinary values.  21 of them: two full
# groups of eight and a padded group of five on the vector paths.
ANGLES = np.array(
    [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0,
     1e-45, -1e-45, 1e-40, -1.1754942e-38,  # subnormal, the last the largest
     1e30, -1e30, FLOAT32_MAX,
     30, -150, 400, 1e-3, 90, 180,
     262144, 262145],  # 2^25 / 128 and above: where degree 128 leaves the vector range
    np.float32,
)
NOT_FINITE = ~np.isfinite(ANGLES)
# s * psi overflows single precision for every s >= 2.
OVERFLOWING = np.abs(ANGLES) > FLOAT32_MAX / 2


def evaluate(l, i, angles=ANGLES):
    phi = np.asarray(angles, np.float32)
    return sorvane.pyplmpsi(l, i, phi.size, phi)


def no_function(l, i):
    """No series at all: order above the degree, negative degree, or an odd
    order below degree 2 (its series starts at s = 2)."""
    return l < 0 or abs(i) > l or (abs(i) % 2 == 1 and l < 2)


@pytest.fixture(scope="module")
def extreme_grid():
    return {(l, i): evaluate(l, i) for l in EXTREMES for i in EXTREMES}


# What the finite, non-overflowing angles give for each degree of EXTREMES
# that has a series.
DEGREE_CLASS = {
    0: "finite",
    1: "zero",  # odd: every coefficient is a residue below the threshold
    33: "residue",
    34: "finite",
    35: "residue",
    36: "finite",  # above the table, computed directly
    127: "overflow",  # the residues of the alternating sums overflow single
    128: "zero",  # 2^l is infinite: every coefficient is a zero
    129: "zero",
    516: "zero",
    517: "nan",  # the largest terms overflow double: the sums are NaN
}


@pytest.mark.parametrize("l", EXTREMES)
def test_extreme_degrees_and_orders_follow_the_value_rules(extreme_grid, l):
    for i in EXTREMES:
        p, dp = extreme_grid[(l, i)]
        assert p.shape == dp.shape == ANGLES.shape
        if no_function(l, i):
            # Zeros as bits, whatever the angle, NaN included.
            assert not bits(p).any() and not bits(dp).any(), i
            continue
        # A NaN or infinite argument of any term makes both sums NaN, even
        # where every coefficient is zero (0 * NaN); degree 0 has only the
        # term s = 0, whose argument 0 * psi is 0 for every finite psi.
        nan_angles = NOT_FINITE | (OVERFLOWING if l >= 2 else False)
        assert np.isnan(p[nan_angles]).all() and np.isnan(dp[nan_angles]).all(), i
        p, dp = p[~nan_angles], dp[~nan_angles]
        kind = DEGREE_CLASS[l]
        if kind == "zero" or (kind == "residue" and i == 0):
            # Order 0 of an odd degree squares its residue: below the
            # threshold up to degree 37.
            assert not bits(p).any() and not bits(dp).any(), i
        elif kind == "finite":
            assert np.isfinite(p).all() and np.isfinite(dp).all(), i
        elif kind == "residue":
            assert np.isfinite(p).all() and np.isfinite(dp).all(), i
            assert np.abs(p).max() < 1e-3 and np.abs(dp).max() < 1e-2, i
            assert bits(p).any(), i
        elif kind == "overflow":
            finite = np.isfinite(p).all() and np.isfinite(dp).all()
            assert finite == (abs(i) == 127), i
        else:
            assert np.isnan(p).all() and np.isnan(dp).all(), i


def negated(p, q):
    """q is -p exactly: the same NaNs, every other value with the sign bit
    flipped, and +0 where the sum is zero (an exact cancellation gives +0
    whatever the signs)."""
    nan = np.isnan(p)
    if not np.array_equal(nan, np.isnan(q)):
        return False
    p, q = bits(p[~nan]), bits(q[~nan])
    return np.array_equal(q, np.where(p == 0, 0, p ^ 0x80000000))


@pytest.mark.parametrize("l", [l for l in EXTREMES if l >= 0])
def test_order_sign_at_extreme_degrees(extreme_grid, l):
    # Even degree: order -i is the function of order i, bit for bit.  Odd
    # degree: every coefficient flips its sign with the order, and so do
    # the sums, exactly.
    for i in [i for i in EXTREMES if 0 < i <= l]:
        p, dp = extreme_grid[(l, i)]
        q, dq = evaluate(l, -i)
        if l % 2 == 0:
            assert np.array_equal(bits(p), bits(q)), i
            assert np.array_equal(bits(dp), bits(dq)), i
        else:
            assert negated(p, q) and negated(dp, dq), i


# A degree above 255 has too many terms to keep: every call computes its
# coefficients afresh, some 0.03 s here, so fewer single-angle calls.
UNCACHED_ANGLES = [0, 2, 4, 6, 10, 14]


@pytest.mark.parametrize("l", EXTREMES)
def test_vector_equals_calls_per_angle_at_extremes(extreme_grid, l):
    for i in EXTREMES:
        p, dp = extreme_grid[(l, i)]
        # Moved by three places, every angle lands in another lane and group.
        q, dq = evaluate(l, i, np.roll(ANGLES, 3))
        assert np.array_equal(bits(np.roll(p, 3)), bits(q)), i
        assert np.array_equal(bits(np.roll(dp, 3)), bits(dq)), i
        uncached = l > 255 and not no_function(l, i)
        if uncached and i not in (0, 1, l):
            continue
        for k in UNCACHED_ANGLES if uncached else range(ANGLES.size):
            q, dq = evaluate(l, i, ANGLES[k : k + 1])
            assert bits(q)[0] == bits(p)[k] and bits(dq)[0] == bits(dp)[k], (i, k)


GRID_IN_FRESH_INTERPRETER = """
import json, sys
import numpy as np, sorvane

degrees, angle_bits = json.loads(sys.argv[1])
angles = np.array(angle_bits, np.uint32).view(np.float32)

def grid():
    out = {}
    for l in degrees:
        for i in degrees:
            p, dp = sorvane.pyplmpsi(l, i, angles.size, angles)
            out[f"{l} {i}"] = [p.view(np.uint32).tolist(), dp.view(np.uint32).tolist()]
    return out

before = grid()
sorvane.pyqlmninit()
print(json.dumps({"before": before, "after": grid()}))
"""


def test_extremes_before_and_after_the_table_is_filled(run_python, extreme_grid):
    # The whole grid, twice, in a fresh interpreter: every call returns (the
    # fixture's timeout is generous), and before the table is filled only the
    # even degrees up to 34 differ, zeros wherever the filled table gives a
    # number and NaN wherever it gives NaN.
    result = run_python(
        GRID_IN_FRESH_INTERPRETER, json.dumps([EXTREMES, bits(ANGLES).tolist()])
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    for l in EXTREMES:
        for i in EXTREMES:
            here = [bits(a).tolist() for a in extreme_grid[(l, i)]]
            assert report["after"][f"{l} {i}"] == here, (l, i)
            before = report["before"][f"{l} {i}"]
            if l in (0, 34) and not no_function(l, i):
                for filled, empty in zip(extreme_grid[(l, i)], before):
                    empty = np.array(empty, np.uint32).view(np.float32)
                    nan = np.isnan(filled)
                    assert np.array_equal(np.isnan(empty), nan), (l, i)
                    assert not bits(empty[~nan]).any(), (l, i)
            else:
                assert before == here, (l, i)


# ---------------------------------------------------------------------------
# Huge degrees

HUGE_DEGREE = """
import sys
import numpy as np, sorvane

sorvane.pyqlmninit()
l, i = int(sys.argv[1]), int(sys.argv[2])
phi = np.array([0, 30, np.nan], np.float32)
print("calling", flush=True)
sorvane.pyplmpsi(l, i, phi.size, phi)
print("returned", flush=True)
"""


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_huge_degrees_compute_without_crashing_or_growing(tmp_path):
    # A call costs about l^2 operations: degrees in the millions take hours.
    # The call must be under way, in constant memory, not crashed: the
    # coefficients are computed a block at a time whatever the degree.
    cases = [(10**6, 0), (10**6, 10**6 - 1), (2**31 - 1, 0), (2**31 - 1, -(2**31 - 1))]
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", HUGE_DEGREE, str(l), str(i)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
        )
        for l, i in cases
    ]
    try:
        for process in processes:
            assert process.stdout.readline() == "calling\n"
        time.sleep(0.3)
        first = [resident_kib(process.pid) for process in processes]
        time.sleep(1.0)
        for case, process, rss in zip(cases, processes, first):
            assert process.poll() is None, (case, process.stderr.read())
            assert resident_kib(process.pid) - rss < 256, case
    finally:
        for process in processes:
            process.kill()
            process.communicate()


# ---------------------------------------------------------------------------
# References and memory


class Index:
    """An integer argument that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RefusesInt:
    """Raises an error of its own when read as an integer."""

    def __index__(self):
        raise ArithmeticError("refused")


class RefusesFloat:
    """Raises an error of its own when read as an angle."""

    def __float__(self):
        raise ArithmeticError("refused")


# Every way through pyplmpsi that returns: (nphi, phi).
ANGLE_INPUTS = {
    "in place": (8, PHI),
    "float64 copy": (8, PHI.astype(np.float64)),
    "strided copy": (8, every_second(PHI)),
    "byte-swapped copy": (8, PHI.astype(">f4")),
    "read-only copy": (8, readonly(PHI)),
    "column": (8, PHI.reshape(8, 1)),
    "float64 row copy": (8, PHI.astype(np.float64).reshape(1, 8)),
    "list": (8, PHI.tolist()),
    "nested list": (8, [PHI.tolist()]),
    "tuple": (8, tuple(PHI.tolist())),
    "float": (1, 30.0),
    "float32 scalar": (1, np.float32(30)),
    "0-d": (1, np.array(30, np.float32)),
    "nphi 0": (0, PHI[:1]),
    "nphi 0, float": (0, 30.0),
}

# Every way in which the angles or nphi fail.
ANGLE_FAILURES = {
    "longer": (3, PHI),
    "longer list": (3, PHI.tolist()),
    "shorter": (9, PHI),
    "one for three": (3, PHI[:1]),
    "empty": (3, PHI[:0]),
    "empty, nphi 0": (0, PHI[:0]),
    "scalar for three": (3, 30.0),
    "too many axes": (3, np.zeros((2, 3), np.float32)),
    "too many axes, copy": (6, np.zeros((2, 3))),
    "text array": (8, np.array(["a"] * 8)),
    "dict": (8, {}),
    "text": (8, "abc"),
    "ragged": (8, [[1.0], [1.0, 2.0]]),
    "refusing item": (8, [RefusesFloat()] * 8),
    "negative nphi": (-1, PHI),
    "negative nphi, copy": (-1, PHI.astype(np.float64)),
    "negative nphi, list": (-1, PHI.tolist()),
    "negative nphi, scalar": (-1, 30.0),
    "most negative nphi": (-2**31, PHI),
}

# Integer arguments that convert, by the argument they stand for.
INTEGER_INPUTS = {
    "l": [True, 2.9, "7", b"7", 3 + 4j, [5, 6], np.int64(6), np.float32(2.5), Index(8)],
    "i": [True, -2.9, "-3", b"3", 1 + 4j, [5, 6], np.int32(-6), Index(-2)],
    "nphi": [8.5, "8", b"8", 8 + 0j, [8], np.int16(8), Index(8)],
}

# Integer arguments that fail: every kind of failure.
INTEGER_FAILURES = [
    [], None, {}, "x", b"", 2**31, -2**31 - 1, [2**31], complex(2**40, 0),
    RefusesInt(), [RefusesInt()],
]

PARSER_FAILURES = [
    ((), {}),
    ((2, 0, 8), {}),
    ((2, 0, 8, PHI, PHI), {}),
    ((2, 0, 8), {"l": 2}),
    ((2, 0), {"nphi": 8, "phi": PHI, "x": 1}),
]

# (l, i) that the series cache keeps, more of them than it has slots, so
# that they also evict one another.
CACHED_SERIES = [(l, i) for l in (0, 2, 8, 31, 34, 36, 60) for i in (0, 1, -3, l)]


def call(routine, args, kwargs):
    try:
        routine(*args, **kwargs)
    except Exception:
        pass


def fast_paths():
    """(routine, args, kwargs) for every path that costs microseconds."""
    plm = sorvane.pyplmpsi
    paths = []
    for nphi, phi in list(ANGLE_INPUTS.values()) + list(ANGLE_FAILURES.values()):
        paths.append((plm, (2, 1, nphi, phi), {}))
    for l, i in CACHED_SERIES:
        paths.append((plm, (l, i, 8, PHI), {}))
    for value in INTEGER_INPUTS["l"]:
        paths.append((plm, (value, 1, 8, PHI), {}))
    for value in INTEGER_INPUTS["i"]:
        paths.append((plm, (8, value, 8, PHI), {}))
    for value in INTEGER_INPUTS["nphi"]:
        paths.append((plm, (8, 3, value, PHI), {}))
    for value in INTEGER_FAILURES:
        paths.append((plm, (value, 1, 8, PHI), {}))
        paths.append((plm, (2, value, 8, PHI), {}))
        paths.append((plm, (2, 1, value, PHI), {}))
    for args, kwargs in PARSER_FAILURES:
        paths.append((plm, args, kwargs))
    paths.append((plm, (), {"phi": PHI, "nphi": 8, "i": -4, "l": 6}))
    paths.append((sorvane.pyqlmninit, (1,), {}))
    paths.append((sorvane.pyqlmninit, (), {"x": 1}))
    return paths


def slow_paths():
    """Paths that cost a millisecond or more: degrees above the cache's
    reach, refilling the table (the cache then recomputes), and the list
    that holds itself, substituted down to the recursion limit."""
    return [
        (sorvane.pyplmpsi, (257, 0, 8, PHI), {}),
        (sorvane.pyplmpsi, (300, -7, 1, 30.0), {}),
        (sorvane.pyqlmninit, (), {}),
        (sorvane.pyplmpsi, (SELF_LIST, 1, 8, PHI), {}),
        (sorvane.pyplmpsi, (2, SELF_LIST, 8, PHI), {}),
        (sorvane.pyplmpsi, (2, 1, SELF_LIST, PHI), {}),
    ]


def run(paths, rounds):
    for _ in range(rounds):
        for routine, args, kwargs in paths:
            call(routine, args, kwargs)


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
    for routine, args, kwargs in paths:
        for value in list(args) + list(kwargs.values()):
            if type(value) not in (int, bool) and id(value) not in watched:
                watched.add(id(value))
                objects[f"argument {type(value).__name__} {id(value):#x}"] = value
    return objects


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


def test_results_hold_no_extra_references():
    for nphi, phi in ANGLE_INPUTS.values():
        result = sorvane.pyplmpsi(2, 1, nphi, phi)
        assert sys.getrefcount(result) == 2  # the name and the argument
        for vector in result:
            assert sys.getrefcount(vector) == 3  # the tuple, the name, the argument
            assert vector.base is None


def test_reference_counts_do_not_drift():
    fast, slow = fast_paths(), slow_paths()
    objects = watched_objects(fast + slow)
    names, values = list(objects), list(objects.values())
    assert sys.getrefcount(objects["float32 dtype"]) > 2  # a live count
    run(fast, 100)
    run(slow, 2)
    with settled():
        reference_counts(values)
        before = reference_counts(values)
        run(fast, 2000)
        run(slow, 20)
        after = reference_counts(values)
    # A reference kept or dropped by one path moves a count by at least the
    # 20 rounds of the slow paths; a stray one or two come from threads that
    # other tests leave behind in this process (an event loop, say), which
    # also touch None and the types.
    drift = {name: new - old for name, old, new in zip(names, before, after)
             if abs(new - old) >= 10}
    assert drift == {}


def test_traced_memory_does_not_grow():
    fast, slow = fast_paths(), slow_paths()
    run(fast, 20)
    run(slow, 1)
    tracemalloc.start()
    try:
        with settled():
            run(fast, 20)
            run(slow, 1)
            clear_attribute_cache()
            before = tracemalloc.get_traced_memory()[0]
            run(fast, 300)
            run(slow, 5)
            clear_attribute_cache()
            grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # One object of 16 bytes kept by a single fast path adds 4800 bytes.
    assert grown < 2048, grown


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.skipif(bool(os.environ.get("SORVANE_SANITIZED")),
                    reason="AddressSanitizer's quarantine keeps released memory resident")
def test_resident_memory_does_not_grow():
    fast = fast_paths()
    run(fast, 100)
    with settled():
        before = resident_kib(os.getpid())
        run(fast, 1500)
        clear_attribute_cache()
        grown = resident_kib(os.getpid()) - before
    # A path that kept one result vector of 8 angles (over 100 bytes) would
    # add 150 kB; a few pages of allocator noise at most.
    assert grown < 96, grown


# ---------------------------------------------------------------------------
# Threads

THREAD_ANGLES = np.concatenate(
    [np.linspace(-400, 400, 29), [0.0, -0.0, np.nan, np.inf, 1e-40, 1e30, 12345.678]]
).astype(np.float32)

# Degrees the cache keeps and degrees it cannot (above 255); more series
# than the cache has slots, so threads evict one another's.
THREAD_SERIES = sorted(
    {(l, i) for l in (0, 2, 7, 20, 31, 34, 36, 60, 100, 127, 200, 255)
     for i in (0, 1, -1, l // 2, -l, l + 1)} | {(257, 0), (300, -7)}
)


class Angle:
    """An angle that runs Python code when read: the interpreter may switch
    threads in the middle of a call's argument conversion."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def test_threads_get_the_single_threaded_results():
    angle_inputs = {
        "in place": THREAD_ANGLES,
        "list": THREAD_ANGLES.tolist(),
        "objects": [Angle(value) for value in THREAD_ANGLES.tolist()],
    }

    def results(l, i, phi):
        p, dp = sorvane.pyplmpsi(l, i, THREAD_ANGLES.size, phi)
        return p.tobytes() + dp.tobytes()

    expected = {(l, i): results(l, i, THREAD_ANGLES) for l, i in THREAD_SERIES}
    threads_count = 16
    barrier = threading.Barrier(threads_count)
    mismatches = []
    failures = []

    def work(seed):
        try:
            rng = random.Random(seed)
            series = THREAD_SERIES[:]
            rng.shuffle(series)
            phi = angle_inputs[("in place", "list", "objects")[seed % 3]]
            barrier.wait()
            for k, (l, i) in enumerate(series):
                if seed % 4 == 0 and k % 10 == 0:
                    assert sorvane.pyqlmninit() is None  # identical values again
                if results(l, i, phi) != expected[(l, i)]:
                    mismatches.append((seed, l, i))
        except Exception as exc:  # reported below, not lost in the thread
            failures.append(repr(exc))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(threads_count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
    assert mismatches == []


def test_calls_from_within_argument_conversion():
    # Converting l and the angles runs Python code that refills the table
    # and evaluates other series; the outer call still gets its own.
    phi = THREAD_ANGLES
    expected = [a.tobytes() for a in sorvane.pyplmpsi(34, 3, phi.size, phi)]

    class Meddling(Angle):
        def __float__(self):
            sorvane.pyqlmninit()
            for l in (0, 34, 35, 100, 257):
                sorvane.pyplmpsi(l, 3, phi.size, phi)
            return self.value

    class Degree:
        def __index__(self):
            sorvane.pyqlmninit()
            sorvane.pyplmpsi(34, 5, 2, [Meddling(1.0), Meddling(2.0)])
            return 34

    angles = [Meddling(value) for value in phi.tolist()]
    got = [a.tobytes() for a in sorvane.pyplmpsi(Degree(), 3, phi.size, angles)]
    assert got == expected


SMALL_STACK = """
import os, threading
import numpy as np, sorvane

sorvane.pyqlmninit()
phi = np.linspace(-400, 400, 37).astype(np.float32)
cases = [(2, 0), (34, 7), (200, 3), (257, 0), (517, 1)]
expected = [sorvane.pyplmpsi(l, i, phi.size, phi)[0].tobytes() for l, i in cases]
got = []

def work():
    got.extend(sorvane.pyplmpsi(l, i, phi.size, phi)[0].tobytes() for l, i in cases)

# The least that threads may have: Python's 32 KiB, or the C library's
# minimum where that is more (128 KiB on aarch64).
threading.stack_size(max(32 * 1024, os.sysconf("SC_THREAD_STACK_MIN")))
thread = threading.Thread(target=work)
thread.start()
thread.join()
print(got == expected)
"""


def test_threads_with_the_smallest_stack(run_python):
    # Every path's working storage fits in the smallest thread stack.
    result = run_python(SMALL_STACK)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"
