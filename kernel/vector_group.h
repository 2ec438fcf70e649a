// A group's working storage for one block (the sines and cosines of every
// term, and which lanes failed their guards), how a hot pass stores a term
// there, and the group's sums: the series' arithmetic over the stored values.
#ifndef SORVANE_VECTOR_GROUP_H
#define SORVANE_VECTOR_GROUP_H

#include <cstdint>

#include "lanes.h"
#include "series.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

using detail::BlockLimits;
using detail::kBlockTerms;
using detail::kRadiansPerDegree;
using detail::SeriesTerms;
using detail::TermBlock;

inline float magnitude(float x) { return __builtin_fabsf(x); }

inline std::uint32_t bits_of(float x) {
    std::uint32_t bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    return bits;
}

template <class L>
struct Group {
    static constexpr int kSize = kGroupSize<L>;
    // Sines and cosines of term k, lane j at [k * kSize + j].
    float sine[kBlockTerms * kSize];
    float cosine[kBlockTerms * kSize];
    // The lanes that failed their guards in term k, bit j for lane j; the
    // hot pass only ORs them over the block, no branch or indexed store per
    // term (a store address that waits on a guard held the loop back).
    std::uint8_t rejected[kBlockTerms];
    unsigned rejected_lanes;  // the lanes rejected in any term
    int terms_stored;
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

// Whether the block starts with the s = 0 term.
inline bool has_zero_term(const SeriesTerms& terms) {
    return terms.count != 0 && terms.s[0] == 0.0f;
}

// The s = 0 term's values for angles: its argument is a zero of the angle's
// sign, so its sine is that zero and its cosine 1, exactly.
template <class L>
inline void zero_term_values(typename L::Single angles, typename L::Single* sine,
                             typename L::Single* cosine) {
    *sine = L::mul(L::splat_single(kRadiansPerDegree), L::mul(L::splat_single(0.0f), angles));
    *cosine = L::splat_single(1.0f);
}

// The s = 0 term stored.  Returns the index of the next term.
template <class L>
inline int zero_term(const SeriesTerms& terms, const typename L::Single* angles, Group<L>* group) {
    if (!has_zero_term(terms)) return 0;
    typename L::Single sine[L::kChunks];
    typename L::Single cosine[L::kChunks];
    typename L::Mask accepted[L::kChunks];
    for (int c = 0; c < L::kChunks; ++c) {
        zero_term_values<L>(angles[c], &sine[c], &cosine[c]);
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

// Term k added to the sums with the series' arithmetic, its operands in the
// order of the plain evaluation.
template <class L, bool kOddOrder>
inline void add_term(const SeriesTerms& terms, int k, typename L::Sum sine, typename L::Sum cosine,
                     Sums<L>* sums) {
    const typename L::Sum coefficient = L::sum_splat(terms.coefficient[k]);
    const typename L::Sum scaled = L::sum_splat(terms.scaled[k]);
    if (kOddOrder) {
        sums->value = L::sum_add(sums->value, L::sum_mul(sine, coefficient));
        sums->derivative = L::sum_add(sums->derivative, L::sum_mul(scaled, cosine));
    } else {
        sums->value = L::sum_add(sums->value, L::sum_mul(cosine, coefficient));
        sums->derivative = L::sum_sub(sums->derivative, L::sum_mul(scaled, sine));
    }
}

template <class L, bool kOddOrder>
inline void add_stored_term(const SeriesTerms& terms, int k, const Group<L>& group, Sums<L>* sums) {
    add_term<L, kOddOrder>(terms, k, L::sum_load(&group.sine[k * Group<L>::kSize]),
                           L::sum_load(&group.cosine[k * Group<L>::kSize]), sums);
}

// The series' arithmetic over the stored sines and cosines, in increasing s.
template <class L, bool kOddOrder>
void accumulate_group(const SeriesTerms& terms, const Group<L>& group, float* p, float* dp) {
    Sums<L> sums;
    sums.load(p, dp);
    for (int k = 0; k < terms.count; ++k) add_stored_term<L, kOddOrder>(terms, k, group, &sums);
    sums.store(p, dp);
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_GROUP_H
