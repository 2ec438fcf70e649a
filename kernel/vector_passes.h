// The hot passes over a group: each term's sines and cosines by the direct
// evaluation or by the rotation, stored under their guards, with no branch or
// call per term.
#ifndef SORVANE_VECTOR_PASSES_H
#define SORVANE_VECTOR_PASSES_H

#include <cstdint>

#include "fp_environment.h"
#include "lanes.h"
#include "vector_group.h"
#include "vector_rotation.h"
#include "vector_sine_cosine.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

// Hot pass by the direct evaluation: the sines and cosines stored; true when
// every guard passed.  With kSums (one chunk a group), the pass also adds
// each term to the sums of p and dp as it goes, as the rotation pass does.
template <class L, bool kSums = false, bool kOddOrder = false>
__attribute__((always_inline)) inline bool direct_pass(const SeriesTerms& terms, const float* psi,
                                                       Group<L>* group, float* p = nullptr,
                                                       float* dp = nullptr) {
    typename L::Single angles[L::kChunks];
    load_angles<L>(psi, angles);
    unsigned any = 0;
    group->terms_stored = terms.count;
    const int first = zero_term<L>(terms, angles, group);
    Sums<L> sums;
    if constexpr (kSums) {
        static_assert(L::kChunks == 1, "a term's values are one register of sums");
        sums.load(p, dp);
        if (first == 1) add_stored_term<L, kOddOrder>(terms, 0, *group, &sums);
    }
    for (int k = first; k < terms.count; ++k) {
        typename L::Single y[L::kChunks];
        arguments<L>(terms.s[k], angles, y);
        typename L::Single sine[L::kChunks];
        typename L::Single cosine[L::kChunks];
        typename L::Mask accepted[L::kChunks];
        for (int c = 0; c < L::kChunks; ++c) {
            accepted[c] = direct_sine_cosine<L>(y[c], &sine[c], &cosine[c]);
        }
        store_term(k, sine, cosine, accepted, group, any);
        if constexpr (kSums) add_term<L, kOddOrder>(terms, k, sine[0], cosine[0], &sums);
    }
    group->rejected_lanes = any;
    if (kSums && any == 0) sums.store(p, dp);
    return any == 0;
}

// Below this many (nonzero) terms the two direct evaluations that start a
// rotation cost more than they save.
constexpr int kRotationMinimumTerms = 3;

// Terms whose argument offsets the rotation pass forms ahead of the rotation.
constexpr int kOffsetTerms = 16;
static_assert(kRestartInterval % kOffsetTerms == 0, "restarts fall at the start of a run");

