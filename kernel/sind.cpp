/*
 * Computes the sine of an angle given in degrees.
 */
#include <cmath>

#include "kernel.h"

extern "C" float sind_(const float* x) {
    // Storing the product as float rounds it before the double sine.
    const float radians = sorvane::detail::kRadiansPerDegree * *x;
    return static_cast<float>(std::sin(static_cast<double>(radians)));
}
