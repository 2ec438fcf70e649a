// Nanoseconds per angle of the kernel's batch paths and of the plain
// per-angle evaluation, on the same angles, one thread.
//
// Usage: kernel_bench [angles]   (default 100000; the plain evaluation runs
// on a tenth of them, it is that much slower)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Function>
double median_seconds(int repetitions, Function&& run) {
    std::vector<double> seconds;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = Clock::now();
        run();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

void plain_batch(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
    for (int k = 0; k < nphi; ++k) plmpsi_(&l, &i, &phi[k], &pcrs[k], &dpdps[k]);
}

}  // namespace

int main(int argc, char** argv) {
    const int angles = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int plain_angles = std::max(1, angles / 10);
    qlmninit_();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> degrees(0.0f, 180.0f);
    std::vector<float> phi(angles);
    for (float& angle : phi) angle = degrees(random);
    std::vector<float> pcrs(angles);
    std::vector<float> dpdps(angles);

    const int grid[][2] = {{2, 0}, {10, 3}, {20, 0}, {34, 0}, {34, 17}, {34, 34}, {100, 7}};
    const bool vector = sorvane::detail::vector_path_available();
    std::printf("%d angles (plain evaluation: %d), ns per angle; vector path %s\n", angles,
                plain_angles, vector ? "AVX2+FMA" : "not available");
    const bool wide = sorvane::detail::avx512_available();
    std::printf("fastest path: %s\n", wide ? "AVX-512 rotation" : "AVX2");
    std::printf("%4s %4s %6s %10s %10s %10s %10s %12s %12s %10s\n", "l", "i", "terms", "plain",
                "portable", "avx2", "fastest", "plain/fast", "port/fast", "fast/term");
    for (const auto& point : grid) {
        const int l = point[0];
        const int i = point[1];
        const int terms = i % 2 == 0 ? l / 2 + 1 : (l - 2) / 2 + 1;
        const double plain = median_seconds(3, [&] {
            plain_batch(l, i, plain_angles, phi.data(), pcrs.data(), dpdps.data());
        }) / plain_angles * 1e9;
        const double portable = median_seconds(5, [&] {
            sorvane::detail::pyplmpsi_portable(l, i, angles, phi.data(), pcrs.data(),
                                               dpdps.data());
        }) / angles * 1e9;
        double avx2 = portable;
        if (vector) {
            avx2 = median_seconds(7, [&] {
                sorvane::detail::pyplmpsi_vector(l, i, angles, phi.data(), pcrs.data(),
                                                 dpdps.data());
            }) / angles * 1e9;
        }
        double fastest = avx2;
        if (wide) {
            fastest = median_seconds(7, [&] {
                sorvane::detail::pyplmpsi_avx512(l, i, angles, phi.data(), pcrs.data(),
                                                 dpdps.data());
            }) / angles * 1e9;
        }
        std::printf("%4d %4d %6d %10.1f %10.1f %10.2f %10.2f %12.1f %12.1f %10.2f\n", l, i, terms,
                    plain, portable, avx2, fastest, plain / fastest, portable / fastest,
                    fastest / terms);
    }
    return 0;
}
