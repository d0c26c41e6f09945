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

// What the module relies on in a type made from a PyType_Spec: the sizes,
// the flags (a type may carry more) and the offsets of the instances' dict,
// vectorcall entry and weak-reference list.
struct Layout {
  Py_ssize_t basicsize;
  Py_ssize_t itemsize;
  unsigned long flags;
  Py_ssize_t dictoffset;
  Py_ssize_t vectorcall_offset;
  Py_ssize_t weaklistoffset;
};

// The layout that `spec` makes on `base`. A spec of basic size 0 (the
// metatype's) adds no fields: its instances have the base's layout.
Layout SpecLayout(const PyType_Spec *spec, const PyTypeObject *base) noexcept {
  auto flags = static_cast<unsigned long>(spec->flags);
  if (spec->basicsize == 0) {
    return {base->tp_basicsize,  base->tp_itemsize,          flags,
            base->tp_dictoffset, base->tp_vectorcall_offset, base->tp_weaklistoffset};
  }
  return {spec->basicsize,
          spec->itemsize,
          flags,
          MemberOffset(spec, "__dictoffset__"),
          MemberOffset(spec, "__vectorcalloffset__"),
          MemberOffset(spec, "__weaklistoffset__")};
}

// The first part of `type`'s layout that differs from `expected` after the
// basic size, or null when they agree. Instances are written through this
// layout (and the collector reads a metatype's instances through it), so a
// type of the right size but another layout must be refused as well.
const char *LayoutMismatch(const PyTypeObject *type, const Layout &expected) noexcept {
  if (type->tp_itemsize != expected.itemsize) {
    return "item size";
  }
  if ((type->tp_flags & expected.flags) != expected.flags) {
    return "flags";
  }
  if (type->tp_dictoffset != expected.dictoffset) {
    return "dict offset";
  }
  if (type->tp_vectorcall_offset != expected.vectorcall_offset) {
    return "vectorcall offset";
  }
  if (type->tp_weaklistoffset != expected.weaklistoffset) {
    return "weak-reference offset";
  }
  return nullptr;
}

// Returns a new reference to `object` as a type, or null with TypeError
// naming the first mismatch: no type, no subclass of `base`, another basic
// size, another layout. A type that fails is left as it is.
PyTypeObject *ValidateSharedType(PyObject *object, const char *short_name, const PyType_Spec *spec,
                                 PyTypeObject *base) noexcept {
  if (!PyType_Check(object)) {
    PyErr_Format(PyExc_TypeError, "Shared Ostrel type %.200s is not a type object", short_name);
    return nullptr;
  }
  auto *type = reinterpret_cast<PyTypeObject *>(object);
  if (!PyType_IsSubtype(type, base)) {
    PyErr_Format(PyExc_TypeError, "Shared Ostrel type %.200s is not a subclass of %.200s",
                 short_name, base->tp_name);
    return nullptr;
  }
  Layout expected = SpecLayout(spec, base);
  if (type->tp_basicsize != expected.basicsize) {
    PyErr_Format(PyExc_TypeError, "Shared Ostrel type %.200s has the wrong size, try recompiling",
                 short_name);
    return nullptr;
  }
  const char *mismatch = LayoutMismatch(type, expected);
  if (mismatch != nullptr) {
    PyErr_Format(PyExc_TypeError,
                 "Shared Ostrel type %.200s has the wrong layout (%s), try recompiling", short_name,
                 mismatch);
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
  OwnedRef registry_module = OwnedRef::Steal(compat::AddModule(OSTREL_REGISTRY_MODULE));
  if (!registry_module) {
    return nullptr;
  }
  PyObject *registry = PyModule_GetDict(registry_module.get());  // borrowed
  if (registry == nullptr) {
    return nullptr;
  }
  // The first base, which a spec of basic size 0 takes its layout from.
  PyTypeObject *base = bases != nullptr
                           ? reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(bases, 0))
                           : &PyBaseObject_Type;
  PyObject *found = PyDict_GetItemWithError(registry, key.get());  // borrowed
  if (found != nullptr) {
    return ValidateSharedType(found, short_name, spec, base);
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
    // Validated to have type's layout: the collector traverses the new type
    // through it.
    // An object holds a reference to its type only when that type is a
    // heap type (as __class__ assignment does): the type that creation gave
    // it, type itself, is not one.
    PyTypeObject *previous = Py_TYPE(created.get());
    Py_INCREF(metatype);
    Py_SET_TYPE(created.get(), metatype);
    if (PyType_HasFeature(previous, Py_TPFLAGS_HEAPTYPE)) {
      Py_DECREF(previous);
    }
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
  return ValidateSharedType(registered.get(), short_name, spec, base);
}

}  // namespace ostrel
