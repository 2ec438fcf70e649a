// The series over eight angles at once: AVX2 + FMA, and AVX-512 for the
// rotation.
//
// Each term needs float(sin(double(y))) and float(cos(double(y))) for its
// single-precision argument y.  Here sine and cosine are evaluated in double
// precision with a known error bound, and a lane's result is taken only when
// every value within that bound rounds to the same single: then the
// platform's sin and cos, within one ulp of the exact values, round to it as
// well.  The rare lane that lies too close to a rounding boundary is
// recomputed with the platform's sin and cos.  The float arithmetic of the
// series is the scalar code's, operation for operation (explicit multiplies
// and adds, nothing fused), so every result is bit-identical to the plain
// evaluation.
//
// Error bound of the direct double-precision sine and cosine, u = 2^-53, for
// |y| < 2^20 (so |k| < 2^20):
// - Reduction r = y - k pi/2 with pi/2 = P1 + P2 + P3 (|pi/2 - P1 - P2 - P3| <
//   2^-163) and one fused multiply-add per part: each step rounds once, and
//   |r1| <= |r| + |k| P2 bounds the first rounding, so
//   |r - r_exact| <= 3u|r| + 2^-106 |k|; for k = 0, r = y exactly.
// - Taylor polynomials on |r| <= pi/4 (through r^15 and r^16): the first
//   omitted term is below 2^-54 of sin r and 2^-58 of cos r.  Horner's rule
//   in double with fused multiply-adds: the correction terms are at most 0.31
//   of the result, so rounding contributes below 6u relative.
// Hence |computed - exact| <= 10u |value| + 2^-105 |k|.  The platform's
// functions are within one ulp, 2u |value|.  The guard accepts a lane only if
// value -+ (2^-40 |value| + 2^-100 |k|) round to the same single, a margin
// more than 2^5 times the sum of both errors; over all |y| < 2^20 it leaves
// about one argument in 10^5 to the platform's functions.
#include <cmath>

#include "kernel.h"

#if defined(__x86_64__)

#include <immintrin.h>

// GCC 12 warns of uninitialized values inside its own AVX-512 intrinsics
// (the undefined first operands of conversions and inserts).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define SORVANE_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define SORVANE_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

namespace {

constexpr double kTwoOverPi = 0.6366197723675814;
// pi/2 in three parts: each the double nearest what the earlier leave.
constexpr double kHalfPiPart1 = 1.5707963267948966;      // 0x3FF921FB54442D18
constexpr double kHalfPiPart2 = 6.123233995736766e-17;   // 0x3C91A62633145C07
constexpr double kHalfPiPart3 = -1.4973849048591698e-33; // 0xB91F1976B7ED8FBC

// Guard margin: 2^-40 |value|, plus 2^-100 |k| for the direct evaluation
// and 2^-42 for the rotation.
constexpr double kGuardRelative = 0x1p-40;
constexpr double kGuardPerQuadrant = 0x1p-100;
constexpr double kGuardRotation = 0x1p-42;
// Rotation steps between two direct evaluations.
constexpr int kRotationSteps = 16;

struct SineCosine {
    __m128 sine;
    __m128 cosine;
    int accepted;  // bit j set: lane j passed the rounding guard for both
};

SORVANE_TARGET_AVX2 inline __m256d sine_polynomial(__m256d r, __m256d z) {
    // r + r^3 (-1/3! + z (1/5! - ... - z 1/15!)), z = r^2
    __m256d poly = _mm256_set1_pd(-1.0 / 1307674368000.0);
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 6227020800.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 39916800.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 362880.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 5040.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 120.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 6.0));
    return _mm256_fmadd_pd(_mm256_mul_pd(r, z), poly, r);
}

SORVANE_TARGET_AVX2 inline __m256d cosine_polynomial(__m256d z) {
    // 1 + z (-1/2! + z (1/4! - ... + z 1/16!))
    __m256d poly = _mm256_set1_pd(1.0 / 20922789888000.0);
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 87178291200.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 479001600.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 3628800.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 40320.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 720.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 24.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-0.5));
    return _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0));
}

