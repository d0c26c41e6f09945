// NativeFunction: creation, the vectorcall entries, tp_call with keyword
// conversion, descriptor binding, the function attributes, garbage-collector
// support; and the metatype's __module__.
#include "native_function.h"

#include <cstddef>

#include "module_state.h"
#include "owned_ref.h"
#include "shared_types.h"

namespace ostrel {
namespace {

// Casts a method routine to the pointer type that PyMethodDef stores.
template <typename To, typename From>
To FunctionCast(From *function) noexcept {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}

// A slot routine as PyType_Slot stores it.
template <typename From>
void *Slot(From *function) noexcept {
  return reinterpret_cast<void *>(function);
}

// The METH_FASTCALL | METH_KEYWORDS calling form.
using FastCallWithKeywords = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

PyMethodDef *MethodDef(NativeFunction *f) noexcept { return f->base.func.m_ml; }

bool IsUnbound(const NativeFunction *f) noexcept {
  return (f->flags & (kFunctionUnbound | kFunctionStatic)) == kFunctionUnbound;
}

// Borrowed field, or None (new reference) when it is empty.
PyObject *FieldOrNone(PyObject *field) noexcept {
  return Py_NewRef(field != nullptr ? field : Py_None);
}

// Chooses self for a vectorcall entry. In unbound mode self is the first
// argument, which is removed from the vector; otherwise it is m_self.
// Returns false with TypeError when unbound mode finds no argument.
bool TakeSelf(NativeFunction *f, PyObject *const **args, Py_ssize_t *nargs,
              PyObject **self) noexcept {
  if (!IsUnbound(f)) {
    *self = f->base.func.m_self;
    return true;
  }
  if (*nargs == 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() needs an argument", MethodDef(f)->ml_name);
    return false;
  }
  *self = (*args)[0];
  (*args)++;
  (*nargs)--;
  return true;
}

bool RejectKeywords(NativeFunction *f, PyObject *kwnames) noexcept {
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", MethodDef(f)->ml_name);
    return true;
  }
  return false;
}

// Calls `call` inside the guards of a call of the function type (see
// EnterFunctionCall). Returns null with an exception set when the limit is
// reached.
template <typename Call>
PyObject *Guarded(Call call) noexcept {
  if (!EnterFunctionCall()) {
    return nullptr;
  }
  PyObject *result = call();
  LeaveFunctionCall();
  return result;
}

// --- vectorcall entries ---------------------------------------------------

PyObject *VectorcallNoArgs(PyObject *op, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject *self;
  if (!TakeSelf(f, &args, &nargs, &self) || RejectKeywords(f, kwnames)) {
    return nullptr;
  }
  if (nargs != 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", MethodDef(f)->ml_name,
                 nargs);
    return nullptr;
  }
  PyCFunction meth = MethodDef(f)->ml_meth;
  return Guarded([&] { return meth(self, nullptr); });
}

PyObject *VectorcallO(PyObject *op, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject *self;
  if (!TakeSelf(f, &args, &nargs, &self) || RejectKeywords(f, kwnames)) {
    return nullptr;
  }
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                 MethodDef(f)->ml_name, nargs);
    return nullptr;
  }
  PyCFunction meth = MethodDef(f)->ml_meth;
  return Guarded([&] { return meth(self, args[0]); });
}

PyObject *VectorcallFastCall(PyObject *op, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject *self;
  if (!TakeSelf(f, &args, &nargs, &self)) {
    return nullptr;
  }
  auto meth = FunctionCast<FastCallWithKeywords>(MethodDef(f)->ml_meth);
  return Guarded([&] { return meth(self, args, nargs, kwnames); });
}

PyObject *VectorcallMethodFastCall(PyObject *op, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject *self;
  if (!TakeSelf(f, &args, &nargs, &self)) {
    return nullptr;
  }
  auto meth = FunctionCast<PyCMethod>(MethodDef(f)->ml_meth);
  PyTypeObject *cls = f->base.mm_class;
  return Guarded(
      [&] { return meth(self, cls, args, static_cast<compat::MethodArgCount>(nargs), kwnames); });
}

// --- tp_call --------------------------------------------------------------

