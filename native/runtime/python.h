// The interpreter's C API, included first by every translation unit of the
// runtime and the module: sizes as Py_ssize_t, then Python.h and its member
// definitions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x030B0000
#error "This runtime is built against the CPython 3.10 headers only."
#endif
