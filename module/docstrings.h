// The docstrings of the module and its routines.  The tests read them from
// here too, as the C string literals they are.
#ifndef SORVANE_DOCSTRINGS_H
#define SORVANE_DOCSTRINGS_H

namespace sorvane::docstrings {

inline constexpr char module_doc[] =
    "This module 'sorvane' is auto-generated with f2py (version:2).\n"
    "Functions:\n"
    "  pcrs,dpdps = pyplmpsi(l,i,nphi,phi)\n"
    "  pyqlmninit()\n"
    ".";

inline constexpr char doc_f2py_rout_sorvane_pyplmpsi[] =
    "pcrs,dpdps = pyplmpsi(l,i,nphi,phi)\n\n"
    "Wrapper for ``pyplmpsi``.\n\n"
    "Parameters\n"
    "----------\n"
    "l : input int\n"
    "i : input int\n"
    "nphi : input int\n"
    "phi : input rank-1 array('f') with bounds (nphi)\n\n"
    "Returns\n"
    "-------\n"
    "pcrs : rank-1 array('f') with bounds (nphi)\n"
    "dpdps : rank-1 array('f') with bounds (nphi)";

inline constexpr char doc_f2py_rout_sorvane_pyqlmninit[] =
    "pyqlmninit()\n\n"
    "Wrapper for ``pyqlmninit``.\n";

}  // namespace sorvane::docstrings

#endif  // SORVANE_DOCSTRINGS_H
