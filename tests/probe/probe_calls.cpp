// Probe wrappers: calls, lookups, imports and the type tests.
#include "calls.h"
#include "imports.h"
#include "lookups.h"
#include "native_function.h"
#include "probe.h"
#include "type_tests.h"

namespace probe {
namespace {

using ostrel::module_state;
using ostrel::OwnedRef;

// --- calls, lookups, imports -------------------------------------------------

PyObject *CallObject(PyObject *, PyObject *args) {
  PyObject *callable;
  PyObject *call_args;
  // An omitted kwargs and an explicit None end up the same: both become the null that the call
  // below passes on.
  PyObject *kwargs = Py_None;
  if (!PyArg_ParseTuple(args, "OO!|O", &callable, &PyTuple_Type, &call_args, &kwargs)) {
    return nullptr;
  }
  // The vector holds borrowed pointers. They stay valid because args keeps the call_args tuple,
  // and with it the items, alive until this function returns.
  ArgVector vector(call_args);
  if (!vector.ok()) {
    return nullptr;
  }
  // PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite args[-1] for the length of the call,
  // so a writable slot has to exist there. ArgVector provides it: for (a, b) the storage is {null,
  // a, b}, args() points at a, and the count passed is 2 with the flag bit added.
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
  // The first test also accepts subtypes of the builtin function type, the second only the exact
  // native function type. An omitted arg stays null and is handed on as such.
  if (!PyCFunction_Check(function) && !Py_IS_TYPE(function, module_state.function_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a builtin or native function");
    return nullptr;
  }
  return ostrel::CallMethodDefDirect(function, arg);
}

// A METH_O builtin whose entry returns null without setting an exception
// (also registered as METH_NOARGS).
PyObject *NullWithoutError(PyObject *, PyObject *) { return nullptr; }

// METH_O: CallObject(f, (f,)), so that call_with_self(call_with_self)
// recurses through CallMethodDefDirect and nothing else.
PyObject *CallWithSelf(PyObject *, PyObject *arg) {
  // Element 0 is the spare slot that the offset flag promises, so the arguments start at vector +
  // 1 and the count is 1.
  PyObject *vector[2] = {nullptr, arg};
  return ostrel::CallObject(arg, vector + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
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

// The positional arguments are dropped, while kwargs travels along unchanged. The reentrant branch
// has no end condition of its own: it goes on until CallObject returns without calling back here.
PyObject *TpCallOnlyCall(PyObject *self, PyObject *, PyObject *kwargs) {
  if (reinterpret_cast<TpCallOnly *>(self)->reenter) {
    return ostrel::CallObject(self, nullptr, 0, kwargs);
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

PyObject *tp_call_only_type = nullptr;  // made on first use, kept for the process

PyObject *MakeTpCallOnly(PyObject *, PyObject *reenter) {
  // PyObject_IsTrue runs the object's own truth test, which can raise; -1 then means that an
  // exception is already set.
  int flag = PyObject_IsTrue(reenter);
  if (flag < 0) {
    return nullptr;
  }
  // If creation fails the pointer stays null, so a later call tries again.
  if (tp_call_only_type == nullptr) {
    tp_call_only_type = PyType_FromSpec(&tp_call_only_spec);
    if (tp_call_only_type == nullptr) {
      return nullptr;
    }
  }
  // PyType_GenericAlloc returns a new reference to zero-filled memory, so reenter is 0 until it is
  // set below.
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

PyObject *GetBuiltinName(PyObject *, PyObject *name) {
  // Subclasses of str pass this test, unlike the one in GetModuleGlobal, which insists on the
  // exact type.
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
  // The cache is passed by address, so what a lookup leaves in it can be read with GlobalCache,
  // and what SetGlobalCache plants is what the next lookup sees.
  return ostrel::GetModuleGlobal(name, &module_state.global_cache);
}

// (version tag, value or None) of the probe's one lookup site.
PyObject *GlobalCache(PyObject *, PyObject *) {
  // An empty cache reads as None; SetGlobalCache translates None back to null, so a pair read here
  // can be stored again.
  PyObject *value = module_state.global_cache.value;
  return Py_BuildValue("(KO)",
                       static_cast<unsigned long long>(module_state.global_cache.version_tag),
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
  // No reference is taken: the cache holds a bare pointer that is valid only as long as someone
  // else owns the value.
  module_state.global_cache.value = value == Py_None ? nullptr : value;
  Py_RETURN_NONE;
}

PyObject *DictVersion(PyObject *, PyObject *dict) {
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(ostrel::compat::DictVersion(dict));
}

PyObject *SetGlobals(PyObject *, PyObject *dict) {
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "expected a dict");
    return nullptr;
  }
  // Py_XSETREF stores the new dict before it releases the old one, so code run by that release
  // already sees the new dict.
  Py_XSETREF(module_state.module_dict, Py_NewRef(dict));
  ostrel::compat::WatchDict(dict);
  // The cached pair belongs to the former dict, and its value may have died with it, so it must
  // not survive the switch.
  module_state.global_cache = {0, nullptr};
  Py_RETURN_NONE;
}

// Puts `builtins` (a module, or a dict standing in for one) where the lookups
// find the builtins; the probe's own is put back the same way.
PyObject *SetBuiltins(PyObject *, PyObject *builtins) {
  if (!PyModule_Check(builtins) && !PyDict_Check(builtins)) {
    PyErr_SetString(PyExc_TypeError, "expected a module or a dict");
    return nullptr;
  }
  Py_XSETREF(module_state.builtins, Py_NewRef(builtins));
  Py_RETURN_NONE;
}

PyObject *ImportModuleForFrom(PyObject *, PyObject *args) {
  PyObject *name;
  PyObject *fromlist;
  if (!PyArg_ParseTuple(args, "UO!", &name, &PyTuple_Type, &fromlist)) {
    return nullptr;
  }
  // The tuple's own item array is passed without a copy; args keeps the tuple alive during the
  // import. An empty fromlist gives a count of 0.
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
  // The result is only a status: a negative value means failure and lets the exception propagate,
  // and success is reported as None.
  if (ostrel::FromImport(module_name, name) < 0) {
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
