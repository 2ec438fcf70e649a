// The floating-point state that every result of the kernel is defined in,
// whatever state the calling thread left: a library built with fast-math
// turns on flush-to-zero for the whole thread, and interval or exact
// arithmetic leaves other rounding modes behind.
#ifndef SORVANE_FP_ENVIRONMENT_H
#define SORVANE_FP_ENVIRONMENT_H

#include <cstdint>
#if !defined(__x86_64__) && !defined(__aarch64__)
#include <cfenv>
#endif

namespace sorvane::detail {

// For its lifetime the calling thread computes with rounding to nearest,
// subnormals kept (neither flushed nor read as zero) and every exception
// masked.  At its end the caller's state comes back exactly, exception flags
// included: what the computation raised is not reported to the caller.
// A caller already in that state pays one register read and one write.
class DefaultFloatingPointState {
public:
    DefaultFloatingPointState() noexcept;
    ~DefaultFloatingPointState();
    DefaultFloatingPointState(const DefaultFloatingPointState&) = delete;
    DefaultFloatingPointState& operator=(const DefaultFloatingPointState&) = delete;

private:
    friend class CallerFloatingPointState;
#if defined(__x86_64__)
    std::uint32_t caller_mxcsr_;
#elif defined(__aarch64__)
    std::uint64_t caller_fpcr_;
    std::uint64_t caller_fpsr_;
#else
    std::fenv_t caller_environment_;
#endif
};

// Within the lifetime of a DefaultFloatingPointState, the caller's state back
// for a call out of the kernel (a caller's hook), as though the kernel had
// returned: what the call raises or changes stays the caller's at the end.
// Then the kernel's state again, its flags as they were.
class CallerFloatingPointState {
public:
    explicit CallerFloatingPointState(DefaultFloatingPointState& outer) noexcept;
    ~CallerFloatingPointState();
    CallerFloatingPointState(const CallerFloatingPointState&) = delete;
    CallerFloatingPointState& operator=(const CallerFloatingPointState&) = delete;

private:
    DefaultFloatingPointState& outer_;
#if defined(__x86_64__)
    std::uint32_t kernel_mxcsr_;
#elif defined(__aarch64__)
    std::uint64_t kernel_fpcr_;
    std::uint64_t kernel_fpsr_;
#else
    std::fenv_t kernel_environment_;
#endif
};

// The register accesses are compiler barriers ("memory"): the arguments are
// read after the switch and the results stored before the return.
#if defined(__x86_64__)

// MXCSR: exception flags in bits 0-5, denormals-are-zero bit 6, exception
// masks 7-12, rounding 13-14, flush-to-zero bit 15.  The x87 control word is
// left alone: no x87 instruction runs here (the kernel and the math
// functions it calls compute in SSE registers), so its rounding and
// precision never reach a result.
constexpr std::uint32_t kMxcsrFlags = 0x003f;
constexpr std::uint32_t kMxcsrDefault = 0x1f80;  // all masked, to nearest, FTZ and DAZ off

inline std::uint32_t read_mxcsr() {
    std::uint32_t value;
    asm volatile("stmxcsr %0" : "=m"(value) : : "memory");
    return value;
}

inline void write_mxcsr(std::uint32_t value) {
    asm volatile("ldmxcsr %0" : : "m"(value) : "memory");
}

inline DefaultFloatingPointState::DefaultFloatingPointState() noexcept
    : caller_mxcsr_(read_mxcsr()) {
    if ((caller_mxcsr_ & ~kMxcsrFlags) != kMxcsrDefault) {
        write_mxcsr(kMxcsrDefault | (caller_mxcsr_ & kMxcsrFlags));
    }
}

// Writing back unconditionally: reading the flags first would wait for
// every computation in flight, which costs more than the write.
inline DefaultFloatingPointState::~DefaultFloatingPointState() { write_mxcsr(caller_mxcsr_); }

inline CallerFloatingPointState::CallerFloatingPointState(DefaultFloatingPointState& outer) noexcept
    : outer_(outer), kernel_mxcsr_(read_mxcsr()) {
    write_mxcsr(outer_.caller_mxcsr_);
}

inline CallerFloatingPointState::~CallerFloatingPointState() {
    outer_.caller_mxcsr_ = read_mxcsr();
    write_mxcsr(kernel_mxcsr_);
}

#elif defined(__aarch64__)

// FPCR zero: rounding to nearest, flush-to-zero (FZ, FZ16) and default NaN
// off, no traps, no alternate handling.  FPSR holds the cumulative flags.
inline std::uint64_t read_fpcr() {
    std::uint64_t value;
    asm volatile("mrs %0, fpcr" : "=r"(value) : : "memory");
    return value;
}

inline std::uint64_t read_fpsr() {
    std::uint64_t value;
    asm volatile("mrs %0, fpsr" : "=r"(value) : : "memory");
    return value;
}

inline void write_fpcr(std::uint64_t value) {
    asm volatile("msr fpcr, %0" : : "r"(value) : "memory");
}
inline void write_fpsr(std::uint64_t value) {
    asm volatile("msr fpsr, %0" : : "r"(value) : "memory");
}

inline DefaultFloatingPointState::DefaultFloatingPointState() noexcept
    : caller_fpcr_(read_fpcr()), caller_fpsr_(read_fpsr()) {
    if (caller_fpcr_ != 0) {
        write_fpcr(0);
    }
}

// FPCR is written only when the caller's differs: on many cores that write
// waits for the pipeline to drain.
inline DefaultFloatingPointState::~DefaultFloatingPointState() {
    write_fpsr(caller_fpsr_);
    if (caller_fpcr_ != 0) {
        write_fpcr(caller_fpcr_);
    }
}

inline CallerFloatingPointState::CallerFloatingPointState(DefaultFloatingPointState& outer) noexcept
    : outer_(outer), kernel_fpcr_(read_fpcr()), kernel_fpsr_(read_fpsr()) {
    write_fpsr(outer_.caller_fpsr_);
    if (outer_.caller_fpcr_ != kernel_fpcr_) {
        write_fpcr(outer_.caller_fpcr_);
    }
}

inline CallerFloatingPointState::~CallerFloatingPointState() {
    outer_.caller_fpcr_ = read_fpcr();
    outer_.caller_fpsr_ = read_fpsr();
    write_fpsr(kernel_fpsr_);
    if (outer_.caller_fpcr_ != kernel_fpcr_) {
        write_fpcr(kernel_fpcr_);
    }
}

#else

// Elsewhere the C library's environment: rounding mode, traps and flags.  A
// flush-to-zero mode that it does not know of stays as the caller set it.
inline DefaultFloatingPointState::DefaultFloatingPointState() noexcept {
    std::fegetenv(&caller_environment_);
    std::fesetenv(FE_DFL_ENV);
}

inline DefaultFloatingPointState::~DefaultFloatingPointState() {
    std::fesetenv(&caller_environment_);
}

inline CallerFloatingPointState::CallerFloatingPointState(DefaultFloatingPointState& outer) noexcept
    : outer_(outer) {
    std::fegetenv(&kernel_environment_);
    std::fesetenv(&outer_.caller_environment_);
}

inline CallerFloatingPointState::~CallerFloatingPointState() {
    std::fegetenv(&outer_.caller_environment_);
    std::fesetenv(&kernel_environment_);
}

#endif

}  // namespace sorvane::detail

#endif  // SORVANE_FP_ENVIRONMENT_H
