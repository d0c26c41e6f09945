// The from-import statement, with the module table consulted first.
#include "imports.h"

#include "module_state.h"
#include "owned_ref.h"

namespace ostrel {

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

// New reference to the module "<module's name>.<name>" from the module
// table, or null (with or without an exception set).
PyObject *GetSubmodule(ModuleState *state, PyObject *module, PyObject *name) noexcept {
  const char *module_name = PyModule_GetName(module);
  if (module_name == nullptr) {
    return nullptr;
  }
  OwnedRef prefix = OwnedRef::Steal(PyUnicode_FromString(module_name));
  if (!prefix) {
    return nullptr;
  }
  OwnedRef dotted =
      OwnedRef::Steal(PyUnicode_Concat(prefix.get(), Constant(state, ConstantId::kDot)));
  if (!dotted) {
    return nullptr;
  }
  OwnedRef full_name = OwnedRef::Steal(PyUnicode_Concat(dotted.get(), name));
  if (!full_name) {
    return nullptr;
  }
  return PyImport_GetModule(full_name.get());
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
    PyObject *submodule = GetSubmodule(state, module, name);
    if (submodule != nullptr) {
      return submodule;
    }
  }
  // Replaces whatever exception is pending.
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return nullptr;
}

int FromImport(ModuleState *state, PyObject *module_name, PyObject *name) noexcept {
  OwnedRef module = OwnedRef::Steal(ImportModuleForFrom(state, module_name, &name, 1));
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

}  // namespace ostrel
