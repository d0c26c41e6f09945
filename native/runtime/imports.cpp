// The from-import statement, with the module table consulted first.
#include "imports.h"

#include <cstring>

#include "module_state.h"
#include "owned_ref.h"

namespace ostrel {
namespace {

// The entry function of the interpreter's own __import__, from the method
// table of the builtins module's definition; null when the builtins are no
// module of a definition that has one.
PyCFunction OwnImportFunction(PyObject *builtins) noexcept {
  PyModuleDef *def = PyModule_Check(builtins) ? PyModule_GetDef(builtins) : nullptr;
  if (def == nullptr) {
    PyErr_Clear();  // PyModule_GetDef reports a module without one
    return nullptr;
  }
  for (PyMethodDef *method = def->m_methods; method != nullptr && method->ml_name != nullptr;
       method++) {
    if (std::strcmp(method->ml_name, "__import__") == 0) {
      return method->ml_meth;
    }
  }
  return nullptr;
}

}  // namespace

int GetReplacedImport(ModuleState *state, PyObject **hook) noexcept {
  *hook = nullptr;
  PyObject *builtins = state->builtins;
  PyObject *names = PyModule_Check(builtins) ? PyModule_GetDict(builtins) : builtins;
  // Made per use: an import statement runs once per exec.
  OwnedRef key = OwnedRef::Steal(PyUnicode_InternFromString("__import__"));
  if (!key) {
    return -1;
  }
  PyObject *found = PyDict_GetItemWithError(names, key.get());  // borrowed
  if (found == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_ImportError, "__import__ not found");  // the interpreter's words
    }
    return -1;
  }
  PyCFunction own = OwnImportFunction(builtins);
  if (own != nullptr && PyCFunction_Check(found) && PyCFunction_GET_FUNCTION(found) == own) {
    return 0;
  }
  *hook = Py_NewRef(found);
  return 0;
}

PyObject *CallImportHook(ModuleState *state, PyObject *hook, PyObject *module_name,
                         PyObject *const *names, Py_ssize_t count) noexcept {
  OwnedRef fromlist = OwnedRef::Steal(PyTuple_New(count));
  if (!fromlist) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; i++) {
    PyTuple_SET_ITEM(fromlist.get(), i, Py_NewRef(names[i]));
  }
  OwnedRef level = OwnedRef::Steal(PyLong_FromLong(0));
  if (!level) {
    return nullptr;
  }
  // At module level the statement's locals are the globals.
  PyObject *args[] = {module_name, state->module_dict, state->module_dict, fromlist.get(),
                      level.get()};
  return PyObject_Vectorcall(hook, args, 5, nullptr);
}

PyObject *ImportModuleForFrom(ModuleState *state, PyObject *module_name, PyObject *const *names,
                              Py_ssize_t count) noexcept {
  PyObject *module = PyImport_GetModule(module_name);
  if (module == nullptr && PyErr_Occurred()) {
    return nullptr;
  }
  if (module != nullptr) {
    bool has_all = true;
    for (Py_ssize_t i = 0; i < count && has_all; i++) {
      has_all = compat::HasAttrQuiet(module, names[i]) != 0;  // a failed lookup counts as absent
    }
    if (has_all) {
      return module;
    }
    Py_DECREF(module);
  }

  OwnedRef locals = OwnedRef::Steal(PyDict_New());
  if (!locals) {
    return nullptr;
  }
  OwnedRef fromlist = OwnedRef::Steal(PyList_New(count));
  if (!fromlist) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; i++) {
    PyList_SET_ITEM(fromlist.get(), i, Py_NewRef(names[i]));
  }
  PyObject *result = PyImport_ImportModuleLevelObject(module_name, state->module_dict, locals.get(),
                                                      fromlist.get(), 0);
  fromlist.reset();
  locals.reset();
  return result;
}

namespace {

// Looks the module "<module's name>.<name>" up in the module table. Returns
// 1 with `*submodule` set to a new reference to it; 0 when there is none or
// the name cannot be made (an exception may be set); -1 with an exception
// set when the lookup itself fails.
int GetSubmodule(ModuleState *state, PyObject *module, PyObject *name,
                 PyObject **submodule) noexcept {
  *submodule = nullptr;
  const char *module_name = PyModule_GetName(module);
  if (module_name == nullptr) {
    return 0;
  }
  OwnedRef prefix = OwnedRef::Steal(PyUnicode_FromString(module_name));
  if (!prefix) {
    return 0;
  }
  OwnedRef dotted =
      OwnedRef::Steal(PyUnicode_Concat(prefix.get(), Constant(state, ConstantId::kDot)));
  if (!dotted) {
    return 0;
  }
  OwnedRef full_name = OwnedRef::Steal(PyUnicode_Concat(dotted.get(), name));
  if (!full_name) {
    return 0;
  }
  *submodule = PyImport_GetModule(full_name.get());
  if (*submodule != nullptr) {
    return 1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

PyObject *ImportFromName(ModuleState *state, PyObject *module, PyObject *name) noexcept {
  getattrofunc getattro = Py_TYPE(module)->tp_getattro;
  PyObject *value = getattro != nullptr ? getattro(module, name) : PyObject_GetAttr(module, name);
  if (value != nullptr) {
    return value;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyObject *submodule;
    int found = GetSubmodule(state, module, name, &submodule);
    if (found != 0) {
      // The submodule, or the lookup's own error, which the import statement
      // passes on too.
      return submodule;
    }
  }
  // Replaces whatever exception is pending.
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return nullptr;
}

int FromImport(ModuleState *state, PyObject *module_name, PyObject *name) noexcept {
  // As the import statement: a replaced builtins.__import__ is called, the
  // interpreter's own is not.
  PyObject *replaced;
  if (GetReplacedImport(state, &replaced) < 0) {
    return -1;
  }
  OwnedRef hook = OwnedRef::Steal(replaced);
  OwnedRef module = OwnedRef::Steal(hook ? CallImportHook(state, hook.get(), module_name, &name, 1)
                                         : ImportModuleForFrom(state, module_name, &name, 1));
  hook.reset();
  if (!module) {
    return -1;
  }
  OwnedRef value = OwnedRef::Steal(ImportFromName(state, module.get(), name));
  if (!value) {
    return -1;
  }
  if (PyDict_SetItem(state->module_dict, name, value.get()) < 0) {
    return -1;
  }
  value.reset();
  module.reset();
  return 0;
}

int FutureImport(ModuleState *state) noexcept {
  PyObject *replaced;
  if (GetReplacedImport(state, &replaced) < 0) {
    return -1;
  }
  if (replaced == nullptr) {
    return 0;  // the compiler's feature: the interpreter's own import adds nothing
  }
  OwnedRef hook = OwnedRef::Steal(replaced);
  // Made per use: only an exec under a replaced __import__ needs them.
  OwnedRef module_name = OwnedRef::Steal(PyUnicode_InternFromString("__future__"));
  if (!module_name) {
    return -1;
  }
  OwnedRef feature = OwnedRef::Steal(PyUnicode_InternFromString("annotations"));
  if (!feature) {
    return -1;
  }
  PyObject *names[] = {feature.get()};
  OwnedRef module = OwnedRef::Steal(CallImportHook(state, hook.get(), module_name.get(), names, 1));
  hook.reset();
  if (!module) {
    return -1;
  }
  // The name is looked up as the statement does, and not bound: the module
  // keeps no global "annotations".
  OwnedRef value = OwnedRef::Steal(ImportFromName(state, module.get(), feature.get()));
  if (!value) {
    return -1;
  }
  value.reset();
  module.reset();
  return 0;
}

}  // namespace ostrel
