// The parts of the exception class QuenalricFailure that its translation
// units share: the native __init__, the call of the base initialiser, the
// class's own tp_init and __reduce__.
#pragma once

#include "python_api.h"

#include "module_state.h"

namespace quenalric {

// The parameters of __init__: "self" and "errors".
inline constexpr Py_ssize_t kInitParameterCount = 2;

// failure_init.cpp: the native entry of __init__ (lines 27 to 29), called as
// a METH_FASTCALL | METH_KEYWORDS function; and its method definition.
PyObject *FailureInit(PyObject *function, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept;
extern PyMethodDef failure_init_def;

// base_init.cpp: super(cls, self).__init__("Quenalric error"). Returns the
// call's result (a new reference), or null with an exception set.
PyObject *CallBaseInit(ostrel::ModuleState *state, PyObject *cls, PyObject *self) noexcept;

// New reference to `descr` bound to `self` as an attribute lookup on self
// binds it (its tp_descr_get, with type(self) as owner), or to `descr`
// itself when it is no descriptor; null with an exception set.
PyObject *BindToInstance(PyObject *descr, PyObject *self) noexcept;

// failure_type_init.cpp: the tp_init of QuenalricFailure.
int FailureTypeInit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept;

// failure_call.cpp: the vectorcall entry of the class, its calls (a new
// reference, or null with an exception set).
PyObject *FailureVectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept;

// failure_reduce.cpp: the method definition of __reduce__ (line 32).
extern PyMethodDef failure_reduce_def;

}  // namespace quenalric
