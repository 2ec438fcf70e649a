// The series over eight angles at once, AVX2 + FMA.
//
// Each term needs float(sin(double(y))) and float(cos(double(y))) for its
// single-precision argument y.  Here sine and cosine are evaluated in double
// precision with a known error bound, and a lane's result is taken only when
// every value within that bound rounds to the same single: then the platform's
// correctly-rounding-to-within-an-ulp sin and cos round to it as well.  The
// rare lane that lies too close to a rounding boundary is recomputed with the
// platform's sin and cos.  The float arithmetic of the series is the scalar
// code's, operation for operation (explicit multiplies and adds, nothing
// fused), so every result is bit-identical to the plain evaluation.
//
// Error bound of the double-precision sine and cosine, u = 2^-53, for
// |y| < 2^20 (so |k| < 2^20):
// - Reduction r = y - k pi/2 with pi/2 = P1 + P2 + P3 (|pi/2 - P1 - P2 - P3| <
//   2^-163) and one fused multiply-add per part: each step rounds once, and
//   |r1| <= |r| + |k| P2 bounds the first rounding, so
//   |r - r_exact| <= 3u|r| + 2^-106 |k|; for k = 0, r = y exactly.
// - Taylor polynomials on |r| <= pi/4: the first omitted term is below 2^-62
//   of sin r and 2^-68 of cos r.  Horner's rule in double with fused
//   multiply-adds: the correction terms are at most 0.31 of the result, so
//   rounding contributes below 6u relative.
// Hence |computed - exact| <= 10u |value| + 2^-105 |k|.  The platform's
// functions are within one ulp, 2u |value|.  The guard below accepts a lane
// only if value -+ (2^-40 |value| + 2^-100 |k|) round to the same single, a
// margin more than 2^5 times the sum of both errors; it fails for about one
// value in 2^15.
#include "kernel.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define SORVANE_TARGET_AVX2 __attribute__((target("avx2,fma")))

namespace {

constexpr double kTwoOverPi = 0.6366197723675814;
// pi/2 in three parts: each the double nearest what the earlier leave.
constexpr double kHalfPiPart1 = 1.5707963267948966;      // 0x3FF921FB54442D18
constexpr double kHalfPiPart2 = 6.123233995736766e-17;   // 0x3C91A62633145C07
constexpr double kHalfPiPart3 = -1.4973849048591698e-33; // 0xB91F1976B7ED8FBC

// Guard margin: 2^-40 |value| + 2^-100 |k|.
constexpr double kGuardRelative = 0x1p-40;
constexpr double kGuardPerQuadrant = 0x1p-100;

struct SineCosine {
    __m128 sine;
    __m128 cosine;
    int accepted;  // bit j set: lane j passed the rounding guard for both
};

SORVANE_TARGET_AVX2 inline __m256d sine_polynomial(__m256d r, __m256d z) {
    // r + r^3 (-1/3! + z (1/5! - ... + z 1/17!)), z = r^2
    __m256d poly = _mm256_set1_pd(1.0 / 355687428096000.0);
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 1307674368000.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 6227020800.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 39916800.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 362880.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 5040.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 120.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 6.0));
    return _mm256_fmadd_pd(_mm256_mul_pd(r, z), poly, r);
}

SORVANE_TARGET_AVX2 inline __m256d cosine_polynomial(__m256d z) {
    // 1 + z (-1/2! + z (1/4! - ... + z 1/18!))
    __m256d poly = _mm256_set1_pd(-1.0 / 6402373705728000.0);
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 20922789888000.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 87178291200.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 479001600.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 3628800.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 40320.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-1.0 / 720.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0 / 24.0));
    poly = _mm256_fmadd_pd(poly, z, _mm256_set1_pd(-0.5));
    return _mm256_fmadd_pd(poly, z, _mm256_set1_pd(1.0));
}

