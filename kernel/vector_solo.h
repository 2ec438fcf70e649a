// The angles that go without a group, of two kinds:
// - solo angles, which neither vector evaluation takes (NaN, infinite, beyond
//   the direct limit): the plain evaluation, remembered for a repeat; inside
//   a run, their lanes hold a stand-in;
// - tail angles, the last few of a call past its whole groups: each with its
//   terms across the lanes.
#ifndef SORVANE_VECTOR_SOLO_H
#define SORVANE_VECTOR_SOLO_H

#include <cstdint>

#include "lanes.h"
#include "operand_order.h"
#include "vector_group.h"
#include "vector_rotation.h"
#include "vector_sine_cosine.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

using detail::SoloMemo;

// The plain evaluation of a solo angle over the block's terms, remembering
// the last one (SoloMemo), compared by their bits, NaNs included.

template <class L>
void accumulate_solo(const SeriesTerms& terms, float psi, float p_in, float dp_in, float* p,
                     float* dp, SoloMemo* memo) {
    if (!(memo->valid && bits_of(memo->psi) == bits_of(psi) && bits_of(memo->p) == bits_of(p_in) &&
          bits_of(memo->dp) == bits_of(dp_in))) {
        memo->psi = psi;
        memo->p = p_in;
        memo->dp = dp_in;
        memo->p_out = p_in;
        memo->dp_out = dp_in;
        detail::accumulate_terms(terms, psi, &memo->p_out, &memo->dp_out);
        memo->valid = true;
    }
    *p = memo->p_out;
    *dp = memo->dp_out;
}

template <class L>
void accumulate_solo(const SeriesTerms& terms, float psi, float* p, float* dp, SoloMemo* memo) {
    accumulate_solo<L>(terms, psi, *p, *dp, p, dp, memo);
}

// One angle's terms, given their sines and cosines, added in increasing s
// with the series' own single-precision operations.  The products a register
// at a time, their lanes then added in order (indexed as GCC's and Clang's
// vector extensions allow): as scalars among the sums, one angle at degree 34
// took a quarter longer.
template <class L>
inline void add_terms_in_order(const SeriesTerms& terms, const float* sine, const float* cosine,
                               float* p, float* dp) {
    const float* value_factor = terms.odd_order ? sine : cosine;
    const float* derivative_factor = terms.odd_order ? cosine : sine;
    float value = *p;
    float derivative = *dp;
    int k = 0;
    for (; k + L::kSumWidth <= terms.count; k += L::kSumWidth) {
        const typename L::Sum value_terms =
            L::sum_mul(L::sum_load(&value_factor[k]), L::sum_load(&terms.coefficient[k]));
        const typename L::Sum derivative_terms =
            L::sum_mul(L::sum_load(&terms.scaled[k]), L::sum_load(&derivative_factor[k]));
        for (int j = 0; j < L::kSumWidth; ++j) {
            value = detail::ordered_add(value, value_terms[j]);
            derivative = terms.odd_order ? detail::ordered_add(derivative, derivative_terms[j])
                                         : detail::ordered_sub(derivative, derivative_terms[j]);
        }
    }
    for (; k < terms.count; ++k) {
        value =
            detail::ordered_add(value, detail::ordered_mul(value_factor[k], terms.coefficient[k]));
        const float derivative_term = detail::ordered_mul(terms.scaled[k], derivative_factor[k]);
        derivative = terms.odd_order ? detail::ordered_add(derivative, derivative_term)
                                     : detail::ordered_sub(derivative, derivative_term);
    }
    *p = value;
    *dp = derivative;
}

// The s of the terms first, first + 1, ... (first < terms.count) in the
// lanes, straight from the terms: a copy made a lane at a time would make the
// load wait for its stores to reach the cache.  Lanes past the last term hold
// 0; their values are never read.
template <class L>
inline typename L::Single terms_s(const SeriesTerms& terms, int first) {
    const int left = terms.count - first;
    return left >= L::kWidth ? L::load(&terms.s[first]) : L::load_leading(&terms.s[first], left);
}

