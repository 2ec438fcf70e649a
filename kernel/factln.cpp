#include <atomic>
#include <cstdint>
#include <limits>

#include "kernel.h"

namespace {

constexpr int kCacheSize = 100;

// ln(k!) for k < kCacheSize, filled on first request and never cleared.
// Threads share it: of the calls that find an entry empty, the one that
// claims it (state 0 to 1) writes the value, and state 2 publishes it; the
// others compute the same value for themselves meanwhile.
double cached_value[kCacheSize];
std::atomic<int> cached_state[kCacheSize];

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
    const int state = cached_state[n].load(std::memory_order_acquire);
    if (state == 2) return cached_value[n];
    const double value = lanczos_log_factorial(n);
    int empty = 0;
    if (state == 0 &&
        cached_state[n].compare_exchange_strong(empty, 1, std::memory_order_relaxed)) {
        cached_value[n] = value;
        cached_state[n].store(2, std::memory_order_release);
    }
    return value;
}

}  // namespace sorvane::detail

extern "C" double factln_(const int* n) { return sorvane::detail::log_factorial(*n); }
