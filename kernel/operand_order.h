// Single-precision sum, difference and product with their operands in the
// order written, for the series' sums.  Where both operands are NaN the
// processor returns the first one's (x86-64: the first source; aarch64: the
// first operand), so the order decides the sign of a NaN result; compilers
// swap the operands of + and * at will.  Inline assembly fixes the order; it
// is not volatile and touches no memory, so the compiler still schedules it.
// Both dialects of x86 assembly are written, so that -masm=intel cannot
// reverse the operands.  static: each unit keeps a copy compiled with its own
// flags (VEX encodings in the AVX units, no SSE-AVX transitions).
#ifndef SORVANE_OPERAND_ORDER_H
#define SORVANE_OPERAND_ORDER_H

namespace sorvane::detail {

#if defined(__x86_64__) && defined(__AVX__)
static inline float ordered_add(float a, float b) {
    float r;
    asm("vaddss {%[b], %[a], %[r]|%[r], %[a], %[b]}" : [r] "=x"(r) : [a] "x"(a), [b] "xm"(b));
    return r;
}
static inline float ordered_sub(float a, float b) {
    float r;
    asm("vsubss {%[b], %[a], %[r]|%[r], %[a], %[b]}" : [r] "=x"(r) : [a] "x"(a), [b] "xm"(b));
    return r;
}
static inline float ordered_mul(float a, float b) {
    float r;
    asm("vmulss {%[b], %[a], %[r]|%[r], %[a], %[b]}" : [r] "=x"(r) : [a] "x"(a), [b] "xm"(b));
    return r;
}
#elif defined(__x86_64__)
// The two-operand forms: the destination is the first source.
static inline float ordered_add(float a, float b) {
    asm("addss {%[b], %[a]|%[a], %[b]}" : [a] "+x"(a) : [b] "xm"(b));
    return a;
}
static inline float ordered_sub(float a, float b) {
    asm("subss {%[b], %[a]|%[a], %[b]}" : [a] "+x"(a) : [b] "xm"(b));
    return a;
}
static inline float ordered_mul(float a, float b) {
    asm("mulss {%[b], %[a]|%[a], %[b]}" : [a] "+x"(a) : [b] "xm"(b));
    return a;
}
#elif defined(__aarch64__)
static inline float ordered_add(float a, float b) {
    float r;
    asm("fadd %s[r], %s[a], %s[b]" : [r] "=w"(r) : [a] "w"(a), [b] "w"(b));
    return r;
}
static inline float ordered_sub(float a, float b) {
    float r;
    asm("fsub %s[r], %s[a], %s[b]" : [r] "=w"(r) : [a] "w"(a), [b] "w"(b));
    return r;
}
static inline float ordered_mul(float a, float b) {
    float r;
    asm("fmul %s[r], %s[a], %s[b]" : [r] "=w"(r) : [a] "w"(a), [b] "w"(b));
    return r;
}
#else
// Elsewhere the operations as written, in whatever order the compiler keeps.
static inline float ordered_add(float a, float b) { return a + b; }
static inline float ordered_sub(float a, float b) { return a - b; }
static inline float ordered_mul(float a, float b) { return a * b; }
#endif

}  // namespace sorvane::detail

#endif  // SORVANE_OPERAND_ORDER_H
