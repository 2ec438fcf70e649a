// Lane operations for the vector kernel with Advanced SIMD on aarch64: two
// doubles, and the two singles they round to.
#ifndef SORVANE_LANES_NEON_H
#define SORVANE_LANES_NEON_H

#if defined(SORVANE_EMULATED_LANES)
#include "emulated_neon.h"  // the tests' build of the unit for any CPU
#else
#include <arm_neon.h>
#endif

#include <cstdint>

#include "lanes.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

struct Neon {
    static constexpr int kWidth = 2;
    // Independent chains per group of angles, which 32 registers hold.
    static constexpr int kChunks = 2;
    // As on AVX2, whose two chunks measured slower with them (not measured
    // here).
    static constexpr bool kQuarterTurnsInLanes = false;
    // One rotation in flight per chunk: the two chunks are two already.
    static constexpr bool kTwoChains = false;
    using Double = float64x2_t;
    using Single = float32x2_t;
    using Mask = uint32x2_t;  // all ones in a lane for true

    static Double splat(double x) { return vdupq_n_f64(x); }
    static Double splat_bits(std::uint64_t bits) {
        return vreinterpretq_f64_u64(vdupq_n_u64(bits));
    }
    static Double widen(Single x) { return vcvt_f64_f32(x); }
    static Single narrow(Double x) { return vcvt_f32_f64(x); }  // to nearest
    static Double add(Double a, Double b) { return vaddq_f64(a, b); }
    static Double sub(Double a, Double b) { return vsubq_f64(a, b); }
    static Double mul(Double a, Double b) { return vmulq_f64(a, b); }
    static Double fma(Double a, Double b, Double c) { return vfmaq_f64(c, a, b); }  // ab + c
    static Double fms(Double a, Double b, Double c) {                               // ab - c
        return vnegq_f64(vfmsq_f64(c, a, b));
    }
    static Double fnma(Double a, Double b, Double c) { return vfmsq_f64(c, a, b); }  // c - ab
    static Double abs(Double a) { return vabsq_f64(a); }
    static Double bit_and(Double a, Double b) {
        return vreinterpretq_f64_u64(vandq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
    }
    static Double bit_xor(Double a, Double b) {
        return vreinterpretq_f64_u64(veorq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
    }
    template <int kBits>
    static Double shift_left(Double a) {
        return vreinterpretq_f64_u64(vshlq_n_u64(vreinterpretq_u64_f64(a), kBits));
    }
    // if_negative where the sign bit of selector is set, otherwise the other.
    static Double select_by_sign(Double selector, Double if_negative, Double otherwise) {
        const uint64x2_t negative = vcltzq_s64(vreinterpretq_s64_f64(selector));
        return vbslq_f64(negative, if_negative, otherwise);
    }

    static Single load(const float* p) { return vld1_f32(p); }
    static Single load_leading(const float* p, int n) {
        return n >= 2 ? vld1_f32(p) : vld1_lane_f32(p, vdup_n_f32(0.0f), 0);
    }
    static void store(float* p, Single x) { vst1_f32(p, x); }
    static Single splat_single(float x) { return vdup_n_f32(x); }
    static Single mul(Single a, Single b) { return vmul_f32(a, b); }
    static Single add(Single a, Single b) { return vadd_f32(a, b); }
    static Single sub(Single a, Single b) { return vsub_f32(a, b); }

    // The sums of a whole group in one register: the same single-precision
    // operations, lane by lane, in half the instructions.
    static constexpr int kSumWidth = 4;
    using Sum = float32x4_t;
    static Sum sum_load(const float* p) { return vld1q_f32(p); }
    static void sum_store(float* p, Sum x) { vst1q_f32(p, x); }
    // A group's singles stored as its chunks, so that loads of the chunks
    // are forwarded from the stores.
    static void sum_store_by_chunks(float* p, Sum x) {
        vst1_f32(p, vget_low_f32(x));
        vst1_f32(p + 2, vget_high_f32(x));
    }
    static Sum sum_splat(float x) { return vdupq_n_f32(x); }
#if defined(SORVANE_EMULATED_LANES)
    // Emulated, the values are the hardware's but not its choice of NaN.
    static Sum sum_add(Sum a, Sum b) { return vaddq_f32(a, b); }
    static Sum sum_sub(Sum a, Sum b) { return vsubq_f32(a, b); }
    static Sum sum_mul(Sum a, Sum b) { return vmulq_f32(a, b); }
#else
    // The series' operations with a's NaN where both operands are NaN (the
    // first operand), in assembly: compilers swap the operands of the
    // intrinsics' + and *.  As in operand_order.h.
    static Sum sum_add(Sum a, Sum b) {
        Sum r;
        asm("fadd %[r].4s, %[a].4s, %[b].4s" : [r] "=w"(r) : [a] "w"(a), [b] "w"(b));
        return r;
    }
    static Sum sum_sub(Sum a, Sum b) {
        Sum r;
        asm("fsub %[r].4s, %[a].4s, %[b].4s" : [r] "=w"(r) : [a] "w"(a), [b] "w"(b));
        return r;
    }
    static Sum sum_mul(Sum a, Sum b) {
        Sum r;
        asm("fmul %[r].4s, %[a].4s, %[b].4s" : [r] "=w"(r) : [a] "w"(a), [b] "w"(b));
        return r;
    }
#endif
    // Lanes where !(|a| <= limit), NaN included.
    static uint32x4_t sum_outside(Sum a, Sum limit) {
        return vmvnq_u32(vcleq_f32(vabsq_f32(a), limit));
    }
    // Lanes where a and b have the same bits (NaNs too).
    static uint32x4_t sum_same_bits(Sum a, Sum b) {
        return vceqq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b));
    }
    // Bit j in lane j.
    static uint32x4_t lane_bits() { return uint32x4_t{1u, 2u, 4u, 8u}; }
    static unsigned sum_lanes(uint32x4_t mask) { return vaddvq_u32(vandq_u32(mask, lane_bits())); }
    static Sum sum_select(uint32x4_t mask, Sum if_true, Sum otherwise) {
        return vbslq_f32(mask, if_true, otherwise);
    }
    static void sum_store_lanes(float* p, Sum x, unsigned lanes) {
        sum_store(p, sum_select(vtstq_u32(vdupq_n_u32(lanes), lane_bits()), x, sum_load(p)));
    }
    // Lane j: first pairs[2 index[j]], second pairs[2 index[j] + 1].
    static void sum_load_pairs(const float* pairs, const int* index, Sum* first, Sum* second) {
        const float32x4_t low =
            vcombine_f32(vld1_f32(pairs + 2 * index[0]), vld1_f32(pairs + 2 * index[1]));
        const float32x4_t high =
            vcombine_f32(vld1_f32(pairs + 2 * index[2]), vld1_f32(pairs + 2 * index[3]));
        *first = vuzp1q_f32(low, high);
        *second = vuzp2q_f32(low, high);
    }

    static Mask equal(Single a, Single b) { return vceq_f32(a, b); }
    static Mask nonzero(Single a) { return vmvn_u32(vceqz_f32(a)); }
    static Mask odd(Single n) {
        return vtst_u32(vreinterpret_u32_s32(vcvt_s32_f32(n)), vdup_n_u32(1));
    }
    static Mask both(Mask a, Mask b) { return vand_u32(a, b); }
    static Mask either(Mask a, Mask b) { return vorr_u32(a, b); }
    static Single select(Mask m, Single if_true, Single otherwise) {
        return vbsl_f32(m, if_true, otherwise);
    }
    static Mask all_true() { return vdup_n_u32(0xFFFFFFFFu); }
    static bool all(Mask m) { return vminv_u32(m) == 0xFFFFFFFFu; }
    static unsigned lanes(Mask m) {
        return (vget_lane_u32(m, 0) & 1u) | ((vget_lane_u32(m, 1) & 1u) << 1);
    }
};

static_assert(lanes_conform<Neon>());

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_LANES_NEON_H
