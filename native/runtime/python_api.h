// The interpreter's C API, included first by every translation unit of the
// runtime and the module: sizes as Py_ssize_t, then Python.h, its member
// definitions and what differs between the supported versions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include "compat.h"