// Calls `entry` with the positional `args` and the entries of the non-empty
// dict `kwargs` turned into a vector of values and a tuple of names.
PyObject *CallWithKeywordDict(PyObject *op, vectorcallfunc entry, PyObject *const *args,
                              Py_ssize_t nargs, PyObject *kwargs) noexcept {
  Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
  auto **stack =
      static_cast<PyObject **>(PyMem_Malloc(static_cast<size_t>(nargs + nkw) * sizeof(PyObject *)));
  if (stack == nullptr) {
    return PyErr_NoMemory();
  }
  for (Py_ssize_t i = 0; i < nargs; i++) {
    stack[i] = args[i];
  }
  PyObject *kwnames = PyTuple_New(nkw);
  if (kwnames == nullptr) {
    PyMem_Free(static_cast<void *>(stack));
    return nullptr;
  }
  Py_ssize_t pos = 0;
  Py_ssize_t i = 0;
  PyObject *key;
  PyObject *value;
  bool all_strings = true;
  while (i < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
    all_strings = all_strings && PyUnicode_Check(key);
    PyTuple_SET_ITEM(kwnames, i, Py_NewRef(key));
    stack[nargs + i] = Py_NewRef(value);
    i++;
  }
  PyObject *result = nullptr;
  if (!all_strings) {
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
  } else {
    result = entry(op, stack, static_cast<size_t>(nargs), kwnames);
  }
  Py_DECREF(kwnames);
  for (Py_ssize_t j = 0; j < i; j++) {
    Py_DECREF(stack[nargs + j]);
  }
  PyMem_Free(static_cast<void *>(stack));
  return result;
}

PyObject *FunctionCall(PyObject *op, PyObject *args, PyObject *kwargs) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  vectorcallfunc entry = f->base.func.vectorcall;
  if (entry != nullptr) {
    // The tuple's item storage serves as the argument vector in place.
    PyObject *const *argv = reinterpret_cast<PyTupleObject *>(args)->ob_item;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
      return CallWithKeywordDict(op, entry, argv, nargs, kwargs);
    }
    return entry(op, argv, static_cast<size_t>(nargs), nullptr);
  }
  // Only METH_VARARGS | METH_KEYWORDS functions have no vectorcall entry.
  // The interpreter enters the recursion guard before it calls tp_call.
  auto meth = FunctionCast<PyCFunctionWithKeywords>(MethodDef(f)->ml_meth);
  if (IsUnbound(f)) {
    if (PyTuple_GET_SIZE(args) == 0) {
      PyErr_Format(PyExc_TypeError, "unbound method %.200s() needs an argument",
                   MethodDef(f)->ml_name);
      return nullptr;
    }
    PyObject *rest = PyTuple_GetSlice(args, 1, PY_SSIZE_T_MAX);
    if (rest == nullptr) {
      return nullptr;
    }
    PyObject *result = meth(PyTuple_GET_ITEM(args, 0), rest, kwargs);
    Py_DECREF(rest);
    return result;
  }
  return meth(f->base.func.m_self, args, kwargs);
}

// --- descriptor, repr, pickling --------------------------------------------

PyObject *FunctionDescrGet(PyObject *op, PyObject *instance, PyObject *) noexcept {
  if (instance == nullptr) {
    return Py_NewRef(op);
  }
  return PyMethod_New(op, instance);
}

PyObject *FunctionRepr(PyObject *op) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  if (f->qualname == nullptr) {  // only after tp_clear
    return PyUnicode_FromFormat("<ostrelfunction %s at %p>", MethodDef(f)->ml_name, op);
  }
  return PyUnicode_FromFormat("<ostrelfunction %U at %p>", f->qualname, op);
}

// A str result makes pickle store the function as a global found by its
// module and qualified name.
PyObject *FunctionReduce(PyObject *op, PyObject *) noexcept {
  return FieldOrNone(AsNativeFunction(op)->qualname);
}

// --- attributes -----------------------------------------------------------

// Stores `made` (a new reference, not null) in the empty lazy field `*field`
// and returns a new reference to what the field then holds. Making the value
// can run the collector, and through it code that reads the same attribute:
// a value stored meanwhile wins, and `made` is dropped.
PyObject *FillLazyField(PyObject **field, PyObject *made) noexcept {
  if (*field != nullptr) {
    Py_DECREF(made);
  } else {
    *field = made;
  }
  return Py_NewRef(*field);
}

