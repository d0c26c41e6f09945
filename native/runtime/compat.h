// What differs between the interpreter versions the runtime supports, each
// behind one name. This is the only file that tests PY_VERSION_HEX: the rest
// of the tree reads as if there were one interpreter. Included by python_api.h.
#pragma once

#include <cstdint>

// Each minor version changes the C API, so the build stops at versions the
// runtime has not been proven on rather than compiling against them.
#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x03100000
#error "The runtime supports CPython 3.10 to 3.15."
#endif

#if PY_VERSION_HEX < 0x030B0000
#include <frameobject.h>  // 3.10 still exposes the frame's fields
#endif

namespace ostrel::compat {

// --- dictionaries -----------------------------------------------------------

// Borrowed value under `key`, whose hash is `hash`; null without an exception
// when it is absent. No public lookup takes a known hash.
inline PyObject *DictGetItemKnownHash(PyObject *dict, PyObject *key, Py_hash_t hash) noexcept {
  return _PyDict_GetItem_KnownHash(dict, key, hash);
}

// Stores `value` under `key` with its known `hash`. Returns 0, or -1 with an
// exception set.
inline int DictSetItemKnownHash(PyObject *dict, PyObject *key, PyObject *value,
                                Py_hash_t hash) noexcept {
#if PY_VERSION_HEX < 0x030D0000
  return _PyDict_SetItem_KnownHash(dict, key, value, hash);
#else
  // 3.13 no longer declares the known-hash store; for an exact str key
  // PyDict_SetItem reads the hash cached in the key just the same.
  (void)hash;
  return PyDict_SetItem(dict, key, value);
#endif
}

#if PY_VERSION_HEX >= 0x030C0000
// 3.12 deprecated the dict's version tag; a dict watcher tells of changes
// instead. One process-wide counter moves on every change of a watched dict
// (and when a dict starts being watched), which is all a cache needs: a
// number that differs after any change. Only the last dict given to
// WatchDict has a version.
inline int dict_watcher = -1;
inline uint64_t dict_events = 1;
inline PyObject *watched_dict = nullptr;  // borrowed; forgotten when it dies

inline int OnDictEvent(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) noexcept {
  if (dict == watched_dict) {
    dict_events++;
    if (event == PyDict_EVENT_DEALLOCATED) {
      watched_dict = nullptr;
    }
  }
  return 0;
}
#endif

// Makes DictVersion follow `dict` (borrowed). Cannot fail: where the changes
// of a dict cannot be followed, DictVersion reports 0 for it.
inline void WatchDict(PyObject *dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if (dict_watcher < 0) {
    dict_watcher = PyDict_AddWatcher(OnDictEvent);
    if (dict_watcher < 0) {
      PyErr_Clear();  // no free watcher: lookups are simply not cached
      return;
    }
  }
  // The previous dict is forgotten first: should the new one fail to be
  // watched, no version is reported for a pointer that may outlive its dict.
  if (watched_dict != nullptr && watched_dict != dict) {
    (void)PyDict_Unwatch(dict_watcher, watched_dict);  // alive: its death would have cleared it
    PyErr_Clear();
  }
  watched_dict = nullptr;
  if (PyDict_Watch(dict_watcher, dict) < 0) {
    PyErr_Clear();
    return;
  }
  watched_dict = dict;
  dict_events++;
#else
  (void)dict;  // every dict carries a version tag
#endif
}

// A number that changes whenever `dict` changes, or 0 when the changes of
// `dict` are not followed. No live dict reports a nonzero number that it
// reported before a change.
inline uint64_t DictVersion(PyObject *dict) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
  return dict == watched_dict ? dict_events : 0;
#endif
}

// --- modules ---------------------------------------------------------------

// New reference to the module `name` of the interpreter's module table, made
// empty there when it has none; or null with an exception set.
inline PyObject *AddModule(const char *name) noexcept {
#if PY_VERSION_HEX < 0x030D0000
  return Py_XNewRef(PyImport_AddModule(name));
#else
  // 3.13 gives the reference itself rather than a borrowed one.
  return PyImport_AddModuleRef(name);
#endif
}

// --- types and attributes ---------------------------------------------------

// New reference to the dict of `type`, or null. 3.12 keeps the dicts of the
// built-in static types per interpreter, behind PyType_GetDict.
inline PyObject *TypeDict(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return Py_XNewRef(type->tp_dict);
#else
  return PyType_GetDict(type);
#endif
}

// Borrowed attribute `name` of `type` along its MRO, through the type
// attribute cache, or null; sets no exception. The interpreter's own lookup
// has no public form.
inline PyObject *TypeLookup(PyTypeObject *type, PyObject *name) noexcept {
  return _PyType_Lookup(type, name);
}

// The attribute through the generic getter of `object`'s type, which that
// type must have: a new reference, or null with no exception set when it is
// missing, or null with an exception set. The lookup makes no exception
// object for a missing attribute.
inline PyObject *GenericGetAttrNoError(PyObject *object, PyObject *name) noexcept {
#if PY_VERSION_HEX < 0x030D0000
  return _PyObject_GenericGetAttrWithDict(object, name, nullptr, 1);
#else
  // 3.13's public form takes the same suppressing path for this getter.
  PyObject *result = nullptr;
  (void)PyObject_GetOptionalAttr(object, name, &result);
  return result;
#endif
}