// Rounds to single where the guard allows: every value within
// 2^-40 |value| + absolute_margin of the computed one must round to the same
// single, and rounding is monotonic, so both ends of that interval must.  Bit
// j of *accepted is cleared where they do not.  A zero passes only if the
// absolute margin is zero; its sign the guard cannot settle.
SORVANE_TARGET_AVX2 inline __m128 round_guarded(__m256d value, __m256d absolute_margin,
                                                int* accepted) {
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), value);
    const __m256d margin =
        _mm256_fmadd_pd(magnitude, _mm256_set1_pd(kGuardRelative), absolute_margin);
    const __m128 below = _mm256_cvtpd_ps(_mm256_sub_pd(value, margin));
    const __m128 above = _mm256_cvtpd_ps(_mm256_add_pd(value, margin));
    *accepted &= _mm_movemask_ps(_mm_cmpeq_ps(below, above));
    return below;
}

// The same, rejecting zeros whatever the margin.
SORVANE_TARGET_AVX2 inline __m128 round_guarded_nonzero(__m256d value, __m256d absolute_margin,
                                                        int* accepted) {
    *accepted &= _mm256_movemask_pd(_mm256_cmp_pd(value, _mm256_setzero_pd(), _CMP_NEQ_OQ));
    return round_guarded(value, absolute_margin, accepted);
}

// Sine and cosine in double of four radians |y| < 2^20, within
// 10u |value| + 2^-105 |k|; *k_magnitude receives |k|.
SORVANE_TARGET_AVX2 inline void sine_cosine_double(__m256d y, __m256d* sine, __m256d* cosine,
                                                   __m256d* k_magnitude) {
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(y, _mm256_set1_pd(kTwoOverPi)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(kHalfPiPart1), y);
    r = _mm256_fnmadd_pd(k, _mm256_set1_pd(kHalfPiPart2), r);
    r = _mm256_fnmadd_pd(k, _mm256_set1_pd(kHalfPiPart3), r);
    const __m256d z = _mm256_mul_pd(r, r);
    const __m256d sine_r = sine_polynomial(r, z);
    const __m256d cosine_r = cosine_polynomial(z);

    // Quadrant k mod 4: sin y = (sin r, cos r, -sin r, -cos r),
    // cos y = (cos r, -sin r, -cos r, sin r).
    const __m256i quadrant = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i two = _mm256_set1_epi64x(2);
    const __m256d swap = _mm256_castsi256_pd(
        _mm256_cmpeq_epi64(_mm256_and_si256(quadrant, one), one));
    const __m256d sine_sign =
        _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(quadrant, two), 62));
    const __m256d cosine_sign = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_and_si256(_mm256_add_epi64(quadrant, one), two), 62));
    *sine = _mm256_xor_pd(_mm256_blendv_pd(sine_r, cosine_r, swap), sine_sign);
    *cosine = _mm256_xor_pd(_mm256_blendv_pd(cosine_r, sine_r, swap), cosine_sign);
    *k_magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), k);
}

// Sine and cosine of four single-precision radians, |y| < 2^20.
SORVANE_TARGET_AVX2 inline SineCosine sine_cosine(__m128 y_single) {
    __m256d sine;
    __m256d cosine;
    __m256d k_magnitude;
    sine_cosine_double(_mm256_cvtps_pd(y_single), &sine, &cosine, &k_magnitude);
    const __m256d absolute_margin =
        _mm256_mul_pd(k_magnitude, _mm256_set1_pd(kGuardPerQuadrant));
    SineCosine result;
    result.accepted = 0xF;
    result.sine = round_guarded_nonzero(sine, absolute_margin, &result.accepted);
    result.cosine = round_guarded_nonzero(cosine, absolute_margin, &result.accepted);
    return result;
}

