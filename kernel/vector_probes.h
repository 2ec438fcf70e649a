// The tests' probes into one unit's vector kernel: its guarded sine and
// cosine, direct and rotated, run by the same code as the block kernel's, so
// that the tests check what ships.  Each unit instantiates them beside its
// block kernel; only the tests reach them (kernel_testing.h).
#ifndef SORVANE_VECTOR_PROBES_H
#define SORVANE_VECTOR_PROBES_H

#include <cstdint>

#include "kernel_testing.h"
#include "lanes.h"
#include "vector_series.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

// Runs the block kernel's sine and cosine code on arrays of floats, one group of lanes at a time,
// and hands back values together with the lanes whose guards passed. The direct probe takes one
// group of arguments in radians. The rotation probe takes a list of terms, splits it into blocks,
// runs the real pass on each, and repeats the rotation in double beside it. Both give acceptance
// as a bit mask, bit j for lane j, and vector_probes gathers the entry points in one table.
template <class L>
std::uint32_t direct_sine_cosine_lanes(const float* radians, float* sine, float* cosine) {
    std::uint32_t accepted = 0;
    for (int c = 0; c < L::kChunks; ++c) {
        typename L::Single s;
        typename L::Single co;
        const unsigned lanes =
            L::lanes(direct_sine_cosine<L>(L::load(radians + c * L::kWidth), &s, &co));
        // Values are stored whether or not the guard passed, so the mask must be consulted before
        // they are used.
        L::store(sine + c * L::kWidth, s);
        L::store(cosine + c * L::kWidth, co);
        accepted |= static_cast<std::uint32_t>(lanes) << (c * L::kWidth);
    }
    return accepted;
}

// The rotation's values in double before the guard, as rotation_pass forms
// them (restarts included), for the check of its error bound.
template <class L, bool kCubic, int kChains>
void rotation_doubles(const SeriesTerms& terms, const float* psi, double* sine, double* cosine) {
    constexpr int kSize = Group<L>::kSize;
    typename L::Single angles[L::kChunks];
    load_angles<L>(psi, angles);
    Rotations<L, kChains> rotations;
    start_rotations<L>(angles, terms.count, &rotations);
    // The s = 0 term is exact, and not rotated.
    const int first = terms.count > 0 && terms.s[0] == 0.0f ? 1 : 0;
    for (int j = 0; j < first * kSize; ++j) {
        sine[j] = 0.0;
        cosine[j] = 1.0;
    }
    for (int k = first; k < terms.count; ++k) {
        const typename L::Double s = L::splat(static_cast<double>(terms.s[k]));
        // This also holds at k = first, so the rotation is restarted before its first term is
        // formed.
        if ((k - first) % kRestartInterval == 0) restart_rotations<L>(terms.s[k], s, &rotations);
        // The chain must be the one the pass gives this term: with two chains and first = 1, terms
        // 1, 3, 5 use chain 0 and terms 2, 4 use chain 1.
        Rotation<L>& rotation = rotations.chain[(k - first) % kChains];
        typename L::Single half_y[L::kChunks];
        arguments<L>(terms.s[k], angles, half_y, kHalfRadiansPerDegree);
        for (int c = 0; c < L::kChunks; ++c) {
            typename L::Double sine_y;
            typename L::Double cosine_y;
            rotated_values<L, kCubic>(argument_offset<L>(s, half_y[c], rotation, c), &rotation, c,
                                      &sine_y, &cosine_y);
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

// The pass and its doubles, with the chains the pass takes.
template <class L, bool kCubic>
void rotate_with_doubles(const SeriesTerms& terms, const float* psi, Group<L>* group, double* sine,
                         double* cosine) {
    // The result is ignored because the caller reads rejections term by term from the group.
    // Quarter turns are left off here, so lanes at multiples of 90 degrees show as rejected.
    rotation_pass_in_chains<L, kCubic>(terms, psi, group);
    if (takes_two_chains<L>(terms)) {
        rotation_doubles<L, kCubic, 2>(terms, psi, sine, cosine);
    } else {
        rotation_doubles<L, kCubic, 1>(terms, psi, sine, cosine);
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
    // Needs at least one term, and takes the last s as the largest. The limit comes from the whole
    // list, so every block makes the same choice of correction.
    const float limit = detail::block_limits(terms.s[terms.count - 1]).quadratic;
    Group<L> group;
    for (int start = 0; start < terms.count; start += kBlockTerms) {
        SeriesTerms part = terms;
        part.count = terms.count - start < kBlockTerms ? terms.count - start : kBlockTerms;
        // Only s moves with the block; coefficient and scaled still point to the list's start,
        // which is harmless as the pass without sums reads neither.
        part.s += start;
        double* part_sine = &sine_double[start * kSize];
        double* part_cosine = &cosine_double[start * kSize];
        if (largest <= limit) {
            rotate_with_doubles<L, false>(part, psi, &group, part_sine, part_cosine);
        } else {
            rotate_with_doubles<L, true>(part, psi, &group, part_sine, part_cosine);
        }
        for (int k = 0; k < part.count; ++k) {
            // The complement sets the bits above the group too, hence the mask: with 8 lanes,
            // rejected 0x05 gives accepted 0xFA.
            accepted[start + k] =
                ~static_cast<std::uint32_t>(group.rejected[k]) & ((1u << kSize) - 1);
            for (int j = 0; j < kSize; ++j) {
                sine[(start + k) * kSize + j] = group.sine[k * kSize + j];
                cosine[(start + k) * kSize + j] = group.cosine[k * kSize + j];
            }
        }
    }
}

template <class L>
int takes_quarter_turns_in_lanes() {
    // -1 means the unit does not compute quarter turns in lanes, which differs from 0, where the
    // check against the table failed.
    if (!L::kQuarterTurnsInLanes) return -1;
    return quarter_turns_in_lanes<L>() ? 1 : 0;
}

template <class L>
constexpr detail::VectorProbes vector_probes() {
    return {Group<L>::kSize, &direct_sine_cosine_lanes<L>, &rotation_sine_cosine_lanes<L>,
            kRotationErrorBound, &takes_quarter_turns_in_lanes<L>};
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_PROBES_H
