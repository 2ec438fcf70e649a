// The Python face of the harmonic kernel: module start-up, the routine table
// and the argument-converting wrappers, on NumPy's f2py runtime.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "dispatch.h"
#include "docstrings.h"
#include "fortranobject.h"
#include "fp_environment.h"
#include "kernel.h"
#include "result_memory.h"
#include "start_up.h"

namespace {

// The runtime calls a routine row's wrapper with this shape; the last
// argument is the row's native routine.
using fortranfunc = PyObject* (*)(PyObject*, PyObject*, PyObject*, void*);

using pyqlmninit_routine = decltype(&pyqlmninit_);

// "sorvane.error": raised where a conversion fails with nothing more specific
// pending.  Deliberately not an attribute of the module.
PyObject* sorvane_error = nullptr;

constexpr char phi_fallback_message[] =
    "failed in converting 4th argument `phi' of sorvane.pyplmpsi to C/Fortran array";

// ---------------------------------------------------------------------------
// Integer arguments

// Replaces whatever is pending by the argument's own message, keeping the
// type of what went wrong underneath.
void raise_conversion_error(const char* errmess) {
    PyObject* type = PyErr_Occurred();
    if (type == nullptr) {
        type = sorvane_error;
    }
    Py_INCREF(type);
    PyErr_SetString(type, errmess);
    Py_DECREF(type);
}

bool int_value_in_range(PyObject* number, int* v) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0 || value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    *v = static_cast<int>(value);
    return true;
}

int int_from_pyobj(int* v, PyObject* obj, const char* errmess);

// The conversion proper; on failure an exception may or may not be pending.
bool convert_int(int* v, PyObject* obj, const char* errmess) {
    if (PyLong_Check(obj)) {
        return int_value_in_range(obj, v);
    }
    if (PyObject* number = PyNumber_Long(obj)) {
        const bool converted = int_value_in_range(number, v);
        Py_DECREF(number);
        return converted;
    }
    // No integer value: a complex number stands for its real part, a
    // sequence other than text for its first item.
    PyObject* substitute = nullptr;
    if (PyComplex_Check(obj)) {
        PyErr_Clear();
        substitute = PyObject_GetAttrString(obj, "real");
    } else if (!PyBytes_Check(obj) && !PyUnicode_Check(obj) && PySequence_Check(obj)) {
        PyErr_Clear();
        substitute = PySequence_GetItem(obj, 0);
    }
    if (substitute == nullptr) {
        return false;
    }
    const bool converted = int_from_pyobj(v, substitute, errmess) != 0;
    Py_DECREF(substitute);
    return converted;
}

int int_from_pyobj(int* v, PyObject* obj, const char* errmess) {
    // A list that holds itself would otherwise substitute without end.
    if (Py_EnterRecursiveCall(" while converting an argument to int") == 0) {
        const bool converted = convert_int(v, obj, errmess);
        Py_LeaveRecursiveCall();
        if (converted) {
            return 1;
        }
    }
    raise_conversion_error(errmess);
    return 0;
}

// ---------------------------------------------------------------------------
// Wrappers

PyObject* f2py_rout_sorvane_pyqlmninit(PyObject* /*capi_self*/, PyObject* capi_args,
                                       PyObject* capi_keywds, void* f2py_func) {
    static char* capi_kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, ":sorvane.pyqlmninit", capi_kwlist)) {
        return nullptr;
    }
    // The kernel knows no Python: nothing it does can raise.
    (*reinterpret_cast<pyqlmninit_routine>(f2py_func))();
    Py_RETURN_NONE;
}

// Whether the runtime passes an array to the kernel as it is: single
// precision, column-major contiguous, aligned, native byte order.
bool usable_in_place(PyArrayObject* array) {
    return PyArray_ITEMSIZE(array) == static_cast<npy_intp>(sizeof(float)) &&
           PyArray_ISFLOAT(array) && PyArray_ISFARRAY_RO(array);
}

// Whether the runtime takes an array of this shape as a vector of length n:
// its dimension rule, without its messages.  n = 0 asks for one element, a
// negative n for whatever the array holds.
bool fits_vector(PyArrayObject* array, npy_intp n) {
    const int ndim = PyArray_NDIM(array);
    const npy_intp size = PyArray_SIZE(array);  // 1 for no axis
    if (n < 0) {
        // With two or more axes the length becomes the product of the axes
        // longer than 1, which misses the size only when an axis is empty.
        return ndim <= 1 || size > 0;
    }
    int long_axes = 0;
    for (int axis = 0; axis < ndim; ++axis) {
        long_axes += PyArray_DIM(array, axis) > 1 ? 1 : 0;
    }
    return long_axes <= 1 && size == (n > 0 ? n : 1);
}

