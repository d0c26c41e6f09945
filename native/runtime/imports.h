// The from-import statement: "from M import N" at module level (level 0).
#pragma once

#include "python_api.h"

namespace ostrel {

struct ModuleState;

// Returns a new reference to module `module_name` (str) for a from-import of
// `names` (`count` str, in source order). A module already in the module table
// that has every name is returned without calling the import machinery.
// Returns null with an exception set on failure.
PyObject *ImportModuleForFrom(ModuleState *state, PyObject *module_name, PyObject *const *names,
                              Py_ssize_t count) noexcept;

// Returns a new reference to the object bound by "from module import name":
// the attribute, else a submodule "<module>.<name>" in the module table.
// A lookup in the module table that fails passes its error on; otherwise
// raises ImportError "cannot import name %S" and returns null.
PyObject *ImportFromName(ModuleState *state, PyObject *module, PyObject *name) noexcept;

// Sets `*hook` to a new reference to the builtins' __import__ when it was
// replaced (is not the interpreter's own), else to null. Returns 0, or -1
// with an exception set (ImportError "__import__ not found" when the
// builtins have none).
int GetReplacedImport(ModuleState *state, PyObject **hook) noexcept;

// Calls a replaced __import__ as a module-level "from module_name import
// names" does: (module_name, globals, globals as the locals, the tuple of
// `names`, 0). Returns a new reference, or null with an exception set.
PyObject *CallImportHook(ModuleState *state, PyObject *hook, PyObject *module_name,
                         PyObject *const *names, Py_ssize_t count) noexcept;

// Runs "from module_name import name", binding it in the module dict: through
// a replaced __import__, else ImportModuleForFrom.
// Returns 0, or -1 with an exception set.
int FromImport(ModuleState *state, PyObject *module_name, PyObject *name) noexcept;

// Runs "from __future__ import annotations" as far as it runs at all: a
// replaced __import__ is called as the statement calls it, and the name is
// looked up in what it returns (not bound); with the interpreter's own
// __import__ nothing is done. Returns 0, or -1 with an exception set.
int FutureImport(ModuleState *state) noexcept;

}  // namespace ostrel