// The platform's sine and cosine of x degrees, as sind_ and cosd_ give them;
// a zero angle, frequent at s = 0, needs no call: sin of a zero is that zero.
inline void platform_sine_cosine(float x, float* sine, float* cosine) {
    if (x == 0.0f) {
        *sine = sorvane::detail::kRadiansPerDegree * x;
        *cosine = 1.0f;
    } else {
        sorvane::detail::sin_cos_degrees(x, sine, cosine);
    }
}

// Replaces the lanes of sine and cosine that the guard did not accept by the
// platform's values for x degrees.
SORVANE_TARGET_AVX2 inline void recompute_rejected(__m256 x, int accepted, __m256* sine,
                                                   __m256* cosine) {
    alignas(32) float x_lanes[8];
    alignas(32) float sine_lanes[8];
    alignas(32) float cosine_lanes[8];
    _mm256_store_ps(x_lanes, x);
    _mm256_store_ps(sine_lanes, *sine);
    _mm256_store_ps(cosine_lanes, *cosine);
    for (int lane = 0; lane < 8; ++lane) {
        if ((accepted & (1 << lane)) == 0) {
            platform_sine_cosine(x_lanes[lane], &sine_lanes[lane], &cosine_lanes[lane]);
        }
    }
    *sine = _mm256_load_ps(sine_lanes);
    *cosine = _mm256_load_ps(cosine_lanes);
}

// Sine and cosine of eight single-precision radians y = (pi/180) x by the
// direct evaluation, the platform's functions where its guard fails.
SORVANE_TARGET_AVX2 inline void direct_sine_cosine(__m256 x, __m256 y, __m256* sine,
                                                   __m256* cosine) {
    const SineCosine low = sine_cosine(_mm256_castps256_ps128(y));
    const SineCosine high = sine_cosine(_mm256_extractf128_ps(y, 1));
    *sine = _mm256_set_m128(high.sine, low.sine);
    *cosine = _mm256_set_m128(high.cosine, low.cosine);
    const int accepted = low.accepted | (high.accepted << 4);
    if (accepted != 0xFF) {
        recompute_rejected(x, accepted, sine, cosine);
    }
}

// The series' own arithmetic, in single precision and in the scalar order.
SORVANE_TARGET_AVX2 inline void add_term(bool odd_order, __m256 sine, __m256 cosine,
                                         __m256 coefficient, __m256 scaled, __m256* value,
                                         __m256* derivative) {
    if (odd_order) {
        *value = _mm256_add_ps(*value, _mm256_mul_ps(sine, coefficient));
        *derivative = _mm256_add_ps(*derivative, _mm256_mul_ps(scaled, cosine));
    } else {
        *value = _mm256_add_ps(*value, _mm256_mul_ps(cosine, coefficient));
        *derivative = _mm256_sub_ps(*derivative, _mm256_mul_ps(scaled, sine));
    }
}

// The s = 0 term: y is a zero of the angle's sign, so sin y = y and
// cos y = 1 exactly.
SORVANE_TARGET_AVX2 inline void add_zero_term(const sorvane::detail::SeriesTerms& terms,
                                              __m256 angles, __m256* value,
                                              __m256* derivative) {
    const __m256 x = _mm256_mul_ps(_mm256_setzero_ps(), angles);
    const __m256 y = _mm256_mul_ps(_mm256_set1_ps(sorvane::detail::kRadiansPerDegree), x);
    add_term(terms.odd_order, y, _mm256_set1_ps(1.0f), _mm256_set1_ps(terms.coefficient[0]),
             _mm256_set1_ps(terms.scaled[0]), value, derivative);
}

// N independent rotations of four lanes each: sin and cos of s theta for
// each lane's current s, and of the step the lanes advance by.  Every
// operation is written for all N side by side, so that they overlap in the
// pipeline.
template <int N>
struct Rotations {
    __m256d theta[N];
    __m256d step_sine[N];
    __m256d step_cosine[N];
    __m256d sine[N];
    __m256d cosine[N];
};

