// ModuleState: the one process-wide record of the module's globals. The
// module's exec step fills it; the runtime reads it. Nothing in it is ever
// released: the references live until the process ends.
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

struct ModuleState {
  PyObject *module;                     // owned; null before the first exec and after a failed one
  PyObject *module_dict;                // owned: the module's globals
  PyObject *builtins;                   // owned: the builtins module, or the interpreter's builtins
                                        // dict when the module table has no module "builtins"
  PyObject *runtime_module;             // owned: "ostrel_runtime" from the module table
  uint32_t runtime_version;             // packed interpreter version, 0 = not yet parsed
  PyObject *empty_tuple;                // owned
  PyObject *empty_bytes;                // owned
  PyObject *empty_str;                  // owned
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
};

// Zero-initialised; each extension that links the runtime has its own copy.
extern ModuleState module_state;

// Borrowed reference to constant `id`; valid once the table has been built.
inline PyObject *Constant(ConstantId id) noexcept {
  return module_state.constants[static_cast<int>(id)];
}

}  // namespace ostrel
