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

bool CheckFunction(PyObject *object) {
  if (!Py_IS_TYPE(object, ostrel::module_state.function_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a native function");
    return false;
  }
  return true;
}

namespace {

using ostrel::module_state;
using ostrel::OwnedRef;

// Fills the probe's ModuleState the way the module's exec step does.
int ProbeExec(PyObject *module) {
  for (PyMethodDef *methods : {loading_methods, function_methods, call_methods, class_methods}) {
    if (PyModule_AddFunctions(module, methods) < 0) {
      return -1;
    }
  }
  module_state.module = Py_NewRef(module);
  module_state.module_dict = Py_NewRef(PyModule_GetDict(module));
  ostrel::compat::WatchDict(module_state.module_dict);
  module_state.builtins = ostrel::compat::AddModule("builtins");
  if (module_state.builtins == nullptr) {
    return -1;
  }
  // As in the module's globals.
  if (PyDict_SetItemString(module_state.module_dict, "__builtins__", module_state.builtins) < 0) {
    return -1;
  }
  module_state.empty_tuple = PyTuple_New(0);
  module_state.empty_bytes = PyBytes_FromStringAndSize("", 0);
  module_state.empty_str = PyUnicode_FromStringAndSize("", 0);
  if (module_state.empty_tuple == nullptr || module_state.empty_bytes == nullptr ||
      module_state.empty_str == nullptr || ostrel::BuildConstantTable(module_state) < 0) {
    return -1;
  }
  OwnedRef bases = OwnedRef::Steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyType_Type)));
  if (!bases) {
    return -1;
  }
  module_state.metatype = ostrel::SharedTypeRegistry(nullptr, &ostrel::metatype_spec, bases.get());
  if (module_state.metatype == nullptr) {
    return -1;
  }
  ostrel::RefuseNewInstances(module_state.metatype);
  module_state.function_type =
      ostrel::SharedTypeRegistry(module_state.metatype, &ostrel::function_spec, nullptr);
  if (module_state.function_type == nullptr) {
    return -1;
  }
  module_state.super = ostrel::GetBuiltinName(ostrel::Constant(ostrel::ConstantId::kSuper));
  return module_state.super != nullptr ? 0 : -1;
}

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(ProbeExec)},
    {0, nullptr},
};

PyModuleDef probe_def = {
    /* .m_base = */ PyModuleDef_HEAD_INIT,
    /* .m_name = */ "_ostrel_probe",
    /* .m_doc = */ "Test-only access to the runtime library.",
    /* .m_size = */ 0,
    /* .m_methods = */ nullptr,
    /* .m_slots = */ probe_slots,
    /* .m_traverse = */ nullptr,
    /* .m_clear = */ nullptr,
    /* .m_free = */ nullptr,
};

}  // namespace
}  // namespace probe

PyMODINIT_FUNC PyInit__ostrel_probe(void) { return PyModuleDef_Init(&probe::probe_def); }
