// Internals of the batch entry: blocks of Fourier terms, the scalar
// evaluation that every path falls back on, and the vector kernels that each
// instruction-set unit provides.
//
// The instruction-set units are compiled with their own flags.  Everything
// they share with baseline code is declared here and defined out of line in
// batch.cpp, so that no inline function compiled for a wider instruction set
// can be picked by the linker for baseline callers; their own code lives in
// a namespace of each unit's (lanes.h).
#ifndef SORVANE_SERIES_H
#define SORVANE_SERIES_H

#include <cstdint>

#include "kernel.h"

namespace sorvane::detail {

// The Fourier terms of one block of the series, in increasing s.
struct SeriesTerms {
    int count = 0;
    bool odd_order = false;
    bool finite = false;                 // every coefficient and scaled one
    bool no_zero_coefficient = false;    // (a NaN is not zero)
    const float* s = nullptr;            // s, as single
    const float* coefficient = nullptr;  // A(l, i, s)
    const float* scaled = nullptr;       // s * A(l, i, s), as single
};

// Coefficients are computed once per call, a block of terms at a time, so
// that they fit a fixed buffer for every degree; each angle still
// accumulates its terms in increasing s across blocks.
constexpr int kBlockTerms = 128;

// A block of terms; `nonzero` holds those with A != 0 (NaN included).  An
// exactly zero coefficient changes neither accumulator, as long as its sine
// and cosine are finite: the accumulators start at +0 and can never become
// -0, and adding a zero of either sign leaves them as they are.
struct TermBlock {
    float s[kBlockTerms];
    float coefficient[kBlockTerms];
    float scaled[kBlockTerms];
    float nonzero_s[kBlockTerms];
    float nonzero_coefficient[kBlockTerms];
    float nonzero_scaled[kBlockTerms];
    SeriesTerms all;
    SeriesTerms nonzero;
};

// The last solo angle that a block kernel evaluated over a block (one that
// no vector evaluation takes: NaN, infinite, huge), remembered for a repeat:
// a masked grid repeats one NaN, whose every term costs calls of the
// platform's functions.  The result depends only on the bits of the angle and
// of the sums it starts from, so a repeat takes it as it was.  Kept across
// the kernel's calls for one block, so that each slice of a batch does not
// evaluate the same NaN again.
struct SoloMemo {
    bool valid = false;
    float psi;
    float p;
    float dp;
    float p_out;
    float dp_out;
};

// Adds the block's terms to the accumulators pcrs[k], dpdps[k] of every angle
// phi[k], k < nphi.  memo: the block's, as the kernel left it after its last
// call for the same block, or new.
using BlockKernel = void (*)(const TermBlock& block, int nphi, const float* phi, float* pcrs,
                             float* dpdps, SoloMemo* memo);

// Limits of a block's vector evaluations, as magnitudes of the angle.
struct BlockLimits {
    float direct;     // every |s psi| <= 2^25 degrees, below 2^20 radians
    float rotation;   // every |s psi| <= 2^10 radians
    float quadratic;  // every |s psi| <= 2^9 radians: no cubic term in the rotation
};

// The limits for a block whose largest s is largest_s (0 counts as 1).  The
// rotation steps s by exactly 2, as the singles of s do only up to 2^25;
// beyond, it takes no angle.
BlockLimits block_limits(float largest_s);

// The platform's sine and cosine of x degrees, exactly as sind_ and cosd_
// give them.
void platform_sine_cosine(float x, float* sine, float* cosine);

// The sines and cosines of x = 90 n degrees, |n| <= kQuarterTurns, as
// platform_sine_cosine gives them for x = 90 n (for n = 0, for +0), at
// [n + kQuarterTurns].  One of the two
// is near zero, so the rotation's guard rejects them all, and grids of whole
// or half degrees meet them every few terms.  kQuarterTurns covers every
// |s psi| that the rotation takes (2^10 radians).
constexpr int kQuarterTurns = 652;
struct QuarterTurns {
    float sine[2 * kQuarterTurns + 1];
    float cosine[2 * kQuarterTurns + 1];
};
const QuarterTurns& quarter_turns();  // computed on the first call

// The sines and cosines of x = m / 2 degrees, 0 <= m < kHalfDegrees, as
// platform_sine_cosine gives them, at [2 m] and [2 m + 1]: angles of a grid
// of whole or half degrees, psi = t / 2 >= +0, meet their terms at
// x = s t / 2 exactly.  Filled on demand; on return at least for m < count
// (count <= kHalfDegrees).  Any thread may call it.
constexpr int kHalfDegrees = 1 << 16;
const float* half_degree_values(int count);

// Adds the terms, in order, to the accumulators of one angle: the same
// operations as plmpsi_.
void accumulate_terms(const SeriesTerms& terms, float psi, float* p, float* dp);

// Every term of the block for every angle, one angle after the other.
void accumulate_block_portable(const TermBlock& block, int nphi, const float* phi, float* pcrs,
                               float* dpdps, SoloMemo* memo);

// The batch over nphi > 0 angles with the given block kernel, asking hook (if
// not null) now and then whether to stop; false where it stopped, with the
// results partly written and nothing of the call kept for later ones.
bool evaluate_batch(BlockKernel kernel, int l, int i, int nphi, const float* phi, float* pcrs,
                    float* dpdps, const StopHook* hook);

// The sines and cosines of s psi for s = 2 t, t < rows, at the angles
// phi[j], j < angles, into sine[t * stride + j] and cosine[t * stride + j],
// exactly as plmpsi_ takes them for its terms; the places from angles to
// `places` (a multiple of the group) hold the values of a zero angle.
// Returns how many leading rows are finite at every angle.
using TableKernel = int (*)(int rows, const float* phi, int angles, int places, int stride,
                            float* sine, float* cosine);

// The sums of a bundle of series over a block of that table
// (shared_terms.h).
struct SumBundle;
using SharedSums = void (*)(bool odd_order, const SumBundle& bundle, const float* sine,
                            const float* cosine, int stride, int angles);

// What one instruction-set unit provides: `group` angles are evaluated side
// by side.  (Its probes for the tests are in kernel_testing.h.)
struct VectorKernels {
    int group;
    BlockKernel accumulate_block;
    TableKernel sine_cosine_table;
    SharedSums shared_sums;
};

// The tests' emulated build (SORVANE_EMULATED_LANES) has every unit on every
// CPU.
#if defined(__x86_64__) || defined(SORVANE_EMULATED_LANES)
extern const VectorKernels avx2_kernels;    // AVX2 and FMA
extern const VectorKernels avx512_kernels;  // AVX-512 F and DQ
#endif
#if defined(__aarch64__) || defined(SORVANE_EMULATED_LANES)
extern const VectorKernels neon_kernels;  // Advanced SIMD
#endif

}  // namespace sorvane::detail

#endif  // SORVANE_SERIES_H
