#include <cstdint>

#include "kernel.h"

namespace sorvane::detail {

// One term: the only place where the series' single-precision arithmetic is
// written, so that every evaluation that falls back on it runs the very
// instructions of plmpsi_ (with NaNs of two origins in one operation, which
// one survives depends on the order of the operands in the instruction).
__attribute__((noinline)) void add_series_term(bool odd_order, float s, float coefficient,
                                               float psi, float* value, float* derivative) {
    const float x = s * psi;
    if (odd_order) {
        *value = *value + sind_(&x) * coefficient;
        *derivative = *derivative + (s * coefficient) * cosd_(&x);
    } else {
        *value = *value + cosd_(&x) * coefficient;
        *derivative = *derivative - (s * coefficient) * sind_(&x);
    }
}

}  // namespace sorvane::detail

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
        const bool odd_order = abs_i % 2 != 0;
        for (std::int64_t index = odd_order ? 2 : 0; index <= degree; index += 2) {
            const int s = static_cast<int>(index);
            float coefficient;
            aplms_(l, i, &s, &coefficient);
            sorvane::detail::add_series_term(odd_order, static_cast<float>(s), coefficient, *psi,
                                             &value, &derivative);
        }
    }
    *p = value;
    *dp = derivative;
}