PyObject *FunctionGetDoc(PyObject *op, void *) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  if (f->doc != nullptr) {
    return Py_NewRef(f->doc);
  }
  const char *text = MethodDef(f)->ml_doc;
  if (text == nullptr) {
    Py_RETURN_NONE;
  }
  PyObject *doc = PyUnicode_FromString(text);
  if (doc == nullptr) {
    return nullptr;
  }
  return FillLazyField(&f->doc, doc);
}

int FunctionSetDoc(PyObject *op, PyObject *value, void *) noexcept {
  Py_XSETREF(AsNativeFunction(op)->doc, Py_NewRef(value != nullptr ? value : Py_None));
  return 0;
}

PyObject *FunctionGetName(PyObject *op, void *) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  if (f->name != nullptr) {
    return Py_NewRef(f->name);
  }
  PyObject *name = PyUnicode_InternFromString(MethodDef(f)->ml_name);
  if (name == nullptr) {
    return nullptr;
  }
  return FillLazyField(&f->name, name);
}

int FunctionSetName(PyObject *op, PyObject *value, void *) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  Py_XSETREF(AsNativeFunction(op)->name, Py_NewRef(value));
  return 0;
}

PyObject *FunctionGetQualname(PyObject *op, void *) noexcept {
  return FieldOrNone(AsNativeFunction(op)->qualname);
}

int FunctionSetQualname(PyObject *op, PyObject *value, void *) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  Py_XSETREF(AsNativeFunction(op)->qualname, Py_NewRef(value));
  return 0;
}

PyObject *FunctionGetGlobals(PyObject *op, void *) noexcept {
  return FieldOrNone(AsNativeFunction(op)->globals);
}

PyObject *FunctionGetClosure(PyObject *, void *) noexcept { Py_RETURN_NONE; }

PyObject *FunctionGetCode(PyObject *op, void *) noexcept {
  return FieldOrNone(AsNativeFunction(op)->code);
}

// Fills the defaults and keyword-defaults fields from the defaults getter.
int FillDefaults(NativeFunction *f) noexcept {
  PyObject *pair = f->defaults_getter(reinterpret_cast<PyObject *>(f));
  if (pair == nullptr) {
    return -1;
  }
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
    Py_DECREF(pair);
    PyErr_SetString(PyExc_SystemError, "defaults getter must return a 2-tuple");
    return -1;
  }
  Py_XSETREF(f->defaults, Py_NewRef(PyTuple_GET_ITEM(pair, 0)));
  Py_XSETREF(f->kwdefaults, Py_NewRef(PyTuple_GET_ITEM(pair, 1)));
  Py_DECREF(pair);
  return 0;
}

PyObject *FunctionGetDefaults(PyObject *op, void *) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  if (f->defaults == nullptr) {
    if (f->defaults_getter == nullptr) {
      Py_RETURN_NONE;
    }
    if (FillDefaults(f) < 0) {
      return nullptr;
    }
  }
  return Py_NewRef(f->defaults);
}

int FunctionSetDefaults(PyObject *op, PyObject *value, void *) noexcept {
  if (value == nullptr) {
    value = Py_None;
  } else if (value != Py_None && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  // A filter that turns the warning into an error fails the assignment.
  if (PyErr_WarnEx(PyExc_RuntimeWarning,
                   "changes to ostrelfunction.__defaults__ will not currently affect the "
                   "values used in function calls",
                   1) < 0) {
    return -1;
  }
  Py_XSETREF(AsNativeFunction(op)->defaults, Py_NewRef(value));
  return 0;
}

PyObject *FunctionGetKwdefaults(PyObject *op, void *) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  if (f->kwdefaults == nullptr) {
    if (f->defaults_getter == nullptr) {
      Py_RETURN_NONE;
    }
    if (FillDefaults(f) < 0) {
      return nullptr;
    }
  }
  return Py_NewRef(f->kwdefaults);
}

