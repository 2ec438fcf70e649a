// The x86 intrinsics of the lane layers over SIMDe's emulation, so that the
// AVX2 and AVX-512 units compile for, and run on, any CPU.  For the tests'
// second build of those units only: the module never includes it.
#ifndef SORVANE_EMULATED_X86_H
#define SORVANE_EMULATED_X86_H

#include <simde/x86/avx512.h>
#include <simde/x86/fma.h>

#include <cmath>
#include <cstdint>

// Fused multiply-adds rounded once, as the hardware's: without FMA in the
// build, SIMDe rounds the product first.
#define SORVANE_EMULATED_FUSED(name, width, bits, a_sign, c_sign)                             \
    inline simde__m##bits##d sorvane_emulated##name(simde__m##bits##d a, simde__m##bits##d b, \
                                                    simde__m##bits##d c) {                    \
        double x[width], y[width], z[width];                                                  \
        simde_mm##bits##_storeu_pd(x, a);                                                     \
        simde_mm##bits##_storeu_pd(y, b);                                                     \
        simde_mm##bits##_storeu_pd(z, c);                                                     \
        for (int k = 0; k < (width); ++k) x[k] = std::fma(a_sign x[k], y[k], c_sign z[k]);    \
        return simde_mm##bits##_loadu_pd(x);                                                  \
    }
// The last two arguments are sign tokens pasted before x[k] and z[k], so one macro body yields ab
// + c, ab - c and -ab + c. For a = 2, b = 3, c = 1 the three forms give 7, 5 and -5. The width
// must be the number of doubles in the vector, 8 for 512 bits and 4 for 256, since it sizes the
// buffers that the full-width stores fill.
SORVANE_EMULATED_FUSED(_mm512_fmadd_pd, 8, 512, +, +)
SORVANE_EMULATED_FUSED(_mm512_fmsub_pd, 8, 512, +, -)
SORVANE_EMULATED_FUSED(_mm512_fnmadd_pd, 8, 512, -, +)
SORVANE_EMULATED_FUSED(_mm256_fmadd_pd, 4, 256, +, +)
SORVANE_EMULATED_FUSED(_mm256_fmsub_pd, 4, 256, +, -)
SORVANE_EMULATED_FUSED(_mm256_fnmadd_pd, 4, 256, -, +)
#undef SORVANE_EMULATED_FUSED

// Operations that SIMDe 0.7.4 lacks, from operations it has; the masked
// loads read only the lanes they load, as the hardware's do.
inline simde__m512d sorvane_emulated_mm512_cvtps_pd(simde__m256 x) {
    // Widened in two halves: lanes 0 to 3 come from the cast and lanes 4 to 7 from the upper 128
    // bits.
    const simde__m256d low = simde_mm256_cvtps_pd(simde_mm256_castps256_ps128(x));
    const simde__m256d high = simde_mm256_cvtps_pd(simde_mm256_extractf128_ps(x, 1));
    // The cast leaves the upper four lanes undefined; the insert at index 1 overwrites all of
    // them, so no undefined lane reaches the caller.
    return simde_mm512_insertf64x4(simde_mm512_castpd256_pd512(low), high, 1);
}
inline simde__m256 sorvane_emulated_mm512_cvtpd_ps(simde__m512d x) {
    // The reverse of the widening: each half of four doubles narrows to four floats, and the
    // halves are rejoined in the same lane order. Each double is rounded once, directly to float.
    const simde__m128 low = simde_mm256_cvtpd_ps(simde_mm512_extractf64x4_pd(x, 0));
    const simde__m128 high = simde_mm256_cvtpd_ps(simde_mm512_extractf64x4_pd(x, 1));
    return simde_mm256_insertf128_ps(simde_mm256_castps128_ps256(low), high, 1);
}
inline simde__mmask8 sorvane_emulated_mm512_cmplt_epi64_mask(simde__m512i a, simde__m512i b) {
    // a < b is the same as b > a, so swapping the operands is enough. The comparison is signed: a
    // lane with a = -1 and b = 0 sets its bit.
    return simde_mm512_cmpgt_epi64_mask(b, a);
}
inline simde__m512 sorvane_emulated_mm512_maskz_loadu_ps(simde__mmask16 mask, const void* p) {
    float lanes[16];
    for (int k = 0; k < 16; ++k) {
        // The conditional evaluates only the chosen operand, so p[k] is not read where bit k is
        // clear. With mask 0x0007 only p[0] to p[2] are touched and the other 13 lanes become
        // zero, which lets p point at a tail shorter than 16 floats.
        lanes[k] = (mask >> k) & 1 ? static_cast<const float*>(p)[k] : 0.0f;
    }
    return simde_mm512_loadu_ps(lanes);
}
// The lanes of x whose bits are set, and no others, written.
inline void sorvane_emulated_mm512_mask_storeu_ps(void* p, simde__mmask16 mask, simde__m512 x) {
    float lanes[16];
    // The full-width store goes to the local array, never to p. Loading p, blending and storing
    // all 16 lanes back would touch memory past a short tail.
    simde_mm512_storeu_ps(lanes, x);
    for (int k = 0; k < 16; ++k) {
        if ((mask >> k) & 1) static_cast<float*>(p)[k] = lanes[k];
    }
}
inline simde__m128 sorvane_emulated_mm_maskload_ps(const float* p, simde__m128i mask) {
    std::int32_t selected[4];
    float lanes[4];
    simde_mm_storeu_si128(reinterpret_cast<simde__m128i*>(selected), mask);
    // Only the top bit of each mask lane counts, as the sign test shows: -1 (all ones) selects a
    // lane, while 0 and 1 do not. Unselected elements are not read and give 0.0f.
    for (int k = 0; k < 4; ++k) lanes[k] = selected[k] < 0 ? p[k] : 0.0f;
    return simde_mm_loadu_ps(lanes);
}

