// Sine and cosine in double precision on the lanes of L, with a bound on
// their error, and the guard that rounds them to single only where that
// bound settles the rounding.
//
// Each term of the series needs float(sin(double(y))) and
// float(cos(double(y))) for its single-precision argument y.  A lane's value
// v is taken only when every value within the error bound m of v rounds to
// the same single: rounding is monotonic, so it suffices that v - m and v + m
// do.  Then the platform's sin and cos, within one ulp of the exact values,
// which m also covers, round to it as well.  Lanes that fail are recomputed
// with the platform's functions.
//
// Error bound of the direct evaluation, u = 2^-53, for |y| < 2^20 (|k| <
// 2^20):
// - k is the integer nearest y (2/pi), from one fused multiply-add onto
//   1.5 * 2^52, so |y (2/pi) - k| <= 1/2 up to the rounding of 2/pi.
// - Reduction r = y - k pi/2 with pi/2 = P1 + P2 (|pi/2 - P1 - P2| <
//   2^-109) and one fused multiply-add per part: y - k P1 is exact (for k !=
//   0, |y| >= pi/4, so y and k P1 are multiples of 2^-53, and their
//   difference is below 1), the second step rounds once, so |r - r_exact| <=
//   u|r| + 2^-109 |k|; for k = 0, r = y exactly.
// - Taylor polynomials on |r| <= pi/4 (through r^15 and r^16): the first
//   omitted term is below 2^-54 of sin r and 2^-58 of cos r.  Horner's rule
//   or Estrin's scheme in double with fused multiply-adds: the correction
//   terms are at most 0.31 of the result, so rounding contributes below 6u
//   relative.
// Hence |computed - exact| <= 10u |value| + 2^-105 |k|.  For k != 0 every
// single y is more than 2^-27.9 from the nearest multiple of pi/2 (the
// nearest: y = 252.89820861816406, k = 161, 2^-27.83 from it), so sine and
// cosine exceed 2^-28 in magnitude and 2^-105 |k| < 2^-85.6 is below
// 2^-57 |value|.  The platform's functions are within one ulp, 2u |value|.
// The guard of the direct evaluation takes m = 2^-40 |value|, as the ends
// value (1 -+ 2^-40), each rounded once (within u |value|).  Under it the
// polynomials are a term shorter (through r^13 and r^14: the first omitted
// term below 2^-44.9 of sin r and 2^-49.3 of cos r), and the margin is more
// than 2^4.8 times the sum of both errors; over all |y| < 2^20 it leaves
// about one argument in 10^5 to the platform's functions.  The rotation's
// starts and steps, whose error budget is absolute and tight, take the full
// polynomials.
#ifndef SORVANE_VECTOR_SINE_COSINE_H
#define SORVANE_VECTOR_SINE_COSINE_H

#include <cstdint>

#include "lanes.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

constexpr double kTwoOverPi = 0.6366197723675814;
// pi/2 in two parts: each the double nearest what the earlier leaves.
constexpr double kHalfPiPart1 = 1.5707963267948966;     // 0x3FF921FB54442D18
constexpr double kHalfPiPart2 = 6.123233995736766e-17;  // 0x3C91A62633145C07
// Adding 1.5 * 2^52 rounds |x| < 2^51 to an integer, held in the low bits.
constexpr double kRoundingShift = 0x1.8p52;

constexpr double kGuardRelative = 0x1p-40;

template <class L>
inline typename L::Double sine_polynomial(typename L::Double r, typename L::Double z) {
    // r + r^3 (-1/3! + z (1/5! - ... - z 1/15!)), z = r^2
    typename L::Double poly = L::splat(-1.0 / 1307674368000.0);
    poly = L::fma(poly, z, L::splat(1.0 / 6227020800.0));
    poly = L::fma(poly, z, L::splat(-1.0 / 39916800.0));
    poly = L::fma(poly, z, L::splat(1.0 / 362880.0));
    poly = L::fma(poly, z, L::splat(-1.0 / 5040.0));
    poly = L::fma(poly, z, L::splat(1.0 / 120.0));
    poly = L::fma(poly, z, L::splat(-1.0 / 6.0));
    return L::fma(L::mul(r, z), poly, r);
}

template <class L>
inline typename L::Double cosine_polynomial(typename L::Double z) {
    // 1 + z (-1/2! + z (1/4! - ... + z 1/16!))
    typename L::Double poly = L::splat(1.0 / 20922789888000.0);
    poly = L::fma(poly, z, L::splat(-1.0 / 87178291200.0));
    poly = L::fma(poly, z, L::splat(1.0 / 479001600.0));
    poly = L::fma(poly, z, L::splat(-1.0 / 3628800.0));
    poly = L::fma(poly, z, L::splat(1.0 / 40320.0));
    poly = L::fma(poly, z, L::splat(-1.0 / 720.0));
    poly = L::fma(poly, z, L::splat(1.0 / 24.0));
    poly = L::fma(poly, z, L::splat(-0.5));
    return L::fma(poly, z, L::splat(1.0));
}

// The same by Estrin's scheme, in powers z2 = z^2 and z4 = z^4 shared by
// both: a chain of four dependent operations after z in place of Horner's
// eight, for a few more of them.  Every partial sum is dominated by its
// constant term, and the rounding stays below 6u relative as above.
// kShort: without the last term (through r^13), for the relative guard.
template <class L, bool kShort = false>
inline typename L::Double sine_polynomial_estrin(typename L::Double r, typename L::Double z,
                                                 typename L::Double z2, typename L::Double z4) {
    using D = typename L::Double;
    // r + r^3 (-1/3! + z/5! - ... - z^6/15!), z = r^2
    const D c01 = L::fma(L::splat(1.0 / 120.0), z, L::splat(-1.0 / 6.0));
    const D c23 = L::fma(L::splat(1.0 / 362880.0), z, L::splat(-1.0 / 5040.0));
    const D c45 = L::fma(L::splat(1.0 / 6227020800.0), z, L::splat(-1.0 / 39916800.0));
    const D c03 = L::fma(c23, z2, c01);
    const D c46 = kShort ? c45 : L::fma(L::splat(-1.0 / 1307674368000.0), z2, c45);
    const D poly = L::fma(c46, z4, c03);
    return L::fma(L::mul(r, z), poly, r);
}

