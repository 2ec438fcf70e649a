/*
 * Two checks for module import, each answering with a bool and leaving a Python ImportError set
 * when it returns false. One settles whether NumPy can be imported in the current interpreter; the
 * other starts from the fastest code path and lets an environment variable replace it. Both may
 * call the Python C API, so the caller must hold the GIL.
 */
#include "start_up.h"

#include <cstdlib>
#include <string>

namespace sorvane {

bool numpy_loads_in_this_interpreter(const char* module_name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy != nullptr) {
        Py_DECREF(numpy);
        return true;
    }
    PyObject *cause_type, *cause, *cause_traceback;
    PyErr_Fetch(&cause_type, &cause, &cause_traceback);
    // A fetched error may still be a bare type and message; normalizing makes it the instance that
    // PyException_SetCause needs.
    PyErr_NormalizeException(&cause_type, &cause, &cause_traceback);
    if (cause_traceback != nullptr) PyException_SetTraceback(cause, cause_traceback);
    PyErr_Format(PyExc_ImportError,
                 "%s cannot be imported in this sub-interpreter: NumPy, whose arrays it "
                 "returns, cannot be loaded here",
                 module_name);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && cause != nullptr) {
        PyException_SetCause(value, cause);  // steals cause
        // The reference now belongs to value, so the null makes the Py_XDECREF below skip it.
        cause = nullptr;
    }
    Py_XDECREF(cause_type);
    Py_XDECREF(cause);
    Py_XDECREF(cause_traceback);
    PyErr_Restore(type, value, traceback);
    return false;
}

bool path_from_environment(detail::Path* path) {
    using namespace detail;
    *path = fastest_path();
    const char* wanted = std::getenv("SORVANE_PATH");
    if (wanted == nullptr || *wanted == '\0') return true;
    // When the name is known but the path unavailable, *path keeps the refused path, so callers
    // must not use it after false.
    if (path_from_name(wanted, path) && path_available(*path)) return true;
    std::string available;
    for (Path candidate : kAllPaths) {
        if (!path_available(candidate)) continue;
        if (!available.empty()) available += ", ";
        available += path_name(candidate);
    }
    PyErr_Format(PyExc_ImportError,
                 "SORVANE_PATH=%.100s names no code path of this build and CPU; "
                 "the paths here: %s",
                 wanted, available.c_str());
    return false;
}

}  // namespace sorvane
