// Fetching or registering the shared types in the registry module.
#include "shared_types.h"

#include <cstring>

#include "owned_ref.h"

namespace ostrel {
namespace {

// Returns a new reference to `object` as a type, or null with TypeError.
PyTypeObject *ValidateSharedType(PyObject *object, const char *short_name,
                                 int basic_size) noexcept {
  if (!PyType_Check(object)) {
    PyErr_Format(PyExc_TypeError, "Shared Ostrel type %.200s is not a type object", short_name);
    return nullptr;
  }
  auto *type = reinterpret_cast<PyTypeObject *>(object);
  if (basic_size != 0 && type->tp_basicsize != basic_size) {
    PyErr_Format(PyExc_TypeError, "Shared Ostrel type %.200s has the wrong size, try recompiling",
                 short_name);
    return nullptr;
  }
  Py_INCREF(type);
  return type;
}

}  // namespace

PyTypeObject *SharedTypeRegistry(PyTypeObject *metatype, PyType_Spec *spec,
                                 PyObject *bases) noexcept {
  const char *dot = std::strrchr(spec->name, '.');
  const char *short_name = dot != nullptr ? dot + 1 : spec->name;
  OwnedRef key = OwnedRef::Steal(PyUnicode_FromString(short_name));
  if (!key) {
    return nullptr;
  }
  OwnedRef registry_module = OwnedRef::NewRef(PyImport_AddModule(OSTREL_REGISTRY_MODULE));
  if (!registry_module) {
    return nullptr;
  }
  PyObject *registry = PyModule_GetDict(registry_module.get());  // borrowed
  if (registry == nullptr) {
    return nullptr;
  }
  PyObject *found = PyDict_GetItemWithError(registry, key.get());  // borrowed
  if (found != nullptr) {
    return ValidateSharedType(found, short_name, spec->basicsize);
  }
  if (PyErr_Occurred()) {
    return nullptr;
  }

  OwnedRef created = OwnedRef::Steal(PyType_FromModuleAndSpec(registry_module.get(), spec, bases));
  if (!created) {
    return nullptr;
  }
  if (metatype != nullptr) {
    // A registered metatype may be any type; only a subclass of type can be
    // the type of a type (the collector traverses it as one).
    if (!PyType_IsSubtype(metatype, &PyType_Type)) {
      PyErr_Format(PyExc_TypeError, "Shared Ostrel metatype %.200s is not a subclass of type",
                   metatype->tp_name);
      return nullptr;
    }
    PyTypeObject *previous = Py_TYPE(created.get());
    Py_INCREF(metatype);
    Py_SET_TYPE(created.get(), metatype);
    Py_DECREF(previous);
  }
  // Type creation can let other threads in: whoever registered first wins.
  PyObject *winner = PyDict_SetDefault(registry, key.get(), created.get());  // borrowed
  if (winner == nullptr) {
    return nullptr;
  }
  if (winner == created.get()) {
    return reinterpret_cast<PyTypeObject *>(created.release());
  }
  OwnedRef registered = OwnedRef::NewRef(winner);
  created.reset();
  return ValidateSharedType(registered.get(), short_name, spec->basicsize);
}

}  // namespace ostrel
