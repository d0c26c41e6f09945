// The extension module quenalric.errors.types: its entry point, the module
// definition, and the create and exec steps of multi-phase initialisation.
// Each interpreter that imports it gets a module object of its own, whose
// state is its ModuleState.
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
using ostrel::ModuleState;
using ostrel::OwnedRef;

// The key of the interpreter's record of the module it executed.
constexpr char kRecordKey[] = "quenalric.errors.types._ostrel_3_2_3";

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

// The module that exists already in this interpreter (`existing`), for a
// spec named `name` (both borrowed): a new reference to it when the spec
// names the module by its own name, or null with ImportError naming both
// when the spec names another module. The module lives once per
// interpreter: under another name the import machinery would give it that
// spec, or enter it in the module table under that name. The names are
// compared as strings: no __eq__ of a subclass runs.
PyObject *ExistingModule(ModuleState *state, PyObject *existing, PyObject *name) noexcept {
  OwnedRef own_name = OwnedRef::NewRef(PyDict_GetItemWithError(
      PyModule_GetDict(existing), Constant(state, ConstantId::kDunderName)));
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
  PyObject *recorded = nullptr;
  ModuleState *recorded_state = nullptr;
  if (ostrel::FindRecordedModule(kRecordKey, &recorded, &recorded_state) < 0) {
    return nullptr;
  }
  OwnedRef existing = OwnedRef::Steal(recorded);
  OwnedRef name = OwnedRef::Steal(PyObject_GetAttrString(spec, "name"));
  if (!name) {
    return nullptr;
  }
  if (existing) {
    // The interpreter gives the module a new, empty state block after this;
    // the exec step that follows puts the recorded state back.
    return ExistingModule(recorded_state, existing.get(), name.get());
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

// Fills `state`, the state of `module`, and runs the body. Returns 0, or -1
// with an exception set.
int ExecModule(ModuleState *state, PyObject *module) noexcept {
  Store(state->module_dict, Py_NewRef(PyModule_GetDict(module)));
  ostrel::WatchModuleDict(state);  // for the cached global lookup

  OwnedRef builtins = OwnedRef::Steal(InterpreterBuiltins());
  if (!builtins) {
    return -1;
  }
  Store(state->builtins, builtins.release());
  OwnedRef runtime = OwnedRef::Steal(ostrel::compat::AddModule("ostrel_runtime"));
  if (!runtime) {
    return -1;
  }
  Store(state->runtime_module, runtime.release());
  if (PyObject_SetAttrString(module, "__builtins__", state->builtins) < 0) {
    return -1;
  }

  if (state->runtime_version == 0) {
    state->runtime_version = ostrel::PackRuntimeVersion(Py_GetVersion());
  }
  if (ostrel::CheckRuntimeVersion(state->runtime_version, "quenalric.errors.types") < 0) {
    return -1;
  }

  Store(state->empty_tuple, PyTuple_New(0));
  if (state->empty_tuple == nullptr) {
    return -1;
  }
  Store(state->empty_bytes, PyBytes_FromStringAndSize("", 0));
  if (state->empty_bytes == nullptr) {
    return -1;
  }
  if (ostrel::BuildConstantTable(*state) < 0) {
    return -1;
  }
  if (FindSourceFile(state, state->module_dict) < 0) {
    return -1;
  }

  // From here on every failure is reported against the reference source.

  // The shared metatype, based on type, and the function type, its instance.
  OwnedRef metatype_bases =
      OwnedRef::Steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyType_Type)));
  if (!metatype_bases) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }
  Store(state->metatype, reinterpret_cast<PyObject *>(ostrel::SharedTypeRegistry(
                             nullptr, &ostrel::metatype_spec, metatype_bases.get())));
  if (state->metatype == nullptr) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }
  metatype_bases.reset();
  ostrel::RefuseNewInstances(state->metatype);
  Store(state->function_type, reinterpret_cast<PyObject *>(ostrel::SharedTypeRegistry(
                                  state->metatype, &ostrel::function_spec, nullptr)));
  if (state->function_type == nullptr) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }

  // The module's entry in the module table; an existing entry stays.
  PyObject *modules = PyImport_GetModuleDict();  // borrowed
  PyObject *module_name = Constant(state, ConstantId::kTypesModule);
  if (PyDict_GetItemWithError(modules, module_name) == nullptr &&
      (PyErr_Occurred() || PyDict_SetItem(modules, module_name, module) < 0)) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }

  Store(state->super, ostrel::GetBuiltinName(state, Constant(state, ConstantId::kSuper)));
  if (state->super == nullptr) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }
  if (BuildFailureInitCode(state) < 0) {
    return -1;
  }
  return RunBody(state);
}

