// The call of the base initialiser in QuenalricFailure.__init__ (line 28),
// super().__init__("Quenalric error"): for the builtin super, the steps of
// super's own lookup and call without making the super object.
#include "python_api.h"

#include <cstddef>

#include "calls.h"
#include "failure_class.h"
#include "lookups.h"
#include "module_state.h"
#include "owned_ref.h"

namespace quenalric {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::OwnedRef;

PyObject *BindToInstance(PyObject *descr, PyObject *self) noexcept {
  descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
  if (get == nullptr) {
    return Py_NewRef(descr);
  }
  return get(descr, self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
}

namespace {

// True when the MRO of `type` is the part of `mro` from `start` on.
bool IsMroTail(PyObject *mro, Py_ssize_t start, PyTypeObject *type) noexcept {
  PyObject *own = type->tp_mro;
  Py_ssize_t length = PyTuple_GET_SIZE(mro) - start;
  if (own == nullptr || PyTuple_GET_SIZE(own) != length) {
    return false;
  }
  for (Py_ssize_t k = 0; k < length; k++) {
    if (PyTuple_GET_ITEM(own, k) != PyTuple_GET_ITEM(mro, start + k)) {
      return false;
    }
  }
  return true;
}

// Finds what super(cls, self).__init__ finds, for the builtin super and an
// instance `self` of the class `cls`: the first "__init__" in the MRO of
// type(self) after cls. Returns 1 with a new reference in *found, 0 when the
// general path must decide (another super, a class as self, nothing found),
// or -1 with an exception set.
int FindBaseInit(ostrel::ModuleState *state, PyObject *cls, PyObject *self,
                 PyObject **found) noexcept {
  if (state->super != reinterpret_cast<PyObject *>(&PySuper_Type) || !PyType_Check(cls) ||
      PyType_Check(self)) {
    return 0;
  }
  PyObject *mro = Py_TYPE(self)->tp_mro;
  if (mro == nullptr) {
    return 0;
  }
  // self is an instance of cls exactly when cls is in the MRO of its type.
  Py_ssize_t count = PyTuple_GET_SIZE(mro);
  Py_ssize_t i = 0;
  while (i < count && PyTuple_GET_ITEM(mro, i) != cls) {
    i++;
  }
  if (i == count) {
    return 0;
  }
  PyObject *name = Constant(state, ConstantId::kDunderInit);
  if (i + 1 < count) {
    auto *next = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i + 1));
    if (IsMroTail(mro, i + 1, next)) {
      // The MRO of the class after cls is the rest of this one (single
      // inheritance, as for Exception): a lookup on that class searches the
      // same classes in the same order, through the type attribute cache.
      PyObject *value = ostrel::compat::TypeLookup(next, name);  // borrowed; sets no exception
      if (value == nullptr) {
        return 0;
      }
      *found = Py_NewRef(value);
      return 1;
    }
  }
  OwnedRef hold_mro = OwnedRef::NewRef(mro);  // a dict lookup can run code
  Py_hash_t hash = ostrel::CachedHash(name);
  for (i++; i < count; i++) {
    OwnedRef dict = OwnedRef::Steal(
        ostrel::compat::TypeDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))));
    if (!dict) {
      return 0;
    }
    PyObject *value = ostrel::compat::DictGetItemKnownHash(dict.get(), name, hash);  // borrowed
    if (value != nullptr) {
      *found = Py_NewRef(value);
      return 1;
    }
    if (PyErr_Occurred()) {
      return -1;
    }
  }
  return 0;
}

