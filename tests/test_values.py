"""Series values: exact results, symmetries, zeros, the coefficient table,
extreme degrees, orders and angles, and accuracy against independent
evaluations."""

import importlib.util
import json
import platform
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import scipy.special

import sorvane
from helpers import bits, linux_only, resident_kib

# Angles in degrees for properties that hold at every angle: both signs,
# beyond a full turn, off the whole degrees.
ANGLES = np.concatenate(
    [np.arange(-360.0, 720.5, 7.5), [1e-3, 0.1, 33.3, 89.99, 179.9, 12345.678]]
).astype(np.float32)

# Made by fixtures/make_value_bits.py, which says where they come from.
VALUE_BITS = json.loads((Path(__file__).parent / "fixtures" / "value_bits.json").read_text())


def evaluate(l, i, angles=ANGLES):
    phi = np.asarray(angles, np.float32)
    return sorvane.pyplmpsi(l, i, phi.size, phi)


def fixture_bits(l, i):
    """The pinned (angles, p bits, dp bits) of one (l, i)."""
    case = next(c for c in VALUE_BITS if (c["l"], c["i"]) == (l, i))
    return case["angles"], [int(b, 16) for b in case["p"]], [int(b, 16) for b in case["dp"]]


# ---------------------------------------------------------------------------
# Exact values, symmetries and zeros


def test_degree_zero_is_the_constant_root_half():
    _, (root_half, *_), _ = fixture_bits(0, 0)
    assert root_half == int(bits(np.float32(np.sqrt(0.5))))  # 0.70710677, rounded once
    p, dp = evaluate(0, 0)
    assert bits(p).tolist() == [root_half] * ANGLES.size
    assert bits(dp).tolist() == [0] * ANGLES.size  # +0.0, never -0.0


@pytest.mark.parametrize("case", VALUE_BITS, ids=[f"{c['l']},{c['i']}" for c in VALUE_BITS])
def test_exact_values_of_small_degrees(case):
    # Degree 2 at 90 degrees: the derivative is a rounding residue
    # (2.0734133e-07), not 0.
    p, dp = evaluate(case["l"], case["i"], case["angles"])
    assert bits(p).tolist() == [int(b, 16) for b in case["p"]]
    assert bits(dp).tolist() == [int(b, 16) for b in case["dp"]]


def test_each_angle_is_evaluated_on_its_own():
    # Element k of the results depends on element k of the angles alone: not
    # on its neighbours, its position or how many angles come with it.
    rng = np.random.default_rng(7)
    angles = np.concatenate([
        [0.0, -0.0, 90, -90, 180, 360, 1e7, -1e7, np.inf, -np.inf, np.nan,
         1e-45, -1e-45, 1e-40, 1.2e-38, 3.4e38],
        rng.uniform(-180, 180, 64),
        rng.uniform(-1e4, 1e4, 16),
        10.0 ** rng.uniform(-8, 0, 32),  # small angles
    ]).astype(np.float32)
    for l, i in [(0, 0), (2, 1), (7, 3), (12, -5), (20, 20), (31, 1), (34, 7), (36, 2), (60, 11)]:
        p, dp = evaluate(l, i, angles)
        q, dq = evaluate(l, i, angles[::-1])
        assert bits(p).tolist() == bits(q).tolist()[::-1], (l, i)
        assert bits(dp).tolist() == bits(dq).tolist()[::-1], (l, i)
        for k in range(angles.size):
            q, dq = evaluate(l, i, angles[k : k + 1])
            assert bits(q)[0] == bits(p)[k] and bits(dq)[0] == bits(dp)[k], (l, i, k)


@pytest.mark.parametrize("l", range(2, 35, 2))
def test_order_sign_does_not_matter(l):
    # For even degrees the function of order -i is that of order i.  (For odd
    # degrees from 31 on, the residues that survive the threshold flip sign
    # with the order, see test_order_sign_at_extreme_degrees; below that they
    # are all zero, see the next test.)
    for i in range(1, l + 1):
        p, dp = evaluate(l, i)
        q, dq = evaluate(l, -i)
        assert bits(p).tolist() == bits(q).tolist(), i
        assert bits(dp).tolist() == bits(dq).tolist(), i


@pytest.mark.parametrize("l", range(1, 30, 2))
def test_odd_degrees_vanish_exactly(l):
    # Every coefficient is mathematically zero; the rounding residues stay
    # below the threshold up to degree 29, so the sums are exact +0.0.
    for i in range(-l, l + 1):
        p, dp = evaluate(l, i)
        assert bits(p).tolist() == [0] * ANGLES.size, i
        assert bits(dp).tolist() == [0] * ANGLES.size, i