// Converts phi to a single-precision vector of wanted length *dims.  Every
// conversion that creates an array happens here, with the runtime's own
// flags, so that the runtime only ever sees arrays it uses in place: its
// conversion paths release the float32 type once too often when NumPy's
// conversion or allocation fails.  Its message buffer gets a real prefix:
// without one the runtime appends its message to uninitialized bytes.  Both
// seen in the runtimes of NumPy 2.0.2 and 2.4.6 (that of 1.23.5 has neither
// path, and is too old to build this module with).
// Returns the array to pass on, or null with an exception set; *converted
// receives a reference the caller owns, or null.
PyArrayObject* phi_from_pyobj(PyObject* phi_capi, npy_intp* dims, int rank, int intent,
                              PyObject** converted) {
    *converted = nullptr;
    PyObject* source = phi_capi;
    const bool is_array = PyArray_Check(phi_capi);
    if (is_array && !fits_vector(reinterpret_cast<PyArrayObject*>(phi_capi), *dims)) {
        // An array that cannot fit is rejected by its shape, before any cast
        // can warn or fail and before a copy is made.  On this path the
        // runtime only checks the dimensions.
        return ndarray_from_pyobj(NPY_FLOAT, static_cast<int>(sizeof(float)), dims, rank, intent,
                                  phi_capi, phi_fallback_message);
    }
    if (!is_array || !usable_in_place(reinterpret_cast<PyArrayObject*>(phi_capi))) {
        PyArray_Descr* single = PyArray_DescrFromType(NPY_FLOAT);  // stolen below
        if (single == nullptr) {
            return nullptr;
        }
        // An array is copied into a plain ndarray of its own shape, as the
        // runtime would; anything else goes through NumPy's conversion.
        const int requirements = NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST |
                                 (is_array ? NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_ENSURECOPY : 0);
        source = PyArray_FromAny(phi_capi, single, 0, 0, requirements, nullptr);
        if (source == nullptr) {
            return nullptr;
        }
        *converted = source;
    }
    return ndarray_from_pyobj(NPY_FLOAT, static_cast<int>(sizeof(float)), dims, rank, intent,
                              source, phi_fallback_message);
}

// A new single-precision vector of length n, or null with the runtime's
// message for a negative length.  Left unfilled: the kernel writes every
// element.  Made here rather than by the runtime, whose failure path for an
// exhausted allocation releases the float32 type once too often (NumPy 2.0.2
// and 2.4.6).  From a large page on, in large pages (result_memory.h).
PyArrayObject* new_output_vector(npy_intp* dims) {
    if (dims[0] < 0) {
        PyErr_Format(PyExc_ValueError,
                     "failed to create intent(cache|hide)|optional array"
                     "-- must have defined dimensions but got (%zd,)",
                     static_cast<Py_ssize_t>(dims[0]));
        return nullptr;
    }
    PyObject* vector = sorvane::new_large_page_vector(dims[0]);
    if (vector == nullptr && !PyErr_Occurred()) {
        vector = PyArray_EMPTY(1, dims, NPY_FLOAT, 1);
    }
    return reinterpret_cast<PyArrayObject*>(vector);
}

// Asked by the kernel between pieces of a long computation: the handlers of
// signals that arrived meanwhile run here (the call holds the interpreter's
// lock throughout), and the call stops once one of them has raised, Ctrl-C's
// KeyboardInterrupt say.
bool signal_handler_raised(void* /*context*/) { return PyErr_CheckSignals() != 0; }

