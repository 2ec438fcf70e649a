#include "dispatch.h"
#include "fp_environment.h"
#include "kernel.h"

extern "C" void pyqlmninit_() {
    const sorvane::detail::DefaultFloatingPointState default_state;
    qlmninit_();
}

namespace sorvane::detail {

namespace {

// The caller's hook, called in the caller's floating-point state.
struct HookInCallerState {
    const StopHook* hook;
    DefaultFloatingPointState* state;
};

bool stop_requested_in_caller_state(void* context) {
    const HookInCallerState& outer = *static_cast<const HookInCallerState*>(context);
    const CallerFloatingPointState caller_state(*outer.state);
    return outer.hook->stop_requested(outer.hook->context);
}

}  // namespace

bool pyplmpsi_until_stopped(int l, int i, int nphi, const float* phi, float* pcrs, float* dpdps,
                            const StopHook& hook) {
    if (nphi <= 0) {
        return true;
    }
    DefaultFloatingPointState default_state;
    HookInCallerState context = {&hook, &default_state};
    const StopHook in_caller_state = {&stop_requested_in_caller_state, &context};
    return pyplmpsi_on_path(batch_path(), l, i, nphi, phi, pcrs, dpdps, &in_caller_state);
}

}  // namespace sorvane::detail

// Bit for bit what plmpsi_ gives for each angle, computed faster: the
// coefficients once per call, and the angles side by side with the widest
// vector instructions that the CPU has.
extern "C" void pyplmpsi_(const int* l, const int* i, const int* nphi, const float* phi,
                          float* pcrs, float* dpdps) {
    if (*nphi <= 0) {
        return;
    }
    const sorvane::detail::DefaultFloatingPointState default_state;
    sorvane::detail::pyplmpsi_on_path(sorvane::detail::batch_path(), *l, *i, *nphi, phi, pcrs,
                                      dpdps);
}
