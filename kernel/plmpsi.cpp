#include <cstdint>

#include "kernel.h"

// The series at one angle, term by term in increasing s: every coefficient
// and every sine and cosine is computed afresh.  This is the reference that
// the batch entry must reproduce bit for bit.
extern "C" void plmpsi_(const int* l, const int* i, const float* psi, float* p, float* dp) {
    float value = 0.0f;
    float derivative = 0.0f;
    const std::int64_t degree = *l;
    const std::int64_t abs_i = *i < 0 ? -static_cast<std::int64_t>(*i) : *i;

    // |i| > l: no such function; the coefficients would lie outside K <= l.
    if (abs_i <= degree) {
        if (abs_i % 2 != 0) {
            for (std::int64_t index = 2; index <= degree; index += 2) {
                const int s = static_cast<int>(index);
                float coefficient;
                aplms_(l, i, &s, &coefficient);
                const float s_single = static_cast<float>(s);
                const float x = s_single * *psi;
                value = value + sind_(&x) * coefficient;
                derivative = derivative + (s_single * coefficient) * cosd_(&x);
            }
        } else {
            for (std::int64_t index = 0; index <= degree; index += 2) {
                const int s = static_cast<int>(index);
                float coefficient;
                aplms_(l, i, &s, &coefficient);
                const float s_single = static_cast<float>(s);
                const float x = s_single * *psi;
                value = value + cosd_(&x) * coefficient;
                derivative = derivative - (s_single * coefficient) * sind_(&x);
            }
        }
    }
    *p = value;
    *dp = derivative;
}
