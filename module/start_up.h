// What both extension modules check when they start.
#ifndef SORVANE_START_UP_H
#define SORVANE_START_UP_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "dispatch.h"

namespace sorvane {

// NumPy loads into one interpreter of a process and refuses every other.
// Here, in another, its arrays would half work (repr raises RuntimeError,
// sum() ImportError): false, with an ImportError naming the module and
// NumPy's refusal as its cause.
bool numpy_loads_in_this_interpreter(const char* module_name);

// The code path that SORVANE_PATH names (read now, at import), so that a
// user can compare the paths of one CPU, or the fastest where it is unset.
// False, with an ImportError that lists the paths here, for an unknown name
// or a path that this build or CPU lacks.
bool path_from_environment(detail::Path* path);

}  // namespace sorvane

#endif  // SORVANE_START_UP_H
