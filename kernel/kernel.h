// Harmonic kernel: normalized associated Legendre functions through their
// Fourier series in the angle.
//
// Calling convention of the routines below: C linkage, every argument by
// address, symbol = lower-case name followed by one underscore.  They stay
// inside the extension module, which exports PyInit_sorvane alone
// (module/sorvane.map).  Angles are in degrees; derivatives are per radian.
// Nothing here allocates or knows Python.
#ifndef SORVANE_KERNEL_H
#define SORVANE_KERNEL_H

#include <atomic>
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

// Fills qlmnval_.  Running it again rewrites identical values.  Safe
// alongside pyplmpsi_ in other threads (see qlmn_table_mutex); qlmn_, aplms_
// and plmpsi_ read the table unguarded.
void qlmninit_();

// Fourier coefficient A(l, m, s) of the series, written through a.
void aplms_(const int* l, const int* m, const int* s, float* a);

// Series value p and its derivative dp (per radian) at psi degrees.
// For |i| > l or l < 0 both are +0.
void plmpsi_(const int* l, const int* i, const float* psi, float* p, float* dp);

// Python-facing entries.
void pyqlmninit_();
// pcrs[k], dpdps[k] = plmpsi(l, i, phi[k]) for k < nphi; nothing for nphi <= 0.
void pyplmpsi_(const int* l, const int* i, const int* nphi, const float* phi, float* pcrs,
               float* dpdps);

}  // extern "C"

namespace sorvane::detail {

// ln(n!) as factln_, for the wider index range that degree + order reaches.
double log_factorial(std::int64_t n);

// A caller's way to end a long computation early: asked now and then whether
// to give up.
struct StopHook {
    bool (*stop_requested)(void* context);
    void* context;
};

// Terms of the coefficients' sums between two questions to a StopHook: about
// a millisecond of work, three times what a call up to degree 100 needs.
constexpr std::int64_t kTermsBetweenPolls = std::int64_t{1} << 14;

// The coefficient work of one call, counted in terms of q_direct's sum; the
// hook, if any, is asked after every kTermsBetweenPolls of them.
class WorkMeter {
public:
    explicit WorkMeter(const StopHook* hook = nullptr)
        : hook_(hook), left_(hook != nullptr ? kTermsBetweenPolls : INT64_MAX) {}

    // Terms that may be summed before the next question, at least one.
    std::int64_t terms_left() const { return left_; }

    // Counts `terms` summed, at most terms_left(); true where the hook asked
    // to stop, after which the work is abandoned.
    bool charge(std::int64_t terms) {
        if (hook_ == nullptr) return false;
        left_ -= terms;
        if (left_ > 0) return false;
        left_ = kTermsBetweenPolls;
        return hook_->stop_requested(hook_->context);
    }

private:
    const StopHook* hook_;
    std::int64_t left_;
};

// The direct value D(l, K, c) of a Q coefficient, 0 <= c <= K <= l.
float q_direct(std::int64_t l, std::int64_t k_order, std::int64_t c_order);
// The same through q, its terms counted by meter; false, with q unwritten,
// where a stop was requested.
bool q_direct(std::int64_t l, std::int64_t k_order, std::int64_t c_order, WorkMeter* meter,
              float* q);

// qlmn_ and aplms_, their work counted by meter; false, with the result
// unwritten, where a stop was requested.
bool qlmn(int l, int m, int n, WorkMeter* meter, float* q);
bool aplms(int l, int m, int s, WorkMeter* meter, float* a);

// pyplmpsi_ that asks hook now and then, in the caller's floating-point
// state, whether to stop; false where it stopped, with the results partly
// written.
bool pyplmpsi_until_stopped(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps,
                            const StopHook& hook);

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
extern std::atomic<unsigned> qlmn_table_generation;

// A reader-writer lock for std::shared_lock and std::lock_guard; readers
// are never held back by a waiting writer, so a reader cannot wait on one.  Not std::shared_mutex:
// its pthread_rwlock calls carry glibc 2.34's symbol versions, which the wheels' glibc 2.31 lacks.
// Its state lives in qlmninit.cpp.
class TableLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
};

// qlmninit_ fills qlmnval_ holding this exclusively.  A reader that may run
// alongside it holds it shared for all the coefficients it derives at once:
// they come from the whole old table or the whole new one.
extern TableLock qlmn_table_mutex;

// pi/180 rounded to single precision (0x3C8EFA35); the rounding is part of
// every result, keep it.
constexpr float kRadiansPerDegree = 0.017453292f;

// The term of index s with coefficient A at psi degrees added to the series
// value and its derivative, in single precision as plmpsi_ adds it.
void add_series_term(bool odd_order, float s, float coefficient, float psi, float* value,
                     float* derivative);

// Coefficients smaller than this in magnitude (0x358637BD) are taken as zero.
constexpr float kCoefficientThreshold = 1.0e-6f;

}  // namespace sorvane::detail

#endif  // SORVANE_KERNEL_H
