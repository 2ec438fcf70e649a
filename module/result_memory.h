// Memory for large result vectors in the system's large pages.
//
// Results are written once, into memory that the system seldom has mapped
// yet.  At its small pages every 4 KiB written first costs a fault: on 10^6
// angles the two vectors took as long to fault in as the whole evaluation at
// l = 2.  NumPy asks for large pages from 4 MiB on, for the whole pages
// inside its allocation, which is not aligned to them, so most of a vector
// of 10^6 singles stays at small pages.  These vectors are whole large
// pages, aligned, and nothing else: a vector of k large pages takes k.
#ifndef SORVANE_RESULT_MEMORY_H
#define SORVANE_RESULT_MEMORY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "numpy/npy_common.h"

namespace sorvane {

// Makes the module's NumPy memory handler, at start-up.  Returns false with a
// Python error set where that fails.
bool prepare_large_page_handler();

// A new, unfilled single-precision vector of n elements in whole large pages.
// It owns its data through the module's handler ("sorvane_large_pages"),
// which frees and resizes it; the calling thread's current handler is never
// switched.  Null without an error where large pages do not apply: fewer
// bytes than one large page, a system without them, a current handler other
// than NumPy's default (a user's accounting or pinned memory), or no mapping
// to be had (NumPy's own allocation then reports it).  Null with an error
// where the array cannot be made.
PyObject* new_large_page_vector(npy_intp n);

}  // namespace sorvane

#endif  // SORVANE_RESULT_MEMORY_H
