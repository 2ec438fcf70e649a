// sorvane_pairs: every (l, i) series over one grid of angles in one call,
// through the shared-terms kernel, with the work split over threads.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Two Python functions are offered here: one lists (l, i) pairs, the other evaluates their series
// at an array of angles. An evaluation turns its arguments into plain C arrays, sizes its blocks,
// threads and scratch from the pairs, and gets all memory and result arrays while it can still
// fail cleanly. It then drops the interpreter lock, fills the coefficients unless the last kept
// set matches, and gives each thread a contiguous run of angles. The kept set is shared between
// calls, behind a mutex and a use count. The import step must run first, since it loads NumPy's C
// API and fills the kernel's tables.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "dispatch.h"
#include "fp_environment.h"
#include "kernel.h"
#include "shared_terms.h"
#include "start_up.h"

namespace {

using sorvane::detail::kSharedTermsMaxDegree;
using sorvane::detail::PairSeries;

// ---------------------------------------------------------------------------
// Docstrings (numpydoc); the first lines give help() and inspect the
// signatures.

constexpr char module_doc[] =
    "Every (l, i) series of sorvane over one grid of angles, in one call.\n"
    "\n"
    "Row k of ``evaluate(phi, pairs)`` is bit for bit what\n"
    "``sorvane.pyplmpsi(l, i, len(phi), phi)`` gives for the pair (l, i) = pairs[k]\n"
    "after ``sorvane.pyqlmninit()``: the sines and cosines of the terms are shared by\n"
    "every pair and the work is split over threads, nothing else changes. The\n"
    "module fills its own coefficient table on import; whether ``sorvane`` has\n"
    "filled its table does not matter here.\n"
    "\n"
    "Functions\n"
    "---------\n"
    "pairs(lmax)\n"
    "    The pairs (l, i) of every even degree up to lmax and every order 0 ... l.\n"
    "evaluate(phi, pairs, *, out=None, workers=1)\n"
    "    P(psi) and dP/dpsi of every pair at every angle.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "MAX_DEGREE : int\n"
    "    The largest degree that `evaluate` and `pairs` take (1024).\n";

// The line of two dashes ends the signature: Python splits the text there into __text_signature__
// and __doc__. Without it, inspect would find no signature.
constexpr char pairs_doc[] =
    "pairs(lmax)\n"
    "--\n"
    "\n"
    "The pairs (l, i) of every even degree up to `lmax` and every order 0 ... l.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "lmax : int\n"
    "    The largest degree, 0 ... MAX_DEGREE; an odd lmax ends at lmax - 1.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "pairs : numpy.ndarray of int32, shape (npairs, 2)\n"
    "    Rows (l, i): l = 0, 2, ..., and for each l the orders i = 0 ... l in\n"
    "    increasing order; npairs = (lmax // 2 + 1) ** 2.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    When `lmax` is not an integer.\n"
    "ValueError\n"
    "    When `lmax` is negative or above MAX_DEGREE.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import sorvane_pairs\n"
    ">>> sorvane_pairs.pairs(2).tolist()\n"
    "[[0, 0], [2, 0], [2, 1], [2, 2]]\n";

// The bare star in the signature matches the $ in the argument format of evaluate_function. A
// change to one needs the same change in the other, or help() would show a call that fails.
constexpr char evaluate_doc[] =
    "evaluate(phi, pairs, *, out=None, workers=1)\n"
    "--\n"
    "\n"
    "P(psi) and dP/dpsi (per radian) of every pair (l, i) at every angle.\n"
    "\n"
    "Row k is bit for bit ``sorvane.pyplmpsi(l, i, len(phi), phi)`` for\n"
    "(l, i) = pairs[k], after ``sorvane.pyqlmninit()``, whatever the number\n"
    "of workers.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "phi : array_like of real numbers, shape (nphi,)\n"
    "    Angles psi in degrees, converted to float32 as NumPy converts them.\n"
    "    nphi = 0 gives rows of no angles.\n"
    "pairs : array_like of integers, shape (npairs, 2)\n"
    "    Rows (l, i), any integer dtype; odd degrees, negative orders and\n"
    "    repeats are taken, as `sorvane.pyplmpsi` takes them: |i| > l or l < 0\n"
    "    give zeros, degrees from 517 on NaN. Degrees above MAX_DEGREE (1024)\n"
    "    are refused: the coefficients of a degree cost time growing as l**2.\n"
    "out : tuple of two numpy.ndarray, optional\n"
    "    Arrays (p, dp) to write the results into: float32, shape\n"
    "    (npairs, nphi), C-contiguous, writeable, sharing no memory with each\n"
    "    other or with `phi`. Where a check fails nothing is written.\n"
    "workers : int, optional\n"
    "    Threads to compute with: 1 (the default), n > 0 for up to n (no more\n"
    "    than there are blocks of angles, and at most 1024), -1 for every CPU\n"
    "    this process may run on. The interpreter lock is released while they\n"
    "    compute; the results do not depend on the number.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "p : numpy.ndarray of float32, shape (npairs, nphi)\n"
    "    P(psi) of pair k at angle j in row k, column j; `out[0]` if given.\n"
    "dp : numpy.ndarray of float32, shape (npairs, nphi)\n"
    "    dP/dpsi, per radian; `out[1]` if given.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    When `phi` is not real, `pairs` does not hold integers, `out` is not\n"
    "    two float32 arrays, or `workers` is not an integer.\n"
    "ValueError\n"
    "    When `phi` is not one-dimensional, `pairs` is not of shape (n, 2) or\n"
    "    holds a degree above MAX_DEGREE or a number beyond 32 bits, an array\n"
    "    of `out` does not fit, or `workers` is 0 or below -1.\n"
    "MemoryError\n"
    "    When the results or the work space cannot be had.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "pairs : the pairs of every even degree up to lmax.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import sorvane_pairs\n"
    ">>> p, dp = sorvane_pairs.evaluate([0, 30], [(2, 0), (2, 1)])\n"
    ">>> p\n"
    "array([[1.5811388 , 0.98821175],\n"
    "       [0.        , 0.83852553]], dtype=float32)\n";

// ---------------------------------------------------------------------------
// Buffers that the kernel works in, released on every path.

struct FreeDeleter {
    // Only the memory is given back; no element's destructor runs. A Buffer of a type with a real
    // destructor, as the thread pool below, must have its elements destroyed by hand before it
    // goes.
    void operator()(void* memory) const { std::free(memory); }
};
// The array form gives indexing but no length, so each user carries the count beside it.
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

// count * per elements, or null where the size overflows or the heap refuses.
template <typename T>
Buffer<T> allocate(std::size_t count, std::size_t per = 1) {
    // Dividing twice tests count * per * sizeof(T) without computing a product that could wrap.
    // For T = float and per = 4 on a 64-bit system, a count above SIZE_MAX / 16 is refused. The
    // test for per = 0 keeps the division from trapping.
    if (per != 0 && count > SIZE_MAX / per / sizeof(T)) return Buffer<T>();
    const std::size_t bytes = count * per * sizeof(T);
    // One byte is asked for where the size is 0, because malloc(0) may return null, which callers
    // take as a failure. An empty list of pairs thus still gives a non-null buffer. The elements
    // are uninitialized.
    return Buffer<T>(static_cast<T*>(std::malloc(bytes > 0 ? bytes : 1)));
}

// ---------------------------------------------------------------------------
// Arguments

// An integer argument, as operator.index takes it; false with TypeError.
bool integer_argument(PyObject* object, const char* name, long long* value, bool* overflow) {
    // Python and NumPy integers and objects with __index__ pass; a float is refused, even 2.0,
    // rather than truncated.
    PyObject* index = PyNumber_Index(object);
    if (index == nullptr) {
        // Only a TypeError is reworded with the argument's name. Another exception raised inside
        // the object's own __index__ goes on to the caller as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "%s must be an integer, not '%.200s'", name,
                         Py_TYPE(object)->tp_name);
        }
        return false;
    }
    // A number beyond 64 bits returns -1 with overflowed set and no Python error, so the caller
    // can word its own range error. A plain -1 is a valid value, hence the test of PyErr_Occurred
    // beside it.
    int overflowed = 0;
    *value = PyLong_AsLongLongAndOverflow(index, &overflowed);
    Py_DECREF(index);
    if (*value == -1 && PyErr_Occurred()) return false;
    *overflow = overflowed != 0;
    return true;
}

