// Subclass and exception-match tests.
#include "type_tests.h"

namespace ostrel {
namespace {

// The tp_base chain of a type without an MRO; `object` ends every chain.
bool BaseChainContains(PyTypeObject *type, PyTypeObject *target) noexcept {
  while (type != nullptr) {
    if (type == target) {
      return true;
    }
    type = type->tp_base;
  }
  // Reached when the chain ran out without meeting the target; `object` still counts as a base,
  // even if the chain ended before getting to it.
  return target == &PyBaseObject_Type;
}

}  // namespace

int TypeIsSubtype(PyTypeObject *a, PyTypeObject *b) noexcept {
  if (a == b) {
    return 1;
  }
  // tp_mro is null until the type is readied; the tp_base chain stands in for it then.
  PyObject *mro = a->tp_mro;
  if (mro != nullptr && PyTuple_Check(mro)) {
    Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < n; i++) {
      if (PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject *>(b)) {
        return 1;
      }
    }
    // An existing MRO settles the answer: under multiple inheritance it also lists bases that the
    // tp_base chain misses.
    return 0;
  }
  return BaseChainContains(a, b) ? 1 : 0;
}

int TypeIsSubtypeOfEither(PyTypeObject *type, PyTypeObject *first, PyTypeObject *second) noexcept {
  if (type == first || type == second) {
    return 1;
  }
  PyObject *mro = type->tp_mro;
  if (mro != nullptr && PyTuple_Check(mro)) {
    Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < n; i++) {
      // One pass tests both targets, so their order in the MRO makes no difference.
      PyObject *base = PyTuple_GET_ITEM(mro, i);
      if (base == reinterpret_cast<PyObject *>(first) ||
          base == reinterpret_cast<PyObject *>(second)) {
        return 1;
      }
    }
    return 0;
  }
  return (BaseChainContains(type, first) || BaseChainContains(type, second)) ? 1 : 0;
}

int ExceptionTypeMatches(PyObject *err, PyObject *target) noexcept {
  if (err == target) {
    return 1;
  }
  // The casts need type objects. A tuple of classes as target fails this check and goes to the
  // interpreter's matcher, which tries its items.
  if (PyExceptionClass_Check(err) && PyExceptionClass_Check(target)) {
    return TypeIsSubtype(reinterpret_cast<PyTypeObject *>(err),
                         reinterpret_cast<PyTypeObject *>(target));
  }
  return PyErr_GivenExceptionMatches(err, target);
}

}  // namespace ostrel
