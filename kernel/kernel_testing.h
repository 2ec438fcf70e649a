// What the kernel's tests and benchmark reach beyond the production
// interface: every path by name (dispatch.h) and each vector unit's guarded
// sine and cosine (VectorKernels in series.h).
#ifndef SORVANE_KERNEL_TESTING_H
#define SORVANE_KERNEL_TESTING_H

#include "dispatch.h"
#include "series.h"

#endif  // SORVANE_KERNEL_TESTING_H
