// Lane operations for the vector kernel with AVX2 and FMA: four doubles, and
// the four singles they round to.  Include only in a unit compiled with
// -mavx2 -mfma.
#ifndef SORVANE_LANES_AVX2_H
#define SORVANE_LANES_AVX2_H

#if defined(SORVANE_EMULATED_LANES)
#include "emulated_x86.h"  // the tests' build of the unit for any CPU
#else
#include <immintrin.h>
#endif

#include <cstdint>

#include "lanes.h"
#include "lanes_eight_singles.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

// The group's sums: eight singles in one register.
struct Avx2 : EightSingleSums {
    static constexpr int kWidth = 4;
    // Independent chains per group of angles.  With two, 16 registers do
    // not hold both rotations and the loop spills, but rejected lanes gather
    // over eight angles: on grids of whole degrees that measured better, and
    // no worse on uniform angles.
    static constexpr int kChunks = 2;
    // Not in the lanes: with two chunks in 16 registers the rotation's loop
    // had no room for it, and grids of whole degrees measured slower.
    static constexpr bool kQuarterTurnsInLanes = false;
    // One rotation in flight per chunk: the two chunks are two already.
    static constexpr bool kTwoChains = false;
    using Double = __m256d;
    using Single = __m128;
    using Mask = __m128;  // all ones in a lane for true

    static Double splat(double x) { return _mm256_set1_pd(x); }
    static Double splat_bits(std::uint64_t bits) {
        return _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(bits)));
    }
    static Double widen(Single x) { return _mm256_cvtps_pd(x); }
    static Single narrow(Double x) { return _mm256_cvtpd_ps(x); }  // to nearest
    static Double add(Double a, Double b) { return _mm256_add_pd(a, b); }
    static Double sub(Double a, Double b) { return _mm256_sub_pd(a, b); }
    static Double mul(Double a, Double b) { return _mm256_mul_pd(a, b); }
    static Double fma(Double a, Double b, Double c) { return _mm256_fmadd_pd(a, b, c); }  // ab + c
    static Double fms(Double a, Double b, Double c) { return _mm256_fmsub_pd(a, b, c); }  // ab - c
    static Double fnma(Double a, Double b, Double c) {
        return _mm256_fnmadd_pd(a, b, c);
    }  // c - ab
    static Double abs(Double a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static Double bit_and(Double a, Double b) { return _mm256_and_pd(a, b); }
    static Double bit_xor(Double a, Double b) { return _mm256_xor_pd(a, b); }
    template <int kBits>
    static Double shift_left(Double a) {
        return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(a), kBits));
    }
    // if_negative where the sign bit of selector is set, otherwise the other.
    static Double select_by_sign(Double selector, Double if_negative, Double otherwise) {
        return _mm256_blendv_pd(otherwise, if_negative, selector);
    }

    static Single load(const float* p) { return _mm_loadu_ps(p); }
    static Single load_leading(const float* p, int n) {
        return _mm_maskload_ps(p, _mm_cmpgt_epi32(_mm_set1_epi32(n), _mm_setr_epi32(0, 1, 2, 3)));
    }
    // A group's singles stored as its chunks, so that loads of the chunks
    // are forwarded from the stores (a load of the upper half of a wider
    // store waits for it to reach the cache).
    static void sum_store_by_chunks(float* p, Sum x) {
        _mm_storeu_ps(p, _mm256_castps256_ps128(x));
        _mm_storeu_ps(p + 4, _mm256_extractf128_ps(x, 1));
    }
    static void store(float* p, Single x) { _mm_storeu_ps(p, x); }
    static Single splat_single(float x) { return _mm_set1_ps(x); }
    static Single mul(Single a, Single b) { return _mm_mul_ps(a, b); }
    static Single add(Single a, Single b) { return _mm_add_ps(a, b); }
    static Single sub(Single a, Single b) { return _mm_sub_ps(a, b); }

    static Mask equal(Single a, Single b) { return _mm_cmpeq_ps(a, b); }
    static Mask nonzero(Single a) { return _mm_cmpneq_ps(a, _mm_setzero_ps()); }
    static Mask odd(Single n) {
        const __m128i low_bit = _mm_slli_epi32(_mm_cvtps_epi32(n), 31);
        return _mm_castsi128_ps(_mm_srai_epi32(low_bit, 31));
    }
    static Mask both(Mask a, Mask b) { return _mm_and_ps(a, b); }
    static Mask either(Mask a, Mask b) { return _mm_or_ps(a, b); }
    static Single select(Mask m, Single if_true, Single otherwise) {
        return _mm_blendv_ps(otherwise, if_true, m);
    }
    static Mask all_true() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
    static bool all(Mask m) { return _mm_movemask_ps(m) == 0xF; }
    static unsigned lanes(Mask m) { return static_cast<unsigned>(_mm_movemask_ps(m)); }
};

static_assert(lanes_conform<Avx2>());

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_LANES_AVX2_H
