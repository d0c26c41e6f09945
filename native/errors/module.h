// Shared declarations of the quenalric.errors.types module: the statements
// of its body and the helper that ties a failure to its source line.
#pragma once

#include "python_api.h"

#include <cstdint>

#include "module_state.h"
#include "traceback_entries.h"

namespace quenalric {

// Display names of the two scopes whose statements can fail.
inline constexpr char kModuleScope[] = "init quenalric.errors.types";
inline constexpr char kFailureInitScope[] = "quenalric.errors.types.QuenalricFailure.__init__";
inline constexpr char kFailureReduceScope[] = "quenalric.errors.types.QuenalricFailure.__reduce__";

// Adds the traceback entry of the statement at `line` of `scope` to the
// pending exception; returns -1 for the caller to pass on.
inline int FailAt(ostrel::ModuleState *state, const char *scope, int32_t line) noexcept {
  // Before the installed source was searched for, the reference source's
  // place in the tree: the constant table's text, ASCII, whose UTF-8 form is
  // its own data.
  PyObject *encoded = state->source_file_encoded;
  ostrel::AddTracebackEntry(state, scope, line,
                            encoded != nullptr ? PyBytes_AS_STRING(encoded)
                                               : PyUnicode_AsUTF8(ostrel::Constant(
                                                     state, ostrel::ConstantId::kSourceFile)));
  return -1;
}

// Finds the installed reference source (see source_file.cpp) and stores it
// in `state`. Returns 0, or -1 with an exception set.
int FindSourceFile(ostrel::ModuleState *state, PyObject *module_dict) noexcept;

// Each works on the state of the module being executed, and returns 0, or
// -1 with an exception set and its traceback entry added.
int RunBody(ostrel::ModuleState *state) noexcept;                 // lines 1 to 32
int DefineQuenalricError(ostrel::ModuleState *state) noexcept;    // lines 10 to 21
int BuildFailureInitCode(ostrel::ModuleState *state) noexcept;    // the code object of __init__
int DefineQuenalricFailure(ostrel::ModuleState *state) noexcept;  // lines 24 to 32

// The state of the module that made the class QuenalricFailure, found from
// `cls`, that class or one derived from it (module.cpp); null without an
// exception when `cls` is tied to no such module.
ostrel::ModuleState *ClassState(PyTypeObject *cls) noexcept;

}  // namespace quenalric
