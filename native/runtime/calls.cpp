// CallObject and the direct call of a method definition's entry.
#include "calls.h"

#include "module_state.h"
#include "type_tests.h"

namespace ostrel {
namespace {

// Calls a Python object by the shortest route its type allows. Without keywords, CallObject enters
// a builtin or native function's C entry directly when one or zero arguments match its flags, then
// tries a vectorcall entry, and otherwise takes the generic paths. The routes that enter a C entry
// or tp_call themselves hold the recursion guard and pass the result through CheckedResult, as
// PyObject_Call would.
constexpr const char kCallingPythonObject[] = " while calling a Python object";

// Guards the casts in MethodDefFlags and CallMethodDefDirect: both read the object as a
// PyCFunctionObject without a check of their own.
bool IsFunctionWithMethodDef(ModuleState *state, PyObject *callable) noexcept {
  PyTypeObject *type = Py_TYPE(callable);
  return TypeIsSubtypeOfEither(type, state->function_type, &PyCFunction_Type) != 0;
}

int MethodDefFlags(PyObject *function) noexcept {
  return reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_flags;
}

// Callers take null to mean that an exception is set, so a C function that returns null silently
// gets a SystemError here.
PyObject *CheckedResult(PyObject *result) noexcept {
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
  }
  return result;
}

}  // namespace

PyObject *CallMethodDefDirect(PyObject *function, PyObject *arg) noexcept {
  auto *cfunction = reinterpret_cast<PyCFunctionObject *>(function);
  // A static method has no receiver, so its C function gets null whatever m_self holds.
  PyObject *self = (cfunction->m_ml->ml_flags & METH_STATIC) ? nullptr : cfunction->m_self;
  if (Py_EnterRecursiveCall(kCallingPythonObject)) {
    return nullptr;
  }
  PyObject *result = cfunction->m_ml->ml_meth(self, arg);
  Py_LeaveRecursiveCall();
  return CheckedResult(result);
}

PyObject *CallObject(ModuleState *state, PyObject *callable, PyObject *const *args, size_t nargsf,
                     PyObject *kwargs) noexcept {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyTypeObject *type = Py_TYPE(callable);

  if (kwargs == nullptr) {
    if (nargs == 1 && IsFunctionWithMethodDef(state, callable) &&
        (MethodDefFlags(callable) & METH_O)) {
      return CallMethodDefDirect(callable, args[0]);
    }
    if (nargs == 0 && IsFunctionWithMethodDef(state, callable) &&
        (MethodDefFlags(callable) & METH_NOARGS)) {
      return CallMethodDefDirect(callable, nullptr);
    }
    vectorcallfunc entry = nullptr;
    // An entry may still be null here; the call then falls through to the generic paths below.
    if (type == state->function_type) {
      entry = reinterpret_cast<PyCFunctionObject *>(callable)->vectorcall;
    } else if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) &&
               type->tp_vectorcall_offset > 0) {
      entry = *reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(callable) +
                                                  type->tp_vectorcall_offset);
    }
    if (entry != nullptr) {
      // nargsf goes on unmasked, so the callee still sees the offset flag and may borrow args[-1].
      // The generic call below passes the bare count, which withdraws that permission.
      return entry(callable, args, nargsf, nullptr);
    }
  }
  if (nargs > 0) {
    return PyObject_VectorcallDict(callable, args, static_cast<size_t>(nargs), kwargs);
  }

  // Only calls without positional arguments get here, so the shared empty tuple can stand for them
  // and no tuple is allocated.
  ternaryfunc call = type->tp_call;
  if (call == nullptr) {
    // Raises the interpreter's TypeError for an object that is not callable.
    return PyObject_Call(callable, state->empty_tuple, kwargs);
  }
  if (Py_EnterRecursiveCall(kCallingPythonObject)) {
    return nullptr;
  }
  PyObject *result = call(callable, state->empty_tuple, kwargs);
  Py_LeaveRecursiveCall();
  return CheckedResult(result);
}

}  // namespace ostrel
