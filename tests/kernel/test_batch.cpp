// The batch entry against the plain per-angle evaluation, bit for bit.
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "check.h"
#include "kernel.h"

namespace {

void fill_table_once() {
    static bool filled = false;
    if (!filled) {
        qlmninit_();
        // Warm the whole log-factorial cache so that threads only read it.
        for (int n = 0; n < 100; ++n) factln_(&n);
        filled = true;
    }
}

using BatchFunction = void (*)(int, int, int, const float*, float*, float*);

void batch_entry(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
    pyplmpsi_(&l, &i, &nphi, phi, pcrs, dpdps);
}

struct Batch {
    int l;
    int i;
    std::vector<float> phi;
};

// Angles of every kind: ordinary, large, huge, and the special values; or,
// for batches that should stay on the vector path, ordinary ones only.
float random_angle(std::mt19937_64& random, bool ordinary_only) {
    static const float special[] = {
        0.0f, -0.0f, 90.0f, -90.0f, 180.0f, 360.0f, 1e7f, -1e7f,
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min(), 1e-40f, std::numeric_limits<float>::min(),
        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
    };
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    if (ordinary_only) {
        switch (random() % 4) {
            case 0:
                return 1e4f * unit(random);
            case 1:
                // Whole degrees: many terms then sit at multiples of 90
                // degrees, where sines and cosines nearly vanish.
                return std::round(360.0f * unit(random));
            default:
                return 180.0f * unit(random);
        }
    }
    switch (random() % 8) {
        case 0:
            return special[random() % (sizeof special / sizeof special[0])];
        case 1:
        case 2:
        case 3:
            return 180.0f * unit(random);
        case 4:
            return 1e4f * unit(random);
        case 5:
            return 1e7f * unit(random);
        case 6: {
            // Log-uniform magnitude from 1e-30 to 1e7.
            std::uniform_real_distribution<float> exponent(-30.0f, 7.0f);
            return std::copysign(std::pow(10.0f, exponent(random)), unit(random));
        }
        default: {
            // Raw bit patterns: every float, subnormals and NaNs included.
            const auto pattern = static_cast<std::uint32_t>(random());
            return check::from_bits(pattern);
        }
    }
}

// Degrees up to 200, weighted to the small ones, where the plain evaluation
// is cheap enough to run for a million angles.
std::vector<Batch> random_batches(std::uint64_t seed, int angle_total) {
    std::mt19937_64 random(seed);
    std::vector<Batch> batches;
    int angles = 0;
    while (angles < angle_total) {
        Batch batch;
        const auto pick = random() % 100;
        if (pick < 85) {
            batch.l = static_cast<int>(random() % 41);
        } else if (pick < 97) {
            batch.l = 41 + static_cast<int>(random() % 100);
        } else {
            batch.l = 141 + static_cast<int>(random() % 60);
        }
        const int span = batch.l + 3;
        batch.i = static_cast<int>(random() % (2 * span + 1)) - span;
        const int count = batch.l <= 40 ? 1 + static_cast<int>(random() % 200)
                                        : 1 + static_cast<int>(random() % 12);
        const bool ordinary_only = random() % 2 == 0;
        for (int k = 0; k < count; ++k) batch.phi.push_back(random_angle(random, ordinary_only));
        angles += count;
        batches.push_back(std::move(batch));
    }
    return batches;
}

struct Expected {
    std::vector<float> p;
    std::vector<float> dp;
};

// The plain evaluation of every angle of batches first, first + step, ...
void evaluate_plainly(const std::vector<Batch>& batches, std::size_t first, std::size_t step,
                      std::vector<Expected>* expected) {
    for (std::size_t b = first; b < batches.size(); b += step) {
        const Batch& batch = batches[b];
        Expected& e = (*expected)[b];
        e.p.resize(batch.phi.size());
        e.dp.resize(batch.phi.size());
        for (std::size_t k = 0; k < batch.phi.size(); ++k) {
            plmpsi_(&batch.l, &batch.i, &batch.phi[k], &e.p[k], &e.dp[k]);
        }
    }
}

// Runs every batch path (in one thread: the batch entry keeps a coefficient
// cache that the interpreter's lock serializes) and counts the mismatches.
long long compare_batches(const std::vector<Batch>& batches, const std::vector<Expected>& expected,
                          const std::vector<BatchFunction>& paths) {
    long long mismatches = 0;
    std::vector<float> pcrs;
    std::vector<float> dpdps;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const Batch& batch = batches[b];
        const int n = static_cast<int>(batch.phi.size());
        for (BatchFunction path : paths) {
            pcrs.assign(n, 0.0f);
            dpdps.assign(n, 0.0f);
            path(batch.l, batch.i, n, batch.phi.data(), pcrs.data(), dpdps.data());
            for (int k = 0; k < n; ++k) {
                if (check::bits(expected[b].p[k]) == check::bits(pcrs[k]) &&
                    check::bits(expected[b].dp[k]) == check::bits(dpdps[k])) {
                    continue;
                }
                if (mismatches < 5) {
                    std::printf("  l=%d i=%d psi=%s: p %s vs %s, dp %s vs %s\n", batch.l,
                                batch.i, check::describe(batch.phi[k]).c_str(),
                                check::describe(pcrs[k]).c_str(),
                                check::describe(expected[b].p[k]).c_str(),
                                check::describe(dpdps[k]).c_str(),
                                check::describe(expected[b].dp[k]).c_str());
                }
                ++mismatches;
            }
        }
    }
    return mismatches;
}

}  // namespace

