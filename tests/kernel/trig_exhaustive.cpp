// Every single-precision radian |y| < 2^20: the vector sine and cosine, where
// their rounding guard accepts a lane, equal the platform's sin and cos
// rounded to single.
//
// Usage: trig_exhaustive [--step N]
// With N > 2 only the pair of arguments at every N-th bit pattern is checked,
// still across every binade: for instrumented builds, where the full range
// takes too long.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "check.h"
#include "kernel.h"

namespace {

constexpr std::uint32_t kLimitBits = 0x49800000u;  // 2^20
constexpr std::uint32_t kChunk = 1u << 20;
static_assert(kLimitBits % kChunk == 0, "whole chunks");

// Distance between the bit patterns of successive argument pairs; 2 checks
// every argument.
std::uint32_t step = 2;

struct Tally {
    std::uint64_t lanes = 0;
    std::uint64_t rejected = 0;
    std::uint64_t wrong = 0;
    std::uint32_t first_wrong_bits = 0;
};

void check_range(std::uint32_t begin, std::uint32_t end, Tally* tally) {
    alignas(16) float radians[4];
    alignas(16) float sine[4];
    alignas(16) float cosine[4];
    for (std::uint32_t bits = begin; bits + 1 < end; bits += step) {
        // Two lanes for +y and two for -y.
        radians[0] = check::from_bits(bits);
        radians[1] = check::from_bits(bits + 1);
        radians[2] = -radians[0];
        radians[3] = -radians[1];
        const int accepted = sorvane::detail::sine_cosine_avx2(radians, sine, cosine);
        for (int lane = 0; lane < 4; ++lane) {
            ++tally->lanes;
            if ((accepted & (1 << lane)) == 0) {
                ++tally->rejected;
                continue;
            }
            const double y = radians[lane];
            if (check::bits(sine[lane]) != check::bits(static_cast<float>(std::sin(y))) ||
                check::bits(cosine[lane]) != check::bits(static_cast<float>(std::cos(y)))) {
                if (tally->wrong == 0) tally->first_wrong_bits = check::bits(radians[lane]);
                ++tally->wrong;
            }
        }
    }
}

}  // namespace

TEST_CASE("vector sine and cosine round like the platform's for every |y| < 2^20") {
    if (!sorvane::detail::vector_path_available()) {
        std::printf("  no AVX2+FMA on this CPU: the vector path is never used here\n");
        return;
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::uint32_t> next{0};
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (;;) {
                const std::uint32_t begin = next.fetch_add(kChunk);
                if (begin >= kLimitBits) break;
                const std::uint32_t end = begin + kChunk < kLimitBits ? begin + kChunk : kLimitBits;
                check_range(begin, end, &tallies[t]);
            }
        });
    }
    Tally total;
    for (unsigned t = 0; t < threads; ++t) {
        workers[t].join();
        total.lanes += tallies[t].lanes;
        total.rejected += tallies[t].rejected;
        if (tallies[t].wrong != 0 && total.wrong == 0) {
            total.first_wrong_bits = tallies[t].first_wrong_bits;
        }
        total.wrong += tallies[t].wrong;
    }
    std::printf("  %llu arguments, %llu left to the platform's functions (1 in %.0f), %llu wrong\n",
                static_cast<unsigned long long>(total.lanes),
                static_cast<unsigned long long>(total.rejected),
                total.rejected ? static_cast<double>(total.lanes) / total.rejected : 0.0,
                static_cast<unsigned long long>(total.wrong));
    if (total.wrong != 0) {
        std::printf("  first wrong argument: %s\n",
                    check::describe(check::from_bits(total.first_wrong_bits)).c_str());
    }
    const std::uint64_t pairs_per_chunk = (kChunk - 2) / step + 1;
    CHECK(total.lanes == 4 * pairs_per_chunk * (kLimitBits / kChunk));
    CHECK(total.wrong == 0);
    // The guard costs nothing measurable only if it rarely fires.
    CHECK(total.rejected * 10000 < total.lanes);
}

int main(int argc, char** argv) {
    const bool stepped = argc == 3 && std::strcmp(argv[1], "--step") == 0;
    // Read wide, so that an out-of-range N is refused rather than wrapped.
    const unsigned long long wanted = stepped ? std::strtoull(argv[2], nullptr, 10) : 2;
    if ((argc != 1 && !stepped) || wanted < 2 || wanted > kChunk) {
        std::fprintf(stderr, "usage: trig_exhaustive [--step N], 2 <= N <= %u\n", kChunk);
        return 2;
    }
    step = static_cast<std::uint32_t>(wanted);
    return check::run_all(nullptr);
}