template <int N>
SORVANE_TARGET_AVX2 inline void start_rotations(const __m256d* theta, __m256d step_factor,
                                                Rotations<N>* rotations) {
    for (int h = 0; h < N; ++h) {
        rotations->theta[h] = theta[h];
        __m256d unused;
        sine_cosine_double(_mm256_mul_pd(theta[h], step_factor), &rotations->step_sine[h],
                           &rotations->step_cosine[h], &unused);
        rotations->sine[h] = _mm256_setzero_pd();
        rotations->cosine[h] = _mm256_setzero_pd();
    }
}

// Starts again from the direct evaluation: s theta = hi + lo exactly, and
// sin(hi + lo) = sin hi + lo cos hi, |lo| <= 2^-41.
template <int N>
SORVANE_TARGET_AVX2 inline void restart_rotations(__m256d s, Rotations<N>* rotations) {
    for (int h = 0; h < N; ++h) {
        const __m256d hi = _mm256_mul_pd(s, rotations->theta[h]);
        const __m256d lo = _mm256_fmsub_pd(s, rotations->theta[h], hi);
        __m256d sine_hi;
        __m256d cosine_hi;
        __m256d unused;
        sine_cosine_double(hi, &sine_hi, &cosine_hi, &unused);
        rotations->sine[h] = _mm256_fmadd_pd(lo, cosine_hi, sine_hi);
        rotations->cosine[h] = _mm256_fnmadd_pd(lo, sine_hi, cosine_hi);
    }
}

// sin and cos of the arguments y = s theta + delta from those of s theta,
// then one step on.
template <int N>
SORVANE_TARGET_AVX2 inline void rotate(__m256d s, const __m256d* y, Rotations<N>* rotations,
                                       __m256d* sine_y, __m256d* cosine_y) {
    __m256d* const sine = rotations->sine;
    __m256d* const cosine = rotations->cosine;
    __m256d delta[N];
    __m256d delta2[N];
    __m256d cosine_delta[N];
    __m256d sine_delta[N];
    // y - s theta exactly, rounded once.
    for (int h = 0; h < N; ++h) delta[h] = _mm256_fnmadd_pd(s, rotations->theta[h], y[h]);
    for (int h = 0; h < N; ++h) delta2[h] = _mm256_mul_pd(delta[h], delta[h]);
    for (int h = 0; h < N; ++h) {
        cosine_delta[h] = _mm256_fmadd_pd(delta2[h], _mm256_set1_pd(-0.5), _mm256_set1_pd(1.0));
    }
    for (int h = 0; h < N; ++h) {
        sine_delta[h] = _mm256_fmadd_pd(_mm256_mul_pd(delta[h], delta2[h]),
                                        _mm256_set1_pd(-1.0 / 6.0), delta[h]);
    }
    for (int h = 0; h < N; ++h) {
        sine_y[h] = _mm256_fmadd_pd(sine[h], cosine_delta[h],
                                    _mm256_mul_pd(cosine[h], sine_delta[h]));
    }
    for (int h = 0; h < N; ++h) {
        cosine_y[h] = _mm256_fnmadd_pd(sine[h], sine_delta[h],
                                       _mm256_mul_pd(cosine[h], cosine_delta[h]));
    }
    for (int h = 0; h < N; ++h) {
        const __m256d next_cosine = _mm256_fmsub_pd(
            cosine[h], rotations->step_cosine[h], _mm256_mul_pd(sine[h], rotations->step_sine[h]));
        sine[h] = _mm256_fmadd_pd(sine[h], rotations->step_cosine[h],
                                  _mm256_mul_pd(cosine[h], rotations->step_sine[h]));
        cosine[h] = next_cosine;
    }
}

