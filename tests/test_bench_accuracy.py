"""The accuracy script's reference and a few of its rows, on a coarse grid.

The full table (bench/accuracy.md) takes minutes; this keeps the script
working and its reference honest.
"""

import importlib.util
from pathlib import Path

import numpy as np
import pytest
import scipy.special

SCRIPT = Path(__file__).resolve().parent.parent / "bench" / "accuracy.py"
spec = importlib.util.spec_from_file_location("bench_accuracy", SCRIPT)
accuracy = importlib.util.module_from_spec(spec)
spec.loader.exec_module(accuracy)

ANGLES = np.arange(0, 181, 7.5, dtype=np.float32)


@pytest.mark.parametrize("l", [0, 1, 2, 7, 20, 34])
def test_reference_agrees_with_scipy(l):
    # SciPy carries the phase (-1)**m and the spherical 1/sqrt(2 pi); its
    # double-precision recurrences are good to about 1e-12 here.
    psi = np.radians(ANGLES.astype(np.float64))
    for m in range(l + 1):
        p, dp = accuracy.reference(l, m, ANGLES)
        y, dy = scipy.special.sph_legendre_p(l, m, psi, diff_n=1)
        factor = (-1) ** m * np.sqrt(2 * np.pi)
        np.testing.assert_allclose(p, factor * y, rtol=0, atol=1e-12)
        np.testing.assert_allclose(dp, factor * dy, rtol=0, atol=1e-10)


@pytest.mark.parametrize("l, value_bound, slope_bound", [
    # The full grid's errors (README, Accuracy) with a margin of two.
    (2, 7e-7, 1.4e-6),
    (20, 1e-5, 2e-4),
])
def test_rows_stay_below_the_published_errors(l, value_bound, slope_bound):
    largest_value, (value_error, _, _), largest_slope, (slope_error, _, _) = \
        accuracy.measure(l, ANGLES)
    assert largest_value == pytest.approx(np.sqrt(l + 0.5))  # order 0 at psi = 0
    assert 0 < value_error <= value_bound
    assert 0 < slope_error <= slope_bound
