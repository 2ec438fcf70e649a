// One code path of the batch entry against the plain per-angle evaluation,
// bit for bit.  A path that this build or CPU cannot run is a skip (exit 77),
// never a pass.
//
// Usage: path_tests --path NAME [--besides-batch-entry]
//   NAME                   portable, avx2, avx512 or neon
//   --besides-batch-entry  if NAME is the path that the batch entry takes,
//                          leave out the random and the mixed calls: the
//                          kernel tests run calls of both kinds, as many, on
//                          the batch entry, which is that path then
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "batches.h"
#include "check.h"
#include "emulated/native_units.h"
#include "kernel_testing.h"

namespace {

using sorvane::detail::Path;

Path tested_path = Path::kPortable;

batches::BatchFunction on_tested_path() {
    return [](int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps) {
        sorvane::detail::pyplmpsi_on_path(tested_path, l, i, nphi, phi, pcrs, dpdps);
    };
}

// In the names of the two cases that the kernel tests repeat on the batch
// entry.
const char kAlsoOnBatchEntry[] = "bit for bit on";

}  // namespace

TEST_CASE("path equals the per-angle evaluation bit for bit on random inputs") {
    batches::fill_table_once();
    CHECK(batches::check_against_plain(batches::random_batches(20261222, 1000000),
                                       {on_tested_path()}) == 0);
}

TEST_CASE("path equals the per-angle evaluation bit for bit on calls mixing every kind of angle") {
    batches::fill_table_once();
    CHECK(batches::check_against_plain(batches::mixed_batches(20261223), {on_tested_path()}) == 0);
}

TEST_CASE("path equals the per-angle evaluation for every count of angles up to three groups") {
    batches::fill_table_once();
    // Whole and partial groups, with a NaN or a huge angle at every place.
    std::vector<batches::Batch> cases;
    for (int n = 1; n <= 48; ++n) {
        for (int odd = 0; odd < 3; ++odd) {
            batches::Batch batch;
            batch.l = 34;
            batch.i = odd == 1 ? 17 : 0;
            for (int k = 0; k < n; ++k) batch.phi.push_back(7.25f + 3.0f * static_cast<float>(k));
            if (odd == 2) batch.phi[static_cast<std::size_t>(n / 2)] = NAN;
            if (odd == 1) batch.phi[static_cast<std::size_t>(n - 1)] = 3e30f;
            cases.push_back(std::move(batch));
        }
    }
    CHECK(batches::check_against_plain(cases, {on_tested_path()}) == 0);
}

// A block of 20 terms of even order with made-up coefficients.
const sorvane::detail::TermBlock& made_up_block() {
    static sorvane::detail::TermBlock block;
    const int count = 20;
    for (int k = 0; k < count; ++k) {
        block.s[k] = static_cast<float>(2 * k);
        block.coefficient[k] = 0.25f + 0.01f * static_cast<float>(k);
        block.scaled[k] = block.s[k] * block.coefficient[k];
    }
    block.all = {count, false, true, true, block.s, block.coefficient, block.scaled};
    block.nonzero = block.all;
    return block;
}

// Differing angles of p, dp from the per-angle evaluation of block over phi
// from plain_p, plain_dp.
int differing_from_plain(const sorvane::detail::TermBlock& block, const std::vector<float>& phi,
                         const std::vector<float>& p, const std::vector<float>& dp,
                         std::vector<float> plain_p, std::vector<float> plain_dp) {
    int differing = 0;
    for (std::size_t k = 0; k < phi.size(); ++k) {
        sorvane::detail::accumulate_terms(block.all, phi[k], &plain_p[k], &plain_dp[k]);
        differing += std::memcmp(&p[k], &plain_p[k], sizeof p[k]) != 0 ||
                     std::memcmp(&dp[k], &plain_dp[k], sizeof dp[k]) != 0;
    }
    return differing;
}

TEST_CASE(
    "path equals the per-angle evaluation where solo angles start from an earlier block's sums") {
    // A block after another starts from that one's sums, so a solo angle's
    // value and derivative start from two different finite numbers.  The
    // block is made up (20 terms, even order) and the sums it starts from
    // differ at every angle, so that the remembered evaluation serves none.
    // Angles beyond the direct evaluation: in most groups one that repeats,
    // in some two others, and one group wholly solo; two runs of groups and
    // a tail.
    const sorvane::detail::VectorKernels* kernels = sorvane::detail::path_kernels(tested_path);
    if (kernels == nullptr) {
        check::skip("the portable path has no block kernel of its own");
        return;
    }
    const sorvane::detail::TermBlock& block = made_up_block();
    constexpr int kAngles = 603;
    std::vector<float> phi(kAngles);
    std::vector<float> p(kAngles);
    std::vector<float> dp(kAngles);
    for (int k = 0; k < kAngles; ++k) {
        phi[k] = 7.25f + 0.37f * static_cast<float>(k);
        p[k] = 0.5f + 1e-3f * static_cast<float>(k);
        dp[k] = -0.25f - 1e-3f * static_cast<float>(k);
    }
    for (int k = 3; k < kAngles; k += 8) phi[k] = 3e30f;
    for (int k = 300; k < 340; k += 8) {
        phi[k] = 1e20f;
        phi[k + 5] = -3e30f;
    }
    for (int k = 400; k < 408; ++k) phi[k] = 3e30f;
    const std::vector<float> start_p = p;
    const std::vector<float> start_dp = dp;
    sorvane::detail::SoloMemo memo;
    kernels->accumulate_block(block, kAngles, phi.data(), p.data(), dp.data(), &memo);
    CHECK(differing_from_plain(block, phi, p, dp, start_p, start_dp) == 0);
}