// NumPy's own conversion failed: its error again, of its type, with the
// argument's name in front and NumPy's error as the cause.
void name_conversion_error(const char* name) {
    // Fetching clears the error indicator and hands over three references, each of which must be
    // released or given away on every path below.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The error may be held as a bare type with a message; normalizing makes value a real
    // exception object, which the cause and the traceback need.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(traceback);
    if (value == nullptr) {
        PyErr_Restore(type, value, nullptr);
        return;
    }
    // The new error has the same type, so a caller's except clause still matches. It is fetched
    // and normalized in turn because a cause can only be set on an exception object.
    PyErr_Format(type, "%s cannot be converted to an array: %S", name, value);
    PyObject *named_type, *named, *named_traceback;
    PyErr_Fetch(&named_type, &named, &named_traceback);
    PyErr_NormalizeException(&named_type, &named, &named_traceback);
    if (named != nullptr) {
        PyException_SetCause(named, value);  // steals value
    } else {
        Py_DECREF(value);
    }
    Py_DECREF(type);
    PyErr_Restore(named_type, named, named_traceback);
}

// The affinity mask counts the CPUs this process may use, which can be fewer than the machine has:
// a process bound to 4 of 64 gets 4. Where the mask cannot be read, the hardware's count stands
// in, and 1 where that is unknown, so the result is at least 1.
int cpus_available() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? static_cast<int>(count) : 1;
}

