// Subclass and exception-match tests that scan the method resolution order
// inline instead of calling into the interpreter.
#pragma once

#include "python_api.h"

namespace ostrel {

// 1 when `a` is `b` or a subclass of it, else 0. Never fails.
int TypeIsSubtype(PyTypeObject *a, PyTypeObject *b) noexcept;

// 1 when `type` is, or derives from, `first` or `second`, else 0. Never fails.
int TypeIsSubtypeOfEither(PyTypeObject *type, PyTypeObject *first, PyTypeObject *second) noexcept;

// 1 when the pending exception type `err` matches the class `target`, else 0.
// Never fails.
int ExceptionTypeMatches(PyObject *err, PyObject *target) noexcept;

}  // namespace ostrel
