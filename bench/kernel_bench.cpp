// Nanoseconds per angle of the kernel's batch paths, one thread, on angles
// uniform in [0, 180) and on the grids users pass: whole and half degrees,
// and uniform angles with one NaN in every 8.
//
// Usage: kernel_bench [--path NAME|all] [--angles N] [--plain]
// NAME is one of portable, avx2, avx512, neon (default: the path that the
// batch entry takes here); a path that this build or CPU lacks is refused.
// --plain adds the plain per-angle evaluation (on a tenth of the angles).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kernel.h"
#include "kernel_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using sorvane::detail::Path;

// Returns the shortest of the timed runs: interruptions and cold caches only lengthen a run, so
// the minimum comes nearest to the cost of the code itself. repetitions must be at least 1, as the
// first sorted element is read unconditionally.
template <class Function>
double fastest_seconds(int repetitions, Function&& run) {
    std::vector<double> seconds;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = Clock::now();
        run();
        // The clock is read before push_back stores the result, so growth of the vector stays
        // outside the measured interval.
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[0];
}

// Both outputs need at least as many elements as phi; each run overwrites them, so they can be
// reused between measurements. The path must be available, because pyplmpsi_on_path falls back to
// the portable kernel without a word and the figure would carry the wrong name. A run of 0.002 s
// over 1000000 angles gives 2 ns.
double batch_ns(Path path, int l, int i, const std::vector<float>& phi, std::vector<float>* pcrs,
                std::vector<float>* dpdps, int repetitions) {
    const int n = static_cast<int>(phi.size());
    return fastest_seconds(repetitions,
                           [&] {
                               sorvane::detail::pyplmpsi_on_path(path, l, i, n, phi.data(),
                                                                 pcrs->data(), dpdps->data());
                           }) /
           n * 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int angles = 1000000;
    bool plain = false;
    std::vector<Path> paths = {sorvane::detail::fastest_path()};
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--angles") == 0 && a + 1 < argc) {
            // atoi turns text that is no number into 0, which is raised to 8 like any smaller
            // value.
            angles = std::max(8, std::atoi(argv[++a]));
        } else if (std::strcmp(argv[a], "--plain") == 0) {
            plain = true;
        } else if (std::strcmp(argv[a], "--path") == 0 && a + 1 < argc) {
            const char* name = argv[++a];
            // A named choice replaces the default, and a later --path replaces an earlier one.
            paths.clear();
            for (Path path : sorvane::detail::kAllPaths) {
                const bool wanted = std::strcmp(name, "all") == 0 ||
                                    std::strcmp(name, sorvane::detail::path_name(path)) == 0;
                if (wanted && sorvane::detail::path_available(path)) paths.push_back(path);
                // Under "all" an unavailable path is left out silently; asked for by name, it ends
                // the program with status 2.
                if (wanted && !sorvane::detail::path_available(path) &&
                    std::strcmp(name, "all") != 0) {
                    std::fprintf(stderr, "path %s is not available here\n", name);
                    return 2;
                }
            }
            // Reached only for a name that matches no path: "all" always keeps at least the
            // portable one.
            if (paths.empty()) {
                std::fprintf(stderr, "unknown path %s\n", name);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: kernel_bench [--path NAME|all] [--angles N] [--plain]\n");
            return 2;
        }
    }
    // Low degrees take their coefficients from the table that this call fills, so it precedes
    // every measurement.
    qlmninit_();
    // The fixed seed gives repeated runs of one build the same angles, which keeps their figures
    // comparable.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> degrees(0.0f, 180.0f);
    std::vector<float> uniform(angles);
    for (float& angle : uniform) angle = degrees(random);
    std::vector<float> whole(angles);
    std::vector<float> half(angles);
    std::vector<float> nan8 = uniform;
    for (int k = 0; k < angles; ++k) {
        // Both grids wrap around below 180: k = 181 gives 1 here, and k = 359 gives 179.5 in the
        // half-degree grid.
        whole[k] = static_cast<float>(k % 180);
        half[k] = static_cast<float>(k % 360) * 0.5f;
        // Indices 3, 11, 19 and so on: each aligned group of eight angles holds exactly one NaN.
        if (k % 8 == 3) nan8[k] = NAN;
    }
    std::vector<float> pcrs(angles);
    std::vector<float> dpdps(angles);

    // Pairs of l and i, from 2 terms for {2, 0} to 50 for {100, 7}, with even and odd orders.
    const int grid[][2] = {{2, 0}, {10, 3}, {20, 0}, {34, 0}, {34, 17}, {34, 34}, {100, 7}};
    std::printf("%d angles, ns per angle, one thread; the batch entry takes path %s here\n", angles,
                sorvane::detail::path_name(sorvane::detail::fastest_path()));
    std::printf("%-9s %4s %4s %6s %9s %9s %9s %9s %9s %9s %9s %9s\n", "path", "l", "i", "terms",
                "uniform", "per term", "whole", "half", "nan 1/8", "one", plain ? "plain" : "", "");
    for (Path path : paths) {
        for (const auto& point : grid) {
            const int l = point[0];
            const int i = point[1];
            // The same count as in evaluate_batch: even orders start at s = 0, odd ones at s = 2.
            // For {10, 3} the terms are s = 2, 4, 6, 8, 10, so 8 / 2 + 1 = 5.
            const int terms = i % 2 == 0 ? l / 2 + 1 : (l - 2) / 2 + 1;
            // This time is the divisor of the three ratios printed below, and it gets more
            // repetitions than they do.
            const double u = batch_ns(path, l, i, uniform, &pcrs, &dpdps, 7);
            const double w = batch_ns(path, l, i, whole, &pcrs, &dpdps, 5);
            const double h = batch_ns(path, l, i, half, &pcrs, &dpdps, 5);
            const double n8 = batch_ns(path, l, i, nan8, &pcrs, &dpdps, 5);
            // One angle per call, as a lone call does it (the series cached).
            const std::vector<float> one(uniform.begin(), uniform.begin() + 1);
            // One call is too short to time alone, so each timed run makes this many and the
            // result is divided by it.
            const int calls = 20000;
            const double lone = fastest_seconds(5,
                                                [&] {
                                                    for (int c = 0; c < calls; ++c) {
                                                        sorvane::detail::pyplmpsi_on_path(
                                                            path, l, i, 1, &uniform[c % 1000],
                                                            pcrs.data(), dpdps.data());
                                                    }
                                                }) /
                                calls * 1e9;
            // A ratio of 0.80 means that the grid took a fifth less time than uniform angles. The
            // row stays open for the optional plain column.
            std::printf("%-9s %4d %4d %6d %9.2f %9.3f %9.2f %9.2f %9.2f %9.1f",
                        sorvane::detail::path_name(path), l, i, terms, u, u / terms, w / u, h / u,
                        n8 / u, lone);
            if (plain) {
                // At least one angle, since the time is divided by n: 8 angles would otherwise
                // give 0.
                const int n = std::max(1, angles / 10);
                const double p =
                    fastest_seconds(3,
                                    [&] {
                                        for (int k = 0; k < n; ++k) {
                                            // plmpsi_ takes no path, so this column measures the
                                            // same work again for each path listed.
                                            plmpsi_(&l, &i, &uniform[k], &pcrs[k], &dpdps[k]);
                                        }
                                    }) /
                    n * 1e9;
                std::printf(" %9.1f", p);
            }
            std::printf("\n");
        }
    }
    std::printf("whole, half, nan 1/8: time relative to uniform; one: ns per call of one angle\n");
    return 0;
}