// --- code objects and frames -----------------------------------------------

// A code object from its fields in the order of the interpreter's
// constructor. `qualname` and `exception_table` exist from 3.11 on and are
// ignored before. Returns a new reference, or null with an exception set.
inline PyCodeObject *NewCode(int argcount, int posonlyargcount, int kwonlyargcount, int nlocals,
                             int stacksize, int flags, PyObject *code, PyObject *consts,
                             PyObject *names, PyObject *varnames, PyObject *freevars,
                             PyObject *cellvars, PyObject *filename, PyObject *name,
                             PyObject *qualname, int firstlineno, PyObject *linetable,
                             PyObject *exception_table) noexcept {
#if PY_VERSION_HEX < 0x030B0000
  (void)qualname;
  (void)exception_table;
  return PyCode_NewWithPosOnlyArgs(argcount, posonlyargcount, kwonlyargcount, nlocals, stacksize,
                                   flags, code, consts, names, varnames, freevars, cellvars,
                                   filename, name, firstlineno, linetable);
#elif PY_VERSION_HEX < 0x030C0000
  return PyCode_NewWithPosOnlyArgs(argcount, posonlyargcount, kwonlyargcount, nlocals, stacksize,
                                   flags, code, consts, names, varnames, freevars, cellvars,
                                   filename, name, qualname, firstlineno, linetable,
                                   exception_table);
#else
  // 3.12 renamed the constructor to mark it unstable.
  return PyUnstable_Code_NewWithPosOnlyArgs(argcount, posonlyargcount, kwonlyargcount, nlocals,
                                            stacksize, flags, code, consts, names, varnames,
                                            freevars, cellvars, filename, name, qualname,
                                            firstlineno, linetable, exception_table);
#endif
}

// Sets the current line of a new frame of a placeholder code object whose
// first line is `line`.
inline void SetFrameLine(PyFrameObject *frame, int line) noexcept {
#if PY_VERSION_HEX < 0x030B0000
  frame->f_lineno = line;
#else
  // 3.11 made frames opaque; a new frame reports its code's first line,
  // which is `line` already.
  (void)frame;
  (void)line;
#endif
}

// --- the pending exception --------------------------------------------------

// An exception taken out of the thread state: owned references, or nothing.
struct SavedException {
#if PY_VERSION_HEX < 0x030C0000
  PyObject *type = nullptr;
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
#else
  PyObject *exception = nullptr;  // 3.12 keeps only the exception object
#endif
};

// Whether `saved` holds no exception.
inline bool IsEmpty(const SavedException &saved) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return saved.type == nullptr;
#else
  return saved.exception == nullptr;
#endif
}

// Takes the pending exception out; nothing is pending afterwards.
inline SavedException TakePendingException() noexcept {
  SavedException saved;
#if PY_VERSION_HEX < 0x030C0000
  PyErr_Fetch(&saved.type, &saved.value, &saved.traceback);
#else
  saved.exception = PyErr_GetRaisedException();
#endif
  return saved;
}

// A second set of references to what `saved` holds.
inline SavedException CopySavedException(const SavedException &saved) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return {Py_XNewRef(saved.type), Py_XNewRef(saved.value), Py_XNewRef(saved.traceback)};
#else
  return {Py_XNewRef(saved.exception)};
#endif
}

// Makes `saved` the pending exception again, releasing whatever is pending;
// `saved` is empty afterwards.
inline void RestorePendingException(SavedException &saved) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  PyErr_Restore(saved.type, saved.value, saved.traceback);
#else
  PyErr_SetRaisedException(saved.exception);
#endif
  saved = SavedException{};
}

// Releases what `saved` holds (type, value, traceback, in this order).
inline void ReleaseSavedException(SavedException &saved) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  Py_CLEAR(saved.type);
  Py_CLEAR(saved.value);
  Py_CLEAR(saved.traceback);
#else
  Py_CLEAR(saved.exception);
#endif
}

// --- class bodies -----------------------------------------------------------

// Whether the interpreter's class bodies record "__firstlineno__" (after
// "__qualname__") and "__static_attributes__" (at their end): 3.13 added both.
inline constexpr bool kClassBodiesRecordLines = PY_VERSION_HEX >= 0x030D0000;

// --- super -----------------------------------------------------------------

// Whether super().name(...) calls a method descriptor that it finds with
// self in front of the arguments (3.12's LOAD_SUPER_ATTR) rather than
// binding it first. For a self of another type, a slot wrapper's call and
// its binding raise TypeErrors of different texts.
inline constexpr bool kSuperCallsMethodsUnbound = PY_VERSION_HEX >= 0x030C0000;

// --- module definition -----------------------------------------------------

// The module slots that declare how the module goes with several
// interpreters: it keeps process-wide state, so no interpreter but the first
// may load it (3.12), and it needs the GIL (3.13).
#if PY_VERSION_HEX >= 0x030D0000
#define OSTREL_INTERPRETER_SLOTS                                              \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
      {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define OSTREL_INTERPRETER_SLOTS \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define OSTREL_INTERPRETER_SLOTS
#endif

}  // namespace ostrel::compat
