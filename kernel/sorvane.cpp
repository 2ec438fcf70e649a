#include <cmath>
#include <cstdint>

#include "fp_environment.h"
#include "kernel.h"

namespace {

using sorvane::detail::kRadiansPerDegree;
using sorvane::detail::SeriesTerms;

// Coefficients are computed once per call, a block of terms at a time, so that
// they fit a fixed buffer for every degree; each angle still accumulates its
// terms in increasing s across blocks.
constexpr int kBlockTerms = 128;

// A block of terms; `nonzero` holds those with A != 0 (NaN included).  An
// exactly zero coefficient changes neither accumulator, as long as its sine
// and cosine are finite: the accumulators start at +0 and can never become
// -0, and adding a zero of either sign leaves them as they are.
struct TermBlock {
    float s[kBlockTerms];
    float coefficient[kBlockTerms];
    float scaled[kBlockTerms];
    float nonzero_s[kBlockTerms];
    float nonzero_coefficient[kBlockTerms];
    float nonzero_scaled[kBlockTerms];
    SeriesTerms all;
    SeriesTerms nonzero;
};

// The block of count terms from first_s on.
void fill_block(int l, int i, bool odd_order, std::int64_t first_s, int count, TermBlock* block) {
    int nonzero = 0;
    for (int k = 0; k < count; ++k) {
        const int s = static_cast<int>(first_s + 2 * static_cast<std::int64_t>(k));
        float coefficient;
        aplms_(&l, &i, &s, &coefficient);
        const float s_single = static_cast<float>(s);
        const float scaled = s_single * coefficient;
        block->s[k] = s_single;
        block->coefficient[k] = coefficient;
        block->scaled[k] = scaled;
        if (coefficient != 0.0f || std::isnan(coefficient)) {
            block->nonzero_s[nonzero] = s_single;
            block->nonzero_coefficient[nonzero] = coefficient;
            block->nonzero_scaled[nonzero] = scaled;
            ++nonzero;
        }
    }
    block->all = {count, odd_order, block->s, block->coefficient, block->scaled};
    block->nonzero = {nonzero, odd_order, block->nonzero_s, block->nonzero_coefficient,
                      block->nonzero_scaled};
}

// The terms of recent calls whose series fits one block, so that many calls
// for few angles each do not recompute them.  They depend only on (l, i) and
// on the table's state.  Unguarded: every caller holds the interpreter's
// global lock.
struct CachedSeries {
    bool valid = false;
    int l = 0;
    int i = 0;
    unsigned table_generation = 0;
    TermBlock block;
};
constexpr int kCacheSlots = 16;
CachedSeries series_cache[kCacheSlots];

const TermBlock& whole_series(int l, int i, bool odd_order, std::int64_t first_s, int count) {
    const unsigned hash = static_cast<unsigned>(l) * 2654435761u ^ static_cast<unsigned>(i);
    CachedSeries& slot = series_cache[(hash >> 7) % kCacheSlots];
    const unsigned generation = sorvane::detail::qlmn_table_generation;
    if (!(slot.valid && slot.l == l && slot.i == i && slot.table_generation == generation)) {
        fill_block(l, i, odd_order, first_s, count, &slot.block);
        slot.valid = true;
        slot.l = l;
        slot.i = i;
        slot.table_generation = generation;
    }
    return slot.block;
}

enum class Path { kPortable, kAvx2, kAvx512 };

template <Path kPath>
void evaluate_batch(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
    for (int k = 0; k < nphi; ++k) {
        pcrs[k] = 0.0f;
        dpdps[k] = 0.0f;
    }
    const std::int64_t degree = l;
    const std::int64_t abs_i = i < 0 ? -static_cast<std::int64_t>(i) : i;
    if (abs_i > degree) {
        return;  // no such function: zeros, as plmpsi_ gives
    }
    const bool odd_order = abs_i % 2 != 0;
    const std::int64_t first_s = odd_order ? 2 : 0;
    if (degree < first_s) {
        return;
    }
    const std::int64_t term_count = (degree - first_s) / 2 + 1;
    const std::int64_t last_s = first_s + 2 * (term_count - 1);

    // Angles this small keep every s * psi within 2^25 degrees: finite sines
    // and cosines, inside the vector reduction range (2^25 degrees is below
    // 2^20 radians).  Others (huge, infinite, NaN) take every term, zero or
    // not, on the scalar path.
    const float largest_s = static_cast<float>(last_s > 0 ? last_s : 1);
    const float moderate_limit = 0x1p25f / largest_s;
    auto moderate = [moderate_limit](float psi) { return std::fabs(psi) <= moderate_limit; };
    // Angles this small keep every s psi within 2^10 radians, where sines
    // and cosines may come from the rotation by 2 psi.
    const float rotation_limit = 0x1p10f / (kRadiansPerDegree * largest_s);

    TermBlock local_block;
    for (std::int64_t start = 0; start < term_count; start += kBlockTerms) {
        const int count = static_cast<int>(
            term_count - start < kBlockTerms ? term_count - start : kBlockTerms);
        const std::int64_t block_first_s = first_s + 2 * start;
        if (term_count > kBlockTerms) {
            fill_block(l, i, odd_order, block_first_s, count, &local_block);
        }
        const TermBlock& block = term_count > kBlockTerms
                                     ? local_block
                                     : whole_series(l, i, odd_order, block_first_s, count);
        int k = 0;
        if (kPath != Path::kPortable) {
            // Eight angles at a time, the last few padded.
            auto evaluate_group = [&](const float* psi, float* p, float* dp) {
                bool all_moderate = true;
                bool all_rotation = true;
                for (int lane = 0; lane < 8; ++lane) {
                    all_moderate = all_moderate && moderate(psi[lane]);
                    all_rotation = all_rotation && std::fabs(psi[lane]) <= rotation_limit;
                }
                if (all_rotation) {
                    // Zero terms cost nothing here, but the rotation needs
                    // consecutive s: skip the block only when all are zero.
                    if (block.nonzero.count != 0) {
                        if (kPath == Path::kAvx512) {
                            sorvane::detail::accumulate_rotation_avx512(block.all, psi, p, dp);
                        } else {
                            sorvane::detail::accumulate_rotation_avx2(block.all, psi, p, dp);
                        }
                    }
                } else if (all_moderate) {
                    sorvane::detail::accumulate_terms_avx2(block.nonzero, psi, p, dp);
                } else {
                    for (int lane = 0; lane < 8; ++lane) {
                        const SeriesTerms& terms = moderate(psi[lane]) ? block.nonzero : block.all;
                        sorvane::detail::accumulate_terms(terms, psi[lane], &p[lane], &dp[lane]);
                    }
                }
            };
            for (; k + 8 <= nphi; k += 8) {
                evaluate_group(&phi[k], &pcrs[k], &dpdps[k]);
            }
            // A padded group costs about as much as four angles on their own.
            const int rest = nphi - k;
            if (rest >= 4) {
                // Padding repeats an angle of the group: it then takes the
                // same path and costs no recomputation of its own.
                float psi[8];
                float p[8] = {};
                float dp[8] = {};
                for (int lane = 0; lane < 8; ++lane) {
                    psi[lane] = phi[k];
                }
                for (int lane = 0; lane < rest; ++lane) {
                    psi[lane] = phi[k + lane];
                    p[lane] = pcrs[k + lane];
                    dp[lane] = dpdps[k + lane];
                }
                evaluate_group(psi, p, dp);
                for (int lane = 0; lane < rest; ++lane) {
                    pcrs[k + lane] = p[lane];
                    dpdps[k + lane] = dp[lane];
                }
                k = nphi;
            }
        }
        for (; k < nphi; ++k) {
            if (kPath != Path::kPortable && std::fabs(phi[k]) <= rotation_limit) {
                if (block.nonzero.count != 0) {
                    sorvane::detail::accumulate_rotation_one(block.all, phi[k], &pcrs[k],
                                                             &dpdps[k]);
                }
                continue;
            }
            const SeriesTerms& terms = moderate(phi[k]) ? block.nonzero : block.all;
            sorvane::detail::accumulate_terms(terms, phi[k], &pcrs[k], &dpdps[k]);
        }
    }
}

}  // namespace

