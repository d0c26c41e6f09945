// Attribute lookups that may find nothing, builtins, and module globals
// cached against the module dict's version tag.
#pragma once

#include "module_state.h"

namespace ostrel {

// The hash of a str key, read from the object when it is cached there
// (interned constants always carry theirs). Returns -1 with an exception set
// only when a hash has to be computed and that fails.
inline Py_hash_t CachedHash(PyObject *key) noexcept {
  if (PyUnicode_CheckExact(key)) {
    Py_hash_t hash = compat::StrCachedHash(key);
    if (hash != -1) {
      return hash;
    }
  }
  return PyObject_Hash(key);
}

// Returns a new reference to the attribute; null with no exception set when
// it is missing (AttributeError and its subclasses are swallowed); null with
// an exception set for any other failure. Both arguments are borrowed.
PyObject *GetAttrNoError(PyObject *object, PyObject *name) noexcept;

// Returns a new reference to the builtin `name`, or null with NameError
// ("name '%U' is not defined") or the lookup's own exception.
PyObject *GetBuiltinName(PyObject *name) noexcept;

// Returns a new reference to the module global `name` (an interned str), or
// the builtin when the module dict has no such name; null with an exception
// set otherwise. `cache` belongs to the lookup site; an unchanged module dict
// is answered from it without a dict lookup.
PyObject *GetModuleGlobal(PyObject *name, GlobalLookupCache *cache) noexcept;

}  // namespace ostrel