// On success *workers is at least 1, with -1 already resolved to a count. It has no upper limit
// here; evaluate_function cuts it to the number of blocks and to kMaxThreads.
bool workers_argument(PyObject* object, long long* workers) {
    bool overflow = false;
    long long value = 0;
    if (!integer_argument(object, "workers", &value, &overflow)) return false;
    // Overflow is tested too, because the value left behind by an integer beyond 64 bits is -1,
    // which would otherwise pass as a request for every CPU.
    if (overflow || value == 0 || value < -1) {
        PyErr_SetString(PyExc_ValueError,
                        "workers must be a positive number of threads, or -1 for every CPU");
        return false;
    }
    *workers = value == -1 ? cpus_available() : value;
    return true;
}

// pairs as (l, i) rows of 32-bit integers, the degrees checked.
bool pairs_argument(PyObject* object, Buffer<std::int32_t>* pairs, npy_intp* count) {
    // No dtype is asked for, so the array keeps the type that the input has and the test for
    // integers below sees it. Asking for integers here could turn 2.5 into 2 before the test.
    PyObject* any = PyArray_FromAny(object, nullptr, 0, 0, 0, nullptr);
    if (any == nullptr) {
        name_conversion_error("pairs");
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(any);
    // The shape is tested before the type, so an empty list, which NumPy makes a float64 vector of
    // length 0, is reported as a wrong shape. An integer array of shape (0, 2) passes and gives a
    // count of 0.
    if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 1) != 2) {
        PyErr_SetString(PyExc_ValueError, "pairs must have shape (n, 2): one row (l, i) a pair");
        Py_DECREF(any);
        return false;
    }
    if (!PyArray_ISINTEGER(array)) {
        PyErr_Format(PyExc_TypeError, "pairs must hold integers, not %S",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
        Py_DECREF(any);
        return false;
    }
    // Every integer type fits one of the two without loss.
    const bool is_unsigned = PyArray_ISUNSIGNED(array);
    PyArray_Descr* wide = PyArray_DescrFromType(is_unsigned ? NPY_UINT64 : NPY_INT64);
    // The flags ask for contiguous, aligned data in native byte order, which the flat walk in
    // steps of 8 bytes below relies on.
    PyObject* converted = PyArray_FromArray(array, wide, NPY_ARRAY_CARRAY_RO);  // steals wide
    Py_DECREF(any);
    if (converted == nullptr) return false;
    auto* values = reinterpret_cast<PyArrayObject*>(converted);
    const npy_intp rows = PyArray_DIM(values, 0);
    Buffer<std::int32_t> result = allocate<std::int32_t>(2 * static_cast<std::size_t>(rows));
    if (!result) {
        Py_DECREF(converted);
        PyErr_NoMemory();
        return false;
    }
    // The walk is flat over both columns: k / 2 is the row and k % 2 tells degree from order. For
    // k = 5 an error names pairs[2, 1], an order.
    for (npy_intp k = 0; k < 2 * rows; ++k) {
        const char* data = static_cast<const char*>(PyArray_DATA(values));
        long long value = 0;
        bool fits = true;
        // Unsigned values need their own branch: 2^64 - 1 read as signed would be -1 and pass as a
        // degree that gives zeros.
        if (is_unsigned) {
            std::uint64_t raw;
            std::memcpy(&raw, data + 8 * k, 8);
            fits = raw <= INT32_MAX;
            value = fits ? static_cast<long long>(raw) : 0;
        } else {
            std::int64_t raw;
            std::memcpy(&raw, data + 8 * k, 8);
            fits = raw >= INT32_MIN && raw <= INT32_MAX;
            value = raw;
        }
        const char* what = k % 2 == 0 ? "degree" : "order";
        if (!fits) {
            PyErr_Format(PyExc_ValueError, "pairs[%zd, %d]: the %s does not fit a 32-bit integer",
                         static_cast<Py_ssize_t>(k / 2), static_cast<int>(k % 2), what);
            Py_DECREF(converted);
            return false;
        }
        // Only large degrees are refused. Negative degrees and orders of any 32-bit size go
        // through, as the docstring of evaluate promises results for them.
        if (k % 2 == 0 && value > kSharedTermsMaxDegree) {
            PyErr_Format(PyExc_ValueError, "pairs[%zd, 0]: degree %lld is above MAX_DEGREE = %d",
                         static_cast<Py_ssize_t>(k / 2), value, kSharedTermsMaxDegree);
            Py_DECREF(converted);
            return false;
        }
        result[k] = static_cast<std::int32_t>(value);
    }
    Py_DECREF(converted);
    *pairs = std::move(result);
    *count = rows;
    return true;
}

