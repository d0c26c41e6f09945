// _ostrel_probe: a test-only extension that links its own copy of the
// runtime library and exposes its operations to pytest, one thin wrapper
// each. It has a ModuleState of its own (globals: its own dict, or one the
// test sets) and shares the registry module with every other module built
// with the runtime. Never installed.
#include <cstdint>
#include <cstring>

#include "calls.h"
#include "class_builder.h"
#include "constants.h"
#include "imports.h"
#include "lookups.h"
#include "module_state.h"
#include "native_function.h"
#include "owned_ref.h"
#include "shared_types.h"
#include "traceback.h"
#include "type_tests.h"
#include "version.h"

namespace {

using ostrel::module_state;
using ostrel::OwnedRef;

template <typename From>
PyCFunction Method(From *function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// --- entry functions of native functions made by make_function ------------
// Each reports what it received, so that tests can see the call convention.

PyObject *ReportNoArgs(PyObject *self, PyObject *) { return PyTuple_Pack(1, self); }

PyObject *ReportO(PyObject *self, PyObject *arg) { return PyTuple_Pack(2, self, arg); }

PyObject *ArgsTuple(PyObject *const *args, Py_ssize_t nargs) {
  PyObject *tuple = PyTuple_New(nargs);
  if (tuple == nullptr) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; i++) {
    PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
  }
  return tuple;
}

// (self, positional args, keyword values, kwnames or None)
PyObject *ReportFastCall(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  OwnedRef positional = OwnedRef::Steal(ArgsTuple(args, nargs));
  OwnedRef keywords = OwnedRef::Steal(ArgsTuple(args + nargs, nkw));
  if (!positional || !keywords) {
    return nullptr;
  }
  return PyTuple_Pack(4, self, positional.get(), keywords.get(),
                      kwnames != nullptr ? kwnames : Py_None);
}

// (self, defining class or None, positional args, keyword values, kwnames or None)
PyObject *ReportMethod(PyObject *self, PyTypeObject *cls, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) {
  OwnedRef report = OwnedRef::Steal(ReportFastCall(self, args, nargs, kwnames));
  if (!report) {
    return nullptr;
  }
  PyObject *defining = cls != nullptr ? reinterpret_cast<PyObject *>(cls) : Py_None;
  return PyTuple_Pack(5, PyTuple_GET_ITEM(report.get(), 0), defining,
                      PyTuple_GET_ITEM(report.get(), 1), PyTuple_GET_ITEM(report.get(), 2),
                      PyTuple_GET_ITEM(report.get(), 3));
}

// (self, args, kwargs or None)
PyObject *ReportVarargs(PyObject *self, PyObject *args, PyObject *kwargs) {
  return PyTuple_Pack(3, self, args, kwargs != nullptr ? kwargs : Py_None);
}

// A method needing the class cell: fails like super() when it is empty.
PyObject *NeedsClassCell(PyObject *, PyTypeObject *cls, PyObject *const *, Py_ssize_t,
                         PyObject *) {
  if (cls == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
    return nullptr;
  }
  return Py_NewRef(reinterpret_cast<PyObject *>(cls));
}

struct FunctionKind {
  const char *kind;
  PyMethodDef def;
  PyMethodDef documented;
};

FunctionKind function_kinds[] = {
    {"noargs", {"noargs", ReportNoArgs, METH_NOARGS, nullptr},
     {"noargs", ReportNoArgs, METH_NOARGS, "noargs doc"}},
    {"o", {"o", ReportO, METH_O, nullptr}, {"o", ReportO, METH_O, "o doc"}},
    {"fastcall", {"fastcall", Method(ReportFastCall), METH_FASTCALL | METH_KEYWORDS, nullptr},
     {"fastcall", Method(ReportFastCall), METH_FASTCALL | METH_KEYWORDS, "fastcall doc"}},
    {"method",
     {"method", Method(ReportMethod), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
     {"method", Method(ReportMethod), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, "method doc"}},
    {"varargs", {"varargs", Method(ReportVarargs), METH_VARARGS | METH_KEYWORDS, nullptr},
     {"varargs", Method(ReportVarargs), METH_VARARGS | METH_KEYWORDS, "varargs doc"}},
    {"cell", {"cell", Method(NeedsClassCell), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
     {"cell", Method(NeedsClassCell), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, "cell doc"}},
    // Call conventions without a vectorcall entry of their own.
    {"varargs_only", {"varargs_only", Method(ReportVarargs), METH_VARARGS, nullptr},
     {"varargs_only", Method(ReportVarargs), METH_VARARGS, nullptr}},
    {"fastcall_only", {"fastcall_only", Method(ReportFastCall), METH_FASTCALL, nullptr},
     {"fastcall_only", Method(ReportFastCall), METH_FASTCALL, nullptr}},
};

// The Python callable behind the defaults getter of functions made with
// with_getter=True: called with the function, it returns the pair.
PyObject *defaults_source = nullptr;

PyObject *CallDefaultsSource(PyObject *function) {
  if (defaults_source == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "no defaults source set");
    return nullptr;
  }
  return PyObject_CallOneArg(defaults_source, function);
}

PyObject *MakeFunction(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"kind",    "flags", "qualname",    "module", "globals",
                                   "code",    "doc",   "with_getter", nullptr};
  const char *kind;
  int flags = 0;
  PyObject *qualname = nullptr;
  PyObject *module = nullptr;
  PyObject *globals = nullptr;
  PyObject *code = nullptr;
  int doc = 0;
  int with_getter = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|iUOO!Opp", const_cast<char **>(keywords),
                                   &kind, &flags, &qualname, &module, &PyDict_Type, &globals,
                                   &code, &doc, &with_getter)) {
    return nullptr;
  }
  for (FunctionKind &entry : function_kinds) {
    if (std::strcmp(entry.kind, kind) != 0) {
      continue;
    }
    OwnedRef name = OwnedRef::NewRef(qualname);
    if (!name) {
      name = OwnedRef::Steal(PyUnicode_FromString(kind));
      if (!name) {
        return nullptr;
      }
    }
    PyObject *function = ostrel::NewNativeFunction(
        doc ? &entry.documented : &entry.def, flags, name.get(),
        module == Py_None ? nullptr : module,
        globals != nullptr ? globals : module_state.module_dict, code == Py_None ? nullptr : code);
    if (function != nullptr && with_getter) {
      ostrel::AsNativeFunction(function)->defaults_getter = CallDefaultsSource;
    }
    return function;
  }
  PyErr_Format(PyExc_ValueError, "unknown function kind %s", kind);
  return nullptr;
}

