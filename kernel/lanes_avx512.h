// Lane operations for the vector kernel with AVX-512 F and DQ: eight doubles,
// and the eight singles they round to.  Include only in a unit compiled with
// -mavx512f -mavx512dq -mavx2 -mfma.
#ifndef SORVANE_LANES_AVX512_H
#define SORVANE_LANES_AVX512_H

#if defined(SORVANE_EMULATED_LANES)
#include "emulated_x86.h"  // the tests' build of the unit for any CPU
#else
#include <immintrin.h>
#endif

#include <cstdint>

#include "lanes.h"
#include "lanes_eight_singles.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

// The group's sums: eight singles in one register, which is also a Single:
// the operations the two share are the sums'.
struct Avx512 : EightSingleSums {
    static constexpr int kWidth = 8;
    // One chunk: a group of eight angles keeps the working storage of a
    // block at 12 KiB, as on AVX2.  Sixteen angles (24 KiB) overflow a
    // thread with the smallest stack that Python allows (32 KiB).
    static constexpr int kChunks = 1;
    // A term's values at multiples of 90 degrees computed in the lanes, where
    // a grid meets them: with one chunk the rotation's loop has room for it.
    static constexpr bool kQuarterTurnsInLanes = true;
    // Two rotations in flight (rotation_pass): 32 registers hold both.
    static constexpr bool kTwoChains = true;
    using Double = __m512d;
    using Single = __m256;
    using Mask = __m256;  // all ones in a lane for true (the AVX compare)

    static Double splat(double x) { return _mm512_set1_pd(x); }
    static Double splat_bits(std::uint64_t bits) {
        return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<long long>(bits)));
    }
    static Double widen(Single x) { return _mm512_cvtps_pd(x); }
    static Single narrow(Double x) { return _mm512_cvtpd_ps(x); }  // to nearest
    static Double add(Double a, Double b) { return _mm512_add_pd(a, b); }
    static Double sub(Double a, Double b) { return _mm512_sub_pd(a, b); }
    static Double mul(Double a, Double b) { return _mm512_mul_pd(a, b); }
    static Double fma(Double a, Double b, Double c) { return _mm512_fmadd_pd(a, b, c); }  // ab + c
    static Double fms(Double a, Double b, Double c) { return _mm512_fmsub_pd(a, b, c); }  // ab - c
    static Double fnma(Double a, Double b, Double c) {
        return _mm512_fnmadd_pd(a, b, c);
    }  // c - ab
    static Double abs(Double a) { return _mm512_abs_pd(a); }
    static Double bit_and(Double a, Double b) {
        return _mm512_castsi512_pd(
            _mm512_and_si512(_mm512_castpd_si512(a), _mm512_castpd_si512(b)));
    }
    static Double bit_xor(Double a, Double b) {
        return _mm512_castsi512_pd(
            _mm512_xor_si512(_mm512_castpd_si512(a), _mm512_castpd_si512(b)));
    }
    template <int kBits>
    static Double shift_left(Double a) {
        return _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_castpd_si512(a), kBits));
    }
    // if_negative where the sign bit of selector is set, otherwise the other.
    static Double select_by_sign(Double selector, Double if_negative, Double otherwise) {
        const __mmask8 negative =
            _mm512_cmplt_epi64_mask(_mm512_castpd_si512(selector), _mm512_setzero_si512());
        return _mm512_mask_blend_pd(negative, otherwise, if_negative);
    }

    static Single load(const float* p) { return sum_load(p); }
    static Single load_leading(const float* p, int n) {
        // A 512-bit masked load: the 256-bit one needs AVX-512VL.
        return _mm512_castps512_ps256(
            _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), p));
    }
    static void sum_store_by_chunks(float* p, Sum x) { sum_store(p, x); }  // one chunk
    // A masked store: the other lanes are not written.
    static void sum_store_lanes(float* p, Sum x, unsigned lanes) {
        _mm512_mask_storeu_ps(p, static_cast<__mmask16>(lanes), _mm512_castps256_ps512(x));
    }
    static void store(float* p, Single x) { sum_store(p, x); }
    static Single splat_single(float x) { return sum_splat(x); }
    // As written, not in the sums' fixed order: the arguments' products meet
    // no NaN pair that the order would decide.
    static Single mul(Single a, Single b) { return _mm256_mul_ps(a, b); }
    static Single add(Single a, Single b) { return _mm256_add_ps(a, b); }
    static Single sub(Single a, Single b) { return _mm256_sub_ps(a, b); }

    static Mask equal(Single a, Single b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static Mask nonzero(Single a) { return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NEQ_UQ); }
    static Mask odd(Single n) {
        const __m256i low_bit = _mm256_slli_epi32(_mm256_cvtps_epi32(n), 31);
        return _mm256_castsi256_ps(_mm256_srai_epi32(low_bit, 31));
    }
    static Mask both(Mask a, Mask b) { return _mm256_and_ps(a, b); }
    static Mask either(Mask a, Mask b) { return _mm256_or_ps(a, b); }
    static Single select(Mask m, Single if_true, Single otherwise) {
        return sum_select(m, if_true, otherwise);
    }
    static Mask all_true() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
    static bool all(Mask m) { return _mm256_movemask_ps(m) == 0xFF; }
    static unsigned lanes(Mask m) { return sum_lanes(m); }
};

static_assert(lanes_conform<Avx512>());

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_LANES_AVX512_H