// phi as a C-contiguous float32 vector (a new reference), converted in the
// floating-point state that the kernel computes in, as sorvane converts it.
PyArrayObject* phi_argument(PyObject* object) {
    // The object holds the state until the function returns, so both the reading of the input and
    // the cast to float32 below run under it.
    const sorvane::detail::DefaultFloatingPointState default_state;
    PyObject* any = PyArray_FromAny(object, nullptr, 0, 0, 0, nullptr);
    if (any == nullptr) {
        name_conversion_error("phi");
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(any);
    // The test comes before the cast because NPY_ARRAY_FORCECAST would also accept complex input
    // and drop its imaginary part.
    if (!(PyArray_ISBOOL(array) || PyArray_ISINTEGER(array) || PyArray_ISFLOAT(array))) {
        PyErr_Format(PyExc_TypeError, "phi must hold real numbers, not %S",
                     reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
        Py_DECREF(any);
        return nullptr;
    }
    if (PyArray_NDIM(array) != 1) {
        PyErr_Format(PyExc_ValueError, "phi must be one-dimensional, not of %d dimensions",
                     PyArray_NDIM(array));
        Py_DECREF(any);
        return nullptr;
    }
    PyArray_Descr* single = PyArray_DescrFromType(NPY_FLOAT);  // stolen below
    // Forced casting lets float64 and wide integers narrow to float32. Where the input already is
    // an aligned, contiguous float32 vector, NumPy may return that same array, so phi can be the
    // caller's own memory; out_argument checks for overlap with it.
    PyObject* vector = PyArray_FromArray(array, single, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST);
    Py_DECREF(any);
    return reinterpret_cast<PyArrayObject*>(vector);
}

// Half-open range of bytes, end being one past the last.
struct Extent {
    const char* begin;
    const char* end;
};

// Exact only for contiguous arrays, where the size in bytes is also the distance covered. Results
// have passed that check, and phi is contiguous from its conversion.
Extent extent_of(PyArrayObject* array) {
    const char* begin = static_cast<const char*>(PyArray_DATA(array));
    return {begin, begin + PyArray_NBYTES(array)};
}

// Two half-open ranges meet where each begins before the other ends: 0 to 8 and 8 to 16 do not
// overlap, 0 to 8 and 4 to 12 do. Empty ranges own no bytes and so overlap nothing, wherever they
// point.
bool overlap(Extent a, Extent b) {
    return a.begin != a.end && b.begin != b.end && a.begin < b.end && b.begin < a.end;
}

// out = (p, dp): borrowed references to arrays that fit, or false with an
// error.  Nothing is written to them here.
bool out_argument(PyObject* object, npy_intp rows, npy_intp columns, PyArrayObject* phi,
                  PyArrayObject** arrays) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2) {
        PyErr_SetString(PyExc_TypeError, "out must be a tuple of two arrays (p, dp)");
        return false;
    }
    for (int n = 0; n < 2; ++n) {
        PyObject* item = PyTuple_GET_ITEM(object, n);
        if (!PyArray_Check(item)) {
            PyErr_Format(PyExc_TypeError, "out[%d] must be a numpy.ndarray, not '%.200s'", n,
                         Py_TYPE(item)->tp_name);
            return false;
        }
        auto* array = reinterpret_cast<PyArrayObject*>(item);
        // A float32 array of foreign byte order has the same type number, so byte order is tested
        // separately.
        if (PyArray_TYPE(array) != NPY_FLOAT || !PyArray_ISNOTSWAPPED(array)) {
            PyErr_Format(PyExc_TypeError, "out[%d] must have dtype float32, not %S", n,
                         reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
            return false;
        }
        if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 0) != rows ||
            PyArray_DIM(array, 1) != columns) {
            PyErr_Format(PyExc_ValueError, "out[%d] must have shape (%zd, %zd)", n,
                         static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(columns));
            return false;
        }
        // The kernel gets bare float pointers with no strides, so rows must follow one another
        // without gaps.
        if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array)) {
            PyErr_Format(PyExc_ValueError, "out[%d] must be C-contiguous and aligned", n);
            return false;
        }
        if (!PyArray_ISWRITEABLE(array)) {
            PyErr_Format(PyExc_ValueError, "out[%d] is read-only", n);
            return false;
        }
        arrays[n] = array;
    }
    // The overlap tests wait until both arrays have passed the loop, as the extents mean nothing
    // for an array with gaps. Overlap with phi would let one thread overwrite angles that another
    // has still to read.
    if (overlap(extent_of(arrays[0]), extent_of(arrays[1]))) {
        PyErr_SetString(PyExc_ValueError, "out[0] and out[1] share memory");
        return false;
    }
    for (int n = 0; n < 2; ++n) {
        if (overlap(extent_of(arrays[n]), extent_of(phi))) {
            PyErr_Format(PyExc_ValueError, "out[%d] shares memory with phi", n);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The computation, without the interpreter lock.

// The code path of the sums, set once at import.
sorvane::detail::Path sum_path = sorvane::detail::Path::kPortable;

// Beyond this many threads of one call, more only cost their start.
constexpr npy_intp kMaxThreads = 1024;

// One call's input and output, read by all its threads through a reference. It lives in
// evaluate_function, which joins every thread before it returns.
struct Work {
    const PairSeries* series;
    npy_intp pairs;
    // The largest table row count among the pairs, which also sets the block size and the length
    // of each scratch.
    int rows;
    const float* phi;
    npy_intp angles;
    float* p;
    float* dp;
    bool stream;  // results far larger than the caches, written past them
};

// Angles begin up to, but not including, end, for every pair. Calls may run at once when their
// ranges are disjoint and each has its own scratch; the rest of what they share is only read.
void evaluate_range(const Work& work, npy_intp begin, npy_intp end, float* scratch) {
    sorvane::detail::evaluate_shared_terms(sum_path, work.series, work.pairs, work.rows, work.phi,
                                           begin, end, scratch, work.p, work.dp, work.angles,
                                           work.stream);
}

// The coefficients of a set of pairs, kept from one call for the next with
// the same pairs: a grid evaluated in chunks (Dask's blocks, a loop over
// files) computes them once.  At lmax 48 they take as long as the sums of
// 10^4 angles.
class SeriesSet {
public:
    // Takes over the buffers by move, which leaves their heap addresses unchanged, so pointers
    // into floats and indices held by the series stay valid. They must be kept together for the
    // same reason.
    SeriesSet(Buffer<std::int32_t> pairs, npy_intp pair_count, Buffer<PairSeries> series,
              Buffer<float> floats, Buffer<std::int32_t> indices)
        : pairs_(std::move(pairs)),
          pair_count_(pair_count),
          series_(std::move(series)),
          floats_(std::move(floats)),
          indices_(std::move(indices)) {}

    const PairSeries* series() const { return series_.get(); }
    // Pairs match as exact bytes in the same order; the same pairs in another order count as
    // another set, since series k belongs to row k.
    bool holds(const std::int32_t* pairs, npy_intp pair_count) const {
        return pair_count == pair_count_ &&
               std::memcmp(pairs, pairs_.get(), 2 * sizeof(std::int32_t) * pair_count) == 0;
    }

    // Each user, and the cache, holds one use; the last to let go frees it.
    void use() { users_.fetch_add(1, std::memory_order_relaxed); }
    void let_go() {
        // Release and acquire ordering makes every other user's reads finish before the last one
        // deletes. The set must therefore come from new, and no one may touch it after letting go.
        if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    // Starts at 1 for the creator, whose use passes to the cache in keep.
    std::atomic<int> users_{1};
    Buffer<std::int32_t> pairs_;
    npy_intp pair_count_;
    Buffer<PairSeries> series_;
    Buffer<float> floats_;
    Buffer<std::int32_t> indices_;
};

// Sets larger than this are not kept: their coefficients cost little beside
// their sums, and the memory would stay taken.
constexpr std::size_t kKeptSetBytes = std::size_t{16} << 20;

// Holds one set at most. Calls that alternate between two lists of pairs each replace the other's
// set and compute again.
class KeptSeries {
public:
    // The kept set of these pairs, with a use for the caller; null if none.
    SeriesSet* find(const std::int32_t* pairs, npy_intp pair_count) {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (kept_ == nullptr || !kept_->holds(pairs, pair_count)) return nullptr;
        // The use is taken while the lock is held. Otherwise another call could replace the set in
        // between and free it before this caller had its hold.
        kept_->use();
        return kept_;
    }
    // Keeps set (taking the caller's use) in place of the last one.
    void keep(SeriesSet* set) {
        SeriesSet* old;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            old = kept_;
            kept_ = set;
        }
        // Let go after the lock is released, so that freeing up to 16 MiB does not hold up other
        // calls. A call still computing with the old set has its own use and keeps it alive.
        if (old != nullptr) old->let_go();
    }

private:
    std::mutex mutex_;
    SeriesSet* kept_ = nullptr;
};

KeptSeries kept_series;

// Blocks are dealt out in contiguous runs, one to each thread; a thread that
// cannot be started leaves its run to this one.
void evaluate_threaded(const Work& work, npy_intp threads, npy_intp block_angles, float* scratch,
                       std::size_t scratch_floats, std::thread* pool) {
    // Rounded up, so a partial last block counts. The caller keeps threads between 1 and this
    // number, which gives every thread at least one block.
    const npy_intp blocks = (work.angles + block_angles - 1) / block_angles;
    const npy_intp share = blocks / threads;
    const npy_intp extra = blocks % threads;
    // The first extra runs take one block more. With 10 blocks and 4 threads, share is 2 and extra
    // is 2, so the runs begin at blocks 0, 3, 6 and 8 and end at 10. The last end is cut to the
    // number of angles, as the last block may be partial.
    auto range_begin = [&](npy_intp t) {
        const npy_intp begin = (t * share + (t < extra ? t : extra)) * block_angles;
        return begin < work.angles ? begin : work.angles;
    };
    for (npy_intp t = 1; t < threads; ++t) {
        float* own_scratch = scratch + static_cast<std::size_t>(t) * scratch_floats;
        const npy_intp begin = range_begin(t);
        const npy_intp end = range_begin(t + 1);
        try {
            // The bounds and the scratch pointer are captured by value because they are locals of
            // this loop pass; work outlives the threads and is captured by reference.
            pool[t] = std::thread([&work, begin, end, own_scratch] {
                evaluate_range(work, begin, end, own_scratch);
            });
        } catch (const std::exception&) {
            // No thread to be had (std::system_error, std::bad_alloc).
        }
    }
    // The calling thread takes run 0 itself, so a call with one thread starts none.
    evaluate_range(work, range_begin(0), range_begin(1), scratch);
    for (npy_intp t = 1; t < threads; ++t) {
        // A slot whose start failed still holds an empty thread, which is not joinable. Its run is
        // done here, with the first scratch, which is free again since run 0 has finished.
        if (pool[t].joinable()) {
            pool[t].join();
        } else {
            evaluate_range(work, range_begin(t), range_begin(t + 1), scratch);
        }
    }
}

// ---------------------------------------------------------------------------
// Functions

PyObject* pairs_function(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"lmax", nullptr};
    PyObject* lmax_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:pairs", const_cast<char**>(keywords),
                                     &lmax_object)) {
        return nullptr;
    }
    long long lmax = 0;
    bool overflow = false;
    if (!integer_argument(lmax_object, "lmax", &lmax, &overflow)) return nullptr;
    if (overflow || lmax < 0 || lmax > kSharedTermsMaxDegree) {
        PyErr_Format(PyExc_ValueError, "lmax must be 0 ... MAX_DEGREE = %d", kSharedTermsMaxDegree);
        return nullptr;
    }
    // Degree l has l + 1 orders, and the sum of the first n odd numbers is n squared. For lmax =
    // 5, half is 2 and the rows are 1 + 3 + 5 = 9, the square of 3.
    const npy_intp half = static_cast<npy_intp>(lmax / 2);
    npy_intp dims[2] = {(half + 1) * (half + 1), 2};
    PyObject* result = PyArray_SimpleNew(2, dims, NPY_INT32);
    if (result == nullptr) return nullptr;
    auto* row = static_cast<std::int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    // Writes exactly the rows counted above. The array is new and C-contiguous, so one pointer can
    // run through it.
    for (int l = 0; l <= lmax; l += 2) {
        for (int i = 0; i <= l; ++i) {
            *row++ = l;
            *row++ = i;
        }
    }
    return result;
}