// round_guarded for eight lanes at once.
SORVANE_TARGET_AVX512 inline __m256 round_guarded8(__m512d value, __m512d absolute_margin,
                                                   int* accepted) {
    const __m512d margin =
        _mm512_fmadd_pd(_mm512_abs_pd(value), _mm512_set1_pd(kGuardRelative), absolute_margin);
    const __m256 below = _mm512_cvtpd_ps(_mm512_sub_pd(value, margin));
    const __m256 above = _mm512_cvtpd_ps(_mm512_add_pd(value, margin));
    *accepted &= _mm256_movemask_ps(_mm256_cmp_ps(below, above, _CMP_EQ_OQ));
    return below;
}

// sine_cosine_double on eight lanes, as two halves.
SORVANE_TARGET_AVX512 inline void sine_cosine_double8(__m512d y, __m512d* sine,
                                                      __m512d* cosine) {
    __m256d sine_half[2];
    __m256d cosine_half[2];
    __m256d unused;
    sine_cosine_double(_mm512_castpd512_pd256(y), &sine_half[0], &cosine_half[0], &unused);
    sine_cosine_double(_mm512_extractf64x4_pd(y, 1), &sine_half[1], &cosine_half[1], &unused);
    *sine = _mm512_insertf64x4(_mm512_castpd256_pd512(sine_half[0]), sine_half[1], 1);
    *cosine = _mm512_insertf64x4(_mm512_castpd256_pd512(cosine_half[0]), cosine_half[1], 1);
}

}  // namespace

