#include <cstdint>
#include <limits>

#include "kernel.h"

namespace {

constexpr int kCacheSize = 100;

// ln(k!) for k < kCacheSize, filled on first request and never cleared.
// Unguarded: every caller holds the interpreter's global lock.
double cached_value[kCacheSize];
int cached_flag[kCacheSize];

double lanczos_log_factorial(std::int64_t n) {
    // n + 1 is formed in single precision, as the argument of dgammln is.
    const float x = static_cast<float>(n) + 1.0f;
    return dgammln_(&x);
}

}  // namespace

namespace sorvane::detail {

double log_factorial(std::int64_t n) {
    if (n < 0) {
        return std::numeric_limits<double>::infinity();
    }
    if (n >= kCacheSize) {
        return lanczos_log_factorial(n);
    }
    if (cached_flag[n] == 0) {
        cached_flag[n] = 1;
        cached_value[n] = lanczos_log_factorial(n);
    }
    return cached_value[n];
}

}  // namespace sorvane::detail

extern "C" double factln_(const int* n) {
    return sorvane::detail::log_factorial(*n);
}