// The values at x = 90 n degrees, n whole (|n| < 2^22 in every lane), as the
// platform gives them, in the lanes: y = RN(pi/180 x) = n pi/2 + r with r
// tiny (|r| < 2^-13), so sin y = C sin r + S cos r and cos y = C cos r -
// S sin r with C, S = cos, sin n pi/2 in {-1, 0, 1}.  r in double from two
// parts of pi/2; sin r and cos r rounded to single are taken as r and 1
// (r^2/6 < 2^-28 of r): quarter_turns_in_lanes checks every n of the table
// against the platform's values.  A zero x is left to the caller.
template <class L>
inline void quarter_turn_lanes(typename L::Single x, typename L::Single n, typename L::Single* sine,
                               typename L::Single* cosine) {
    using S = typename L::Single;
    using D = typename L::Double;
    static constexpr float kCosines[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    static constexpr float kSines[4] = {0.0f, 1.0f, 0.0f, -1.0f};
    const S y = L::mul(L::splat_single(kRadiansPerDegree), x);
    const D whole = L::widen(n);
    D r = L::fnma(whole, L::splat(kHalfPiPart1), L::widen(y));
    r = L::fnma(whole, L::splat(kHalfPiPart2), r);
    const S sine_r = L::narrow(r);
    const S c = L::by_quarter(kCosines, n);
    const S s = L::by_quarter(kSines, n);
    // One of each pair of products is a zero: both sums are exact.
    *sine = L::add(L::mul(c, sine_r), s);
    *cosine = L::sub(c, L::mul(s, sine_r));
}

// v rounded to a whole number where |v| < 2^22: adding 1.5 * 2^23 leaves no
// fraction, and subtracting it again is exact.  Larger v need not come back
// as they were.
template <class L>
inline typename L::Single rounded_to_whole(typename L::Single v) {
    const typename L::Single shift = L::splat_single(0x1.8p23f);
    return L::sub(L::add(v, shift), shift);
}

// Where x = RN(s psi) is 90 n degrees, one of sine and cosine is near zero
// and fails the rotation's absolute margin; grids of whole or half degrees
// meet such places every few terms.  There the values are replaced by
// quarter_turn_lanes and accepted; a zero x keeps its sign.
template <class L>
inline void take_quarter_turns(float s, const typename L::Single* angles, typename L::Single* sine,
                               typename L::Single* cosine, typename L::Mask* accepted) {
    using S = typename L::Single;
    using M = typename L::Mask;
    S x[L::kChunks];
    S n[L::kChunks];
    M exact[L::kChunks];
    for (int c = 0; c < L::kChunks; ++c) {
        x[c] = L::mul(L::splat_single(s), angles[c]);
        n[c] = rounded_to_whole<L>(L::mul(x[c], L::splat_single(1.0f / 90.0f)));
        exact[c] = L::equal(L::mul(n[c], L::splat_single(90.0f)), x[c]);
    }
    M any = exact[0];
    for (int c = 1; c < L::kChunks; ++c) any = L::either(any, exact[c]);
    // Most terms of a grid's group meet none.
    if (L::lanes(any) == 0) return;
    const S turns_limit = L::splat_single(static_cast<float>(detail::kQuarterTurns));
    for (int c = 0; c < L::kChunks; ++c) {
        // Within the table n is whole and 90 n exact: x = 90 n is then exact.
        const M hit = L::both(L::within(n[c], turns_limit), exact[c]);
        S turn_sine;
        S turn_cosine;
        quarter_turn_lanes<L>(x[c], L::select(hit, n[c], L::splat_single(0.0f)), &turn_sine,
                              &turn_cosine);
        sine[c] = L::select(hit, L::select(L::equal(x[c], L::splat_single(0.0f)), x[c], turn_sine),
                            sine[c]);
        cosine[c] = L::select(hit, turn_cosine, cosine[c]);
        accepted[c] = L::either(accepted[c], hit);
    }
}

// Whether quarter_turn_lanes gives the platform's values at every n of the
// quarter-turn table; checked once per unit.
template <class L>
bool quarter_turns_match() {
    const detail::DefaultFloatingPointState default_state;
    const detail::QuarterTurns& table = detail::quarter_turns();
    for (int first = -detail::kQuarterTurns; first <= detail::kQuarterTurns; first += L::kWidth) {
        float n[L::kWidth];
        float x[L::kWidth];
        for (int j = 0; j < L::kWidth; ++j) {
            const int turn = first + j < detail::kQuarterTurns ? first + j : detail::kQuarterTurns;
            n[j] = static_cast<float>(turn);
            x[j] = 90.0f * n[j];
        }
        typename L::Single sine;
        typename L::Single cosine;
        quarter_turn_lanes<L>(L::load(x), L::load(n), &sine, &cosine);
        float sine_lanes[L::kWidth];
        float cosine_lanes[L::kWidth];
        L::store(sine_lanes, sine);
        L::store(cosine_lanes, cosine);
        for (int j = 0; j < L::kWidth; ++j) {
            const int at = static_cast<int>(n[j]) + detail::kQuarterTurns;
            // The zero's sine is the caller's.
            if ((n[j] != 0.0f && bits_of(sine_lanes[j]) != bits_of(table.sine[at])) ||
                bits_of(cosine_lanes[j]) != bits_of(table.cosine[at])) {
                return false;
            }
        }
    }
    return true;
}

template <class L>
bool quarter_turns_in_lanes() {
    static const bool match = quarter_turns_match<L>();
    return match;
}

// Whether some lane of the group is at a multiple of 1/8 degree, where the
// terms meet multiples of 90 degrees.
template <class L>
inline bool on_grid(const float* psi) {
    unsigned lanes = 0;
    for (int c = 0; c < L::kChunks; ++c) {
        const typename L::Single eighths =
            L::mul(L::load(psi + c * L::kWidth), L::splat_single(8.0f));
        lanes |= L::lanes(L::equal(rounded_to_whole<L>(eighths), eighths));
    }
    return lanes != 0;
}

// Hot pass by the rotation, for consecutive terms and every |s psi| <= 2^10
// radians (2^9 without the cubic correction); true when every guard passed.
// With kTakeQuarterTurns, the places at multiples of 90 degrees are computed
// in the lanes as they come (take_quarter_turns).
// The offsets of the arguments come first, a few terms at a time: formed
// inside the rotation's loop, their chain of latencies (two products, a
// widening, a multiply-add) held each term back.
//
// With kSums (one chunk a group), the pass also adds each term to the sums of
// p and dp as it goes, and stores them if every guard passed; otherwise p and
// dp are left as they were.  On AVX-512 a second pass over the stored values
// cost 3-8% of the time; with two chunks in 16 registers the loop's state
// would outgrow them.
template <class L, bool kCubic, bool kTakeQuarterTurns, int kChains, bool kSums = false,
          bool kOddOrder = false>
bool rotation_pass(const SeriesTerms& terms, const float* psi, Group<L>* group, float* p = nullptr,
                   float* dp = nullptr) {
    using D = typename L::Double;
    static_assert(kOffsetTerms % kChains == 0, "a run of offsets starts on the first chain");
    typename L::Single angles[L::kChunks];
    load_angles<L>(psi, angles);
    group->terms_stored = terms.count;
    const int first = zero_term<L>(terms, angles, group);
    Sums<L> sums;
    if constexpr (kSums) {
        static_assert(L::kChunks == 1, "a term's values are one register of sums");
        sums.load(p, dp);
        if (first == 1) add_stored_term<L, kOddOrder>(terms, 0, *group, &sums);
    }
    if (first == terms.count) {
        if (kSums) sums.store(p, dp);
        return true;
    }
    unsigned any = 0;
    Rotations<L, kChains> rotations;
    start_rotations<L>(angles, &rotations);
    D minus_half_delta[kOffsetTerms][L::kChunks];
    for (int start = first; start < terms.count; start += kOffsetTerms) {
        const int end = terms.count - start < kOffsetTerms ? terms.count : start + kOffsetTerms;
        for (int k = start; k < end; ++k) {
            const D s = L::splat(static_cast<double>(terms.s[k]));
            typename L::Single half_y[L::kChunks];
            arguments<L>(terms.s[k], angles, half_y, kHalfRadiansPerDegree);
            for (int c = 0; c < L::kChunks; ++c) {
                minus_half_delta[k - start][c] =
                    argument_offset<L>(s, half_y[c], rotations.chain[0], c);
            }
        }
        if ((start - first) % kRestartInterval == 0) {
            restart_rotations<L>(terms.s[start], L::splat(static_cast<double>(terms.s[start])),
                                 &rotations);
        }
        for (int k = start; k < end; k += kChains) {
            for (int j = 0; j < kChains && k + j < end; ++j) {
                typename L::Single sine[L::kChunks];
                typename L::Single cosine[L::kChunks];
                typename L::Mask accepted[L::kChunks];
                rotate<L, kCubic>(minus_half_delta[k + j - start], &rotations.chain[j], sine,
                                  cosine, accepted);
                if (kTakeQuarterTurns) {
                    take_quarter_turns<L>(terms.s[k + j], angles, sine, cosine, accepted);
                }
                store_term(k + j, sine, cosine, accepted, group, any);
                if constexpr (kSums) {
                    add_term<L, kOddOrder>(terms, k + j, sine[0], cosine[0], &sums);
                }
            }
        }
    }
    group->rejected_lanes = any;
    if (kSums && any == 0) sums.store(p, dp);
    return any == 0;
}

// From this many terms two rotations in flight repay the direct evaluation
// of their wider step.
constexpr int kTwoChainsMinimumTerms = 8;

template <class L>
inline bool takes_two_chains(const SeriesTerms& terms) {
    return L::kTwoChains && terms.count >= kTwoChainsMinimumTerms;
}

// The rotation pass with as many chains as the group's terms repay.
template <class L, bool kCubic>
bool rotation_pass_in_chains(const SeriesTerms& terms, const float* psi, Group<L>* group) {
    if (takes_two_chains<L>(terms)) return rotation_pass<L, kCubic, false, 2>(terms, psi, group);
    return rotation_pass<L, kCubic, false, 1>(terms, psi, group);
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_PASSES_H
