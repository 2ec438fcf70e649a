// The guarded sine and cosine of the vector paths against the platform's sin
// and cos rounded to single, wherever their guards accept a lane:
// - the direct evaluation at every single-precision radian |y| < 2^20;
// - the rotation for the terms s = 2 ... 140 (restarts and the longest runs
//   between them included) and s = 1, 3, ... 63 (a block short enough for
//   two chains' doubled step, started away from s = 2) at angles across
//   every binade up to its limit, on both sides of the switch to the cubic
//   correction.
//
// Usage: trig_exhaustive [--path NAME] [--step N]
// Without --path every vector path available here is checked; a named path
// that is not is a skip (exit 77).  With N > 2 only the pair of arguments at
// every N-th bit pattern is checked, still across every binade: for
// instrumented builds, where the full range takes too long.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "check.h"
#include "emulated/native_units.h"
#include "kernel.h"
#include "kernel_testing.h"

namespace {

using sorvane::detail::Path;
using sorvane::detail::VectorProbes;

constexpr std::uint32_t kLimitBits = 0x49800000u;  // 2^20
constexpr std::uint32_t kChunk = 1u << 20;
static_assert(kLimitBits % kChunk == 0, "whole chunks");

// Distance between the bit patterns of successive argument pairs; 2 checks
// every argument.
std::uint32_t step = 2;
std::vector<Path> tested_paths;

struct Tally {
    std::uint64_t lanes = 0;
    std::uint64_t rejected = 0;
    std::uint64_t wrong = 0;
    std::uint32_t first_wrong_bits = 0;
    float first_wrong_s = 0.0f;
    // Of these, the lanes at angles of a degree or more.
    std::uint64_t ordinary_lanes = 0;
    std::uint64_t ordinary_rejected = 0;
    // The largest error of the rotation's double values, in units of its bound.
    double worst_error = 0.0;
    // The smallest distance from an argument to a multiple of pi/2.
    double smallest_distance = 1.0;

    void add(const Tally& other) {
        smallest_distance = std::min(smallest_distance, other.smallest_distance);
        lanes += other.lanes;
        rejected += other.rejected;
        ordinary_lanes += other.ordinary_lanes;
        ordinary_rejected += other.ordinary_rejected;
        worst_error = std::max(worst_error, other.worst_error);
        if (other.wrong != 0 && wrong == 0) {
            first_wrong_bits = other.first_wrong_bits;
            first_wrong_s = other.first_wrong_s;
        }
        wrong += other.wrong;
    }
};

bool rounds_like_platform(float x_degrees_or_radians, bool degrees, float sine, float cosine) {
    float expected_sine;
    float expected_cosine;
    if (degrees) {
        expected_sine = sind_(&x_degrees_or_radians);
        expected_cosine = cosd_(&x_degrees_or_radians);
    } else {
        const double y = x_degrees_or_radians;
        expected_sine = static_cast<float>(std::sin(y));
        expected_cosine = static_cast<float>(std::cos(y));
    }
    return check::bits(sine) == check::bits(expected_sine) &&
           check::bits(cosine) == check::bits(expected_cosine);
}

void check_direct_range(const VectorProbes& probes, std::uint32_t begin, std::uint32_t end,
                        Tally* tally) {
    const int group = probes.group;
    std::vector<float> radians(group);
    std::vector<float> sine(group);
    std::vector<float> cosine(group);
    int filled = 0;
    auto evaluate = [&] {
        const std::uint32_t accepted =
            probes.direct_sine_cosine(radians.data(), sine.data(), cosine.data());
        for (int lane = 0; lane < filled; ++lane) {
            ++tally->lanes;
            if ((accepted & (1u << lane)) == 0) {
                ++tally->rejected;
                continue;
            }
            if (!rounds_like_platform(radians[lane], false, sine[lane], cosine[lane])) {
                if (tally->wrong == 0) tally->first_wrong_bits = check::bits(radians[lane]);
                ++tally->wrong;
            }
        }
        filled = 0;
    };
    for (std::uint32_t bits = begin; bits + 1 < end; bits += step) {
        // Two lanes for +y and two for -y.
        radians[filled] = check::from_bits(bits);
        radians[filled + 1] = check::from_bits(bits + 1);
        radians[filled + 2] = -radians[filled];
        radians[filled + 3] = -radians[filled + 1];
        filled += 4;
        if (filled == group) evaluate();
    }
    if (filled != 0) {
        for (int lane = filled; lane < group; ++lane) radians[lane] = 0.5f;
        evaluate();
    }
}

template <class Work>
Tally in_threads(std::uint32_t total, std::uint32_t chunk, Work work) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::uint32_t> next{0};
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (;;) {
                const std::uint32_t begin = next.fetch_add(chunk);
                if (begin >= total) break;
                work(begin, std::min(begin + chunk, total), &tallies[t]);
            }
        });
    }
    Tally sum;
    for (unsigned t = 0; t < threads; ++t) {
        workers[t].join();
        sum.add(tallies[t]);
    }
    return sum;
}