namespace sorvane::detail {

void pyplmpsi_portable(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
    evaluate_batch<Path::kPortable>(l, i, nphi, phi, pcrs, dpdps);
}

void pyplmpsi_vector(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
    evaluate_batch<Path::kAvx2>(l, i, nphi, phi, pcrs, dpdps);
}

void pyplmpsi_avx512(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
    evaluate_batch<Path::kAvx512>(l, i, nphi, phi, pcrs, dpdps);
}

}  // namespace sorvane::detail

extern "C" void pyqlmninit_() {
    const sorvane::detail::DefaultFloatingPointState default_state;
    qlmninit_();
}

// Bit for bit what plmpsi_ gives for each angle, computed faster: the
// coefficients once per call, and eight angles at a time where the CPU has
// AVX2 and FMA (the rotation in 512-bit registers where it has AVX-512).
extern "C" void pyplmpsi_(const int* l, const int* i, const int* nphi, const float* phi,
                          float* pcrs, float* dpdps) {
    if (*nphi <= 0) {
        return;
    }
    const sorvane::detail::DefaultFloatingPointState default_state;
    if (sorvane::detail::avx512_available()) {
        sorvane::detail::pyplmpsi_avx512(*l, *i, *nphi, phi, pcrs, dpdps);
    } else if (sorvane::detail::vector_path_available()) {
        sorvane::detail::pyplmpsi_vector(*l, *i, *nphi, phi, pcrs, dpdps);
    } else {
        sorvane::detail::pyplmpsi_portable(*l, *i, *nphi, phi, pcrs, dpdps);
    }
}
