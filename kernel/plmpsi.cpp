#include <cstdint>

#include "kernel.h"
#include "operand_order.h"

namespace sorvane::detail {

// One term, as plmpsi_ adds it and every evaluation that falls back on it.
// Where both operands of an operation are NaN the first one's survives: the
// sum comes first, the factors in their written order (operand_order.h).
__attribute__((noinline)) void add_series_term(bool odd_order, float s, float coefficient,
                                               float psi, float* value, float* derivative) {
    const float x = s * psi;
    const float scaled = ordered_mul(s, coefficient);
    if (odd_order) {
        *value = ordered_add(*value, ordered_mul(sind_(&x), coefficient));
        *derivative = ordered_add(*derivative, ordered_mul(scaled, cosd_(&x)));
    } else {
        *value = ordered_add(*value, ordered_mul(cosd_(&x), coefficient));
        *derivative = ordered_sub(*derivative, ordered_mul(scaled, sind_(&x)));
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
