#include <cmath>
#include <cstdint>

#include "kernel.h"

namespace sorvane::detail {

// A(l, m, s) = (2 - delta_s0) Q(l, m, s) Q(l, 0, s) sqrt((2l + 1)/2), with the
// sign pattern of the order modulo 4; odd orders have no s = 0 term.
bool aplms(int l, int m, int s, WorkMeter* meter, float* a) {
    const float degree = static_cast<float>(l);
    const float radius = std::sqrt(((degree + degree) + 1.0f) * 0.5f);

    float q_order_m;
    float q_order_0;
    if (!qlmn(l, m, s, meter, &q_order_m) || !qlmn(l, 0, s, meter, &q_order_0)) {
        return false;
    }
    const float product = q_order_m * q_order_0;

    const std::int64_t abs_m = m < 0 ? -static_cast<std::int64_t>(m) : m;
    float coefficient;
    if (abs_m % 2 == 0) {
        coefficient = (s != 0) ? (product + product) * radius : product * radius;
        if (abs_m % 4 == 2) {
            coefficient = -coefficient;
        }
    } else if (s != 0) {
        coefficient = (product + product) * radius;
        if (abs_m % 4 == 1) {
            coefficient = -coefficient;
        }
    } else {
        coefficient = 0.0f;
    }

    if (std::fabs(coefficient) < kCoefficientThreshold) {
        coefficient = 0.0f;
    }
    *a = coefficient;
    return true;
}

}  // namespace sorvane::detail

extern "C" void aplms_(const int* l, const int* m, const int* s, float* a) {
    sorvane::detail::WorkMeter unmetered;
    sorvane::detail::aplms(*l, *m, *s, &unmetered, a);
}
