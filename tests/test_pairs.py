"""sorvane_pairs: every row bit for bit the per-pair call of sorvane, at any
number of threads and into the caller's arrays; its arguments and their
errors; its own coefficient table; the module as installed."""

import concurrent.futures
import doctest
import os
import pydoc
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import sorvane
import sorvane_pairs
from helpers import bits, sanitized

# ---------------------------------------------------------------------------
# Values

SPECIAL_ANGLES = [
    0.0, -0.0, 90.0, -90.0, 180.0, 270.0, -360.0, 720.0, 30.0, 45.5, -0.25, 12.75,
    1e-40, -1e-45, 1e-30, 1e30, -1e30, 3e38, np.nan, -np.nan, np.inf, -np.inf,
]


def angles(count, seed):
    """count angles: the special ones at positions that move with count,
    whole, half and quarter degrees and arbitrary values in between."""
    rng = np.random.default_rng(seed)
    grid = rng.integers(-1440, 1440, 4 * count) / rng.choice([1, 2, 4], 4 * count)
    mixed = np.concatenate([grid, rng.uniform(-400, 400, count), SPECIAL_ANGLES])
    return rng.permutation(mixed)[:count].astype(np.float32)


def random_pairs(seed):
    """Odd degrees, negative orders, |i| > l, degrees above the table's 34,
    repeats, and the degrees whose coefficients overflow (inf from 110 on,
    NaN from 517 on)."""
    rng = np.random.default_rng(seed)
    degrees = rng.integers(-3, 71, 120)
    orders = rng.integers(-2, 3, 120) + rng.integers(-1, 2, 120) * degrees
    pairs = np.stack([degrees, orders], axis=1)
    overflowing = [[110, 0], [115, 3], [127, -2], [517, 0], [520, 1], [600, -7], [1024, 1000]]
    return np.concatenate([pairs, pairs[:5], overflowing]).astype(np.int64)


PAIR_SETS = {
    "pairs(0)": lambda: sorvane_pairs.pairs(0),
    "pairs(20)": lambda: sorvane_pairs.pairs(20),  # 256 angles a block
    "pairs(35)": lambda: sorvane_pairs.pairs(35),
    "pairs(60)": lambda: sorvane_pairs.pairs(60),
    "random 1": lambda: random_pairs(1),
    "random 2": lambda: random_pairs(2).astype(np.int32)[::-1],
    "one odd order": lambda: [[40, -39]],
}
COUNTS = [1, 2, 3, 5, 8, 16, 17, 31, 32, 33, 40, 95, 97, 255, 256, 257, 1000]


def per_pair(phi, pairs):
    """The rows as the loop of sorvane's per-pair calls gives them."""
    pairs = np.asarray(pairs)
    p = np.empty((len(pairs), phi.size), np.float32)
    dp = np.empty_like(p)
    if phi.size:
        for row, (l, i) in enumerate(pairs.tolist()):
            p[row], dp[row] = sorvane.pyplmpsi(l, i, phi.size, phi)
    return p, dp


@pytest.mark.parametrize("count", COUNTS)
@pytest.mark.parametrize("pair_set", PAIR_SETS)
def test_every_row_is_the_per_pair_call(pair_set, count):
    pairs = PAIR_SETS[pair_set]()
    phi = angles(count, seed=count)
    expected = bits(per_pair(phi, pairs))
    for workers in (1, 4):
        p, dp = sorvane_pairs.evaluate(phi, pairs, workers=workers)
        assert p.dtype == dp.dtype == np.float32
        assert p.flags.c_contiguous and dp.flags.c_contiguous
        np.testing.assert_array_equal(bits([p, dp]), expected, err_msg=f"workers={workers}")
        out = (np.full_like(p, np.nan), np.full_like(dp, np.nan))
        given = sorvane_pairs.evaluate(phi, pairs, out=out, workers=workers)
        assert given[0] is out[0] and given[1] is out[1]
        np.testing.assert_array_equal(bits(out), expected, err_msg=f"out, workers={workers}")