namespace sorvane::detail {

SORVANE_TARGET_AVX2 int sine_cosine_avx2(const float* radians, float* sine, float* cosine) {
    const SineCosine result = sine_cosine(_mm_loadu_ps(radians));
    _mm_storeu_ps(sine, result.sine);
    _mm_storeu_ps(cosine, result.cosine);
    return result.accepted;
}

bool vector_path_available() {
    static const bool available =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
}

SORVANE_TARGET_AVX2 void accumulate_terms_avx2(const SeriesTerms& terms, const float* psi,
                                               float* p, float* dp) {
    const __m256 angles = _mm256_loadu_ps(psi);
    const __m256 radians_per_degree = _mm256_set1_ps(kRadiansPerDegree);
    __m256 value = _mm256_loadu_ps(p);
    __m256 derivative = _mm256_loadu_ps(dp);

    int k = 0;
    if (terms.count > 0 && terms.s[0] == 0.0f) {
        add_zero_term(terms, angles, &value, &derivative);
        k = 1;
    }
    for (; k < terms.count; ++k) {
        const __m256 x = _mm256_mul_ps(_mm256_set1_ps(terms.s[k]), angles);
        const __m256 y = _mm256_mul_ps(radians_per_degree, x);
        __m256 sine;
        __m256 cosine;
        direct_sine_cosine(x, y, &sine, &cosine);
        add_term(terms.odd_order, sine, cosine, _mm256_set1_ps(terms.coefficient[k]),
                 _mm256_set1_ps(terms.scaled[k]), &value, &derivative);
    }
    _mm256_storeu_ps(p, value);
    _mm256_storeu_ps(dp, derivative);
}

// For terms of consecutive s: sin and cos of s theta, theta = psi (pi/180 as
// single) exactly in double, follow from a rotation by 2 theta, started anew
// every kRotationSteps terms from the direct evaluation.  The argument y of
// each term differs from s theta by delta = y - s theta, |delta| <= 2^-23 |y|
// <= 2^-13, one fused multiply-add from the exact value; then
// sin y = sin(s theta) cos delta + cos(s theta) sin delta, and likewise cos y,
// with cos delta = 1 - delta^2/2 and sin delta = delta - delta^3/6 (omitted
// terms below 2^-56).
//
// Error: the step's sine and cosine are within 11u, so each rotation adds at
// most 25u to the absolute error of the pair (22u from the step, 3u of
// rounding), and a start is within 13u: after at most fifteen steps 388u;
// with the final combination below 400u < 2^-44.  The guard's absolute
// margin 2^-42 is more than four times that.
SORVANE_TARGET_AVX2 void accumulate_rotation_avx2(const SeriesTerms& terms, const float* psi,
                                                  float* p, float* dp) {
    const __m256 angles = _mm256_loadu_ps(psi);
    const __m256 radians_per_degree = _mm256_set1_ps(kRadiansPerDegree);
    __m256 value = _mm256_loadu_ps(p);
    __m256 derivative = _mm256_loadu_ps(dp);

    int k = 0;
    if (terms.count > 0 && terms.s[0] == 0.0f) {
        add_zero_term(terms, angles, &value, &derivative);
        k = 1;
    }
    if (k < terms.count) {
        const __m256d radians_per_degree_double =
            _mm256_set1_pd(static_cast<double>(kRadiansPerDegree));
        const __m256d theta[2] = {
            _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(angles)),
                          radians_per_degree_double),
            _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(angles, 1)),
                          radians_per_degree_double)};
        Rotations<2> half;
        start_rotations(theta, _mm256_set1_pd(2.0), &half);
        const __m256d absolute_margin = _mm256_set1_pd(kGuardRotation);

        for (int since_start = 0; k < terms.count; ++k, ++since_start) {
            const __m256d s = _mm256_set1_pd(static_cast<double>(terms.s[k]));
            if (since_start == kRotationSteps) {
                since_start = 0;
            }
            if (since_start == 0) {
                restart_rotations(s, &half);
            }
            const __m256 x = _mm256_mul_ps(_mm256_set1_ps(terms.s[k]), angles);
            const __m256 y = _mm256_mul_ps(radians_per_degree, x);
            const __m256d y_double[2] = {_mm256_cvtps_pd(_mm256_castps256_ps128(y)),
                                         _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1))};
            __m256d sine_y[2];
            __m256d cosine_y[2];
            rotate(s, y_double, &half, sine_y, cosine_y);

            int accepted[2] = {0xF, 0xF};
            __m128 sine_single[2];
            __m128 cosine_single[2];
            for (int h = 0; h < 2; ++h) {
                sine_single[h] = round_guarded(sine_y[h], absolute_margin, &accepted[h]);
            }
            for (int h = 0; h < 2; ++h) {
                cosine_single[h] = round_guarded(cosine_y[h], absolute_margin, &accepted[h]);
            }
            __m256 sine8 = _mm256_set_m128(sine_single[1], sine_single[0]);
            __m256 cosine8 = _mm256_set_m128(cosine_single[1], cosine_single[0]);
            if ((accepted[0] & accepted[1]) != 0xF) {
                // Values near zero, as at multiples of 90 degrees, fail the
                // rotation's absolute margin; the direct evaluation's is far
                // smaller there.
                direct_sine_cosine(x, y, &sine8, &cosine8);
            }
            add_term(terms.odd_order, sine8, cosine8, _mm256_set1_ps(terms.coefficient[k]),
                     _mm256_set1_ps(terms.scaled[k]), &value, &derivative);
        }
    }
    _mm256_storeu_ps(p, value);
    _mm256_storeu_ps(dp, derivative);
}

