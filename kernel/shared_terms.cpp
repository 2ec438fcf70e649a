// Many series over one grid of angles: the sines and cosines of a block of
// angles once for every s, then each series' sums from them.
#include "shared_terms.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "fp_environment.h"
#include "shared_sums.h"

namespace sorvane::detail {

namespace {

// Four registers of four lanes: what every baseline CPU has (SSE2, Advanced
// SIMD) without running out of registers.
constexpr SharedSums kPortableSums = &shared_sums::sum_any_bundle<4, 4, 2>;

// The block's table fills five sixths of the first-level data cache, the
// rest left to the rows being written: the longer the stretch of each row
// that a block writes, the faster the rows go out to memory (Zen 5, 48 KiB:
// a 40 KiB table in place of 24 KiB wrote lmax 34 at 10^6 angles a sixth
// faster, with no change in the caches).  32 KiB where the system does not
// say.
int table_bytes() {
    static const int bytes = [] {
        long cache = 0;
#if defined(_SC_LEVEL1_DCACHE_SIZE)
        cache = sysconf(_SC_LEVEL1_DCACHE_SIZE);
#endif
        if (cache < 16 * 1024 || cache > 1024 * 1024) cache = 32 * 1024;
        return static_cast<int>(cache / 6 * 5);
    }();
    return bytes;
}
constexpr int kMaxBlockAngles = 512;

// A block writes a stretch of every row, more streams than the hardware
// prefetchers follow, and each write waited on its line being read in: the
// lines of the series kPrefetchAhead on are asked for before its turn (a
// tenth faster at lmax 34 and 10^5 angles).
constexpr std::int64_t kPrefetchAhead = 8;

void prefetch_for_writing(const float* row, int angles) {
    const char* bytes = reinterpret_cast<const char*>(row);
    for (std::size_t at = 0; at < static_cast<std::size_t>(angles) * sizeof(float); at += 64) {
        __builtin_prefetch(bytes + at, 1, 3);
    }
}

// How far ahead a series looks for others on its rows: far enough for the
// orders of one degree, in any order.
constexpr std::int64_t kBundleWindow = 64;

bool same_rows(const PairSeries& a, const PairSeries& b) {
    return a.odd_order == b.odd_order && a.all.count == b.all.count && a.all.row[0] == b.all.row[0];
}

void bundle_series(std::int64_t count, PairSeries* series) {
    for (std::int64_t k = 0; k < count; ++k) {
        PairSeries& lead = series[k];
        lead.bundle[0] = static_cast<std::int32_t>(k);
        if (lead.bundle_size == 0 || !lead.finite || lead.all.count == 0) continue;
        for (std::int64_t j = k + 1;
             j < count && j <= k + kBundleWindow && lead.bundle_size < kMaxBundle; ++j) {
            PairSeries& other = series[j];
            if (other.bundle_size == 1 && other.finite && same_rows(lead, other)) {
                lead.bundle[lead.bundle_size++] = static_cast<std::int32_t>(j);
                other.bundle_size = 0;
            }
        }
    }
}

int padded_angles(int angles) {
    return (angles + kSharedTermsGroup - 1) / kSharedTermsGroup * kSharedTermsGroup;
}

// The sines and cosines of s psi for the block's angles and s = 2 t, t <
// rows, as the per-angle evaluation gets them, one angle and term at a time;
// zeros in the padding.  Returns how many leading rows hold finite values
// only: a series within them can skip its zero coefficients.
int fill_table_portable(int rows, const float* phi, int angles, int padded, int stride, float* sine,
                        float* cosine) {
    int finite_rows = rows;
    for (int t = 0; t < rows; ++t) {
        const float s = static_cast<float>(2 * t);
        float* sine_row = sine + static_cast<std::size_t>(t) * static_cast<std::size_t>(stride);
        float* cosine_row = cosine + static_cast<std::size_t>(t) * static_cast<std::size_t>(stride);
        bool finite = true;
        for (int j = 0; j < angles; ++j) {
            platform_sine_cosine(s * phi[j], &sine_row[j], &cosine_row[j]);
            finite = finite && std::isfinite(sine_row[j]) && std::isfinite(cosine_row[j]);
        }
        for (int j = angles; j < padded; ++j) {
            sine_row[j] = 0.0f;
            cosine_row[j] = 0.0f;
        }
        if (!finite && finite_rows == rows) finite_rows = t;
    }
    return finite_rows;
}

}  // namespace

int pair_term_count(int l, int i) {
    const std::int64_t degree = l;
    const std::int64_t abs_i = i < 0 ? -static_cast<std::int64_t>(i) : i;
    const std::int64_t first_s = abs_i % 2 != 0 ? 2 : 0;
    if (abs_i > degree || degree < first_s) return 0;
    return static_cast<int>((degree - first_s) / 2 + 1);
}

int pair_table_rows(int l, int i) {
    const int terms = pair_term_count(l, i);
    const bool odd_order = (i % 2) != 0;
    return terms > 0 ? terms + (odd_order ? 1 : 0) : 0;
}

void fill_pair_series(const std::int32_t* pairs, std::int64_t count, float* floats,
                      std::int32_t* indices, PairSeries* series) {
    const DefaultFloatingPointState default_state;
    for (std::int64_t k = 0; k < count; ++k) {
        int l = pairs[2 * k];
        int i = pairs[2 * k + 1];
        const int terms = pair_term_count(l, i);
        const std::int64_t abs_i = i < 0 ? -static_cast<std::int64_t>(i) : i;
        const bool odd_order = abs_i % 2 != 0;
        const int first_s = odd_order ? 2 : 0;

        float* s_values = floats;
        float* coefficients = floats + terms;
        float* scaled = floats + 2 * terms;
        float* nonzero_coefficients = floats + 3 * terms;
        float* nonzero_scaled = floats + 4 * terms;
        std::int32_t* rows = indices;
        std::int32_t* nonzero_rows = indices + terms;
        floats += kFloatsPerTerm * terms;
        indices += kIndicesPerTerm * terms;

        bool finite = true;
        int nonzero = 0;
        for (int term = 0; term < terms; ++term) {
            int s = first_s + 2 * term;
            float coefficient;
            aplms_(&l, &i, &s, &coefficient);
            const float s_single = static_cast<float>(s);
            const float scaled_coefficient = s_single * coefficient;
            s_values[term] = s_single;
            coefficients[term] = coefficient;
            scaled[term] = scaled_coefficient;
            rows[term] = s / 2;
            finite = finite && std::isfinite(coefficient) && std::isfinite(scaled_coefficient);
            // An exactly zero coefficient changes neither sum where its sine
            // and cosine are finite (series.h); a NaN is not zero.
            if (coefficient != 0.0f || std::isnan(coefficient)) {
                nonzero_coefficients[nonzero] = coefficient;
                nonzero_scaled[nonzero] = scaled_coefficient;
                nonzero_rows[nonzero] = s / 2;
                ++nonzero;
            }
        }
        PairSeries& pair = series[k];
        pair.odd_order = odd_order;
        pair.finite = finite;
        pair.rows = terms > 0 ? rows[terms - 1] + 1 : 0;
        pair.all = {terms, rows, coefficients, scaled};
        pair.nonzero = {nonzero, nonzero_rows, nonzero_coefficients, nonzero_scaled};
        pair.reference = {terms,    odd_order,    finite, nonzero == terms,
                          s_values, coefficients, scaled};
        pair.bundle_size = 1;
    }
    bundle_series(count, series);
}

int shared_terms_block_angles(int rows) {
    const int bytes_per_angle = 2 * static_cast<int>(sizeof(float)) * (rows > 0 ? rows : 1);
    int angles = table_bytes() / bytes_per_angle / kSharedTermsGroup * kSharedTermsGroup;
    if (angles < kSharedTermsGroup) angles = kSharedTermsGroup;
    if (angles > kMaxBlockAngles) angles = kMaxBlockAngles;
    return angles;
}

std::size_t shared_terms_scratch_floats(int rows) {
    return 2 * static_cast<std::size_t>(rows > 0 ? rows : 1) *
           static_cast<std::size_t>(shared_terms_block_angles(rows));
}

// A fixed size: the system's own figure is no guide (glibc gives this Zen 5
// guest, 32 MiB of third-level cache, 384 MiB).
bool shared_terms_streams(std::size_t result_bytes) {
    return result_bytes >= (std::size_t{32} << 20);
}

namespace {

// Angles before the first block that starts on a 64-byte boundary of p's rows
// (there the streaming stores take whole lines); 0 where the rows do not all
// share one alignment.
int angles_to_line(const float* p, std::int64_t begin, std::int64_t row_stride) {
    constexpr std::uintptr_t kLineFloats = 64 / sizeof(float);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
    if (address % sizeof(float) != 0 || row_stride % static_cast<std::int64_t>(kLineFloats) != 0) {
        return 0;
    }
    const std::uintptr_t at =
        (address / sizeof(float) + static_cast<std::uintptr_t>(begin)) % kLineFloats;
    return static_cast<int>((kLineFloats - at) % kLineFloats);
}

}  // namespace

void evaluate_shared_terms(Path path, const PairSeries* series, std::int64_t count, int rows,
                           const float* phi, std::int64_t begin, std::int64_t end, float* scratch,
                           float* p, float* dp, std::int64_t row_stride, bool stream) {
    const DefaultFloatingPointState default_state;
    // The vector unit's table and sums where the path has one: the same values.
    const VectorKernels* kernels = path_kernels(path);
    const TableKernel fill_table =
        kernels != nullptr ? kernels->sine_cosine_table : &fill_table_portable;
    const SharedSums sums = kernels != nullptr ? kernels->shared_sums : kPortableSums;
    const int block_angles = shared_terms_block_angles(rows);
    float* sine = scratch;
    float* cosine = scratch + static_cast<std::size_t>(rows) * block_angles;
    // Streaming, a short first block brings the others to whole lines.
    const int lead = stream ? angles_to_line(p, begin, row_stride) : 0;
    for (std::int64_t start = begin; start < end;) {
        const int length = start == begin && lead > 0 ? lead : block_angles;
        const int angles = static_cast<int>(end - start < length ? end - start : length);
        const float* block_phi = phi + start;
        const int finite_rows =
            fill_table(rows, block_phi, angles, padded_angles(angles), block_angles, sine, cosine);
        for (std::int64_t k = 0; k < count; ++k) {
            const PairSeries& pair = series[k];
            // Lines asked for ahead would be read in only to be streamed out.
            if (!stream && k + kPrefetchAhead < count) {
                prefetch_for_writing(p + (k + kPrefetchAhead) * row_stride + start, angles);
                prefetch_for_writing(dp + (k + kPrefetchAhead) * row_stride + start, angles);
            }
            if (pair.bundle_size == 0) continue;  // summed with an earlier series
            float* p_block = p + k * row_stride + start;
            float* dp_block = dp + k * row_stride + start;
            if (pair.finite) {
                // With finite coefficients every NaN of a lane is one and the
                // same (the angle's, or the default NaN of an overflow), so
                // the products may take their operands in either order.  A
                // bundle takes every term, as the per-angle evaluation does;
                // a lone series skips its zero coefficients where it can.
                SumBundle bundle;
                bundle.count = pair.bundle_size;
                bundle.stream = stream;
                for (int q = 0; q < pair.bundle_size; ++q) {
                    const std::int64_t m = pair.bundle[q];
                    bundle.terms[q] = pair.bundle_size > 1 || pair.rows > finite_rows
                                          ? &series[m].all
                                          : &series[m].nonzero;
                    bundle.p[q] = p + m * row_stride + start;
                    bundle.dp[q] = dp + m * row_stride + start;
                }
                sums(pair.odd_order, bundle, sine, cosine, block_angles, angles);
                continue;
            }
            // Infinite or NaN coefficients: which NaN survives an operation
            // depends on the order of its operands, so these series take the
            // per-angle evaluation's own instructions.
            for (int j = 0; j < angles; ++j) {
                float value = 0.0f;
                float derivative = 0.0f;
                accumulate_terms(pair.reference, block_phi[j], &value, &derivative);
                p_block[j] = value;
                dp_block[j] = derivative;
            }
        }
        start += angles;
    }
#if defined(__x86_64__) || defined(__i386__)
    // Streaming stores are ordered by nothing else: done before the caller
    // (or the thread that joins this one) reads the rows.
    if (stream) _mm_sfence();
#endif
}

}  // namespace sorvane::detail
