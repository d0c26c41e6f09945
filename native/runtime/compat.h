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

// Whether a dict's version tag tells of its changes (DictVersionTag). 3.12
// deprecated the tag; a dict watcher tells of changes instead.
inline constexpr bool kDictsCarryVersionTags = PY_VERSION_HEX < 0x030C0000;

// The version tag of `dict`, where dicts carry one; 0 elsewhere.
inline uint64_t DictVersionTag(PyObject *dict) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
  (void)dict;
  return 0;
#endif
}

// Adds a dict watcher to the current interpreter (watchers are per
// interpreter) that calls `OnChange()` on every event of a dict it watches:
// its id, or -1 without an exception where there is none (before 3.12, or
// when the interpreter has no free watcher).
template <void (*OnChange)()>
inline int AddDictWatcher() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  int id = PyDict_AddWatcher([](PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
    OnChange();
    return 0;
  });
  if (id < 0) {
    PyErr_Clear();
  }
  return id;
#else
  return -1;
#endif
}

// Starts (true) or stops (false) watcher `id` on `dict`; returns whether it
// did. Sets no exception.
inline bool SetDictWatched(int id, PyObject *dict, bool watched) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if ((watched ? PyDict_Watch(id, dict) : PyDict_Unwatch(id, dict)) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
#else
  (void)id;
  (void)dict;
  (void)watched;
  return false;
#endif
}

// Removes watcher `id` from the current interpreter. Sets no exception.
inline void ClearDictWatcher(int id) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if (PyDict_ClearWatcher(id) < 0) {
    PyErr_Clear();
  }
#else
  (void)id;
#endif
}

// --- weak references ----------------------------------------------------------

// New reference to the object of weak reference `ref`, or to None when it
// died; null with an exception set when `ref` is no weak reference.
inline PyObject *WeakrefTarget(PyObject *ref) noexcept {
#if PY_VERSION_HEX < 0x030D0000
  return Py_XNewRef(PyWeakref_GetObject(ref));
#else
  // 3.13 deprecated the borrowed form.
  PyObject *target = nullptr;
  if (PyWeakref_GetRef(ref, &target) < 0) {
    return nullptr;
  }
  return target != nullptr ? target : Py_NewRef(Py_None);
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

// Whether `object` has the attribute `name`: 1, or 0 when it has not or the
// lookup failed; sets no exception and reports none.
inline int HasAttrQuiet(PyObject *object, PyObject *name) noexcept {
#if PY_VERSION_HEX < 0x030D0000
  return PyObject_HasAttr(object, name);
#else
  // 3.13's PyObject_HasAttr writes a failure other than AttributeError to
  // stderr as an unraisable exception.
  int found = PyObject_HasAttrWithError(object, name);
  if (found < 0) {
    PyErr_Clear();
    return 0;
  }
  return found;
#endif
}

// --- interpreter internals ------------------------------------------------
//
// Fields of the interpreter's objects that the C API declares but documents
// as internal, or documents with a version limit; each read is here, once.

// A number that changes with every change of `type`'s own dict, and that no
// other state of any type carried before; 0 when there is none now (a
// lookup through the type attribute cache may give one). From 3.11 on a
// change of a base or of the bases changes it too, but not on 3.10.
inline uint64_t TypeAttributesVersion(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX < 0x030B0000
  // 3.10 hands version tags out again from 1 after sys._clear_type_cache()
  // and after 2**32 of them, so an equal tag may stand for a changed class.
  // The version of the class's dict (PEP 509: one process-wide 64-bit
  // counter, moved by every change of any dict) is never given twice; every
  // change of the class's own attributes goes through its dict, and the
  // slots that those changes update follow them.
  return reinterpret_cast<PyDictObject *>(type->tp_dict)->ma_version_tag;
#else
  // tp_version_tag, "internal use only" in the documentation: set to 0 by
  // every change of the type or a base, a new number at the next lookup.
  // From 3.11 on no number is given twice (from 3.12 on, within one
  // interpreter: heap types count per interpreter); when the counter, or
  // 3.12's allowance of tags per class, runs out, the type keeps 0.
  return type->tp_version_tag;
#endif
}

// Whether TypeAttributesVersion changes with the type's bases as well.
inline constexpr bool kTypeAttributesVersionFollowsBases = PY_VERSION_HEX >= 0x030B0000;

// The hash cached in the str `str`, or -1 when none was computed yet.
inline Py_hash_t StrCachedHash(PyObject *str) noexcept {
#if PY_VERSION_HEX < 0x030F0000
  // The hash field of PyASCIIObject, which the headers declare and
  // document only as "-1 if not set".
  return reinterpret_cast<PyASCIIObject *>(str)->hash;
#else
  // 3.15 gives the read a name of the unstable API.
  return PyUnstable_Unicode_GET_CACHED_HASH(str);
#endif
}

// The hash cached in the bytes `bytes`, or -1 when none was computed yet
// (the test probe reads it). 3.11 deprecated the field, PyBytesObject's
// ob_shash, without a replacement; every supported version still fills it.
inline Py_hash_t BytesCachedHash(PyObject *bytes) noexcept {
  // clang-format off: the pragma macros are no statements
  _Py_COMP_DIAG_PUSH
  _Py_COMP_DIAG_IGNORE_DEPR_DECLS
  return reinterpret_cast<PyBytesObject *>(bytes)->ob_shash;
  _Py_COMP_DIAG_POP
  // clang-format on
}

// Makes the canonical form of the str `str`. Returns 0, or -1 with an
// exception set.
inline int StrReady(PyObject *str) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  // PyUnicode_READY, deprecated since 3.10: only strs made through the
  // legacy API of 3.10 and 3.11 need it.
  return PyUnicode_READY(str);
#else
  // From 3.12 on every str is ready; the macro does nothing.
  (void)str;
  return 0;
#endif
}

