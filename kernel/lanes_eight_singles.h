// The sums of a group of eight angles as eight singles in one 256-bit
// register, for the instruction sets that have one (AVX2, AVX-512): the
// series' single-precision operations lane by lane, and the group's set-up.
// Include only in a unit compiled with -mavx2 at least.
#ifndef SORVANE_LANES_EIGHT_SINGLES_H
#define SORVANE_LANES_EIGHT_SINGLES_H

#if defined(SORVANE_EMULATED_LANES)
#include "emulated_x86.h"  // the tests' build of the unit for any CPU
#else
#include <immintrin.h>
#endif

#include "lanes.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

struct EightSingleSums {
    static constexpr int kSumWidth = 8;
    using Sum = __m256;
    static Sum sum_load(const float* p) { return _mm256_loadu_ps(p); }
    static void sum_store(float* p, Sum x) { _mm256_storeu_ps(p, x); }
    static Sum sum_splat(float x) { return _mm256_set1_ps(x); }
#if defined(SORVANE_EMULATED_LANES)
    // Emulated, the values are the hardware's but not its choice of NaN.
    static Sum sum_add(Sum a, Sum b) { return _mm256_add_ps(a, b); }
    static Sum sum_sub(Sum a, Sum b) { return _mm256_sub_ps(a, b); }
    static Sum sum_mul(Sum a, Sum b) { return _mm256_mul_ps(a, b); }
#else
    // The series' operations with a's NaN where both operands are NaN (the
    // first source), in assembly: compilers swap the operands of the
    // intrinsics' + and *.  As in operand_order.h.
    static Sum sum_add(Sum a, Sum b) {
        Sum r;
        asm("vaddps {%[b], %[a], %[r]|%[r], %[a], %[b]}" : [r] "=x"(r) : [a] "x"(a), [b] "xm"(b));
        return r;
    }
    static Sum sum_sub(Sum a, Sum b) {
        Sum r;
        asm("vsubps {%[b], %[a], %[r]|%[r], %[a], %[b]}" : [r] "=x"(r) : [a] "x"(a), [b] "xm"(b));
        return r;
    }
    static Sum sum_mul(Sum a, Sum b) {
        Sum r;
        asm("vmulps {%[b], %[a], %[r]|%[r], %[a], %[b]}" : [r] "=x"(r) : [a] "x"(a), [b] "xm"(b));
        return r;
    }
#endif
    // Lanes where !(|a| <= limit), NaN included.
    static Sum sum_outside(Sum a, Sum limit) {
        return _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a), limit, _CMP_NLE_UQ);
    }
    // Lanes where a and b have the same bits (NaNs too).
    static Sum sum_same_bits(Sum a, Sum b) {
        return _mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b)));
    }
    static unsigned sum_lanes(Sum mask) { return static_cast<unsigned>(_mm256_movemask_ps(mask)); }
    static Sum sum_select(Sum mask, Sum if_true, Sum otherwise) {
        return _mm256_blendv_ps(otherwise, if_true, mask);
    }
    static void sum_store_lanes(float* p, Sum x, unsigned lanes) {
        const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i chosen = _mm256_cmpeq_epi32(
            _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lanes)), bits), bits);
        sum_store(p, sum_select(_mm256_castsi256_ps(chosen), x, sum_load(p)));
    }
    // Lane j: first pairs[2 index[j]], second pairs[2 index[j] + 1].  Eight
    // 64-bit loads put together in registers: gathers measured slower on
    // Zen 5.
    static void sum_load_pairs(const float* pairs, const int* index, Sum* first, Sum* second) {
        long long bits[8];
        for (int j = 0; j < 8; ++j)
            __builtin_memcpy(&bits[j], pairs + 2 * index[j], sizeof bits[j]);
        const Sum low = _mm256_castsi256_ps(_mm256_setr_epi64x(bits[0], bits[1], bits[2], bits[3]));
        const Sum high =
            _mm256_castsi256_ps(_mm256_setr_epi64x(bits[4], bits[5], bits[6], bits[7]));
        // Lanes 0 1 4 5 | 2 3 6 7, their halves then put in order.
        *first = _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(low, high, 0x88)), 0xD8));
        *second = _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(low, high, 0xDD)), 0xD8));
    }
};

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_LANES_EIGHT_SINGLES_H