TEST_CASE("fresh: batch entry before the table is filled gives zeros, not remembered later") {
    const float phi[3] = {0.0f, 30.0f, 90.0f};
    float pcrs[3];
    float dpdps[3];
    batch_entry(2, 0, 3, phi, pcrs, dpdps);
    for (int k = 0; k < 3; ++k) {
        CHECK_BITS(pcrs[k], 0.0f);
        CHECK_BITS(dpdps[k], 0.0f);
    }
}

TEST_CASE("batch entry values at a few angles") {
    fill_table_once();
    const float phi[3] = {0.0f, 30.0f, 90.0f};
    float pcrs[3];
    float dpdps[3];
    batch_entry(2, 0, 3, phi, pcrs, dpdps);
    CHECK_BITS(pcrs[0], 1.5811388f);
    CHECK_BITS(pcrs[1], 0.98821175f);
    CHECK_BITS(pcrs[2], -0.7905695f);
    CHECK_BITS(dpdps[0], 0.0f);
    CHECK_BITS(dpdps[1], -2.0539598f);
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
    const float phi[9] = {0.0f, 1.0f, -45.0f, 1e30f, std::numeric_limits<float>::quiet_NaN(),
                          INFINITY, 30.0f, 60.0f, 90.0f};
    const int cases[][2] = {{2, 3},        {2, -3},       {-1, 0},       {-2, -2},
                            {INT_MIN, 0},  {INT_MIN, INT_MIN}, {5, INT_MIN}, {INT_MAX, INT_MIN},
                            {1, 1},        {0, 1}};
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

TEST_CASE("batch paths equal the per-angle evaluation bit for bit on random inputs") {
    fill_table_once();
    std::vector<BatchFunction> paths = {&batch_entry, &sorvane::detail::pyplmpsi_portable};
    if (sorvane::detail::vector_path_available()) {
        paths.push_back(&sorvane::detail::pyplmpsi_vector);
    } else {
        std::printf("  note: no AVX2+FMA on this CPU, vector path not checked\n");
    }
    if (sorvane::detail::avx512_available()) {
        paths.push_back(&sorvane::detail::pyplmpsi_avx512);
    } else {
        std::printf("  note: no AVX-512 on this CPU, its rotation not checked\n");
    }
    const int angle_total = 1000000;
    const std::vector<Batch> batches = random_batches(20261220, angle_total);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<Expected> expected(batches.size());
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] { evaluate_plainly(batches, t, threads, &expected); });
    }
    for (std::thread& worker : workers) worker.join();
    const long long total = compare_batches(batches, expected, paths);
    std::size_t angles = 0;
    for (const Batch& b : batches) angles += b.phi.size();
    std::printf("  %zu angles in %zu batches, %zu paths, %lld mismatches\n", angles,
                batches.size(), paths.size(), total);
    CHECK(total == 0);
}
