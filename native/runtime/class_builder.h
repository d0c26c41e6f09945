// ClassBuilder: the steps of a class statement, as the interpreter's own
// class machinery takes them (PEP 560 base resolution, the metaclass from the
// bases, PEP 3115 namespace preparation), without going through
// __build_class__. The statement's code calls them in this order: the bases
// tuple, ResolveBases, CalculateMetaclass, PrepareNamespace, StoreOrigBases,
// the class-cell list, the body (SetNamespaceItem), CreateClass,
// FillClassCells, then binds the class. All arguments are borrowed.
#pragma once

#include "python_api.h"

#include <cstdint>

namespace ostrel {

struct ModuleState;

// New reference to `bases` (a tuple) with every non-class base replaced by
// the items of its __mro_entries__(bases); the same tuple when none changed.
// Returns null with an exception set.
PyObject *ResolveBases(ModuleState *state, PyObject *bases) noexcept;

// New reference to the most derived metaclass of the (resolved) `bases`;
// `type` for none. TypeError on a metaclass conflict.
PyObject *CalculateMetaclass(PyObject *bases) noexcept;

// New reference to the class namespace: metaclass.__prepare__(name, bases)
// when the metaclass has one, else a new dict; `metaclass` null means a
// statement without bases (a new dict, no lookup). "__module__",
// "__qualname__", "__firstlineno__" (`first_line`, where the interpreter's
// class bodies record it) and, when `doc` is not null, "__doc__" are stored
// by item assignment. Returns null with an exception set.
PyObject *PrepareNamespace(ModuleState *state, PyObject *metaclass, PyObject *bases, PyObject *name,
                           PyObject *qualname, PyObject *module_name, PyObject *doc,
                           int32_t first_line) noexcept;

// Stores "__static_attributes__" (`attributes`, a tuple of the names the
// methods assign on self) at the end of a class body, where the interpreter's
// class bodies record it. Returns 0, or -1 with an exception set.
int StoreStaticAttributes(PyObject *ns, PyObject *attributes) noexcept;

// Stores the bases as written under "__orig_bases__" when resolution changed
// them (`resolved` is not `bases`); the namespace must then be a dict.
// Returns 0, or -1 with an exception set.
int StoreOrigBases(PyObject *ns, PyObject *bases, PyObject *resolved) noexcept;

// Stores `value` under `key` (an interned str): with the key's cached hash
// into an exact dict, by item assignment into any other mapping.
// Returns 0, or -1 with an exception set.
int SetNamespaceItem(PyObject *ns, PyObject *key, PyObject *value) noexcept;

// New reference to metaclass(name, bases, ns), whatever it returns; null with
// an exception set.
PyObject *CreateClass(ModuleState *state, PyObject *metaclass, PyObject *name, PyObject *bases,
                      PyObject *ns) noexcept;

// Sets the defining class of every NativeFunction in `cells` (a list) to
// `cls`, in list order. Cannot fail.
void FillClassCells(PyObject *cells, PyObject *cls) noexcept;

}  // namespace ostrel