// A tail angle (one of the last few of a call, past the whole groups), its
// terms side by side in the lanes by the direct
// evaluation, all of them before the sums in increasing s, so that the
// evaluations overlap.
template <class L>
void evaluate_tail_angle(const SeriesTerms& terms, float psi, float* p, float* dp) {
    float sine[kBlockTerms + L::kWidth];
    float cosine[kBlockTerms + L::kWidth];
    std::uint32_t accepted[kBlockTerms / L::kWidth + 1];
    for (int k = 0; k < terms.count; k += L::kWidth) {
        const typename L::Single x = L::mul(terms_s<L>(terms, k), L::splat_single(psi));
        const typename L::Single y = L::mul(L::splat_single(kRadiansPerDegree), x);
        typename L::Single sine_lanes;
        typename L::Single cosine_lanes;
        accepted[k / L::kWidth] = L::lanes(direct_sine_cosine<L>(y, &sine_lanes, &cosine_lanes));
        L::store(&sine[k], sine_lanes);
        L::store(&cosine[k], cosine_lanes);
    }
    for (int k = 0; k < terms.count; ++k) {
        if ((accepted[k / L::kWidth] & (1u << (k % L::kWidth))) == 0) {
            detail::platform_sine_cosine(terms.s[k] * psi, &sine[k], &cosine[k]);
        }
    }
    add_terms_in_order<L>(terms, sine, cosine, p, dp);
}

// A tail angle by the rotation, for consecutive terms with every
// |s psi| <= 2^10 radians: lane j of chunk c follows the terms
// k + c kWidth + j, k = 0, kSize, 2 kSize, ..., by a rotation through
// 2 kSize theta (exact: kSize is a power of two), so that every lane's
// rotations are independent; the arguments, corrections, restarts and guard
// are those of the group rotation.
template <class L, bool kCubic>
void rotate_tail_angle(const SeriesTerms& terms, float psi, float* p, float* dp) {
    using D = typename L::Double;
    using S = typename L::Single;
    constexpr int kSize = Group<L>::kSize;
    float sine[kBlockTerms + kSize];
    float cosine[kBlockTerms + kSize];
    Rotation<L> rotation;
    const D theta =
        L::mul(L::widen(L::splat_single(psi)), L::splat(static_cast<double>(kRadiansPerDegree)));
    D step_sine;
    D step_cosine;
    sine_cosine_double<L>(L::mul(theta, L::splat(2.0 * kSize)), &step_sine, &step_cosine);
    for (int c = 0; c < L::kChunks; ++c) {
        rotation.theta[c] = theta;
        rotation.half_theta[c] = L::mul(theta, L::splat(0.5));
        rotation.step_sine[c] = step_sine;
        rotation.step_cosine[c] = step_cosine;
    }
    for (int k = 0, since_start = 0; k < terms.count; k += kSize, ++since_start) {
        S s_single[L::kChunks];
        D s[L::kChunks];
        S x[L::kChunks];
        S y[L::kChunks];
        S half_y[L::kChunks];
        for (int c = 0; c < L::kChunks; ++c) {
            const int first = k + c * L::kWidth;
            s_single[c] = first < terms.count ? terms_s<L>(terms, first) : L::splat_single(0.0f);
            s[c] = L::widen(s_single[c]);
            x[c] = L::mul(s_single[c], L::splat_single(psi));
            y[c] = L::mul(L::splat_single(kRadiansPerDegree), x[c]);
            half_y[c] = L::mul(L::splat_single(kHalfRadiansPerDegree), x[c]);
        }
        if (since_start == kRestartInterval) since_start = 0;
        if (since_start == 0) {
            for (int c = 0; c < L::kChunks; ++c) restart_chunk<L>(s[c], &rotation, c);
        }
        S sine_chunk[L::kChunks];
        S cosine_chunk[L::kChunks];
        typename L::Mask accepted[L::kChunks];
        for (int c = 0; c < L::kChunks; ++c) {
            rotate_chunk<L, kCubic>(argument_offset<L>(s[c], half_y[c], rotation, c), &rotation,
                                    &sine_chunk[c], &cosine_chunk[c], &accepted[c], c);
            if (!L::all(accepted[c])) {
                S direct_sine;
                S direct_cosine;
                const typename L::Mask direct =
                    direct_sine_cosine<L>(y[c], &direct_sine, &direct_cosine);
                sine_chunk[c] = L::select(accepted[c], sine_chunk[c], direct_sine);
                cosine_chunk[c] = L::select(accepted[c], cosine_chunk[c], direct_cosine);
                accepted[c] = L::either(accepted[c], direct);
            }
            L::store(&sine[k + c * L::kWidth], sine_chunk[c]);
            L::store(&cosine[k + c * L::kWidth], cosine_chunk[c]);
            unsigned rejected = ~L::lanes(accepted[c]) & ((1u << L::kWidth) - 1);
            for (; rejected != 0; rejected &= rejected - 1) {
                const int at = k + c * L::kWidth + __builtin_ctz(rejected);
                if (at < terms.count) {
                    detail::platform_sine_cosine(terms.s[at] * psi, &sine[at], &cosine[at]);
                }
            }
        }
    }
    add_terms_in_order<L>(terms, sine, cosine, p, dp);
}