int FunctionSetKwdefaults(PyObject *op, PyObject *value, void *) noexcept {
  if (value == nullptr) {
    value = Py_None;
  } else if (value != Py_None && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  if (PyErr_WarnEx(PyExc_RuntimeWarning,
                   "changes to ostrelfunction.__kwdefaults__ will not currently affect the "
                   "values used in function calls",
                   1) < 0) {
    return -1;
  }
  Py_XSETREF(AsNativeFunction(op)->kwdefaults, Py_NewRef(value));
  return 0;
}

// Whether this version's functions have __annotate__ (3.14 on): compat.h's
// attribute-table entry for it is empty before.
constexpr PyGetSetDef kAnnotateEntry[] = {
    OSTREL_ANNOTATE_GETSET(nullptr, nullptr){nullptr, nullptr, nullptr, nullptr, nullptr}};
constexpr bool kFunctionsHaveAnnotate = sizeof(kAnnotateEntry) / sizeof(kAnnotateEntry[0]) == 2;

// From 3.14 on a function's annotate function and its annotations go
// together as for the interpreter's functions: the annotate function is an
// assigned one, kept in the function's dict (the type has no field for it),
// else the function's own while kFunctionOwnAnnotate is set, else None. The
// annotations field caches what __annotations__ gives; when it is empty, a
// read computes it from a callable annotate function.

// New reference to the key of an assigned annotate function in the
// function's dict, or null with an exception set. Made per use: the type
// holds no objects of its own, and no process-wide object may serve every
// interpreter.
PyObject *NewAnnotateKey() noexcept { return PyUnicode_InternFromString("__annotate__"); }

// Sets `*assigned` to a new reference to the assigned annotate function
// (None or a callable), or to null when none was assigned. Returns 0, or -1
// with an exception set.
int GetAssignedAnnotate(NativeFunction *f, PyObject **assigned) noexcept {
  *assigned = nullptr;
  if (f->dict == nullptr) {
    return 0;
  }
  OwnedRef key = OwnedRef::Steal(NewAnnotateKey());
  if (!key) {
    return -1;
  }
  PyObject *value = PyDict_GetItemWithError(f->dict, key.get());  // borrowed
  if (value == nullptr) {
    return PyErr_Occurred() ? -1 : 0;
  }
  *assigned = Py_NewRef(value);
  return 0;
}

// Makes an assigned annotate function None, where one was assigned: an
// assignment of the annotations drops the annotate function. Releasing the
// one replaced runs its finaliser, so this comes last. Returns 0, or -1 with
// an exception set.
int DropAssignedAnnotate(NativeFunction *f) noexcept {
  f->flags &= ~kFunctionOwnAnnotate;
  if (f->dict == nullptr) {
    return 0;
  }
  OwnedRef key = OwnedRef::Steal(NewAnnotateKey());
  if (!key) {
    return -1;
  }
  int found = PyDict_Contains(f->dict, key.get());
  if (found <= 0) {
    return found;
  }
  OwnedRef dict = OwnedRef::NewRef(f->dict);  // the release may replace it
  return PyDict_SetItem(dict.get(), key.get(), Py_None);
}

// New reference to what a callable annotate function gives for the format
// VALUE, checked to be a dict, or null with an exception set.
PyObject *CallAnnotate(PyObject *annotate) noexcept {
  OwnedRef format = OwnedRef::Steal(PyLong_FromLong(1));
  if (!format) {
    return nullptr;
  }
  OwnedRef annotations = OwnedRef::Steal(PyObject_CallOneArg(annotate, format.get()));
  if (annotations && !PyDict_Check(annotations.get())) {
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                 Py_TYPE(annotations.get())->tp_name);
    return nullptr;
  }
  return annotations.release();
}

PyObject *FunctionGetAnnotations(PyObject *op, void *) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  if (f->annotations != nullptr) {
    return Py_NewRef(f->annotations);
  }
  if (kFunctionsHaveAnnotate) {
    PyObject *assigned;
    if (GetAssignedAnnotate(f, &assigned) < 0) {
      return nullptr;
    }
    OwnedRef annotate = OwnedRef::Steal(assigned);
    if (annotate && annotate.get() != Py_None) {
      OwnedRef annotations = OwnedRef::Steal(CallAnnotate(annotate.get()));
      if (!annotations) {
        return nullptr;
      }
      // The call may have stored annotations meanwhile: this result wins, as
      // for the interpreter's functions.
      Py_XSETREF(f->annotations, Py_NewRef(annotations.get()));
      return annotations.release();
    }
  }
  PyObject *annotations = PyDict_New();
  if (annotations == nullptr) {
    return nullptr;
  }
  return FillLazyField(&f->annotations, annotations);
}

int FunctionSetAnnotations(PyObject *op, PyObject *value, void *) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  if (value == Py_None) {
    value = nullptr;
  }
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(f->annotations, Py_XNewRef(value));
  return kFunctionsHaveAnnotate ? DropAssignedAnnotate(f) : 0;
}

