// The run-time choice of a code path from what the CPU supports.
#include "dispatch.h"

#include <atomic>
#include <cstring>

#include "kernel_testing.h"  // the probes, in the table beside the kernels

namespace sorvane::detail {

namespace {

// The CPU checks also cover the operating system's saving of the wider
// registers.
#if defined(SORVANE_EMULATED_LANES)
// Every unit emulated: any CPU runs them.
bool cpu_has_avx2() { return true; }
bool cpu_has_avx512() { return true; }
#elif defined(__x86_64__)
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool cpu_has_avx512() {
    return cpu_has_avx2() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512dq");
}
#endif
bool always() { return true; }  // Advanced SIMD is part of every aarch64 CPU

struct PathEntry {
    Path path;
    const char* name;
    bool (*cpu_supports)();        // null: not compiled into this build
    const VectorKernels* kernels;  // null: the portable path
    const VectorProbes* probes;    // the tests' only
};

// In the order of kAllPaths.
constexpr PathEntry kPaths[] = {
#if defined(__x86_64__) || defined(SORVANE_EMULATED_LANES)
    {Path::kAvx512, "avx512", &cpu_has_avx512, &avx512_kernels, &avx512_probes},
    {Path::kAvx2, "avx2", &cpu_has_avx2, &avx2_kernels, &avx2_probes},
#else
    {Path::kAvx512, "avx512", nullptr, nullptr, nullptr},
    {Path::kAvx2, "avx2", nullptr, nullptr, nullptr},
#endif
#if defined(__aarch64__) || defined(SORVANE_EMULATED_LANES)
    {Path::kNeon, "neon", &always, &neon_kernels, &neon_probes},
#else
    {Path::kNeon, "neon", nullptr, nullptr, nullptr},
#endif
    {Path::kPortable, "portable", &always, nullptr, nullptr},
};
static_assert(sizeof kPaths / sizeof kPaths[0] == sizeof kAllPaths / sizeof kAllPaths[0],
              "one entry per path");

const PathEntry& entry(Path path) {
    for (const PathEntry& e : kPaths) {
        if (e.path == path) return e;
    }
    return kPaths[sizeof kPaths / sizeof kPaths[0] - 1];
}

std::atomic<bool> chosen{false};
std::atomic<Path> chosen_path{Path::kPortable};
std::atomic<Path> latest_path{Path::kPortable};

}  // namespace

const char* path_name(Path path) { return entry(path).name; }

bool path_from_name(const char* name, Path* path) {
    for (const PathEntry& e : kPaths) {
        if (std::strcmp(e.name, name) == 0) {
            *path = e.path;
            return true;
        }
    }
    return false;
}

bool path_available(Path path) {
    const PathEntry& e = entry(path);
    return e.cpu_supports != nullptr && e.cpu_supports();
}

const VectorKernels* path_kernels(Path path) {
    return path_available(path) ? entry(path).kernels : nullptr;
}

const VectorProbes* path_probes(Path path) {
    return path_available(path) ? entry(path).probes : nullptr;
}

Path fastest_path() {
    static const Path fastest = [] {
        for (const PathEntry& e : kPaths) {
            if (path_available(e.path)) return e.path;
        }
        return Path::kPortable;
    }();
    return fastest;
}

Path batch_path() {
    return chosen.load(std::memory_order_acquire) ? chosen_path.load(std::memory_order_relaxed)
                                                  : fastest_path();
}

void use_path(Path path) {
    if (!path_available(path)) return;
    chosen_path.store(path, std::memory_order_relaxed);
    chosen.store(true, std::memory_order_release);
}

Path latest_batch_path() { return latest_path.load(std::memory_order_relaxed); }

bool pyplmpsi_on_path(Path path, int l, int i, int nphi, const float* phi, float* pcrs,
                      float* dpdps, const StopHook* hook) {
    if (nphi <= 0) return true;
    // Written only when it changes: calls from many threads share the line.
    if (latest_path.load(std::memory_order_relaxed) != path) {
        latest_path.store(path, std::memory_order_relaxed);
    }
    const VectorKernels* kernels = path_kernels(path);
    return evaluate_batch(
        kernels != nullptr ? kernels->accumulate_block : &accumulate_block_portable, l, i, nphi,
        phi, pcrs, dpdps, hook);
}

}  // namespace sorvane::detail
