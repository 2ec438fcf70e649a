// The entries compute alike whatever floating-point state the caller left:
// flush-to-zero, denormals-are-zero, any rounding mode, raised exception
// flags.  And they hand that state back as it was, flags included.
#include <cfenv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "kernel.h"

namespace {

// The thread's floating-point registers, as far as they can change a result
// or report one.
struct FpRegisters {
#if defined(__x86_64__)
    std::uint32_t mxcsr;
    std::uint16_t x87_control;
    std::uint16_t x87_status;
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    std::uint64_t fpsr;
#endif
};

#if defined(__x86_64__)
constexpr std::uint32_t kFlushToZero = 1u << 15;
constexpr std::uint32_t kDenormalsAreZero = 1u << 6;
constexpr std::uint32_t kSseFlags = 0x3f;

FpRegisters read_registers() {
    FpRegisters r;
    asm volatile("stmxcsr %0" : "=m"(r.mxcsr)::"memory");
    asm volatile("fnstcw %0" : "=m"(r.x87_control)::"memory");
    asm volatile("fnstsw %0" : "=m"(r.x87_status)::"memory");
    return r;
}

void write_sse(std::uint32_t mxcsr) { asm volatile("ldmxcsr %0" ::"m"(mxcsr) : "memory"); }
void write_x87_control(std::uint16_t control) {
    asm volatile("fldcw %0" ::"m"(control) : "memory");
}

bool same_registers(const FpRegisters& a, const FpRegisters& b) {
    // Of the x87 status word only the exception flags belong to the caller;
    // the rest describes the register stack.
    return a.mxcsr == b.mxcsr && a.x87_control == b.x87_control &&
           (a.x87_status & 0x3f) == (b.x87_status & 0x3f);
}

std::string describe(const FpRegisters& r) {
    char text[96];
    std::snprintf(text, sizeof text, "MXCSR 0x%04" PRIx32 ", x87 control 0x%04x, status 0x%04x",
                  r.mxcsr, static_cast<unsigned>(r.x87_control),
                  static_cast<unsigned>(r.x87_status));
    return text;
}
#elif defined(__aarch64__)
constexpr std::uint64_t kFlushToZero = 1u << 24;
constexpr std::uint64_t kCumulativeFlags = 0x9f;

FpRegisters read_registers() {
    FpRegisters r;
    asm volatile("mrs %0, fpcr" : "=r"(r.fpcr)::"memory");
    asm volatile("mrs %0, fpsr" : "=r"(r.fpsr)::"memory");
    return r;
}

void write_fpcr(std::uint64_t fpcr) { asm volatile("msr fpcr, %0" ::"r"(fpcr) : "memory"); }
void write_fpsr(std::uint64_t fpsr) { asm volatile("msr fpsr, %0" ::"r"(fpsr) : "memory"); }

bool same_registers(const FpRegisters& a, const FpRegisters& b) {
    return a.fpcr == b.fpcr && a.fpsr == b.fpsr;
}

std::string describe(const FpRegisters& r) {
    char text[64];
    std::snprintf(text, sizeof text, "FPCR 0x%08" PRIx64 ", FPSR 0x%08" PRIx64, r.fpcr, r.fpsr);
    return text;
}
#endif

#if defined(__x86_64__) || defined(__aarch64__)

// The state in which the reference results are computed, flags clear.
void set_default_state() {
#if defined(__x86_64__)
    asm volatile("fnclex" ::: "memory");
    write_x87_control(0x037f);
    write_sse(0x1f80);
#else
    write_fpcr(0);
    write_fpsr(0);
#endif
}

// A caller's state, set on top of the default one.
struct CallerState {
    const char* name;
    void (*set)();
};

void set_rounding(int mode) {
    set_default_state();
    std::fesetround(mode);
}

const CallerState kCallerStates[] = {
    {"default, flags clear", set_default_state},
    {"flush to zero, denormals are zero",
     [] {
         set_default_state();
#if defined(__x86_64__)
         write_sse(read_registers().mxcsr | kFlushToZero | kDenormalsAreZero);
#else
         write_fpcr(read_registers().fpcr | kFlushToZero);
#endif
     }},
    {"rounding upward", [] { set_rounding(FE_UPWARD); }},
    {"rounding downward", [] { set_rounding(FE_DOWNWARD); }},
    {"rounding toward zero", [] { set_rounding(FE_TOWARDZERO); }},
    {"every exception flag raised",
     [] {
         set_default_state();
#if defined(__x86_64__)
         write_sse(read_registers().mxcsr | kSseFlags);
#else
         write_fpsr(read_registers().fpsr | kCumulativeFlags);
#endif
     }},
#if defined(__x86_64__)
    // Only x87 instructions see this word: identical results show that
    // neither the kernel nor the math functions it calls use them.
    {"x87 rounding upward at 24-bit precision",
     [] {
         set_default_state();
         const std::uint16_t control = read_registers().x87_control;
         write_x87_control(static_cast<std::uint16_t>((control & ~0x0f00u) | 0x0800u));
     }},
#endif
};

// (l, i): table degrees of even and odd order, a degree above the table, an
// odd degree, and one whose series spans more than one block of terms.
const int kPairs[][2] = {{2, 0}, {10, -3}, {34, 12}, {40, 7}, {31, 2}, {300, 5}};

std::vector<float> test_angles() {
    std::vector<float> phi;
    std::mt19937_64 random(20261221);
    std::uniform_real_distribution<float> uniform(-360.0f, 360.0f);
    for (int k = 0; k < 1000; ++k) phi.push_back(uniform(random));
    for (int degree = -360; degree <= 360; ++degree) phi.push_back(static_cast<float>(degree));
    const float denorm_min = std::numeric_limits<float>::denorm_min();
    const float smallest_normal = std::numeric_limits<float>::min();
    for (float x : {denorm_min, 3 * denorm_min, 1e-40f, 0.5f * smallest_normal, smallest_normal,
                    1e-30f, 1e7f, std::numeric_limits<float>::infinity()}) {
        phi.push_back(x);
        phi.push_back(-x);
    }
    for (float x : {0.0f, -0.0f, 90.0f, 180.0f, std::numeric_limits<float>::quiet_NaN()}) {
        phi.push_back(x);
    }
    return phi;
}

struct Results {
    std::vector<float> table;
    std::vector<float> words;  // pcrs then dpdps, pair after pair
};

void evaluate_pairs(const std::vector<float>& phi, std::vector<float>* words) {
    const int nphi = static_cast<int>(phi.size());
    std::vector<float> pcrs(phi.size());
    std::vector<float> dpdps(phi.size());
    words->clear();
    for (const auto& pair : kPairs) {
        pyplmpsi_(&pair[0], &pair[1], &nphi, phi.data(), pcrs.data(), dpdps.data());
        words->insert(words->end(), pcrs.begin(), pcrs.end());
        words->insert(words->end(), dpdps.begin(), dpdps.end());
    }
}

std::vector<float> table_copy() { return std::vector<float>(qlmnval_, qlmnval_ + kQlmnTableSize); }

int differing_words(const std::vector<float>& a, const std::vector<float>& b) {
    int count = 0;
    for (std::size_t k = 0; k < a.size(); ++k) count += check::bits(a[k]) != check::bits(b[k]);
    return count;
}

// The table and the batches of the default state.  Every log-factorial that
// the cache keeps is computed here first, in that state.
const Results& reference() {
    static const Results results = [] {
        set_default_state();
        for (int n = 0; n < 100; ++n) factln_(&n);
        pyqlmninit_();
        Results r;
        r.table = table_copy();
        evaluate_pairs(test_angles(), &r.words);
        return r;
    }();
    return results;
}

#endif

}  // namespace

