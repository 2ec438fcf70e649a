// Log-factorials, log-gamma and the degree trigonometry.
#include <climits>
#include <cmath>

#include "check.h"
#include "kernel.h"

namespace {

// Adding 1.0 widens n to double first, so the reference value is free of int overflow and
// single-precision rounding.
double log_factorial_exact(int n) { return std::lgamma(n + 1.0); }

}  // namespace

TEST_CASE("factln of small arguments") {
    const int zero = 0, one = 1, two = 2, five = 5, ten = 10;
    CHECK_NEAR(factln_(&zero), 0.0, 1e-15);
    CHECK_NEAR(factln_(&one), 0.0, 1e-15);
    CHECK_NEAR(factln_(&two), std::log(2.0), 1e-9);
    CHECK_NEAR(factln_(&five), std::log(120.0), 1e-9);
    CHECK_NEAR(factln_(&ten), std::log(3628800.0), 1e-9);
}

TEST_CASE("factln caches up to 99 and recomputes beyond identically") {
    const int n99 = 99, n100 = 100;
    const double first = factln_(&n99);
    CHECK_BITS(factln_(&n99), first);
    // The tolerance scales with the result: ln(99!) is about 359.13, so roughly 3.6e-7 is allowed.
    CHECK_NEAR(first, log_factorial_exact(99), 1e-9 * first);
    const double large = factln_(&n100);
    CHECK_NEAR(large, log_factorial_exact(100), 1e-9 * large);
    CHECK_BITS(factln_(&n100), large);
    // The cache and the direct path use the same single-precision argument.
    for (int n = 0; n < 100; ++n) {
        const float x = static_cast<float>(n) + 1.0f;
        // n from 0 to 99 puts x at 1 to 100, all exact in single precision, so any differing bit
        // comes from the functions themselves.
        CHECK_BITS(factln_(&n), dgammln_(&x));
    }
}

TEST_CASE("factln of negative and extreme arguments") {
    const int minus_one = -1, lowest = INT_MIN, highest = INT_MAX;
    // isinf accepts either sign, so the second condition pins the result to plus infinity.
    CHECK(std::isinf(factln_(&minus_one)) && factln_(&minus_one) > 0);
    CHECK(std::isinf(factln_(&lowest)) && factln_(&lowest) > 0);
    const double at_max = factln_(&highest);
    // By Stirling, n ln n - n at INT_MAX is about 4.4e10, just above this floor.
    CHECK(std::isfinite(at_max) && at_max > 4.0e10);
}

TEST_CASE("dgammln matches the gamma function") {
    const float half = 0.5f, one = 1.0f, ten = 10.0f;
    // Gamma(1/2) is sqrt(pi); below, Gamma(10) is 9! = 362880.
    CHECK_NEAR(dgammln_(&half), std::log(std::sqrt(M_PI)), 1e-9);
    CHECK_NEAR(dgammln_(&one), 0.0, 1e-9);
    CHECK_NEAR(dgammln_(&ten), std::log(362880.0), 1e-9);
}

TEST_CASE("sind and cosd in degrees") {
    const float zero = 0.0f, thirty = 30.0f, ninety = 90.0f;
    CHECK_BITS(sind_(&ninety), 1.0f);
    CHECK_BITS(cosd_(&zero), 1.0f);
    CHECK_BITS(sind_(&zero), 0.0f);
    // The radian factor is rounded: cos(90 deg) is a small residue.
    const float residue = cosd_(&ninety);
    CHECK(residue != 0.0f && std::fabs(residue) < 1e-7f);
    // The allowance is one float step above 0.5, which is 2^-24.
    CHECK(std::fabs(sind_(&thirty) - 0.5f) <= std::nextafter(0.5f, 1.0f) - 0.5f);
    const float minus_zero = -0.0f;
    // -0.0f == 0.0f holds, so only a bit comparison shows that the sign survives.
    CHECK_BITS(sind_(&minus_zero), -0.0f);
}
