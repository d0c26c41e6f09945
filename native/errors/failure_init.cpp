// QuenalricFailure.__init__ as native code (source lines 27 to 29):
//
//   def __init__(self, errors: list[QuenalricError]) -> None:
//       super().__init__("Quenalric error")
//       self.errors = errors
//
// The argument binding with its exact messages, the strict list test of
// "errors", and the body.
#include "python_api.h"

#include <cstdint>
#include <cstring>

#include "failure_class.h"
#include "module.h"
#include "module_state.h"
#include "native_function.h"
#include "owned_ref.h"
#include "source_lines.h"
#include "type_tests.h"

namespace quenalric {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::OwnedRef;

namespace {

constexpr Py_ssize_t kParameterCount = kInitParameterCount;
constexpr ConstantId kParameterNames[kParameterCount] = {ConstantId::kSelf, ConstantId::kErrors};

PyObject *Parameter(ostrel::ModuleState *state, Py_ssize_t index) noexcept {
  return Constant(state, kParameterNames[index]);
}

// The message names the count, which the literal spells out.
static_assert(kParameterCount == 2, "the count error's message says 2");

int RaiseCountError(Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "__init__() takes exactly 2 positional arguments (%zd given)",
               given);
  return -1;
}

// Same text as the exact str `name` whose hash is `hash`, compared without
// calling into Python. Parameter names are interned and carry their hash.
bool SameText(PyObject *parameter, PyObject *name, Py_hash_t hash) noexcept {
  Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  int kind = PyUnicode_KIND(name);
  return ostrel::compat::StrCachedHash(parameter) == hash &&
         PyUnicode_GET_LENGTH(parameter) == length && PyUnicode_KIND(parameter) == kind &&
         std::memcmp(PyUnicode_DATA(parameter), PyUnicode_DATA(name),
                     static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

// Outcome of matching one keyword name against the parameters.
enum class Match : uint8_t { kNone, kFree, kTaken, kError };

// Finds the parameter that `name` (not identical to any free parameter name)
// names, looking at the free parameters (at or after `nargs`) first, then at
// those filled by position. kFree: `*index` is a free parameter; kTaken: the
// parameter was filled by position; kError: an exception is set. An exact
// str is compared by its text, without calling into Python; for a str
// subclass its __eq__ decides, the parameter name as left operand.
Match MatchKeyword(ostrel::ModuleState *state, PyObject *name, Py_ssize_t nargs,
                   Py_ssize_t *index) noexcept {
  bool exact = PyUnicode_CheckExact(name);
  Py_hash_t hash = -1;
  if (exact) {
    if (ostrel::compat::StrReady(name) < 0) {
      return Match::kError;
    }
    hash = PyObject_Hash(name);  // cached in the str; computing it allocates nothing
  }
  for (Py_ssize_t step = 0; step < kParameterCount; step++) {
    Py_ssize_t i = (nargs + step) % kParameterCount;
    PyObject *parameter = Parameter(state, i);
    int equal = 0;
    if (exact) {
      equal = SameText(parameter, name, hash) ? 1 : 0;
    } else {
      equal = PyObject_RichCompareBool(parameter, name, Py_EQ);
    }
    if (equal < 0) {
      return Match::kError;
    }
    if (equal) {
      *index = i;
      return i >= nargs ? Match::kFree : Match::kTaken;
    }
  }
  return Match::kNone;
}

// Binds (self, errors) from the call's arguments into `slots`, each a strong
// reference. Returns 0 with both slots filled, or -1 with TypeError (or a
// comparison's exception) set.
int BindArguments(ostrel::ModuleState *state, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames, OwnedRef (&slots)[kParameterCount]) noexcept {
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
      if (name == Parameter(state, i)) {  // the interned name itself: the common case
        index = i;
        match = Match::kFree;
        break;
      }
    }
    if (match == Match::kNone) {
      if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "__init__() keywords must be strings");
        return -1;
      }
      match = MatchKeyword(state, name, nargs, &index);
    }
    switch (match) {
      case Match::kError:
        return -1;
      case Match::kNone:
        PyErr_Format(PyExc_TypeError, "__init__() got an unexpected keyword argument '%U'", name);
        return -1;
      case Match::kTaken:
        PyErr_Format(PyExc_TypeError, "__init__() got multiple values for keyword argument '%U'",
                     name);
        return -1;
      case Match::kFree:
        // A name given twice (possible from C callers only) is refused
        // rather than silently replacing the first value.
        if (slots[index]) {
          PyErr_Format(PyExc_TypeError, "__init__() got multiple values for keyword argument '%U'",
                       name);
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
int CheckErrorsType(ostrel::ModuleState *state, PyObject *errors) noexcept {
  if (Py_IS_TYPE(errors, &PyList_Type)) {
    return 0;
  }
  const char *got = Py_TYPE(errors)->tp_name;
  if (ostrel::TypeIsSubtype(Py_TYPE(errors), &PyList_Type) != 0) {
    PyErr_Format(PyExc_TypeError,
                 "Argument 'errors' has incorrect type (expected list, got %.200s). %U", got,
                 Constant(state, ConstantId::kSubclassNote));
  } else {
    PyErr_Format(PyExc_TypeError,
                 "Argument 'errors' has incorrect type (expected list, got %.200s)", got);
  }
  return -1;
}

}  // namespace

PyObject *FailureInit(PyObject *function, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept {
  ostrel::ModuleState *state = ostrel::NativeFunctionState(function);
  if (state == nullptr) {
    return nullptr;
  }
  // line 27: def __init__(self, errors: list[QuenalricError]) -> None:
  OwnedRef slots[kParameterCount];
  if (BindArguments(state, args, nargs, kwnames, slots) < 0) {
    FailAt(state, kFailureInitScope, source_line::kInitDef);
    return nullptr;
  }
  PyObject *self = slots[0].get();
  PyObject *errors = slots[1].get();
  if (CheckErrorsType(state, errors) < 0) {
    return nullptr;  // reported at the caller's line, with no entry of ours
  }

  // line 28: super().__init__("Quenalric error")
  OwnedRef cls = OwnedRef::NewRef(
      reinterpret_cast<PyObject *>(ostrel::AsNativeFunction(function)->base.mm_class));
  if (!cls) {
    PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
    FailAt(state, kFailureInitScope, source_line::kInitSuper);
    return nullptr;
  }
  OwnedRef result = OwnedRef::Steal(CallBaseInit(state, cls.get(), self));
  if (!result) {
    FailAt(state, kFailureInitScope, source_line::kInitSuper);
    return nullptr;
  }
  result.reset();

  // line 29: self.errors = errors
  setattrofunc setattro = Py_TYPE(self)->tp_setattro;
  int stored = setattro != nullptr
                   ? setattro(self, Constant(state, ConstantId::kErrors), errors)
                   : PyObject_SetAttr(self, Constant(state, ConstantId::kErrors), errors);
  if (stored < 0) {
    FailAt(state, kFailureInitScope, source_line::kInitStore);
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

}  // namespace quenalric