// The row's routine, pyplmpsi_, is what _cpointer hands out; the wrapper calls
// its variant that can be stopped.
PyObject* f2py_rout_sorvane_pyplmpsi(PyObject* /*capi_self*/, PyObject* capi_args,
                                     PyObject* capi_keywds, void* /*f2py_func*/) {
    PyObject* capi_buildvalue = nullptr;

    int l = 0;
    PyObject* l_capi = Py_None;
    int i = 0;
    PyObject* i_capi = Py_None;
    int nphi = 0;
    PyObject* nphi_capi = Py_None;
    PyObject* phi_capi = Py_None;

    npy_intp phi_Dims[1] = {-1};
    npy_intp pcrs_Dims[1] = {-1};
    npy_intp dpdps_Dims[1] = {-1};
    const int phi_Rank = 1;
    int capi_phi_intent = 0;
    PyArrayObject* capi_phi_tmp = nullptr;
    PyArrayObject* capi_pcrs_tmp = nullptr;
    PyArrayObject* capi_dpdps_tmp = nullptr;
    PyObject* phi_converted = nullptr;

    static char* capi_kwlist[] = {const_cast<char*>("l"), const_cast<char*>("i"),
                                  const_cast<char*>("nphi"), const_cast<char*>("phi"), nullptr};
    if ((capi_keywds == nullptr || PyDict_GET_SIZE(capi_keywds) == 0) &&
        PyTuple_GET_SIZE(capi_args) == 4) {
        // Four positional arguments, the common call: what the parser would
        // take, without reading its format at every call.
        l_capi = PyTuple_GET_ITEM(capi_args, 0);
        i_capi = PyTuple_GET_ITEM(capi_args, 1);
        nphi_capi = PyTuple_GET_ITEM(capi_args, 2);
        phi_capi = PyTuple_GET_ITEM(capi_args, 3);
    } else if (!PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, "OOOO:sorvane.pyplmpsi",
                                            capi_kwlist, &l_capi, &i_capi, &nphi_capi, &phi_capi)) {
        return nullptr;
    }
    if (!int_from_pyobj(&l, l_capi,
                        "sorvane.pyplmpsi() 1st argument (l) can't be converted to int")) {
        return nullptr;
    }
    if (!int_from_pyobj(&i, i_capi,
                        "sorvane.pyplmpsi() 2nd argument (i) can't be converted to int")) {
        return nullptr;
    }
    if (!int_from_pyobj(&nphi, nphi_capi,
                        "sorvane.pyplmpsi() 3rd argument (nphi) can't be converted to int")) {
        return nullptr;
    }

    phi_Dims[0] = nphi;
    capi_phi_intent |= F2PY_INTENT_IN;
    {
        // NumPy's casts round in the calling thread's mode, raise its flags
        // and fire its traps: angles of another type are converted in the
        // state that the kernel computes in, as float32 angles are used.
        const sorvane::detail::DefaultFloatingPointState default_state;
        capi_phi_tmp =
            phi_from_pyobj(phi_capi, phi_Dims, phi_Rank, capi_phi_intent, &phi_converted);
    }
    if (capi_phi_tmp == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(sorvane_error, phi_fallback_message);
        }
        Py_XDECREF(phi_converted);
        return nullptr;
    }
    float* phi = static_cast<float*>(PyArray_DATA(capi_phi_tmp));

    pcrs_Dims[0] = nphi;
    capi_pcrs_tmp = new_output_vector(pcrs_Dims);
    if (capi_pcrs_tmp == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(sorvane_error,
                            "failed in converting hidden `pcrs' of sorvane.pyplmpsi to "
                            "C/Fortran array");
        }
    } else {
        float* pcrs = static_cast<float*>(PyArray_DATA(capi_pcrs_tmp));

        dpdps_Dims[0] = nphi;
        capi_dpdps_tmp = new_output_vector(dpdps_Dims);
        if (capi_dpdps_tmp == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(sorvane_error,
                                "failed in converting hidden `dpdps' of sorvane.pyplmpsi to "
                                "C/Fortran array");
            }
            Py_DECREF(capi_pcrs_tmp);
        } else {
            float* dpdps = static_cast<float*>(PyArray_DATA(capi_dpdps_tmp));

            const sorvane::detail::StopHook hook = {&signal_handler_raised, nullptr};
            // Only a signal handler's exception stops it; nothing else raises.
            if (sorvane::detail::pyplmpsi_until_stopped(l, i, nphi, phi, pcrs, dpdps, hook)) {
                // Both results, or neither (as Py_BuildValue("NN") would).
                capi_buildvalue = PyTuple_New(2);
                if (capi_buildvalue == nullptr) {
                    Py_DECREF(capi_pcrs_tmp);
                    Py_DECREF(capi_dpdps_tmp);
                } else {
                    PyTuple_SET_ITEM(capi_buildvalue, 0,
                                     reinterpret_cast<PyObject*>(capi_pcrs_tmp));
                    PyTuple_SET_ITEM(capi_buildvalue, 1,
                                     reinterpret_cast<PyObject*>(capi_dpdps_tmp));
                }
            } else {
                Py_DECREF(capi_pcrs_tmp);
                Py_DECREF(capi_dpdps_tmp);
            }
        }
    }

    if (reinterpret_cast<PyObject*>(capi_phi_tmp) != phi_capi) {
        Py_DECREF(capi_phi_tmp);
    }
    if (phi_converted != nullptr && phi_converted != reinterpret_cast<PyObject*>(capi_phi_tmp)) {
        Py_DECREF(phi_converted);
    }
    return capi_buildvalue;
}

