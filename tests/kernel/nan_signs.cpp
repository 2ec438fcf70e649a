// Every path of the batch entry against the plain per-angle evaluation from
// degree 517 on, where the coefficients are NaN of both signs (the factorial
// sums overflow double precision): which NaN a result carries depends on the
// order of the operands of every sum and product, and each path must keep the
// plain evaluation's.  The angles of each order go one at a time, in batches
// of 8 and of 16, and all at once, so that tail angles, whole and padded
// groups, and the solo lanes inside a group all meet such terms.
//
// Usage: nan_signs [--values-only] [--thin N]
//   --values-only  NaNs compared as values, whatever their sign and payload:
//                  an emulator need not choose between two NaN operands as
//                  the processor does (qemu-x86_64 gives the second operand's
//                  for addss, the CPU the first's)
//   --thin N       every Nth order of the sweep only, for an emulator
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batches.h"
#include "check.h"
#include "kernel_testing.h"

namespace {

using sorvane::detail::Path;

bool values_only = false;
int thin = 1;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Every kind, with solo angles (NaN, infinite, beyond the direct
// evaluation) in each group of eight; 19 of them, so that every batching
// ends in a padded group.
const float kAngles[] = {0.0f,   21.0f, kNaN,  30.0f,  -30.0f, kInfinity, 90.0f,
                         1e-40f, 45.5f, -kNaN, -7.25f, 1e30f,  123.456f,  -kInfinity,
                         1e-3f,  1e5f,  -0.0f, 180.0f, -1e-44f};
constexpr int kCount = sizeof kAngles / sizeof kAngles[0];
constexpr int kBatchSizes[] = {1, 8, 16, kCount};

// Each order costs some 90 calls of O(l^2) coefficients (every order of
// the four degrees, some 100 minutes of one core), so the orders -l-1 ... l+1
// are swept with an odd step, both parities and both signs, and the ends.
struct Sweep {
    int l;
    int step;
};
constexpr Sweep kSweeps[] = {{517, 29}, {518, 31}, {600, 47}, {1000, 167}};

struct Order {
    int l;
    int i;
};

std::vector<Order> swept_orders() {
    std::vector<Order> swept;
    for (const Sweep& sweep : kSweeps) {
        for (int i = -sweep.l - 1; i < sweep.l + 1; i += sweep.step) swept.push_back({sweep.l, i});
        swept.push_back({sweep.l, sweep.l + 1});
        swept.push_back({sweep.l, sweep.l});
    }
    // Where the two orders of a sum's operands give NaNs of opposite signs.
    std::vector<Order> orders = {{517, 7}};
    for (std::size_t n = 0; n < swept.size(); n += static_cast<std::size_t>(thin)) {
        orders.push_back(swept[n]);
    }
    return orders;
}

bool same(float actual, float expected) {
    if (values_only && std::isnan(actual) && std::isnan(expected)) return true;
    return check::bits(actual) == check::bits(expected);
}

}  // namespace

TEST_CASE("every path equals the per-angle evaluation where coefficients are NaN of both signs") {
    batches::fill_table_once();
    std::vector<Path> paths;
    std::string names;
    for (Path path : sorvane::detail::kAllPaths) {
        if (!sorvane::detail::path_available(path)) continue;
        paths.push_back(path);
        names += std::string(names.empty() ? "" : ", ") + sorvane::detail::path_name(path);
    }
    const std::vector<Order> orders = swept_orders();
    std::atomic<std::size_t> next{0};
    std::atomic<long long> mismatches{0};
    std::mutex report;
    // In threads: these series have more terms than one block, for which the
    // batch entry keeps no cache.
    auto work = [&] {
        for (std::size_t n; (n = next++) < orders.size();) {
            const int l = orders[n].l;
            const int i = orders[n].i;
            float p[kCount];
            float dp[kCount];
            for (int k = 0; k < kCount; ++k) plmpsi_(&l, &i, &kAngles[k], &p[k], &dp[k]);
            for (Path path : paths) {
                for (int size : kBatchSizes) {
                    float pcrs[kCount];
                    float dpdps[kCount];
                    for (int start = 0; start < kCount; start += size) {
                        const int count = kCount - start < size ? kCount - start : size;
                        sorvane::detail::pyplmpsi_on_path(path, l, i, count, &kAngles[start],
                                                          &pcrs[start], &dpdps[start]);
                    }
                    for (int k = 0; k < kCount; ++k) {
                        if (same(pcrs[k], p[k]) && same(dpdps[k], dp[k])) continue;
                        const std::lock_guard<std::mutex> lock(report);
                        if (mismatches++ < 5) {
                            std::printf(
                                "  %s, batches of %d: l=%d i=%d psi=%s: p %s vs %s, "
                                "dp %s vs %s\n",
                                sorvane::detail::path_name(path), size, l, i,
                                check::describe(kAngles[k]).c_str(),
                                check::describe(pcrs[k]).c_str(), check::describe(p[k]).c_str(),
                                check::describe(dpdps[k]).c_str(), check::describe(dp[k]).c_str());
                        }
                    }
                }
            }
        }
    };
    std::vector<std::thread> workers;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
    for (std::thread& worker : workers) worker.join();
    std::printf(
        "  paths %s; %zu orders of degrees 517 to 1000 at %d angles, NaN signs %s; "
        "%lld mismatches\n",
        names.c_str(), orders.size(), kCount, values_only ? "not compared" : "compared",
        mismatches.load());
    CHECK(mismatches.load() == 0);
}

int main(int argc, char** argv) {
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--values-only") == 0) {
            values_only = true;
        } else if (std::strcmp(argv[a], "--thin") == 0 && a + 1 < argc &&
                   std::atoi(argv[a + 1]) > 0) {
            thin = std::atoi(argv[++a]);
        } else {
            std::fprintf(stderr, "usage: nan_signs [--values-only] [--thin N]\n");
            return 2;
        }
    }
    return check::run_all(nullptr);
}
