// ModuleState: the record of a module's globals, kept in the state of its
// module object (one per module object, so one per interpreter). The module's
// exec step fills it; the runtime reaches it from the module, from a class
// tied to the module, or from the running function, never through a global.
#pragma once

#include "python_api.h"

#include <cstdint>

#include "constant_ids.h"
#include "traceback_entries.h"

namespace ostrel {

// The cache of one module-global lookup site (see GetModuleGlobal).
struct GlobalLookupCache {
  uint64_t version_tag;  // the module dict's version at the last full lookup; 0 = empty
  PyObject *value;       // borrowed: what that lookup found in the module dict, or null
};

// The class that the one-step call of QuenalricFailure last found unchanged,
// with the version of its attributes then (compat::TypeAttributesVersion,
// never given to another state of any class in this interpreter): while both
// match, the class's dict holds what it held. Never a version 0 with a
// class: none yet.
struct UnchangedClassMemo {
  PyTypeObject *type;  // borrowed; only compared, never followed
  uint64_t version;
};

struct ModuleState {
  PyObject *module;                     // borrowed: the module whose state this is, once its
                                        // exec step began; null before
  PyObject *module_dict;                // owned: the module's globals
  PyObject *builtins;                   // owned: the builtins module, or the interpreter's builtins
                                        // dict when the module table has no module "builtins"
  PyObject *runtime_module;             // owned: "ostrel_runtime" from the module table
  uint32_t runtime_version;             // packed interpreter version, 0 = not yet parsed
  PyObject *empty_tuple;                // owned
  PyObject *empty_bytes;                // owned
  PyObject *constants[kConstantCount];  // owned: the constant table
  PyTypeObject *metatype;               // owned: the shared metatype of the function type
  PyTypeObject *function_type;          // owned: the shared NativeFunction type
  PyObject *super;                      // owned: the builtin super, looked up at import
  PyObject *init_code;                  // owned: the code object of QuenalricFailure.__init__
  PyObject *raising_code;               // owned: co_code of the interpreter's empty code objects
  PyObject *raising_linetable;          // owned: their co_linetable
  int raising_stacksize;                // their co_stacksize
  PyObject *source_file;                // owned: the reference source that code objects name
  PyObject *source_file_encoded;        // owned: the same in the file-system encoding (bytes)
  GlobalLookupCache global_cache;       // the one module-global lookup site ("dataclass")
  CodeObjectCache code_cache;           // placeholder code objects of traceback entries
  int dict_watcher;                    // this interpreter's watcher id of module_dict + 1; 0 = none
  bool dict_watched;                   // whether module_dict is watched (see WatchModuleDict)
  UnchangedClassMemo unchanged_class;  // the one-step class call's memo (failure_call.cpp)
  bool executing;                      // whether the module's exec step is running
  bool executed;                       // whether the module's exec step ended successfully
};

// The state of `module`, a module object made from a definition whose
// m_size is sizeof(ModuleState); null (no exception) when it has none.
inline ModuleState *ModuleStateOf(PyObject *module) noexcept {
  return static_cast<ModuleState *>(PyModule_GetState(module));
}

// Borrowed reference to constant `id`; valid once the table has been built.
inline PyObject *Constant(const ModuleState *state, ConstantId id) noexcept {
  return state->constants[static_cast<int>(id)];
}

// m_traverse and m_clear of a module whose state is a ModuleState: visit and
// release every object the state holds. `state` may be null (a module whose
// state was never allocated). Clearing also frees the code-object cache and
// stops watching the module dict, so that it serves as m_free too.
int TraverseModuleState(ModuleState *state, visitproc visit, void *arg) noexcept;
void ClearModuleState(ModuleState *state) noexcept;

// The module of `key` that this interpreter executed or is executing, kept
// as a weak record in the interpreter's own dict: sets `*module` to a new
// reference (or null when there is none, it died, or its exec step failed)
// and `*state` to the state block that the record names. Returns 0, or -1 with an exception set.
int FindRecordedModule(const char *key, PyObject **module, ModuleState **state) noexcept;

// Records `module` (borrowed) with `state` under `key` for this interpreter,
// replacing an earlier record. Returns 0, or -1 with an exception set.
int RecordModule(const char *key, PyObject *module, ModuleState *state) noexcept;

// Gives `module`, which the interpreter handed back to a create step and so
// got a new, empty state block, the state of `recorded` again (the block
// that its record names), and frees `recorded`. Returns 0, or -1 with an
// exception set.
int AdoptRecordedState(const char *key, PyObject *module, ModuleState *recorded) noexcept;

}  // namespace ostrel
