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
PyObject *GetBuiltinName(ModuleState *state, PyObject *name) noexcept;

// Returns a new reference to the module global `name` (an interned str) of
// `state`'s module dict, or the builtin when the module dict has no such
// name; null with an exception set otherwise. `cache` belongs to the lookup
// site; an unchanged module dict is answered from it without a dict lookup.
PyObject *GetModuleGlobal(ModuleState *state, PyObject *name, GlobalLookupCache *cache) noexcept;

// Makes ModuleDictVersion follow `state`'s module dict, stopping to follow
// the one it followed before. Cannot fail: where the changes of the dict
// cannot be followed, ModuleDictVersion reports 0.
void WatchModuleDict(ModuleState *state) noexcept;
// Stops following the module dict (before it is replaced: it must be alive).
void UnwatchModuleDict(ModuleState *state) noexcept;
// Stops following the module dict and gives the interpreter back the watcher.
void ReleaseDictWatcher(ModuleState *state) noexcept;
// A number that changes whenever `state`'s module dict changes, or 0 when
// its changes are not followed. The dict never reports a nonzero number
// again after a change.
uint64_t ModuleDictVersion(const ModuleState *state) noexcept;

}  // namespace ostrel
