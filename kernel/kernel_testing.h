// What the kernel's tests and benchmark reach beyond the production
// interface: every path by name (dispatch.h) and each vector unit's probes,
// its guarded sine and cosine as the block kernel computes them.
#ifndef SORVANE_KERNEL_TESTING_H
#define SORVANE_KERNEL_TESTING_H

#include <cstdint>

#include "dispatch.h"
#include "series.h"

namespace sorvane::detail {

struct VectorProbes {
    int group;  // as in the unit's VectorKernels
    // Sine and cosine of `group` radians |y| < 2^20 by the direct evaluation,
    // rounded to single; bit j of the result is set where lane j passed its
    // rounding guard.
    std::uint32_t (*direct_sine_cosine)(const float* radians, float* sine, float* cosine);
    // Sine and cosine of s psi degrees for the consecutive terms (s_k =
    // s_0 + 2k, s_0 > 0) and `group` angles, by the rotation as the block
    // kernel runs it (which needs every |s psi| <= 2^10 radians): term k of
    // lane j at [k * group + j]; bit j of accepted[k] is set where the guard
    // passed; the values in double before the guard alongside.
    void (*rotation_sine_cosine)(const SeriesTerms& terms, const float* psi, float* sine,
                                 float* cosine, std::uint32_t* accepted, double* sine_double,
                                 double* cosine_double);
    // What the error of those double values is proven not to exceed.
    double rotation_error_bound;
    // Whether the rotation takes the values at multiples of 90 degrees in
    // the lanes: -1 where the unit never does, 0 where it would but they
    // differ from the platform's at some quarter turn, 1 where it does.
    int (*quarter_turns_in_lanes)();
};

#if defined(__x86_64__) || defined(SORVANE_EMULATED_LANES)
extern const VectorProbes avx2_probes;
extern const VectorProbes avx512_probes;
#endif
#if defined(__aarch64__) || defined(SORVANE_EMULATED_LANES)
extern const VectorProbes neon_probes;
#endif

// The probes of an available vector path; null for the portable one.
// Defined in dispatch.cpp, with the path table.
const VectorProbes* path_probes(Path path);

}  // namespace sorvane::detail

#endif  // SORVANE_KERNEL_TESTING_H