TEST_CASE("path equals the per-angle evaluation in slices that share the remembered solo angle") {
    // As a batch goes slice by slice: the solo angle that the first slice
    // remembers (a NaN or a huge angle, both repeating, from zero sums) is
    // the second slice's first.
    const sorvane::detail::VectorKernels* kernels = sorvane::detail::path_kernels(tested_path);
    if (kernels == nullptr) {
        check::skip("the portable path has no block kernel of its own");
        return;
    }
    const sorvane::detail::TermBlock& block = made_up_block();
    for (const float solo : {NAN, 3e30f}) {
        constexpr int kAngles = 1030;
        constexpr int kFirstSlice = 517;
        std::vector<float> phi(kAngles);
        for (int k = 0; k < kAngles; ++k) {
            phi[k] = k % 8 == 5 ? solo : 7.25f + 0.37f * static_cast<float>(k);
        }
        std::vector<float> p(kAngles, 0.0f);
        std::vector<float> dp(kAngles, 0.0f);
        sorvane::detail::SoloMemo memo;
        kernels->accumulate_block(block, kFirstSlice, phi.data(), p.data(), dp.data(), &memo);
        CHECK(memo.valid);
        kernels->accumulate_block(block, kAngles - kFirstSlice, &phi[kFirstSlice], &p[kFirstSlice],
                                  &dp[kFirstSlice], &memo);
        CHECK(differing_from_plain(block, phi, p, dp, std::vector<float>(kAngles, 0.0f),
                                   std::vector<float>(kAngles, 0.0f)) == 0);
    }
}

TEST_CASE("path equals the per-angle evaluation on grids of whole and half degrees") {
    batches::fill_table_once();
    // Every multiple of 90 degrees that the rotation's arguments reach, in
    // one block and past it; zeros of either sign among them.  Under
    // emulation (SORVANE_THIN_GRIDS) every fifth half degree, which still
    // meets every multiple of 90.
    const int stride = std::getenv("SORVANE_THIN_GRIDS") != nullptr ? 5 : 1;
    std::vector<batches::Batch> cases;
    const int degrees[][2] = {{20, 0}, {34, 17}, {100, 7}, {262, 1}};
    for (const auto& degree : degrees) {
        for (int step = 1; step <= 2; ++step) {
            batches::Batch batch;
            batch.l = degree[0];
            batch.i = degree[1];
            batch.phi.push_back(-0.0f);
            for (int k = -1440; k <= 1440; k += step * stride) {
                batch.phi.push_back(0.5f * static_cast<float>(k));
            }
            cases.push_back(std::move(batch));
        }
    }
    // Groups of grid angles whose largest is every third t / 2 up to 360
    // degrees, eight angles to a group or two: where the largest s t of a
    // group passes the table of half degrees, in either block of l = 262,
    // the group takes its path.  Four batches, which the reference
    // evaluates side by side.
    for (int first = 0; first < 4; ++first) {
        batches::Batch sweep;
        sweep.l = 262;
        sweep.i = 1;
        for (int t = 180 * first; t < 180 * (first + 1) + (first == 3); t += 3 * stride) {
            sweep.phi.push_back(0.5f * static_cast<float>(t));
            sweep.phi.insert(sweep.phi.end(), 7, 0.0f);
        }
        cases.push_back(std::move(sweep));
    }
    CHECK(batches::check_against_plain(cases, {on_tested_path()}) == 0);
}

TEST_CASE("unit takes the multiples of 90 degrees in its lanes wherever its layer asks") {
    const sorvane::detail::VectorProbes* probes = sorvane::detail::path_probes(tested_path);
    if (probes == nullptr) {
        check::skip("the portable path has no lanes");
        return;
    }
    // 0: the platform's sine or cosine of some quarter turn is not the
    // correctly rounded one that the lanes compute, and grids take the
    // fixing pass instead.
    CHECK(probes->quarter_turns_in_lanes() != 0);
}

