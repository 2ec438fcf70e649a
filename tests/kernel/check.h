// A minimal test harness: named cases, bit-exact float comparisons, and the
// closing line "N passed, N failed".
#ifndef SORVANE_TESTS_CHECK_H
#define SORVANE_TESTS_CHECK_H

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace check {

inline std::uint32_t bits(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float from_bits(std::uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

struct Case {
    const char* name;
    std::function<void()> body;
};

inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

inline int& failures_in_case() {
    static int count = 0;
    return count;
}

struct Register {
    Register(const char* name, std::function<void()> body) {
        registry().push_back({name, std::move(body)});
    }
};

inline void fail(const char* file, int line, const std::string& what) {
    if (failures_in_case() < 10) {
        std::printf("  %s:%d: %s\n", file, line, what.c_str());
    }
    ++failures_in_case();
}

inline std::string describe(float x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08" PRIx32 ")", static_cast<double>(x), bits(x));
    return text;
}

inline std::string describe(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (0x%016" PRIx64 ")", x, bits(x));
    return text;
}

// Runs the cases whose name contains filter (all when null).  Cases named
// "fresh: ..." run first, before any case has touched process-wide state.
inline int run_all(const char* filter) {
    int passed = 0;
    int failed = 0;
    std::vector<Case> ordered;
    for (const Case& c : registry()) {
        if (std::strncmp(c.name, "fresh: ", 7) == 0) ordered.push_back(c);
    }
    for (const Case& c : registry()) {
        if (std::strncmp(c.name, "fresh: ", 7) != 0) ordered.push_back(c);
    }
    for (const Case& c : ordered) {
        if (filter != nullptr && std::strstr(c.name, filter) == nullptr) {
            continue;
        }
        failures_in_case() = 0;
        c.body();
        if (failures_in_case() == 0) {
            ++passed;
            std::printf("PASS %s\n", c.name);
        } else {
            ++failed;
            std::printf("FAIL %s (%d failed checks)\n", c.name, failures_in_case());
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK_CONCAT_(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT_(a, b)
#define TEST_CASE(name)                                                              \
    static void CHECK_CONCAT(test_body_, __LINE__)();                                \
    static const check::Register CHECK_CONCAT(test_register_, __LINE__)(              \
        name, CHECK_CONCAT(test_body_, __LINE__));                                   \
    static void CHECK_CONCAT(test_body_, __LINE__)()

#define CHECK(condition)                                                \
    do {                                                                \
        if (!(condition)) check::fail(__FILE__, __LINE__, #condition); \
    } while (0)

// Bit-for-bit equality: distinguishes -0 from +0.
#define CHECK_BITS(actual, expected)                                                       \
    do {                                                                                   \
        const auto actual_ = (actual);                                                     \
        const decltype(actual_) expected_ = (expected);                                    \
        if (check::bits(actual_) != check::bits(expected_))                                \
            check::fail(__FILE__, __LINE__,                                                \
                        std::string(#actual " = ") + check::describe(actual_) +           \
                            ", expected " + check::describe(expected_));                   \
    } while (0)

#define CHECK_NEAR(actual, expected, tolerance)                                            \
    do {                                                                                   \
        const double actual_ = (actual);                                                   \
        const double expected_ = (expected);                                               \
        if (!(std::fabs(actual_ - expected_) <= (tolerance)))                              \
            check::fail(__FILE__, __LINE__,                                                \
                        std::string(#actual " = ") + check::describe(actual_) +           \
                            ", expected " + check::describe(expected_));                   \
    } while (0)

#endif  // SORVANE_TESTS_CHECK_H
