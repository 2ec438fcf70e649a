// The shared-terms kernel against the plain per-angle evaluation, bit for
// bit, for a set of pairs over one grid of angles on every path.
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "batches.h"
#include "check.h"
#include "dispatch.h"
#include "kernel.h"
#include "shared_terms.h"

TEST_CASE("shared terms equal the per-angle evaluation for every pair, on every path") {
    batches::fill_table_once();
    using namespace sorvane::detail;
    std::mt19937_64 random(20270102);

    // Odd degrees, negative orders, |i| > l, degrees past the table, repeats,
    // coefficients that overflow to infinity (110 on) and NaN (517 on), and
    // 32-bit extremes without terms.
    std::vector<std::int32_t> pairs;
    for (int k = 0; k < 60; ++k) {
        const int l = static_cast<int>(random() % 80) - 3;
        const int span = (l > 0 ? l : 0) + 2;
        pairs.push_back(l);
        pairs.push_back(static_cast<int>(random() % (2 * span + 1)) - span);
    }
    for (std::int32_t extra :
         {0, 0, 20, -7, 20, -7, 110, 0, 127, -2, 517, 1, 34, INT_MIN, INT_MIN, 0, 40, 39}) {
        pairs.push_back(extra);
    }
    const std::int64_t count = static_cast<std::int64_t>(pairs.size() / 2);

    // More angles than one block holds, of every kind.
    std::vector<float> phi;
    for (int k = 0; k < 300; ++k) phi.push_back(batches::random_angle(random, false));
    const std::int64_t nphi = static_cast<std::int64_t>(phi.size());

    std::vector<float> expected_p(static_cast<std::size_t>(count * nphi));
    std::vector<float> expected_dp(expected_p.size());
    std::size_t terms = 0;
    int rows = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const int l = pairs[2 * k];
        const int i = pairs[2 * k + 1];
        terms += static_cast<std::size_t>(pair_term_count(l, i));
        rows = pair_table_rows(l, i) > rows ? pair_table_rows(l, i) : rows;
        for (std::int64_t j = 0; j < nphi; ++j) {
            plmpsi_(&l, &i, &phi[j], &expected_p[k * nphi + j], &expected_dp[k * nphi + j]);
        }
    }

    std::vector<float> floats(terms * kFloatsPerTerm);
    std::vector<std::int32_t> indices(terms * kIndicesPerTerm);
    std::vector<PairSeries> series(static_cast<std::size_t>(count));
    fill_pair_series(pairs.data(), count, floats.data(), indices.data(), series.data());
    std::vector<float> scratch(shared_terms_scratch_floats(rows));

    // Rows of the caller's arrays as the module lays them out (stride nphi)
    // and padded to whole 64-byte lines, starting on a line or 16 bytes past
    // one (as NumPy's large arrays do), each written in place or streamed
    // past the caches; the padding must stay as it was.
    struct Layout {
        std::int64_t stride;
        std::size_t shift;  // floats past a 64-byte boundary
        bool stream;
    };
    const std::int64_t padded = (nphi + 15) / 16 * 16;
    const Layout layouts[] = {{nphi, 0, false},
                              {nphi, 4, true},
                              {padded, 0, true},
                              {padded, 4, true},
                              {padded, 4, false}};
    int paths_run = 0;
    for (Path path : kAllPaths) {
        if (!path_available(path)) continue;
        ++paths_run;
        for (const Layout& layout : layouts) {
            const std::size_t size = static_cast<std::size_t>(count * layout.stride) + 32;
            std::vector<float> p_memory(size, 7.0f);
            std::vector<float> dp_memory(size, 7.0f);
            auto on_line = [&](std::vector<float>& memory) {
                const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(memory.data());
                return memory.data() + (64 - address % 64) % 64 / sizeof(float) + layout.shift;
            };
            float* p = on_line(p_memory);
            float* dp = on_line(dp_memory);
            // In three ranges, as threads take them: the second starts
            // inside a block.
            const std::int64_t cuts[] = {0, 37, 37 + shared_terms_block_angles(rows) + 5, nphi};
            for (int r = 0; r < 3; ++r) {
                evaluate_shared_terms(path, series.data(), count, rows, phi.data(), cuts[r],
                                      cuts[r + 1], scratch.data(), p, dp, layout.stride,
                                      layout.stream);
            }
            int mismatches = 0;
            int padding_written = 0;
            for (std::int64_t k = 0; k < count; ++k) {
                for (std::int64_t j = 0; j < layout.stride; ++j) {
                    const float got_p = p[k * layout.stride + j];
                    const float got_dp = dp[k * layout.stride + j];
                    if (j >= nphi) {
                        padding_written += got_p != 7.0f || got_dp != 7.0f;
                        continue;
                    }
                    const float want_p = expected_p[static_cast<std::size_t>(k * nphi + j)];
                    const float want_dp = expected_dp[static_cast<std::size_t>(k * nphi + j)];
                    if (check::bits(got_p) == check::bits(want_p) &&
                        check::bits(got_dp) == check::bits(want_dp)) {
                        continue;
                    }
                    if (++mismatches <= 5) {
                        CHECK_BITS(got_p, want_p);
                        CHECK_BITS(got_dp, want_dp);
                        std::printf(
                            "  path %s, stride %lld, shift %zu, %s, pair (%d, %d), angle %s\n",
                            path_name(path), static_cast<long long>(layout.stride), layout.shift,
                            layout.stream ? "streamed" : "in place", pairs[2 * k], pairs[2 * k + 1],
                            check::describe(phi[static_cast<std::size_t>(j)]).c_str());
                    }
                }
            }
            CHECK(mismatches == 0);
            CHECK(padding_written == 0);
        }
    }
    CHECK(paths_run >= 1);
}
