// The batch over an array of angles: coefficients a block of terms at a time,
// each block added to every angle by a block kernel; and the scalar
// evaluation that every kernel falls back on.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "fp_environment.h"
#include "operand_order.h"
#include "series.h"

namespace sorvane::detail {

namespace {

// Angles per slice of a one-block batch: its angles and sums, 12 KiB, stay in
// the first-level cache beside the kernel's own storage.  A multiple of every
// kernel's group.
constexpr int kSliceAngles = 1024;

// The angles of the slice from start on, at most kSliceAngles.
int slice_length(std::int64_t nphi, std::int64_t start) {
    return static_cast<int>(nphi - start < kSliceAngles ? nphi - start : kSliceAngles);
}

// The next slice's angles and sums asked for while this one is evaluated:
// after other work has filled the caches, their first reads and the sums'
// first writes waited on memory (at l = 2, about a fifth of a call).
void prefetch_slice(int count, const float* phi, float* pcrs, float* dpdps) {
    constexpr int kLine = 64 / sizeof(float);
    for (int k = 0; k < count; k += kLine) {
        __builtin_prefetch(&phi[k], 0);
        __builtin_prefetch(&pcrs[k], 1);
        __builtin_prefetch(&dpdps[k], 1);
    }
}

// Sums start at +0, which no term turns into -0.
void zero_sums(int count, float* pcrs, float* dpdps) {
    for (int k = 0; k < count; ++k) {
        pcrs[k] = 0.0f;
        dpdps[k] = 0.0f;
    }
}

// The coefficients of count terms from first_s on; false, some of them
// unwritten, where the meter's hook asked to stop.
bool compute_coefficients(int l, int i, std::int64_t first_s, int count, WorkMeter* meter,
                          float* coefficients) {
    for (int k = 0; k < count; ++k) {
        const int s = static_cast<int>(first_s + 2 * static_cast<std::int64_t>(k));
        if (!aplms(l, i, s, meter, &coefficients[k])) return false;
    }
    return true;
}

// The block of count terms from first_s on with the given coefficients.
void fill_block(bool odd_order, std::int64_t first_s, int count, const float* coefficients,
                TermBlock* block) {
    int nonzero = 0;
    bool finite = true;
    for (int k = 0; k < count; ++k) {
        const int s = static_cast<int>(first_s + 2 * static_cast<std::int64_t>(k));
        const float coefficient = coefficients[k];
        const float s_single = static_cast<float>(s);
        const float scaled = ordered_mul(s_single, coefficient);
        block->s[k] = s_single;
        block->coefficient[k] = coefficient;
        block->scaled[k] = scaled;
        finite = finite && std::isfinite(coefficient) && std::isfinite(scaled);
        if (coefficient != 0.0f || std::isnan(coefficient)) {
            block->nonzero_s[nonzero] = s_single;
            block->nonzero_coefficient[nonzero] = coefficient;
            block->nonzero_scaled[nonzero] = scaled;
            ++nonzero;
        }
    }
    block->all = {count,    odd_order,          finite,       nonzero == count,
                  block->s, block->coefficient, block->scaled};
    block->nonzero = {nonzero,
                      odd_order,
                      finite,
                      true,
                      block->nonzero_s,
                      block->nonzero_coefficient,
                      block->nonzero_scaled};
}

// The coefficients from one whole table, which qlmninit_ cannot rewrite
// meanwhile; *generation receives that table's generation.  Only degrees up
// to the table's read it, and their work stays far below what the meter asks
// after: they are computed unmetered under the lock, so that no caller's code
// (which may fill the table itself) runs while it is held.
bool coefficients_from_one_table(int l, int i, std::int64_t first_s, int count, WorkMeter* meter,
                                 float* coefficients, unsigned* generation) {
    if (l > kTableMaxDegree) {
        *generation = qlmn_table_generation.load(std::memory_order_acquire);
        return compute_coefficients(l, i, first_s, count, meter, coefficients);
    }
    const std::shared_lock<TableLock> table(qlmn_table_mutex);
    *generation = qlmn_table_generation.load(std::memory_order_relaxed);
    WorkMeter unmetered;
    return compute_coefficients(l, i, first_s, count, &unmetered, coefficients);
}

// The terms of recent calls whose series fits one block, so that many calls
// for few angles each do not recompute them.  They depend only on (l, i) and
// on the table's generation.  Calls in any number of threads share a slot:
// `users` counts the calls reading its block, or is -1 while one call fills
// it; key and block change only while no call reads them.
struct alignas(64) CachedSeries {
    std::atomic<int> users{0};
    bool valid = false;
    int l = 0;
    int i = 0;
    unsigned table_generation = 0;
    TermBlock block;
};
constexpr int kCacheSlots = 16;
CachedSeries series_cache[kCacheSlots];

// A block that a call reads, released with it: a slot's, or the call's own.
class SeriesInUse {
public:
    SeriesInUse() = default;
    SeriesInUse(const SeriesInUse&) = delete;
    SeriesInUse& operator=(const SeriesInUse&) = delete;
    ~SeriesInUse() {
        if (slot_ != nullptr) slot_->users.fetch_sub(1, std::memory_order_release);
    }
    void read_slot(CachedSeries* slot) {
        slot_ = slot;
        block_ = &slot->block;
    }
    void read_own(const TermBlock* own) { block_ = own; }
    const TermBlock* block() const { return block_; }

private:
    CachedSeries* slot_ = nullptr;
    const TermBlock* block_ = nullptr;
};

// The series of one block from the cache; where its slot is busy with another
// call's series, filled into `own` instead.  False, with nothing written to a
// slot, where the meter's hook asked to stop.
bool whole_series(int l, int i, bool odd_order, std::int64_t first_s, int count, WorkMeter* meter,
                  TermBlock* own, SeriesInUse* in_use) {
    // Both indices spread over the slots' bits: orders of one degree, which
    // threads often evaluate side by side, take different slots.
    const unsigned hash =
        static_cast<unsigned>(l) * 2654435761u ^ static_cast<unsigned>(i) * 2246822519u;
    CachedSeries& slot = series_cache[(hash >> 16) % kCacheSlots];
    const unsigned generation = qlmn_table_generation.load(std::memory_order_acquire);
    int users = slot.users.load(std::memory_order_relaxed);
    while (users >= 0 &&
           !slot.users.compare_exchange_weak(users, users + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
    }
    if (users >= 0) {
        if (slot.valid && slot.l == l && slot.i == i && slot.table_generation == generation) {
            in_use->read_slot(&slot);
            return true;
        }
        slot.users.fetch_sub(1, std::memory_order_release);
    }
    // Every coefficient is known before a slot is claimed: the meter's hook
    // runs the caller's code, which may stop the call or evaluate series
    // itself, this one's slot among them.
    float coefficients[kBlockTerms];
    unsigned table_generation;
    if (!coefficients_from_one_table(l, i, first_s, count, meter, coefficients,
                                     &table_generation)) {
        return false;
    }
    int idle = 0;
    if (slot.users.compare_exchange_strong(idle, -1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        fill_block(odd_order, first_s, count, coefficients, &slot.block);
        slot.table_generation = table_generation;
        slot.valid = true;
        slot.l = l;
        slot.i = i;
        slot.users.store(1, std::memory_order_release);  // this call reads it
        in_use->read_slot(&slot);
        return true;
    }
    fill_block(odd_order, first_s, count, coefficients, own);
    in_use->read_own(own);
    return true;
}

}  // namespace

void platform_sine_cosine(float x, float* sine, float* cosine) {
    // A zero angle needs no call: sin of a zero is that zero.
    const float radians = kRadiansPerDegree * x;
    if (x == 0.0f) {
        *sine = radians;
        *cosine = 1.0f;
        return;
    }
    *sine = static_cast<float>(std::sin(static_cast<double>(radians)));
    *cosine = static_cast<float>(std::cos(static_cast<double>(radians)));
}

namespace {

QuarterTurns computed_quarter_turns() {
    const DefaultFloatingPointState default_state;
    QuarterTurns turns;
    for (int n = -kQuarterTurns; n <= kQuarterTurns; ++n) {
        platform_sine_cosine(90.0f * static_cast<float>(n), &turns.sine[n + kQuarterTurns],
                             &turns.cosine[n + kQuarterTurns]);
    }
    return turns;
}

}  // namespace

const QuarterTurns& quarter_turns() {
    static const QuarterTurns turns = computed_quarter_turns();
    return turns;
}

const float* half_degree_values(int count) {
    // Static: the kernel allocates nothing, and pages that no grid reaches
    // are never touched.
    static float values[2 * kHalfDegrees];
    static std::atomic<int> filled{0};
    static std::mutex filling;
    if (filled.load(std::memory_order_acquire) < count) {
        const std::lock_guard<std::mutex> lock(filling);
        const int from = filled.load(std::memory_order_relaxed);
        if (from < count) {
            // A few thousand more at a time: each grid that reaches further
            // pays once.
            constexpr int kStep = 4096;
            const int to =
                count > kHalfDegrees - kStep ? kHalfDegrees : (count / kStep + 1) * kStep;
            const DefaultFloatingPointState default_state;
            for (int m = from; m < to; ++m) {
                platform_sine_cosine(0.5f * static_cast<float>(m), &values[2 * m],
                                     &values[2 * m + 1]);
            }
            filled.store(to, std::memory_order_release);
        }
    }
    return values;
}

void accumulate_terms(const SeriesTerms& terms, float psi, float* p, float* dp) {
    float value = *p;
    float derivative = *dp;
    if (terms.finite && !(std::fabs(psi) <= 0x1.fffffep127f)) {
        // An infinite or NaN angle makes every argument but the first the
        // same value: its sine and cosine are computed once.  The operands
        // in add_series_term's order, as everywhere.
        float sine = 0.0f;
        float cosine = 0.0f;
        for (int k = 0; k < terms.count; ++k) {
            const float x = terms.s[k] * psi;
            if (k < 2) platform_sine_cosine(x, &sine, &cosine);
            if (terms.odd_order) {
                value = ordered_add(value, ordered_mul(sine, terms.coefficient[k]));
                derivative = ordered_add(derivative, ordered_mul(terms.scaled[k], cosine));
            } else {
                value = ordered_add(value, ordered_mul(cosine, terms.coefficient[k]));
                derivative = ordered_sub(derivative, ordered_mul(terms.scaled[k], sine));
            }
        }
        *p = value;
        *dp = derivative;
        return;
    }
    for (int k = 0; k < terms.count; ++k) {
        add_series_term(terms.odd_order, terms.s[k], terms.coefficient[k], psi, &value,
                        &derivative);
    }
    *p = value;
    *dp = derivative;
}

BlockLimits block_limits(float largest_s) {
    const float s = largest_s > 0.0f ? largest_s : 1.0f;
    if (s > 0x1p25f) return {0x1p25f / s, -1.0f, -1.0f};
    return {0x1p25f / s, 0x1p10f / (kRadiansPerDegree * s), 0x1p9f / (kRadiansPerDegree * s)};
}

void accumulate_block_portable(const TermBlock& block, int nphi, const float* phi, float* pcrs,
                               float* dpdps, SoloMemo*) {
    // Within the direct limit every sine and cosine is finite and zero terms
    // can be skipped.
    const float moderate_limit = block_limits(block.all.s[block.all.count - 1]).direct;
    for (int k = 0; k < nphi; ++k) {
        const SeriesTerms& terms = std::fabs(phi[k]) <= moderate_limit ? block.nonzero : block.all;
        accumulate_terms(terms, phi[k], &pcrs[k], &dpdps[k]);
    }
}

bool evaluate_batch(BlockKernel kernel, int l, int i, int nphi, const float* phi, float* pcrs,
                    float* dpdps, const StopHook* hook) {
    WorkMeter meter(hook);
    const std::int64_t degree = l;
    const std::int64_t abs_i = i < 0 ? -static_cast<std::int64_t>(i) : i;
    const bool odd_order = abs_i % 2 != 0;
    const std::int64_t first_s = odd_order ? 2 : 0;
    // |i| > l: no such function; zeros, as plmpsi_ gives.  So too for a
    // series without terms.
    const std::int64_t term_count =
        abs_i > degree || degree < first_s ? 0 : (degree - first_s) / 2 + 1;
    TermBlock block;
    if (term_count <= kBlockTerms) {
        // One block: the angles in slices that stay in cache, each zeroed
        // just before the kernel adds to it, rather than a pass over all of
        // them first.
        SeriesInUse series;
        if (term_count > 0 && !whole_series(l, i, odd_order, first_s, static_cast<int>(term_count),
                                            &meter, &block, &series)) {
            return false;
        }
        const TermBlock* const terms = series.block();
        SoloMemo memo;
        // 64-bit: the last slice's start plus a slice may pass INT_MAX.
        for (std::int64_t start = 0; start < nphi; start += kSliceAngles) {
            const int count = slice_length(nphi, start);
            const std::int64_t next = start + count;
            if (next < nphi) {
                prefetch_slice(slice_length(nphi, next), &phi[next], &pcrs[next], &dpdps[next]);
            }
            zero_sums(count, &pcrs[start], &dpdps[start]);
            if (terms != nullptr) {
                kernel(*terms, count, &phi[start], &pcrs[start], &dpdps[start], &memo);
            }
        }
        return true;
    }
    // Series of more blocks than one have degrees beyond the table's: none
    // of their coefficients comes from it, and no lock is needed.
    static_assert(2 * kBlockTerms > kTableMaxDegree, "the table's series fit one block");
    zero_sums(nphi, pcrs, dpdps);
    float coefficients[kBlockTerms];
    for (std::int64_t start = 0; start < term_count; start += kBlockTerms) {
        const int count =
            static_cast<int>(term_count - start < kBlockTerms ? term_count - start : kBlockTerms);
        if (!compute_coefficients(l, i, first_s + 2 * start, count, &meter, coefficients)) {
            return false;
        }
        fill_block(odd_order, first_s + 2 * start, count, coefficients, &block);
        SoloMemo memo;  // of this block's terms only
        kernel(block, nphi, phi, pcrs, dpdps, &memo);
    }
    return true;
}

}  // namespace sorvane::detail