// The slot table entry (name, slot offset, wrapper, flags) that the slot
// wrapper `descr` (exactly a wrapper_descriptor) stands for: its d_base,
// a field of PyWrapperDescrObject, which the headers declare and the
// documentation does not describe.
inline const wrapperbase *WrapperDescrSlot(PyObject *descr) noexcept {
  return reinterpret_cast<PyWrapperDescrObject *>(descr)->d_base;
}

// The slot function that the slot wrapper `descr` calls, as the generic
// pointer that its d_wrapped field (undocumented, as d_base) holds.
inline void *WrapperDescrFunction(PyObject *descr) noexcept {
  return reinterpret_cast<PyWrapperDescrObject *>(descr)->d_wrapped;
}

// Replaces the args of the exception `exception` with the tuple `args`
// (borrowed), as BaseException's __new__ stores them; cannot fail.
inline void SetExceptionArgs(PyObject *exception, PyObject *args) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  // The args field of PyBaseExceptionObject, which the headers declare;
  // the C API has no setter before 3.12.
  Py_XSETREF(reinterpret_cast<PyBaseExceptionObject *>(exception)->args, Py_NewRef(args));
#else
  PyException_SetArgs(exception, args);
#endif
}

// A function kept out of line, so that the fast path that calls it on its
// rare branches keeps its own registers; a plain function elsewhere.
#ifdef _MSC_VER
#define OSTREL_NOINLINE __declspec(noinline)
#elif defined(__GNUC__)
#define OSTREL_NOINLINE __attribute__((noinline))
#else
#define OSTREL_NOINLINE
#endif

// Whether the allocation of an object that the collector tracks can run a
// collection, and with it finalisers, weakref callbacks and gc.callbacks,
// before it returns: up to 3.11. 3.12 only schedules the collection there,
// for the eval loop's next check.
inline constexpr bool kCollectsDuringAllocation = PY_VERSION_HEX < 0x030C0000;

// --- calls -----------------------------------------------------------------

// The argument count parameter of a METH_METHOD function (PyCMethod): size_t
// up to 3.13, Py_ssize_t from 3.14 on, as in the other fast calls. Taken
// from the interpreter's own declaration rather than from its version.
template <typename>
struct ArgCountOf;
template <typename R, typename Self, typename Class, typename Args, typename Count, typename Names>
struct ArgCountOf<R (*)(Self, Class, Args, Count, Names)> {
  using Type = Count;
};
using MethodArgCount = ArgCountOf<PyCMethod>::Type;

