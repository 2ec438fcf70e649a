// The hot passes over a group: each term's sines and cosines by the direct
// evaluation or by the rotation, stored under their guards, with no branch or
// call per term.
#ifndef SORVANE_VECTOR_PASSES_H
#define SORVANE_VECTOR_PASSES_H

#include <cstdint>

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
                minus_half_delta[k - start][c] = argument_offset<L>(s, half_y[c], rotation, c);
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

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_PASSES_H
