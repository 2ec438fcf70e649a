// Batches of angles of every kind for the batch paths, their plain
// per-angle values, and the bit-for-bit comparison.
#ifndef SORVANE_TESTS_BATCHES_H
#define SORVANE_TESTS_BATCHES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "check.h"
#include "kernel.h"
#include "series.h"

namespace batches {

inline void fill_table_once() {
    static bool filled = false;
    if (!filled) {
        qlmninit_();
        // Warm the whole log-factorial cache so that threads only read it.
        for (int n = 0; n < 100; ++n) factln_(&n);
        filled = true;
    }
}

using BatchFunction = std::function<void(int, int, int, const float*, float*, float*)>;

struct Batch {
    int l;
    int i;
    std::vector<float> phi;
};

// Angles of every kind: ordinary, large, huge, and the special values; or,
// for batches that should stay on the vector path, ordinary ones only.
inline float random_angle(std::mt19937_64& random, bool ordinary_only) {
    static const float special[] = {
        0.0f,
        -0.0f,
        90.0f,
        -90.0f,
        180.0f,
        360.0f,
        1e7f,
        -1e7f,
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min(),
        1e-40f,
        std::numeric_limits<float>::min(),
        std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),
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
inline std::vector<Batch> random_batches(std::uint64_t seed, int angle_total) {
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
inline void evaluate_plainly(const std::vector<Batch>& batches, std::size_t first, std::size_t step,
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

// Runs every batch path in the calling thread and counts the mismatches.
inline long long compare_batches(const std::vector<Batch>& batches,
                                 const std::vector<Expected>& expected,
                                 const std::vector<BatchFunction>& paths) {
    long long mismatches = 0;
    std::vector<float> pcrs;
    std::vector<float> dpdps;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const Batch& batch = batches[b];
        const int n = static_cast<int>(batch.phi.size());
        for (const BatchFunction& path : paths) {
            pcrs.assign(n, 0.0f);
            dpdps.assign(n, 0.0f);
            path(batch.l, batch.i, n, batch.phi.data(), pcrs.data(), dpdps.data());
            for (int k = 0; k < n; ++k) {
                if (check::bits(expected[b].p[k]) == check::bits(pcrs[k]) &&
                    check::bits(expected[b].dp[k]) == check::bits(dpdps[k])) {
                    continue;
                }
                if (mismatches < 5) {
                    std::printf("  l=%d i=%d psi=%s: p %s vs %s, dp %s vs %s\n", batch.l, batch.i,
                                check::describe(batch.phi[k]).c_str(),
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

// Angles of mixed kinds for one call on a series of degree l, so that the
// groups of a vector path mix every way of evaluating them: the grids users
// pass, zeros of either sign, subnormals, huge and non-finite values, and
// angles just inside and outside the limits of each vector evaluation.
inline std::vector<float> mixed_angles(std::mt19937_64& random, int l, int count) {
    const sorvane::detail::BlockLimits block =
        sorvane::detail::block_limits(static_cast<float>(l > 1 ? l : 1));
    const float limits[] = {block.direct, block.rotation, block.quadratic};
    const float special[] = {
        0.0f,
        -0.0f,
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min(),
        3e-39f,
        -1e-44f,
        std::numeric_limits<float>::min(),
        std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),
        1e30f,
        -3e20f,
        1e7f,
    };
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> angles;
    for (int k = 0; k < count; ++k) {
        float psi = 0.0f;
        switch (random() % 10) {
            case 0:
                psi = 180.0f * unit(random);
                break;
            case 1:
                psi = std::round(360.0f * unit(random));
                break;
            case 2:
                psi = std::round(720.0f * unit(random)) / 2.0f;
                break;
            case 3:
                psi = std::round(1440.0f * unit(random)) / 4.0f;
                break;
            case 4: {
                // A multiple of 90/s degrees for one of the series' s.
                const int s = 2 + 2 * static_cast<int>(random() % (l / 2 + 1));
                psi = static_cast<float>(static_cast<int>(random() % 9) - 4) * 90.0f /
                      static_cast<float>(s);
                break;
            }
            case 5:
                psi = 1e4f * unit(random);
                break;
            case 6:
                psi = special[random() % (sizeof special / sizeof special[0])];
                break;
            case 7: {
                // A few floats around a limit, of either sign.
                float at = limits[random() % 3];
                const int steps = static_cast<int>(random() % 5) - 2;
                for (int j = 0; j < steps; ++j) at = std::nextafter(at, INFINITY);
                for (int j = 0; j > steps; --j) at = std::nextafter(at, 0.0f);
                psi = random() % 2 == 0 ? at : -at;
                break;
            }
            default:
                psi = 180.0f * (unit(random) + 1.0f) / 2.0f;
                break;
        }
        angles.push_back(psi);
    }
    return angles;
}

// Calls of every kind of degree and order, each mixing angles of every kind;
// the degrees above 128 have their terms in more than one block.
inline std::vector<Batch> mixed_batches(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const int degrees[][2] = {{0, 0},    {1, 1},  {2, 0},   {2, 1},   {2, -2},  {3, 1},  {4, 0},
                              {5, 3},    {6, 2},  {10, 3},  {20, 0},  {33, 7},  {34, 0}, {34, 17},
                              {34, -34}, {35, 2}, {60, 11}, {100, 7}, {131, 4}, {262, 1}};
    std::vector<Batch> batches;
    for (int round = 0; round < 6; ++round) {
        for (const auto& d : degrees) {
            Batch batch;
            batch.l = d[0];
            batch.i = d[1];
            const int count = batch.l <= 40 ? 1000 + static_cast<int>(random() % 64)
                                            : 24 + static_cast<int>(random() % 24);
            batch.phi = mixed_angles(random, batch.l, count);
            if (round < 2 && count >= 1000) {
                // Whole groups of solo angles, at the start of a run and
                // inside one: the evaluation skips such groups.
                const float solo[] = {std::numeric_limits<float>::quiet_NaN(),
                                      std::numeric_limits<float>::infinity(), 1e30f,
                                      -std::numeric_limits<float>::quiet_NaN()};
                for (int k = 0; k < 16; ++k) {
                    batch.phi[k] = solo[k % 4];
                    batch.phi[520 + k] = solo[(k + round) % 4];
                }
            }
            batches.push_back(std::move(batch));
        }
    }
    return batches;
}

// The plain values of the batches, in threads, then every path against them.
inline long long check_against_plain(const std::vector<Batch>& batches,
                                     const std::vector<BatchFunction>& paths) {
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
    std::printf("  %zu angles in %zu batches, %zu paths, %lld mismatches\n", angles, batches.size(),
                paths.size(), total);
    return total;
}

}  // namespace batches

#endif  // SORVANE_TESTS_BATCHES_H