// The __annotate__ entry of a function type's attribute table, with its
// getter and setter: 3.14's deferred annotations give functions an annotate
// function, which functools.wraps copies instead of __annotations__.
#if PY_VERSION_HEX >= 0x030E0000
#define OSTREL_ANNOTATE_GETSET(getter, setter) {"__annotate__", getter, setter, nullptr, nullptr},
#else
#define OSTREL_ANNOTATE_GETSET(getter, setter)
#endif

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

// The recursion guards that a Python statement super().__init__(message)
// passes besides its frames', which decide the RecursionError message of a
// loop through it: the "where" text of each, or null where it passes none.
// 3.10 calls super itself through tp_call, inside the guard of a C call;
// 3.10 and 3.11 call a slot wrapper such as Exception.__init__ so too. From
// 3.12 on Python frames count against a limit of their own, which such a
// loop reaches first: no C guard speaks.
inline constexpr const char *kSuperCallGuard =
    PY_VERSION_HEX < 0x030B0000 ? " while calling a Python object" : nullptr;
inline constexpr const char *kSlotWrapperCallGuard =
    PY_VERSION_HEX < 0x030C0000 ? " while calling a Python object" : nullptr;

// --- recursion ----------------------------------------------------------------

// Whether the function type's calls count their own depth against the
// recursion limit. They stand where the plain module has Python frames,
// which count against that limit; 3.14 measures the C stack in
// Py_EnterRecursiveCall ("Stack overflow (used N kB)") instead, so these
// calls count themselves, and a loop through them ends as the plain module's
// does. Before 3.14 their recursion guard reaches that limit itself.
inline constexpr bool kCountFrameDepth = PY_VERSION_HEX >= 0x030E0000;

// --- module definition -----------------------------------------------------

// The module slots that declare how the module goes with several
// interpreters: its state lives in its module object and it holds no object
// across interpreters, so every interpreter may load it, also one with a GIL
// of its own (3.12); it needs the GIL (3.13). 3.10 and 3.11 have no such
// slots and load it in any of their interpreters.
#if PY_VERSION_HEX >= 0x030D0000
#define OSTREL_INTERPRETER_SLOTS                                        \
  {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED}, \
      {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define OSTREL_INTERPRETER_SLOTS \
  {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define OSTREL_INTERPRETER_SLOTS
#endif

// --- module state and classes -------------------------------------------------

// Frees a module's state block that the interpreter allocated and then lost
// track of: when a create step hands back a module that exists already, the
// interpreter gives it a new, empty block. Every supported version allocates
// the block with PyMem_Malloc (PyModule_ExecDef).
inline void FreeModuleStateBlock(void *block) noexcept { PyMem_Free(block); }

// The module that the heap type `type` is tied to (borrowed), or null. Every
// supported version keeps it in the heap type's ht_module, which the type
// visits and releases itself; PyType_GetModule reads it.
inline PyObject *HeapTypeModule(PyTypeObject *type) noexcept {
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    return nullptr;
  }
  return reinterpret_cast<PyHeapTypeObject *>(type)->ht_module;
}

// The module that `type`, a heap type, is tied to (borrowed), or null: the
// read of HeapTypeModule without its test, for code that only ever runs
// with a heap type (a class's own vectorcall entry, set on that class alone).
inline PyObject *OwnModuleOfHeapType(PyTypeObject *type) noexcept {
  return reinterpret_cast<PyHeapTypeObject *>(type)->ht_module;
}

// Ties the heap type `cls`, made by a class statement (which ties it to no
// module), to `module` (borrowed; the type takes its own reference), as
// PyType_FromModuleAndSpec ties the types it makes.
inline void SetHeapTypeModule(PyTypeObject *cls, PyObject *module) noexcept {
  Py_XSETREF(reinterpret_cast<PyHeapTypeObject *>(cls)->ht_module, Py_NewRef(module));
}

}  // namespace ostrel::compat
