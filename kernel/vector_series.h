// The block kernel of the batch entry, written once over the lane
// operations L of an instruction set and instantiated in that set's unit;
// this file drives it: runs of groups, the path each takes, and the angles
// past the last whole group.
//
// Angles are taken a group at a time (L::kChunks independent chunks of
// L::kWidth lanes).  For every term of the block the group's sines and
// cosines are computed, rounded under a guard and stored (vector_group.h); a
// hot pass does nothing else, with no branch or call per term
// (vector_passes.h).  Only a group in which some lane of some term failed its
// guard goes through a fixing pass (vector_fixing.h: the quarter-turn table,
// the direct evaluation with its relative guard, then the platform's
// functions).  Then the series' own single-precision arithmetic runs over the
// stored values, operation for operation as in the plain evaluation; where a
// unit keeps two rotations in flight (one chunk a group), it runs in the
// loop of the direct evaluation (two groups side by side, nothing stored) or
// of the rotation, and over the stored values only for a group that failed a
// guard.  A group whose angles are all whole or half degrees takes its
// terms' values from the table of half degrees instead, without a rotation
// or a guard.  Solo angles, which neither vector evaluation can take (huge,
// infinite, NaN), and the tail angles past the whole groups go without a
// group (vector_solo.h).
#ifndef SORVANE_VECTOR_SERIES_H
#define SORVANE_VECTOR_SERIES_H

#include <cstdint>

#include "lanes.h"
#include "series.h"
#include "vector_fixing.h"
#include "vector_group.h"
#include "vector_passes.h"
#include "vector_solo.h"
#include "vector_table.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

// Below this many nonzero terms a tail angle, its terms in the lanes, takes
// the direct evaluation: the rotation's start costs more than it saves (on
// AVX-512, Zen 5: one angle at l = 34 8% faster direct, two angles at l =
// 100 8% slower).
constexpr int kTailRotationMinimumTerms = 20;

// The rotation pass with the sums in it, and the sums again from the stored
// values only where a guard failed.  kTakeQuarterTurns as for rotation_pass.
template <class L, bool kOddOrder, bool kTakeQuarterTurns>
void rotate_and_sum(const SeriesTerms& terms, bool cubic, const float* psi, float* p, float* dp,
                    Group<L>* group) {
    const bool clean = cubic ? rotation_pass<L, true, kTakeQuarterTurns, 2, true, kOddOrder>(
                                   terms, psi, group, p, dp)
                             : rotation_pass<L, false, kTakeQuarterTurns, 2, true, kOddOrder>(
                                   terms, psi, group, p, dp);
    if (clean) return;
    fix_rejected<L>(terms, true, psi, group);
    accumulate_group<L, kOddOrder>(terms, *group, p, dp);
}

// The direct evaluation of kGroups groups side by side, their sums in
// registers and nothing stored: each group's chain of latencies is long and
// its constants the same.  A group whose guards all passed has its sums
// written (bit g of the result for group g).  The guard fails about one value
// in 10^5, so a group that failed is evaluated again by the pass that stores.
template <class L, bool kOddOrder, int kGroups>
__attribute__((always_inline)) inline unsigned direct_sums(const SeriesTerms& terms,
                                                           const float* psi, float* p, float* dp) {
    static_assert(L::kChunks == 1, "a term's values are one register of sums");
    constexpr int kSize = Group<L>::kSize;
    typename L::Single angles[kGroups];
    typename L::Mask accepted[kGroups];
    Sums<L> sums[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        angles[g] = L::load(psi + g * kSize);
        accepted[g] = L::all_true();
        sums[g].load(p + g * kSize, dp + g * kSize);
    }
    const int first = has_zero_term(terms) ? 1 : 0;
    if (first == 1) {
        for (int g = 0; g < kGroups; ++g) {
            typename L::Single sine;
            typename L::Single cosine;
            zero_term_values<L>(angles[g], &sine, &cosine);
            add_term<L, kOddOrder>(terms, 0, sine, cosine, &sums[g]);
        }
    }
    for (int k = first; k < terms.count; ++k) {
        for (int g = 0; g < kGroups; ++g) {
            typename L::Single y;
            arguments<L>(terms.s[k], &angles[g], &y);
            typename L::Single sine;
            typename L::Single cosine;
            accepted[g] = L::both(accepted[g], direct_sine_cosine<L>(y, &sine, &cosine));
            add_term<L, kOddOrder>(terms, k, sine, cosine, &sums[g]);
        }
    }
    unsigned done = 0;
    for (int g = 0; g < kGroups; ++g) {
        if (L::all(accepted[g])) {
            sums[g].store(p + g * kSize, dp + g * kSize);
            done |= 1u << g;
        }
    }
    return done;
}