// kShort: without the last term (through r^14), for the relative guard.
template <class L, bool kShort = false>
inline typename L::Double cosine_polynomial_estrin(typename L::Double z, typename L::Double z2,
                                                   typename L::Double z4) {
    using D = typename L::Double;
    // 1 - z/2! + z^2/4! - ... + z^8/16!
    const D c01 = L::fma(L::splat(-0.5), z, L::splat(1.0));
    const D c23 = L::fma(L::splat(-1.0 / 720.0), z, L::splat(1.0 / 24.0));
    const D c45 = L::fma(L::splat(-1.0 / 3628800.0), z, L::splat(1.0 / 40320.0));
    const D c67 = L::fma(L::splat(-1.0 / 87178291200.0), z, L::splat(1.0 / 479001600.0));
    const D c03 = L::fma(c23, z2, c01);
    const D c47 = L::fma(c67, z2, c45);
    const D c07 = L::fma(c47, z4, c03);
    if (kShort) return c07;
    return L::fma(L::splat(1.0 / 20922789888000.0), L::mul(z4, z4), c07);
}

// Sine and cosine in double of radians |y| < 2^20, within
// 10u |value| + 2^-105 |k|.  Estrin's scheme
// where the latency bounds (short series, single angles, a group's only
// rotation); Horner's rule, in fewer operations, for the starts of two
// rotations in flight, where Estrin's measured 1-3% slower.
template <class L, bool kEstrin = true, bool kShort = false>
inline void sine_cosine_double(typename L::Double y, typename L::Double* sine,
                               typename L::Double* cosine) {
    static_assert(kEstrin || !kShort, "the short polynomials by Estrin's scheme");
    using D = typename L::Double;
    const D shifted = L::fma(y, L::splat(kTwoOverPi), L::splat(kRoundingShift));
    const D k = L::sub(shifted, L::splat(kRoundingShift));
    D r = L::fnma(k, L::splat(kHalfPiPart1), y);
    r = L::fnma(k, L::splat(kHalfPiPart2), r);
    const D z = L::mul(r, r);
    D sine_r;
    D cosine_r;
    if constexpr (kEstrin) {
        const D z2 = L::mul(z, z);
        const D z4 = L::mul(z2, z2);
        sine_r = sine_polynomial_estrin<L, kShort>(r, z, z2, z4);
        cosine_r = cosine_polynomial_estrin<L, kShort>(z, z2, z4);
    } else {
        sine_r = sine_polynomial<L>(r, z);
        cosine_r = cosine_polynomial<L>(z);
    }

    // Quadrant k mod 4, the low two bits of `shifted`:
    // sin y = (sin r, cos r, -sin r, -cos r), cos y = (cos r, -sin r, -cos r, sin r).
    const D bit_one = L::splat_bits(2);
    const D swap = L::template shift_left<63>(shifted);
    const D sine_sign = L::template shift_left<62>(L::bit_and(shifted, bit_one));
    const D cosine_sign =
        L::template shift_left<62>(L::bit_and(L::add(shifted, L::splat(1.0)), bit_one));
    *sine = L::bit_xor(L::select_by_sign(swap, cosine_r, sine_r), sine_sign);
    *cosine = L::bit_xor(L::select_by_sign(swap, sine_r, cosine_r), cosine_sign);
}

// The single that every value within margin of value rounds to, where there
// is one: *settled has its lanes set only there.
template <class L>
inline typename L::Single round_checked(typename L::Double value, typename L::Double margin,
                                        typename L::Mask* settled) {
    const typename L::Single below = L::narrow(L::sub(value, margin));
    const typename L::Single above = L::narrow(L::add(value, margin));
    *settled = L::equal(below, above);
    return below;
}

// The single that every value within 2^-40 |value| of value rounds to, where
// there is one; *accepted keeps its lanes set only there.  The two ends
// value (1 -+ 2^-40) are independent products, off each other's latency.
template <class L>
inline typename L::Single round_relative(typename L::Double value, typename L::Mask* accepted) {
    const typename L::Single inner = L::narrow(L::mul(value, L::splat(1.0 - kGuardRelative)));
    const typename L::Single outer = L::narrow(L::mul(value, L::splat(1.0 + kGuardRelative)));
    *accepted = L::both(*accepted, L::equal(inner, outer));
    return inner;
}

// The direct evaluation of sine and cosine of single-precision radians
// |y| < 2^20, rounded to single where its guard allows.  The guard cannot
// settle the sign of a zero sine (k = 0), which the polynomial does not
// keep: zeros are rejected.  (A cosine is never zero there.)
template <class L>
inline typename L::Mask direct_sine_cosine(typename L::Single y, typename L::Single* sine,
                                           typename L::Single* cosine) {
    using D = typename L::Double;
    D sine_double;
    D cosine_double;
    sine_cosine_double<L, true, true>(L::widen(y), &sine_double, &cosine_double);
    typename L::Mask accepted = L::all_true();
    *sine = round_relative<L>(sine_double, &accepted);
    *cosine = round_relative<L>(cosine_double, &accepted);
    return L::both(accepted, L::nonzero(*sine));
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_SINE_COSINE_H
