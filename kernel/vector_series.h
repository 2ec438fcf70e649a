// The block kernel of the batch entry, written once over the lane
// operations L of an instruction set and instantiated in that set's unit.
//
// Angles are taken a group at a time (L::kChunks independent chunks of
// L::kWidth lanes).  For every term of the block the group's sines and
// cosines are computed, rounded under a guard and stored; a hot pass does
// nothing else, with no branch or call per term.  Only a group in which some
// lane of some term failed its guard goes through a fixing pass (the direct
// evaluation with its relative guard, then the platform's functions).  Then
// the series' own single-precision arithmetic runs over the stored values,
// operation for operation as in the plain evaluation.  An angle that neither
// vector evaluation can take (huge, infinite, NaN) is evaluated on its own.
//
// Every function here is a template over L, so that no code compiled with
// one unit's flags is shared with another.
#ifndef SORVANE_VECTOR_SERIES_H
#define SORVANE_VECTOR_SERIES_H

#include <cstdint>

#include "operand_order.h"
#include "series.h"
#include "vector_rotation.h"
#include "vector_sine_cosine.h"

namespace sorvane::simd {

using detail::kBlockTerms;
using detail::kRadiansPerDegree;
using detail::SeriesTerms;
using detail::TermBlock;

// Below this many nonzero terms the two direct evaluations that start a
// rotation cost more than they save.
constexpr int kRotationMinimumTerms = 3;
// The same for one angle with its terms in the lanes.
constexpr int kLoneRotationMinimumTerms = 12;

// static: a plain inline function would be shared between the units.
static inline float magnitude(float x) { return __builtin_fabsf(x); }

template <class L>
struct Group {
    static constexpr int kSize = L::kWidth * L::kChunks;
    // Sines and cosines of term k, lane j at [k * kSize + j].
    float sine[kBlockTerms * kSize];
    float cosine[kBlockTerms * kSize];
    // The lanes that failed their guards in term k, bit j for lane j; the
    // hot pass only ORs them over the block, no branch or indexed store per
    // term (a store address that waits on a guard held the loop back).
    std::uint8_t rejected[kBlockTerms];
    unsigned rejected_lanes;  // the lanes rejected in any term
    int terms_stored;
    static_assert(kSize <= 8, "a term's verdicts fit a byte");
};

template <class L>
inline void load_angles(const float* psi, typename L::Single* angles) {
    for (int c = 0; c < L::kChunks; ++c) angles[c] = L::load(psi + c * L::kWidth);
}

// any: the rejected lanes ORed so far, kept by the caller in a local
// variable (stores may alias anything in memory).
template <class L>
inline void store_term(int k, const typename L::Single* sine, const typename L::Single* cosine,
                       const typename L::Mask* accepted, Group<L>* group, unsigned& any) {
    unsigned accepted_lanes = 0;
    for (int c = 0; c < L::kChunks; ++c) {
        L::store(&group->sine[k * Group<L>::kSize + c * L::kWidth], sine[c]);
        L::store(&group->cosine[k * Group<L>::kSize + c * L::kWidth], cosine[c]);
        accepted_lanes |= L::lanes(accepted[c]) << (c * L::kWidth);
    }
    const unsigned rejected = ~accepted_lanes & ((1u << Group<L>::kSize) - 1);
    group->rejected[k] = static_cast<std::uint8_t>(rejected);
    any |= rejected;
}

// The s = 0 term: its argument is a zero of the angle's sign, so its sine is
// that zero and its cosine 1, exactly.  Returns the index of the next term.
template <class L>
inline int zero_term(const SeriesTerms& terms, const typename L::Single* angles,
                     Group<L>* group) {
    if (terms.count == 0 || !(terms.s[0] == 0.0f)) return 0;
    typename L::Single sine[L::kChunks];
    typename L::Single cosine[L::kChunks];
    typename L::Mask accepted[L::kChunks];
    for (int c = 0; c < L::kChunks; ++c) {
        const typename L::Single x = L::mul(L::splat_single(0.0f), angles[c]);
        sine[c] = L::mul(L::splat_single(kRadiansPerDegree), x);
        cosine[c] = L::splat_single(1.0f);
        accepted[c] = L::all_true();
    }
    unsigned any = 0;
    store_term(0, sine, cosine, accepted, group, any);
    return 1;
}

// The arguments RN(factor RN(s psi)) of a term: with factor pi/180 the
// series' own; with pi/360, as the rotation takes them, half of those exactly,
// or within 2^-150 below the normal range.
constexpr float kHalfRadiansPerDegree = 0.5f * kRadiansPerDegree;

template <class L>
inline void arguments(float s, const typename L::Single* angles, typename L::Single* y,
                      float factor = kRadiansPerDegree) {
    for (int c = 0; c < L::kChunks; ++c) {
        const typename L::Single x = L::mul(L::splat_single(s), angles[c]);
        y[c] = L::mul(L::splat_single(factor), x);
    }
}

// The sums of a group, one register of L::kSumWidth singles.
template <class L>
struct Sums {
    static_assert(L::kSumWidth == Group<L>::kSize, "a group's sums in one register");
    typename L::Sum value;
    typename L::Sum derivative;