@pytest.mark.parametrize(
    "l, i",
    [
        # order above the degree: no such function
        (0, 1), (2, 3), (2, -3), (5, 6), (20, -21), (34, 35), (40, 41),
        # negative degrees
        (-1, 0), (-2, 0), (-2, 1), (-34, -2),
        # the ends of the 32-bit range that cost nothing to evaluate
        (-2**31, 0), (-2**31, -2**31), (-2**31, 2**31 - 1),
        (5, -2**31), (0, 2**31 - 1), (2**31 - 1, -2**31),
    ],
)
def test_no_function_gives_zeros(l, i):
    p, dp = evaluate(l, i)
    assert bits(p).tolist() == [0] * ANGLES.size
    assert bits(dp).tolist() == [0] * ANGLES.size


# ---------------------------------------------------------------------------
# The coefficient table


def test_refilling_the_table_changes_nothing():
    cases = [(l, i) for l in range(0, 35, 2) for i in range(0, l + 1, 3)]
    before = [evaluate(l, i) for l, i in cases]
    assert sorvane.pyqlmninit() is None
    after = [evaluate(l, i) for l, i in cases]
    for (l, i), (p, dp), (q, dq) in zip(cases, before, after):
        assert bits(p).tolist() == bits(q).tolist(), (l, i)
        assert bits(dp).tolist() == bits(dq).tolist(), (l, i)


def test_even_degrees_are_zero_until_the_table_is_filled(run_python):
    # The table is process-wide: only a fresh interpreter shows it empty.
    _, (at_zero, *_), _ = fixture_bits(2, 0)
    result = run_python(
        "import numpy as np, sorvane\n"
        "phi = np.array([-30, 0, 12.5, 30, 90, 180, 400], np.float32)\n"
        "def nonzero():\n"
        "    return [(l, i) for l in range(0, 35, 2) for i in range(-l, l + 1)\n"
        "            if any(a.view(np.uint32).any()\n"
        "                   for a in sorvane.pyplmpsi(l, i, phi.size, phi))]\n"
        "print(nonzero())\n"
        "for args, kwargs in [((1,), {}), ((), {'x': 1})]:\n"
        "    try:\n"
        "        sorvane.pyqlmninit(*args, **kwargs)\n"
        "    except TypeError:\n"
        "        pass\n"
        "print(nonzero())\n"
        "sorvane.pyqlmninit()\n"
        "print(hex(sorvane.pyplmpsi(2, 0, 1, phi[1:2])[0].view(np.uint32)[0]))\n"
    )
    assert result.returncode == 0, result.stderr
    # All zero before, still all zero after the refused calls, filled after
    # the real one.
    assert result.stdout.splitlines() == ["[]", "[]", hex(at_zero)]


# ---------------------------------------------------------------------------
# Extreme degrees, orders and angles

# Degrees and orders at the ends of the 32-bit range, around the end of the
# table (34), where 2^l overflows single precision (128) and where the
# factorial sums overflow double precision (517).  Every pair of them is
# evaluated, orders above the degree included.
EXTREMES = [-2**31, -2**31 + 1, -1, 0, 1, 33, 34, 35, 36, 127, 128, 129, 516, 517]

FLOAT32_MAX = float(np.finfo(np.float32).max)

# Angles that no series should trip over: NaN of both signs, infinities,
# signed zeros, subnormals, huge and ordinary values.  21 of them: two full
# groups of eight and a padded group of five on the vector paths.
EXTREME_ANGLES = np.array(
    [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0,
     1e-45, -1e-45, 1e-40, -1.1754942e-38,  # subnormal, the last the largest
     1e30, -1e30, FLOAT32_MAX,
     30, -150, 400, 1e-3, 90, 180,
     262144, 262145],  # 2^25 / 128 and above: where degree 128 leaves the vector range
    np.float32,
)
NOT_FINITE = ~np.isfinite(EXTREME_ANGLES)
# s * psi overflows single precision for every s >= 2.
OVERFLOWING = np.abs(EXTREME_ANGLES) > FLOAT32_MAX / 2


def no_function(l, i):
    """No series at all: order above the degree, negative degree, or an odd
    order below degree 2 (its series starts at s = 2)."""
    return l < 0 or abs(i) > l or (abs(i) % 2 == 1 and l < 2)


