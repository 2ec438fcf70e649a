// Memory for large result vectors in the system's large pages.
//
// Results are written once, into memory that the system seldom has mapped
// yet.  At its small pages every 4 KiB written first costs a fault: on 10^6
// angles the two vectors took as long to fault in as the whole evaluation at
// l = 2.  NumPy asks for large pages from 4 MiB on, for the whole pages
// inside its allocation, which is not aligned to them, so most of a vector
// of 10^6 singles stays at small pages.  These allocations are whole large
// pages, aligned.
#ifndef SORVANE_RESULT_MEMORY_H
#define SORVANE_RESULT_MEMORY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace sorvane {

// Makes the NumPy memory handler below, at start-up.  Returns false with a
// Python error set where that fails.
bool prepare_large_page_handler();

// A NumPy memory handler (a capsule named "mem_handler") for vectors of at
// least large_page_bytes(), whose allocations of that size are whole large
// pages; nullptr where the system has none.  Kept for the life of the
// process: every array made with it refers to it.
PyObject* large_page_handler();
std::size_t large_page_bytes();

}  // namespace sorvane

#endif  // SORVANE_RESULT_MEMORY_H