// A group through its stored values: the hot pass of the chosen kind, what
// it left to fix, then the sums over them.
template <class L, bool kOddOrder>
void evaluate_stored(const SeriesTerms& terms, bool rotated, bool cubic, bool quarter_turns,
                     const float* psi, float* p, float* dp, Group<L>* group) {
    store_terms<L>(terms, rotated, cubic, quarter_turns, psi, group);
    accumulate_group<L, kOddOrder>(terms, *group, p, dp);
}

// A group on its path: where a unit keeps one chunk a group, the direct
// evaluation and the two-chain rotation with the sums in their loops, and
// the stored values only where a guard failed.  grid: on_grid's verdict,
// where the rotation may take quarter turns in the lanes.  Always inlined:
// as a call from the groups' loop it made l = 2, whose groups take a few
// dozen cycles, a tenth slower.
template <class L, bool kOddOrder>
__attribute__((always_inline)) inline void evaluate_terms(const SeriesTerms& terms, bool rotated,
                                                          bool cubic, bool grid, const float* psi,
                                                          float* p, float* dp, Group<L>* group) {
    const bool quarter_turns = rotated && takes_quarter_turns<L>(grid);
    if constexpr (L::kTwoChains && L::kChunks == 1) {
        if (!rotated) {
            if (direct_sums<L, kOddOrder, 1>(terms, psi, p, dp) == 0) {
                evaluate_stored<L, kOddOrder>(terms, false, false, false, psi, p, dp, group);
            }
            return;
        }
        if (takes_two_chains<L>(terms)) {
            if (quarter_turns) {
                rotate_and_sum<L, kOddOrder, true>(terms, cubic, psi, p, dp, group);
            } else {
                rotate_and_sum<L, kOddOrder, false>(terms, cubic, psi, p, dp, group);
            }
            return;
        }
    }
    evaluate_stored<L, kOddOrder>(terms, rotated, cubic, quarter_turns, psi, p, dp, group);
}

// The path of a group's vector evaluation; half_degree_s: the block's
// largest s where its groups may take the half-degree table, otherwise -1.
struct GroupPath {
    bool rotated;
    bool cubic;
    int half_degree_s;
};

// Below this many nonzero terms the direct evaluation of two groups side by
// side is faster than the table (on AVX-512, Zen 5: l = 2 whole degrees 1.4
// times slower from the table, l = 4 7% faster).
constexpr int kHalfDegreeMinimumTerms = 3;

inline int half_degree_s(const TermBlock& block) {
    if (block.nonzero.count < kHalfDegreeMinimumTerms) return -1;
    const float largest_s = block.all.s[block.all.count - 1];
    return largest_s < static_cast<float>(detail::kHalfDegrees) ? static_cast<int>(largest_s) : -1;
}

