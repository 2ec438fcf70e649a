#include "fp_environment.h"
#include "kernel.h"
#include "dispatch.h"

extern "C" void pyqlmninit_() {
    const sorvane::detail::DefaultFloatingPointState default_state;
    qlmninit_();
}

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
