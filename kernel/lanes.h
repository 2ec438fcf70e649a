// The lane contract: what a lane layer (lanes_avx512.h, lanes_avx2.h,
// lanes_neon.h) gives the vector kernel, and the checks that each layer meets
// its shape.  The kernel's results are defined by the plain evaluation, so an
// operation is named here by the IEEE operation it must be, lane by lane,
// with no other rounding.
//
// Every unit defines SORVANE_UNIT_NAMESPACE (avx512, avx2, neon) before it
// includes the kernel: all of vector_*.h and lanes*.h lives in
// sorvane::simd::SORVANE_UNIT_NAMESPACE, so that no inline function or
// instantiation compiled with one unit's flags can stand in for another's at
// link time.
//
// Shape: kWidth doubles in a Double and as many singles in a Single; kChunks
// Singles side by side make a group of kWidth kChunks angles; a Sum holds a
// whole group's singles (kSumWidth of them).  kQuarterTurnsInLanes: whether
// the rotation takes the terms at multiples of 90 degrees in the lanes;
// kTwoChains: whether it keeps two rotations in flight per chunk.
//
// | operation                           | lane by lane                              |
// | ----------------------------------- | ----------------------------------------- |
// | splat(x), splat_bits(b)             | x; the double with bits b                 |
// | widen(Single) -> Double             | exact                                     |
// | narrow(Double) -> Single            | rounded to nearest                        |
// | add, sub, mul (Double)              | a + b, a - b, a b, rounded once           |
// | fma, fms, fnma (a, b, c)            | ab + c, ab - c, c - ab, rounded once      |
// | abs, bit_and, bit_xor               | |a|; the bits' and, exclusive or          |
// | shift_left<k>                       | the 64 bits shifted left by k             |
// | select_by_sign(m, n, o)             | n where m's sign bit is set, else o       |
// | load, store, splat_single (Single)  | kWidth singles, unaligned                 |
// | load_leading(p, n) (Single)         | p[j] for j < n, else 0; reads only those  |
// | mul, add, sub (Single)              | a b, a + b, a - b, rounded once           |
// | equal(a, b), nonzero(a) -> Mask     | a == b, a != 0 (NaN: false, true)         |
// | odd(n) -> Mask                      | n odd, n whole, |n| < 2^22                |
// | both, either, all_true              | and, or of masks; every lane true         |
// | select(m, t, o)                     | t where m, else o                         |
// | all(m), lanes(m)                    | every lane true; bit j for lane j         |
// | sum_load, sum_store, sum_splat      | kSumWidth singles, unaligned              |
// | sum_store_by_chunks                 | as sum_store, a Single at a time          |
// | sum_add, sum_sub, sum_mul           | a + b, a - b, a b; where both are NaN,    |
// |                                     | a's (compilers swap operands: assembly)   |
// | sum_outside(a, limit)               | !(|a| <= limit), NaN included             |
// | sum_same_bits(a, b)                 | a and b the same bits, NaN included       |
// | sum_lanes(m), sum_select(m, t, o)   | bit j for lane j; t where m, else o       |
// | sum_store_lanes(p, x, lanes)        | x's lanes j with bit j set; others kept   |
// | sum_load_pairs(pairs, index, f, s)  | pairs[2 index[j]], pairs[2 index[j] + 1]  |
#ifndef SORVANE_LANES_H
#define SORVANE_LANES_H

#if !defined(SORVANE_UNIT_NAMESPACE)
#error "a vector unit names its namespace (SORVANE_UNIT_NAMESPACE) before the kernel"
#endif

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

// Angles evaluated side by side.
template <class L>
constexpr int kGroupSize = L::kWidth * L::kChunks;

// The shape that the kernel's storage and passes take for granted; each
// layer checks itself with static_assert(lanes_conform<L>()).
template <class L>
constexpr bool lanes_conform() {
    constexpr int kSize = kGroupSize<L>;
    static_assert(L::kChunks >= 1, "at least one chunk");
    static_assert(sizeof(typename L::Double) == L::kWidth * sizeof(double) &&
                      sizeof(typename L::Single) == L::kWidth * sizeof(float),
                  "kWidth lanes in a Double and in a Single");
    static_assert(L::kSumWidth == kSize, "a group's sums in one register");
    static_assert(kSize <= 8, "a term's verdicts fit a byte");
    static_assert(kSize % 4 == 0 && kSize <= 2 * L::kWidth,
                  "a term's lanes are whole words of four, and fit the fixing pass's batch");
    static_assert((kSize & (kSize - 1)) == 0, "the tail's rotation through 2 kSize theta is exact");
    return true;
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_LANES_H
