// Probe wrappers: the class-statement procedure, and classes made from a
// type spec as a C extension makes them.
#include "python_api.h"

#include <cstdint>
#include <cstring>

#include "class_builder.h"
#include "probe.h"

namespace probe {
namespace {

using ostrel::OwnedRef;

// --- class construction --------------------------------------------------------

PyObject *ResolveBases(PyObject *module, PyObject *bases) {
  ostrel::ModuleState *state = State(module);
  if (!PyTuple_Check(bases)) {
    PyErr_SetString(PyExc_TypeError, "expected a tuple");
    return nullptr;
  }
  return ostrel::ResolveBases(state, bases);
}

PyObject *CalculateMetaclass(PyObject *, PyObject *bases) {
  if (!PyTuple_Check(bases)) {
    PyErr_SetString(PyExc_TypeError, "expected a tuple");
    return nullptr;
  }
  return ostrel::CalculateMetaclass(bases);
}

PyObject *PrepareNamespace(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  PyObject *metaclass;
  PyObject *bases;
  PyObject *name;
  PyObject *qualname;
  PyObject *module_name;
  PyObject *doc;
  int first_line = 1;
  if (!PyArg_ParseTuple(args, "OO!UUUO|i", &metaclass, &PyTuple_Type, &bases, &name, &qualname,
                        &module_name, &doc, &first_line)) {
    return nullptr;
  }
  return ostrel::PrepareNamespace(state, metaclass == Py_None ? nullptr : metaclass, bases, name,
                                  qualname, module_name, doc == Py_None ? nullptr : doc,
                                  first_line);
}

PyObject *StoreOrigBases(PyObject *, PyObject *args) {
  PyObject *ns;
  PyObject *bases;
  PyObject *resolved;
  if (!PyArg_ParseTuple(args, "OOO", &ns, &bases, &resolved)) {
    return nullptr;
  }
  if (ostrel::StoreOrigBases(ns, bases, resolved) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *SetNamespaceItem(PyObject *, PyObject *args) {
  PyObject *ns;
  PyObject *key;
  PyObject *value;
  if (!PyArg_ParseTuple(args, "OUO", &ns, &key, &value)) {
    return nullptr;
  }
  if (ostrel::SetNamespaceItem(ns, key, value) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *CreateClass(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  PyObject *metaclass;
  PyObject *name;
  PyObject *bases;
  PyObject *ns;
  if (!PyArg_ParseTuple(args, "OUO!O", &metaclass, &name, &PyTuple_Type, &bases, &ns)) {
    return nullptr;
  }
  return ostrel::CreateClass(state, metaclass, name, bases, ns);
}

PyObject *FillClassCells(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  PyObject *cells;
  PyObject *cls;
  if (!PyArg_ParseTuple(args, "O!O", &PyList_Type, &cells, &cls)) {
    return nullptr;
  }
  Py_ssize_t count = PyList_GET_SIZE(cells);
  for (Py_ssize_t i = 0; i < count; i++) {
    if (!CheckFunction(state, PyList_GET_ITEM(cells, i))) {
      return nullptr;
    }
  }
  ostrel::FillClassCells(cells, cls);
  Py_RETURN_NONE;
}

// --- classes made in C ------------------------------------------------------

PyType_Slot spec_subclass_slots[] = {
    {0, nullptr},
};

PyType_Spec spec_subclass_spec = {
    /* .name = */ "_ostrel_probe.SpecSubclass",
    /* .basicsize = */ 0,
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DEFAULT,
    /* .slots = */ spec_subclass_slots,
};

// spec_subclass(base, init=None): a new subclass of `base` made from a type
// spec, which inherits the base's slots (tp_init included). A given `init`
// is stored in the class dict as __init__ directly, as a C extension fills
// its dict: without the slot update that an assignment to the class makes.
PyObject *SpecSubclass(PyObject *, PyObject *args) {
  PyObject *base;
  PyObject *init = Py_None;
  if (!PyArg_ParseTuple(args, "O!|O", &PyType_Type, &base, &init)) {
    return nullptr;
  }
  OwnedRef bases = OwnedRef::Steal(PyTuple_Pack(1, base));
  if (!bases) {
    return nullptr;
  }
  OwnedRef type = OwnedRef::Steal(PyType_FromSpecWithBases(&spec_subclass_spec, bases.get()));
  if (!type || init == Py_None) {
    return type.release();
  }
  auto *created = reinterpret_cast<PyTypeObject *>(type.get());
  OwnedRef dict = OwnedRef::Steal(ostrel::compat::TypeDict(created));
  if (!dict || PyDict_SetItemString(dict.get(), "__init__", init) < 0) {
    return nullptr;
  }
  PyType_Modified(created);
  return type.release();
}

// same_init_slot(a, b): whether the two classes have the same tp_init.
PyObject *SameInitSlot(PyObject *, PyObject *args) {
  PyObject *first;
  PyObject *second;
  if (!PyArg_ParseTuple(args, "O!O!", &PyType_Type, &first, &PyType_Type, &second)) {
    return nullptr;
  }
  if (reinterpret_cast<PyTypeObject *>(first)->tp_init ==
      reinterpret_cast<PyTypeObject *>(second)->tp_init) {
    Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

// The state of `module`, the module quenalric.errors.types of the calling
// interpreter: its definition's name and state size are checked (the probe
// has no pointer to the definition itself). Null with TypeError for any
// other object.
ostrel::ModuleState *TypesModuleState(PyObject *module) {
  PyModuleDef *def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
  ostrel::ModuleState *state = nullptr;
  if (def != nullptr && def->m_size == static_cast<Py_ssize_t>(sizeof(ostrel::ModuleState)) &&
      def->m_name != nullptr && std::strcmp(def->m_name, "types") == 0) {
    state = State(module);
  }
  if (state == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "expected the module quenalric.errors.types");
  }
  return state;
}

// failure_memo(module): the one-step class call's memo in the module's
// state, as (address of the class or 0, version). The class is only named
// by its address: the memo holds no reference to it, so it may be gone.
PyObject *FailureMemo(PyObject *, PyObject *module) {
  ostrel::ModuleState *state = TypesModuleState(module);
  if (state == nullptr) {
    return nullptr;
  }
  return Py_BuildValue(
      "(KK)",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(state->unchanged_class.type)),
      static_cast<unsigned long long>(state->unchanged_class.version));
}

// Adds `object` (borrowed; null is left out) to `dict` under `name`.
// Returns 0, or -1 with an exception set.
int AddOwned(PyObject *dict, const char *name, PyObject *object) {
  return object == nullptr ? 0 : PyDict_SetItemString(dict, name, object);
}

// state_objects(module): every object that the module's state owns, by the
// name of its field ("constants[3]", "code_cache[0]" for the arrays), listed
// here apart from the module's own traversal, which the tests hold against
// this list.
PyObject *StateObjects(PyObject *, PyObject *module) {
  ostrel::ModuleState *state = TypesModuleState(module);
  if (state == nullptr) {
    return nullptr;
  }
  OwnedRef dict = OwnedRef::Steal(PyDict_New());
  if (!dict) {
    return nullptr;
  }
  const struct {
    const char *name;
    PyObject *object;
  } fields[] = {
      {"module_dict", state->module_dict},
      {"builtins", state->builtins},
      {"runtime_module", state->runtime_module},
      {"empty_tuple", state->empty_tuple},
      {"empty_bytes", state->empty_bytes},
      {"metatype", reinterpret_cast<PyObject *>(state->metatype)},
      {"function_type", reinterpret_cast<PyObject *>(state->function_type)},
      {"super", state->super},
      {"init_code", state->init_code},
      {"raising_code", state->raising_code},
      {"raising_linetable", state->raising_linetable},
      {"source_file", state->source_file},
      {"source_file_encoded", state->source_file_encoded},
  };
  for (const auto &field : fields) {
    if (AddOwned(dict.get(), field.name, field.object) < 0) {
      return nullptr;
    }
  }
  char name[32];
  for (int i = 0; i < ostrel::kConstantCount; i++) {
    PyOS_snprintf(name, sizeof(name), "constants[%d]", i);
    if (AddOwned(dict.get(), name, state->constants[i]) < 0) {
      return nullptr;
    }
  }
  for (int32_t i = 0; i < state->code_cache.count; i++) {
    PyOS_snprintf(name, sizeof(name), "code_cache[%d]", static_cast<int>(i));
    if (AddOwned(dict.get(), name,
                 reinterpret_cast<PyObject *>(state->code_cache.entries[i].code)) < 0) {
      return nullptr;
    }
  }
  return dict.release();
}

}  // namespace

PyMethodDef class_methods[] = {
    {"resolve_bases", ResolveBases, METH_O, nullptr},
    {"calculate_metaclass", CalculateMetaclass, METH_O, nullptr},
    {"prepare_namespace", PrepareNamespace, METH_VARARGS, nullptr},
    {"store_orig_bases", StoreOrigBases, METH_VARARGS, nullptr},
    {"set_namespace_item", SetNamespaceItem, METH_VARARGS, nullptr},
    {"create_class", CreateClass, METH_VARARGS, nullptr},
    {"fill_class_cells", FillClassCells, METH_VARARGS, nullptr},
    {"spec_subclass", SpecSubclass, METH_VARARGS, nullptr},
    {"same_init_slot", SameInitSlot, METH_VARARGS, nullptr},
    {"failure_memo", FailureMemo, METH_O, nullptr},
    {"state_objects", StateObjects, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace probe