// The function's own annotate function (3.14 on), bound to the annotations
// that the function was made with (`self`): a new dict of them for each call.
// The one that the compiler makes for postponed annotations answers VALUE
// and VALUE_WITH_FAKE_GLOBALS (every format not greater than 2) and raises
// NotImplementedError for the others, whereupon annotationlib runs its code
// again with fake globals and gets the same strings for FORWARDREF and
// STRING. A built-in has no code to run so: it answers those two as well
// (the values are strings), so that every reading through annotationlib
// agrees, and raises NotImplementedError for any greater format. A format
// that cannot be compared with an int raises what the comparison raises.
PyObject *FunctionAnnotate(PyObject *self, PyObject *format) noexcept {
  OwnedRef last_supported = OwnedRef::Steal(PyLong_FromLong(4));  // STRING
  if (!last_supported) {
    return nullptr;
  }
  int unsupported = PyObject_RichCompareBool(format, last_supported.get(), Py_GT);
  if (unsupported < 0) {
    return nullptr;
  }
  if (unsupported) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }
  return PyDict_Copy(self);
}

PyMethodDef annotate_def = {"__annotate__", FunctionCast<PyCFunction>(FunctionAnnotate), METH_O,
                            nullptr};

// __annotate__ (3.14 on): the assigned annotate function; else, while the
// function has its own, a new built-in that gives copies of the annotations
// it was made with; else None.
[[maybe_unused]] PyObject *FunctionGetAnnotate(PyObject *op, void *) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  PyObject *assigned;
  if (GetAssignedAnnotate(f, &assigned) < 0) {
    return nullptr;
  }
  if (assigned != nullptr) {
    return assigned;
  }
  if ((f->flags & kFunctionOwnAnnotate) && f->annotations != nullptr) {
    return PyCFunction_NewEx(&annotate_def, f->annotations, nullptr);
  }
  Py_RETURN_NONE;
}

// A callable assigned to __annotate__ drops the cached annotations, which the
// next read computes from it; None leaves them.
[[maybe_unused]] int FunctionSetAnnotate(PyObject *op, PyObject *value, void *) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
    return -1;
  }
  if (value != Py_None && !PyCallable_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
    return -1;
  }
  if (value == Py_None && f->dict == nullptr) {
    f->flags &= ~kFunctionOwnAnnotate;  // nothing was assigned: no dict is needed for None
    return 0;
  }
  OwnedRef dict = OwnedRef::Steal(PyObject_GenericGetDict(op, nullptr));
  if (!dict) {
    return -1;
  }
  OwnedRef key = OwnedRef::Steal(NewAnnotateKey());
  if (!key) {
    return -1;
  }
  // Releasing the value replaced runs its finaliser, which may assign again.
  if (PyDict_SetItem(dict.get(), key.get(), value) < 0) {
    return -1;
  }
  f->flags &= ~kFunctionOwnAnnotate;
  if (value != Py_None) {
    Py_CLEAR(f->annotations);
  }
  return 0;
}

PyObject *FunctionGetIsCoroutine(PyObject *op, void *) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  if (f->is_coroutine != nullptr) {
    return Py_NewRef(f->is_coroutine);
  }
  PyObject *value;
  if (!(f->flags & kFunctionCoroutine)) {
    value = Py_NewRef(Py_False);
  } else {
    ModuleState *state = NativeFunctionState(op);
    if (state == nullptr) {
      return nullptr;
    }
    PyObject *fromlist = PyList_New(1);
    if (fromlist == nullptr) {
      return nullptr;
    }
    PyList_SET_ITEM(fromlist, 0, Py_NewRef(Constant(state, ConstantId::kIsCoroutine)));
    PyObject *coroutines = PyImport_ImportModuleLevelObject(
        Constant(state, ConstantId::kAsyncioCoroutines), nullptr, nullptr, fromlist, 0);
    Py_DECREF(fromlist);
    value = nullptr;
    if (coroutines != nullptr) {
      value = PyObject_GetAttr(coroutines, Constant(state, ConstantId::kIsCoroutine));
      Py_DECREF(coroutines);
    }
    if (value == nullptr) {
      PyErr_Clear();
      value = Py_NewRef(Py_True);
    }
  }
  // The import can run arbitrary code, including another read of this
  // attribute: the first value stored wins.
  return FillLazyField(&f->is_coroutine, value);
}

// --- garbage collection -----------------------------------------------------