// Calls the slot wrapper `descr` of a C type's tp_init (such as
// Exception.__init__) with self and the message, as calling the wrapper
// does: the same test of self, the recursion guard of a call where the
// interpreter's call has one, then the slot function with an argument tuple
// and no keywords. The wrapper's own call would make a second tuple with
// self in front and slice it off again.
// Returns the call's result (a new reference), or null with an exception set.
PyObject *CallInitSlot(PyObject *descr, PyObject *self, PyObject *message) noexcept {
  auto *wrapper = reinterpret_cast<PyWrapperDescrObject *>(descr);
  if (!PyObject_TypeCheck(self, PyDescr_TYPE(wrapper))) {
    // What super().__init__(...) does raises the TypeError: the wrapper's
    // call ("descriptor '__init__' requires a 'dict' object but received
    // ...") or its binding ("... for 'dict' objects doesn't apply to ...").
    if constexpr (ostrel::compat::kSuperCallsMethodsUnbound) {
      PyObject *args[3] = {nullptr, self, message};
      return PyObject_Vectorcall(descr, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    // The binding makes the type test that just failed, so it raises.
    Py_XDECREF(BindToInstance(descr, self));
    return nullptr;
  }
  auto init = reinterpret_cast<initproc>(
      reinterpret_cast<void (*)()>(ostrel::compat::WrapperDescrFunction(descr)));
  OwnedRef args = OwnedRef::Steal(PyTuple_New(1));
  if (!args) {
    return nullptr;
  }
  PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(message));
  // The guard of the wrapper's call, where the interpreter has one: it
  // protects no C stack (every way back into this function passes a guard
  // of its own) but decides the message of a loop that it ends.
  const char *guard = ostrel::compat::kSlotWrapperCallGuard;
  if (guard != nullptr && Py_EnterRecursiveCall(guard)) {
    return nullptr;
  }
  int status = init(self, args.get(), nullptr);
  if (guard != nullptr) {
    Py_LeaveRecursiveCall();
  }
  if (status < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// True for the slot wrapper of a C type's tp_init: its slot function can be
// called directly.
bool IsInitSlotWrapper(PyObject *found) noexcept {
  if (!Py_IS_TYPE(found, &PyWrapperDescr_Type)) {
    return false;
  }
  const wrapperbase *slot = ostrel::compat::WrapperDescrSlot(found);
  return slot->offset == static_cast<int>(offsetof(PyTypeObject, tp_init)) &&
         (slot->flags & PyWrapperFlag_KEYWORDS) != 0;
}

}  // namespace

// super(cls, self).__init__("Quenalric error"). For the builtin super this
// takes the steps of super's own attribute lookup without making the super
// object (whose creation parses an argument tuple) or a bound method; any
// other case goes through super itself. Returns the call's result (a new
// reference), or null with an exception set.
PyObject *CallBaseInit(ostrel::ModuleState *state, PyObject *cls, PyObject *self) noexcept {
  PyObject *message = Constant(state, ConstantId::kFailureMessage);
  // Where the interpreter calls super through a guard, the guard's test: a
  // loop through here ends with the message that the statement's would.
  if (const char *guard = ostrel::compat::kSuperCallGuard) {
    if (Py_EnterRecursiveCall(guard)) {
      return nullptr;
    }
    Py_LeaveRecursiveCall();
  }
  PyObject *found = nullptr;
  int direct = FindBaseInit(state, cls, self, &found);
  if (direct < 0) {
    return nullptr;
  }
  if (direct > 0) {
    OwnedRef init = OwnedRef::Steal(found);
    if (IsInitSlotWrapper(found)) {
      return CallInitSlot(found, self, message);
    }
    PyTypeObject *type = Py_TYPE(found);
    if (type->tp_descr_get != nullptr && PyType_HasFeature(type, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      // For a method descriptor, a call with self first is what binding
      // it and calling the result does.
      PyObject *args[3] = {nullptr, self, message};
      return PyObject_Vectorcall(found, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    OwnedRef bound = OwnedRef::Steal(BindToInstance(found, self));
    if (!bound) {
      return nullptr;
    }
    PyObject *args[2] = {nullptr, message};
    return PyObject_Vectorcall(bound.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }

  PyObject *super_args[3] = {nullptr, cls, self};
  OwnedRef super_object = OwnedRef::Steal(ostrel::CallObject(
      state, state->super, super_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!super_object) {
    return nullptr;
  }
  PyObject *init_args[2] = {super_object.get(), message};
  PyObject *result = PyObject_VectorcallMethod(Constant(state, ConstantId::kDunderInit), init_args,
                                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  super_object.reset();
  return result;
}

}  // namespace quenalric
