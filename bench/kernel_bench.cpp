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

// The design with two vectorized transcendental evaluations per term and
// angle (guarded, so bit-exact), coefficients given: the floor that the
// rotation has to beat.
void direct_batch(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
    std::vector<float> s;
    std::vector<float> coefficient;
    std::vector<float> scaled;
    for (int index = (i % 2 != 0) ? 2 : 0; index <= l; index += 2) {
        float a;
        aplms_(&l, &i, &index, &a);
        s.push_back(static_cast<float>(index));
        coefficient.push_back(a);
        scaled.push_back(static_cast<float>(index) * a);
    }
    sorvane::detail::SeriesTerms terms;
    terms.count = static_cast<int>(s.size());
    terms.odd_order = i % 2 != 0;
    terms.s = s.data();
    terms.coefficient = coefficient.data();
    terms.scaled = scaled.data();
    for (int k = 0; k + 8 <= nphi; k += 8) {
        for (int lane = 0; lane < 8; ++lane) pcrs[k + lane] = dpdps[k + lane] = 0.0f;
        sorvane::detail::accumulate_terms_avx2(terms, &phi[k], &pcrs[k], &dpdps[k]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int angles = (argc > 1 ? std::atoi(argv[1]) : 100000) / 8 * 8;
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
    std::printf("%4s %4s %6s %10s %10s %10s %10s %10s %11s %11s %10s %10s\n", "l", "i", "terms",
                "plain", "portable", "direct", "avx2", "fastest", "plain/fast", "direct/fast",
                "fast/term", "dir/term");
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
        double direct = portable;
        double avx2 = portable;
        if (vector) {
            direct = median_seconds(7, [&] {
                direct_batch(l, i, angles, phi.data(), pcrs.data(), dpdps.data());
            }) / angles * 1e9;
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
        std::printf("%4d %4d %6d %10.1f %10.1f %10.2f %10.2f %10.2f %11.1f %11.2f %10.2f %10.2f\n",
                    l, i, terms, plain, portable, direct, avx2, fastest, plain / fastest,
                    direct / fastest, fastest / terms, direct / terms);
    }
    return 0;
}
