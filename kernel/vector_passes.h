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
// every guard passed.
template <class L>
bool direct_pass(const SeriesTerms& terms, const float* psi, Group<L>* group) {
    typename L::Single angles[L::kChunks];
    load_angles<L>(psi, angles);
    unsigned any = 0;
    group->terms_stored = terms.count;
    for (int k = zero_term<L>(terms, angles, group); k < terms.count; ++k) {
        typename L::Single y[L::kChunks];
        arguments<L>(terms.s[k], angles, y);
        typename L::Single sine[L::kChunks];
        typename L::Single cosine[L::kChunks];
        typename L::Mask accepted[L::kChunks];
        for (int c = 0; c < L::kChunks; ++c) {
            accepted[c] = direct_sine_cosine<L>(y[c], &sine[c], &cosine[c]);
        }
        store_term(k, sine, cosine, accepted, group, any);
    }
    group->rejected_lanes = any;
    return any == 0;
}

// Below this many (nonzero) terms the two direct evaluations that start a
// rotation cost more than they save.
constexpr int kRotationMinimumTerms = 3;

// Terms whose argument offsets the rotation pass forms ahead of the rotation.
constexpr int kOffsetTerms = 16;
static_assert(kRestartInterval % kOffsetTerms == 0, "restarts fall at the start of a run");

// At x = 90 n degrees, n whole, y = RN(pi/180 x) = n pi/2 + r with r tiny
// (|r| < 2^-13): sin y = C sin r + S cos r and cos y = C cos r - S sin r with
// C, S = cos, sin n pi/2 in {-1, 0, 1}.  The value that is +-1 (cos y at even
// n, sin y at odd) the rotation has rounded right: within 2^-27 of +-1, it is
// far from any rounding boundary against the rotation's error.  The other is
// C sin r or -S sin r, with sin r rounded to single taken as r rounded
// (r^2/6 < 2^-28 of r): quarter_turns_match checks every n that the rotation
// meets against the platform's values.  This is r, from two parts of pi/2 in
// double, rounded to single; for x = 0 it is y, a zero of x's sign.
template <class L>
inline typename L::Single quarter_turn_remainder(typename L::Single x, typename L::Single n) {
    using D = typename L::Double;
    const D whole = L::widen(n);
    const D y = L::widen(L::mul(L::splat_single(kRadiansPerDegree), x));
    return L::narrow(
        L::fnma(whole, L::splat(kHalfPiPart2), L::fnma(whole, L::splat(kHalfPiPart1), y)));
}

// The values near zero at x = 90 n from the ones that are +-1 (cos y, sin y
// at even, odd n): C r and -S r.
template <class L>
inline void quarter_turn_values(typename L::Single remainder, typename L::Single sine_unit,
                                typename L::Single cosine_unit, typename L::Single* sine,
                                typename L::Single* cosine) {
    *sine = L::mul(cosine_unit, remainder);
    *cosine = L::sub(L::splat_single(0.0f), L::mul(sine_unit, remainder));
}

// v rounded to a whole number where |v| < 2^22: adding 1.5 * 2^23 leaves no
// fraction, and subtracting it again is exact.  Larger v need not come back
// as they were.
template <class L>
inline typename L::Single rounded_to_whole(typename L::Single v) {
    const typename L::Single shift = L::splat_single(0x1.8p23f);
    return L::sub(L::add(v, shift), shift);
}

// Whether every lane of every chunk passed its guard.
template <class L>
inline bool all_accepted(const typename L::Mask* accepted) {
    typename L::Mask every = accepted[0];
    for (int c = 1; c < L::kChunks; ++c) every = L::both(every, accepted[c]);
    return L::all(every);
}

// Where x = RN(s psi) is 90 n degrees, one of sine and cosine is near zero
// and fails the rotation's absolute margin; grids of whole or half degrees
// meet such places every few terms.  There the values are replaced by
// quarter_turn_values' and accepted; a zero x keeps its sign.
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
    for (int c = 0; c < L::kChunks; ++c) {
        // |n| <= kQuarterTurns: the rotation's arguments stay within 2^10
        // radians.
        S near_zero_sine;
        S near_zero_cosine;
        quarter_turn_values<L>(quarter_turn_remainder<L>(x[c], n[c]), sine[c], cosine[c],
                               &near_zero_sine, &near_zero_cosine);
        const M odd = L::odd(n[c]);
        sine[c] = L::select(exact[c], L::select(odd, sine[c], near_zero_sine), sine[c]);
        cosine[c] = L::select(L::both(exact[c], odd), near_zero_cosine, cosine[c]);
        accepted[c] = L::either(accepted[c], exact[c]);
    }
}

// Whether quarter_turn_values gives the platform's values at every n of the
// quarter-turn table, from its values that are +-1; checked once per unit.
template <class L>
bool quarter_turns_match() {
    const detail::DefaultFloatingPointState default_state;
    const detail::QuarterTurns& table = detail::quarter_turns();
    for (int first = -detail::kQuarterTurns; first <= detail::kQuarterTurns; first += L::kWidth) {
        float n[L::kWidth];
        float x[L::kWidth];
        float sine_unit[L::kWidth];
        float cosine_unit[L::kWidth];
        bool odd[L::kWidth];
        for (int j = 0; j < L::kWidth; ++j) {
            const int turn = first + j < detail::kQuarterTurns ? first + j : detail::kQuarterTurns;
            n[j] = static_cast<float>(turn);
            x[j] = 90.0f * n[j];
            const int at = turn + detail::kQuarterTurns;
            odd[j] = turn % 2 != 0;
            const float unit = odd[j] ? table.sine[at] : table.cosine[at];
            if (!(unit == 1.0f || unit == -1.0f)) return false;
            sine_unit[j] = odd[j] ? unit : 0.0f;
            cosine_unit[j] = odd[j] ? 0.0f : unit;
        }
        typename L::Single sine;
        typename L::Single cosine;
        quarter_turn_values<L>(quarter_turn_remainder<L>(L::load(x), L::load(n)),
                               L::load(sine_unit), L::load(cosine_unit), &sine, &cosine);
        float sine_lanes[L::kWidth];
        float cosine_lanes[L::kWidth];
        L::store(sine_lanes, sine);
        L::store(cosine_lanes, cosine);
        for (int j = 0; j < L::kWidth; ++j) {
            const int at = static_cast<int>(n[j]) + detail::kQuarterTurns;
            const float value = odd[j] ? cosine_lanes[j] : sine_lanes[j];
            if (bits_of(value) != bits_of(odd[j] ? table.cosine[at] : table.sine[at])) return false;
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
    start_rotations<L>(angles, terms.count, &rotations);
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
                // A lane at a multiple of 90 degrees always fails the guard.
                // Two chains in flight are bound by their operations, and
                // look for one only where a lane failed; one chain is bound
                // by its latency, and looking always measured faster.
                if (kTakeQuarterTurns && (kChains == 1 || !all_accepted<L>(accepted))) {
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
template <class L, bool kCubic, bool kTakeQuarterTurns = false>
bool rotation_pass_in_chains(const SeriesTerms& terms, const float* psi, Group<L>* group) {
    if (takes_two_chains<L>(terms)) {
        return rotation_pass<L, kCubic, kTakeQuarterTurns, 2>(terms, psi, group);
    }
    return rotation_pass<L, kCubic, kTakeQuarterTurns, 1>(terms, psi, group);
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_PASSES_H
