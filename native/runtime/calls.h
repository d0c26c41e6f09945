// Calling Python objects: direct entry of builtin and native functions,
// vectorcall, and the generic tp_call path with its recursion guard.
#pragma once

#include "python_api.h"

namespace ostrel {

struct ModuleState;

// Calls `callable` with `args` (borrowed), with the function type and the
// empty tuple of `state`. `nargsf` may carry
// PY_VECTORCALL_ARGUMENTS_OFFSET, letting the callee use args[-1] during the
// call; `kwargs` is a keyword dict or null. Returns a new reference, or null
// with an exception set.
PyObject *CallObject(ModuleState *state, PyObject *callable, PyObject *const *args, size_t nargsf,
                     PyObject *kwargs) noexcept;

// Calls the entry function of a builtin function or NativeFunction directly
// with one argument, or none when `arg` is null. Returns a new reference, or
// null with an exception set.
PyObject *CallMethodDefDirect(PyObject *function, PyObject *arg) noexcept;

}  // namespace ostrel
