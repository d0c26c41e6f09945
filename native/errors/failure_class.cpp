// The exception class QuenalricFailure (source lines 24 to 32):
//
//   class QuenalricFailure(Exception):
//       """Exception raised for one or more Quenalric errors."""
//       def __init__(self, errors: list[QuenalricError]) -> None:
//           super().__init__("Quenalric error")
//           self.errors = errors
//       def __reduce__(self) -> tuple[object, ...]:
//           return (Exception.__new__, (type(self), "Quenalric error"), self.__dict__)
//
// __init__ runs as native code: its argument binding, the strict list test of
// "errors", and its body. __reduce__ lets copy and pickle re-create an
// instance without calling __init__, whose strict test the message in `args`
// would fail: the class, the message and the instance attributes come back
// as they were, for any subclass and whatever "errors" holds.
#include "python_api.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "calls.h"
#include "class_builder.h"
#include "lookups.h"
#include "module.h"
#include "module_state.h"
#include "native_function.h"
#include "owned_ref.h"
#include "source_lines.h"
#include "type_tests.h"

namespace quenalric {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::module_state;
using ostrel::OwnedRef;

namespace {

// --- __init__: argument binding -------------------------------------------

constexpr Py_ssize_t kParameterCount = 2;
constexpr ConstantId kParameterNames[kParameterCount] = {ConstantId::kSelf, ConstantId::kErrors};

PyObject *Parameter(Py_ssize_t index) noexcept { return Constant(kParameterNames[index]); }

int RaiseCountError(Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               "__init__", "exactly", kParameterCount, "s", given);
  return -1;
}

// Same text as the exact str `name` whose hash is `hash`, compared without
// calling into Python. Parameter names are interned and carry their hash.
bool SameText(PyObject *parameter, PyObject *name, Py_hash_t hash) noexcept {
  Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  int kind = PyUnicode_KIND(name);
  return reinterpret_cast<PyASCIIObject *>(parameter)->hash == hash &&
         PyUnicode_GET_LENGTH(parameter) == length && PyUnicode_KIND(parameter) == kind &&
         std::memcmp(PyUnicode_DATA(parameter), PyUnicode_DATA(name),
                     static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

// Outcome of matching one keyword name against the parameters.
enum class Match : uint8_t { kNone, kFree, kTaken, kError };

// Finds the parameter that `name` (not identical to any free parameter name)
// names. kFree: `*index` is a parameter at or after `nargs`; kTaken: the
// parameter was filled by position; kError: an exception is set.
Match MatchKeyword(PyObject *name, Py_ssize_t nargs, Py_ssize_t *index) noexcept {
  if (PyUnicode_CheckExact(name)) {
    if (PyUnicode_READY(name) < 0) {
      return Match::kError;
    }
    Py_hash_t hash = PyObject_Hash(name);  // cached in the str; computing it allocates nothing
    for (Py_ssize_t i = nargs; i < kParameterCount; i++) {
      if (SameText(Parameter(i), name, hash)) {
        *index = i;
        return Match::kFree;
      }
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
      if (SameText(Parameter(i), name, hash)) {
        *index = i;
        return Match::kTaken;
      }
    }
    return Match::kNone;
  }
  // A str subclass: its __eq__ decides, the parameter name as left operand.
  for (Py_ssize_t i = nargs; i < kParameterCount; i++) {
    int equal = PyObject_RichCompareBool(Parameter(i), name, Py_EQ);
    if (equal < 0) {
      return Match::kError;
    }
    if (equal) {
      *index = i;
      return Match::kFree;
    }
  }
  for (Py_ssize_t i = 0; i < nargs; i++) {
    int equal = PyObject_RichCompareBool(Parameter(i), name, Py_EQ);
    if (equal < 0) {
      return Match::kError;
    }
    if (equal) {
      *index = i;
      return Match::kTaken;
    }
  }
  return Match::kNone;
}

// Binds (self, errors) from the call's arguments into `slots`, each a strong
// reference. Returns 0 with both slots filled, or -1 with TypeError (or a
// comparison's exception) set.
int BindArguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                  OwnedRef (&slots)[kParameterCount]) noexcept {
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw == 0) {
    if (nargs != kParameterCount) {
      return RaiseCountError(nargs);
    }
    slots[0] = OwnedRef::NewRef(args[0]);
    slots[1] = OwnedRef::NewRef(args[1]);
    return 0;
  }
  if (nargs > kParameterCount) {
    return RaiseCountError(nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; i++) {
    slots[i] = OwnedRef::NewRef(args[i]);
  }
  for (Py_ssize_t k = 0; k < nkw; k++) {
    PyObject *name = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = -1;
    Match match = Match::kNone;
    for (Py_ssize_t i = nargs; i < kParameterCount; i++) {
      if (name == Parameter(i)) {  // the interned name itself: the common case
        index = i;
        match = Match::kFree;
        break;
      }
    }
    if (match == Match::kNone) {
      if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "__init__");
        return -1;
      }
      match = MatchKeyword(name, nargs, &index);
    }
    switch (match) {
      case Match::kError:
        return -1;
      case Match::kNone:
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__",
                     name);
        return -1;
      case Match::kTaken:
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     "__init__", name);
        return -1;
      case Match::kFree:
        // A name given twice (possible from C callers only) is refused
        // rather than silently replacing the first value.
        if (slots[index]) {
          PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                       "__init__", name);
          return -1;
        }
        slots[index] = OwnedRef::NewRef(args[nargs + k]);
        break;
    }
  }
  for (Py_ssize_t i = nargs; i < kParameterCount; i++) {
    if (!slots[i]) {
      return RaiseCountError(i);
    }
  }
  return 0;
}