// The values are left uninitialized for the kernel to write. The final 0 asks for C order, so row
// k begins at element k * columns.
PyObject* new_result(npy_intp rows, npy_intp columns) {
    npy_intp dims[2] = {rows, columns};
    return PyArray_EMPTY(2, dims, NPY_FLOAT, 0);
}

PyObject* evaluate_function(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"phi", "pairs", "out", "workers", nullptr};
    PyObject* phi_object = nullptr;
    PyObject* pairs_object = nullptr;
    PyObject* out_object = Py_None;
    PyObject* workers_object = nullptr;
    // The $ makes out and workers keyword-only. Objects parsed with O are borrowed and are not to
    // be released here.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OO:evaluate", const_cast<char**>(keywords),
                                     &phi_object, &pairs_object, &out_object, &workers_object)) {
        return nullptr;
    }
    long long workers = 1;
    if (workers_object != nullptr && !workers_argument(workers_object, &workers)) {
        return nullptr;
    }
    PyArrayObject* phi = phi_argument(phi_object);
    if (phi == nullptr) return nullptr;
    const npy_intp angles = PyArray_DIM(phi, 0);

    Buffer<std::int32_t> pairs;
    npy_intp pair_count = 0;
    if (!pairs_argument(pairs_object, &pairs, &pair_count)) {
        Py_DECREF(phi);
        return nullptr;
    }

    PyArrayObject* given[2] = {nullptr, nullptr};
    // The shape check needs the number of pairs and of angles, so out is looked at last of the
    // arguments. The given arrays stay borrowed until results takes its own references.
    if (out_object != Py_None && !out_argument(out_object, pair_count, angles, phi, given)) {
        Py_DECREF(phi);
        return nullptr;
    }

    // Everything that can fail is had before anything is written.
    std::size_t terms = 0;
    int rows = 0;
    for (npy_intp k = 0; k < pair_count; ++k) {
        const int l = pairs[2 * k];
        const int i = pairs[2 * k + 1];
        terms += static_cast<std::size_t>(sorvane::detail::pair_term_count(l, i));
        const int pair_rows = sorvane::detail::pair_table_rows(l, i);
        rows = pair_rows > rows ? pair_rows : rows;
    }
    const npy_intp block_angles = sorvane::detail::shared_terms_block_angles(rows);
    const npy_intp blocks = (angles + block_angles - 1) / block_angles;
    // No more threads than blocks, so none is left without work. If 1000 angles made 4 blocks,
    // workers = 8 would give 4 threads. With no angles there are no blocks and the count is still
    // 1.
    npy_intp threads = blocks < workers ? (blocks > 0 ? blocks : 1) : workers;
    threads = threads < kMaxThreads ? threads : kMaxThreads;
    // Each scratch starts on a 64-byte boundary.
    const std::size_t scratch_floats =
        (sorvane::detail::shared_terms_scratch_floats(rows) + 15) / 16 * 16;
    // With no pairs or no angles the results hold no elements, so the buffers, the cache and the
    // kernel are all passed by and the empty arrays are returned.
    const bool compute = pair_count > 0 && angles > 0;

    // The coefficients: those of the last call where its pairs were these,
    // otherwise computed below, into memory had here.
    std::unique_ptr<SeriesSet, void (*)(SeriesSet*)> kept(
        compute ? kept_series.find(pairs.get(), pair_count) : nullptr,
        [](SeriesSet* set) { set->let_go(); });
    Buffer<PairSeries> series;
    Buffer<float> floats;
    Buffer<std::int32_t> indices;
    Buffer<float> scratch_memory;
    Buffer<std::thread> pool_memory;
    if (compute) {
        // A kept set already holds its coefficients, so only the scratch and the thread pool are
        // needed then.
        if (!kept) {
            series = allocate<PairSeries>(static_cast<std::size_t>(pair_count));
            floats = allocate<float>(terms, sorvane::detail::kFloatsPerTerm);
            indices = allocate<std::int32_t>(terms, sorvane::detail::kIndicesPerTerm);
        }
        // One scratch per thread and room to align the first.
        scratch_memory = allocate<float>(static_cast<std::size_t>(threads) + 1, scratch_floats);
        // Raw memory for now; the thread objects are constructed in it just before use, so the
        // early returns below have none to destroy.
        pool_memory = allocate<std::thread>(static_cast<std::size_t>(threads));
        if ((!kept && (!series || !floats || !indices)) || !scratch_memory || !pool_memory) {
            Py_DECREF(phi);
            return PyErr_NoMemory();
        }
    }

    // Each entry owns a reference, to a given or a new array alike, until the tuple takes both
    // over. If the second array fails, the first is released.
    PyObject* results[2] = {nullptr, nullptr};
    for (int n = 0; n < 2; ++n) {
        if (given[n] != nullptr) {
            results[n] = Py_NewRef(reinterpret_cast<PyObject*>(given[n]));
        } else {
            results[n] = new_result(pair_count, angles);
        }
        if (results[n] == nullptr) {
            Py_XDECREF(results[0]);
            Py_DECREF(phi);
            return nullptr;
        }
    }
    PyObject* tuple = PyTuple_New(2);
    if (tuple == nullptr) {
        Py_DECREF(results[0]);
        Py_DECREF(results[1]);
        Py_DECREF(phi);
        return nullptr;
    }
    PyTuple_SET_ITEM(tuple, 0, results[0]);
    PyTuple_SET_ITEM(tuple, 1, results[1]);

    if (compute) {
        float* scratch = scratch_memory.get();
        // Moves forward to the next multiple of 16 floats. An address 16 bytes past a 64-byte
        // boundary is 4 floats in, so 12 are skipped; an aligned address skips none. At most 15
        // are skipped, which the one extra scratch covers.
        scratch += (16 - (reinterpret_cast<std::uintptr_t>(scratch) / sizeof(float)) % 16) % 16;
        std::thread* pool = pool_memory.get();
        for (npy_intp t = 0; t < threads; ++t) new (&pool[t]) std::thread();
        // Only addresses are stored here, so the series pointer can be set before fill_pair_series
        // writes the coefficients behind it.
        const Work work = {
            kept ? kept->series() : series.get(),
            pair_count,
            rows,
            static_cast<const float*>(PyArray_DATA(phi)),
            angles,
            static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(results[0]))),
            static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(results[1]))),
            sorvane::detail::shared_terms_streams(2 * sizeof(float) *
                                                  static_cast<std::size_t>(pair_count) *
                                                  static_cast<std::size_t>(angles))};
        // The kernel touches no Python object: the threads run without the
        // interpreter's lock, the coefficients computed before they start.
        PyThreadState* thread_state = PyEval_SaveThread();
        // Done on this thread before the others start, so they only read the coefficients.
        if (!kept) {
            sorvane::detail::fill_pair_series(pairs.get(), pair_count, floats.get(), indices.get(),
                                              series.get());
        }
        evaluate_threaded(work, threads, block_angles, scratch, scratch_floats, pool);
        PyEval_RestoreThread(thread_state);
        // The buffer's deleter frees memory only, so the destructors are called here. Every
        // started thread has been joined by now; destroying a joinable one would end the process.
        for (npy_intp t = 0; t < threads; ++t) pool[t].~thread();
        // The memory a kept set would hold: its terms' floats and indices, and for each pair one
        // PairSeries and 8 bytes for (l, i).
        const std::size_t set_bytes =
            terms * (sorvane::detail::kFloatsPerTerm * sizeof(float) +
                     sorvane::detail::kIndicesPerTerm * sizeof(std::int32_t)) +
            static_cast<std::size_t>(pair_count) * (sizeof(PairSeries) + 2 * sizeof(std::int32_t));
        if (!kept && set_bytes <= kKeptSetBytes) {
            // The results are complete at this point, so failing to get the set costs only a later
            // recomputation and raises no error. The buffers are moved out, and the pointer in
            // work is no longer used.
            SeriesSet* set =
                new (std::nothrow) SeriesSet(std::move(pairs), pair_count, std::move(series),
                                             std::move(floats), std::move(indices));
            if (set != nullptr) kept_series.keep(set);
        }
    }
    Py_DECREF(phi);
    return tuple;
}

