"""Largest error of pyplmpsi against the exact normalized Legendre functions.

For every degree in DEGREES and every order 0 ... l, the values and the
derivatives (per radian) that pyplmpsi returns on a grid of angles over
0 ... 180 degrees are compared with the exact functions, evaluated with
mpmath at 60 significant digits:

    P(psi) = N sin(psi)**m  d^m/dx^m P_l(x),   x = cos(psi),
    N = sqrt((2l + 1)/2 (l - m)!/(l + m)!),

without the (-1)**m phase, with the polynomial coefficients of P_l exact
rationals.  The reference takes the angles exactly as the float32 degrees
that pyplmpsi gets, so the rounding of pi/180 and of s psi to single
precision counts as error.  Negative orders give the same bits as positive
ones (tests/test_values.py) and are not repeated.  Odd degrees have no
function to compare with (every coefficient of the series is mathematically
zero): for them the table lists the largest magnitude that comes out.

    python bench/accuracy.py            # writes bench/accuracy.md
    python bench/accuracy.py --quick    # coarse grid, prints only

The full run takes about two minutes on one core.
"""

import argparse
import math
import platform
import sys
import time
from fractions import Fraction
from pathlib import Path

import mpmath
import numpy as np

import sorvane

DEGREES = list(range(2, 35, 2)) + [36, 40, 44, 48, 52]
ODD_DEGREES = [25, 27, 29, 31, 33, 35, 37, 41, 45]
DIGITS = 60


def legendre_derivative_coefficients(l, m):
    """Exact coefficients c_j of d^m/dx^m P_l(x) = sum c_j x**j, lowest first."""
    # P_l(x) = 2**-l sum_k (-1)**k C(l, k) C(2l - 2k, l) x**(l - 2k)
    coefficients = [Fraction(0)] * (l + 1)
    for k in range(l // 2 + 1):
        power = l - 2 * k
        coefficients[power] = Fraction(
            (-1) ** k * math.comb(l, k) * math.comb(2 * l - 2 * k, l), 2**l)
    for _ in range(m):
        coefficients = [j * coefficients[j] for j in range(1, len(coefficients))]
    return coefficients


def polyval(coefficients, parity, x, x_squared):
    """sum c_j x**j over j of the given parity (the others are zero), by
    Horner's rule in x**2."""
    total = mpmath.mpf(0)
    for c in reversed(coefficients[parity::2]):
        total = total * x_squared + c
    return total * x if parity else total


def reference(l, m, angles_deg):
    """Exact value and psi-derivative (per radian) at each float32 angle."""
    with mpmath.workdps(DIGITS):
        poly = [mpmath.mpf(c.numerator) / c.denominator
                for c in legendre_derivative_coefficients(l, m)]
        slope_poly = [j * poly[j] for j in range(1, len(poly))]
        parity = (l - m) % 2  # d^m/dx^m P_l is even or odd in x
        norm = mpmath.sqrt(mpmath.mpf(2 * l + 1) / 2
                           * mpmath.factorial(l - m) / mpmath.factorial(l + m))
        values = np.empty(len(angles_deg))
        slopes = np.empty(len(angles_deg))
        for k, degrees in enumerate(angles_deg):
            psi = mpmath.mpf(float(degrees)) * mpmath.pi / 180
            x, s = mpmath.cos(psi), mpmath.sin(psi)
            x_squared = x * x
            q = polyval(poly, parity, x, x_squared)
            dq = polyval(slope_poly, 1 - parity, x, x_squared)
            # d/dpsi [s**m q(x)] = m s**(m-1) x q(x) - s**(m+1) q'(x)
            slope = -s ** (m + 1) * dq
            if m > 0:
                slope += m * s ** (m - 1) * x * q
            values[k] = norm * s**m * q
            slopes[k] = norm * slope
    return values, slopes


def worst(errors, orders, angles_deg):
    order, k = np.unravel_index(np.argmax(errors), errors.shape)
    return errors[order, k], orders[order], float(angles_deg[k])


def measure(l, angles_deg):
    orders = list(range(l + 1))
    value_errors = np.empty((len(orders), angles_deg.size))
    slope_errors = np.empty_like(value_errors)
    largest_value = largest_slope = 0.0
    for row, m in enumerate(orders):
        p, dp = sorvane.pyplmpsi(l, m, angles_deg.size, angles_deg)
        p_exact, dp_exact = reference(l, m, angles_deg)
        value_errors[row] = np.abs(p.astype(np.float64) - p_exact)
        slope_errors[row] = np.abs(dp.astype(np.float64) - dp_exact)
        largest_value = max(largest_value, np.abs(p_exact).max())
        largest_slope = max(largest_slope, np.abs(dp_exact).max())
    return (largest_value, worst(value_errors, orders, angles_deg),
            largest_slope, worst(slope_errors, orders, angles_deg))


def measure_odd(l, angles_deg):
    largest_value = largest_slope = 0.0
    for m in range(l + 1):
        p, dp = sorvane.pyplmpsi(l, m, angles_deg.size, angles_deg)
        largest_value = max(largest_value, float(np.abs(p).max()))
        largest_slope = max(largest_slope, float(np.abs(dp).max()))
    return largest_value, largest_slope


def cell(value):
    return f"{value:.1e}" if value else "0"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="2-degree grid, fewer degrees, print only")
    parser.add_argument("--output", type=Path,
                        default=Path(__file__).with_name("accuracy.md"))
    args = parser.parse_args(argv)

    sorvane.pyqlmninit()
    step = 2.0 if args.quick else 0.25
    angles_deg = np.arange(0, 180 + step / 2, step, dtype=np.float32)
    degrees = [2, 10, 20, 34, 40] if args.quick else DEGREES
    start = time.perf_counter()

    lines = [
        f"Measured with `python bench/accuracy.py` on {time.strftime('%Y-%m-%d')}, "
        f"{platform.machine()}, Python {platform.python_version()}, "
        f"NumPy {np.__version__}, mpmath {mpmath.__version__}. "
        f"Angles 0 … 180 degrees in steps of {step:g} ({angles_deg.size} float32 "
        f"angles), every order 0 … l; reference: the exact functions at "
        f"{DIGITS} digits. Errors are absolute; the worst (order, angle) is given.",
        "",
        "| l | largest \\|P\\| | error in P | at (i, ψ°) "
        "| largest \\|dP/dψ\\| | error in dP/dψ | at (i, ψ°) |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for l in degrees:
        largest_value, (ev, iv, av), largest_slope, (es, is_, as_) = measure(l, angles_deg)
        lines.append(
            f"| {l} | {largest_value:.3g} | {cell(ev)} | ({iv}, {av:g}) "
            f"| {largest_slope:.3g} | {cell(es)} | ({is_}, {as_:g}) |")
        print(lines[-1], flush=True)

    lines += [
        "",
        "Odd degrees: the exact series is zero; largest magnitude that comes out, "
        "over every order 0 … l and the same angles.",
        "",
        "| l | largest \\|P\\| | largest \\|dP/dψ\\| |",
        "|---:|---:|---:|",
    ]
    for l in ([29, 31, 33] if args.quick else ODD_DEGREES):
        value, slope = measure_odd(l, angles_deg)
        lines.append(f"| {l} | {cell(value)} | {cell(slope)} |")
        print(lines[-1], flush=True)

    elapsed = time.perf_counter() - start
    print(f"{elapsed:.0f} s", file=sys.stderr)
    if not args.quick:
        args.output.write_text("\n".join(lines) + "\n", encoding="utf-8")
        print(f"written to {args.output}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
