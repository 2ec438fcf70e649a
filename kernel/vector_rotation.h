// Sine and cosine of s theta for consecutive s by rotation, on the lanes of
// L, and the guard with a constant margin that rounds them to single.
//
// For the terms s_k = s_0 + 2k of the series and theta = psi (pi/180 as
// single), exact in double: the pair (sin s theta, cos s theta) advances by a
// rotation through 2 theta and starts again from the direct evaluation every
// kRestartInterval terms.  A term's argument is y = RN(pi/180 RN(s psi)),
// which differs from s theta by delta = y - s theta, |delta| <= 2^-23 |y|
// (1 + 2^-24).  The offsets take -delta/2 = s theta/2 - y/2, one fused
// multiply-add from the exact value and rounded once, so that the rotation
// forms delta by an exact doubling rather than a product; y/2 =
// RN(pi/360 RN(s psi)) is half of y exactly, or within 2^-150 of it below
// the normal range, which moves sine and cosine by at most 2^-149.  Then
// sin y = S cos delta + C sin delta and cos y = C cos delta - S sin delta with
// S, C = sin, cos s theta, cos delta = 1 - delta^2/2 and sin delta = delta,
// or delta - delta^3/6 above |y| = 2^9 (to second order in delta, third
// above 2^9).
//
// Error, u = 2^-53, all values at most 1 in magnitude, so absolute:
// - a start sin(hi) + lo cos(hi) with s theta = hi + lo exactly, |lo| <=
//   2^-43 (|s theta| <= 2^10), from the direct evaluation: within 12u;
// - the step's sine and cosine, direct: within 11u each; one rotation adds at
//   most 25u to the error of the pair (22u from the step, 3u of rounding);
// - after at most kRestartInterval - 1 = 63 rotations: 12u + 63 * 25u =
//   1587u (with two chains stepping through 4 theta, each term is at most
//   32 rotations from its restart: 12u + 32 * 25u = 812u);
// - two chains in a block of at most kDoubledStepMaximumTerms = 32 terms,
//   their step through 4 theta doubled from the direct one through 2 theta
//   (within 11u each): 2 s c and c^2 - s^2 within 2 sqrt(2) 11u + 2u < 34u
//   each, so that one rotation adds at most 71u; the second chain starts one
//   direct step after the first, within 12u + 25u, and each term is at most
//   15 rotations from its chain's start: 37u + 15 * 71u = 1102u;
// - the correction by delta rounds once where it counts (the factors'
//   roundings are scaled by |delta|), at most 3u, and what it omits is below
//   |delta|^3/6 <= 2^-44.58 < 342u for |y| <= 2^9 (|delta| <= 2^-14 (1 +
//   2^-24)), below |delta|^4/24 < 1u for |y| <= 2^10 with the cubic term;
// - the platform's functions, within one ulp (2u), and the rounding of
//   value -+ margin (1u).
// Together below 1936u (1932u and the halving's 2^-149) < 2^10.92 u (the
// rotated values alone, before the platform's error and the guard's
// rounding: below kRotationErrorBound); the guard's margin is 2^-42 = 2048u.
// As the margin does not shrink with the value, values near zero (a term at a
// multiple of 90 degrees) always fail it; the direct evaluation's relative
// guard takes them.
#ifndef SORVANE_VECTOR_ROTATION_H
#define SORVANE_VECTOR_ROTATION_H

#include "lanes.h"
#include "vector_sine_cosine.h"

