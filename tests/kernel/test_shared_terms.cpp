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

    int paths_run = 0;
    for (Path path : kAllPaths) {
        if (!path_available(path)) continue;
        ++paths_run;
        std::vector<float> p(expected_p.size(), 7.0f);
        std::vector<float> dp(expected_p.size(), 7.0f);
        // In three ranges, as threads take them: the second starts inside a
        // block.
        const std::int64_t cuts[] = {0, 37, 37 + shared_terms_block_angles(rows) + 5, nphi};
        for (int r = 0; r < 3; ++r) {
            evaluate_shared_terms(path, series.data(), count, rows, phi.data(), cuts[r],
                                  cuts[r + 1], scratch.data(), p.data(), dp.data(), nphi);
        }
        int mismatches = 0;
        for (std::size_t n = 0; n < p.size(); ++n) {
            if (check::bits(p[n]) != check::bits(expected_p[n]) ||
                check::bits(dp[n]) != check::bits(expected_dp[n])) {
                if (++mismatches <= 5) {
                    const std::size_t k = n / static_cast<std::size_t>(nphi);
                    CHECK_BITS(p[n], expected_p[n]);
                    CHECK_BITS(dp[n], expected_dp[n]);
                    std::printf("  path %s, pair (%d, %d), angle %s\n", path_name(path),
                                pairs[2 * k], pairs[2 * k + 1],
                                check::describe(phi[n % static_cast<std::size_t>(nphi)]).c_str());
                }
            }
        }
        CHECK(mismatches == 0);
    }
    CHECK(paths_run >= 1);
}
