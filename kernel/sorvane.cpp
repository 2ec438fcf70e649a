#include "kernel.h"

extern "C" void pyqlmninit_() { qlmninit_(); }

extern "C" void pyplmpsi_(const int* l, const int* i, const int* nphi, const float* phi,
                          float* pcrs, float* dpdps) {
    for (int k = 0; k < *nphi; ++k) {
        plmpsi_(l, i, &phi[k], &pcrs[k], &dpdps[k]);
    }
}