// The functions take keyword arguments and so differ from the PyCFunction type. METH_KEYWORDS
// tells Python to call them with three arguments; the step through void (*)() quiets the
// compiler's warning about the cast.
PyMethodDef module_methods[] = {
    {"pairs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pairs_function)),
     METH_VARARGS | METH_KEYWORDS, pairs_doc},
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&evaluate_function)),
     METH_VARARGS | METH_KEYWORDS, evaluate_doc},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Start-up

int module_exec(PyObject* module) {
    if (!sorvane::numpy_loads_in_this_interpreter("sorvane_pairs")) return -1;
    // Fills the table of NumPy's C functions that the PyArray calls in this module go through;
    // before it they would call through a null pointer.
    if (_import_array() < 0) return -1;
    // SORVANE_PATH names the instruction set of the sums, as it names
    // sorvane's code path.
    if (!sorvane::path_from_environment(&sum_path)) return -1;
    // This module's own copy of the kernel's state: its table, and its
    // cache of factorials, filled whole now so that threads only read it.
    pyqlmninit_();
    for (int n = 0; n < 100; ++n) sorvane::detail::log_factorial(n);
    if (PyModule_AddIntConstant(module, "MAX_DEGREE", kSharedTermsMaxDegree) < 0) return -1;
    return 0;
}

// Py_mod_exec makes this a multi-phase import: Python creates the module first, then runs
// module_exec on it, and a return of -1 makes the import fail with the error set.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#ifdef Py_GIL_DISABLED
    // Its state is read-only once the module is made: the table and the
    // factorials filled here, each call's coefficients its own.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The 0 after the docstring is the size of per-module state: what the module keeps is in this
// library's globals, shared by every module object made from it.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "sorvane_pairs", module_doc, 0,       module_methods,
    module_slots,          nullptr,         nullptr,    nullptr,
};

}  // namespace

// Returns the definition, not a finished module; the import system then works through the slots.
PyMODINIT_FUNC PyInit_sorvane_pairs(void) { return PyModuleDef_Init(&module_definition); }