PyObject *SetDefaultsSource(PyObject *, PyObject *source) {
  Py_XSETREF(defaults_source, source == Py_None ? nullptr : Py_NewRef(source));
  Py_RETURN_NONE;
}

bool CheckFunction(PyObject *object) {
  if (!Py_IS_TYPE(object, module_state.function_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a native function");
    return false;
  }
  return true;
}

PyObject *ClearFunction(PyObject *, PyObject *function) {
  if (!CheckFunction(function)) {
    return nullptr;
  }
  Py_TYPE(function)->tp_clear(function);
  Py_RETURN_NONE;
}

PyObject *DefiningClass(PyObject *, PyObject *function) {
  if (!CheckFunction(function)) {
    return nullptr;
  }
  PyTypeObject *cls = ostrel::AsNativeFunction(function)->base.mm_class;
  return Py_NewRef(cls != nullptr ? reinterpret_cast<PyObject *>(cls) : Py_None);
}

PyObject *FunctionFlags(PyObject *, PyObject *function) {
  if (!CheckFunction(function)) {
    return nullptr;
  }
  return PyLong_FromLong(ostrel::AsNativeFunction(function)->flags);
}

PyObject *HasVectorcall(PyObject *, PyObject *function) {
  if (!CheckFunction(function)) {
    return nullptr;
  }
  return PyBool_FromLong(ostrel::AsNativeFunction(function)->base.func.vectorcall != nullptr);
}

// tp_call(function, args, kwargs), bypassing the interpreter's vectorcall.
PyObject *TpCall(PyObject *, PyObject *args) {
  PyObject *callable;
  PyObject *call_args;
  PyObject *kwargs = Py_None;
  if (!PyArg_ParseTuple(args, "OO!|O", &callable, &PyTuple_Type, &call_args, &kwargs)) {
    return nullptr;
  }
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (call == nullptr) {
    PyErr_SetString(PyExc_TypeError, "no tp_call");
    return nullptr;
  }
  return call(callable, call_args, kwargs == Py_None ? nullptr : kwargs);
}

// Copies the items of a tuple into an array with one spare slot in front.
class ArgVector {
 public:
  explicit ArgVector(PyObject *tuple) {
    count_ = PyTuple_GET_SIZE(tuple);
    storage_ = static_cast<PyObject **>(
        PyMem_Malloc(static_cast<size_t>(count_ + 1) * sizeof(PyObject *)));
    if (storage_ != nullptr) {
      storage_[0] = nullptr;
      for (Py_ssize_t i = 0; i < count_; i++) {
        storage_[i + 1] = PyTuple_GET_ITEM(tuple, i);
      }
    } else {
      PyErr_NoMemory();
    }
  }
  ~ArgVector() { PyMem_Free(storage_); }
  ArgVector(const ArgVector &) = delete;
  ArgVector &operator=(const ArgVector &) = delete;
  bool ok() const { return storage_ != nullptr; }
  PyObject *const *args() const { return storage_ + 1; }
  Py_ssize_t count() const { return count_; }

 private:
  PyObject **storage_ = nullptr;
  Py_ssize_t count_ = 0;
};

// vectorcall(callable, values, kwnames=None, offset=True): values holds the
// positional arguments followed by the keyword values.
PyObject *Vectorcall(PyObject *, PyObject *args) {
  PyObject *callable;
  PyObject *values;
  PyObject *kwnames = Py_None;
  int offset = 1;
  if (!PyArg_ParseTuple(args, "OO!|Op", &callable, &PyTuple_Type, &values, &kwnames, &offset)) {
    return nullptr;
  }
  if (kwnames != Py_None && !PyTuple_Check(kwnames)) {
    PyErr_SetString(PyExc_TypeError, "kwnames must be a tuple or None");
    return nullptr;
  }
  Py_ssize_t nkw = kwnames == Py_None ? 0 : PyTuple_GET_SIZE(kwnames);
  ArgVector vector(values);
  if (!vector.ok()) {
    return nullptr;
  }
  if (nkw > vector.count()) {
    PyErr_SetString(PyExc_ValueError, "more keyword names than values");
    return nullptr;
  }
  size_t nargsf = static_cast<size_t>(vector.count() - nkw);
  if (offset) {
    nargsf |= PY_VECTORCALL_ARGUMENTS_OFFSET;
  }
  return PyObject_Vectorcall(callable, vector.args(), nargsf,
                             kwnames == Py_None ? nullptr : kwnames);
}

// --- calls, lookups, imports -------------------------------------------------

PyObject *CallObject(PyObject *, PyObject *args) {
  PyObject *callable;
  PyObject *call_args;
  PyObject *kwargs = Py_None;
  if (!PyArg_ParseTuple(args, "OO!|O", &callable, &PyTuple_Type, &call_args, &kwargs)) {
    return nullptr;
  }
  ArgVector vector(call_args);
  if (!vector.ok()) {
    return nullptr;
  }
  return ostrel::CallObject(callable, vector.args(),
                            static_cast<size_t>(vector.count()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                            kwargs == Py_None ? nullptr : kwargs);
}

PyObject *CallMethodDefDirect(PyObject *, PyObject *args) {
  PyObject *function;
  PyObject *arg = nullptr;
  if (!PyArg_ParseTuple(args, "O|O", &function, &arg)) {
    return nullptr;
  }
  if (!PyCFunction_Check(function) && !Py_IS_TYPE(function, module_state.function_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a builtin or native function");
    return nullptr;
  }
  return ostrel::CallMethodDefDirect(function, arg);
}

// A METH_O builtin whose entry returns null without setting an exception.
PyObject *NullWithoutError(PyObject *, PyObject *) { return nullptr; }

// (True, value) when found, (False, None) when missing; raises otherwise.
PyObject *GetAttrNoError(PyObject *, PyObject *args) {
  PyObject *object;
  PyObject *name;
  if (!PyArg_ParseTuple(args, "OU", &object, &name)) {
    return nullptr;
  }
  OwnedRef value = OwnedRef::Steal(ostrel::GetAttrNoError(object, name));
  if (!value) {
    if (PyErr_Occurred()) {
      return nullptr;
    }
    return Py_BuildValue("(OO)", Py_False, Py_None);
  }
  return Py_BuildValue("(OO)", Py_True, value.get());
}

PyObject *TypeIsSubtype(PyObject *, PyObject *args) {
  PyObject *a;
  PyObject *b;
  if (!PyArg_ParseTuple(args, "O!O!", &PyType_Type, &a, &PyType_Type, &b)) {
    return nullptr;
  }
  return PyBool_FromLong(ostrel::TypeIsSubtype(reinterpret_cast<PyTypeObject *>(a),
                                               reinterpret_cast<PyTypeObject *>(b)));
}

PyObject *TypeIsSubtypeOfEither(PyObject *, PyObject *args) {
  PyObject *t;
  PyObject *first;
  PyObject *second;
  if (!PyArg_ParseTuple(args, "O!O!O!", &PyType_Type, &t, &PyType_Type, &first, &PyType_Type,
                        &second)) {
    return nullptr;
  }
  return PyBool_FromLong(ostrel::TypeIsSubtypeOfEither(reinterpret_cast<PyTypeObject *>(t),
                                                       reinterpret_cast<PyTypeObject *>(first),
                                                       reinterpret_cast<PyTypeObject *>(second)));
}

PyObject *ExceptionTypeMatches(PyObject *, PyObject *args) {
  PyObject *err;
  PyObject *target;
  if (!PyArg_ParseTuple(args, "OO", &err, &target)) {
    return nullptr;
  }
  return PyBool_FromLong(ostrel::ExceptionTypeMatches(err, target));
}

PyObject *GetBuiltinName(PyObject *, PyObject *name) {
  if (!PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "name must be a str");
    return nullptr;
  }
  return ostrel::GetBuiltinName(name);
}

PyObject *GetModuleGlobal(PyObject *, PyObject *name) {
  if (!PyUnicode_CheckExact(name)) {
    PyErr_SetString(PyExc_TypeError, "name must be an exact str");
    return nullptr;
  }
  return ostrel::GetModuleGlobal(name, &module_state.global_cache);
}

// (version tag, value or None) of the probe's one lookup site.
PyObject *GlobalCache(PyObject *, PyObject *) {
  PyObject *value = module_state.global_cache.value;
  return Py_BuildValue("(KO)", static_cast<unsigned long long>(module_state.global_cache.version_tag),
                       value != nullptr ? value : Py_None);
}

// Sets the lookup site's cache; the test keeps `value` alive.
PyObject *SetGlobalCache(PyObject *, PyObject *args) {
  unsigned long long tag;
  PyObject *value;
  if (!PyArg_ParseTuple(args, "KO", &tag, &value)) {
    return nullptr;
  }
  module_state.global_cache.version_tag = tag;
  module_state.global_cache.value = value == Py_None ? nullptr : value;
  Py_RETURN_NONE;
}

PyObject *DictVersion(PyObject *, PyObject *dict) {
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(reinterpret_cast<PyDictObject *>(dict)->ma_version_tag);
}

PyObject *SetGlobals(PyObject *, PyObject *dict) {
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict");
    return nullptr;
  }
  Py_XSETREF(module_state.module_dict, Py_NewRef(dict));
  module_state.global_cache = {0, nullptr};
  Py_RETURN_NONE;
}

PyObject *ImportModuleForFrom(PyObject *, PyObject *args) {
  PyObject *name;
  PyObject *fromlist;
  if (!PyArg_ParseTuple(args, "UO!", &name, &PyTuple_Type, &fromlist)) {
    return nullptr;
  }
  return ostrel::ImportModuleForFrom(name, reinterpret_cast<PyTupleObject *>(fromlist)->ob_item,
                                     PyTuple_GET_SIZE(fromlist));
}

PyObject *ImportFromName(PyObject *, PyObject *args) {
  PyObject *module;
  PyObject *name;
  if (!PyArg_ParseTuple(args, "OU", &module, &name)) {
    return nullptr;
  }
  return ostrel::ImportFromName(module, name);
}

PyObject *FromImport(PyObject *, PyObject *args) {
  PyObject *module_name;
  PyObject *name;
  if (!PyArg_ParseTuple(args, "UU", &module_name, &name)) {
    return nullptr;
  }
  if (ostrel::FromImport(module_name, name) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// --- class construction --------------------------------------------------------

PyObject *ResolveBases(PyObject *, PyObject *bases) {
  if (!PyTuple_Check(bases)) {
    PyErr_SetString(PyExc_TypeError, "expected a tuple");
    return nullptr;
  }
  return ostrel::ResolveBases(bases);
}

PyObject *CalculateMetaclass(PyObject *, PyObject *bases) {
  if (!PyTuple_Check(bases)) {
    PyErr_SetString(PyExc_TypeError, "expected a tuple");
    return nullptr;
  }
  return ostrel::CalculateMetaclass(bases);
}

PyObject *PrepareNamespace(PyObject *, PyObject *args) {
  PyObject *metaclass;
  PyObject *bases;
  PyObject *name;
  PyObject *qualname;
  PyObject *module_name;
  PyObject *doc;
  if (!PyArg_ParseTuple(args, "OO!UUUO", &metaclass, &PyTuple_Type, &bases, &name, &qualname,
                        &module_name, &doc)) {
    return nullptr;
  }
  return ostrel::PrepareNamespace(metaclass == Py_None ? nullptr : metaclass, bases, name,
                                  qualname, module_name, doc == Py_None ? nullptr : doc);
}

PyObject *StoreOrigBases(PyObject *, PyObject *args) {
  PyObject *ns;
  PyObject *bases;
  PyObject *resolved;
  if (!PyArg_ParseTuple(args, "OOO", &ns, &bases, &resolved)) {
    return nullptr;
  }
  if (ostrel::StoreOrigBases(ns, bases, resolved) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *SetNamespaceItem(PyObject *, PyObject *args) {
  PyObject *ns;
  PyObject *key;
  PyObject *value;
  if (!PyArg_ParseTuple(args, "OUO", &ns, &key, &value)) {
    return nullptr;
  }
  if (ostrel::SetNamespaceItem(ns, key, value) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *CreateClass(PyObject *, PyObject *args) {
  PyObject *metaclass;
  PyObject *name;
  PyObject *bases;
  PyObject *ns;
  if (!PyArg_ParseTuple(args, "OUO!O", &metaclass, &name, &PyTuple_Type, &bases, &ns)) {
    return nullptr;
  }
  return ostrel::CreateClass(metaclass, name, bases, ns);
}

PyObject *FillClassCells(PyObject *, PyObject *args) {
  PyObject *cells;
  PyObject *cls;
  if (!PyArg_ParseTuple(args, "O!O", &PyList_Type, &cells, &cls)) {
    return nullptr;
  }
  Py_ssize_t count = PyList_GET_SIZE(cells);
  for (Py_ssize_t i = 0; i < count; i++) {
    if (!CheckFunction(PyList_GET_ITEM(cells, i))) {
      return nullptr;
    }
  }
  ostrel::FillClassCells(cells, cls);
  Py_RETURN_NONE;
}

// --- constants, version, traceback entries -------------------------------------

PyObject *Constants(PyObject *, PyObject *) {
  PyObject *list = PyList_New(ostrel::kConstantCount);
  if (list == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < ostrel::kConstantCount; i++) {
    PyList_SET_ITEM(list, i, Py_NewRef(module_state.constants[i]));
  }
  return list;
}

PyObject *RebuildConstants(PyObject *, PyObject *) {
  if (ostrel::BuildConstantTable(module_state) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// True when a str or bytes object carries its hash.
PyObject *HashIsCached(PyObject *, PyObject *object) {
  if (PyUnicode_Check(object)) {
    return PyBool_FromLong(reinterpret_cast<PyASCIIObject *>(object)->hash != -1);
  }
  if (PyBytes_Check(object)) {
    return PyBool_FromLong(reinterpret_cast<PyBytesObject *>(object)->ob_shash != -1);
  }
  PyErr_SetString(PyExc_TypeError, "expected str or bytes");
  return nullptr;
}

PyObject *PackVersion(PyObject *, PyObject *args) {
  const char *text;
  if (!PyArg_ParseTuple(args, "s", &text)) {
    return nullptr;
  }
  return PyLong_FromUnsignedLong(ostrel::PackRuntimeVersion(text));
}

PyObject *CheckVersion(PyObject *, PyObject *args) {
  unsigned long packed;
  const char *module_name = "quenalric.errors.types";
  if (!PyArg_ParseTuple(args, "k|s", &packed, &module_name)) {
    return nullptr;
  }
  if (ostrel::CheckRuntimeVersion(static_cast<uint32_t>(packed), module_name) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *CacheFind(PyObject *, PyObject *args) {
  int line;
  if (!PyArg_ParseTuple(args, "i", &line)) {
    return nullptr;
  }
  PyCodeObject *code = module_state.code_cache.Find(line);
  return code != nullptr ? reinterpret_cast<PyObject *>(code) : Py_NewRef(Py_None);
}

PyObject *CacheInsert(PyObject *, PyObject *args) {
  int line;
  PyObject *code;
  if (!PyArg_ParseTuple(args, "iO!", &line, &PyCode_Type, &code)) {
    return nullptr;
  }
  module_state.code_cache.Insert(line, reinterpret_cast<PyCodeObject *>(code));
  Py_RETURN_NONE;
}

PyObject *CachePosition(PyObject *, PyObject *args) {
  int line;
  if (!PyArg_ParseTuple(args, "i", &line)) {
    return nullptr;
  }
  if (module_state.code_cache.count == 0) {
    PyErr_SetString(PyExc_ValueError, "the cache is empty");
    return nullptr;
  }
  return PyLong_FromLong(module_state.code_cache.Position(line));
}

// (capacity, [(line, code), ...]) of the probe's cache.
PyObject *CacheEntries(PyObject *, PyObject *) {
  const ostrel::CodeObjectCache &cache = module_state.code_cache;
  OwnedRef entries = OwnedRef::Steal(PyList_New(cache.count));
  if (!entries) {
    return nullptr;
  }
  for (int32_t i = 0; i < cache.count; i++) {
    PyObject *item = Py_BuildValue("(iO)", cache.entries[i].line, cache.entries[i].code);
    if (item == nullptr) {
      return nullptr;
    }
    PyList_SET_ITEM(entries.get(), i, item);
  }
  return Py_BuildValue("(iO)", cache.capacity, entries.get());
}

// Raises `exception` with one traceback entry (display name, line).
PyObject *RaiseWithEntry(PyObject *, PyObject *args) {
  PyObject *exception;
  const char *display_name;
  int line;
  const char *file_name = "src/quenalric/errors/types.py";
  if (!PyArg_ParseTuple(args, "Osi|s", &exception, &display_name, &line, &file_name)) {
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
  ostrel::AddTracebackEntry(display_name, line, file_name);
  return nullptr;
}

PyObject *FunctionType(PyObject *, PyObject *) {
  return Py_NewRef(reinterpret_cast<PyObject *>(module_state.function_type));
}

PyObject *Metatype(PyObject *, PyObject *) {
  return Py_NewRef(reinterpret_cast<PyObject *>(module_state.metatype));
}

// Runs the registry for a spec of another basic size under the function
// type's short name, as a module built with a changed layout would.
PyObject *RegisterWrongSize(PyObject *, PyObject *) {
  PyType_Spec spec = ostrel::function_spec;
  spec.basicsize += static_cast<int>(sizeof(PyObject *));
  return reinterpret_cast<PyObject *>(ostrel::SharedTypeRegistry(module_state.metatype, &spec, nullptr));
}

PyMethodDef probe_methods[] = {
    {"make_function", Method(MakeFunction), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"set_defaults_source", SetDefaultsSource, METH_O, nullptr},
    {"clear_function", ClearFunction, METH_O, nullptr},
    {"defining_class", DefiningClass, METH_O, nullptr},
    {"function_flags", FunctionFlags, METH_O, nullptr},
    {"has_vectorcall", HasVectorcall, METH_O, nullptr},
    {"tp_call", TpCall, METH_VARARGS, nullptr},
    {"vectorcall", Vectorcall, METH_VARARGS, nullptr},
    {"call_object", CallObject, METH_VARARGS, nullptr},
    {"call_method_def_direct", CallMethodDefDirect, METH_VARARGS, nullptr},
    {"null_without_error", NullWithoutError, METH_O, nullptr},
    {"get_attr_no_error", GetAttrNoError, METH_VARARGS, nullptr},
    {"type_is_subtype", TypeIsSubtype, METH_VARARGS, nullptr},
    {"type_is_subtype_of_either", TypeIsSubtypeOfEither, METH_VARARGS, nullptr},
    {"exception_type_matches", ExceptionTypeMatches, METH_VARARGS, nullptr},
    {"get_builtin_name", GetBuiltinName, METH_O, nullptr},
    {"get_module_global", GetModuleGlobal, METH_O, nullptr},
    {"global_cache", GlobalCache, METH_NOARGS, nullptr},
    {"set_global_cache", SetGlobalCache, METH_VARARGS, nullptr},
    {"dict_version", DictVersion, METH_O, nullptr},
    {"set_globals", SetGlobals, METH_O, nullptr},
    {"import_module_for_from", ImportModuleForFrom, METH_VARARGS, nullptr},
    {"import_from_name", ImportFromName, METH_VARARGS, nullptr},
    {"from_import", FromImport, METH_VARARGS, nullptr},
    {"resolve_bases", ResolveBases, METH_O, nullptr},
    {"calculate_metaclass", CalculateMetaclass, METH_O, nullptr},
    {"prepare_namespace", PrepareNamespace, METH_VARARGS, nullptr},
    {"store_orig_bases", StoreOrigBases, METH_VARARGS, nullptr},
    {"set_namespace_item", SetNamespaceItem, METH_VARARGS, nullptr},
    {"create_class", CreateClass, METH_VARARGS, nullptr},
    {"fill_class_cells", FillClassCells, METH_VARARGS, nullptr},
    {"constants", Constants, METH_NOARGS, nullptr},
    {"rebuild_constants", RebuildConstants, METH_NOARGS, nullptr},
    {"hash_is_cached", HashIsCached, METH_O, nullptr},
    {"pack_version", PackVersion, METH_VARARGS, nullptr},
    {"check_version", CheckVersion, METH_VARARGS, nullptr},
    {"cache_find", CacheFind, METH_VARARGS, nullptr},
    {"cache_insert", CacheInsert, METH_VARARGS, nullptr},
    {"cache_position", CachePosition, METH_VARARGS, nullptr},
    {"cache_entries", CacheEntries, METH_NOARGS, nullptr},
    {"raise_with_entry", RaiseWithEntry, METH_VARARGS, nullptr},
    {"function_type", FunctionType, METH_NOARGS, nullptr},
    {"metatype", Metatype, METH_NOARGS, nullptr},
    {"register_wrong_size", RegisterWrongSize, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the probe's ModuleState the way the module's exec step does.
int ProbeExec(PyObject *module) {
  module_state.module = Py_NewRef(module);
  module_state.module_dict = Py_NewRef(PyModule_GetDict(module));
  PyObject *builtins = PyImport_AddModule("builtins");
  if (builtins == nullptr) {
    return -1;
  }
  module_state.builtins = Py_NewRef(builtins);
  module_state.empty_tuple = PyTuple_New(0);
  module_state.empty_bytes = PyBytes_FromStringAndSize("", 0);
  module_state.empty_str = PyUnicode_FromStringAndSize("", 0);
  if (module_state.empty_tuple == nullptr || module_state.empty_bytes == nullptr ||
      module_state.empty_str == nullptr || ostrel::BuildConstantTable(module_state) < 0) {
    return -1;
  }
  OwnedRef bases = OwnedRef::Steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyType_Type)));
  if (!bases) {
    return -1;
  }
  module_state.metatype = ostrel::SharedTypeRegistry(nullptr, &ostrel::metatype_spec, bases.get());
  if (module_state.metatype == nullptr) {
    return -1;
  }
  module_state.function_type =
      ostrel::SharedTypeRegistry(module_state.metatype, &ostrel::function_spec, nullptr);
  if (module_state.function_type == nullptr) {
    return -1;
  }
  module_state.super = ostrel::GetBuiltinName(ostrel::Constant(ostrel::ConstantId::kSuper));
  return module_state.super != nullptr ? 0 : -1;
}

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(ProbeExec)},
    {0, nullptr},
};

PyModuleDef probe_def = {
    PyModuleDef_HEAD_INIT, "_ostrel_probe", "Test-only access to the runtime library.", 0,
    probe_methods, probe_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__ostrel_probe(void) { return PyModuleDef_Init(&probe_def); }
