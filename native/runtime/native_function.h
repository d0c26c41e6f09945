// NativeFunction: the runtime's function type, Python-visible as
// _ostrel_3_2_3.ostrel_function_or_method, and its metatype. Both are shared
// by every module built with this runtime version (see shared_types.h).
#pragma once

#include "python_api.h"

#include "module_state.h"

namespace ostrel {

struct ModuleState;

// Behaviour bits of NativeFunction::flags.
inline constexpr int kFunctionStatic = 0x1;     // cancels kFunctionUnbound
inline constexpr int kFunctionUnbound = 0x4;    // self comes from the first positional argument
inline constexpr int kFunctionCoroutine = 0x8;  // _is_coroutine gives asyncio's marker
// Set by SetOwnAnnotations, cleared by any assignment of __annotate__ or
// __annotations__: from 3.14 on, __annotate__ gives the function's own
// annotate function.
inline constexpr int kFunctionOwnAnnotate = 0x100;

// Returns a new 2-tuple (defaults, keyword defaults), or null with an exception set.
using DefaultsGetter = PyObject *(*)(PyObject *function);

// The instance layout: the host's PyCMethodObject, then fields of our own.
// Owned fields hold strong references; an empty field is null, never None.
struct NativeFunction {
  PyCMethodObject base;  // m_ml (static, not owned), m_self (the object itself, not owned),
                         // m_module (owned), m_weakreflist, vectorcall, mm_class (owned)
  PyObject *dict;        // owned; created on first need
  PyObject *name;        // owned; interned ml_name, made on first read
  PyObject *qualname;    // owned; set at creation
  PyObject *doc;         // owned; made from ml_doc on first read, or assigned
  PyObject *globals;     // owned; set at creation
  PyObject *code;        // owned; may be empty
  PyObject *reserved1;   // owned: the module whose state the function runs with, or null
  PyObject *reserved2;   // owned; only traversal and clearing touch it
  int flags;             // kFunction* bits
  PyObject *defaults;    // owned: tuple or None
  PyObject *kwdefaults;  // owned: dict or None
  DefaultsGetter defaults_getter;  // optional; fills defaults and kwdefaults on first read
  PyObject *annotations;           // owned: dict
  PyObject *is_coroutine;          // owned: cached value of _is_coroutine
};

inline NativeFunction *AsNativeFunction(PyObject *op) noexcept {
  return reinterpret_cast<NativeFunction *>(op);
}

// The state of the module that `function` (a NativeFunction) was made for:
// the state of its reserved object 1, or null with SystemError when it has
// none (a function whose module went away, or one made by other code).
inline ModuleState *NativeFunctionState(PyObject *function) noexcept {
  PyObject *module = AsNativeFunction(function)->reserved1;  // borrowed
  ModuleState *state = module != nullptr ? ModuleStateOf(module) : nullptr;
  if (state == nullptr || state->module == nullptr) {
    PyErr_SetString(PyExc_SystemError, "native function without module state");
    return nullptr;
  }
  return state;
}

// The type specifications that SharedTypeRegistry creates the types from.
extern PyType_Spec function_spec;
extern PyType_Spec metatype_spec;

// Creates a function of `state`'s function type, which runs with `state`
// (it holds a reference to `state`'s module). `def` is static and
// outlives the function; `qualname` (str) and `globals` (dict) are required;
// `module` (any object) and `code` may be null. All arguments are borrowed.
// Returns a new reference, or null with an exception set (SystemError for
// call flags without a vectorcall entry).
PyObject *NewNativeFunction(ModuleState *state, PyMethodDef *def, int flags, PyObject *qualname,
                            PyObject *module, PyObject *globals, PyObject *code) noexcept;

// Gives `metatype`, as SharedTypeRegistry returned it, a tp_new that raises what calling a
// type without one raises, "cannot create '...' instances", when it has none. Creating a class
// calls the tp_new of the winning metaclass unchecked, so deriving from the
// function type (whose metatype disallows instantiation) would crash
// without it. A metatype with a tp_new of its own is left as it is.
void RefuseNewInstances(PyTypeObject *metatype) noexcept;

// The guards of one call of a definition's function, which stands where the
// plain module has a Python frame: the interpreter's recursion guard and,
// from 3.14 on, the count of these calls on this thread against the
// recursion limit. Every run of a definition's function passes them, the
// direct ones of other code (a class's tp_init) too. EnterFunctionCall
// returns true, or false with RecursionError set (nothing to leave then);
// each true is followed by one LeaveFunctionCall.
bool EnterFunctionCall() noexcept;
void LeaveFunctionCall() noexcept;

// Gives `function` the annotations of its definition, `annotations` (a
// dict, not empty; the reference is stolen), and from 3.14 on an annotate
// function of its own that gives copies of them.
void SetOwnAnnotations(PyObject *function, PyObject *annotations) noexcept;

// Sets the defining class (the __class__ cell) of `function` to `cls`, taking
// a reference and releasing the previous one.
void SetDefiningClass(PyObject *function, PyObject *cls) noexcept;

}  // namespace ostrel