int ModuleExec(PyObject *module) noexcept {
  ModuleState *state = ostrel::ModuleStateOf(module);
  if (state == nullptr) {
    return -1;
  }
  PyObject *recorded = nullptr;
  ModuleState *recorded_state = nullptr;
  if (ostrel::FindRecordedModule(kRecordKey, &recorded, &recorded_state) < 0) {
    return -1;
  }
  OwnedRef existing = OwnedRef::Steal(recorded);
  if (existing) {
    if (existing.get() == module) {
      // The create step handed back this module, which then got a new,
      // empty state block. Once the module's first exec has ended, its state
      // moves there now; while that exec still runs (an import of the module
      // from within its body), that exec moves it when it ends.
      return recorded_state->executed
                 ? ostrel::AdoptRecordedState(kRecordKey, module, recorded_state)
                 : 0;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'types' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  if (ostrel::RecordModule(kRecordKey, module, state) < 0) {
    return -1;
  }
  state->module = module;
  state->executing = true;
  int executed = ExecModule(state, module);
  state->executing = false;
  if (executed < 0) {
    // A later import starts again with a fresh module object; this one's
    // state goes with it. Its record stays until then, and names a module
    // that is neither executing nor executed: FindRecordedModule passes it
    // over. (Nothing more happens on the failure path.)
    return -1;
  }
  state->executed = true;
  // A create step during the body gave the module a new, empty state block:
  // move the state there.
  if (ostrel::ModuleStateOf(module) != state) {
    return ostrel::AdoptRecordedState(kRecordKey, module, state);
  }
  return 0;
}

int ModuleTraverse(PyObject *module, visitproc visit, void *arg) noexcept {
  return ostrel::TraverseModuleState(ostrel::ModuleStateOf(module), visit, arg);
}

int ModuleClear(PyObject *module) noexcept {
  ostrel::ClearModuleState(ostrel::ModuleStateOf(module));
  return 0;
}

void ModuleFree(void *module) noexcept {
  ostrel::ClearModuleState(ostrel::ModuleStateOf(static_cast<PyObject *>(module)));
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
    /* .m_size = */ sizeof(ModuleState),
    /* .m_methods = */ nullptr,
    /* .m_slots = */ module_slots,
    /* .m_traverse = */ ModuleTraverse,
    /* .m_clear = */ ModuleClear,
    /* .m_free = */ ModuleFree,
};

}  // namespace

namespace {

// Whether `module` (borrowed, may be null) is a module made from module_def.
bool IsThisModule(PyObject *module) noexcept {
  return module != nullptr && PyModule_Check(module) && PyModule_GetDef(module) == &module_def;
}

}  // namespace

ModuleState *ClassState(PyTypeObject *cls) noexcept {
  // The class itself first: the one-step class call's case.
  PyObject *module = ostrel::compat::HeapTypeModule(cls);  // borrowed
  if (!IsThisModule(module)) {
    module = nullptr;
    PyObject *mro = cls->tp_mro;  // borrowed
    Py_ssize_t count = mro != nullptr ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 1; i < count && module == nullptr; i++) {
      PyObject *candidate = ostrel::compat::HeapTypeModule(
          reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
      if (IsThisModule(candidate)) {
        module = candidate;
      }
    }
    if (module == nullptr) {
      return nullptr;
    }
  }
  ModuleState *state = ostrel::ModuleStateOf(module);
  return state != nullptr && state->executed ? state : nullptr;
}

}  // namespace quenalric

PyMODINIT_FUNC PyInit_types() { return PyModuleDef_Init(&quenalric::module_def); }
