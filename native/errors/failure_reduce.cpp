// QuenalricFailure.__reduce__ as native code (source lines 31 and 32):
//
//   def __reduce__(self) -> tuple[object, ...]:
//       return (Exception.__new__, (type(self), "Quenalric error"), self.__dict__)
//
// Copy and pickle re-create an instance without calling __init__, whose
// strict test the message in `args` would fail: the class, the message and
// the instance's dict come back as they were, whatever "errors" holds.
#include "python_api.h"

#include "failure_class.h"
#include "module.h"
#include "module_state.h"
#include "native_function.h"
#include "owned_ref.h"
#include "source_lines.h"

namespace quenalric {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::OwnedRef;

namespace {

// New reference to the attribute `name` (static text) of `object`, or null
// with an exception set. The name is interned, so that the type attribute
// cache can match it; a fresh string each call would miss it and stay held
// by its entries.
PyObject *GetInternedAttr(PyObject *object, const char *name) noexcept {
  OwnedRef key = OwnedRef::Steal(PyUnicode_InternFromString(name));
  if (!key) {
    return nullptr;
  }
  return PyObject_GetAttr(object, key.get());
}

// New reference to (Exception.__new__, (type(self), "Quenalric error"),
// self.__dict__), or null with an exception set.
PyObject *MakeReduction(ostrel::ModuleState *module_state, PyObject *self) noexcept {
  // The interpreter's own Exception, as in the class statement.
  OwnedRef create = OwnedRef::Steal(GetInternedAttr(PyExc_Exception, "__new__"));
  if (!create) {
    return nullptr;
  }
  OwnedRef state = OwnedRef::Steal(GetInternedAttr(self, "__dict__"));
  if (!state) {
    return nullptr;
  }
  return Py_BuildValue("(O(OO)O)", create.get(), reinterpret_cast<PyObject *>(Py_TYPE(self)),
                       Constant(module_state, ConstantId::kFailureMessage), state.get());
}

// Called as ml_meth(function, self) through the one-argument entry.
PyObject *FailureReduce(PyObject *function, PyObject *self) noexcept {
  ostrel::ModuleState *module_state = ostrel::NativeFunctionState(function);
  if (module_state == nullptr) {
    return nullptr;
  }
  // line 32: return (Exception.__new__, (type(self), "Quenalric error"), self.__dict__)
  PyObject *reduced = MakeReduction(module_state, self);
  if (reduced == nullptr) {
    FailAt(module_state, kFailureReduceScope, source_line::kReduceReturn);
  }
  return reduced;
}

}  // namespace

PyMethodDef failure_reduce_def = {
    "__reduce__",
    FailureReduce,
    METH_O,
    nullptr,
};

}  // namespace quenalric
