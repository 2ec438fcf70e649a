// Harmonic kernel: normalized associated Legendre functions through their
// Fourier series in the angle.
//
// Calling convention of the exported routines: C linkage, every argument by
// address, symbol = lower-case name followed by one underscore.  Angles are in
// degrees; derivatives are per radian.  Nothing here allocates or knows Python.
#ifndef SORVANE_KERNEL_H
#define SORVANE_KERNEL_H

#include <cmath>
#include <cstdint>

// Number of entries in the coefficient table: even degrees 0..34.
constexpr int kQlmnTableSize = 2109;

extern "C" {

// ln(n!) for n >= 0, from the Lanczos series; n <= 99 is cached.  A negative
// n sits on a pole of the gamma function: the result is +infinity.
double factln_(const int* n);

// ln(Gamma(x)) for x > 0: Lanczos approximation, gamma = 5, six terms.
double dgammln_(const float* x);

// Sine and cosine of an angle in degrees, single precision.
float sind_(const float* x);
float cosd_(const float* x);

// Q coefficients of even degree l <= 34 with even smaller order, filled by
// qlmninit_; all zero until then.
extern float qlmnval_[kQlmnTableSize];

// Q(l, m, n) written through q.  For max(|m|, |n|) > l or l < 0 no such
// coefficient exists and q = +0.
void qlmn_(const int* l, const int* m, const int* n, float* q);

// Fills qlmnval_.  Running it again rewrites identical values.
void qlmninit_();

// Fourier coefficient A(l, m, s) of the series, written through a.
void aplms_(const int* l, const int* m, const int* s, float* a);

// Series value p and its derivative dp (per radian) at psi degrees.
// For |i| > l or l < 0 both are +0.
void plmpsi_(const int* l, const int* i, const float* psi, float* p, float* dp);

// Python-facing entries.
void pyqlmninit_();
// pcrs[k], dpdps[k] = plmpsi(l, i, phi[k]) for k < nphi; nothing for nphi <= 0.
void pyplmpsi_(const int* l, const int* i, const int* nphi, const float* phi,
               float* pcrs, float* dpdps);

}  // extern "C"

namespace sorvane::detail {

// ln(n!) as factln_, for the wider index range that degree + order reaches.
double log_factorial(std::int64_t n);

// The direct value D(l, K, c) of a Q coefficient, 0 <= c <= K <= l.
float q_direct(std::int64_t l, std::int64_t k_order, std::int64_t c_order);

// Position of (l, K, c) in qlmnval_ for even l <= 34, even c <= K <= l.
constexpr int table_position(int l, int k_order, int c_order) {
    const int half = l / 2;
    const int start = half * (half + 1) * (2 * half + 1) / 6;
    const int offset = ((k_order + 1) / 2) * ((k_order + 2) / 2);
    return start + offset + c_order / 2;
}

constexpr int kTableMaxDegree = 34;

// Counts the fills of qlmnval_, so that anything derived from the table can
// tell whether it is still current.
extern unsigned qlmn_table_generation;

// pi/180 rounded to single precision (0x3C8EFA35); the rounding is part of
// every result, keep it.
constexpr float kRadiansPerDegree = 0.017453292f;

// Coefficients smaller than this in magnitude (0x358637BD) are taken as zero.
constexpr float kCoefficientThreshold = 1.0e-6f;

// Sine and cosine of x degrees exactly as sind_ and cosd_ give them (the
// compiler may share one sincos evaluation; the values are the same).
inline void sin_cos_degrees(float x, float* sine, float* cosine) {
    const double radians = static_cast<double>(kRadiansPerDegree * x);
    *sine = static_cast<float>(std::sin(radians));
    *cosine = static_cast<float>(std::cos(radians));
}

// The Fourier terms of one block of the series, in increasing s.
struct SeriesTerms {
    int count = 0;
    bool odd_order = false;
    const float* s = nullptr;             // s, as single
    const float* coefficient = nullptr;   // A(l, i, s)
    const float* scaled = nullptr;        // s * A(l, i, s), as single
};

// Adds the terms, in order, to the accumulators of one angle: the same
// operations as plmpsi_.
inline void accumulate_terms(const SeriesTerms& terms, float psi, float* p, float* dp) {
    float value = *p;
    float derivative = *dp;
    for (int k = 0; k < terms.count; ++k) {
        const float x = terms.s[k] * psi;
        float sine;
        float cosine;
        sin_cos_degrees(x, &sine, &cosine);
        if (terms.odd_order) {
            value = value + sine * terms.coefficient[k];
            derivative = derivative + terms.scaled[k] * cosine;
        } else {
            value = value + cosine * terms.coefficient[k];
            derivative = derivative - terms.scaled[k] * sine;
        }
    }
    *p = value;
    *dp = derivative;
}

// The batch over nphi angles on one code path, for tests and benchmarks:
// the portable one, and (on x86-64 with AVX2 and FMA) the vector one.
void pyplmpsi_portable(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps);
bool vector_path_available();
void pyplmpsi_vector(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps);

// Eight angles at once with AVX2 and FMA: accumulates the terms into p[0..7]
// and dp[0..7].  Needs |terms.s * psi| <= 2^25 degrees for every angle, so
// that every argument is finite and inside the vector reduction range.
void accumulate_terms_avx2(const SeriesTerms& terms, const float* psi, float* p, float* dp);

// The same for terms of consecutive s (s_k = s_0 + 2k) and angles with every
// |s * psi| <= 2^10 radians / (pi/180): sin and cos of s psi follow from a
// rotation by 2 psi, corrected for the rounding of the single-precision
// argument.
void accumulate_rotation_avx2(const SeriesTerms& terms, const float* psi, float* p, float* dp);

// The rotation for a single angle, its terms four at a time in the lanes:
// what a lone angle costs least on.
void accumulate_rotation_one(const SeriesTerms& terms, float psi, float* p, float* dp);

// The rotation with AVX-512 registers, where the CPU has them.
bool avx512_available();
void accumulate_rotation_avx512(const SeriesTerms& terms, const float* psi, float* p, float* dp);
void pyplmpsi_avx512(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps);

// The vector sine and cosine of four radians |y| < 2^20, rounded to single,
// before the scalar recomputation: bit j of the result is set where lane j
// passed the rounding guard (and so equals the platform's sin and cos).
int sine_cosine_avx2(const float* radians, float* sine, float* cosine);

}  // namespace sorvane::detail

#endif  // SORVANE_KERNEL_H