// Whether every lane of the group is at psi = t / 2 >= +0, t whole, with
// every s t of the block, up to largest_s t, within the table; t into t_of
// and the largest t into largest_t.  Not -0: the table holds +0's.
template <class L>
inline bool on_half_degree_table(const float* psi, int largest_s, int* t_of, int* largest_t) {
    constexpr int kSize = Group<L>::kSize;
    bool all = true;
    int largest = 0;
    for (int j = 0; j < kSize; ++j) {
        const float twice = 2.0f * psi[j];
        const bool within =
            bits_of(psi[j]) >> 31 == 0 && twice < static_cast<float>(detail::kHalfDegrees);
        const int t = within ? static_cast<int>(twice) : 0;
        all = all && within && static_cast<float>(t) == twice;
        t_of[j] = t;
        largest = t > largest ? t : largest;
    }
    *largest_t = largest;
    return all && static_cast<std::int64_t>(largest_s) * largest < detail::kHalfDegrees;
}

// A group on the half-degree table: every term's values looked up, then the
// series' sums over them.  There is no rotation to guard: the values are
// the platform's.
template <class L, bool kOddOrder>
void half_degree_sums(const SeriesTerms& terms, const int* t, int largest_index, float* p,
                      float* dp) {
    constexpr int kSize = Group<L>::kSize;
    const float* pairs = detail::half_degree_values(largest_index + 1);
    Sums<L> sums;
    sums.load(p, dp);
    for (int k = 0; k < terms.count; ++k) {
        const int s = static_cast<int>(terms.s[k]);
        int index[kSize];
        for (int j = 0; j < kSize; ++j) index[j] = s * t[j];
        typename L::Sum sine;
        typename L::Sum cosine;
        L::sum_load_pairs(pairs, index, &sine, &cosine);
        add_term<L, kOddOrder>(terms, k, sine, cosine, &sums);
    }
    sums.store(p, dp);
}

// One group: from the half-degree table where its angles are all on it,
// otherwise on its path.  Whether a lane is on a grid is asked once, for
// both, and only where either needs it.
template <class L, bool kOddOrder>
__attribute__((always_inline)) inline void evaluate_group(const TermBlock& block, GroupPath path,
                                                          const float* psi, float* p, float* dp,
                                                          Group<L>* group) {
    const bool grid =
        (path.half_degree_s >= 0 || (path.rotated && L::kQuarterTurnsInLanes)) && on_grid<L>(psi);
    int t[Group<L>::kSize];
    int largest_t;
    if (grid && path.half_degree_s >= 0 &&
        on_half_degree_table<L>(psi, path.half_degree_s, t, &largest_t)) {
        half_degree_sums<L, kOddOrder>(block.nonzero, t, path.half_degree_s * largest_t, p, dp);
        return;
    }
    evaluate_terms<L, kOddOrder>(path.rotated ? block.all : block.nonzero, path.rotated, path.cubic,
                                 grid, psi, p, dp, group);
}

// The path that groups of angles can take together, as uniform and grid
// angles do: the rotation where every angle is within its limits (with the
// cubic term if any needs it), otherwise the direct evaluation.  The lanes
// that go solo do not count.
template <class L>
class PathOfGroups {
public:
    explicit PathOfGroups(const BlockLimits& limits)
        : quadratic_(L::sum_splat(limits.quadratic)), rotation_(L::sum_splat(limits.rotation)) {}

    // A group's angles, bit j of solo for lane j.
    void add(typename L::Sum angles, unsigned solo) {
        beyond_quadratic_ |= L::sum_lanes(L::sum_outside(angles, quadratic_)) & ~solo;
        beyond_rotation_ |= L::sum_lanes(L::sum_outside(angles, rotation_)) & ~solo;
    }
    GroupPath path(const TermBlock& block) const {
        return {block.nonzero.count >= kRotationMinimumTerms && beyond_rotation_ == 0,
                beyond_quadratic_ != 0, half_degree_s(block)};
    }

private:
    typename L::Sum quadratic_;
    typename L::Sum rotation_;
    unsigned beyond_quadratic_ = 0;
    unsigned beyond_rotation_ = 0;
};