// "errors" must be exactly a list; raises TypeError otherwise.
int CheckErrorsType(PyObject *errors) noexcept {
  if (Py_IS_TYPE(errors, &PyList_Type)) {
    return 0;
  }
  bool list_subclass = ostrel::TypeIsSubtype(Py_TYPE(errors), &PyList_Type) != 0;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", "errors",
               PyList_Type.tp_name, Py_TYPE(errors)->tp_name, list_subclass ? ". " : "",
               list_subclass ? Constant(ConstantId::kSubclassNote) : module_state.empty_str);
  return -1;
}

// --- __init__: the call of the base initialiser ----------------------------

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
int FindBaseInit(PyObject *cls, PyObject *self, PyObject **found) noexcept {
  if (module_state.super != reinterpret_cast<PyObject *>(&PySuper_Type) || !PyType_Check(cls) ||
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
  PyObject *name = Constant(ConstantId::kDunderInit);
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

// New reference to `descr` bound to `self` as an attribute lookup on self
// binds it (its tp_descr_get, with type(self) as owner), or to `descr`
// itself when it is no descriptor; null with an exception set.
PyObject *BindToInstance(PyObject *descr, PyObject *self) noexcept {
  descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
  if (get == nullptr) {
    return Py_NewRef(descr);
  }
  return get(descr, self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
}

// Calls the slot wrapper `descr` of a C type's tp_init (such as
// Exception.__init__) with self and the message, as calling the wrapper
// does: the same test of self, the recursion guard of a call, then the slot
// function with an argument tuple and no keywords. The wrapper's own call
// would make a second tuple with self in front and slice it off again.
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
    OwnedRef bound = OwnedRef::Steal(BindToInstance(descr, self));
    if (!bound) {
      return nullptr;
    }
    PyObject *args[2] = {nullptr, message};
    return PyObject_Vectorcall(bound.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  auto init = reinterpret_cast<initproc>(reinterpret_cast<void (*)()>(wrapper->d_wrapped));
  OwnedRef args = OwnedRef::Steal(PyTuple_New(1));
  if (!args) {
    return nullptr;
  }
  PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(message));
  // BaseException's initialiser (Exception's too) stores its arguments and
  // calls nothing of its own: whatever the release of the old ones runs
  // enters the guard of its own calls. Any other may call back into this one
  // and keeps the guard that the wrapper's call has.
  bool guard = init != reinterpret_cast<PyTypeObject *>(PyExc_BaseException)->tp_init;
  if (guard && Py_EnterRecursiveCall(" while calling a Python object")) {
    return nullptr;
  }
  int status = init(self, args.get(), nullptr);
  if (guard) {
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
  const wrapperbase *slot = reinterpret_cast<PyWrapperDescrObject *>(found)->d_base;
  return slot->offset == static_cast<int>(offsetof(PyTypeObject, tp_init)) &&
         (slot->flags & PyWrapperFlag_KEYWORDS) != 0;
}

// super(cls, self).__init__("Quenalric error"). For the builtin super this
// takes the steps of super's own attribute lookup without making the super
// object (whose creation parses an argument tuple) or a bound method; any
// other case goes through super itself. Returns the call's result (a new
// reference), or null with an exception set.
PyObject *CallBaseInit(PyObject *cls, PyObject *self) noexcept {
  PyObject *message = Constant(ConstantId::kFailureMessage);
  PyObject *found = nullptr;
  int direct = FindBaseInit(cls, self, &found);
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
      module_state.super, super_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!super_object) {
    return nullptr;
  }
  PyObject *init_args[2] = {super_object.get(), message};
  PyObject *result = PyObject_VectorcallMethod(Constant(ConstantId::kDunderInit), init_args,
                                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  super_object.reset();
  return result;
}

// --- __init__: the native entry -------------------------------------------

PyObject *FailureInit(PyObject *function, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept {
  // line 27: def __init__(self, errors: list[QuenalricError]) -> None:
  OwnedRef slots[kParameterCount];
  if (BindArguments(args, nargs, kwnames, slots) < 0) {
    FailAt(kFailureInitScope, source_line::kInitDef);
    return nullptr;
  }
  PyObject *self = slots[0].get();
  PyObject *errors = slots[1].get();
  if (CheckErrorsType(errors) < 0) {
    return nullptr;  // reported at the caller's line, with no entry of ours
  }

  // line 28: super().__init__("Quenalric error")
  OwnedRef cls = OwnedRef::NewRef(
      reinterpret_cast<PyObject *>(ostrel::AsNativeFunction(function)->base.mm_class));
  if (!cls) {
    PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
    FailAt(kFailureInitScope, source_line::kInitSuper);
    return nullptr;
  }
  OwnedRef result = OwnedRef::Steal(CallBaseInit(cls.get(), self));
  if (!result) {
    FailAt(kFailureInitScope, source_line::kInitSuper);
    return nullptr;
  }
  result.reset();

  // line 29: self.errors = errors
  setattrofunc setattro = Py_TYPE(self)->tp_setattro;
  int stored = setattro != nullptr ? setattro(self, Constant(ConstantId::kErrors), errors)
                                   : PyObject_SetAttr(self, Constant(ConstantId::kErrors), errors);
  if (stored < 0) {
    FailAt(kFailureInitScope, source_line::kInitStore);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef failure_init_def = {
    "__init__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FailureInit)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
};

// --- the class's tp_init ----------------------------------------------------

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
int CallFoundInit(PyObject *self, PyObject *init, PyObject *args, PyObject *kwargs) noexcept {
  if (init == nullptr) {
    PyErr_SetObject(PyExc_AttributeError, Constant(ConstantId::kDunderInit));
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

// tp_init of QuenalricFailure. The interpreter's generic tp_init would look
// __init__ up and call it with self put in front of the arguments, turning a
// keyword dict into a vector of values and a tuple of names on the way; when
// the lookup finds the native __init__, this one hands its entry the
// argument vector directly. An assignment to __init__ anywhere along the
// MRO makes the interpreter put its generic tp_init back, as it does for the
// slot functions of classes written in C; Python subclasses get the generic
// one from the start.
int FailureTypeInit(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
  PyObject *init =
      ostrel::compat::TypeLookup(Py_TYPE(self), Constant(ConstantId::kDunderInit));  // borrowed
  if (init == nullptr || !Py_IS_TYPE(init, module_state.function_type) ||
      reinterpret_cast<PyCFunctionObject *>(init)->m_ml != &failure_init_def) {
    return CallFoundInit(self, init, args, kwargs);
  }
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  PyObject *argv[kParameterCount] = {self, nullptr};  // borrowed
  OwnedRef hold_value;  // a value of `kwargs`, which the caller may change
  if (nkw == 0 && nargs < kParameterCount) {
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
    if (key != Parameter(1)) {
      return CallFoundInit(self, init, args, kwargs);
    }
    hold_value = OwnedRef::NewRef(value);
    argv[1] = value;
    nargs = 1;
  } else {
    return CallFoundInit(self, init, args, kwargs);
  }
  OwnedRef hold = OwnedRef::NewRef(init);  // the call may replace the class's __init__
  // No recursion guard of its own: classes have no vectorcall entry, so the
  // interpreter enters its guard for the class call that leads here.
  return InitResult(FailureInit(init, argv, nargs + 1, nullptr));
}

// --- __reduce__ -----------------------------------------------------------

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
PyObject *MakeReduction(PyObject *self) noexcept {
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
                       Constant(ConstantId::kFailureMessage), state.get());
}

// Called as ml_meth(function, self) through the one-argument entry.
PyObject *FailureReduce(PyObject *, PyObject *self) noexcept {
  // line 32: return (Exception.__new__, (type(self), "Quenalric error"), self.__dict__)
  PyObject *reduced = MakeReduction(self);
  if (reduced == nullptr) {
    FailAt(kFailureReduceScope, source_line::kReduceReturn);
  }
  return reduced;
}

PyMethodDef failure_reduce_def = {
    "__reduce__",
    FailureReduce,
    METH_O,
    nullptr,
};

// New bytes of `size` bytes from `data`, or the module's empty bytes.
PyObject *NewBytes(const unsigned char *data, Py_ssize_t size) noexcept {
  if (size == 0) {
    return Py_NewRef(module_state.empty_bytes);
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), size);
}

// New reference to the code object of a method of `argcount` parameters
// named by `varnames` that runs only as native code, or null with an
// exception set: what inspect.signature() and help() read. A function that
// Python code makes from it raises when called (see NativeOnlyCode).
PyCodeObject *NewMethodCode(int argcount, PyObject *varnames, PyObject *name, PyObject *qualname,
                            int32_t first_line) noexcept {
  const ostrel::compat::NativeOnlyCode &native = ostrel::compat::kNativeOnlyCode;
  OwnedRef code = OwnedRef::Steal(NewBytes(native.code, native.code_size));
  if (!code) {
    return nullptr;
  }
  OwnedRef linetable = OwnedRef::Steal(NewBytes(native.linetable, native.linetable_size));
  if (!linetable) {
    return nullptr;
  }
  PyObject *empty_tuple = module_state.empty_tuple;
  return ostrel::compat::NewCode(
      /* argcount = */ argcount, /* posonlyargcount = */ 0, /* kwonlyargcount = */ 0,
      /* nlocals = */ argcount, /* stacksize = */ native.stacksize,
      /* flags = */ CO_OPTIMIZED | CO_NEWLOCALS, /* code = */ code.get(),
      /* consts = */ empty_tuple, /* names = */ empty_tuple, /* varnames = */ varnames,
      /* freevars = */ empty_tuple, /* cellvars = */ empty_tuple,
      /* filename = */ module_state.source_file, /* name = */ name,
      /* qualname = */ qualname, /* firstlineno = */ first_line, /* linetable = */ linetable.get(),
      /* exception_table = */ module_state.empty_bytes);
}

// New reference to the code object of __reduce__, or null with an exception
// set: its signature is "(self)".
PyObject *MakeReduceCode(PyObject *name, PyObject *qualname) noexcept {
  OwnedRef varnames = OwnedRef::Steal(PyTuple_Pack(1, Constant(ConstantId::kSelf)));
  if (!varnames) {
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(
      NewMethodCode(1, varnames.get(), name, qualname, source_line::kReduceDef));
}

// line 31: def __reduce__(self) -> tuple[object, ...]: -- the function, with
// its code object and its annotation as a string (the module uses postponed
// annotations), stored in the namespace.
int DefineReduce(PyObject *ns) noexcept {
  OwnedRef name = OwnedRef::Steal(PyUnicode_InternFromString("__reduce__"));
  if (!name) {
    return -1;
  }
  OwnedRef qualname = OwnedRef::Steal(PyUnicode_FromString("QuenalricFailure.__reduce__"));
  if (!qualname) {
    return -1;
  }
  OwnedRef code = OwnedRef::Steal(MakeReduceCode(name.get(), qualname.get()));
  if (!code) {
    return -1;
  }
  OwnedRef returns = OwnedRef::Steal(PyUnicode_FromString("tuple[object, ...]"));
  if (!returns) {
    return -1;
  }
  OwnedRef annotations = OwnedRef::Steal(PyDict_New());
  if (!annotations ||
      PyDict_SetItem(annotations.get(), Constant(ConstantId::kReturn), returns.get()) < 0) {
    return -1;
  }
  OwnedRef reduce = OwnedRef::Steal(ostrel::NewNativeFunction(
      &failure_reduce_def, 0, qualname.get(), Constant(ConstantId::kTypesModule),
      module_state.module_dict, code.get()));
  if (!reduce) {
    return -1;
  }
  ostrel::AsNativeFunction(reduce.get())->annotations = annotations.release();
  return ostrel::SetNamespaceItem(ns, name.get(), reduce.get());
}

// line 27: the annotations of __init__.
PyObject *MakeInitAnnotations() noexcept {
  OwnedRef annotations = OwnedRef::Steal(PyDict_New());
  if (!annotations ||
      PyDict_SetItem(annotations.get(), Constant(ConstantId::kErrors),
                     Constant(ConstantId::kListOfErrors)) < 0 ||
      PyDict_SetItem(annotations.get(), Constant(ConstantId::kReturn),
                     Constant(ConstantId::kNone)) < 0) {
    return nullptr;
  }
  return annotations.release();
}

}  // namespace

int BuildFailureInitCode() noexcept {
  // Code objects share equal name tuples through this dict; the module has
  // one function, so it only ever holds one.
  OwnedRef shared_names = OwnedRef::Steal(PyDict_New());
  if (!shared_names) {
    return FailAt(kModuleScope, source_line::kModule);
  }
  OwnedRef names =
      OwnedRef::Steal(PyTuple_Pack(2, Constant(ConstantId::kSelf), Constant(ConstantId::kErrors)));
  if (!names) {
    return FailAt(kModuleScope, source_line::kModule);
  }
  PyObject *varnames = PyDict_SetDefault(shared_names.get(), names.get(), names.get());  // borrowed
  if (varnames == nullptr) {
    return FailAt(kModuleScope, source_line::kModule);
  }
  PyCodeObject *code =
      NewMethodCode(2, varnames, Constant(ConstantId::kDunderInit),
                    Constant(ConstantId::kFailureInitQualname), source_line::kInitDef);
  if (code == nullptr) {
    return FailAt(kModuleScope, source_line::kModule);
  }
  names.reset();
  shared_names.reset();
  Py_XSETREF(module_state.init_code, reinterpret_cast<PyObject *>(code));
  return 0;
}

int DefineQuenalricFailure() noexcept {
  PyObject *name = Constant(ConstantId::kQuenalricFailure);

  // line 24: class QuenalricFailure(Exception):
  // The interpreter's own Exception, not whatever the name is bound to.
  OwnedRef bases = OwnedRef::Steal(PyTuple_Pack(1, PyExc_Exception));
  if (!bases) {
    return FailAt(kModuleScope, source_line::kFailureClass);
  }
  OwnedRef resolved = OwnedRef::Steal(ostrel::ResolveBases(bases.get()));
  if (!resolved) {
    return FailAt(kModuleScope, source_line::kFailureClass);
  }
  OwnedRef metaclass = OwnedRef::Steal(ostrel::CalculateMetaclass(resolved.get()));
  if (!metaclass) {
    return FailAt(kModuleScope, source_line::kFailureClass);
  }
  OwnedRef ns = OwnedRef::Steal(ostrel::PrepareNamespace(
      metaclass.get(), resolved.get(), name, name, Constant(ConstantId::kTypesModule),
      Constant(ConstantId::kFailureDoc), source_line::kFailureClass));
  if (!ns || ostrel::StoreOrigBases(ns.get(), bases.get(), resolved.get()) < 0) {
    return FailAt(kModuleScope, source_line::kFailureClass);
  }
  bases.reset();
  // The methods whose __class__ cell is filled once the class exists.
  OwnedRef class_cells = OwnedRef::Steal(PyList_New(0));
  if (!class_cells) {
    return FailAt(kModuleScope, source_line::kFailureClass);
  }

  // line 27: def __init__(self, errors: list[QuenalricError]) -> None:
  OwnedRef annotations = OwnedRef::Steal(MakeInitAnnotations());
  if (!annotations) {
    return FailAt(kModuleScope, source_line::kInitDef);
  }
  OwnedRef init = OwnedRef::Steal(ostrel::NewNativeFunction(
      &failure_init_def, 0, Constant(ConstantId::kFailureInitQualname),
      Constant(ConstantId::kTypesModule), module_state.module_dict, module_state.init_code));
  if (!init || PyList_Append(class_cells.get(), init.get()) < 0) {
    return FailAt(kModuleScope, source_line::kInitDef);
  }
  ostrel::AsNativeFunction(init.get())->annotations = annotations.release();
  if (ostrel::SetNamespaceItem(ns.get(), Constant(ConstantId::kDunderInit), init.get()) < 0) {
    return FailAt(kModuleScope, source_line::kInitDef);
  }
  init.reset();

  // line 31: def __reduce__(self) -> tuple[object, ...]:
  if (DefineReduce(ns.get()) < 0) {
    return FailAt(kModuleScope, source_line::kReduceDef);
  }

  // line 24: the attributes that the methods assign on self (`errors`), then
  // the class object and its methods' __class__ cells
  OwnedRef static_attributes = OwnedRef::Steal(PyTuple_Pack(1, Constant(ConstantId::kErrors)));
  if (!static_attributes || ostrel::StoreStaticAttributes(ns.get(), static_attributes.get()) < 0) {
    return FailAt(kModuleScope, source_line::kFailureClass);
  }
  static_attributes.reset();
  OwnedRef cls =
      OwnedRef::Steal(ostrel::CreateClass(metaclass.get(), name, resolved.get(), ns.get()));
  if (!cls) {
    return FailAt(kModuleScope, source_line::kFailureClass);
  }
  ostrel::FillClassCells(class_cells.get(), cls.get());
  class_cells.reset();
  // The class was made with __init__ in its namespace, so its tp_init is
  // the interpreter's generic one; calls of the class take the direct one.
  if (PyType_Check(cls.get())) {
    reinterpret_cast<PyTypeObject *>(cls.get())->tp_init = FailureTypeInit;
  }

  // line 24: bound in the module
  if (PyDict_SetItem(module_state.module_dict, name, cls.get()) < 0) {
    return FailAt(kModuleScope, source_line::kFailureClass);
  }
  cls.reset();
  ns.reset();
  metaclass.reset();
  resolved.reset();
  return 0;
}

}  // namespace quenalric