@pytest.fixture(scope="module")
def extreme_grid():
    return {(l, i): evaluate(l, i, EXTREME_ANGLES) for l in EXTREMES for i in EXTREMES}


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
        assert p.shape == dp.shape == EXTREME_ANGLES.shape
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
        q, dq = evaluate(l, -i, EXTREME_ANGLES)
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
        q, dq = evaluate(l, i, np.roll(EXTREME_ANGLES, 3))
        assert np.array_equal(bits(np.roll(p, 3)), bits(q)), i
        assert np.array_equal(bits(np.roll(dp, 3)), bits(dq)), i
        uncached = l > 255 and not no_function(l, i)
        if uncached and i not in (0, 1, l):
            continue
        for k in UNCACHED_ANGLES if uncached else range(EXTREME_ANGLES.size):
            q, dq = evaluate(l, i, EXTREME_ANGLES[k : k + 1])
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
        GRID_IN_FRESH_INTERPRETER, json.dumps([EXTREMES, bits(EXTREME_ANGLES).tolist()])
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


# From degree 517 on the coefficients are NaN of both signs, and which NaN a
# result carries depends on the order of each sum's operands: the running
# sum's NaN is kept, on every path, alone (the scalar evaluations) as in a
# group of eight.  At a finite angle P and dP both carry the first NaN
# coefficient's.  (l, i, angle, bits of P and dP.)
NAN_SIGN_CASES = [
    (517, 7, 21.0, 0xFFC00000),
    (525, -96, 30.0, 0xFFC00000),
]


@pytest.mark.parametrize("l, i, angle, nan_bits", NAN_SIGN_CASES)
def test_nan_signs_alone_and_in_a_group(l, i, angle, nan_bits):
    results = [evaluate(l, i, [angle] * n) for n in (1, 8)]
    if platform.machine() not in ("x86_64", "AMD64"):
        # The bits are x86-64's.  aarch64's default NaN is positive, so its
        # coefficients' NaNs have other signs, and the suite runs there under
        # qemu, which need not choose between two NaN operands as the
        # processor does: the values only.
        assert all(np.isnan(r).all() for pair in results for r in pair)
        return
    for p, dp in results:
        assert bits(p).tolist() == bits(dp).tolist() == [nan_bits] * p.size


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


@linux_only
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
# Accuracy against SciPy

U = 2.0**-24  # unit roundoff of single precision

# The degree-to-radian factor is pi/180 rounded to single precision.
RADIAN = float(np.float32(np.pi / 180))
RADIAN_ERROR = abs(np.pi / 180 - RADIAN) / (np.pi / 180)  # about 0.13 U

# Half degrees over 0 ... 180: s * psi is then exact in single precision for
# every Fourier index s up to 20, so the angles carry only the rounding of
# the radian conversion.
DEGREES = np.arange(361, dtype=np.float32) / np.float32(2)


def scipy_reference(l, m, degrees):
    """Value and psi-derivative (per radian) of the function of degree l and
    order m >= 0, unit integral of its square against sin(psi), no phase.

    SciPy's norm=True is the same normalization; its functions carry the
    phase (-1)**m, taken out here.  At x = +-1 SciPy (1.17) returns the
    unnormalized value, and d/dx is infinite for order 1; the ends take
    their limits instead: only order 0 is non-zero there, sqrt(l + 1/2) * x**l,
    and only order 1 has a slope, sqrt(l + 1/2) * sqrt(l (l + 1)) / 2 * x**l.
    """
    psi = np.radians(degrees.astype(np.float64))
    x = np.cos(psi)
    value, slope = scipy.special.assoc_legendre_p(l, m, x, norm=True, diff_n=1)
    phase = (-1.0) ** m
    p = phase * value
    with np.errstate(invalid="ignore"):
        dp = phase * -np.sin(psi) * slope
    ends = np.abs(x) == 1
    root = np.sqrt(l + 0.5)
    p[ends] = root * x[ends] ** l if m == 0 else 0.0
    dp[ends] = root * np.sqrt(l * (l + 1)) / 2 * x[ends] ** l if m == 1 else 0.0
    return p, dp


