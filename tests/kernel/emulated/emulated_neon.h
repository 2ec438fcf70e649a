// The Advanced SIMD intrinsics of the lane layer over SIMDe's emulation, so
// that the unit compiles for, and runs on, any CPU.  For the tests' second
// build of that unit only.  Where the CPU has Advanced SIMD, SIMDe uses it.
#ifndef SORVANE_EMULATED_NEON_H
#define SORVANE_EMULATED_NEON_H

#include <cmath>

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

// Fused multiply-adds rounded once, as the hardware's: SIMDe 0.7.4 has no
// vfmsq_f64 and, without FMA in the build, rounds vfmaq_f64's product first.
inline simde_float64x2_t sorvane_emulated_fused(simde_float64x2_t a, simde_float64x2_t b,
                                                simde_float64x2_t c, double sign) {
    double x[2], y[2], z[2];
    simde_vst1q_f64(x, a);
    simde_vst1q_f64(y, b);
    simde_vst1q_f64(z, c);
    for (int k = 0; k < 2; ++k) x[k] = std::fma(sign * y[k], z[k], x[k]);
    return simde_vld1q_f64(x);
}
#undef vfmaq_f64
#define vfmaq_f64(a, b, c) sorvane_emulated_fused((a), (b), (c), 1.0)  // a + bc
#undef vfmsq_f64
#define vfmsq_f64(a, b, c) sorvane_emulated_fused((a), (b), (c), -1.0)  // a - bc

#endif  // SORVANE_EMULATED_NEON_H
