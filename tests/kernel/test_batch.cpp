// The batch entry against the plain per-angle evaluation, bit for bit.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "batches.h"
#include "check.h"
#include "kernel.h"
#include "kernel_testing.h"

namespace {

using batches::fill_table_once;

// Compares the batch entry's floats, mostly bit for bit, with plmpsi_ or known values: at a few
// angles, for pairs without terms, on random and mixed batches, and from threads during table
// refills. The cases reach the entry through this by-value wrapper, whose signature also fits the
// path lists given to check_against_plain. They share one table, which each case fills before
// evaluating, except the fresh one, whose first call needs it empty.
void batch_entry(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
    pyplmpsi_(&l, &i, &nphi, phi, pcrs, dpdps);
}

}  // namespace

FRESH_TEST_CASE("batch entry before the table is filled gives zeros, not remembered later") {
    const float phi[3] = {0.0f, 30.0f, 90.0f};
    float pcrs[3];
    float dpdps[3];
    batch_entry(2, 0, 3, phi, pcrs, dpdps);
    for (int k = 0; k < 3; ++k) {
        CHECK_BITS(pcrs[k], 0.0f);
        CHECK_BITS(dpdps[k], 0.0f);
    }
    fill_table_once();
    // The same pair as before the fill, so a series kept from the empty table would show up here
    // as zeros.
    batch_entry(2, 0, 3, phi, pcrs, dpdps);
    for (int k = 0; k < 3; ++k) {
        float p;
        float dp;
        const int l = 2, i = 0;
        plmpsi_(&l, &i, &phi[k], &p, &dp);
        // If the reference were zero too, the comparisons below would pass without proving
        // anything.
        CHECK(p != 0.0f);
        CHECK_BITS(pcrs[k], p);
        CHECK_BITS(dpdps[k], dp);
    }
}

TEST_CASE("batch entry values at a few angles") {
    fill_table_once();
    const float phi[3] = {0.0f, 30.0f, 90.0f};
    float pcrs[3];
    float dpdps[3];
    batch_entry(2, 0, 3, phi, pcrs, dpdps);
    // These are sqrt(5/2) times P2(cos phi): at 30 degrees P2 is (3 * 0.75 - 1) / 2 = 0.625, which
    // gives about 0.98821.
    CHECK_BITS(pcrs[0], 1.5811388f);
    CHECK_BITS(pcrs[1], 0.98821175f);
    CHECK_BITS(pcrs[2], -0.7905695f);
    CHECK_BITS(dpdps[0], 0.0f);
    // The derivative is per radian although phi is in degrees: -3 * sqrt(5/2) * sin(30) * cos(30)
    // is about -2.05396.
    CHECK_BITS(dpdps[1], -2.0539598f);
    // The exact derivative is zero here; the rounded angle leaves a tiny residue, which must be
    // kept.
    CHECK(dpdps[2] != 0.0f && std::fabs(dpdps[2]) < 1e-6f);
}

TEST_CASE("batch entry touches nothing for nphi <= 0") {
    fill_table_once();
    const float phi[2] = {10.0f, 20.0f};
    for (int nphi : {0, -1, INT_MIN}) {
        float pcrs[2] = {7.0f, 7.0f};
        float dpdps[2] = {7.0f, 7.0f};
        batch_entry(2, 0, nphi, phi, pcrs, dpdps);
        CHECK_BITS(pcrs[0], 7.0f);
        CHECK_BITS(dpdps[1], 7.0f);
    }
}

