"""Agreement with an independent evaluation of the Legendre functions."""

import numpy as np
import pytest
import scipy.special

import sorvane

U = 2.0**-24  # unit roundoff of single precision

# The degree-to-radian factor is pi/180 rounded to single precision.
RADIAN = float(np.array(0x3C8EFA35, np.uint32).view(np.float32))
RADIAN_ERROR = abs(np.pi / 180 - RADIAN) / (np.pi / 180)  # about 0.13 U

# Half degrees over 0 ... 180: s * psi is then exact in single precision for
# every Fourier index s up to 20, so the angles carry only the rounding of
# the radian conversion.
DEGREES = np.arange(361, dtype=np.float32) / np.float32(2)


def reference(l, m, degrees):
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


def test_reference_matches_known_values():
    # sqrt(5/2) P2(x) and the order-1 function, at 30 degrees (no phase)
    p, dp = reference(2, 0, np.array([30.0], np.float32))
    assert p[0] == pytest.approx(np.sqrt(5 / 2) * (3 * 0.75 - 1) / 2, rel=1e-12)
    assert dp[0] == pytest.approx(-np.sqrt(5 / 2) * 3 * np.sqrt(0.75) * 0.5, rel=1e-12)
    p, dp = reference(2, 1, np.array([0, 30, 180], np.float32))
    assert p == pytest.approx([0, np.sqrt(15 / 4) * np.sqrt(0.75) * 0.5, 0], abs=1e-12)
    assert dp[[0, 2]] == pytest.approx([np.sqrt(15 / 4)] * 2, rel=1e-12)


@pytest.mark.parametrize("l", range(0, 21, 2))
def test_even_degrees_agree_with_reference(l):
    value_bound, slope_bound = error_bounds(l)
    worst_value = worst_slope = 0.0
    for i in range(-l, l + 1):
        p, dp = sorvane.pyplmpsi(l, i, DEGREES.size, DEGREES)
        p_ref, dp_ref = reference(l, abs(i), DEGREES)
        worst_value = max(worst_value, np.abs(p - p_ref).max())
        worst_slope = max(worst_slope, np.abs(dp - dp_ref).max())
    assert worst_value <= value_bound
    assert worst_slope <= slope_bound