namespace sorvane::simd::SORVANE_UNIT_NAMESPACE {

constexpr double kGuardRotation = 0x1p-42;
constexpr double kRotationErrorBound = 1936 * 0x1p-53;
// Above |y| = 2^9 the correction needs its cubic term (block_limits).
constexpr int kRestartInterval = 64;

// One rotation per chunk of angles, kChunks side by side.
template <class L>
struct Rotation {
    using D = typename L::Double;
    D theta[L::kChunks];
    D half_theta[L::kChunks];
    D step_sine[L::kChunks];
    D step_cosine[L::kChunks];
    D sine[L::kChunks];  // of s theta for the current term
    D cosine[L::kChunks];
};

// theta from the angles in degrees and the step 2 theta.
template <class L, bool kEstrin = true>
inline void start_rotation(const typename L::Single* angles, Rotation<L>* rotation) {
    using D = typename L::Double;
    const D radians_per_degree = L::splat(static_cast<double>(kRadiansPerDegree));
    for (int c = 0; c < L::kChunks; ++c) {
        rotation->theta[c] = L::mul(L::widen(angles[c]), radians_per_degree);
        rotation->half_theta[c] = L::mul(rotation->theta[c], L::splat(0.5));
        sine_cosine_double<L, kEstrin>(L::add(rotation->theta[c], rotation->theta[c]),
                                       &rotation->step_sine[c], &rotation->step_cosine[c]);
        rotation->sine[c] = L::splat(0.0);  // until restart_rotations
        rotation->cosine[c] = L::splat(1.0);
    }
}

// sin and cos of s theta for one chunk from the direct evaluation, with
// s theta = hi + lo exactly.  Always inlined: as a call that GCC inlines on
// its own, it changed the rotation pass's code around the restart, and the
// passes measured slower on short series.
template <class L, bool kEstrin = true>
__attribute__((always_inline)) inline void restart_chunk(typename L::Double s,
                                                         Rotation<L>* rotation, int c) {
    using D = typename L::Double;
    const D hi = L::mul(s, rotation->theta[c]);
    const D lo = L::fms(s, rotation->theta[c], hi);
    D sine_hi;
    D cosine_hi;
    sine_cosine_double<L, kEstrin>(hi, &sine_hi, &cosine_hi);
    rotation->sine[c] = L::fma(lo, cosine_hi, sine_hi);
    rotation->cosine[c] = L::fnma(lo, sine_hi, cosine_hi);
}

// (sine, cosine) of an angle turned on by the step's.
template <class L>
inline void advance(typename L::Double step_sine, typename L::Double step_cosine,
                    typename L::Double sine, typename L::Double cosine,
                    typename L::Double* next_sine, typename L::Double* next_cosine) {
    *next_sine = L::fma(sine, step_cosine, L::mul(cosine, step_sine));
    *next_cosine = L::fnma(sine, step_sine, L::mul(cosine, step_cosine));
}

// kChains rotations in flight: consecutive terms go to them in turn, each
// stepping through 2 kChains theta, so that a term's rotation waits on the
// one kChains terms back, not on the one just before.  One rotation's chain
// of a product and a multiply-add per term bounded the loop.
template <class L, int kChains>
struct Rotations {
    using D = typename L::Double;
    // A group's only rotation waits on its start; several in flight do not,
    // and there Horner's fewer operations measured faster.
    static constexpr bool kEstrinStarts = kChains * L::kChunks == 1;
    Rotation<L> chain[kChains];
    D term_step_sine[L::kChunks];  // of 2 theta, from one term to the next
    D term_step_cosine[L::kChunks];
};

// Up to this many terms in a block, two chains' step through 4 theta comes
// from the step through 2 theta by doubling, in place of a direct
// evaluation: each chain then meets no restart after its start.
constexpr int kDoubledStepMaximumTerms = kRestartInterval / 2;

template <class L, int kChains>
inline void start_rotations(const typename L::Single* angles, int terms,
                            Rotations<L, kChains>* rotations) {
    using D = typename L::Double;
    Rotation<L>& first = rotations->chain[0];
    start_rotation<L, Rotations<L, kChains>::kEstrinStarts>(angles, &first);
    for (int c = 0; c < L::kChunks; ++c) {
        const D sine = first.step_sine[c];
        const D cosine = first.step_cosine[c];
        rotations->term_step_sine[c] = sine;
        rotations->term_step_cosine[c] = cosine;
        if (kChains == 2 && terms <= kDoubledStepMaximumTerms) {
            // sin 4t = 2 sin 2t cos 2t, cos 4t = cos^2 2t - sin^2 2t.
            const D product = L::mul(sine, cosine);
            first.step_sine[c] = L::add(product, product);
            first.step_cosine[c] = L::fms(cosine, cosine, L::mul(sine, sine));
        } else if (kChains > 1) {
            sine_cosine_double<L, false>(L::mul(first.theta[c], L::splat(2.0 * kChains)),
                                         &first.step_sine[c], &first.step_cosine[c]);
        }
    }
    for (int j = 1; j < kChains; ++j) rotations->chain[j] = first;
}

// Every chain from the direct evaluation at s, the first chain's term, and
// one term's step on each; for s = 2 the first is the step itself.
template <class L, int kChains>
inline void restart_rotations(float s_single, typename L::Double s,
                              Rotations<L, kChains>* rotations) {
    Rotation<L>& first = rotations->chain[0];
    for (int c = 0; c < L::kChunks; ++c) {
        if (s_single == 2.0f) {
            first.sine[c] = rotations->term_step_sine[c];
            first.cosine[c] = rotations->term_step_cosine[c];
        } else {
            restart_chunk<L, Rotations<L, kChains>::kEstrinStarts>(s, &first, c);
        }
        for (int j = 1; j < kChains; ++j) {
            const Rotation<L>& before = rotations->chain[j - 1];
            advance<L>(rotations->term_step_sine[c], rotations->term_step_cosine[c], before.sine[c],
                       before.cosine[c], &rotations->chain[j].sine[c],
                       &rotations->chain[j].cosine[c]);
        }
    }
}

// -delta/2 = (s theta - y)/2 for the halved single-precision arguments
// y/2 of one chunk's term, rounded once.
template <class L>
inline typename L::Double argument_offset(typename L::Double s, typename L::Single half_y,
                                          const Rotation<L>& rotation, int c) {
    return L::fms(s, rotation.half_theta[c], L::widen(half_y));
}

// Sine and cosine in double of the arguments s theta + delta of one chunk's
// term, from those of s theta, then one rotation on.
template <class L, bool kCubic>
inline void rotated_values(typename L::Double minus_half_delta, Rotation<L>* rotation, int c,
                           typename L::Double* sine_y, typename L::Double* cosine_y) {
    using D = typename L::Double;
    const D sine_s = rotation->sine[c];
    const D cosine_s = rotation->cosine[c];
    // sin y = S + delta (C - S delta/2 [- C delta^2/6]),
    // cos y = C - delta (S + C delta/2 [- S delta^2/6]); the doubling is
    // exact.
    const D minus_delta = L::add(minus_half_delta, minus_half_delta);
    D sine_factor = L::fma(sine_s, minus_half_delta, cosine_s);
    D cosine_factor = L::fnma(cosine_s, minus_half_delta, sine_s);
    if (kCubic) {
        const D sixth_delta2 =
            L::mul(minus_half_delta, L::mul(minus_half_delta, L::splat(2.0 / 3.0)));
        sine_factor = L::fnma(cosine_s, sixth_delta2, sine_factor);
        cosine_factor = L::fnma(sine_s, sixth_delta2, cosine_factor);
    }
    *sine_y = L::fnma(minus_delta, sine_factor, sine_s);
    *cosine_y = L::fma(minus_delta, cosine_factor, cosine_s);
    advance<L>(rotation->step_sine[c], rotation->step_cosine[c], sine_s, cosine_s,
               &rotation->sine[c], &rotation->cosine[c]);
}

// The same rounded to single where the guard allows.
template <class L, bool kCubic>
inline void rotate_chunk(typename L::Double minus_half_delta, Rotation<L>* rotation,
                         typename L::Single* sine, typename L::Single* cosine,
                         typename L::Mask* accepted, int c = 0) {
    const typename L::Double margin = L::splat(kGuardRotation);
    typename L::Double sine_y;
    typename L::Double cosine_y;
    rotated_values<L, kCubic>(minus_half_delta, rotation, c, &sine_y, &cosine_y);
    typename L::Mask sine_settled;
    typename L::Mask cosine_settled;
    *sine = round_checked<L>(sine_y, margin, &sine_settled);
    *cosine = round_checked<L>(cosine_y, margin, &cosine_settled);
    *accepted = L::both(sine_settled, cosine_settled);
}

// The same for every chunk of a group, all at the same s.
template <class L, bool kCubic>
inline void rotate(const typename L::Double* minus_half_delta, Rotation<L>* rotation,
                   typename L::Single* sine, typename L::Single* cosine,
                   typename L::Mask* accepted) {
    for (int c = 0; c < L::kChunks; ++c) {
        rotate_chunk<L, kCubic>(minus_half_delta[c], rotation, &sine[c], &cosine[c], &accepted[c],
                                c);
    }
}

}  // namespace sorvane::simd::SORVANE_UNIT_NAMESPACE

#endif  // SORVANE_VECTOR_ROTATION_H
