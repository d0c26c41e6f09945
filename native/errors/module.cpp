// The extension module quenalric.errors.types: its entry point, the module
// definition, and the create and exec steps of multi-phase initialisation.
// The module lives in one interpreter per process; all of its state is the
// process-wide ModuleState.
#include "module.h"

#include <cstdint>

#include "constants.h"
#include "lookups.h"
#include "module_state.h"
#include "native_function.h"
#include "owned_ref.h"
#include "shared_types.h"
#include "source_lines.h"
#include "version.h"

namespace quenalric {
namespace {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::module_state;
using ostrel::OwnedRef;

// The interpreter that first created the module; -1 until then.
int64_t module_interpreter = -1;

struct SpecAttribute {
  const char *spec_name;
  const char *module_name;
  bool store_none;
};

constexpr SpecAttribute kSpecAttributes[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

// New reference to `name` as an exact str when it is a str, so that its
// repr is str's own; else to `name` itself. Null with an exception set on
// failure.
PyObject *PlainName(PyObject *name) noexcept {
  return PyUnicode_Check(name) ? PyUnicode_FromObject(name) : Py_NewRef(name);
}

// The module that exists already, for a spec named `name` (borrowed): a new
// reference to it when the spec names the module by its own name, or null
// with ImportError naming both when the spec names another module. The
// module lives once per process: under another name the import machinery
// would give it that spec, or enter it in the module table under that name.
// The names are compared as strings: no __eq__ of a subclass runs.
PyObject *ExistingModule(PyObject *name) noexcept {
  PyObject *existing = module_state.module;  // borrowed
  OwnedRef key = OwnedRef::Steal(PyUnicode_InternFromString("__name__"));
  if (!key) {
    return nullptr;
  }
  OwnedRef own_name =
      OwnedRef::NewRef(PyDict_GetItemWithError(PyModule_GetDict(existing), key.get()));
  if (!own_name && PyErr_Occurred()) {
    return nullptr;
  }
  if (own_name && PyUnicode_Check(own_name.get()) && PyUnicode_Check(name) &&
      PyUnicode_Compare(own_name.get(), name) == 0) {
    return Py_NewRef(existing);
  }
  OwnedRef shown_own = OwnedRef::Steal(own_name ? PlainName(own_name.get()) : Py_NewRef(Py_None));
  if (!shown_own) {
    return nullptr;
  }
  OwnedRef shown = OwnedRef::Steal(PlainName(name));
  if (!shown) {
    return nullptr;
  }
  OwnedRef message = OwnedRef::Steal(PyUnicode_FromFormat(
      "Module 'types' has already been imported as %R; it cannot also be loaded as %R.",
      shown_own.get(), shown.get()));
  if (!message) {
    return nullptr;
  }
  PyErr_SetImportError(message.get(), name, nullptr);
  return nullptr;
}

PyObject *ModuleCreate(PyObject *spec, PyModuleDef *) noexcept {
  int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) {
    return nullptr;
  }
  if (module_interpreter == -1) {
    module_interpreter = interpreter;
  } else if (module_interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  OwnedRef name = OwnedRef::Steal(PyObject_GetAttrString(spec, "name"));
  if (!name) {
    return nullptr;
  }
  if (module_state.module != nullptr) {
    return ExistingModule(name.get());
  }
  OwnedRef module = OwnedRef::Steal(PyModule_NewObject(name.get()));
  name.reset();
  if (!module) {
    return nullptr;
  }
  PyObject *dict = PyModule_GetDict(module.get());  // borrowed
  for (const SpecAttribute &attribute : kSpecAttributes) {
    OwnedRef value = OwnedRef::Steal(PyObject_GetAttrString(spec, attribute.spec_name));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return nullptr;
      }
      PyErr_Clear();
      continue;
    }
    if (value.get() == Py_None && !attribute.store_none) {
      continue;
    }
    if (PyDict_SetItemString(dict, attribute.module_name, value.get()) < 0) {
      return nullptr;
    }
  }
  return module.release();
}

// Replaces a ModuleState field by a new reference (which may be null),
// releasing what an earlier, failed exec left there.
template <typename T>
void Store(T *&field, PyObject *value) noexcept {
  Py_XSETREF(field, reinterpret_cast<T *>(value));
}

// New reference to the interpreter's own builtins: the module "builtins" of
// the module table, or, when the table has no such module, the builtins dict
// that the import runs with, which a plain module's globals would get. Never
// a module made on the spot: it would be empty, and would stay in the table
// for all the code that runs after. Null with an exception set on failure.
PyObject *InterpreterBuiltins() noexcept {
  OwnedRef name = OwnedRef::Steal(PyUnicode_InternFromString("builtins"));
  if (!name) {
    return nullptr;
  }
  OwnedRef module = OwnedRef::Steal(PyImport_GetModule(name.get()));
  if (module && PyModule_Check(module.get())) {
    return module.release();
  }
  if (PyErr_Occurred()) {
    return nullptr;
  }
  return Py_XNewRef(PyEval_GetBuiltins());
}

// Fills ModuleState and runs the body. Returns 0, or -1 with an exception set.
int ExecModule(PyObject *module) noexcept {
  Store(module_state.module_dict, Py_NewRef(PyModule_GetDict(module)));
  ostrel::compat::WatchDict(module_state.module_dict);  // for the cached global lookup

  OwnedRef builtins = OwnedRef::Steal(InterpreterBuiltins());
  if (!builtins) {
    return -1;
  }
  Store(module_state.builtins, builtins.release());
  OwnedRef runtime = OwnedRef::Steal(ostrel::compat::AddModule("ostrel_runtime"));
  if (!runtime) {
    return -1;
  }
  Store(module_state.runtime_module, runtime.release());
  if (PyObject_SetAttrString(module, "__builtins__", module_state.builtins) < 0) {
    return -1;
  }

  if (module_state.runtime_version == 0) {
    module_state.runtime_version = ostrel::PackRuntimeVersion(Py_GetVersion());
  }
  if (ostrel::CheckRuntimeVersion(module_state.runtime_version, "quenalric.errors.types") < 0) {
    return -1;
  }

  Store(module_state.empty_tuple, PyTuple_New(0));
  if (module_state.empty_tuple == nullptr) {
    return -1;
  }
  Store(module_state.empty_bytes, PyBytes_FromStringAndSize("", 0));
  if (module_state.empty_bytes == nullptr) {
    return -1;
  }
  Store(module_state.empty_str, PyUnicode_FromStringAndSize("", 0));
  if (module_state.empty_str == nullptr) {
    return -1;
  }
  if (ostrel::BuildConstantTable(module_state) < 0) {
    return -1;
  }
  if (FindSourceFile(module_state.module_dict) < 0) {
    return -1;
  }

  // From here on every failure is reported against the reference source.

  // The shared metatype, based on type, and the function type, its instance.
  OwnedRef metatype_bases =
      OwnedRef::Steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyType_Type)));
  if (!metatype_bases) {
    return FailAt(kModuleScope, source_line::kModule);
  }
  Store(module_state.metatype, reinterpret_cast<PyObject *>(ostrel::SharedTypeRegistry(
                                   nullptr, &ostrel::metatype_spec, metatype_bases.get())));
  if (module_state.metatype == nullptr) {
    return FailAt(kModuleScope, source_line::kModule);
  }
  metatype_bases.reset();
  ostrel::RefuseNewInstances(module_state.metatype);
  Store(module_state.function_type, reinterpret_cast<PyObject *>(ostrel::SharedTypeRegistry(
                                        module_state.metatype, &ostrel::function_spec, nullptr)));
  if (module_state.function_type == nullptr) {
    return FailAt(kModuleScope, source_line::kModule);
  }

  // The module's entry in the module table; an existing entry stays.
  PyObject *modules = PyImport_GetModuleDict();  // borrowed
  PyObject *module_name = Constant(ConstantId::kTypesModule);
  if (PyDict_GetItemWithError(modules, module_name) == nullptr &&
      (PyErr_Occurred() || PyDict_SetItem(modules, module_name, module) < 0)) {
    return FailAt(kModuleScope, source_line::kModule);
  }

  Store(module_state.super, ostrel::GetBuiltinName(Constant(ConstantId::kSuper)));
  if (module_state.super == nullptr) {
    return FailAt(kModuleScope, source_line::kModule);
  }
  if (BuildFailureInitCode() < 0) {
    return -1;
  }
  return RunBody();
}

int ModuleExec(PyObject *module) noexcept {
  if (module_state.module != nullptr) {
    if (module_state.module == module) {
      return 0;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'types' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  module_state.module = Py_NewRef(module);
  if (ExecModule(module) < 0) {
    // A later import starts again with a fresh module object.
    Py_CLEAR(module_state.module);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(ModuleCreate)},
    {Py_mod_exec, reinterpret_cast<void *>(ModuleExec)},
    OSTREL_INTERPRETER_SLOTS  // how the module goes with several interpreters
    {0, nullptr},
};

PyModuleDef module_def = {
    /* .m_base = */ PyModuleDef_HEAD_INIT,
    /* .m_name = */ "types",
    /* .m_doc = */ "Error types for Quenalric.",
    /* .m_size = */ 0,
    /* .m_methods = */ nullptr,
    /* .m_slots = */ module_slots,
    /* .m_traverse = */ nullptr,
    /* .m_clear = */ nullptr,
    /* .m_free = */ nullptr,
};

}  // namespace
}  // namespace quenalric

PyMODINIT_FUNC PyInit_types() { return PyModuleDef_Init(&quenalric::module_def); }
