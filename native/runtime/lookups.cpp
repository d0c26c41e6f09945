// GetAttrNoError, GetBuiltinName and the cached module-global lookup.
#include "lookups.h"

#include "type_tests.h"

namespace ostrel {

PyObject *GetAttrNoError(PyObject *object, PyObject *name) noexcept {
  PyTypeObject *type = Py_TYPE(object);
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    // The generic lookup in its suppressing mode makes no exception object.
    return compat::GenericGetAttrNoError(object, name);
  }
  PyObject *result = type->tp_getattro != nullptr ? type->tp_getattro(object, name)
                                                  : PyObject_GetAttr(object, name);
  if (result != nullptr) {
    return result;
  }
  PyObject *pending = PyErr_Occurred();  // borrowed
  if (pending != nullptr && ExceptionTypeMatches(pending, PyExc_AttributeError)) {
    PyErr_Clear();
  }
  return nullptr;
}

namespace {

// New reference to `name` in a builtins namespace that is a dict, looked up
// as the interpreter's global lookup does (item access for a dict
// subclass); null with no exception set when it is absent.
PyObject *GetBuiltinItem(PyObject *builtins, PyObject *name) noexcept {
  if (PyDict_CheckExact(builtins)) {
    return Py_XNewRef(PyDict_GetItemWithError(builtins, name));
  }
  PyObject *result = PyObject_GetItem(builtins, name);
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
  }
  return result;
}

}  // namespace

PyObject *GetBuiltinName(PyObject *name) noexcept {
  PyObject *builtins = module_state.builtins;
  // The builtins dict stands in for a module that the module table lacked.
  PyObject *result =
      PyDict_Check(builtins) ? GetBuiltinItem(builtins, name) : GetAttrNoError(builtins, name);
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return result;
}

PyObject *GetModuleGlobal(PyObject *name, GlobalLookupCache *cache) noexcept {
  PyObject *dict = module_state.module_dict;
  // Read before the lookup: comparing keys can run code that changes the
  // dict, and a changed dict must then miss the cache next time.
  uint64_t tag = compat::DictVersion(dict);
  if (tag != 0 && tag == cache->version_tag) {
    if (cache->value != nullptr) {
      return Py_NewRef(cache->value);
    }
    return GetBuiltinName(name);  // known to be absent from the module dict
  }
  Py_hash_t hash = CachedHash(name);
  if (hash == -1) {
    return nullptr;
  }
  PyObject *value = compat::DictGetItemKnownHash(dict, name, hash);  // borrowed
  if (value == nullptr && PyErr_Occurred()) {
    // A key comparison failed: that is the lookup's error, and the name may
    // well be there, so nothing is cached.
    *cache = {0, nullptr};
    return nullptr;
  }
  cache->version_tag = tag;
  cache->value = value;
  if (value != nullptr) {
    return Py_NewRef(value);
  }
  // Builtins are never cached as a value: each use asks the builtins module.
  return GetBuiltinName(name);
}

}  // namespace ostrel