void report(const char* what, const Tally& total) {
    std::printf(
        "  %s: %llu arguments, %llu left to the platform's functions (1 in %.0f), "
        "%llu wrong\n",
        what, static_cast<unsigned long long>(total.lanes),
        static_cast<unsigned long long>(total.rejected),
        total.rejected ? static_cast<double>(total.lanes) / total.rejected : 0.0,
        static_cast<unsigned long long>(total.wrong));
    if (total.wrong != 0) {
        std::printf("  first wrong argument: %s (s = %g)\n",
                    check::describe(check::from_bits(total.first_wrong_bits)).c_str(),
                    static_cast<double>(total.first_wrong_s));
    }
}

// The rotation's terms s = first_s, first_s + 2, ...: count of them, every
// |s psi| <= 2^10 radians for |psi| up to the block's rotation limit.
struct RotationTerms {
    float first_s;
    int count;
    float largest_s() const { return first_s + 2.0f * static_cast<float>(count - 1); }
    float angle_limit() const { return sorvane::detail::block_limits(largest_s()).rotation; }
};
constexpr int kMostRotationTerms = 70;
constexpr RotationTerms kRotationTerms[] = {{2.0f, kMostRotationTerms}, {1.0f, 32}};
constexpr std::uint32_t kRotationFirstBits = 0x30800000u;  // 2^-30
// Groups of consecutive angles this many bit patterns apart (fewer with a
// larger step).
constexpr std::uint32_t kRotationStride = 1u << 9;

void check_rotation_range(const VectorProbes& probes, RotationTerms rotated, std::uint32_t begin,
                          std::uint32_t end, Tally* tally) {
    const int group = probes.group;
    const int count = rotated.count;
    const float angle_limit = rotated.angle_limit();
    float s[kMostRotationTerms];
    float zero[kMostRotationTerms] = {};
    for (int k = 0; k < count; ++k) s[k] = rotated.first_s + static_cast<float>(2 * k);
    sorvane::detail::SeriesTerms terms;
    terms.count = count;
    terms.s = s;
    terms.coefficient = zero;
    terms.scaled = zero;
    std::vector<float> psi(group);
    std::vector<float> sine(static_cast<std::size_t>(group) * count);
    std::vector<float> cosine(sine.size());
    std::vector<double> sine_double(sine.size());
    std::vector<double> cosine_double(sine.size());
    std::uint32_t accepted[kMostRotationTerms];
    const std::uint32_t stride = kRotationStride * (step / 2);
    for (std::uint32_t start = begin; start < end; start += stride) {
        // Each group somewhere in its stride, not at the round bit patterns
        // (short mantissas, as on grids of whole degrees) that a fixed
        // stride would pick.
        const std::uint32_t bits = start + ((start * 2654435761u) >> 9) % stride;
        for (int lane = 0; lane < group; ++lane) {
            psi[lane] =
                std::min(check::from_bits(bits + static_cast<std::uint32_t>(lane)), angle_limit);
            if (lane % 2 == 1) psi[lane] = -psi[lane];
        }
        probes.rotation_sine_cosine(terms, psi.data(), sine.data(), cosine.data(), accepted,
                                    sine_double.data(), cosine_double.data());
        for (int k = 0; k < count; ++k) {
            for (int lane = 0; lane < group; ++lane) {
                // The double values against the platform's (within 1 ulp,
                // 2^-53 here): the bound of the proof, with the platform's
                // ulp added.
                {
                    const float x = s[k] * psi[lane];
                    const double y = static_cast<double>(0.017453292f * x);
                    const std::size_t at = static_cast<std::size_t>(k) * group + lane;
                    const double error = std::max(std::fabs(sine_double[at] - std::sin(y)),
                                                  std::fabs(cosine_double[at] - std::cos(y)));
                    tally->worst_error = std::max(tally->worst_error,
                                                  error / (probes.rotation_error_bound + 0x1p-53));
                }
                ++tally->lanes;
                const bool ordinary = std::fabs(psi[lane]) >= 1.0f;
                tally->ordinary_lanes += ordinary;
                if ((accepted[k] & (1u << lane)) == 0) {
                    ++tally->rejected;
                    tally->ordinary_rejected += ordinary;
                    continue;
                }
                const float x = s[k] * psi[lane];
                const std::size_t at = static_cast<std::size_t>(k) * group + lane;
                if (!rounds_like_platform(x, true, sine[at], cosine[at])) {
                    if (tally->wrong == 0) {
                        tally->first_wrong_bits = check::bits(psi[lane]);
                        tally->first_wrong_s = s[k];
                    }
                    ++tally->wrong;
                }
            }
        }
    }
}

}  // namespace