// The native names, as the lane layers write them.  SIMDe's own aliases
// clash with a compiler's header that declares the native ones.
#define __m128 simde__m128
// The preprocessor replaces whole tokens only, so this line leaves __m256d and simde__m256 alone,
// and each type needs a line of its own. These definitions have to follow the SIMDe includes
// above, and a native intrinsics header included after them would have its own declarations
// rewritten.
#define __m256 simde__m256
#define __m256d simde__m256d
#define __m256i simde__m256i
#define __m512d simde__m512d
#define __m128i simde__m128i
#define __mmask8 simde__mmask8
#define __mmask16 simde__mmask16
// The predicates differ on NaN: EQ_OQ is false when either operand is NaN, while NEQ_UQ and NLE_UQ
// are true. NLE_UQ therefore selects lanes that are greater or unordered, which a plain
// greater-than would not.
#define _CMP_EQ_OQ SIMDE_CMP_EQ_OQ
#define _CMP_NEQ_UQ SIMDE_CMP_NEQ_UQ
#define _CMP_NLE_UQ SIMDE_CMP_NLE_UQ
#define _mm256_add_pd simde_mm256_add_pd
#define _mm256_add_ps simde_mm256_add_ps
#define _mm256_and_pd simde_mm256_and_pd
#define _mm256_and_si256 simde_mm256_and_si256
#define _mm256_and_ps simde_mm256_and_ps
// The first operand is the inverted one: the result is ~a & b, so a = -0.0 clears the sign bit of
// b.
#define _mm256_andnot_pd simde_mm256_andnot_pd
#define _mm256_andnot_ps simde_mm256_andnot_ps
// Takes the second operand where the mask lane's sign bit is set, and the first elsewhere.
#define _mm256_blendv_pd simde_mm256_blendv_pd
#define _mm256_blendv_ps simde_mm256_blendv_ps
#define _mm256_castpd_ps simde_mm256_castpd_ps
#define _mm256_castpd_si256 simde_mm256_castpd_si256
#define _mm256_castps_si256 simde_mm256_castps_si256
#define _mm256_castps256_ps128 simde_mm256_castps256_ps128
#define _mm256_castps_pd simde_mm256_castps_pd
#define _mm256_castsi256_pd simde_mm256_castsi256_pd
#define _mm256_castsi256_ps simde_mm256_castsi256_ps
#define _mm256_cmp_ps simde_mm256_cmp_ps
#define _mm256_cmpeq_epi32 simde_mm256_cmpeq_epi32
#define _mm256_cvtpd_ps simde_mm256_cvtpd_ps
// Rounds by the current rounding mode rather than truncating; under the default, 2.5 becomes 2 and
// 3.5 becomes 4.
#define _mm256_cvtps_epi32 simde_mm256_cvtps_epi32
#define _mm256_cvtps_pd simde_mm256_cvtps_pd
#define _mm256_extractf128_ps simde_mm256_extractf128_ps
// The fused operations go to the std::fma versions above; pointing them at SIMDe's own would bring
// back the double rounding in builds without FMA.
#define _mm256_fmadd_pd sorvane_emulated_mm256_fmadd_pd
#define _mm256_fmsub_pd sorvane_emulated_mm256_fmsub_pd
#define _mm256_fnmadd_pd sorvane_emulated_mm256_fnmadd_pd
#define _mm256_loadu_ps simde_mm256_loadu_ps
#define _mm256_movemask_ps simde_mm256_movemask_ps
#define _mm256_mul_pd simde_mm256_mul_pd
#define _mm256_mul_ps simde_mm256_mul_ps
#define _mm256_or_ps simde_mm256_or_ps
// Moves doubles across the two 128-bit halves, whereas _mm256_shuffle_ps works inside each half
// separately.
#define _mm256_permute4x64_pd simde_mm256_permute4x64_pd
#define _mm256_set1_epi32 simde_mm256_set1_epi32
#define _mm256_set1_epi64x simde_mm256_set1_epi64x
#define _mm256_set1_pd simde_mm256_set1_pd
#define _mm256_set1_ps simde_mm256_set1_ps
// The setr forms list lane 0 first, the reverse of the set forms.
#define _mm256_setr_epi32 simde_mm256_setr_epi32
#define _mm256_setr_epi64x simde_mm256_setr_epi64x
#define _mm256_setzero_ps simde_mm256_setzero_ps
#define _mm256_shuffle_ps simde_mm256_shuffle_ps
#define _mm256_slli_epi32 simde_mm256_slli_epi32
#define _mm256_slli_epi64 simde_mm256_slli_epi64
// An arithmetic shift copies the sign bit down, so a shift by 31 turns a lane into all ones or
// zero.
#define _mm256_srai_epi32 simde_mm256_srai_epi32
#define _mm256_storeu_ps simde_mm256_storeu_ps
#define _mm256_sub_pd simde_mm256_sub_pd
#define _mm256_sub_ps simde_mm256_sub_ps
#define _mm256_xor_pd simde_mm256_xor_pd
#define _mm512_abs_pd simde_mm512_abs_pd
#define _mm512_add_pd simde_mm512_add_pd
#define _mm512_and_si512 simde_mm512_and_si512
#define _mm512_castpd_si512 simde_mm512_castpd_si512
// Leaves the upper 256 bits undefined, so only the low eight floats may be relied on.
#define _mm512_castps256_ps512 simde_mm512_castps256_ps512
#define _mm512_castps512_ps256 simde_mm512_castps512_ps256
#define _mm512_castsi512_pd simde_mm512_castsi512_pd
#define _mm512_cmplt_epi64_mask sorvane_emulated_mm512_cmplt_epi64_mask
#define _mm512_cvtpd_ps sorvane_emulated_mm512_cvtpd_ps
#define _mm512_cvtps_pd sorvane_emulated_mm512_cvtps_pd
#define _mm512_fmadd_pd sorvane_emulated_mm512_fmadd_pd
#define _mm512_fmsub_pd sorvane_emulated_mm512_fmsub_pd
#define _mm512_fnmadd_pd sorvane_emulated_mm512_fnmadd_pd
// A set bit takes the lane from the second vector and a clear bit from the first.
#define _mm512_mask_blend_pd simde_mm512_mask_blend_pd
#define _mm512_mask_storeu_ps sorvane_emulated_mm512_mask_storeu_ps
#define _mm512_maskz_loadu_ps sorvane_emulated_mm512_maskz_loadu_ps
#define _mm512_mul_pd simde_mm512_mul_pd
#define _mm512_set1_epi64 simde_mm512_set1_epi64
#define _mm512_set1_pd simde_mm512_set1_pd
#define _mm512_setzero_si512 simde_mm512_setzero_si512
#define _mm512_slli_epi64 simde_mm512_slli_epi64
#define _mm512_sub_pd simde_mm512_sub_pd
#define _mm512_xor_si512 simde_mm512_xor_si512
#define _mm_add_ps simde_mm_add_ps
#define _mm_and_ps simde_mm_and_ps
#define _mm_andnot_ps simde_mm_andnot_ps
#define _mm_blendv_ps simde_mm_blendv_ps
#define _mm_castsi128_ps simde_mm_castsi128_ps
#define _mm_cmpeq_ps simde_mm_cmpeq_ps
// A true lane is all ones, that is -1, which is the form the masked load above accepts as
// selected.
#define _mm_cmpgt_epi32 simde_mm_cmpgt_epi32
#define _mm_cmpneq_ps simde_mm_cmpneq_ps
#define _mm_cvtps_epi32 simde_mm_cvtps_epi32
#define _mm_loadu_ps simde_mm_loadu_ps
#define _mm_maskload_ps sorvane_emulated_mm_maskload_ps
// Gathers the four sign bits with lane 0 lowest: lanes -1, 2, -3, 4 give 5.
#define _mm_movemask_ps simde_mm_movemask_ps
#define _mm_mul_ps simde_mm_mul_ps
#define _mm_or_ps simde_mm_or_ps
#define _mm_set1_epi32 simde_mm_set1_epi32
#define _mm_set1_ps simde_mm_set1_ps
#define _mm_setr_epi32 simde_mm_setr_epi32
#define _mm_setzero_ps simde_mm_setzero_ps
#define _mm_slli_epi32 simde_mm_slli_epi32
#define _mm_srai_epi32 simde_mm_srai_epi32
#define _mm_storeu_ps simde_mm_storeu_ps
#define _mm_sub_ps simde_mm_sub_ps

#endif  // SORVANE_EMULATED_X86_H
