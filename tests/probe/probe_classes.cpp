// Probe wrappers: the class-statement procedure, and classes made from a
// type spec as a C extension makes them.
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
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace probe
