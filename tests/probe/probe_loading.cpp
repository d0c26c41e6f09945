// Probe wrappers: constants, the version check, traceback entries.
#include "python_api.h"

#include <cstdint>

#include "compat.h"
#include "constants.h"
#include "probe.h"
#include "traceback_entries.h"
#include "version.h"

namespace probe {
namespace {

using ostrel::OwnedRef;

// --- constants, version, traceback entries -------------------------------------

PyObject *Constants(PyObject *module, PyObject *) {
  ostrel::ModuleState *state = State(module);
  // The new list's slots start out null and the loop fills each of them before the list reaches
  // Python. PyList_SET_ITEM steals a reference, so Py_NewRef gives the list its own and the table
  // in the module state keeps its one. Py_NewRef needs a non-null object, so the constant table
  // must be built before this call.
  PyObject *list = PyList_New(ostrel::kConstantCount);
  if (list == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < ostrel::kConstantCount; i++) {
    PyList_SET_ITEM(list, i, Py_NewRef(state->constants[i]));
  }
  return list;
}

PyObject *RebuildConstants(PyObject *module, PyObject *) {
  if (ostrel::BuildConstantTable(*State(module)) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// True when a str or bytes object carries its hash.
PyObject *HashIsCached(PyObject *, PyObject *object) {
  // Reads the stored hash field without calling hash(), which would fill the field and make the
  // answer true. The value -1 marks a hash not yet computed, since Python never gives -1 as a real
  // hash. Instances of subclasses of str and bytes pass these checks too.
  if (PyUnicode_Check(object)) {
    return PyBool_FromLong(ostrel::compat::StrCachedHash(object) != -1 ? 1 : 0);
  }
  if (PyBytes_Check(object)) {
    return PyBool_FromLong(ostrel::compat::BytesCachedHash(object) != -1 ? 1 : 0);
  }
  PyErr_SetString(PyExc_TypeError, "expected str or bytes");
  return nullptr;
}

PyObject *PackVersion(PyObject *, PyObject *args) {
  const char *text;
  if (!PyArg_ParseTuple(args, "s", &text)) {
    return nullptr;
  }
  return PyLong_FromUnsignedLong(ostrel::PackRuntimeVersion(text));
}

PyObject *CheckVersion(PyObject *, PyObject *args) {
  unsigned long packed;
  const char *module_name = "quenalric.errors.types";
  // The "k" format does no overflow check, and the cast then keeps the low 32 bits. When the
  // second argument is omitted, module_name keeps its default.
  if (!PyArg_ParseTuple(args, "k|s", &packed, &module_name)) {
    return nullptr;
  }
  if (ostrel::CheckRuntimeVersion(static_cast<uint32_t>(packed), module_name) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The scope of compiled code such as compile("", "<x>", "exec").
constexpr const char kCompiledScope[] = "<module>";

PyObject *CacheFind(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  int line;
  const char *scope = kCompiledScope;
  if (!PyArg_ParseTuple(args, "i|s", &line, &scope)) {
    return nullptr;
  }
  PyCodeObject *code = state->code_cache.Find(line, scope);
  // A miss becomes None, not an exception. A hit is returned without another Py_NewRef, so the
  // reference that Find gives is the one the caller receives.
  return code != nullptr ? reinterpret_cast<PyObject *>(code) : Py_NewRef(Py_None);
}

PyObject *CacheInsert(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  int line;
  PyObject *code;
  // "O!" raises TypeError unless the argument is a code object, which makes the cast below valid.
  // The reference is borrowed from args.
  if (!PyArg_ParseTuple(args, "iO!", &line, &PyCode_Type, &code)) {
    return nullptr;
  }
  state->code_cache.Insert(line, reinterpret_cast<PyCodeObject *>(code));
  Py_RETURN_NONE;
}

PyObject *CachePosition(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  int line;
  const char *scope = kCompiledScope;
  if (!PyArg_ParseTuple(args, "i|s", &line, &scope)) {
    return nullptr;
  }
  // Position is asked only about a cache with at least one entry; an empty one raises ValueError
  // here.
  if (state->code_cache.count == 0) {
    PyErr_SetString(PyExc_ValueError, "the cache is empty");
    return nullptr;
  }
  return PyLong_FromLong(state->code_cache.Position(line, scope));
}

// (capacity, [(line, code), ...]) of the probe's cache.
PyObject *CacheEntries(PyObject *module, PyObject *) {
  ostrel::ModuleState *state = State(module);
  const ostrel::CodeObjectCache &cache = state->code_cache;
  // The list is held by an OwnedRef so that the early return below releases it even when partly
  // filled; list deallocation accepts null slots.
  OwnedRef entries = OwnedRef::Steal(PyList_New(cache.count));
  if (!entries) {
    return nullptr;
  }
  for (int32_t i = 0; i < cache.count; i++) {
    // "O" takes a new reference to the code object, so the result stays valid if the cache later
    // drops the entry. With two entries and capacity 64, the method returns (64, [(line, code),
    // (line, code)]).
    PyObject *item = Py_BuildValue("(iO)", cache.entries[i].line, cache.entries[i].code);
    if (item == nullptr) {
      return nullptr;
    }
    PyList_SET_ITEM(entries.get(), i, item);
  }
  return Py_BuildValue("(iO)", cache.capacity, entries.get());
}

// Raises `exception` with one traceback entry (display name, line).
PyObject *RaiseWithEntry(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  PyObject *exception;
  const char *display_name;
  int line;
  const char *file_name = "src/quenalric/errors/types.py";
  if (!PyArg_ParseTuple(args, "Osi|s", &exception, &display_name, &line, &file_name)) {
    return nullptr;
  }
  // The argument must be an exception instance, because its type is what gets raised. It is set
  // first so that it is already pending when the entry is added; returning null then raises it.
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
  ostrel::AddTracebackEntry(state, display_name, line, file_name);
  return nullptr;
}

// Adds an entry (display name, line) with no exception pending, as a failed
// call that set none would, and reports the failure.
PyObject *EntryWithoutException(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  const char *display_name;
  int line;
  if (!PyArg_ParseTuple(args, "si", &display_name, &line)) {
    return nullptr;
  }
  ostrel::AddTracebackEntry(state, display_name, line, "src/quenalric/errors/types.py");
  return nullptr;
}

}  // namespace

// METH_O passes the bare object instead of an argument tuple, which is why HashIsCached checks
// types itself. The all-null row ends the table.
PyMethodDef loading_methods[] = {
    {"constants", Constants, METH_NOARGS, nullptr},
    {"rebuild_constants", RebuildConstants, METH_NOARGS, nullptr},
    {"hash_is_cached", HashIsCached, METH_O, nullptr},
    {"pack_version", PackVersion, METH_VARARGS, nullptr},
    {"check_version", CheckVersion, METH_VARARGS, nullptr},
    {"cache_find", CacheFind, METH_VARARGS, nullptr},
    {"cache_insert", CacheInsert, METH_VARARGS, nullptr},
    {"cache_position", CachePosition, METH_VARARGS, nullptr},
    {"cache_entries", CacheEntries, METH_NOARGS, nullptr},
    {"raise_with_entry", RaiseWithEntry, METH_VARARGS, nullptr},
    {"entry_without_exception", EntryWithoutException, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace probe