@pytest.mark.parametrize("count", [36_000, 36_001])
def test_results_larger_than_the_caches_are_the_per_pair_calls(count):
    # 32 MiB of results and more are written past the caches, each thread's
    # first block cut short to bring the rest to whole lines where every row
    # shares one alignment (a count of angles that is a multiple of 16).
    pairs = sorvane_pairs.pairs(20)
    phi = angles(count, seed=count)
    assert 8 * len(pairs) * count >= 32 << 20
    expected = bits(per_pair(phi, pairs))
    for workers in (1, 3):
        np.testing.assert_array_equal(bits(sorvane_pairs.evaluate(phi, pairs, workers=workers)),
                                      expected, err_msg=f"workers={workers}")
        out = (np.full((len(pairs), count), np.nan, np.float32),
               np.full((len(pairs), count), np.nan, np.float32))
        sorvane_pairs.evaluate(phi, pairs, out=out, workers=workers)
        np.testing.assert_array_equal(bits(out), expected, err_msg=f"out, workers={workers}")


@pytest.mark.parametrize(
    "phi",
    [
        [0, 30.5, 90],
        (0.0, 30.5, 90.0),
        np.array([0, 30.5, 90], np.float64),
        np.array([0, 30.5, 90], ">f4"),
        np.array([0, 30, 90], np.int16),
        np.array([0, 30.5, 90, 7], np.float32)[:3],
        np.array([0, 7, 30.5, 7, 90], np.float32)[::2],
        np.array([0, 30.5, 90], np.float16),
    ],
    ids=["list", "tuple", "float64", "big-endian", "int16", "slice", "strided", "float16"],
)
def test_angles_convert_as_numpy_converts_them(phi):
    pairs = [[2, 0], [3, 1], [10, 7]]
    converted = np.asarray(phi).astype(np.float32)
    np.testing.assert_array_equal(
        bits(sorvane_pairs.evaluate(phi, pairs)), bits(per_pair(converted, pairs)))


@pytest.mark.parametrize(
    "pairs",
    [[[4, 1]], np.array([[4, 1]], np.uint8), np.array([[4, 1]], ">i2"),
     np.array([[4, 1]], np.uint64), np.array([[9, 4, 1]], np.int64)[:, 1:],
     np.asfortranarray(np.array([[4, 1], [6, 2]], np.int32))],
    ids=["list", "uint8", "big-endian int16", "uint64", "strided", "fortran"],
)
def test_pairs_of_any_integer_type(pairs):
    phi = angles(9, seed=9)
    np.testing.assert_array_equal(
        bits(sorvane_pairs.evaluate(phi, pairs)), bits(per_pair(phi, np.asarray(pairs))))


@pytest.mark.parametrize(
    "phi, pairs, shape",
    [([], [[2, 0], [4, 1]], (2, 0)), ([1.0, 2.0], np.empty((0, 2), int), (0, 2)),
     ([], np.empty((0, 2), int), (0, 0))],
)
def test_empty_grids_and_pair_sets(phi, pairs, shape):
    p, dp = sorvane_pairs.evaluate(phi, pairs, workers=3)
    assert p.shape == dp.shape == shape and p.dtype == dp.dtype == np.float32


def test_the_instruction_set_does_not_change_a_bit(tmp_path):
    # SORVANE_PATH names the instruction set of the sums; each path this
    # CPU has must give the bits of the default one.
    code = (
        "import sys, numpy as np, sorvane_pairs\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from test_pairs import angles, random_pairs\n"
        "p, dp = sorvane_pairs.evaluate(angles(1000, 5), random_pairs(5), workers=2)\n"
        "sys.stdout.buffer.write(np.stack([p, dp]).tobytes())\n"
    )
    here = str(Path(__file__).parent)
    expected = np.stack(sorvane_pairs.evaluate(angles(1000, 5), random_pairs(5))).tobytes()
    ran = []
    for path in ["portable", "avx2", "avx512", "neon"]:
        result = subprocess.run([sys.executable, "-c", code, here], capture_output=True,
                                cwd=tmp_path, env={**os.environ, "SORVANE_PATH": path},
                                timeout=300)
        if b"names no code path" in result.stderr:
            continue  # not on this CPU or build: the message lists the paths
        assert result.returncode == 0, result.stderr.decode()
        assert result.stdout == expected, path
        ran.append(path)
    assert "portable" in ran and len(ran) >= 2, ran


