// Probe wrappers: calls, lookups, imports and the type tests.
#include "calls.h"
#include "imports.h"
#include "lookups.h"
#include "native_function.h"
#include "probe.h"
#include "type_tests.h"

namespace probe {
namespace {

using ostrel::OwnedRef;

// --- calls, lookups, imports -------------------------------------------------

PyObject *CallObject(PyObject *module, PyObject *args) {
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
  return ostrel::CallObject(State(module), callable, vector.args(),
                            static_cast<size_t>(vector.count()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                            kwargs == Py_None ? nullptr : kwargs);
}

PyObject *CallMethodDefDirect(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  PyObject *function;
  PyObject *arg = nullptr;
  if (!PyArg_ParseTuple(args, "O|O", &function, &arg)) {
    return nullptr;
  }
  if (!PyCFunction_Check(function) && !Py_IS_TYPE(function, state->function_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a builtin or native function");
    return nullptr;
  }
  return ostrel::CallMethodDefDirect(function, arg);
}

// A METH_O builtin whose entry returns null without setting an exception
// (also registered as METH_NOARGS).
PyObject *NullWithoutError(PyObject *, PyObject *) { return nullptr; }

// METH_O: CallObject(state, f, (f,)), so that call_with_self(call_with_self)
// recurses through CallMethodDefDirect and nothing else.
PyObject *CallWithSelf(PyObject *module, PyObject *arg) {
  ostrel::ModuleState *state = State(module);
  PyObject *vector[2] = {nullptr, arg};
  return ostrel::CallObject(state, arg, vector + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// (self or None, arg), for builtins made by static_builtin_o.
PyObject *ReportSelfAndArg(PyObject *self, PyObject *arg) {
  // CPython passes a null self to a METH_STATIC builtin, and PyTuple_Pack cannot take null, so
  // None stands in for it. A caller that wrongly passes m_self shows up as (bound, arg) instead of
  // (None, arg).
  return PyTuple_Pack(2, self != nullptr ? self : Py_None, arg);
}

// Function objects keep a pointer to their PyMethodDef and do not copy it, so this has to have
// static storage.
PyMethodDef static_o_def = {"static_o", ReportSelfAndArg, METH_O | METH_STATIC, nullptr};

// A METH_O | METH_STATIC builtin function whose m_self is `bound`.
PyObject *StaticBuiltinO(PyObject *, PyObject *bound) {
  return PyCFunction_New(&static_o_def, bound);
}

// Instances of a type with tp_call and no vectorcall entry. A reentrant one
// calls itself again through CallObject with no arguments, so the recursion
// passes through CallObject's tp_call path alone; the other returns null
// without setting an exception.
struct TpCallOnly {
  // The object header comes first, which is what makes the casts between PyObject and TpCallOnly
  // valid.
  PyObject_HEAD
  int reenter;
};

PyObject *TpCallOnlyCall(PyObject *self, PyObject *, PyObject *kwargs) {
  auto *state = static_cast<ostrel::ModuleState *>(PyType_GetModuleState(Py_TYPE(self)));
  if (reinterpret_cast<TpCallOnly *>(self)->reenter) {
    return ostrel::CallObject(state, self, nullptr, 0, kwargs);
  }
  return nullptr;
}

// Only tp_call is given, so the type has no vectorcall offset and a caller must go through the
// slot.
PyType_Slot tp_call_only_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(TpCallOnlyCall)},
    {0, nullptr},
};

PyType_Spec tp_call_only_spec = {
    /* .name = */ "_ostrel_probe.TpCallOnly",
    /* .basicsize = */ sizeof(TpCallOnly),
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DEFAULT,
    /* .slots = */ tp_call_only_slots,
};

PyObject *tp_call_only_type = nullptr;  // made on first use, tied to the probe, kept

PyObject *MakeTpCallOnly(PyObject *module, PyObject *reenter) {
  int flag = PyObject_IsTrue(reenter);
  if (flag < 0) {
    return nullptr;
  }
  if (tp_call_only_type == nullptr) {
    tp_call_only_type = PyType_FromModuleAndSpec(module, &tp_call_only_spec, nullptr);
    if (tp_call_only_type == nullptr) {
      return nullptr;
    }
  }
  PyObject *instance = PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(tp_call_only_type), 0);
  if (instance != nullptr) {
    reinterpret_cast<TpCallOnly *>(instance)->reenter = flag;
  }
  return instance;
}

// (True, value) when found, (False, None) when missing; raises otherwise.
PyObject *GetAttrNoError(PyObject *, PyObject *args) {
  PyObject *object;
  PyObject *name;
  if (!PyArg_ParseTuple(args, "OU", &object, &name)) {
    return nullptr;
  }
  // A null result has two meanings here, missing or failed, and only the pending exception tells
  // them apart. That is why PyErr_Occurred is asked before (False, None) is built.
  OwnedRef value = OwnedRef::Steal(ostrel::GetAttrNoError(object, name));
  if (!value) {
    if (PyErr_Occurred()) {
      return nullptr;
    }
    return Py_BuildValue("(OO)", Py_False, Py_None);
  }
  // The "O" format takes its own reference, so the one held by the OwnedRef can be dropped on
  // return.
  return Py_BuildValue("(OO)", Py_True, value.get());
}

PyObject *TypeIsSubtype(PyObject *, PyObject *args) {
  PyObject *a;
  PyObject *b;
  // The O! checks guarantee type objects, without which the casts below would be invalid.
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
  // Neither argument is checked here, so tests can pass targets of any kind, tuples included.
  return PyBool_FromLong(ostrel::ExceptionTypeMatches(err, target));
}

PyObject *GetBuiltinName(PyObject *module, PyObject *name) {
  ostrel::ModuleState *state = State(module);
  if (!PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "name must be a str");
    return nullptr;
  }
  return ostrel::GetBuiltinName(state, name);
}

PyObject *GetModuleGlobal(PyObject *module, PyObject *name) {
  ostrel::ModuleState *state = State(module);
  if (!PyUnicode_CheckExact(name)) {
    PyErr_SetString(PyExc_TypeError, "name must be an exact str");
    return nullptr;
  }
  return ostrel::GetModuleGlobal(state, name, &state->global_cache);
}

// (version tag, value or None) of the probe's one lookup site.
PyObject *GlobalCache(PyObject *module, PyObject *) {
  ostrel::ModuleState *state = State(module);
  PyObject *value = state->global_cache.value;
  return Py_BuildValue("(KO)", static_cast<unsigned long long>(state->global_cache.version_tag),
                       value != nullptr ? value : Py_None);
}

// Sets the lookup site's cache; the test keeps `value` alive.
PyObject *SetGlobalCache(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  unsigned long long tag;
  PyObject *value;
  if (!PyArg_ParseTuple(args, "KO", &tag, &value)) {
    return nullptr;
  }
  state->global_cache.version_tag = tag;
  state->global_cache.value = value == Py_None ? nullptr : value;
  Py_RETURN_NONE;
}

// The version that the cached lookup would see for `dict`: its version tag
// where dicts carry one; elsewhere the followed version of the probe's
// globals, and 0 for any other dict.
PyObject *DictVersion(PyObject *module, PyObject *dict) {
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict");
    return nullptr;
  }
  uint64_t version = 0;
  if (ostrel::compat::kDictsCarryVersionTags) {
    version = ostrel::compat::DictVersionTag(dict);
  } else if (ostrel::ModuleState *state = State(module); dict == state->module_dict) {
    version = ostrel::ModuleDictVersion(state);
  }
  return PyLong_FromUnsignedLongLong(version);
}

PyObject *SetGlobals(PyObject *module, PyObject *dict) {
  ostrel::ModuleState *state = State(module);
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict");
    return nullptr;
  }
  ostrel::UnwatchModuleDict(state);
  Py_XSETREF(state->module_dict, Py_NewRef(dict));
  ostrel::WatchModuleDict(state);
  state->global_cache = {0, nullptr};
  Py_RETURN_NONE;
}

