// The class-statement procedure.
#include "class_builder.h"

#include "calls.h"
#include "lookups.h"
#include "module_state.h"
#include "native_function.h"
#include "owned_ref.h"

namespace ostrel {
namespace {

// New reference to the tuple that base.__mro_entries__(bases) returns; null
// with no exception set when `base` has no __mro_entries__; null with an
// exception set on failure (TypeError when the result is not a tuple).
PyObject *MroEntries(ModuleState *state, PyObject *base, PyObject *bases) noexcept {
  // A missing attribute and a failed lookup both give null; ResolveBases tells them apart by
  // PyErr_Occurred.
  OwnedRef mro_entries =
      OwnedRef::Steal(GetAttrNoError(base, Constant(state, ConstantId::kDunderMroEntries)));
  if (!mro_entries) {
    return nullptr;
  }
  // The first slot is spare: the offset flag lets the callee overwrite args[-1] during the call,
  // and that must be memory this frame owns.
  PyObject *args[2] = {nullptr, bases};
  OwnedRef entries = OwnedRef::Steal(
      CallObject(state, mro_entries.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  mro_entries.reset();
  if (!entries) {
    return nullptr;
  }
  if (!PyTuple_Check(entries.get())) {
    entries.reset();
    PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
    return nullptr;
  }
  return entries.release();
}

// New list of the first `count` items of `tuple`, or null with an exception set.
PyObject *ListOfFirstItems(PyObject *tuple, Py_ssize_t count) noexcept {
  PyObject *list = PyList_New(count);
  if (list == nullptr) {
    return nullptr;
  }
  for (Py_ssize_t j = 0; j < count; j++) {
    // PyList_SET_ITEM steals a reference while the tuple keeps its own, hence the new one.
    PyList_SET_ITEM(list, j, Py_NewRef(PyTuple_GET_ITEM(tuple, j)));
  }
  return list;
}

}  // namespace

// Replaces each base that is not a class by the entries its __mro_entries__ returns. For (A, x,
// B), where x gives (C, D): A passes with no list made, x starts the list as [A] and extends it to
// [A, C, D], and B is appended, giving (A, C, D, B). When nothing is replaced the same tuple
// object comes back, and StoreOrigBases depends on that identity.
PyObject *ResolveBases(ModuleState *state, PyObject *bases) noexcept {
  Py_ssize_t count = PyTuple_GET_SIZE(bases);
  OwnedRef resolved;  // a list, made at the first base that __mro_entries__ replaces
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *base = PyTuple_GET_ITEM(bases, i);
    OwnedRef entries;  // what replaces a base that is not a class
    // A class is taken as it is, even if it has an __mro_entries__ attribute.
    if (!PyType_Check(base)) {
      entries = OwnedRef::Steal(MroEntries(state, base, bases));
      if (!entries && PyErr_Occurred()) {
        return nullptr;
      }
    }
    // Holds for classes and for other objects without the hook; both stay in place. Until a list
    // exists nothing needs copying, because ListOfFirstItems later picks up the bases passed so
    // far.
    if (!entries) {
      if (resolved && PyList_Append(resolved.get(), base) < 0) {
        return nullptr;
      }
      continue;
    }
    if (!resolved) {
      resolved = OwnedRef::Steal(ListOfFirstItems(bases, i));
      if (!resolved) {
        return nullptr;
      }
    }
    Py_ssize_t end = PyList_GET_SIZE(resolved.get());
    // Assigning to the empty slice at the end extends the list. An empty tuple adds nothing, so
    // that base simply disappears.
    if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) {
      return nullptr;
    }
  }
  if (resolved) {
    return PyList_AsTuple(resolved.get());
  }
  return Py_NewRef(bases);
}

// Finds the most derived type among the types of the bases. With M a subclass of type, bases whose
// types are type, M, type move the winner from type to M at the second base and keep it at the
// third. Two types where neither derives from the other raise TypeError. Bases should be resolved
// first, since the type of every item counts here, class or not.
PyObject *CalculateMetaclass(PyObject *bases) noexcept {
  Py_ssize_t count = PyTuple_GET_SIZE(bases);
  if (count == 0) {
    return Py_NewRef(reinterpret_cast<PyObject *>(&PyType_Type));
  }
  // Borrowed: the bases keep their types alive.
  PyTypeObject *winner = Py_TYPE(PyTuple_GET_ITEM(bases, 0));
  for (Py_ssize_t i = 1; i < count; i++) {
    PyTypeObject *type = Py_TYPE(PyTuple_GET_ITEM(bases, i));
    if (PyType_IsSubtype(winner, type)) {
      continue;
    }
    if (!PyType_IsSubtype(type, winner)) {
      PyErr_SetString(PyExc_TypeError,
                      "metaclass conflict: the metaclass of a derived class must be a "
                      "(non-strict) subclass of the metaclasses of all its bases");
      return nullptr;
    }
    winner = type;
  }
  return Py_NewRef(reinterpret_cast<PyObject *>(winner));
}

PyObject *PrepareNamespace(ModuleState *state, PyObject *metaclass, PyObject *bases, PyObject *name,
                           PyObject *qualname, PyObject *module_name, PyObject *doc,
                           int32_t first_line) noexcept {
  OwnedRef ns;
  // A null metaclass skips the __prepare__ lookup and gives a plain dict, as DefineQuenalricError
  // asks for. A metaclass without __prepare__ ends up with the same dict.
  if (metaclass != nullptr) {
    OwnedRef prepare =
        OwnedRef::Steal(GetAttrNoError(metaclass, Constant(state, ConstantId::kDunderPrepare)));
    if (prepare) {
      PyObject *args[3] = {nullptr, name, bases};
      ns = OwnedRef::Steal(
          CallObject(state, prepare.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      prepare.reset();
      if (!ns) {
        return nullptr;
      }
    } else if (PyErr_Occurred()) {
      return nullptr;
    }
  }
  if (!ns) {
    ns = OwnedRef::Steal(PyDict_New());
    if (!ns) {
      return nullptr;
    }
  }
  // __prepare__ may return any mapping, so these stores use the generic item protocol and may run
  // Python code.
  if (PyObject_SetItem(ns.get(), Constant(state, ConstantId::kDunderModule), module_name) < 0 ||
      PyObject_SetItem(ns.get(), Constant(state, ConstantId::kDunderQualname), qualname) < 0) {
    return nullptr;
  }
  // Decided at compile time: where class bodies do not record lines, the key is never made.
  // QuenalricError passes 10, its decorator's line, not 11.
  if constexpr (compat::kClassBodiesRecordLines) {
    OwnedRef key = OwnedRef::Steal(PyUnicode_InternFromString("__firstlineno__"));
    if (!key) {
      return nullptr;
    }
    OwnedRef line = OwnedRef::Steal(PyLong_FromLong(first_line));
    if (!line || PyObject_SetItem(ns.get(), key.get(), line.get()) < 0) {
      return nullptr;
    }
  } else {
    (void)first_line;
  }
  // With a null doc the key is left out altogether, not set to None.
  if (doc != nullptr &&
      PyObject_SetItem(ns.get(), Constant(state, ConstantId::kDunderDoc), doc) < 0) {
    return nullptr;
  }
  return ns.release();
}

int StoreOrigBases(PyObject *ns, PyObject *bases, PyObject *resolved) noexcept {
  // Compares identity, not equality: ResolveBases returns its argument itself when no base was
  // replaced, and only a replacement calls for __orig_bases__.
  if (resolved == bases) {
    return 0;
  }
  // Needs a dict: any other mapping fails with the interpreter's SystemError.
  return PyDict_SetItemString(ns, "__orig_bases__", bases);
}

int StoreStaticAttributes(PyObject *ns, PyObject *attributes) noexcept {
  if constexpr (compat::kClassBodiesRecordLines) {
    OwnedRef key = OwnedRef::Steal(PyUnicode_InternFromString("__static_attributes__"));
    if (!key) {
      return -1;
    }
    return SetNamespaceItem(ns, key.get(), attributes);
  } else {
    (void)ns;
    (void)attributes;
    return 0;
  }
}

int SetNamespaceItem(PyObject *ns, PyObject *key, PyObject *value) noexcept {
  // Only an exact dict takes the shortcut. A dict subclass may define its own __setitem__, which
  // must see the store, so it goes through PyObject_SetItem like other mappings.
  if (PyDict_CheckExact(ns)) {
    Py_hash_t hash = CachedHash(key);
    // No valid Python hash is -1, so this value can only mean failure.
    if (hash == -1) {
      return -1;
    }
    return compat::DictSetItemKnownHash(ns, key, value, hash);
  }
  return PyObject_SetItem(ns, key, value);
}

// Calls the metaclass with (name, bases, ns), as a class statement does once its body has run, so
// the namespace must be filled before this. The result is not checked to be a class, since a
// metaclass may return any object.
PyObject *CreateClass(ModuleState *state, PyObject *metaclass, PyObject *name, PyObject *bases,
                      PyObject *ns) noexcept {
  PyObject *args[4] = {nullptr, name, bases, ns};
  return CallObject(state, metaclass, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Runs once the class exists, giving each function in the list its defining class. `cells` must be
// a real list, because the size and item macros do not check.
void FillClassCells(PyObject *cells, PyObject *cls) noexcept {
  Py_ssize_t count = PyList_GET_SIZE(cells);
  for (Py_ssize_t i = 0; i < count; i++) {
    SetDefiningClass(PyList_GET_ITEM(cells, i), cls);
  }
}

}  // namespace ostrel
