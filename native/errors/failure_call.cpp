// The vectorcall entry of the class QuenalricFailure, its one-step call:
// QuenalricFailure(errors) made at once while nothing of the class was
// replaced, every other call passed to type.__call__ as the interpreter
// passes it for a class without such an entry.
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

// Exception's __new__ (BaseException's, inherited), which QuenalricFailure
// has while nothing replaced it: it makes a new instance of the class it is
// given, the only kind of object that the one-step call stores "errors" on.
newfunc ExceptionNew() noexcept {
  return reinterpret_cast<PyTypeObject *>(PyExc_Exception)->tp_new;
}

// True when a call of `type` can take the direct steps: `type` is the class
// QuenalricFailure that the module made (the class of its native __init__),
// its metatype is type, and nothing that the class call, __init__ or the
// store of "errors" uses was replaced. Its bases are the interpreter's
// Exception, BaseException and object, whose attributes cannot change, so
// the class's own dict is the only place to look at. Sets no exception.
bool IsUnchanged(ostrel::ModuleState *state, PyTypeObject *type) noexcept {
  PyObject *mro = type->tp_mro;
  if (!Py_IS_TYPE(type, &PyType_Type) || type->tp_init != FailureTypeInit ||
      type->tp_new != ExceptionNew() || type->tp_setattro != PyObject_GenericSetAttr ||
      mro == nullptr || PyTuple_GET_SIZE(mro) != 4 || PyTuple_GET_ITEM(mro, 1) != PyExc_Exception ||
      state->super != reinterpret_cast<PyObject *>(&PySuper_Type)) {
    return false;
  }
  // Assigning __init__, __new__ or __setattr__ replaced the slots above;
  // these lookups also give the class a version where it has none.
  PyObject *init = ostrel::compat::TypeLookup(type, Constant(state, ConstantId::kDunderInit));
  if (init == nullptr || !Py_IS_TYPE(init, state->function_type) ||
      reinterpret_cast<PyCFunctionObject *>(init)->m_ml != &failure_init_def ||
      ostrel::AsNativeFunction(init)->base.mm_class != type) {
    return false;
  }
  // Any class attribute "errors" (a data descriptor would take the store).
  return ostrel::compat::TypeLookup(type, Constant(state, ConstantId::kErrors)) == nullptr;
}

// True when the memo (kept in the module's state) stands for `type` as it
// is now. Every assignment to an attribute of the class changes the version
// (the slots that it updates with it); so does one to its __bases__ from
// 3.11 on, while 3.10 keeps the version of the dict, and the MRO is looked
// at instead. The metatype of a class cannot be replaced.
inline bool MemoHolds(const ostrel::ModuleState *state, PyTypeObject *type) noexcept {
  // The memo never holds version 0 for a class (see TestAndRemember).
  if (ostrel::compat::TypeAttributesVersion(type) != state->unchanged_class.version ||
      type != state->unchanged_class.type) {
    return false;
  }
  if constexpr (ostrel::compat::kTypeAttributesVersionFollowsBases) {
    return true;
  }
  PyObject *mro = type->tp_mro;
  return mro != nullptr && PyTuple_GET_SIZE(mro) == 4 &&
         PyTuple_GET_ITEM(mro, 1) == PyExc_Exception;
}

// IsUnchanged(type), remembered when it holds and the class has a version
// now (a class that has used up its version tags keeps 0).
OSTREL_NOINLINE bool TestAndRemember(ostrel::ModuleState *state, PyTypeObject *type) noexcept {
  if (!IsUnchanged(state, type)) {
    return false;
  }
  uint64_t version = ostrel::compat::TypeAttributesVersion(type);
  if (version != 0) {
    state->unchanged_class = {type, version};
  }
  return true;
}

// IsUnchanged(type), tested once per version of the class.
inline bool CanCallDirectly(ostrel::ModuleState *state, PyTypeObject *type) noexcept {
  return MemoHolds(state, type) || TestAndRemember(state, type);
}

// What the interpreter does for a class without a vectorcall entry: the
// arguments as a tuple and a dict, the recursion guard, then the metatype's
// tp_call (type.__call__: __new__, then tp_init). Returns a new reference,
// or null with an exception set.
OSTREL_NOINLINE PyObject *TypeCall(PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept {
  OwnedRef call_args = OwnedRef::Steal(PyTuple_New(nargs));
  if (!call_args) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; i++) {
    PyTuple_SET_ITEM(call_args.get(), i, Py_NewRef(args[i]));
  }
  OwnedRef kwargs;
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0) {
    kwargs = OwnedRef::Steal(PyDict_New());
    if (!kwargs) {
      return nullptr;
    }
    for (Py_ssize_t k = 0; k < nkw; k++) {
      if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
        return nullptr;
      }
    }
  }
  // The entry is only ever the class's, and every metatype inherits
  // type.__call__ at least.
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (Py_EnterRecursiveCall(" while calling a Python object")) {
    return nullptr;
  }
  PyObject *result = call(callable, call_args.get(), kwargs.get());
  Py_LeaveRecursiveCall();
  return result;
}