# ---------------------------------------------------------------------------
# Threads

def test_results_do_not_depend_on_the_threads():
    phi = angles(3000, seed=3)
    pairs = np.concatenate([sorvane_pairs.pairs(30), random_pairs(3)])
    expected = bits(sorvane_pairs.evaluate(phi, pairs))
    for workers in (2, 7, -1, 1000):
        np.testing.assert_array_equal(
            bits(sorvane_pairs.evaluate(phi, pairs, workers=workers)), expected,
            err_msg=f"workers={workers}")

    def call(k):
        workers = (1, 2, 3, 7)[k % 4]
        return bits(sorvane_pairs.evaluate(phi, pairs, workers=workers))

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for result in pool.map(call, range(24)):
            np.testing.assert_array_equal(result, expected)


# ---------------------------------------------------------------------------
# pairs(lmax)

def test_calls_alternating_between_pair_sets_each_get_their_own():
    # The coefficients of the last pairs are kept for the next call with the
    # same pairs: sets of one size but other pairs, from several threads,
    # must not take another's.
    phi = angles(300, 7)
    sets = [sorvane_pairs.pairs(20), sorvane_pairs.pairs(20)[::-1].copy(), random_pairs(3)[:121]]
    expected = [bits(per_pair(phi, pairs)) for pairs in sets]

    def call(k):
        return bits(sorvane_pairs.evaluate(phi, sets[k % 3], workers=1 + k % 2))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for k, got in enumerate(pool.map(call, range(30))):
            np.testing.assert_array_equal(got, expected[k % 3], err_msg=f"call {k}")


