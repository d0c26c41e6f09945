// Probe wrappers: the class-statement procedure.
#include "class_builder.h"
#include "probe.h"

namespace probe {
namespace {

// --- class construction --------------------------------------------------------

PyObject *ResolveBases(PyObject *, PyObject *bases) {
  if (!PyTuple_Check(bases)) {
    PyErr_SetString(PyExc_TypeError, "expected a tuple");
    return nullptr;
  }
  return ostrel::ResolveBases(bases);
}

PyObject *CalculateMetaclass(PyObject *, PyObject *bases) {
  if (!PyTuple_Check(bases)) {
    PyErr_SetString(PyExc_TypeError, "expected a tuple");
    return nullptr;
  }
  return ostrel::CalculateMetaclass(bases);
}

PyObject *PrepareNamespace(PyObject *, PyObject *args) {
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
  return ostrel::PrepareNamespace(metaclass == Py_None ? nullptr : metaclass, bases, name, qualname,
                                  module_name, doc == Py_None ? nullptr : doc, first_line);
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

PyObject *CreateClass(PyObject *, PyObject *args) {
  PyObject *metaclass;
  PyObject *name;
  PyObject *bases;
  PyObject *ns;
  if (!PyArg_ParseTuple(args, "OUO!O", &metaclass, &name, &PyTuple_Type, &bases, &ns)) {
    return nullptr;
  }
  return ostrel::CreateClass(metaclass, name, bases, ns);
}

PyObject *FillClassCells(PyObject *, PyObject *args) {
  PyObject *cells;
  PyObject *cls;
  if (!PyArg_ParseTuple(args, "O!O", &PyList_Type, &cells, &cls)) {
    return nullptr;
  }
  Py_ssize_t count = PyList_GET_SIZE(cells);
  for (Py_ssize_t i = 0; i < count; i++) {
    if (!CheckFunction(PyList_GET_ITEM(cells, i))) {
      return nullptr;
    }
  }
  ostrel::FillClassCells(cells, cls);
  Py_RETURN_NONE;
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
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace probe