// Visits the type (instances of a heap type own a reference to it), then
// every owned field in the order of FunctionClear. Names are visited too:
// their setters take str subclasses, which may refer back to the function.
int FunctionTraverse(PyObject *op, visitproc visit, void *arg) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  Py_VISIT(Py_TYPE(op));
  Py_VISIT(f->reserved1);
  Py_VISIT(f->base.func.m_module);
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->doc);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->base.mm_class);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->is_coroutine);
  Py_VISIT(f->reserved2);
  return 0;
}

int FunctionClear(PyObject *op) noexcept {
  NativeFunction *f = AsNativeFunction(op);
  Py_CLEAR(f->reserved1);
  Py_CLEAR(f->base.func.m_module);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->base.mm_class);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  f->flags &= ~kFunctionOwnAnnotate;  // the own annotate function goes with them
  Py_CLEAR(f->is_coroutine);
  Py_CLEAR(f->reserved2);
  return 0;
}

void FunctionDealloc(PyObject *op) noexcept {
  PyTypeObject *type = Py_TYPE(op);
  PyObject_GC_UnTrack(op);
  if (AsNativeFunction(op)->base.func.m_weakreflist != nullptr) {
    PyObject_ClearWeakRefs(op);
  }
  FunctionClear(op);
  PyObject_GC_Del(op);
  // Instances of a heap type hold a reference to it.
  Py_DECREF(type);
}

// --- type tables ------------------------------------------------------------

PyMethodDef function_methods[] = {
    {"__reduce__", FunctionCast<PyCFunction>(FunctionReduce), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(PyCFunctionObject, m_module), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunction, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(PyCFunctionObject, vectorcall), READONLY,
     nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PyCFunctionObject, m_weakreflist), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"func_doc", FunctionGetDoc, FunctionSetDoc, nullptr, nullptr},
    {"__doc__", FunctionGetDoc, FunctionSetDoc, nullptr, nullptr},
    {"func_name", FunctionGetName, FunctionSetName, nullptr, nullptr},
    {"__name__", FunctionGetName, FunctionSetName, nullptr, nullptr},
    {"__qualname__", FunctionGetQualname, FunctionSetQualname, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_globals", FunctionGetGlobals, nullptr, nullptr, nullptr},
    {"__globals__", FunctionGetGlobals, nullptr, nullptr, nullptr},
    {"func_closure", FunctionGetClosure, nullptr, nullptr, nullptr},
    {"__closure__", FunctionGetClosure, nullptr, nullptr, nullptr},
    {"func_code", FunctionGetCode, nullptr, nullptr, nullptr},
    {"__code__", FunctionGetCode, nullptr, nullptr, nullptr},
    {"func_defaults", FunctionGetDefaults, FunctionSetDefaults, nullptr, nullptr},
    {"__defaults__", FunctionGetDefaults, FunctionSetDefaults, nullptr, nullptr},
    {"__kwdefaults__", FunctionGetKwdefaults, FunctionSetKwdefaults, nullptr, nullptr},
    {"__annotations__", FunctionGetAnnotations, FunctionSetAnnotations, nullptr, nullptr},
    {"_is_coroutine", FunctionGetIsCoroutine, nullptr, nullptr, nullptr},
    OSTREL_ANNOTATE_GETSET(FunctionGetAnnotate, FunctionSetAnnotate)  // 3.14 on
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// clang-format off: one slot per line; the formatter would pack them into columns.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, Slot(FunctionDealloc)},
    {Py_tp_repr, Slot(FunctionRepr)},
    {Py_tp_call, Slot(FunctionCall)},
    {Py_tp_traverse, Slot(FunctionTraverse)},
    {Py_tp_clear, Slot(FunctionClear)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, Slot(FunctionDescrGet)},
    {0, nullptr},
};
// clang-format on

// --- the metatype -----------------------------------------------------------

// The interpreter's refusal for a type without tp_new, given by a tp_new.
PyObject *RefuseNew(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyErr_Format(PyExc_TypeError, "cannot create '%.100s' instances", type->tp_name);
  return nullptr;
}

PyObject *MetatypeGetModule(PyObject *, void *) noexcept {
  return PyUnicode_FromString(OSTREL_REGISTRY_MODULE);
}

