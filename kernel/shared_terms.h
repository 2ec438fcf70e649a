// Many series (l, i) over one grid of angles, sharing the sines and cosines
// of the terms: for a block of angles, those of every s up to the largest
// degree are computed once into the caller's scratch, then every series sums
// its terms from them.  Bit for bit what plmpsi_ gives for each series and
// angle.  Nothing here allocates; the caller owns every buffer.
#ifndef SORVANE_SHARED_TERMS_H
#define SORVANE_SHARED_TERMS_H

#include <cstddef>
#include <cstdint>

#include "dispatch.h"
#include "series.h"

namespace sorvane::detail {

// The largest degree taken: 513 terms per series, so that the coefficient
// work of a series stays bounded (its cost grows as l^2).
constexpr int kSharedTermsMaxDegree = 1024;

// Terms of one series in increasing s; row[k] = s/2 is the row of their
// sines and cosines in the block table.
struct TermList {
    int count = 0;
    const std::int32_t* row = nullptr;
    const float* coefficient = nullptr;  // A(l, i, s)
    const float* scaled = nullptr;       // s * A(l, i, s), as single
};

// Up to kMaxBundle series whose terms sit on the same rows of the table,
// summed together: each row is loaded once for all of them.
constexpr int kMaxBundle = 2;
struct SumBundle {
    int count = 0;
    const TermList* terms[kMaxBundle] = {};
    float* p[kMaxBundle] = {};
    float* dp[kMaxBundle] = {};
    // Whole groups that start on a 64-byte boundary go past the caches
    // (non-temporal stores), where the instruction set has them.
    bool stream = false;
};

// One series, its coefficients computed once per call.  `nonzero` keeps the
// terms with A != 0 (NaN included); `reference` is every term as
// accumulate_terms takes them, for coefficients that are not all finite.
struct PairSeries {
    bool odd_order = false;
    bool finite = false;  // every coefficient and scaled one
    int rows = 0;         // table rows the series reads: the largest s/2 + 1
    TermList all;
    TermList nonzero;
    SeriesTerms reference;
    // The series summed with this one, itself first (their every term, on
    // the same rows); 0 where this one is summed with an earlier one.
    int bundle_size = 1;
    std::int32_t bundle[kMaxBundle] = {};
};

// Storage that one series takes, per term.
constexpr int kFloatsPerTerm = 5;
constexpr int kIndicesPerTerm = 2;

// Terms of the series (l, i): 0 where plmpsi_ adds none (l < 0, |i| > l, or
// an odd order of degree below 2).  l <= kSharedTermsMaxDegree.
int pair_term_count(int l, int i);

// Rows of the block table that the series (l, i) reads: its largest s/2 + 1,
// 0 without terms.
int pair_table_rows(int l, int i);

// The series of every (l, i) = (pairs[2k], pairs[2k + 1]), k < count, into
// series[k]; floats and indices hold kFloatsPerTerm and kIndicesPerTerm
// entries per term of every series, in order; series with finite
// coefficients on the same rows are bundled.  In the default floating-point
// state, as pyplmpsi_ computes its coefficients.
void fill_pair_series(const std::int32_t* pairs, std::int64_t count, float* floats,
                      std::int32_t* indices, PairSeries* series);

// Angles per block for a table of `rows` rows (the largest rows of the
// series), a multiple of kSharedTermsGroup, and the floats of scratch that a
// block takes (one scratch per thread, aligned to 64 bytes).
constexpr int kSharedTermsGroup = 32;
int shared_terms_block_angles(int rows);
std::size_t shared_terms_scratch_floats(int rows);

// Rows k < count of p and dp (at p + k * row_stride, dp + k * row_stride) at
// the angles phi[begin .. end), block by block: each block's sines and
// cosines first, then every series; each row's block written once.  `path`
// picks the instruction set of the sums (the results do not depend on it).
// With `stream`, the rows are written past the caches where they can be, for
// results far larger than the caches (shared_terms_streams).
void evaluate_shared_terms(Path path, const PairSeries* series, std::int64_t count, int rows,
                           const float* phi, std::int64_t begin, std::int64_t end, float* scratch,
                           float* p, float* dp, std::int64_t row_stride, bool stream = false);

// Whether results of this many bytes are better written past the caches:
// 32 MiB, a large last-level cache, or more, which leave the caches anyway.
bool shared_terms_streams(std::size_t result_bytes);

}  // namespace sorvane::detail

#endif  // SORVANE_SHARED_TERMS_H