TEST_CASE("path equals the per-angle evaluation on terms past 2^25, where the singles of s skip") {
    // Degrees that high take days of coefficients per call, so the block is
    // made up: 64 terms from s = 2^25 + 2, every coefficient 1/2, and angles
    // small enough for the rotation if it took them.
    const sorvane::detail::VectorKernels* kernels = sorvane::detail::path_kernels(tested_path);
    if (kernels == nullptr) {
        check::skip("the portable path has no block kernel of its own");
        return;
    }
    batches::fill_table_once();
    static sorvane::detail::TermBlock block;
    const int count = 64;
    for (int k = 0; k < count; ++k) {
        block.s[k] = static_cast<float>((1L << 25) + 2 + 2 * k);
        block.coefficient[k] = 0.5f;
        block.scaled[k] = block.s[k] * 0.5f;
    }
    block.all = {count, false, true, true, block.s, block.coefficient, block.scaled};
    block.nonzero = block.all;
    constexpr int kAngles = 64;
    float phi[kAngles];
    float p[kAngles] = {};
    float dp[kAngles] = {};
    for (int k = 0; k < kAngles; ++k) phi[k] = 1e-3f * (1.0f + 0.013f * static_cast<float>(k));
    sorvane::detail::SoloMemo memo;
    kernels->accumulate_block(block, kAngles, phi, p, dp, &memo);
    int differing = 0;
    for (int k = 0; k < kAngles; ++k) {
        float plain_p = 0.0f;
        float plain_dp = 0.0f;
        sorvane::detail::accumulate_terms(block.all, phi[k], &plain_p, &plain_dp);
        differing += std::memcmp(&p[k], &plain_p, sizeof p[k]) != 0 ||
                     std::memcmp(&dp[k], &plain_dp, sizeof dp[k]) != 0;
    }
    CHECK(differing == 0);
}

TEST_CASE("path's table of sines and cosines equals the platform's at every row and angle") {
    const sorvane::detail::VectorKernels* kernels = sorvane::detail::path_kernels(tested_path);
    if (kernels == nullptr) {
        check::skip("the portable path fills the table with the platform's functions");
        return;
    }
    batches::fill_table_once();
    std::mt19937_64 random(20270103);
    // Rows past one block of terms (128) and the rotation's 2^10 radians;
    // every count of angles up to a few groups; grids of whole, half and
    // quarter degrees, where many places sit at multiples of 90 degrees.
    int differing = 0;
    int wrong_finite_rows = 0;
    for (int rows : {1, 2, 3, 18, 129, 300}) {
        for (int angles : {1, 7, 8, 9, 24, 33, 96}) {
            const int places = (angles + 31) / 32 * 32;
            std::vector<float> phi;
            for (int k = 0; k < angles; ++k) {
                const int kind = static_cast<int>(random() % 3);
                const float grid = static_cast<float>(static_cast<int>(random() % 1441) - 720) /
                                   static_cast<float>(1 << (random() % 3));
                phi.push_back(kind == 0 ? grid : batches::random_angle(random, kind == 1));
            }
            const std::size_t size = static_cast<std::size_t>(rows) * places;
            std::vector<float> sine(size, -1.0f);
            std::vector<float> cosine(size, -1.0f);
            const int finite_rows = kernels->sine_cosine_table(rows, phi.data(), angles, places,
                                                               places, sine.data(), cosine.data());
            int expected_finite_rows = rows;
            for (int t = 0; t < rows; ++t) {
                for (int j = 0; j < places; ++j) {
                    const float x = static_cast<float>(2 * t) * (j < angles ? phi[j] : 0.0f);
                    float expected_sine;
                    float expected_cosine;
                    sorvane::detail::platform_sine_cosine(x, &expected_sine, &expected_cosine);
                    const std::size_t at = static_cast<std::size_t>(t) * places + j;
                    differing += check::bits(sine[at]) != check::bits(expected_sine) ||
                                 check::bits(cosine[at]) != check::bits(expected_cosine);
                    if (!(std::isfinite(expected_sine) && std::isfinite(expected_cosine)) &&
                        t < expected_finite_rows) {
                        expected_finite_rows = t;
                    }
                }
            }
            wrong_finite_rows += finite_rows != expected_finite_rows;
        }
    }
    CHECK(differing == 0);
    CHECK(wrong_finite_rows == 0);
}

int main(int argc, char** argv) {
    const bool besides_batch_entry =
        argc == 4 && std::strcmp(argv[3], "--besides-batch-entry") == 0;
    if ((argc != 3 && !besides_batch_entry) || std::strcmp(argv[1], "--path") != 0) {
        std::fprintf(stderr, "usage: path_tests --path NAME [--besides-batch-entry]\n");
        return 2;
    }
    bool known = false;
    for (Path path : sorvane::detail::kAllPaths) {
        if (std::strcmp(argv[2], sorvane::detail::path_name(path)) == 0) {
            tested_path = path;
            known = true;
        }
    }
    if (!known) {
        std::fprintf(stderr, "unknown path %s\n", argv[2]);
        return 2;
    }
    if (!sorvane::detail::path_available(tested_path)) {
        std::printf("SKIP path %s: not in this build or not supported by this CPU\n", argv[2]);
        return 77;
    }
    if (emulated::skip_where_native(tested_path)) return 77;
    std::printf("path %s\n", argv[2]);
    check::Selection selection;
    if (besides_batch_entry && tested_path == sorvane::detail::fastest_path()) {
        std::printf("the batch entry's path: its random and mixed calls are in the kernel tests\n");
        selection.excluded.push_back(kAlsoOnBatchEntry);
    }
    return check::run(selection);
}
