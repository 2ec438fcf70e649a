// Q coefficients: the direct sum, the table and the sign rules.
#include <climits>
#include <cmath>

#include "../fixtures/coefficient_bits.h"
#include "check.h"
#include "kernel.h"

namespace {

float q(int l, int m, int n) {
    float value;
    qlmn_(&l, &m, &n, &value);
    return value;
}

void fill_table() {
    static bool filled = false;
    if (!filled) {
        qlmninit_();
        filled = true;
    }
}

}  // namespace

FRESH_TEST_CASE("the table is zero before qlmninit") {
    for (float entry : qlmnval_) {
        CHECK_BITS(entry, 0.0f);
    }
    CHECK_BITS(q(0, 0, 0), 0.0f);
    CHECK_BITS(q(34, 34, 34), 0.0f);
    // Odd smaller order is computed directly, table or not.
    CHECK_BITS(q(2, 1, 1), 0.5f);
}

TEST_CASE("table positions") {
    using sorvane::detail::table_position;
    CHECK(table_position(0, 0, 0) == 0);
    CHECK(table_position(2, 0, 0) == 1);
    CHECK(table_position(2, 1, 0) == 2);
    CHECK(table_position(2, 2, 0) == 3);
    CHECK(table_position(2, 2, 2) == 4);
    CHECK(table_position(4, 0, 0) == 5);
    CHECK(table_position(4, 4, 4) == 13);
    CHECK(table_position(34, 34, 34) == kQlmnTableSize - 1);
}

TEST_CASE("first table entries") {
    fill_table();
    int position = 0;
    for (const coefficient_bits::Entry& e : coefficient_bits::kFirstEntries) {
        CHECK(sorvane::detail::table_position(e.l, e.k_order, e.c_order) == position);
        if (e.residue) {
            CHECK(std::fabs(qlmnval_[position]) < 1e-14f);
        } else {
            CHECK_BITS(qlmnval_[position], check::from_bits(e.bits));
        }
        ++position;
    }
    CHECK(position == 12);
}

TEST_CASE("every table entry equals its direct value, also after a second fill") {
    fill_table();
    float first[kQlmnTableSize];
    for (int k = 0; k < kQlmnTableSize; ++k) first[k] = qlmnval_[k];
    qlmninit_();
    int position = 1;
    for (int l = 2; l <= 34; l += 2) {
        for (int k_order = 0; k_order <= l; ++k_order) {
            for (int c_order = 0; c_order <= k_order; c_order += 2) {
                CHECK(position == sorvane::detail::table_position(l, k_order, c_order));
                CHECK_BITS(qlmnval_[position], sorvane::detail::q_direct(l, k_order, c_order));
                CHECK_BITS(q(l, k_order, c_order), qlmnval_[position]);
                ++position;
            }
        }
    }
    CHECK(position == kQlmnTableSize);
    for (int k = 0; k < kQlmnTableSize; ++k) CHECK_BITS(qlmnval_[k], first[k]);
}

TEST_CASE("Q values, table and direct") {
    fill_table();
    CHECK_BITS(q(0, 0, 0), 1.0f);
    CHECK_BITS(q(2, 0, 0), -0.5f);
    CHECK_BITS(q(2, 2, 0), 0.61237246f);
    CHECK_BITS(q(2, 0, 2), 0.61237246f);
    CHECK_BITS(q(2, 2, 2), 0.25f);
    CHECK_BITS(q(4, 0, 0), 0.375f);
    CHECK_BITS(q(4, 2, 2), 0.25f);
    CHECK_BITS(q(2, 1, 1), 0.5f);
    CHECK_BITS(q(2, 2, 1), -0.5f);
    CHECK_NEAR(q(3, 1, 0), -std::sqrt(3.0) / 4, 1e-7);
    CHECK_BITS(q(3, 0, 1), q(3, 1, 0));
    // The two terms cancel exactly and the odd parity flips the zero.
    CHECK_BITS(q(2, 1, 0), -0.0f);
}

TEST_CASE("Q sign rules for negative orders") {
    fill_table();
    CHECK_BITS(q(2, -2, 1), 0.5f);
    CHECK_BITS(q(2, 1, -2), 0.5f);
    CHECK_BITS(q(2, -1, -2), 0.5f);
    CHECK_BITS(q(2, -2, -2), q(2, 2, 2));
    CHECK_BITS(q(3, -1, 0), -q(3, 1, 0));
}

TEST_CASE("Q accuracy against exact values grows worse with the degree") {
    fill_table();
    // Q(l, 0, 0) = P_l(0) = (-1)^(l/2) (l-1)!!/l!!.
    double exact = 1.0;
    for (int l = 2; l <= 34; l += 2) {
        exact *= -static_cast<double>(l - 1) / l;
        const double tolerance = l <= 20 ? 1.5e-8 : 1.2e-5;
        CHECK_NEAR(q(l, 0, 0), exact, tolerance);
    }
}

TEST_CASE("Q outside its range and at 32-bit extremes") {
    fill_table();
    CHECK_BITS(q(2, 3, 0), 0.0f);
    CHECK_BITS(q(2, 0, -3), 0.0f);
    CHECK_BITS(q(-2, 0, 0), 0.0f);
    CHECK_BITS(q(INT_MIN, 0, 0), 0.0f);
    CHECK_BITS(q(5, INT_MIN, 0), 0.0f);
    CHECK_BITS(q(INT_MAX, INT_MIN, INT_MIN), 0.0f);
    CHECK_BITS(q(INT_MAX, INT_MAX, INT_MIN), 0.0f);
    // One term: 2^l is infinite in single precision, so the value is a zero
    // whose sign is the parity of l - K - c.
    CHECK_BITS(q(INT_MAX, INT_MAX, INT_MAX), -0.0f);
    CHECK_BITS(q(INT_MAX, -INT_MAX, INT_MAX), -0.0f);  // l + n even: no flip
    // Even degrees above the table compute the direct value.
    CHECK_BITS(q(36, 2, 0), sorvane::detail::q_direct(36, 2, 0));
    CHECK(std::isfinite(q(36, 2, 0)) && q(36, 2, 0) != 0.0f);
    // 2^l overflows single precision from l = 128: zeros of either sign.
    CHECK(q(130, 4, 2) == 0.0f);
}