// The path of one group (solo_lanes: bit j for lane j).
template <class L>
GroupPath path_of_group(const TermBlock& block, const BlockLimits& limits, const float* psi,
                        unsigned solo_lanes) {
    PathOfGroups<L> groups(limits);
    groups.add(L::sum_load(psi), solo_lanes);
    return groups.path(block);
}

// The run's path and its solo lanes into solo->group_lanes, in one pass;
// from the first group with a solo lane on, solo takes the run with
// stand-ins and its sums (take_stand_ins).  *any_solo whether there are any.
template <class L>
GroupPath scan_run(const TermBlock& block, const BlockLimits& limits, const float* phi,
                   const float* p, const float* dp, int count, SoloLanes<L>* solo, bool* any_solo) {
    constexpr int kSize = Group<L>::kSize;
    const typename L::Sum direct = L::sum_splat(limits.direct);
    PathOfGroups<L> groups(limits);
    unsigned any = 0;
    for (int j = 0; j < count; j += kSize) {
        const typename L::Sum angles = L::sum_load(&phi[j]);
        const auto outside = L::sum_outside(angles, direct);
        const unsigned lanes = L::sum_lanes(outside);
        solo->group_lanes[j / kSize] = static_cast<std::uint8_t>(lanes);
        groups.add(angles, lanes);
        if ((any | lanes) != 0) {
            if (any == 0) {
                for (int k = 0; k < j; k += kSize) {
                    L::sum_store_by_chunks(&solo->angles[k], L::sum_load(&phi[k]));
                }
            }
            take_stand_ins<L>(phi, p, dp, j, angles, outside, lanes, solo);
            any |= lanes;
        }
    }
    *any_solo = any != 0;
    return groups.path(block);
}

// Whole groups of angles on one path, accumulated into p and dp; a group
// whose lanes all go solo is skipped.  With one chunk a group, the direct
// path takes two groups side by side (direct_sums): at l = 2 8% faster than
// one, and four measured no faster than two.
template <class L, bool kOddOrder>
void evaluate_groups(const TermBlock& block, GroupPath path, const float* psi, float* p, float* dp,
                     int count, Group<L>* group, const std::uint8_t* solo_lanes) {
    constexpr int kSize = Group<L>::kSize;
    constexpr unsigned kAllSolo = (1u << kSize) - 1;
    int k = 0;
    if constexpr (L::kTwoChains && L::kChunks == 1) {
        if (!path.rotated) {
            const SeriesTerms& terms = block.nonzero;
            for (; count - k >= 2 * kSize; k += 2 * kSize) {
                const bool both_groups = solo_lanes[k / kSize] != kAllSolo &&
                                         solo_lanes[k / kSize + 1] != kAllSolo &&
                                         (path.half_degree_s < 0 ||
                                          (!on_grid<L>(&psi[k]) && !on_grid<L>(&psi[k + kSize])));
                const unsigned done =
                    both_groups ? direct_sums<L, kOddOrder, 2>(terms, &psi[k], &p[k], &dp[k]) : 0u;
                for (int g = 0; g < 2; ++g) {
                    const int at = k + g * kSize;
                    if ((done >> g) & 1u || solo_lanes[at / kSize] == kAllSolo) continue;
                    if (both_groups) {
                        evaluate_stored<L, kOddOrder>(terms, false, false, false, &psi[at], &p[at],
                                                      &dp[at], group);
                    } else {
                        evaluate_group<L, kOddOrder>(block, path, &psi[at], &p[at], &dp[at], group);
                    }
                }
            }
        }
    }
    for (; k < count; k += kSize) {
        if (solo_lanes[k / kSize] == kAllSolo) continue;
        evaluate_group<L, kOddOrder>(block, path, &psi[k], &p[k], &dp[k], group);
    }
}

