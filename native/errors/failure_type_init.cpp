// The tp_init of the class QuenalricFailure, which hands the native __init__
// its arguments directly and calls any other __init__ as the interpreter's
// generic tp_init. (The class's vectorcall entry is in failure_call.cpp.)
#include "python_api.h"

#include <cstdint>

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

// The result of an __init__ call as tp_init reports it: 0, or -1 with an
// exception set. `result` is a new reference or null.
int InitResult(PyObject *result) noexcept {
  if (result == nullptr) {
    return -1;
  }
  if (result != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                 Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return -1;
  }
  Py_DECREF(result);
  return 0;
}

// What the interpreter's generic tp_init does with the __init__ that a
// lookup on type(self) found (`init`, borrowed; null when there is none):
// calls it with self in front of `args` when it is a method descriptor,
// else binds it first.
int CallFoundInit(ostrel::ModuleState *state, PyObject *self, PyObject *init, PyObject *args,
                  PyObject *kwargs) noexcept {
  if (init == nullptr) {
    PyErr_SetObject(PyExc_AttributeError, Constant(state, ConstantId::kDunderInit));
    return -1;
  }
  OwnedRef hold = OwnedRef::NewRef(init);  // the call may replace the class's __init__
  PyTypeObject *type = Py_TYPE(init);
  if (PyType_HasFeature(type, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    OwnedRef call_args = OwnedRef::Steal(PyTuple_New(nargs + 1));
    if (!call_args) {
      return -1;
    }
    PyTuple_SET_ITEM(call_args.get(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < nargs; i++) {
      PyTuple_SET_ITEM(call_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    }
    return InitResult(PyObject_Call(init, call_args.get(), kwargs));
  }
  OwnedRef bound = OwnedRef::Steal(BindToInstance(init, self));
  if (!bound) {
    return -1;
  }
  return InitResult(PyObject_Call(bound.get(), args, kwargs));
}

}  // namespace

// tp_init of QuenalricFailure. The interpreter's generic tp_init would look
// __init__ up and call it with self put in front of the arguments, turning a
// keyword dict into a vector of values and a tuple of names on the way; when
// the lookup finds the native __init__, this one hands its entry the
// argument vector directly. An assignment to __init__ anywhere along the
// MRO makes the interpreter put its generic tp_init back, as it does for the
// slot functions of classes written in C; Python subclasses get the generic
// one from the start.
int FailureTypeInit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
  ostrel::ModuleState *state = ClassState(Py_TYPE(self));
  if (state == nullptr) {
    PyErr_SetString(PyExc_SystemError, "QuenalricFailure without module state");
    return -1;
  }
  PyObject *init = ostrel::compat::TypeLookup(
      Py_TYPE(self), Constant(state, ConstantId::kDunderInit));  // borrowed
  if (init == nullptr || !Py_IS_TYPE(init, state->function_type) ||
      reinterpret_cast<PyCFunctionObject *>(init)->m_ml != &failure_init_def) {
    return CallFoundInit(state, self, init, args, kwargs);
  }
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  PyObject *argv[kInitParameterCount] = {self, nullptr};  // borrowed
  OwnedRef hold_value;  // a value of `kwargs`, which the caller may change
  if (nkw == 0 && nargs < kInitParameterCount) {
    // QuenalricFailure(errors), or a count error.
    if (nargs == 1) {
      argv[1] = PyTuple_GET_ITEM(args, 0);
    }
  } else if (nkw == 1 && nargs == 0) {
    // QuenalricFailure(errors=...) binds as the positional call does when
    // the name is the interned parameter name itself.
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    PyDict_Next(kwargs, &pos, &key, &value);
    if (key != Constant(state, ConstantId::kErrors)) {
      return CallFoundInit(state, self, init, args, kwargs);
    }
    hold_value = OwnedRef::NewRef(value);
    argv[1] = value;
    nargs = 1;
  } else {
    return CallFoundInit(state, self, init, args, kwargs);
  }
  OwnedRef hold = OwnedRef::NewRef(init);  // the call may replace the class's __init__
  // This run of the body counts against the recursion limit as a call
  // through the function's entry does.
  if (!ostrel::EnterFunctionCall()) {
    return -1;
  }
  PyObject *result = FailureInit(init, argv, nargs + 1, nullptr);
  ostrel::LeaveFunctionCall();
  return InitResult(result);
}

}  // namespace quenalric