// The rest of type.__call__ for the instance `self` (a new instance of the
// class) when a collection during its allocation changed the class: the
// arguments that __new__ would have stored replace the message, and the
// class's tp_init, as it is now, runs with them (the one argument `errors`,
// by position or as errors=...). Returns the instance, or null with an
// exception set; `self` is released then.
OSTREL_NOINLINE PyObject *InitAsTypeCall(ostrel::ModuleState *state, OwnedRef &self,
                                         PyObject *errors, bool keyword) noexcept {
  OwnedRef args = OwnedRef::Steal(keyword ? PyTuple_New(0) : PyTuple_Pack(1, errors));
  if (!args) {
    return nullptr;
  }
  OwnedRef kwargs;
  if (keyword) {
    kwargs = OwnedRef::Steal(PyDict_New());
    if (!kwargs || PyDict_SetItem(kwargs.get(), Constant(state, ConstantId::kErrors), errors) < 0) {
      return nullptr;
    }
  }
  ostrel::compat::SetExceptionArgs(self.get(), args.get());
  // Read after the allocations above, which may have collected again.
  initproc init = Py_TYPE(self.get())->tp_init;
  if (init != nullptr) {
    // The guard that the interpreter's class call holds around tp_init.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
      return nullptr;
    }
    int status = init(self.get(), args.get(), kwargs.get());
    Py_LeaveRecursiveCall();
    if (status < 0) {
      return nullptr;
    }
  }
  return self.release();
}

// self.errors = errors on `self`, a new instance of the unchanged class, as
// PyObject_GenericSetAttr stores it there. The class and its bases have no
// attribute "errors" (the memo says so), so the store goes to the instance's
// dict, which PyObject_GenericGetDict makes as the generic store does (with
// the class's shared keys where it has them): from 3.12 on the type lookup
// of the generic store is left out. Up to 3.11 the generic store stays, as
// its care of the class's shared keys differs by version. Returns 0, or -1
// with an exception set.
inline int StoreErrors(PyObject *self, PyObject *name, PyObject *errors) noexcept {
  if constexpr (PY_VERSION_HEX >= 0x030C0000) {
    OwnedRef dict = OwnedRef::Steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) {
      return -1;
    }
    return PyDict_SetItem(dict.get(), name, errors);
  }
  return PyObject_GenericSetAttr(self, name, errors);
}

}  // namespace

// The vectorcall entry of QuenalricFailure. For the class itself, unchanged,
// called with a list as its one argument (by position or as errors=...), it
// takes the steps of the class call at once: the instance from Exception's
// __new__ with args ("Quenalric error",), as the base initialiser would set
// it, and the store of "errors"; the argument tuple that __new__ would
// store and __init__ replace is never made. These steps call no code of the
// user's. Anything else (a subclass, a changed class, every argument error)
// goes the interpreter's way, through TypeCall.
PyObject *FailureVectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  // The argument tests first: they need no state, and what they leave for
  // the tests below (the class, its arguments) is all that the call to
  // reach the state has to keep.
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (PyVectorcall_NARGS(nargsf) + nkw != 1 || !Py_IS_TYPE(args[0], &PyList_Type)) {
    return TypeCall(callable, args, PyVectorcall_NARGS(nargsf), kwnames);
  }
  auto *type = reinterpret_cast<PyTypeObject *>(callable);
  // The entry is set on the module's class alone (a heap type; subclasses do
  // not inherit it), which the exec step tied to its module: one read and
  // the module's state. The class loses its module only when the collector
  // clears it; a module never lacks its state after its exec step.
  PyObject *module = ostrel::compat::OwnModuleOfHeapType(type);
  ostrel::ModuleState *state = module != nullptr ? ostrel::ModuleStateOf(module) : nullptr;
  if (state == nullptr ||
      (nkw == 1 && PyTuple_GET_ITEM(kwnames, 0) != Constant(state, ConstantId::kErrors)) ||
      !CanCallDirectly(state, type)) {
    return TypeCall(callable, args, 1 - nkw, kwnames);
  }
  PyObject *errors = args[0];  // borrowed: the caller holds it for the call
  // line 28: super().__init__("Quenalric error") -- the tuple that the base
  // initialiser would store as args, given to BaseException's __new__, which
  // stores its argument tuple as args.
  OwnedRef message_args = OwnedRef::Steal(PyTuple_New(1));
  if (!message_args) {
    FailAt(state, kFailureInitScope, source_line::kInitSuper);
    return nullptr;
  }
  PyTuple_SET_ITEM(message_args.get(), 0, Py_NewRef(Constant(state, ConstantId::kFailureMessage)));
  // Where an allocation can collect, its finalisers can change the class.
  // The interpreter's class call makes its argument tuple, then reads the
  // class's __new__: a change in this allocation sends the call there.
  if (ostrel::compat::kCollectsDuringAllocation && !CanCallDirectly(state, type)) {
    message_args.reset();
    return TypeCall(callable, args, 1 - nkw, kwnames);
  }
  OwnedRef self = OwnedRef::Steal(ExceptionNew()(type, message_args.get(), nullptr));
  if (!self) {
    return nullptr;
  }
  message_args.reset();  // args holds it now
  // ... and it reads tp_init after __new__: a change in the instance's
  // allocation runs the class's tp_init as it is now.
  if (ostrel::compat::kCollectsDuringAllocation && !CanCallDirectly(state, type)) {
    return InitAsTypeCall(state, self, errors, nkw == 1);
  }
  // line 29: self.errors = errors
  if (StoreErrors(self.get(), Constant(state, ConstantId::kErrors), errors) < 0) {
    FailAt(state, kFailureInitScope, source_line::kInitStore);
    return nullptr;
  }
  return self.release();
}

}  // namespace quenalric