// Angles checked together for a run of groups on one path.
constexpr int kRunAngles = 256;

// The solo lanes of a run (NaN, infinite, huge), for which the run's
// groups take a stand-in: an angle of the same group that the vector
// evaluations take, so that the group keeps its path.  The sums they start
// from are kept, and after the groups they are evaluated solo: no branch
// per lane in the groups, which a NaN here and there would mispredict.
template <class L>
struct SoloLanes {
    static constexpr int kGroups = kRunAngles / Group<L>::kSize;
    std::uint8_t group_lanes[kGroups];  // bit j for lane j of group g
    float angles[kRunAngles];           // the run's, with the stand-ins
    float p[kRunAngles];                // the sums that the run starts from
    float dp[kRunAngles];
};

// Group j of a run into the run's copy with stand-ins for its solo lanes
// (bit k for lane k; `outside` the same lanes as a mask), and its sums kept.
template <class L>
inline void take_stand_ins(const float* phi, const float* p, const float* dp, int j,
                           typename L::Sum angles, decltype(L::sum_outside(angles, angles)) outside,
                           unsigned lanes, SoloLanes<L>* solo) {
    constexpr unsigned kAll = (1u << Group<L>::kSize) - 1;
    // A group whose lanes all go solo is skipped: any stand-in does.
    const unsigned usable = ~lanes & kAll;
    const float stand_in = phi[j + (usable != 0 ? __builtin_ctz(usable) : 0)];
    L::sum_store_by_chunks(&solo->angles[j],
                           L::sum_select(outside, L::sum_splat(stand_in), angles));
    // Kept whether or not the group has a solo lane: skipping them for the
    // groups without one measured slower (0.26 -> 0.30 ns an angle for one
    // NaN in 8 at l = 2 on AVX-512).
    L::sum_store(&solo->p[j], L::sum_load(&p[j]));
    L::sum_store(&solo->dp[j], L::sum_load(&dp[j]));
}

// The remembered evaluation in registers.
template <class L>
struct RememberedInLanes {
    using Sum = typename L::Sum;
    bool valid;
    Sum angle;
    Sum p_in;
    Sum dp_in;
    Sum p_out;
    Sum dp_out;

    explicit RememberedInLanes(const SoloMemo& memo)
        : valid(memo.valid),
          angle(L::sum_splat(memo.psi)),
          p_in(L::sum_splat(memo.p)),
          dp_in(L::sum_splat(memo.dp)),
          p_out(L::sum_splat(memo.p_out)),
          dp_out(L::sum_splat(memo.dp_out)) {}

    // Whether it serves every lane of `lanes`: their angles and the sums they
    // start from are its own.
    bool serves(unsigned lanes, Sum angles, Sum p, Sum dp) const {
        if (!valid) return false;
        const unsigned repeats = L::sum_lanes(L::sum_same_bits(angles, angle)) &
                                 L::sum_lanes(L::sum_same_bits(p, p_in)) &
                                 L::sum_lanes(L::sum_same_bits(dp, dp_in));
        return (lanes & ~repeats) == 0;
    }
};

// The solo lanes of the run evaluated from the sums they started from.  A
// group whose solo lanes all repeat the remembered angle and sums (a masked
// grid's NaN) takes the remembered results in its lanes.
template <class L>
void evaluate_solo(const SeriesTerms& terms, const float* phi, float* p, float* dp, int count,
                   const SoloLanes<L>& solo, SoloMemo* memo) {
    using Sum = typename L::Sum;
    constexpr int kSize = Group<L>::kSize;
    // In registers over the run, taken again after a miss: the stores to p
    // and dp may alias the memory.
    SoloMemo kept = *memo;
    RememberedInLanes<L> remembered(kept);
    for (int j = 0; j < count; j += kSize) {
        const unsigned lanes = solo.group_lanes[j / kSize];
        if (lanes == 0) continue;
        const Sum angles = L::sum_load(&phi[j]);
        if (remembered.serves(lanes, angles, L::sum_load(&solo.p[j]), L::sum_load(&solo.dp[j]))) {
            L::sum_store_lanes(&p[j], remembered.p_out, lanes);
            L::sum_store_lanes(&dp[j], remembered.dp_out, lanes);
            continue;
        }
        for (unsigned rest = lanes; rest != 0; rest &= rest - 1) {
            const int at = j + __builtin_ctz(rest);
            accumulate_solo<L>(terms, phi[at], solo.p[at], solo.dp[at], &p[at], &dp[at], &kept);
        }
        remembered = RememberedInLanes<L>(kept);
    }
    *memo = kept;
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_SOLO_H