    void load(const float* p, const float* dp) {
        value = L::sum_load(p);
        derivative = L::sum_load(dp);
    }
    void store(float* p, float* dp) const {
        L::sum_store(p, value);
        L::sum_store(dp, derivative);
    }
};

// The stored term k added to the sums with the series' arithmetic, its
// operands in the order of the plain evaluation.
template <class L, bool kOddOrder>
inline void add_stored_term(const SeriesTerms& terms, int k, const Group<L>& group,
                            Sums<L>* sums) {
    const typename L::Sum coefficient = L::sum_splat(terms.coefficient[k]);
    const typename L::Sum scaled = L::sum_splat(terms.scaled[k]);
    const typename L::Sum sine = L::sum_load(&group.sine[k * Group<L>::kSize]);
    const typename L::Sum cosine = L::sum_load(&group.cosine[k * Group<L>::kSize]);
    if (kOddOrder) {
        sums->value = L::sum_add(sums->value, L::sum_mul(sine, coefficient));
        sums->derivative = L::sum_add(sums->derivative, L::sum_mul(scaled, cosine));
    } else {
        sums->value = L::sum_add(sums->value, L::sum_mul(cosine, coefficient));
        sums->derivative = L::sum_sub(sums->derivative, L::sum_mul(scaled, sine));
    }
}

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

// Terms whose argument offsets the rotation pass forms ahead of the rotation.
constexpr int kOffsetTerms = 16;
static_assert(kRestartInterval % kOffsetTerms == 0, "restarts fall at the start of a run");

// Hot pass by the rotation, for consecutive terms and every |s psi| <= 2^10
// radians (2^9 without the cubic correction); true when every guard passed.
// The offsets of the arguments come first, a few terms at a time: formed
// inside the rotation's loop, their chain of latencies (two products, a
// widening, a multiply-add) held each term back.  The sums wait for a pass of
// their own: with them, the loop's state outgrows the registers.
template <class L, bool kCubic>
bool rotation_pass(const SeriesTerms& terms, const float* psi, Group<L>* group) {
    using D = typename L::Double;
    typename L::Single angles[L::kChunks];
    load_angles<L>(psi, angles);
    group->terms_stored = terms.count;
    const int first = zero_term<L>(terms, angles, group);
    if (first == terms.count) return true;
    unsigned any = 0;
    Rotation<L> rotation;
    start_rotation<L>(angles, &rotation);
    D minus_half_delta[kOffsetTerms][L::kChunks];
    for (int start = first; start < terms.count; start += kOffsetTerms) {
        const int end = terms.count - start < kOffsetTerms ? terms.count : start + kOffsetTerms;
        for (int k = start; k < end; ++k) {
            const D s = L::splat(static_cast<double>(terms.s[k]));
            typename L::Single half_y[L::kChunks];
            arguments<L>(terms.s[k], angles, half_y, kHalfRadiansPerDegree);
            for (int c = 0; c < L::kChunks; ++c) {
                minus_half_delta[k - start][c] =
                    argument_offset<L>(s, half_y[c], rotation, c);
            }
        }
        if ((start - first) % kRestartInterval == 0) {
            restart_rotation<L>(terms.s[start], L::splat(static_cast<double>(terms.s[start])),
                                &rotation);
        }
        for (int k = start; k < end; ++k) {
            typename L::Single sine[L::kChunks];
            typename L::Single cosine[L::kChunks];
            typename L::Mask accepted[L::kChunks];
            rotate<L, kCubic>(minus_half_delta[k - start], &rotation, sine, cosine, accepted);
            store_term(k, sine, cosine, accepted, group, any);
        }
    }
    group->rejected_lanes = any;
    return any == 0;
}

// For each set of rejected lanes of a group, their indices in increasing
// order (the rest zero) and how many there are: the fixing pass lists a
// term's rejected lanes without a branch per lane, whose pattern on grids of
// whole degrees no predictor learns.
template <int kSize>
struct LaneOrder {
    std::uint16_t lanes[1 << kSize][kSize];
    std::uint8_t count[1 << kSize];
};

template <int kSize>
constexpr LaneOrder<kSize> lane_order() {
    LaneOrder<kSize> order{};
    for (unsigned set = 0; set < (1u << kSize); ++set) {
        int count = 0;
        for (int j = 0; j < kSize; ++j) {
            if ((set >> j) & 1u) order.lanes[set][count++] = static_cast<std::uint16_t>(j);
        }
        order.count[set] = static_cast<std::uint8_t>(count);
    }
    return order;
}

// For |t| < kGridTable (|psi| < 720 degrees at t = 2 psi), the smallest
// even step in s after which s t is again a multiple of 180,
// lcm(180 / gcd(t, 180), 2), and the quarter turns that step makes,
// step t / 180.
constexpr int kGridTable = 1440;
struct GridLanes {
    std::uint8_t period[kGridTable];
    std::uint16_t turns[kGridTable];
};

constexpr GridLanes grid_lanes() {
    GridLanes lanes{};
    for (int t = 0; t < kGridTable; ++t) {
        int a = 180;
        int b = t % 180;
        while (b != 0) {
            const int r = a % b;
            a = b;
            b = r;
        }
        const int period = 180 / a % 2 == 0 ? 180 / a : 360 / a;
        lanes.period[t] = static_cast<std::uint8_t>(period);
        lanes.turns[t] = static_cast<std::uint16_t>(period * t / 180);
    }
    return lanes;
}

// The values at x = 90 n degrees from the quarter-turn table; the sine of a
// zero (n = 0, told by the caller) is that zero, of either sign.
static inline void quarter_turn_values(const detail::QuarterTurns& quarter_turns, int n,
                                       bool zero, float x, float* sine, float* cosine) {
    *sine = zero ? kRadiansPerDegree * x : quarter_turns.sine[n + detail::kQuarterTurns];
    *cosine = quarter_turns.cosine[n + detail::kQuarterTurns];
}

// The lanes at whole or half degrees, as grids have them: with t = 2 psi a
// whole number, x = s psi is a multiple of 90 degrees exactly where s t is
// one of 180, every few terms, known in advance.  Their places are written
// from the quarter-turn table (accepted or not: the rotation's accepted
// values there are the same) and cleared from the rejected lanes, without
// testing every rejected place.  For consecutive terms, s_k = s_0 + 2 k.
// Returns whether rejected places are left.
template <class L>
bool fix_grid_lanes(const SeriesTerms& terms, const float* psi, Group<L>* group) {
    constexpr int kSize = Group<L>::kSize;
    static constexpr GridLanes kLanes = grid_lanes();
    const detail::QuarterTurns& quarter_turns = detail::quarter_turns();
    const int count = group->terms_stored;
    // As whole numbers: a block's s stays below 2^31.
    const std::int64_t last_s = static_cast<std::int64_t>(terms.s[count - 1]);
    const std::int64_t first_s = static_cast<std::int64_t>(terms.s[0]);
    // Only lanes with a rejected place: the others' values at multiples of
    // 90 degrees are the table's already.
    for (unsigned rest = group->rejected_lanes; rest != 0; rest &= rest - 1) {
        const int j = __builtin_ctz(rest);
        // |psi| is within the rotation's limit, far below 2^23.
        const float twice = 2.0f * psi[j];
        const int t = static_cast<int>(twice);
        if (!(static_cast<float>(t) == twice)) continue;
        const int magnitude_t = t < 0 ? -t : t;
        if (magnitude_t >= kGridTable) continue;
        const int period = kLanes.period[magnitude_t];
        int first_k;
        if (first_s <= 2) {
            // The first block: its first hit is s = period (the s = 0 term is
            // exact already).  Most lanes have none in it.
            first_k = (period - static_cast<int>(first_s)) / 2;
        } else {
            const int phase = static_cast<int>(first_s % period);
            first_k = phase == 0 ? 0 : (period - phase) / 2;
        }
        // Every |n| = s |t| / 180 within the table (always so for the
        // rotation's arguments, |x| <= 2^10 radians).
        if (first_k >= count || last_s * magnitude_t > 180 * detail::kQuarterTurns) continue;
        // n = s t / 180 quarter turns, a whole number where period divides s.
        const int n_step = t < 0 ? -kLanes.turns[magnitude_t] : kLanes.turns[magnitude_t];
        const int first_n =
            first_s <= 2 ? n_step : static_cast<int>((first_s + 2 * first_k) / period) * n_step;
        const std::uint8_t keep = static_cast<std::uint8_t>(~(1u << j));
        // Locals: the stores below may alias the angles and the terms.
        const float angle = psi[j];
        const float* s = terms.s;
        for (int k = first_k, n = first_n; k < count; k += period / 2, n += n_step) {
            quarter_turn_values(quarter_turns, n, t == 0, s[k] * angle,
                                &group->sine[k * kSize + j], &group->cosine[k * kSize + j]);
            group->rejected[k] &= keep;
        }
    }
    unsigned left = 0;
    for (int k = 0; k < count; ++k) left |= group->rejected[k];
    return left != 0;
}

// Replaces what the guards rejected where the coefficient is not zero (a
// term with a zero coefficient keeps its finite rotated values, which it
// multiplies by zero): by the direct evaluation where the rotation failed,
// then by the platform's functions.  The rejected lanes are gathered, so that
// the direct evaluations run full and two side by side.
template <class L>
void fix_rejected(const SeriesTerms& terms, bool rotated, const float* psi, Group<L>* group) {
    constexpr int kSize = Group<L>::kSize;
    constexpr int kBatch = 2 * L::kWidth;
    if (!rotated) {
        // The direct evaluation's rejections, which it would reject again.
        for (int k = 0; k < group->terms_stored; ++k) {
            for (unsigned rejected = group->rejected[k]; rejected != 0; rejected &= rejected - 1) {
                const int lane = __builtin_ctz(rejected);
                detail::platform_sine_cosine(terms.s[k] * psi[lane],
                                             &group->sine[k * kSize + lane],
                                             &group->cosine[k * kSize + lane]);
            }
        }
        return;
    }

    if (!fix_grid_lanes<L>(terms, psi, group)) return;
    static constexpr LaneOrder<kSize> kOrder = lane_order<kSize>();
    static_assert(kSize % 4 == 0 && kSize <= kBatch, "a term's lanes are whole words of four");
    // Places in the group's storage, k kSize + lane; room for a whole term
    // past a batch that is not yet full.
    std::uint16_t at[kBatch + kSize] = {};
    const detail::QuarterTurns& quarter_turns = detail::quarter_turns();
    // The first `count` gathered places: where x is a multiple of 90 degrees
    // (zeros included), from the table; otherwise by the direct evaluation,
    // then by the platform's functions where it rejects them too.
    auto flush = [&](int count) {
        float x[kBatch];
        int turn[kBatch];
        unsigned tabled = 0;
        for (int j = 0; j < kBatch; ++j) {
            x[j] = terms.s[at[j] / kSize] * psi[at[j] % kSize];
            // x = 90 n exactly where the whole n = x / 90 gives x back.
            // Adding 1.5 * 2^23 rounds |turns| < 2^22 (|x| is within the
            // rotation's 2^10 radians) to a whole number, held in the low
            // bits.
            const float turns = x[j] * (1.0f / 90.0f);
            const float shifted = turns + 0x1.8p23f;
            std::int32_t shifted_bits;
            __builtin_memcpy(&shifted_bits, &shifted, sizeof shifted_bits);
            turn[j] = (shifted_bits & 0x7FFFFF) - 0x400000;
            const bool in_table = static_cast<unsigned>(turn[j] + detail::kQuarterTurns) <=
                                  2u * detail::kQuarterTurns;
            tabled |= static_cast<unsigned>((shifted - 0x1.8p23f == turns) &
                                            (90.0f * turns == x[j]) & in_table)
                      << j;
        }
        auto from_table = [&](int j) {
            quarter_turn_values(quarter_turns, turn[j], turn[j] == 0, x[j], &group->sine[at[j]],
                                &group->cosine[at[j]]);
        };
        if ((tabled | ~((1u << count) - 1)) == ~0u) {
            for (int j = 0; j < count; ++j) from_table(j);
            return;
        }
        typename L::Single sine[2];
        typename L::Single cosine[2];
        unsigned accepted[2];
        for (int h = 0; h < 2; ++h) {
            const typename L::Single y =
                L::mul(L::splat_single(kRadiansPerDegree), L::load(&x[h * L::kWidth]));
            accepted[h] = L::lanes(direct_sine_cosine<L>(y, &sine[h], &cosine[h]));
        }
        float sine_lanes[kBatch];
        float cosine_lanes[kBatch];
        for (int h = 0; h < 2; ++h) {
            L::store(&sine_lanes[h * L::kWidth], sine[h]);
            L::store(&cosine_lanes[h * L::kWidth], cosine[h]);
        }
        const unsigned all_accepted = accepted[0] | (accepted[1] << L::kWidth);
        for (int j = 0; j < count; ++j) {
            if ((tabled & (1u << j)) != 0) {
                from_table(j);
            } else if ((all_accepted & (1u << j)) != 0) {
                group->sine[at[j]] = sine_lanes[j];
                group->cosine[at[j]] = cosine_lanes[j];
            } else {
                detail::platform_sine_cosine(x[j], &group->sine[at[j]], &group->cosine[at[j]]);
            }
        }
    };
    int pending = 0;
    for (int k = 0; k < group->terms_stored; ++k) {
        const unsigned matters =
            terms.no_zero_coefficient || !(terms.coefficient[k] == 0.0f) ? (1u << kSize) - 1 : 0u;
        const unsigned rejected = group->rejected[k] & matters;
        // Four 16-bit places to a word: adding k kSize to each never carries.
        const std::uint64_t base = static_cast<std::uint64_t>(k * kSize) * 0x0001000100010001u;
        for (int w = 0; w < kSize / 4; ++w) {
            std::uint64_t word;
            __builtin_memcpy(&word, &kOrder.lanes[rejected][4 * w], sizeof word);
            word += base;
            __builtin_memcpy(&at[pending + 4 * w], &word, sizeof word);
        }
        pending += kOrder.count[rejected];
        if (pending >= kBatch) {
            flush(kBatch);
            pending -= kBatch;
            for (int j = 0; j < kSize; ++j) at[j] = at[kBatch + j];
        }
    }
    if (pending != 0) flush(pending);
}

// The series' arithmetic over the stored sines and cosines, in increasing s.
template <class L, bool kOddOrder>
void accumulate_group(const SeriesTerms& terms, const Group<L>& group, float* p, float* dp) {
    Sums<L> sums;
    sums.load(p, dp);
    for (int k = 0; k < terms.count; ++k) add_stored_term<L, kOddOrder>(terms, k, group, &sums);
    sums.store(p, dp);
}

// The hot pass of the chosen kind, what it left to fix, then the sums.
template <class L, bool kOddOrder>
void evaluate_terms(const SeriesTerms& terms, bool rotated, bool cubic, const float* psi,
                    float* p, float* dp, Group<L>* group) {
    bool clean;
    if (!rotated) {
        clean = direct_pass<L>(terms, psi, group);
    } else if (!cubic) {
        clean = rotation_pass<L, false>(terms, psi, group);
    } else {
        clean = rotation_pass<L, true>(terms, psi, group);
    }
    if (!clean) fix_rejected<L>(terms, rotated, psi, group);
    accumulate_group<L, kOddOrder>(terms, *group, p, dp);
}

// Limits of the block's vector evaluations, as magnitudes of the angle.
struct BlockLimits {
    float direct;     // every |s psi| <= 2^25 degrees, below 2^20 radians
    float rotation;   // every |s psi| <= 2^10 radians
    float quadratic;  // every |s psi| <= 2^9 radians
};

// The plain evaluation of one angle over the block's terms, remembering the
// last one: a masked grid repeats one NaN, whose every term costs calls of
// the platform's functions.  The result depends only on the bits of the
// angle and of the sums it starts from, so a repeat takes it as it was.
struct LoneMemo {
    bool valid = false;
    std::uint32_t psi;
    std::uint32_t p;
    std::uint32_t dp;
    float p_out;
    float dp_out;
};

static inline std::uint32_t bits_of(float x) {
    std::uint32_t bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    return bits;
}

template <class L>
void accumulate_alone(const SeriesTerms& terms, float psi, float* p, float* dp,
                      LoneMemo* memo) {
    if (memo->valid && memo->psi == bits_of(psi) && memo->p == bits_of(*p) &&
        memo->dp == bits_of(*dp)) {
        *p = memo->p_out;
        *dp = memo->dp_out;
        return;
    }
    memo->psi = bits_of(psi);
    memo->p = bits_of(*p);
    memo->dp = bits_of(*dp);
    detail::accumulate_terms(terms, psi, p, dp);
    memo->p_out = *p;
    memo->dp_out = *dp;
    memo->valid = true;
}

// The path of a group's vector evaluation.
struct GroupPath {
    bool rotated;
    bool cubic;
};

// One angle's terms, given their sines and cosines, added in increasing s
// with the series' own single-precision operations.  The products a register
// at a time, their lanes then added in order (indexed as GCC's and Clang's
// vector extensions allow): as scalars among the sums, one angle at degree 34
// took a quarter longer.  A template like the rest, so that each instruction
// set's unit keeps a copy of its own.
template <class L>
inline void add_terms_in_order(const SeriesTerms& terms, const float* sine, const float* cosine,
                               float* p, float* dp) {
    const float* value_factor = terms.odd_order ? sine : cosine;
    const float* derivative_factor = terms.odd_order ? cosine : sine;
    float value = *p;
    float derivative = *dp;
    int k = 0;
    for (; k + L::kSumWidth <= terms.count; k += L::kSumWidth) {
        const typename L::Sum value_terms = L::sum_mul(L::sum_load(&value_factor[k]),
                                                       L::sum_load(&terms.coefficient[k]));
        const typename L::Sum derivative_terms = L::sum_mul(L::sum_load(&terms.scaled[k]),
                                                            L::sum_load(&derivative_factor[k]));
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

// One angle on its own, its terms side by side in the lanes by the direct
// evaluation, all of them before the sums in increasing s, so that the
// evaluations overlap.
template <class L>
void evaluate_lone(const SeriesTerms& terms, float psi, float* p, float* dp) {
    float sine[kBlockTerms + L::kWidth];
    float cosine[kBlockTerms + L::kWidth];
    std::uint32_t accepted[kBlockTerms / L::kWidth + 1];
    for (int k = 0; k < terms.count; k += L::kWidth) {
        const int size = terms.count - k < L::kWidth ? terms.count - k : L::kWidth;
        float s[L::kWidth];
        for (int j = 0; j < L::kWidth; ++j) s[j] = terms.s[k + (j < size ? j : size - 1)];
        const typename L::Single x = L::mul(L::load(s), L::splat_single(psi));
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

// One angle on its own by the rotation, for consecutive terms with every
// |s psi| <= 2^10 radians: lane j of chunk c follows the terms
// k + c kWidth + j, k = 0, kSize, 2 kSize, ..., by a rotation through
// 2 kSize theta (exact: kSize is a power of two), so that every lane's
// rotations are independent; the arguments, corrections, restarts and guard
// are those of the group rotation.
template <class L, bool kCubic>
void rotate_lone(const SeriesTerms& terms, float psi, float* p, float* dp) {
    using D = typename L::Double;
    using S = typename L::Single;
    constexpr int kSize = Group<L>::kSize;
    float sine[kBlockTerms + kSize];
    float cosine[kBlockTerms + kSize];
    Rotation<L> rotation;
    const D theta = L::mul(L::widen(L::splat_single(psi)),
                           L::splat(static_cast<double>(kRadiansPerDegree)));
    D step_sine;
    D step_cosine;
    D unused;
    sine_cosine_double<L>(L::mul(theta, L::splat(2.0 * kSize)), &step_sine, &step_cosine,
                          &unused);
    for (int c = 0; c < L::kChunks; ++c) {
        rotation.theta[c] = theta;
        rotation.half_theta[c] = L::mul(theta, L::splat(0.5));
        rotation.step_sine[c] = step_sine;
        rotation.step_cosine[c] = step_cosine;
    }
    for (int k = 0, since_start = 0; k < terms.count; k += kSize, ++since_start) {
        float s_lanes[kSize];
        for (int j = 0; j < kSize; ++j) {
            s_lanes[j] = terms.s[k + j < terms.count ? k + j : terms.count - 1];
        }
        S s_single[L::kChunks];
        D s[L::kChunks];
        S x[L::kChunks];
        S y[L::kChunks];
        S half_y[L::kChunks];
        for (int c = 0; c < L::kChunks; ++c) {
            s_single[c] = L::load(&s_lanes[c * L::kWidth]);
            s[c] = L::widen(s_single[c]);
            x[c] = L::mul(s_single[c], L::splat_single(psi));
            y[c] = L::mul(L::splat_single(kRadiansPerDegree), x[c]);
            half_y[c] = L::mul(L::splat_single(kHalfRadiansPerDegree), x[c]);
        }
        if (since_start == kRestartInterval) since_start = 0;
        if (since_start == 0) {
            for (int c = 0; c < L::kChunks; ++c) {
                const D hi = L::mul(s[c], theta);
                const D lo = L::fms(s[c], theta, hi);
                D sine_hi;
                D cosine_hi;
                sine_cosine_double<L>(hi, &sine_hi, &cosine_hi, &unused);
                rotation.sine[c] = L::fma(lo, cosine_hi, sine_hi);
                rotation.cosine[c] = L::fnma(lo, sine_hi, cosine_hi);
            }
        }
        S sine_chunk[L::kChunks];
        S cosine_chunk[L::kChunks];
        typename L::Mask accepted[L::kChunks];
        for (int c = 0; c < L::kChunks; ++c) {
            rotate_chunk<L, kCubic>(argument_offset<L>(s[c], half_y[c], rotation, c), &rotation,
                                    &sine_chunk[c], &cosine_chunk[c],
                                    &accepted[c], c);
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

// The lanes of a run that go on their own (NaN, huge), for which the run's
// groups take a stand-in: the run's first angle that the vector evaluations
// take.  Their results are put back and they are evaluated alone, with no
// branch per lane in the groups, which a NaN here and there would mispredict.
template <class L>
struct AloneLanes {
    static constexpr int kGroups = kRunAngles / Group<L>::kSize;
    int count = 0;
    std::uint16_t place[kRunAngles];
    std::uint8_t group_lanes[kGroups];  // bit j for lane j of group g
    float angles[kRunAngles];           // the run's, with the stand-ins
    float p[kRunAngles];                // the sums they start from
    float dp[kRunAngles];
};

// Finds the run's lanes that go alone; where there are any, `angles` holds
// the run with their stand-ins.  Returns whether there are.
template <class L>
bool find_alone(const float* phi, int count, float direct_limit, AloneLanes<L>* alone) {
    constexpr int kSize = Group<L>::kSize;
    constexpr unsigned kAll = (1u << kSize) - 1;
    const typename L::Sum limit = L::sum_splat(direct_limit);
    unsigned any = 0;
    int usable = -1;  // the first lane that does not go alone
    for (int j = 0; j < count; j += kSize) {
        const unsigned lanes = L::sum_lanes(L::sum_outside(L::sum_load(&phi[j]), limit));
        alone->group_lanes[j / kSize] = static_cast<std::uint8_t>(lanes);
        if (usable < 0 && lanes != kAll) usable = j + __builtin_ctz(~lanes & kAll);
        any |= lanes;
    }
    alone->count = 0;
    if (any == 0) return false;
    const typename L::Sum stand_in = L::sum_splat(usable >= 0 ? phi[usable] : 0.0f);
    for (int j = 0; j < count; j += kSize) {
        const typename L::Sum angles = L::sum_load(&phi[j]);
        L::sum_store_by_chunks(&alone->angles[j],
                               L::sum_select(L::sum_outside(angles, limit), stand_in, angles));
        for (unsigned rest = alone->group_lanes[j / kSize]; rest != 0; rest &= rest - 1) {
            alone->place[alone->count++] = static_cast<std::uint16_t>(j + __builtin_ctz(rest));
        }
    }
    return true;
}

// The path that groups of angles can take together, as uniform and grid
// angles do: the rotation where every angle is within its limits (with the
// cubic term if any needs it), otherwise the direct evaluation.  The lanes
// that go alone (alone_lanes[g], bit j for lane j of group g) do not count.
template <class L>
GroupPath path_of(const TermBlock& block, const BlockLimits& limits, const float* phi,
                  int count, const std::uint8_t* alone_lanes) {
    constexpr int kSize = Group<L>::kSize;
    const typename L::Sum quadratic = L::sum_splat(limits.quadratic);
    const typename L::Sum rotation = L::sum_splat(limits.rotation);
    unsigned beyond_quadratic = 0;
    unsigned beyond_rotation = 0;
    for (int j = 0; j < count; j += kSize) {
        const typename L::Sum angles = L::sum_load(&phi[j]);
        const unsigned alone = alone_lanes[j / kSize];
        beyond_quadratic |= L::sum_lanes(L::sum_outside(angles, quadratic)) & ~alone;
        beyond_rotation |= L::sum_lanes(L::sum_outside(angles, rotation)) & ~alone;
    }
    return {block.nonzero.count >= kRotationMinimumTerms && beyond_rotation == 0,
            beyond_quadratic != 0};
}

// Whole groups of angles on one path, accumulated into p and dp; a group
// whose lanes all go alone is skipped.
template <class L, bool kOddOrder>
void evaluate_groups(const TermBlock& block, GroupPath path, const float* psi, float* p,
                     float* dp, int count, Group<L>* group, const std::uint8_t* alone_lanes) {
    constexpr int kSize = Group<L>::kSize;
    const SeriesTerms& terms = path.rotated ? block.all : block.nonzero;
    for (int k = 0; k < count; k += kSize) {
        if (alone_lanes[k / kSize] == (1u << kSize) - 1) continue;
        evaluate_terms<L, kOddOrder>(terms, path.rotated, path.cubic, &psi[k], &p[k], &dp[k],
                                     group);
    }
}

template <class L>
void evaluate_groups(const TermBlock& block, GroupPath path, const float* psi, float* p,
                     float* dp, int count, Group<L>* group, const std::uint8_t* alone_lanes) {
    if (block.all.odd_order) {
        evaluate_groups<L, true>(block, path, psi, p, dp, count, group, alone_lanes);
    } else {
        evaluate_groups<L, false>(block, path, psi, p, dp, count, group, alone_lanes);
    }
}

// A run of whole groups of angles, accumulated into p and dp: on one path
// where all can take it, otherwise each group on the path its own angles
// allow.
template <class L>
void evaluate_run(const TermBlock& block, const BlockLimits& limits, const float* phi, float* p,
                  float* dp, int count, Group<L>* group, AloneLanes<L>* alone, LoneMemo* memo) {
    constexpr int kSize = Group<L>::kSize;
    const float* psi = find_alone<L>(phi, count, limits.direct, alone) ? alone->angles : phi;
    for (int n = 0; n < alone->count; ++n) {
        alone->p[n] = p[alone->place[n]];
        alone->dp[n] = dp[alone->place[n]];
    }
    const std::uint8_t* alone_lanes = alone->group_lanes;
    const GroupPath path = path_of<L>(block, limits, phi, count, alone_lanes);
    if (path.rotated || block.nonzero.count < kRotationMinimumTerms) {
        evaluate_groups<L>(block, path, psi, p, dp, count, group, alone_lanes);
    } else {
        // An angle beyond the rotation.
        for (int j = 0; j < count; j += kSize) {
            const std::uint8_t* lanes = &alone_lanes[j / kSize];
            evaluate_groups<L>(block, path_of<L>(block, limits, &phi[j], kSize, lanes), &psi[j],
                               &p[j], &dp[j], kSize, group, lanes);
        }
    }
    for (int n = 0; n < alone->count; ++n) {
        const int j = alone->place[n];
        p[j] = alone->p[n];
        dp[j] = alone->dp[n];
        accumulate_alone<L>(block.all, phi[j], &p[j], &dp[j], memo);
    }
}

template <class L>
void accumulate_block(const TermBlock& block, int nphi, const float* phi, float* pcrs,
                      float* dpdps) {
    constexpr int kSize = Group<L>::kSize;
    const float largest_s = block.all.s[block.all.count - 1] > 0.0f
                                ? block.all.s[block.all.count - 1]
                                : 1.0f;
    BlockLimits limits;
    limits.direct = 0x1p25f / largest_s;
    limits.rotation = 0x1p10f / (kRadiansPerDegree * largest_s);
    limits.quadratic = static_cast<float>(kQuadraticCorrectionLimit) /
                       (kRadiansPerDegree * largest_s);
    // The rotation steps s by exactly 2, as the singles of s do only up to
    // 2^25; beyond, the direct evaluation takes every angle.
    if (largest_s > 0x1p25f) limits.rotation = limits.quadratic = -1.0f;
    Group<L> group;
    AloneLanes<L> alone;
    LoneMemo memo;
    int k = 0;
    // Not k + kSize <= nphi, which passes INT_MAX near the end of the largest
    // batches.
    while (nphi - k >= kSize) {
        const int count = nphi - k >= kRunAngles ? kRunAngles : (nphi - k) - (nphi - k) % kSize;
        evaluate_run<L>(block, limits, &phi[k], &pcrs[k], &dpdps[k], count, &group, &alone,
                        &memo);
        k += count;
    }
    // Up to a third of a group, angles on their own cost less than a padded
    // group.
    if (nphi - k <= kSize / 3) {
        for (; k < nphi; ++k) {
            const float angle = magnitude(phi[k]);
            if (block.nonzero.count >= kLoneRotationMinimumTerms && angle <= limits.rotation) {
                if (angle <= limits.quadratic) {
                    rotate_lone<L, false>(block.all, phi[k], &pcrs[k], &dpdps[k]);
                } else {
                    rotate_lone<L, true>(block.all, phi[k], &pcrs[k], &dpdps[k]);
                }
            } else if (angle <= limits.direct) {
                evaluate_lone<L>(block.nonzero, phi[k], &pcrs[k], &dpdps[k]);
            } else {
                accumulate_alone<L>(block.all, phi[k], &pcrs[k], &dpdps[k], &memo);
            }
        }
    }
    if (k < nphi) {
        // The last angles padded by repeating the first of them, which then
        // takes the same path and costs no recomputation of its own.
        const int rest = nphi - k;
        float psi[kSize];
        float p[kSize] = {};
        float dp[kSize] = {};
        for (int j = 0; j < kSize; ++j) psi[j] = j < rest ? phi[k + j] : phi[k];
        for (int j = 0; j < rest; ++j) {
            p[j] = pcrs[k + j];
            dp[j] = dpdps[k + j];
        }
        evaluate_run<L>(block, limits, psi, p, dp, kSize, &group, &alone, &memo);
        for (int j = 0; j < rest; ++j) {
            pcrs[k + j] = p[j];
            dpdps[k + j] = dp[j];
        }
    }
}

template <class L>
std::uint32_t direct_sine_cosine_lanes(const float* radians, float* sine, float* cosine) {
    std::uint32_t accepted = 0;
    for (int c = 0; c < L::kChunks; ++c) {
        typename L::Single s;
        typename L::Single co;
        const unsigned lanes =
            L::lanes(direct_sine_cosine<L>(L::load(radians + c * L::kWidth), &s, &co));
        L::store(sine + c * L::kWidth, s);
        L::store(cosine + c * L::kWidth, co);
        accepted |= static_cast<std::uint32_t>(lanes) << (c * L::kWidth);
    }
    return accepted;
}

// The rotation's values in double before the guard, as rotation_pass forms
// them (restarts included), for the check of its error bound.
template <class L, bool kCubic>
void rotation_doubles(const SeriesTerms& terms, const float* psi, double* sine, double* cosine) {
    constexpr int kSize = Group<L>::kSize;
    typename L::Single angles[L::kChunks];
    load_angles<L>(psi, angles);
    Rotation<L> rotation;
    start_rotation<L>(angles, &rotation);
    for (int k = 0; k < terms.count; ++k) {
        const typename L::Double s = L::splat(static_cast<double>(terms.s[k]));
        if (k % kRestartInterval == 0) restart_rotation<L>(terms.s[k], s, &rotation);
        typename L::Single half_y[L::kChunks];
        arguments<L>(terms.s[k], angles, half_y, kHalfRadiansPerDegree);
        for (int c = 0; c < L::kChunks; ++c) {
            typename L::Double sine_y;
            typename L::Double cosine_y;
            rotated_values<L, kCubic>(argument_offset<L>(s, half_y[c], rotation, c), &rotation,
                                      c, &sine_y, &cosine_y);
            double sine_lanes[sizeof(sine_y) / sizeof(double)];
            double cosine_lanes[sizeof(sine_y) / sizeof(double)];
            __builtin_memcpy(sine_lanes, &sine_y, sizeof sine_y);
            __builtin_memcpy(cosine_lanes, &cosine_y, sizeof cosine_y);
            for (int j = 0; j < L::kWidth; ++j) {
                sine[k * kSize + c * L::kWidth + j] = sine_lanes[j];
                cosine[k * kSize + c * L::kWidth + j] = cosine_lanes[j];
            }
        }
    }
}

template <class L>
void rotation_sine_cosine_lanes(const SeriesTerms& terms, const float* psi, float* sine,
                                float* cosine, std::uint32_t* accepted, double* sine_double,
                                double* cosine_double) {
    constexpr int kSize = Group<L>::kSize;
    float largest = 0.0f;
    for (int j = 0; j < kSize; ++j) {
        if (magnitude(psi[j]) > largest) largest = magnitude(psi[j]);
    }
    const float limit = static_cast<float>(kQuadraticCorrectionLimit) /
                        (kRadiansPerDegree * terms.s[terms.count - 1]);
    Group<L> group;
    for (int start = 0; start < terms.count; start += kBlockTerms) {
        SeriesTerms part = terms;
        part.count = terms.count - start < kBlockTerms ? terms.count - start : kBlockTerms;
        part.s += start;
        if (largest <= limit) {
            rotation_pass<L, false>(part, psi, &group);
            rotation_doubles<L, false>(part, psi, &sine_double[start * kSize],
                                       &cosine_double[start * kSize]);
        } else {
            rotation_pass<L, true>(part, psi, &group);
            rotation_doubles<L, true>(part, psi, &sine_double[start * kSize],
                                      &cosine_double[start * kSize]);
        }
        for (int k = 0; k < part.count; ++k) {
            accepted[start + k] = ~static_cast<std::uint32_t>(group.rejected[k]) &
                                  ((1u << kSize) - 1);
            for (int j = 0; j < kSize; ++j) {
                sine[(start + k) * kSize + j] = group.sine[k * kSize + j];
                cosine[(start + k) * kSize + j] = group.cosine[k * kSize + j];
            }
        }
    }
}

template <class L>
constexpr detail::VectorKernels vector_kernels() {
    return {Group<L>::kSize, &accumulate_block<L>, &direct_sine_cosine_lanes<L>,
            &rotation_sine_cosine_lanes<L>, kRotationErrorBound};
}

}  // namespace sorvane::simd

#endif  // SORVANE_VECTOR_SERIES_H
