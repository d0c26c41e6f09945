// Fetching or registering the shared types in the registry module.
#include "shared_types.h"

#include <cstring>

#include "owned_ref.h"

namespace ostrel {
namespace {

// The offset that `spec` gives a member named `name` (the members
// "__dictoffset__" and the like set the type's offsets), or 0 without one.
Py_ssize_t MemberOffset(const PyType_Spec *spec, const char *name) noexcept {
  for (const PyType_Slot *slot = spec->slots; slot->slot != 0; slot++) {
    if (slot->slot != Py_tp_members) {
      continue;
    }
    for (const auto *member = static_cast<const PyMemberDef *>(slot->pfunc);
         member->name != nullptr; member++) {
      if (std::strcmp(member->name, name) == 0) {
        return member->offset;
      }
    }
  }
  return 0;
}

// The first part of `type`'s layout that differs from what `spec` makes, or
// null when they agree. Instances are written through this layout, so a
// type of the right size but another layout must be refused as well.
const char *LayoutMismatch(const PyTypeObject *type, const PyType_Spec *spec) noexcept {
  if (type->tp_itemsize != spec->itemsize) {
    return "item size";
  }
  auto spec_flags = static_cast<unsigned long>(spec->flags);
  if ((type->tp_flags & spec_flags) != spec_flags) {
    return "flags";
  }
  if (type->tp_dictoffset != MemberOffset(spec, "__dictoffset__")) {
    return "dict offset";
  }
  if (type->tp_vectorcall_offset != MemberOffset(spec, "__vectorcalloffset__")) {
    return "vectorcall offset";
  }
  if (type->tp_weaklistoffset != MemberOffset(spec, "__weaklistoffset__")) {
    return "weak-reference offset";
  }
  return nullptr;
}

// Returns a new reference to `object` as a type, or null with TypeError. A
// spec of basic size 0 (the metatype's) accepts any type; any other needs
// the layout that the PyType_Spec makes, size first.
PyTypeObject *ValidateSharedType(PyObject *object, const char *short_name,
                                 const PyType_Spec *spec) noexcept {
  if (!PyType_Check(object)) {
    PyErr_Format(PyExc_TypeError, "Shared Ostrel type %.200s is not a type object", short_name);
    return nullptr;
  }
  auto *type = reinterpret_cast<PyTypeObject *>(object);
  if (spec->basicsize != 0) {
    if (type->tp_basicsize != spec->basicsize) {
      PyErr_Format(PyExc_TypeError, "Shared Ostrel type %.200s has the wrong size, try recompiling",
                   short_name);
      return nullptr;
    }
    const char *mismatch = LayoutMismatch(type, spec);
    if (mismatch != nullptr) {
      PyErr_Format(PyExc_TypeError,
                   "Shared Ostrel type %.200s has the wrong layout (%s), try recompiling",
                   short_name, mismatch);
      return nullptr;
    }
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
  OwnedRef registry_module = OwnedRef::Steal(compat::AddModule(OSTREL_REGISTRY_MODULE));
  if (!registry_module) {
    return nullptr;
  }
  PyObject *registry = PyModule_GetDict(registry_module.get());  // borrowed
  if (registry == nullptr) {
    return nullptr;
  }
  PyObject *found = PyDict_GetItemWithError(registry, key.get());  // borrowed
  if (found != nullptr) {
    return ValidateSharedType(found, short_name, spec);
  }
  if (PyErr_Occurred()) {
    return nullptr;
  }

  OwnedRef created = OwnedRef::Steal(PyType_FromModuleAndSpec(registry_module.get(), spec, bases));
  if (!created) {
    // From 3.11 on, type creation returns null without an exception when its
    // copy of the type's name cannot be allocated.
    if (!PyErr_Occurred()) {
      PyErr_NoMemory();
    }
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
  return ValidateSharedType(registered.get(), short_name, spec);
}

}  // namespace ostrel