template <class L>
void evaluate_groups(const TermBlock& block, GroupPath path, const float* psi, float* p, float* dp,
                     int count, Group<L>* group, const std::uint8_t* solo_lanes) {
    if (block.all.odd_order) {
        evaluate_groups<L, true>(block, path, psi, p, dp, count, group, solo_lanes);
    } else {
        evaluate_groups<L, false>(block, path, psi, p, dp, count, group, solo_lanes);
    }
}

// A run of whole groups of angles, accumulated into p and dp: on one path
// where all can take it, otherwise each group on the path its own angles
// allow.
template <class L>
void evaluate_run(const TermBlock& block, const BlockLimits& limits, const float* phi, float* p,
                  float* dp, int count, Group<L>* group, SoloLanes<L>* solo, SoloMemo* memo) {
    constexpr int kSize = Group<L>::kSize;
    bool any_solo;
    const GroupPath path = scan_run<L>(block, limits, phi, p, dp, count, solo, &any_solo);
    const float* psi = any_solo ? solo->angles : phi;
    const std::uint8_t* solo_lanes = solo->group_lanes;
    if (path.rotated || block.nonzero.count < kRotationMinimumTerms) {
        evaluate_groups<L>(block, path, psi, p, dp, count, group, solo_lanes);
    } else {
        // An angle beyond the rotation.
        for (int j = 0; j < count; j += kSize) {
            const std::uint8_t* lanes = &solo_lanes[j / kSize];
            evaluate_groups<L>(block, path_of_group<L>(block, limits, &phi[j], *lanes), &psi[j],
                               &p[j], &dp[j], kSize, group, lanes);
        }
    }
    if (any_solo) evaluate_solo<L>(block.all, phi, p, dp, count, *solo, memo);
}

template <class L>
void accumulate_block(const TermBlock& block, int nphi, const float* phi, float* pcrs, float* dpdps,
                      SoloMemo* memo) {
    constexpr int kSize = Group<L>::kSize;
    const BlockLimits limits = detail::block_limits(block.all.s[block.all.count - 1]);
    Group<L> group;
    SoloLanes<L> solo;
    int k = 0;
    // Not k + kSize <= nphi, which passes INT_MAX near the end of the largest
    // batches.
    while (nphi - k >= kSize) {
        const int count = nphi - k >= kRunAngles ? kRunAngles : (nphi - k) - (nphi - k) % kSize;
        evaluate_run<L>(block, limits, &phi[k], &pcrs[k], &dpdps[k], count, &group, &solo, memo);
        k += count;
    }
    // Up to a third of a group, tail angles, each with its terms across the
    // lanes, cost less than a padded group.
    if (nphi - k <= kSize / 3) {
        for (; k < nphi; ++k) {
            const float angle = magnitude(phi[k]);
            if (block.nonzero.count >= kTailRotationMinimumTerms && angle <= limits.rotation) {
                if (angle <= limits.quadratic) {
                    rotate_tail_angle<L, false>(block.all, phi[k], &pcrs[k], &dpdps[k]);
                } else {
                    rotate_tail_angle<L, true>(block.all, phi[k], &pcrs[k], &dpdps[k]);
                }
            } else if (angle <= limits.direct) {
                evaluate_tail_angle<L>(block.nonzero, phi[k], &pcrs[k], &dpdps[k]);
            } else {
                accumulate_solo<L>(block.all, phi[k], &pcrs[k], &dpdps[k], memo);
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
        evaluate_run<L>(block, limits, psi, p, dp, kSize, &group, &solo, memo);
        for (int j = 0; j < rest; ++j) {
            pcrs[k + j] = p[j];
            dpdps[k + j] = dp[j];
        }
    }
}

// shared_sums: the unit's sums of the shared-terms kernel (shared_sums.h).
template <class L>
constexpr detail::VectorKernels vector_kernels(detail::SharedSums shared_sums) {
    return {Group<L>::kSize, &accumulate_block<L>, &sine_cosine_table<L>, shared_sums};
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_SERIES_H