// Puts `builtins` (a module, or a dict standing in for one) where the lookups
// find the builtins; the probe's own is put back the same way.
PyObject *SetBuiltins(PyObject *module, PyObject *builtins) {
  ostrel::ModuleState *state = State(module);
  if (!PyModule_Check(builtins) && !PyDict_Check(builtins)) {
    PyErr_SetString(PyExc_TypeError, "expected a module or a dict");
    return nullptr;
  }
  Py_XSETREF(state->builtins, Py_NewRef(builtins));
  Py_RETURN_NONE;
}

PyObject *ImportModuleForFrom(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  PyObject *name;
  PyObject *fromlist;
  if (!PyArg_ParseTuple(args, "UO!", &name, &PyTuple_Type, &fromlist)) {
    return nullptr;
  }
  return ostrel::ImportModuleForFrom(state, name,
                                     reinterpret_cast<PyTupleObject *>(fromlist)->ob_item,
                                     PyTuple_GET_SIZE(fromlist));
}

PyObject *ImportFromName(PyObject *probe, PyObject *args) {
  ostrel::ModuleState *state = State(probe);
  PyObject *module;
  PyObject *name;
  if (!PyArg_ParseTuple(args, "OU", &module, &name)) {
    return nullptr;
  }
  return ostrel::ImportFromName(state, module, name);
}

PyObject *FromImport(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  PyObject *module_name;
  PyObject *name;
  if (!PyArg_ParseTuple(args, "UU", &module_name, &name)) {
    return nullptr;
  }
  if (ostrel::FromImport(state, module_name, name) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

// The flags decide what arrives as the second parameter: the argument tuple for METH_VARARGS, the
// object itself for METH_O, null for METH_NOARGS. Changing a wrapper's parsing therefore means
// changing its flag too. The null entry ends the table.
PyMethodDef call_methods[] = {
    {"call_object", CallObject, METH_VARARGS, nullptr},
    {"call_method_def_direct", CallMethodDefDirect, METH_VARARGS, nullptr},
    {"null_without_error", NullWithoutError, METH_O, nullptr},
    {"null_without_error_noargs", NullWithoutError, METH_NOARGS, nullptr},
    {"call_with_self", CallWithSelf, METH_O, nullptr},
    {"static_builtin_o", StaticBuiltinO, METH_O, nullptr},
    {"tp_call_only", MakeTpCallOnly, METH_O, nullptr},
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
    {"set_builtins", SetBuiltins, METH_O, nullptr},
    {"import_module_for_from", ImportModuleForFrom, METH_VARARGS, nullptr},
    {"import_from_name", ImportFromName, METH_VARARGS, nullptr},
    {"from_import", FromImport, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace probe