// ---------------------------------------------------------------------------
// Routine objects: attribute lookup and representation
//
// Installed on the runtime's type in place of its own, which pass a failed
// allocation on unchecked (a null name, docstring or capsule goes into the
// next call): an exhausted heap crashed the process instead of raising
// MemoryError, in NumPy 1.23.5, 2.0.2 and 2.4.6 alike.  Otherwise the answers
// are the runtime's.  Setting and deleting attributes stay the runtime's,
// behind a check of the name.

bool is_name(PyObject* name, const char* text) {
    return PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// The type's slots are reached with any object as the name through its
// slot wrappers (type(r).__getattribute__(r, b"x")), which check nothing.
bool check_name(PyObject* name) {
    if (PyUnicode_Check(name)) return true;
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                 Py_TYPE(name)->tp_name);
    return false;
}

setattrfunc runtime_setattr = nullptr;

// Setting (value) or deleting (null) an attribute, as the runtime does.
int routine_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!check_name(name)) return -1;
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) return -1;
    return runtime_setattr(self, const_cast<char*>(text), value);
}

// The object's own dictionary first; then the dictionary itself, and the
// docstring and the capsule of the native routine, each made on first use
// and kept in the dictionary; anything else is looked up on the type.
PyObject* routine_getattro(PyObject* self, PyObject* name) {
    if (!check_name(name)) return nullptr;
    auto* routine = reinterpret_cast<PyFortranObject*>(self);
    PyObject* dict = routine->dict;  // made with the object, never null
#if PY_VERSION_HEX >= 0x030D0000
    // A strong reference: without the GIL another thread may replace the
    // entry while a borrowed one is still being taken.
    PyObject* held = nullptr;
    const int found = PyDict_GetItemRef(dict, name, &held);
    if (found != 0) {
        return held;  // or null, with the error
    }
#else
    if (PyObject* held = PyDict_GetItemWithError(dict, name)) {
        return Py_NewRef(held);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
#endif
    if (is_name(name, "__dict__")) {
        return Py_NewRef(dict);
    }
    // Each routine object carries exactly one row.
    const FortranDataDef& row = *routine->defs;
    const char* key = nullptr;
    PyObject* made = nullptr;
    if (is_name(name, "__doc__")) {
        key = "__doc__";
        made = PyUnicode_FromFormat("%s\n", row.doc);
    } else if (is_name(name, "_cpointer")) {
        key = "_cpointer";
        made = PyCapsule_New(static_cast<void*>(row.data), nullptr, nullptr);
    } else {
        return PyObject_GenericGetAttr(self, name);
    }
    if (made == nullptr || PyDict_SetItemString(dict, key, made) < 0) {
        Py_XDECREF(made);
        return nullptr;
    }
    return made;
}

// "<fortran NAME>" for a text __name__, "<fortran object>" without one.  Only
// a missing name means none: any other failure (memory) is reported.
PyObject* routine_repr(PyObject* self) {
    PyObject* key = PyUnicode_FromString("__name__");
    if (key == nullptr) {
        return nullptr;
    }
    PyObject* name = PyObject_GetAttr(self, key);
    Py_DECREF(key);
    if (name == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
    }
    PyObject* repr = name != nullptr && PyUnicode_Check(name)
                         ? PyUnicode_FromFormat("<fortran %U>", name)
                         : PyUnicode_FromString("<fortran object>");
    Py_XDECREF(name);
    return repr;
}

// ---------------------------------------------------------------------------
// Routine table and start-up

FortranDataDef routine_row(const char* name, void (*native)(), fortranfunc wrapper,
                           const char* doc) {
    FortranDataDef row{};
    row.name = const_cast<char*>(name);
    row.rank = -1;
    row.dims.d[0] = -1;
    row.type = 0;
    row.data = reinterpret_cast<char*>(native);
    // Through void(*)(): the runtime casts back to fortranfunc before calling.
    row.func = reinterpret_cast<f2py_init_func>(reinterpret_cast<void (*)()>(wrapper));
    row.doc = const_cast<char*>(doc);
    return row;
}

FortranDataDef f2py_routine_defs[] = {
    routine_row("pyplmpsi", reinterpret_cast<void (*)()>(&pyplmpsi_), &f2py_rout_sorvane_pyplmpsi,
                sorvane::docstrings::doc_f2py_rout_sorvane_pyplmpsi),
    routine_row("pyqlmninit", &pyqlmninit_, &f2py_rout_sorvane_pyqlmninit,
                sorvane::docstrings::doc_f2py_rout_sorvane_pyqlmninit),
    FortranDataDef{},
};

PyMethodDef f2py_module_methods[] = {{nullptr, nullptr, 0, nullptr}};

// The C API version that the runtime's modules are created with (that of
// Python 3 since 3.2), which CPython only compares with its own.
constexpr int kModuleApiVersion = 1013;

// No state, rather than the runtime's -1: a module of size -1 is copied
// into every further interpreter without its start-up running there, so a
// sub-interpreter would get it even where NumPy cannot load.
PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "sorvane",
    nullptr,
    0,
    f2py_module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A routine object as the runtime's PyFortranObject_NewAsAttr makes it, but
// without its "__name__" entry: that constructor never releases the name
// string it enters (a leak per object, NumPy 2.0.2 and 2.4.6; 1.23.5 enters
// none), and here a routine object has no __name__ until Python code gives
// it one.
PyObject* new_routine_object(FortranDataDef* row) {
    PyFortranObject* routine = PyObject_New(PyFortranObject, &PyFortran_Type);
    if (routine == nullptr) {
        return nullptr;
    }
    routine->len = 1;
    routine->defs = row;
    routine->dict = PyDict_New();
    if (routine->dict == nullptr) {
        Py_DECREF(routine);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(routine);
}

int enter_module_attributes(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);

    PyObject* version = PyBytes_FromString("$Revision: $");
    if (version == nullptr || PyDict_SetItemString(dict, "__version__", version) < 0) {
        Py_XDECREF(version);
        return -1;
    }
    Py_DECREF(version);

    PyObject* doc = PyUnicode_FromString(sorvane::docstrings::module_doc);
    if (doc == nullptr || PyDict_SetItemString(dict, "__doc__", doc) < 0) {
        Py_XDECREF(doc);
        return -1;
    }
    Py_DECREF(doc);

    if (sorvane_error == nullptr) {
        sorvane_error = PyErr_NewException("sorvane.error", nullptr, nullptr);
        if (sorvane_error == nullptr) {
            return -1;
        }
    }

    for (FortranDataDef* row = f2py_routine_defs; row->name != nullptr; ++row) {
        PyObject* routine = new_routine_object(row);
        if (routine == nullptr || PyDict_SetItemString(dict, row->name, routine) < 0) {
            Py_XDECREF(routine);
            return -1;
        }
        Py_DECREF(routine);
    }
    return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_sorvane(void) {
    if (!sorvane::numpy_loads_in_this_interpreter("sorvane")) return nullptr;
    PyObject* module = PyModule_Create2(&moduledef, kModuleApiVersion);
    if (module == nullptr) return nullptr;
    Py_SET_TYPE(&PyFortran_Type, &PyType_Type);
    // The module's own lookup and repr, which survive a failed allocation.
    if (runtime_setattr == nullptr) runtime_setattr = PyFortran_Type.tp_setattr;
    PyFortran_Type.tp_getattr = nullptr;
    PyFortran_Type.tp_getattro = routine_getattro;
    PyFortran_Type.tp_setattr = nullptr;
    PyFortran_Type.tp_setattro = routine_setattro;
    PyFortran_Type.tp_repr = routine_repr;
    // Ready the type once, under the import lock, before any routine object
    // exists; readying it lazily on first use races between threads.  The
    // runtime readies it nowhere (NumPy 1.23.5, 2.0.2 and 2.4.6).
    if (PyType_Ready(&PyFortran_Type) < 0) {
        Py_XDECREF(module);
        return nullptr;
    }
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_XDECREF(module);
        return nullptr;
    }
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError,
                        "can't initialize module sorvane (failed to import numpy)");
        Py_XDECREF(module);
        return nullptr;
    }
    sorvane::detail::Path path;
    if (!sorvane::path_from_environment(&path)) {
        Py_DECREF(module);
        return nullptr;
    }
    sorvane::detail::use_path(path);
    if (!sorvane::prepare_large_page_handler()) {
        Py_DECREF(module);
        return nullptr;
    }
    if (enter_module_attributes(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#ifdef Py_GIL_DISABLED
    // Calls in any number of threads at once are safe: the kernel guards its
    // process-wide caches and table itself (kernel.h, batch.cpp).
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    return module;
}