#if defined(__x86_64__) || defined(__aarch64__)

TEST_CASE("entries under any caller's floating-point state: default bits, state handed back") {
    const Results& expected = reference();
    const std::vector<float> phi = test_angles();
    for (const CallerState& state : kCallerStates) {
        Results under_state;
        state.set();
        const FpRegisters before = read_registers();
        // Filling the table again also discards the coefficients that the
        // batch entry remembers, so they are computed anew in this state.
        pyqlmninit_();
        const FpRegisters after_fill = read_registers();
        evaluate_pairs(phi, &under_state.words);
        const FpRegisters after_batch = read_registers();
        set_default_state();
        under_state.table = table_copy();

        const int table_differences = differing_words(under_state.table, expected.table);
        const int batch_differences = differing_words(under_state.words, expected.words);
        if (table_differences != 0 || batch_differences != 0) {
            check::fail(__FILE__, __LINE__,
                        std::string(state.name) + ": " + std::to_string(table_differences) +
                            " of " + std::to_string(kQlmnTableSize) + " table words and " +
                            std::to_string(batch_differences) + " of " +
                            std::to_string(expected.words.size()) + " result words differ");
        }
        if (!same_registers(after_fill, before) || !same_registers(after_batch, before)) {
            check::fail(__FILE__, __LINE__,
                        std::string(state.name) + ": before " + describe(before) +
                            "; after the fill " + describe(after_fill) + "; after the batch " +
                            describe(after_batch));
        }
        // Leave the default table for the cases that follow.
        pyqlmninit_();
    }
}

#else

TEST_CASE("entries under any caller's floating-point state (x86-64 and aarch64 only)") {
    check::skip("the floating-point registers are read on x86-64 and aarch64 only");
}

#endif
