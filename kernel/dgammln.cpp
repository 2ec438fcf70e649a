#include <cmath>

#include "kernel.h"

namespace {

// Lanczos coefficients for gamma = 5, six terms.  The fifth is the short
// 0.1208650973866e-2 on purpose: its digits are part of every result.
constexpr double kLanczos[6] = {
    76.18009172947146,  -86.50532032941677, 24.01409824083091,
    -1.231739572450155, 0.1208650973866e-2, -0.5395239384953e-5,
};
constexpr double kSeriesStart = 1.000000000190015;
// The double nearest sqrt(2 pi) (0x40040D931FF62706); std::sqrt(2 * pi) is
// one ulp lower.
constexpr double kSqrtTwoPi = 2.5066282746310005;

}  // namespace

extern "C" double dgammln_(const float* x) {
    double z = static_cast<double>(*x) - 1.0;
    const double t = z + 5.5;
    const double u = (z + 0.5) * std::log(t) - t;
    double series = kSeriesStart;
    for (double coefficient : kLanczos) {
        z = z + 1.0;
        series = series + coefficient / z;
    }
    return u + std::log(series * kSqrtTwoPi);
}