// One angle, four terms at a time: lane j follows the terms k + j, k + 4 + j,
// ... by a rotation through 8 theta, so the four rotations are independent.
// The same arguments, corrections and guard as the vector rotation, and the
// same error bound (a start every kRotationSteps rotations); the products are
// formed in the lanes, the sums in scalar code in increasing s.
SORVANE_TARGET_AVX2 void accumulate_rotation_one(const SeriesTerms& terms, float psi, float* p,
                                                 float* dp) {
    float value = *p;
    float derivative = *dp;
    const __m128 angle = _mm_set1_ps(psi);
    const __m256d theta =
        _mm256_set1_pd(static_cast<double>(psi) * static_cast<double>(kRadiansPerDegree));
    Rotations<1> rotation;
    start_rotations(&theta, _mm256_set1_pd(8.0), &rotation);
    const __m256d absolute_margin = _mm256_set1_pd(kGuardRotation);

    for (int k = 0, since_start = 0; k < terms.count; k += 4, ++since_start) {
        const int size = terms.count - k < 4 ? terms.count - k : 4;
        // Lanes past the last term repeat it; their results are not used.
        alignas(16) float s_lanes[4];
        for (int j = 0; j < 4; ++j) s_lanes[j] = terms.s[k + (j < size ? j : size - 1)];
        const __m128 s_single = _mm_load_ps(s_lanes);
        const __m256d s = _mm256_cvtps_pd(s_single);
        if (since_start == kRotationSteps) {
            since_start = 0;
        }
        if (since_start == 0) {
            restart_rotations(s, &rotation);
        }
        const __m128 x = _mm_mul_ps(s_single, angle);
        const __m128 y = _mm_mul_ps(_mm_set1_ps(kRadiansPerDegree), x);
        const __m256d y_double = _mm256_cvtps_pd(y);
        __m256d sine_y;
        __m256d cosine_y;
        rotate(s, &y_double, &rotation, &sine_y, &cosine_y);

        int accepted = 0xF;
        __m128 sine4 = round_guarded(sine_y, absolute_margin, &accepted);
        __m128 cosine4 = round_guarded(cosine_y, absolute_margin, &accepted);
        const int wanted = (1 << size) - 1;
        if ((accepted & wanted) != wanted) {
            // Near-zero values (s = 0 among them) fail the rotation's margin.
            const SineCosine direct = sine_cosine(y);
            sine4 = direct.sine;
            cosine4 = direct.cosine;
            accepted = direct.accepted;
        }
        alignas(16) float x_lanes[4];
        alignas(16) float sine_lanes[4];
        alignas(16) float cosine_lanes[4];
        _mm_store_ps(x_lanes, x);
        _mm_store_ps(sine_lanes, sine4);
        _mm_store_ps(cosine_lanes, cosine4);
        for (int j = 0; j < size; ++j) {
            if ((accepted & (1 << j)) == 0) {
                platform_sine_cosine(x_lanes[j], &sine_lanes[j], &cosine_lanes[j]);
            }
            if (terms.odd_order) {
                value = value + sine_lanes[j] * terms.coefficient[k + j];
                derivative = derivative + terms.scaled[k + j] * cosine_lanes[j];
            } else {
                value = value + cosine_lanes[j] * terms.coefficient[k + j];
                derivative = derivative - terms.scaled[k + j] * sine_lanes[j];
            }
        }
    }
    *p = value;
    *dp = derivative;
}

bool avx512_available() {
    static const bool available = vector_path_available() &&
                                  __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512dq");
    return available;
}

