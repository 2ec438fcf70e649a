// The table of many series sharing one grid: for a block of angles, the
// sines and cosines of s psi for every s = 2 t, t < rows, exactly as the
// per-angle evaluation takes them for its terms.  The group's hot passes
// and fixing pass compute them, as for one series whose every coefficient
// is nonzero; angles beyond the direct evaluation take the platform's
// functions.
#ifndef SORVANE_VECTOR_TABLE_H
#define SORVANE_VECTOR_TABLE_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "lanes.h"
#include "series.h"
#include "vector_fixing.h"
#include "vector_group.h"
#include "vector_passes.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

// Rows t of the table for one group of angles psi (none beyond the direct
// limit of the block of rows), through the group's storage.
template <class L>
void table_group(const SeriesTerms& terms, const BlockLimits& limits, const float* psi,
                 Group<L>* group) {
    constexpr int kSize = Group<L>::kSize;
    bool within_rotation = terms.count >= kRotationMinimumTerms;
    bool beyond_quadratic = false;
    for (int j = 0; j < kSize; ++j) {
        within_rotation = within_rotation && magnitude(psi[j]) <= limits.rotation;
        beyond_quadratic = beyond_quadratic || !(magnitude(psi[j]) <= limits.quadratic);
    }
    store_terms<L>(terms, within_rotation, beyond_quadratic,
                   within_rotation && takes_quarter_turns<L>(on_grid<L>(psi)), psi, group);
}

// Rows t < rows of the table for the angles phi[j], j < angles, at
// sine[t * stride + j] and cosine[t * stride + j]; the places from angles to
// `places` (a multiple of the group) hold the values of a zero angle.
// Returns how many leading rows are finite at every angle.
template <class L>
int sine_cosine_table(int rows, const float* phi, int angles, int places, int stride, float* sine,
                      float* cosine) {
    constexpr int kSize = Group<L>::kSize;
    Group<L> group;
    float s_values[kBlockTerms];
    int finite_rows = rows;
    for (int first = 0; first < rows; first += kBlockTerms) {
        const int count = rows - first < kBlockTerms ? rows - first : kBlockTerms;
        for (int k = 0; k < count; ++k) s_values[k] = static_cast<float>(2 * (first + k));
        // Every coefficient counts as nonzero: each rejected place is fixed.
        const SeriesTerms terms{count, false, true, true, s_values, nullptr, nullptr};
        const BlockLimits limits = detail::block_limits(s_values[count - 1]);
        for (int g = 0; g < places; g += kSize) {
            float psi[kSize];
            unsigned solo = 0;
            for (int j = 0; j < kSize; ++j) {
                psi[j] = g + j < angles ? phi[g + j] : 0.0f;
                if (!(magnitude(psi[j]) <= limits.direct)) {
                    solo |= 1u << j;
                    psi[j] = 0.0f;  // a stand-in that every pass takes
                }
            }
            table_group<L>(terms, limits, psi, &group);
            for (int k = 0; k < count; ++k) {
                const std::size_t row = static_cast<std::size_t>(first + k) * stride + g;
                __builtin_memcpy(&sine[row], &group.sine[k * kSize], sizeof(float) * kSize);
                __builtin_memcpy(&cosine[row], &group.cosine[k * kSize], sizeof(float) * kSize);
            }
            // Beyond the direct limit (infinite and NaN angles too), and only
            // there, a value may be NaN.
            for (unsigned rest = solo; rest != 0; rest &= rest - 1) {
                const int j = __builtin_ctz(rest);
                for (int k = 0; k < count; ++k) {
                    const std::size_t at = static_cast<std::size_t>(first + k) * stride + g + j;
                    detail::platform_sine_cosine(s_values[k] * phi[g + j], &sine[at], &cosine[at]);
                    if (first + k < finite_rows &&
                        !(std::isfinite(sine[at]) && std::isfinite(cosine[at]))) {
                        finite_rows = first + k;
                    }
                }
            }
        }
    }
    return finite_rows;
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_TABLE_H