TEST_CASE("direct sine and cosine round like the platform's for every |y| < 2^20") {
    for (Path path : tested_paths) {
        const VectorProbes& probes = *sorvane::detail::path_probes(path);
        const Tally total =
            in_threads(kLimitBits, kChunk, [&](std::uint32_t b, std::uint32_t e, Tally* t) {
                check_direct_range(probes, b, e, t);
            });
        report(sorvane::detail::path_name(path), total);
        const std::uint64_t pairs_per_chunk = (kChunk - 2) / step + 1;
        const std::uint64_t pairs = pairs_per_chunk * (kLimitBits / kChunk);
        CHECK(total.lanes >= 4 * pairs &&
              total.lanes < 4 * pairs + probes.group * (kLimitBits / kChunk));
        CHECK(total.wrong == 0);
        // The guard costs nothing measurable only if it rarely fires.
        CHECK(total.rejected * 10000 < total.lanes);
    }
}

TEST_CASE("every single from pi/4 to 2^20 is more than 2^-28 from a multiple of pi/2") {
    // What lets the direct evaluation's guard be relative alone: a sine or
    // cosine near zero is still above 2^-28.  The remainder in double from
    // two parts of pi/2 is within 2^-80 of the exact one.
    const std::uint32_t first_bits = check::bits(0.78539816f);
    const Tally total = in_threads(
        kLimitBits - first_bits, kChunk, [&](std::uint32_t b, std::uint32_t e, Tally* t) {
            // Every single, or every step-th where the run is thinned.
            const std::uint32_t stride = step == 2 ? 1 : step;
            for (std::uint32_t bits = first_bits + b; bits < first_bits + e; bits += stride) {
                const double y = check::from_bits(bits);
                const double k = std::nearbyint(y * 0.6366197723675814);
                const double r =
                    std::fma(-k, 6.123233995736766e-17, std::fma(-k, 1.5707963267948966, y));
                t->smallest_distance = std::min(t->smallest_distance, std::fabs(r));
            }
        });
    const double least = total.smallest_distance;
    std::printf("  smallest distance: 2^%.2f\n", std::log2(least));
    CHECK(least > 0x1p-28);
}

TEST_CASE("rotated sine and cosine round like the platform's up to the rotation's limit") {
    for (Path path : tested_paths) {
        for (const RotationTerms& rotated : kRotationTerms) {
            const VectorProbes& probes = *sorvane::detail::path_probes(path);
            const std::uint32_t last_bits = check::bits(rotated.angle_limit()) + 64;
            const Tally total =
                in_threads(last_bits - kRotationFirstBits, 1u << 20,
                           [&](std::uint32_t b, std::uint32_t e, Tally* t) {
                               check_rotation_range(probes, rotated, kRotationFirstBits + b,
                                                    kRotationFirstBits + e, t);
                           });
            std::printf("s = %g ... %g: ", static_cast<double>(rotated.first_s),
                        static_cast<double>(rotated.largest_s()));
            report(sorvane::detail::path_name(path), total);
            CHECK(total.wrong == 0);
            // Values near zero fail the rotation's constant margin: all of them
            // for tiny angles, few for angles of a degree or more.
            std::printf(
                "  at angles of a degree or more: 1 in %.0f left to the direct evaluation\n",
                total.ordinary_rejected
                    ? static_cast<double>(total.ordinary_lanes) / total.ordinary_rejected
                    : 0.0);
            CHECK(total.ordinary_rejected * 1000 < total.ordinary_lanes);
            std::printf("  largest error of the rotated values: %.3g of its bound\n",
                        total.worst_error);
            CHECK(total.worst_error <= 1.0);
        }
    }
}

int main(int argc, char** argv) {
    const char* path_arg = nullptr;
    unsigned long long wanted = 2;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--step") == 0 && a + 1 < argc) {
            // Read wide, so that an out-of-range N is refused rather than wrapped.
            wanted = std::strtoull(argv[++a], nullptr, 10);
        } else if (std::strcmp(argv[a], "--path") == 0 && a + 1 < argc) {
            path_arg = argv[++a];
        } else {
            wanted = 0;
        }
    }
    if (wanted < 2 || wanted > kChunk) {
        std::fprintf(stderr, "usage: trig_exhaustive [--path NAME] [--step N], 2 <= N <= %u\n",
                     kChunk);
        return 2;
    }
    step = static_cast<std::uint32_t>(wanted);
    for (Path path : sorvane::detail::kAllPaths) {
        if (path == Path::kPortable) continue;
        const char* name = sorvane::detail::path_name(path);
        if (path_arg != nullptr && std::strcmp(path_arg, name) != 0) continue;
        if (sorvane::detail::path_available(path)) {
            if (emulated::skip_where_native(path)) {
                if (path_arg != nullptr) return 77;
                continue;
            }
            tested_paths.push_back(path);
        } else {
            std::printf("SKIP path %s: not in this build or not supported by this CPU\n", name);
            if (path_arg != nullptr) return 77;
        }
    }
    if (tested_paths.empty()) {
        std::printf("SKIP no vector path here: the guarded sine and cosine are never used\n");
        return 77;
    }
    return check::run_all(nullptr);
}
