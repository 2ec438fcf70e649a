// The sums of the shared-terms kernel over a block of the table, for the
// vector units and the portable path, each compiled with the flags of its
// instruction set.  Internal linkage: no unit's copy, compiled for wider
// instructions, can stand in for another's.
#ifndef SORVANE_SHARED_SUMS_H
#define SORVANE_SHARED_SUMS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(SORVANE_EMULATED_LANES) && \
    (defined(__AVX512F__) || defined(__AVX__) || defined(__SSE2__))
#include <immintrin.h>
#endif

#include "shared_terms.h"

namespace sorvane::detail {

// The same operations in every width: multiplications and additions round
// alike lane by lane, and the build contracts none of them.
namespace shared_sums {
namespace {

// kWidth single lanes, the width of one register of the instruction set
// that the including unit is compiled for.  Spelled out per width: GCC drops
// a vector_size that depends on a template parameter.
template <int kWidth>
struct LaneType;
template <>
struct LaneType<4> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct LaneType<8> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct LaneType<16> {
    typedef float type __attribute__((vector_size(64)));
};
template <int kWidth>
using Lanes = typename LaneType<kWidth>::type;

// The streaming (non-temporal) store of kWidth singles that this unit's
// flags give, if any; none in the tests' emulated builds, whose registers are
// SIMDe's.
template <int kWidth>
struct Streaming {
    static constexpr bool kAvailable = false;
};
#if !defined(SORVANE_EMULATED_LANES) && defined(__AVX512F__)
template <>
struct Streaming<16> {
    static constexpr bool kAvailable = true;
    using Register = __m512;
    static void store(float* p, Register x) { _mm512_stream_ps(p, x); }
};
#endif
#if !defined(SORVANE_EMULATED_LANES) && defined(__AVX__)
template <>
struct Streaming<8> {
    static constexpr bool kAvailable = true;
    using Register = __m256;
    static void store(float* p, Register x) { _mm256_stream_ps(p, x); }
};
#endif
#if !defined(SORVANE_EMULATED_LANES) && defined(__SSE2__)
template <>
struct Streaming<4> {
    static constexpr bool kAvailable = true;
    using Register = __m128;
    static void store(float* p, Register x) { _mm_stream_ps(p, x); }
};
#endif

// A group's kVectors registers stored at p: past the caches where `stream`
// asks, p starts a 64-byte line (the group then fills whole lines) and the
// unit has the stores.
template <int kWidth, int kVectors>
inline __attribute__((always_inline)) void store_group(float* p, const Lanes<kWidth>* lanes,
                                                       bool stream) {
    if constexpr (Streaming<kWidth>::kAvailable) {
        if (stream && reinterpret_cast<std::uintptr_t>(p) % 64 == 0) {
#pragma GCC unroll 16
            for (int h = 0; h < kVectors; ++h) {
                typename Streaming<kWidth>::Register x;
                std::memcpy(&x, &lanes[h], sizeof x);
                Streaming<kWidth>::store(p + h * kWidth, x);
            }
            return;
        }
    }
    std::memcpy(p, lanes, kVectors * sizeof(Lanes<kWidth>));
}

// The one place where a term joins the sums, as plmpsi_ adds it: the sum
// first, the product second.
template <typename T>
inline __attribute__((always_inline)) void add_product(T* sum, const T& product) {
    *sum = *sum + product;
}
template <typename T>
inline __attribute__((always_inline)) void subtract_product(T* sum, const T& product) {
    *sum = *sum - product;
}

// One term for one lane or many: the operands of each product in plmpsi_'s
// order.
template <bool kOddOrder, typename T>
inline __attribute__((always_inline)) void add_term(const T& sine, const T& cosine,
                                                    float coefficient, float scaled, T* value,
                                                    T* derivative) {
    if (kOddOrder) {
        add_product(value, sine * coefficient);
        add_product(derivative, scaled * cosine);
    } else {
        add_product(value, cosine * coefficient);
        subtract_product(derivative, scaled * sine);
    }
}

// The terms of kPairs series on the same rows of the table at the block's
// angles, kVectors registers of kWidth lanes at a time: each row's sines and
// cosines are loaded once for every series of the bundle, and each
// accumulator has several sums, so that consecutive terms do not wait on one
// addition's latency.  Lanes past `angles` are computed from the table's
// padding and never stored.
template <int kWidth, int kVectors, int kPairs, bool kOddOrder>
inline __attribute__((always_inline)) void sum_bundle(const SumBundle& bundle, const float* sine,
                                                      const float* cosine, int stride, int angles) {
    constexpr int kGroup = kWidth * kVectors;
    static_assert(kSharedTermsGroup % kGroup == 0, "groups fill the table's padding");
    static_assert(sizeof(Lanes<kWidth>) == kWidth * sizeof(float), "one lane per single");
    const TermList& rows = *bundle.terms[0];
    for (int start = 0; start < angles; start += kGroup) {
        Lanes<kWidth> value[kPairs][kVectors] = {};
        Lanes<kWidth> derivative[kPairs][kVectors] = {};
        for (int k = 0; k < rows.count; ++k) {
            const std::size_t offset =
                static_cast<std::size_t>(rows.row[k]) * static_cast<std::size_t>(stride) +
                static_cast<std::size_t>(start);
            // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 16
            for (int h = 0; h < kVectors; ++h) {
                Lanes<kWidth> sine_lanes;
                Lanes<kWidth> cosine_lanes;
                std::memcpy(&sine_lanes, sine + offset + h * kWidth, sizeof sine_lanes);
                std::memcpy(&cosine_lanes, cosine + offset + h * kWidth, sizeof cosine_lanes);
#pragma GCC unroll 16
                for (int q = 0; q < kPairs; ++q) {
                    add_term<kOddOrder>(sine_lanes, cosine_lanes, bundle.terms[q]->coefficient[k],
                                        bundle.terms[q]->scaled[k], &value[q][h],
                                        &derivative[q][h]);
                }
            }
        }
#pragma GCC unroll 16
        for (int q = 0; q < kPairs; ++q) {
            float* p = bundle.p[q] + start;
            float* dp = bundle.dp[q] + start;
            // Whole groups as vector stores; only the last may be partial.
            if (angles - start >= kGroup) {
                store_group<kWidth, kVectors>(p, value[q], bundle.stream);
                store_group<kWidth, kVectors>(dp, derivative[q], bundle.stream);
            } else {
                const std::size_t bytes = static_cast<std::size_t>(angles - start) * sizeof(float);
                std::memcpy(p, value[q], bytes);
                std::memcpy(dp, derivative[q], bytes);
            }
        }
    }
}

template <int kWidth, int kVectors, int kPairs>
inline __attribute__((always_inline)) void sum_bundle_any_order(bool odd_order,
                                                                const SumBundle& bundle,
                                                                const float* sine,
                                                                const float* cosine, int stride,
                                                                int angles) {
    if (odd_order) {
        sum_bundle<kWidth, kVectors, kPairs, true>(bundle, sine, cosine, stride, angles);
    } else {
        sum_bundle<kWidth, kVectors, kPairs, false>(bundle, sine, cosine, stride, angles);
    }
}

// The sums of a unit (VectorKernels::shared_sums) or of the portable path:
// a lone series with kVectorsAlone registers a row, a bundle of two with
// kVectorsTwo, what the instruction set's registers hold beside the sums.
template <int kWidth, int kVectorsAlone, int kVectorsTwo>
void sum_any_bundle(bool odd_order, const SumBundle& bundle, const float* sine, const float* cosine,
                    int stride, int angles) {
    static_assert(kMaxBundle == 2, "a case for every size of bundle");
    if (bundle.count == 1) {
        sum_bundle_any_order<kWidth, kVectorsAlone, 1>(odd_order, bundle, sine, cosine, stride,
                                                       angles);
    } else {
        sum_bundle_any_order<kWidth, kVectorsTwo, 2>(odd_order, bundle, sine, cosine, stride,
                                                     angles);
    }
}

}  // namespace
}  // namespace shared_sums
}  // namespace sorvane::detail

#endif  // SORVANE_SHARED_SUMS_H