def error_bounds(l):
    """Bounds on the single-precision errors of value and derivative.

    The series has n <= l/2 + 1 terms A_s cos(s psi) (sin for odd orders).
    The magnitudes of the coefficients add up to at most R = sqrt(l + 1/2),
    with equality at order 0, where all are positive and sum to the value at
    psi = 0 (checked numerically for every order up to degree 20).  Per term:
    - A_s = 2 q1 q2 sqrt(l + 1/2): the square root and the products round,
      about 6 U relative; each Q coefficient is off by up to U/4 absolute at
      degree 20 (its alternating sum cancels), which adds up to R U per
      term, n R U in all;
    - the cosine is rounded once and multiplied by A_s: 2 U relative;
    - the angle s psi in radians is rounded once and the factor is pi/180 to
      within RADIAN_ERROR, so it is off by up to s pi (U + RADIAN_ERROR);
      weighted with |A_s| and s <= l that is l R pi (U + RADIAN_ERROR);
    - the n additions of partial sums no larger than R: n R U.
    The derivative sums s A_s sin(s psi): the same budget times s <= l, with
    one more rounding for the product s A_s.

    On this grid the largest errors are about a fifth of these bounds at
    every degree (at degree 20: 4.7e-6 of 2.7e-5 for the value, 9.6e-5 of
    5.5e-4 for the derivative): the individual worst cases do not coincide.
    """
    n = l // 2 + 1
    root = np.sqrt(l + 0.5)
    angle = l * root * np.pi * (U + RADIAN_ERROR)
    value = root * U * (8 + 2 * n) + angle
    slope = l * (root * U * (9 + 2 * n) + angle)
    return value, slope


def test_scipy_reference_matches_known_values():
    # sqrt(5/2) P2(x) and the order-1 function, at 30 degrees (no phase)
    p, dp = scipy_reference(2, 0, np.array([30.0], np.float32))
    assert p[0] == pytest.approx(np.sqrt(5 / 2) * (3 * 0.75 - 1) / 2, rel=1e-12)
    assert dp[0] == pytest.approx(-np.sqrt(5 / 2) * 3 * np.sqrt(0.75) * 0.5, rel=1e-12)
    p, dp = scipy_reference(2, 1, np.array([0, 30, 180], np.float32))
    assert p == pytest.approx([0, np.sqrt(15 / 4) * np.sqrt(0.75) * 0.5, 0], abs=1e-12)
    assert dp[[0, 2]] == pytest.approx([np.sqrt(15 / 4)] * 2, rel=1e-12)


@pytest.mark.parametrize("l", range(0, 21, 2))
def test_even_degrees_agree_with_reference(l):
    value_bound, slope_bound = error_bounds(l)
    worst_value = worst_slope = 0.0
    for i in range(-l, l + 1):
        p, dp = sorvane.pyplmpsi(l, i, DEGREES.size, DEGREES)
        p_ref, dp_ref = scipy_reference(l, abs(i), DEGREES)
        worst_value = max(worst_value, np.abs(p - p_ref).max())
        worst_slope = max(worst_slope, np.abs(dp - dp_ref).max())
    assert worst_value <= value_bound
    assert worst_slope <= slope_bound


# ---------------------------------------------------------------------------
# The accuracy script (bench/accuracy.py): its reference and a few of its
# rows on a coarse grid.  The full table (bench/accuracy.md) takes minutes;
# this keeps the script working and its reference honest.

SCRIPT = Path(__file__).resolve().parent.parent / "bench" / "accuracy.py"
script_spec = importlib.util.spec_from_file_location("bench_accuracy", SCRIPT)
accuracy = importlib.util.module_from_spec(script_spec)
script_spec.loader.exec_module(accuracy)

SCRIPT_ANGLES = np.arange(0, 181, 7.5, dtype=np.float32)


@pytest.mark.parametrize("l", [0, 1, 2, 7, 20, 34])
def test_accuracy_script_reference_agrees_with_scipy(l):
    # SciPy carries the phase (-1)**m and the spherical 1/sqrt(2 pi); its
    # double-precision recurrences are good to about 1e-12 here.
    psi = np.radians(SCRIPT_ANGLES.astype(np.float64))
    for m in range(l + 1):
        p, dp = accuracy.reference(l, m, SCRIPT_ANGLES)
        y, dy = scipy.special.sph_legendre_p(l, m, psi, diff_n=1)
        factor = (-1) ** m * np.sqrt(2 * np.pi)
        np.testing.assert_allclose(p, factor * y, rtol=0, atol=1e-12)
        np.testing.assert_allclose(dp, factor * dy, rtol=0, atol=1e-10)


@pytest.mark.parametrize("l, value_bound, slope_bound", [
    # The full grid's errors (README, Accuracy) with a margin of two.
    (2, 7e-7, 1.4e-6),
    (20, 1e-5, 2e-4),
])
def test_accuracy_script_rows_stay_below_the_published_errors(l, value_bound, slope_bound):
    largest_value, (value_error, _, _), largest_slope, (slope_error, _, _) = \
        accuracy.measure(l, SCRIPT_ANGLES)
    assert largest_value == pytest.approx(np.sqrt(l + 0.5))  # order 0 at psi = 0
    assert 0 < value_error <= value_bound
    assert 0 < slope_error <= slope_bound
