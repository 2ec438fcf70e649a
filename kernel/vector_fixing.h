// The fixing pass: a group's places that failed their guards, taken again
// from the quarter-turn table (grid lanes at multiples of 90 degrees), the
// direct evaluation, then the platform's functions; and store_terms, a
// group's hot pass with the fixing pass after it.
#ifndef SORVANE_VECTOR_FIXING_H
#define SORVANE_VECTOR_FIXING_H

#include <cstdint>

#include "lanes.h"
#include "vector_group.h"
#include "vector_passes.h"
#include "vector_sine_cosine.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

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
inline void quarter_turn_values(const detail::QuarterTurns& quarter_turns, int n, bool zero,
                                float x, float* sine, float* cosine) {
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
            quarter_turn_values(quarter_turns, n, t == 0, s[k] * angle, &group->sine[k * kSize + j],
                                &group->cosine[k * kSize + j]);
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
                detail::platform_sine_cosine(terms.s[k] * psi[lane], &group->sine[k * kSize + lane],
                                             &group->cosine[k * kSize + lane]);
            }
        }
        return;
    }

    if (!fix_grid_lanes<L>(terms, psi, group)) return;
    static constexpr LaneOrder<kSize> kOrder = lane_order<kSize>();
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

// Whether the group's rotation takes its multiples of 90 degrees in the
// lanes: only groups with a lane on a grid (grid: on_grid) meet them often
// enough to pay.
template <class L>
inline bool takes_quarter_turns(bool grid) {
    return L::kQuarterTurnsInLanes && grid && quarter_turns_in_lanes<L>();
}

// Every term's sines and cosines for the group, stored: the hot pass of the
// chosen kind, then the fixing pass where it left rejected places.
// quarter_turns: the rotation takes the multiples of 90 degrees in the lanes
// (rotated && takes_quarter_turns, which the caller has at hand).
template <class L>
void store_terms(const SeriesTerms& terms, bool rotated, bool cubic, bool quarter_turns,
                 const float* psi, Group<L>* group) {
    bool clean;
    if (!rotated) {
        clean = direct_pass<L>(terms, psi, group);
    } else if (quarter_turns) {
        clean = cubic
                    ? rotation_pass_in_chains<L, true, L::kQuarterTurnsInLanes>(terms, psi, group)
                    : rotation_pass_in_chains<L, false, L::kQuarterTurnsInLanes>(terms, psi, group);
    } else {
        clean = cubic ? rotation_pass_in_chains<L, true>(terms, psi, group)
                      : rotation_pass_in_chains<L, false>(terms, psi, group);
    }
    if (!clean) fix_rejected<L>(terms, rotated, psi, group);
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_FIXING_H
