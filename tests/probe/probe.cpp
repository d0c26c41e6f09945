// _ostrel_probe: a test-only extension that links its own copy of the
// runtime library and exposes its operations to pytest, one thin wrapper
// each. It has a ModuleState of its own (globals: its own dict, or one the
// test sets) and shares the registry module with every other module built
// with the runtime. Never installed.
#include "probe.h"

#include <initializer_list>

#include "constants.h"
#include "lookups.h"
#include "native_function.h"
#include "shared_types.h"

namespace probe {

bool CheckFunction(ostrel::ModuleState *state, PyObject *object) {
  if (!Py_IS_TYPE(object, state->function_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a native function");
    return false;
  }
  return true;
}

namespace {

using ostrel::OwnedRef;

// Fills the probe's ModuleState the way the module's exec step does.
int ProbeExec(PyObject *module) {
  ostrel::ModuleState *state = State(module);
  for (PyMethodDef *methods :
       {loading_methods, function_methods, call_methods, class_methods, path_methods}) {
    if (PyModule_AddFunctions(module, methods) < 0) {
      return -1;
    }
  }
  state->module = module;  // borrowed: the state lives in it
  state->module_dict = Py_NewRef(PyModule_GetDict(module));
  ostrel::WatchModuleDict(state);
  state->builtins = ostrel::compat::AddModule("builtins");
  if (state->builtins == nullptr) {
    return -1;
  }
  // As in the module's globals.
  if (PyDict_SetItemString(state->module_dict, "__builtins__", state->builtins) < 0) {
    return -1;
  }
  state->empty_tuple = PyTuple_New(0);
  state->empty_bytes = PyBytes_FromStringAndSize("", 0);
  if (state->empty_tuple == nullptr || state->empty_bytes == nullptr ||
      ostrel::BuildConstantTable(*state) < 0) {
    return -1;
  }
  OwnedRef bases = OwnedRef::Steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyType_Type)));
  if (!bases) {
    return -1;
  }
  state->metatype = ostrel::SharedTypeRegistry(nullptr, &ostrel::metatype_spec, bases.get());
  if (state->metatype == nullptr) {
    return -1;
  }
  ostrel::RefuseNewInstances(state->metatype);
  state->function_type =
      ostrel::SharedTypeRegistry(state->metatype, &ostrel::function_spec, nullptr);
  if (state->function_type == nullptr) {
    return -1;
  }
  state->super = ostrel::GetBuiltinName(state, ostrel::Constant(state, ostrel::ConstantId::kSuper));
  return state->super != nullptr ? 0 : -1;
}

int ProbeTraverse(PyObject *module, visitproc visit, void *arg) {
  return ostrel::TraverseModuleState(State(module), visit, arg);
}

int ProbeClear(PyObject *module) {
  ostrel::ClearModuleState(State(module));
  return 0;
}

void ProbeFree(void *module) { ostrel::ClearModuleState(State(static_cast<PyObject *>(module))); }

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(ProbeExec)},
    OSTREL_INTERPRETER_SLOTS  // as isolated as the module: the interpreter tests load it too
    {0, nullptr},
};

PyModuleDef probe_def = {
    /* .m_base = */ PyModuleDef_HEAD_INIT,
    /* .m_name = */ "_ostrel_probe",
    /* .m_doc = */ "Test-only access to the runtime library.",
    /* .m_size = */ sizeof(ostrel::ModuleState),
    /* .m_methods = */ nullptr,
    /* .m_slots = */ probe_slots,
    /* .m_traverse = */ ProbeTraverse,
    /* .m_clear = */ ProbeClear,
    /* .m_free = */ ProbeFree,
};

}  // namespace
}  // namespace probe

PyMODINIT_FUNC PyInit__ostrel_probe(void) { return PyModuleDef_Init(&probe::probe_def); }