// Rounds to single where the guard allows; bit j of *accepted is cleared for
// lanes it does not, and for zeros, whose sign the guard cannot settle.
SORVANE_TARGET_AVX2 inline __m128 round_guarded(__m256d value, __m256d quadrant_magnitude,
                                                int* accepted) {
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), value);
    const __m256d margin =
        _mm256_fmadd_pd(quadrant_magnitude, _mm256_set1_pd(kGuardPerQuadrant),
                        _mm256_mul_pd(magnitude, _mm256_set1_pd(kGuardRelative)));
    const __m128 below = _mm256_cvtpd_ps(_mm256_sub_pd(value, margin));
    const __m128 above = _mm256_cvtpd_ps(_mm256_add_pd(value, margin));
    const int nonzero =
        _mm256_movemask_pd(_mm256_cmp_pd(value, _mm256_setzero_pd(), _CMP_NEQ_OQ));
    *accepted &= _mm_movemask_ps(_mm_cmpeq_ps(below, above)) & nonzero;
    return below;
}

// Sine and cosine of four single-precision radians, |y| < 2^20.
SORVANE_TARGET_AVX2 inline SineCosine sine_cosine(__m128 y_single) {
    const __m256d y = _mm256_cvtps_pd(y_single);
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
    const __m256d sine =
        _mm256_xor_pd(_mm256_blendv_pd(sine_r, cosine_r, swap), sine_sign);
    const __m256d cosine =
        _mm256_xor_pd(_mm256_blendv_pd(cosine_r, sine_r, swap), cosine_sign);

    SineCosine result;
    result.accepted = 0xF;
    const __m256d k_magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), k);
    result.sine = round_guarded(sine, k_magnitude, &result.accepted);
    result.cosine = round_guarded(cosine, k_magnitude, &result.accepted);
    return result;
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

    for (int k = 0; k < terms.count; ++k) {
        const __m256 coefficient = _mm256_set1_ps(terms.coefficient[k]);
        const __m256 scaled = _mm256_set1_ps(terms.scaled[k]);
        const __m256 x = _mm256_mul_ps(_mm256_set1_ps(terms.s[k]), angles);
        const __m256 y = _mm256_mul_ps(radians_per_degree, x);

        __m256 sine;
        __m256 cosine;
        if (terms.s[k] == 0.0f) {
            // y is a zero of the angle's sign: sin y = y and cos y = 1 exactly.
            sine = y;
            cosine = _mm256_set1_ps(1.0f);
        } else {
            const SineCosine low = sine_cosine(_mm256_castps256_ps128(y));
            const SineCosine high = sine_cosine(_mm256_extractf128_ps(y, 1));
            sine = _mm256_set_m128(high.sine, low.sine);
            cosine = _mm256_set_m128(high.cosine, low.cosine);
            const int accepted = low.accepted | (high.accepted << 4);
            if (accepted != 0xFF) {
                alignas(32) float x_lanes[8];
                alignas(32) float sine_lanes[8];
                alignas(32) float cosine_lanes[8];
                _mm256_store_ps(x_lanes, x);
                _mm256_store_ps(sine_lanes, sine);
                _mm256_store_ps(cosine_lanes, cosine);
                for (int lane = 0; lane < 8; ++lane) {
                    if ((accepted & (1 << lane)) == 0) {
                        sin_cos_degrees(x_lanes[lane], &sine_lanes[lane], &cosine_lanes[lane]);
                    }
                }
                sine = _mm256_load_ps(sine_lanes);
                cosine = _mm256_load_ps(cosine_lanes);
            }
        }

        if (terms.odd_order) {
            value = _mm256_add_ps(value, _mm256_mul_ps(sine, coefficient));
            derivative = _mm256_add_ps(derivative, _mm256_mul_ps(scaled, cosine));
        } else {
            value = _mm256_add_ps(value, _mm256_mul_ps(cosine, coefficient));
            derivative = _mm256_sub_ps(derivative, _mm256_mul_ps(scaled, sine));
        }
    }
    _mm256_storeu_ps(p, value);
    _mm256_storeu_ps(dp, derivative);
}

}  // namespace sorvane::detail

#else  // no x86 vector path

namespace sorvane::detail {

bool vector_path_available() { return false; }

int sine_cosine_avx2(const float*, float*, float*) { return 0; }

void accumulate_terms_avx2(const SeriesTerms& terms, const float* psi, float* p, float* dp) {
    for (int lane = 0; lane < 8; ++lane) {
        accumulate_terms(terms, psi[lane], &p[lane], &dp[lane]);
    }
}

}  // namespace sorvane::detail

#endif
