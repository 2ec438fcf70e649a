// A minimal test harness: named cases, bit-exact float comparisons, and the
// closing line "N passed, N skipped, N failed".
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
    // Must run before anything in the process has filled the coefficient
    // table: such a case runs only under --fresh, one per process.
    bool fresh;
};

inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

inline int& failures_in_case() {
    static int count = 0;
    return count;
}

inline std::string& skip_reason() {
    static std::string reason;
    return reason;
}

struct Register {
    Register(const char* name, std::function<void()> body, bool fresh = false) {
        registry().push_back({name, std::move(body), fresh});
    }
};

inline void fail(const char* file, int line, const std::string& what) {
    if (failures_in_case() < 10) {
        std::printf("  %s:%d: %s\n", file, line, what.c_str());
    }
    ++failures_in_case();
}

// Called by a case that cannot run here; the case then counts as skipped,
// never as passed.
inline void skip(const std::string& reason) { skip_reason() = reason; }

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

struct Selection {
    bool fresh = false;                 // the fresh cases instead of the others
    const char* filter = nullptr;       // only names containing this
    std::vector<const char*> excluded;  // no names containing any of these
};

// Exit status as meson reads it: 1 if a case failed or nothing was selected
// (a mistyped filter must not pass), 77 (skip) if any case could not run,
// else 0.
inline int run(const Selection& selection) {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    for (const Case& c : registry()) {
        if (c.fresh != selection.fresh) continue;
        if (selection.filter != nullptr && std::strstr(c.name, selection.filter) == nullptr) {
            continue;
        }
        bool excluded = false;
        for (const char* text : selection.excluded) {
            excluded = excluded || std::strstr(c.name, text) != nullptr;
        }
        if (excluded) continue;
        if (selection.fresh && passed + skipped + failed != 0) {
            std::printf("FAIL %s: a fresh case needs a process of its own; select one by name\n",
                        c.name);
            return 1;
        }
        failures_in_case() = 0;
        skip_reason().clear();
        c.body();
        if (failures_in_case() != 0) {
            ++failed;
            std::printf("FAIL %s (%d failed checks)\n", c.name, failures_in_case());
        } else if (!skip_reason().empty()) {
            ++skipped;
            std::printf("SKIP %s: %s\n", c.name, skip_reason().c_str());
        } else {
            ++passed;
            std::printf("PASS %s\n", c.name);
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d skipped, %d failed\n", passed, skipped, failed);
    if (failed != 0) return 1;
    if (passed + skipped == 0) {
        std::printf("no case selected\n");
        return 1;
    }
    return skipped != 0 ? 77 : 0;
}

// Every case that is not fresh whose name contains filter (all when null).
inline int run_all(const char* filter) {
    Selection selection;
    selection.filter = filter;
    return run(selection);
}

}  // namespace check

#define CHECK_CONCAT_(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT_(a, b)
#define CHECK_REGISTER_(name, fresh)                                     \
    static void CHECK_CONCAT(test_body_, __LINE__)();                    \
    static const check::Register CHECK_CONCAT(test_register_, __LINE__)( \
        name, CHECK_CONCAT(test_body_, __LINE__), fresh);                \
    static void CHECK_CONCAT(test_body_, __LINE__)()
#define TEST_CASE(name) CHECK_REGISTER_(name, false)
// A case that needs the process untouched: the coefficient table not yet
// filled.
#define FRESH_TEST_CASE(name) CHECK_REGISTER_(name, true)

#define CHECK(condition)                                               \
    do {                                                               \
        if (!(condition)) check::fail(__FILE__, __LINE__, #condition); \
    } while (0)

// Bit-for-bit equality: distinguishes -0 from +0.
#define CHECK_BITS(actual, expected)                                                            \
    do {                                                                                        \
        const auto actual_ = (actual);                                                          \
        const decltype(actual_) expected_ = (expected);                                         \
        if (check::bits(actual_) != check::bits(expected_))                                     \
            check::fail(__FILE__, __LINE__,                                                     \
                        std::string(#actual " = ") + check::describe(actual_) + ", expected " + \
                            check::describe(expected_));                                        \
    } while (0)

#define CHECK_NEAR(actual, expected, tolerance)                                                 \
    do {                                                                                        \
        const double actual_ = (actual);                                                        \
        const double expected_ = (expected);                                                    \
        if (!(std::fabs(actual_ - expected_) <= (tolerance)))                                   \
            check::fail(__FILE__, __LINE__,                                                     \
                        std::string(#actual " = ") + check::describe(actual_) + ", expected " + \
                            check::describe(expected_));                                        \
    } while (0)

#endif  // SORVANE_TESTS_CHECK_H