TEST_CASE("orders above the degree, negative degrees and 32-bit extremes give zeros") {
    fill_table_once();
    const float phi[9] = {0.0f,     1.0f,  -45.0f, 1e30f, std::numeric_limits<float>::quiet_NaN(),
                          INFINITY, 30.0f, 60.0f,  90.0f};
    // The magnitude of INT_MIN does not fit an int, so a plain abs(i) > l test would overflow. The
    // pair (1, 1) has its order within the degree and must still give zeros.
    const int cases[][2] = {{2, 3},       {2, -3},
                            {-1, 0},      {-2, -2},
                            {INT_MIN, 0}, {INT_MIN, INT_MIN},
                            {5, INT_MIN}, {INT_MAX, INT_MIN},
                            {1, 1},       {0, 1}};
    for (const auto& c : cases) {
        float pcrs[9];
        float dpdps[9];
        batch_entry(c[0], c[1], 9, phi, pcrs, dpdps);
        for (int k = 0; k < 9; ++k) {
            float p;
            float dp;
            plmpsi_(&c[0], &c[1], &phi[k], &p, &dp);
            CHECK_BITS(p, 0.0f);
            CHECK_BITS(dp, 0.0f);
            CHECK_BITS(pcrs[k], 0.0f);
            CHECK_BITS(dpdps[k], 0.0f);
        }
    }
}

TEST_CASE("batch entry and portable path equal the per-angle evaluation on random inputs") {
    fill_table_once();
    using sorvane::detail::Path;
    const std::vector<batches::BatchFunction> paths = {
        &batch_entry, [](int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
            sorvane::detail::pyplmpsi_on_path(Path::kPortable, l, i, nphi, phi, pcrs, dpdps);
        }};
    CHECK(batches::check_against_plain(batches::random_batches(20261220, 1000000), paths) == 0);
}

TEST_CASE("batch entry equals the per-angle evaluation on calls mixing every kind of angle") {
    fill_table_once();
    CHECK(batches::check_against_plain(batches::mixed_batches(20261221), {&batch_entry}) == 0);
}

TEST_CASE("batch entry from threads, with the table refilled alongside, gives one thread's bits") {
    fill_table_once();
    // Degrees of the table, of one cached block and of several blocks; more
    // series than the cache has slots, so that threads evict one another's.
    std::vector<std::pair<int, int>> series;
    for (int l : {0, 2, 7, 20, 33, 34, 36, 100, 254, 300}) {
        // For l = 0 this adds (0, 0) three times, so the 50 entries are not all distinct.
        for (int i : {0, 1, -3, l / 2, -l}) series.emplace_back(l, i);
    }
    std::vector<float> phi;
    for (int k = 0; k < 1500; ++k) {
        phi.push_back(-400.0f + 800.0f * static_cast<float>(k) / 1499.0f);
    }
    const int n = static_cast<int>(phi.size());
    std::vector<std::vector<float>> expected(series.size(), std::vector<float>(2 * phi.size()));
    for (std::size_t s = 0; s < series.size(); ++s) {
        batch_entry(series[s].first, series[s].second, n, phi.data(), expected[s].data(),
                    expected[s].data() + n);
    }
    constexpr int kThreads = 8;
    std::atomic<long long> mismatches{0};
    // Starts at the full count, so the refill loop cannot see zero before the threads have begun.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads run; the rest outlives the joins.
        threads.emplace_back([&, t] {
            std::vector<float> got(2 * phi.size());
            for (int round = 0; round < 3; ++round) {
                for (std::size_t k = 0; k < series.size(); ++k) {
                    // Each thread in an order of its own (7 is prime to 50).
                    const std::size_t s = (7 * k + 13 * t + round) % series.size();
                    batch_entry(series[s].first, series[s].second, n, phi.data(), got.data(),
                                got.data() + n);
                    for (std::size_t m = 0; m < got.size(); ++m) {
                        // Comparing bits tells -0 from +0 and lets equal NaNs match.
                        if (check::bits(got[m]) != check::bits(expected[s][m])) ++mismatches;
                    }
                }
            }
            --running;
        });
    }
    int refills = 0;
    while (running.load() > 0) {
        pyqlmninit_();  // identical values again
        ++refills;
    }
    // A thread lowers the count before it has returned, so the join is still needed.
    for (std::thread& thread : threads) thread.join();
    CHECK(series.size() == 50);
    CHECK(mismatches.load() == 0);
    // Zero refills would mean the threads finished before any refill could overlap them.
    CHECK(refills > 0);
}