// accumulate_rotation_avx2 with the eight angles in one 512-bit register:
// the same operations lane by lane, so the same results.
SORVANE_TARGET_AVX512 void accumulate_rotation_avx512(const SeriesTerms& terms, const float* psi,
                                                      float* p, float* dp) {
    const __m256 angles = _mm256_loadu_ps(psi);
    const __m256 radians_per_degree = _mm256_set1_ps(kRadiansPerDegree);
    __m256 value = _mm256_loadu_ps(p);
    __m256 derivative = _mm256_loadu_ps(dp);

    int k = 0;
    if (terms.count > 0 && terms.s[0] == 0.0f) {
        add_zero_term(terms, angles, &value, &derivative);
        k = 1;
    }
    if (k < terms.count) {
        const __m512d theta = _mm512_mul_pd(_mm512_cvtps_pd(angles),
                                            _mm512_set1_pd(static_cast<double>(kRadiansPerDegree)));
        __m512d step_sine;
        __m512d step_cosine;
        sine_cosine_double8(_mm512_add_pd(theta, theta), &step_sine, &step_cosine);
        __m512d sine = _mm512_setzero_pd();
        __m512d cosine = _mm512_setzero_pd();
        const __m512d absolute_margin = _mm512_set1_pd(kGuardRotation);

        for (int since_start = 0; k < terms.count; ++k, ++since_start) {
            const __m512d s = _mm512_set1_pd(static_cast<double>(terms.s[k]));
            if (since_start == kRotationSteps) {
                since_start = 0;
            }
            if (since_start == 0) {
                const __m512d hi = _mm512_mul_pd(s, theta);
                const __m512d lo = _mm512_fmsub_pd(s, theta, hi);
                __m512d sine_hi;
                __m512d cosine_hi;
                sine_cosine_double8(hi, &sine_hi, &cosine_hi);
                sine = _mm512_fmadd_pd(lo, cosine_hi, sine_hi);
                cosine = _mm512_fnmadd_pd(lo, sine_hi, cosine_hi);
            }

            const __m256 x = _mm256_mul_ps(_mm256_set1_ps(terms.s[k]), angles);
            const __m256 y = _mm256_mul_ps(radians_per_degree, x);
            const __m512d delta = _mm512_fnmadd_pd(s, theta, _mm512_cvtps_pd(y));
            const __m512d delta2 = _mm512_mul_pd(delta, delta);
            const __m512d cosine_delta =
                _mm512_fmadd_pd(delta2, _mm512_set1_pd(-0.5), _mm512_set1_pd(1.0));
            const __m512d sine_delta = _mm512_fmadd_pd(
                _mm512_mul_pd(delta, delta2), _mm512_set1_pd(-1.0 / 6.0), delta);
            const __m512d sine_y =
                _mm512_fmadd_pd(sine, cosine_delta, _mm512_mul_pd(cosine, sine_delta));
            const __m512d cosine_y =
                _mm512_fnmadd_pd(sine, sine_delta, _mm512_mul_pd(cosine, cosine_delta));
            const __m512d next_cosine =
                _mm512_fmsub_pd(cosine, step_cosine, _mm512_mul_pd(sine, step_sine));
            sine = _mm512_fmadd_pd(sine, step_cosine, _mm512_mul_pd(cosine, step_sine));
            cosine = next_cosine;

            int accepted = 0xFF;
            __m256 sine8 = round_guarded8(sine_y, absolute_margin, &accepted);
            __m256 cosine8 = round_guarded8(cosine_y, absolute_margin, &accepted);
            if (accepted != 0xFF) {
                // Near-zero values fail the rotation's absolute margin.
                direct_sine_cosine(x, y, &sine8, &cosine8);
            }
            add_term(terms.odd_order, sine8, cosine8, _mm256_set1_ps(terms.coefficient[k]),
                     _mm256_set1_ps(terms.scaled[k]), &value, &derivative);
        }
    }
    _mm256_storeu_ps(p, value);
    _mm256_storeu_ps(dp, derivative);
}

}  // namespace sorvane::detail

#else  // no x86 vector path

namespace sorvane::detail {

bool vector_path_available() { return false; }

bool avx512_available() { return false; }

void accumulate_rotation_avx512(const SeriesTerms& terms, const float* psi, float* p, float* dp) {
    accumulate_terms_avx2(terms, psi, p, dp);
}

void accumulate_rotation_one(const SeriesTerms& terms, float psi, float* p, float* dp) {
    accumulate_terms(terms, psi, p, dp);
}

int sine_cosine_avx2(const float*, float*, float*) { return 0; }

void accumulate_terms_avx2(const SeriesTerms& terms, const float* psi, float* p, float* dp) {
    for (int lane = 0; lane < 8; ++lane) {
        accumulate_terms(terms, psi[lane], &p[lane], &dp[lane]);
    }
}

void accumulate_rotation_avx2(const SeriesTerms& terms, const float* psi, float* p, float* dp) {
    accumulate_terms_avx2(terms, psi, p, dp);
}

}  // namespace sorvane::detail

#endif