PyGetSetDef metatype_getset[] = {
    {"__module__", MetatypeGetModule, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot metatype_slots[] = {
    {Py_tp_getset, metatype_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec function_spec = {
    /* .name = */ OSTREL_REGISTRY_MODULE ".ostrel_function_or_method",
    /* .basicsize = */ static_cast<int>(sizeof(NativeFunction)),
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_HAVE_GC |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    /* .slots = */ function_slots,
};

PyType_Spec metatype_spec = {
    /* .name = */ OSTREL_REGISTRY_MODULE "._common_types_metatype",
    /* .basicsize = */ 0,
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    /* .slots = */ metatype_slots,
};

PyObject *NewNativeFunction(ModuleState *state, PyMethodDef *def, int flags, PyObject *qualname,
                            PyObject *module, PyObject *globals, PyObject *code) noexcept {
  NativeFunction *f = PyObject_GC_New(NativeFunction, state->function_type);
  if (f == nullptr) {
    return nullptr;
  }
  f->flags = flags;
  f->base.func.m_weakreflist = nullptr;
  f->base.func.m_ml = def;
  f->base.func.m_self = reinterpret_cast<PyObject *>(f);  // no reference: it is the object itself
  f->reserved1 = Py_NewRef(state->module);
  f->base.func.m_module = Py_XNewRef(module);
  f->dict = nullptr;
  f->name = nullptr;
  f->doc = nullptr;
  f->base.mm_class = nullptr;
  f->qualname = Py_NewRef(qualname);
  f->globals = Py_NewRef(globals);
  f->code = Py_XNewRef(code);
  f->reserved2 = nullptr;
  f->defaults = nullptr;
  f->kwdefaults = nullptr;
  f->defaults_getter = nullptr;
  f->annotations = nullptr;
  f->is_coroutine = nullptr;

  // The vectorcall entry is chosen once, from the call convention.
  switch (def->ml_flags &
          (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD)) {
    case METH_VARARGS | METH_KEYWORDS:
      f->base.func.vectorcall = nullptr;  // calls are served by tp_call
      break;
    case METH_NOARGS:
      f->base.func.vectorcall = VectorcallNoArgs;
      break;
    case METH_O:
      f->base.func.vectorcall = VectorcallO;
      break;
    case METH_FASTCALL | METH_KEYWORDS:
      f->base.func.vectorcall = VectorcallFastCall;
      break;
    case METH_METHOD | METH_FASTCALL | METH_KEYWORDS:
      f->base.func.vectorcall = VectorcallMethodFastCall;
      break;
    default:
      f->base.func.vectorcall = nullptr;
      PyErr_SetString(PyExc_SystemError, "Bad call flags for OstrelFunction");
      Py_DECREF(f);
      return nullptr;
  }
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject *>(f);
}

void RefuseNewInstances(PyTypeObject *metatype) noexcept {
  if (metatype->tp_new == nullptr) {
    metatype->tp_new = RefuseNew;
  }
}

namespace {

// Where these calls count their own depth (compat::kCountFrameDepth), the
// count is per thread: it belongs to no module, and an interpreter run on
// the same thread from inside such a call counts on from it, as the C stack
// that the interpreter measures there does.
thread_local int frame_depth = 0;

}  // namespace

// A loop that comes back here through C code alone (a property whose setter
// is the function, say) ends in RecursionError instead of overflowing the C
// stack. The guard is the one that a Python function's frame passes, where
// the plain module has these functions, and so says what that one says.
bool EnterFunctionCall() noexcept {
  if (Py_EnterRecursiveCall("")) {
    return false;
  }
  if constexpr (compat::kCountFrameDepth) {
    if (frame_depth >= Py_GetRecursionLimit()) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
      Py_LeaveRecursiveCall();
      return false;
    }
    frame_depth++;
  }
  return true;
}

void LeaveFunctionCall() noexcept {
  if constexpr (compat::kCountFrameDepth) {
    frame_depth--;
  }
  Py_LeaveRecursiveCall();
}

void SetOwnAnnotations(PyObject *function, PyObject *annotations) noexcept {
  NativeFunction *f = AsNativeFunction(function);
  Py_XSETREF(f->annotations, annotations);
  if (PyDict_GET_SIZE(annotations) != 0) {
    f->flags |= kFunctionOwnAnnotate;
  }
}

void SetDefiningClass(PyObject *function, PyObject *cls) noexcept {
  Py_XSETREF(AsNativeFunction(function)->base.mm_class,
             reinterpret_cast<PyTypeObject *>(Py_NewRef(cls)));
}

}  // namespace ostrel
