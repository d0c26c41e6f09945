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
// Otherwise raises ImportError "cannot import name %S" and returns null.
PyObject *ImportFromName(ModuleState *state, PyObject *module, PyObject *name) noexcept;

// Runs "from module_name import name", binding it in the module dict.
// Returns 0, or -1 with an exception set.
int FromImport(ModuleState *state, PyObject *module_name, PyObject *name) noexcept;

}  // namespace ostrel
