#include <cmath>
#include <cstdint>

#include "kernel.h"

namespace sorvane::detail {

// D(l, K, c): the normalized alternating sum of factorial ratios, in the exact
// order of operations that the table was filled with.  Indices are 64-bit so
// that l + K stays exact for every 32-bit degree.
bool q_direct(std::int64_t l, std::int64_t k_order, std::int64_t c_order, WorkMeter* meter,
              float* q) {
    double half_log = log_factorial(l + c_order);
    half_log = half_log + log_factorial(l + k_order);
    half_log = half_log + log_factorial(l - k_order);
    half_log = half_log + log_factorial(l - c_order);
    half_log = half_log * 0.5;

    // The sum in stretches between the meter's polls: near l = 2^31 one sum
    // alone takes minutes.
    double sum = 0.0;
    const std::int64_t last = l - k_order;
    for (std::int64_t t = 0; t <= last;) {
        const std::int64_t first = t;
        const std::int64_t left = meter->terms_left();
        const std::int64_t end = last - t < left ? last : t + (left - 1);
        for (; t <= end; ++t) {
            double exponent = half_log - log_factorial(t);
            exponent = exponent - log_factorial(l - k_order - t);
            exponent = exponent - log_factorial(l - c_order - t);
            exponent = exponent - log_factorial(k_order + c_order + t);
            const double term = std::exp(exponent);
            sum = (t % 2 == 0) ? sum + term : sum + (-term);
        }
        if (meter->charge(t - first)) return false;
    }

    // 2^l as the single-precision power: infinite from l = 128 on.
    const double power = static_cast<double>(std::pow(2.0f, static_cast<float>(l)));
    float value = static_cast<float>(sum / power);
    if ((l - k_order - c_order) % 2 != 0) {
        value = -value;
    }
    *q = value;
    return true;
}

float q_direct(std::int64_t l, std::int64_t k_order, std::int64_t c_order) {
    WorkMeter unmetered;
    float value = 0.0f;
    q_direct(l, k_order, c_order, &unmetered, &value);
    return value;
}

bool qlmn(int l, int m, int n, WorkMeter* meter, float* q) {
    const std::int64_t degree = l;
    const std::int64_t order_m = m;
    const std::int64_t order_n = n;
    const std::int64_t abs_m = order_m < 0 ? -order_m : order_m;
    const std::int64_t abs_n = order_n < 0 ? -order_n : order_n;
    const std::int64_t k_order = abs_m > abs_n ? abs_m : abs_n;
    const std::int64_t c_order = abs_m > abs_n ? abs_n : abs_m;

    if (degree < 0 || k_order > degree) {
        *q = 0.0f;
        return true;
    }

    float value;
    if (c_order % 2 == 0 && degree % 2 == 0 && degree <= kTableMaxDegree) {
        value = qlmnval_[table_position(static_cast<int>(degree), static_cast<int>(k_order),
                                        static_cast<int>(c_order))];
    } else if (!q_direct(degree, k_order, c_order, meter, &value)) {
        return false;
    }

    // Parities of possibly negative sums: & 1 is exact in two's complement.
    if (order_m < 0 && ((degree + order_n) & 1) != 0) {
        value = -value;
    }
    if (order_n < 0 && ((degree + order_m) & 1) != 0) {
        value = -value;
    }
    *q = value;
    return true;
}

}  // namespace sorvane::detail

extern "C" void qlmn_(const int* l, const int* m, const int* n, float* q) {
    sorvane::detail::WorkMeter unmetered;
    sorvane::detail::qlmn(*l, *m, *n, &unmetered, q);
}
