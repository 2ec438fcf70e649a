"""Series values through pyplmpsi: exact results, symmetries and zeros."""

import numpy as np
import pytest

import sorvane

# Angles in degrees for properties that hold at every angle: both signs,
# beyond a full turn, off the whole degrees.
ANGLES = np.concatenate(
    [np.arange(-360.0, 720.5, 7.5), [1e-3, 0.1, 33.3, 89.99, 179.9, 12345.678]]
).astype(np.float32)


def evaluate(l, i, angles=ANGLES):
    phi = np.asarray(angles, np.float32)
    return sorvane.pyplmpsi(l, i, phi.size, phi)


def bits(values):
    return values.view(np.uint32).tolist()


def test_degree_zero_is_the_constant_root_half():
    p, dp = evaluate(0, 0)
    assert bits(p) == [0x3F3504F3] * ANGLES.size  # 0.70710677
    assert bits(dp) == [0] * ANGLES.size  # +0.0, never -0.0


@pytest.mark.parametrize(
    "l, i, angles, p_bits, dp_bits",
    [
        # sqrt(5/2) = 1.5811388, 0.98821175, -0.7905695; the derivative at
        # 90 degrees is a rounding residue (2.0734133e-07), not 0.
        (2, 0, [0, 30, 90], [0x3FCA62C2, 0x3F7CFB72, 0xBF4A62C3],
         [0x00000000, 0xC0037414, 0x345EA18D]),
        # 0.83852553 and 0.9682458
        (2, 1, [30], [0x3F56A99C], [0x3F77DEF5]),
        (2, -1, [30], [0x3F56A99C], [0x3F77DEF5]),
        # 0.24206148 and 0.83852553
        (2, 2, [30], [0x3E77DEF7], [0x3F56A99C]),
        (2, -2, [30], [0x3E77DEF7], [0x3F56A99C]),
    ],
)
def test_exact_values_of_degree_two(l, i, angles, p_bits, dp_bits):
    p, dp = evaluate(l, i, angles)
    assert bits(p) == p_bits
    assert bits(dp) == dp_bits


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
        assert bits(p) == bits(q)[::-1] and bits(dp) == bits(dq)[::-1], (l, i)
        for k in range(angles.size):
            q, dq = evaluate(l, i, angles[k : k + 1])
            assert bits(q) == bits(p[k : k + 1]) and bits(dq) == bits(dp[k : k + 1]), (l, i, k)


@pytest.mark.parametrize("l", range(2, 35, 2))
def test_order_sign_does_not_matter(l):
    # For even degrees the function of order -i is that of order i.  (For odd
    # degrees from 31 on, the residues that survive the threshold flip sign
    # with the order; below that they are all zero, see the next test.)
    for i in range(1, l + 1):
        p, dp = evaluate(l, i)
        q, dq = evaluate(l, -i)
        assert bits(p) == bits(q), i
        assert bits(dp) == bits(dq), i


@pytest.mark.parametrize("l", range(1, 30, 2))
def test_odd_degrees_vanish_exactly(l):
    # Every coefficient is mathematically zero; the rounding residues stay
    # below the threshold up to degree 29, so the sums are exact +0.0.
    for i in range(-l, l + 1):
        p, dp = evaluate(l, i)
        assert bits(p) == [0] * ANGLES.size, i
        assert bits(dp) == [0] * ANGLES.size, i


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
    assert bits(p) == [0] * ANGLES.size
    assert bits(dp) == [0] * ANGLES.size


def test_refilling_the_table_changes_nothing():
    cases = [(l, i) for l in range(0, 35, 2) for i in range(0, l + 1, 3)]
    before = [evaluate(l, i) for l, i in cases]
    assert sorvane.pyqlmninit() is None
    after = [evaluate(l, i) for l, i in cases]
    for (l, i), (p, dp), (q, dq) in zip(cases, before, after):
        assert bits(p) == bits(q), (l, i)
        assert bits(dp) == bits(dq), (l, i)


def test_even_degrees_are_zero_until_the_table_is_filled(run_python):
    # The table is process-wide: only a fresh interpreter shows it empty.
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
    assert result.stdout.splitlines() == ["[]", "[]", "0x3fca62c2"]