@pytest.mark.parametrize("lmax", [0, 1, 2, 3, 10, 34, 35, 1024])
def test_pairs_lists_even_degrees_then_orders(lmax):
    pairs = sorvane_pairs.pairs(lmax=lmax)
    recipe = [(l, i) for l in range(0, lmax + 1, 2) for i in range(l + 1)]
    assert pairs.dtype == np.int32 and pairs.flags.c_contiguous
    assert pairs.shape == (len(recipe), 2) == ((lmax // 2 + 1) ** 2, 2)
    assert pairs.tolist() == [list(pair) for pair in recipe]


@pytest.mark.parametrize(
    "lmax, error, message",
    [(-1, ValueError, "lmax must be 0 ... MAX_DEGREE = 1024"),
     (1025, ValueError, "lmax must be 0 ... MAX_DEGREE = 1024"),
     (2**70, ValueError, "lmax must be 0 ... MAX_DEGREE = 1024"),
     (4.0, TypeError, "lmax must be an integer, not 'float'"),
     ("4", TypeError, "lmax must be an integer, not 'str'")],
)
def test_pairs_refuses_what_is_no_degree(lmax, error, message):
    with pytest.raises(error) as excinfo:
        sorvane_pairs.pairs(lmax)
    assert str(excinfo.value) == message


# ---------------------------------------------------------------------------
# Errors

PHI = np.linspace(0, 180, 5, dtype=np.float32)
GOOD = [[2, 0], [3, 1]]
# A ragged sequence: NumPy 1.24 and later refuse it; before, NumPy warned
# (an error under this suite's warning filter) that it would.
if tuple(int(part) for part in np.__version__.split(".")[:2]) >= (1, 24):
    RAGGED_ERROR, RAGGED_MESSAGE = ValueError, "setting an array element with a sequence"
else:
    RAGGED_ERROR = np.VisibleDeprecationWarning
    RAGGED_MESSAGE = "Creating an ndarray from ragged nested sequences"


def fresh_out():
    return (np.full((2, 5), 7, np.float32), np.full((2, 5), 7, np.float32))


# (name, (arguments, keywords) as a function of a valid out, exception, the message's start)
BAD_CALLS = [
    ("phi 2-D", lambda out: ((PHI.reshape(5, 1), GOOD), {}), ValueError,
     "phi must be one-dimensional, not of 2 dimensions"),
    ("phi scalar", lambda out: ((3.0, GOOD), {}), ValueError,
     "phi must be one-dimensional, not of 0 dimensions"),
    ("phi complex", lambda out: ((PHI + 0j, GOOD), {}), TypeError,
     "phi must hold real numbers, not complex64"),
    ("phi text", lambda out: ((["a"] * 5, GOOD), {}), TypeError,
     "phi must hold real numbers, not <U1"),
    ("phi objects", lambda out: ((np.array([1.0] * 5, object), GOOD), {}), TypeError,
     "phi must hold real numbers, not object"),
    ("phi ragged", lambda out: (([1.0, [2.0]], GOOD), {}), RAGGED_ERROR,
     "phi cannot be converted to an array: " + RAGGED_MESSAGE),
    ("pairs 1-D", lambda out: ((PHI, [2, 0]), {}), ValueError, "pairs must have shape (n, 2)"),
    ("pairs (n, 3)", lambda out: ((PHI, [[2, 0, 1]]), {}), ValueError,
     "pairs must have shape (n, 2)"),
    ("pairs float", lambda out: ((PHI, [[2.0, 0.0]]), {}), TypeError,
     "pairs must hold integers, not float64"),
    ("pairs bool", lambda out: ((PHI, [[True, False]]), {}), TypeError,
     "pairs must hold integers, not bool"),
    ("pairs objects", lambda out: ((PHI, np.array(GOOD, object)), {}), TypeError,
     "pairs must hold integers, not object"),
    ("pairs ragged", lambda out: ((PHI, [[2, 0], [3]]), {}), RAGGED_ERROR,
     "pairs cannot be converted to an array: " + RAGGED_MESSAGE),
    ("degree above the limit", lambda out: ((PHI, [[2, 0], [1025, 0]]), {}), ValueError,
     "pairs[1, 0]: degree 1025 is above MAX_DEGREE = 1024"),
    ("degree beyond 32 bits", lambda out: ((PHI, [[2, 0], [-(2**31) - 1, 0]]), {}), ValueError,
     "pairs[1, 0]: the degree does not fit a 32-bit integer"),
    ("order beyond 32 bits", lambda out: ((PHI, [[2, 2**31]]), {}), ValueError,
     "pairs[0, 1]: the order does not fit a 32-bit integer"),
    ("order beyond 63 bits", lambda out: ((PHI, np.array([[2, 2**63]], np.uint64)), {}),
     ValueError, "pairs[0, 1]: the order does not fit a 32-bit integer"),
    ("out a list", lambda out: ((PHI, GOOD), {"out": list(fresh_out())}), TypeError,
     "out must be a tuple of two arrays (p, dp)"),
    ("out of one", lambda out: ((PHI, GOOD), {"out": out[:1]}), TypeError,
     "out must be a tuple of two arrays (p, dp)"),
    ("out not arrays", lambda out: ((PHI, GOOD), {"out": (out[0], [[0.0] * 5] * 2)}), TypeError,
     "out[1] must be a numpy.ndarray, not 'list'"),
    ("out float64", lambda out: ((PHI, GOOD), {"out": (out[0].astype(float), out[1])}),
     TypeError, "out[0] must have dtype float32, not float64"),
    ("out big-endian", lambda out: ((PHI, GOOD), {"out": (out[0], out[1].astype(">f4"))}),
     TypeError, "out[1] must have dtype float32, not >f4"),
    ("out shape", lambda out: ((PHI, GOOD), {"out": (out[0], out[1][:, :4])}), ValueError,
     "out[1] must have shape (2, 5)"),
    ("out transposed",
     lambda out: ((PHI, GOOD), {"out": (out[0], np.ones((5, 2), np.float32).T)}), ValueError,
     "out[1] must be C-contiguous and aligned"),
    ("out read-only", lambda out: ((PHI, GOOD), {"out": (out[0], read_only(out[1]))}),
     ValueError, "out[1] is read-only"),
    ("out twice", lambda out: ((PHI, GOOD), {"out": (out[0], out[0])}), ValueError,
     "out[0] and out[1] share memory"),
    ("out overlapping", lambda out: ((PHI, GOOD), {"out": overlapping()}), ValueError,
     "out[0] and out[1] share memory"),
    ("out holding phi", lambda out: ((out[1][1], GOOD), {"out": out}), ValueError,
     "out[1] shares memory with phi"),
    ("workers 0", lambda out: ((PHI, GOOD), {"workers": 0}), ValueError,
     "workers must be a positive number of threads, or -1 for every CPU"),
    ("workers -2", lambda out: ((PHI, GOOD), {"workers": -2}), ValueError,
     "workers must be a positive number of threads, or -1 for every CPU"),
    ("workers huge", lambda out: ((PHI, GOOD), {"workers": 2**64}), ValueError,
     "workers must be a positive number of threads, or -1 for every CPU"),
    ("workers float", lambda out: ((PHI, GOOD), {"workers": 2.0}), TypeError,
     "workers must be an integer, not 'float'"),
    ("out by position", lambda out: ((PHI, GOOD, out), {}), TypeError,
     "evaluate() takes at most 2 positional arguments (3 given)"),
    ("no pairs", lambda out: ((PHI,), {}), TypeError,
     "evaluate() missing required argument 'pairs' (pos 2)"),
    # CPython's own message, which Python 3.13 reworded.
    ("unknown keyword", lambda out: ((PHI, GOOD), {"psi": PHI}), TypeError,
     ("'psi' is an invalid keyword argument for evaluate()",
      "evaluate() got an unexpected keyword argument 'psi'")),
]


def overlapping():
    memory = np.zeros(15, np.float32)
    return memory[:10].reshape(2, 5), memory[5:].reshape(2, 5)


def read_only(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("name, call, error, message", BAD_CALLS,
                         ids=[case[0] for case in BAD_CALLS])
def test_bad_arguments_raise_and_write_nothing(name, call, error, message):
    out = fresh_out()
    args, keywords = call(out)
    keywords = {"out": out, **keywords} if len(args) < 3 else keywords
    # Those given must be held as often after the failure as before.
    held = [sys.getrefcount(a) for a in (*out, PHI)]
    with pytest.raises(error) as excinfo:
        sorvane_pairs.evaluate(*args, **keywords)
    assert str(excinfo.value).startswith(message), str(excinfo.value)
    assert [sys.getrefcount(a) for a in (*out, PHI)] == held
    assert all((array == 7).all() for array in out)


def test_references_balance_on_success():
    phi = np.linspace(0, 90, 7, dtype=np.float32)
    pairs = np.array(GOOD)
    out = (np.empty((2, 7), np.float32), np.empty((2, 7), np.float32))
    held = [sys.getrefcount(a) for a in (phi, pairs, *out)]
    for _ in range(3):
        sorvane_pairs.evaluate(phi, pairs, out=out, workers=2)
        sorvane_pairs.evaluate(phi, pairs)
    assert [sys.getrefcount(a) for a in (phi, pairs, *out)] == held


MEMORY_CASES = {
    # The results: 961 rows of 10^6 angles, twice.
    "results": "sorvane_pairs.evaluate(np.zeros(10**6, np.float32), sorvane_pairs.pairs(60))",
    # The coefficients of 10^6 series of 513 terms.
    "work space": "sorvane_pairs.evaluate([1.0], np.tile([[1024, 0]], (10**6, 1)))",
}


@pytest.mark.skipif(sanitized, reason="AddressSanitizer cannot run under a capped address space")
@pytest.mark.parametrize("case", MEMORY_CASES)
def test_memory_that_cannot_be_had_raises_memory_error(run_python, case):
    code = (
        "import resource, numpy as np, sorvane_pairs\n"
        "with open('/proc/self/statm') as f:\n"
        "    used = int(f.read().split()[0]) * resource.getpagesize()\n"
        "_, hard = resource.getrlimit(resource.RLIMIT_AS)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + 2**30, hard))\n"
        "try:\n"
        f"    {MEMORY_CASES[case]}\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
        # Released again: a call that fits still runs.
        "print(sorvane_pairs.evaluate([0.0], [[2, 0]])[0][0, 0])\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "MemoryError\n1.5811388\n"


# ---------------------------------------------------------------------------
# The module

def test_its_own_table_whatever_sorvane_has_done(run_python):
    # A fresh process: sorvane's table is empty and stays so, this module's
    # is filled on import.
    code = (
        "import numpy as np, sorvane, sorvane_pairs\n"
        "phi = np.linspace(0, 180, 37, dtype=np.float32)\n"
        "pairs = sorvane_pairs.pairs(34)\n"
        "before = sorvane_pairs.evaluate(phi, pairs)\n"
        "assert not sorvane.pyplmpsi(2, 0, phi.size, phi)[0].any()\n"
        "sorvane.pyqlmninit()\n"
        "after = sorvane_pairs.evaluate(phi, pairs)\n"
        "for row, (l, i) in enumerate(pairs.tolist()):\n"
        "    p, dp = sorvane.pyplmpsi(l, i, phi.size, phi)\n"
        "    for mine, theirs in zip((*before, *after), (p, dp, p, dp)):\n"
        "        assert np.array_equal(mine[row].view(np.uint32), theirs.view(np.uint32))\n"
        "print('ok', float(before[0][0, 0]))\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok 0.7071067690849304\n"


def test_help_shows_the_numpydoc_docstrings():
    text = pydoc.render_doc(sorvane_pairs, renderer=pydoc.plaintext)
    assert "evaluate(phi, pairs, *, out=None, workers=1)" in text
    assert "pairs(lmax)" in text
    for section in ("Parameters\n", "Returns\n", "Raises\n", "Examples\n"):
        assert sorvane_pairs.evaluate.__doc__.count(section) == 1
        assert sorvane_pairs.pairs.__doc__.count(section) == 1
    assert str(__import__("inspect").signature(sorvane_pairs.evaluate)) == (
        "(phi, pairs, *, out=None, workers=1)")
    assert sorvane_pairs.MAX_DEGREE == 1024


def test_docstring_examples_run():
    failures, tried = doctest.testmod(sorvane_pairs, verbose=False, report=True)
    assert tried >= 4 and failures == 0


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    assert nm is not None, "nm (binutils) is needed to read the symbol tables"
    listing = subprocess.run([nm, "-D", "--defined-only", sorvane_pairs.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_sorvane_pairs"]
    # Its own coefficient table, not sorvane's: a local symbol of its own.
    local = subprocess.run([nm, sorvane_pairs.__file__], capture_output=True, text=True,
                           check=True).stdout.split("\n")
    assert [line.split()[1] for line in local if line.endswith(" qlmnval_")] == ["b"]


def test_stubs_are_installed_and_name_what_the_module_holds(tmp_path):
    stubs = Path(sorvane_pairs.__file__).parent / "sorvane_pairs-stubs" / "__init__.pyi"
    assert stubs.is_file()
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "sorvane_pairs"],
                            capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
