/*
 * Cosine of an angle in degrees: the conversion to radians rounds to single precision before the
 * cosine is taken in double.
 */
#include <cmath>

#include "kernel.h"

extern "C" float cosd_(const float* x) {
    const float radians = sorvane::detail::kRadiansPerDegree * *x;
    return static_cast<float>(std::cos(static_cast<double>(radians)));
}
