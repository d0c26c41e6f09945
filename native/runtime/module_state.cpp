// The module state's traversal and release, and the per-interpreter record
// of the module that an interpreter executed.
#include "module_state.h"

#include <cstring>

#include "lookups.h"
#include "owned_ref.h"

namespace ostrel {
namespace {

// Every owned object field of ModuleState, for traversal and release.
template <typename Visit>
int ForEachObject(ModuleState *state, Visit visit) noexcept {
  PyObject **fields[] = {
      &state->module_dict,
      &state->builtins,
      &state->runtime_module,
      &state->empty_tuple,
      &state->empty_bytes,
      reinterpret_cast<PyObject **>(&state->metatype),
      reinterpret_cast<PyObject **>(&state->function_type),
      &state->super,
      &state->init_code,
      &state->raising_code,
      &state->raising_linetable,
      &state->source_file,
      &state->source_file_encoded,
  };
  for (PyObject **field : fields) {
    if (int result = visit(field)) {
      return result;
    }
  }
  for (PyObject *&constant : state->constants) {
    if (int result = visit(&constant)) {
      return result;
    }
  }
  for (int32_t i = 0; i < state->code_cache.count; i++) {
    auto **code = reinterpret_cast<PyObject **>(&state->code_cache.entries[i].code);
    if (int result = visit(code)) {
      return result;
    }
  }
  return 0;
}

// The interpreter's own dict (borrowed), or null with MemoryError. The
// interpreter makes the dict on first use and, when that allocation fails,
// clears the error and returns null: nothing else leads there.
PyObject *InterpreterDict() noexcept {
  PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (dict == nullptr && !PyErr_Occurred()) {
    PyErr_NoMemory();
  }
  return dict;
}

}  // namespace

int TraverseModuleState(ModuleState *state, visitproc visit, void *arg) noexcept {
  if (state == nullptr) {
    return 0;
  }
  return ForEachObject(state, [&](PyObject **field) noexcept {
    Py_VISIT(*field);
    return 0;
  });
}

void ClearModuleState(ModuleState *state) noexcept {
  if (state == nullptr) {
    return;
  }
  // The dict stays watched while the state holds it: stop first.
  ReleaseDictWatcher(state);
  state->global_cache = {0, nullptr};
  ForEachObject(state, [](PyObject **field) noexcept {
    Py_CLEAR(*field);
    return 0;
  });
  // The entries were released above, each set to null.
  PyMem_Free(state->code_cache.entries);
  state->code_cache = {0, 0, nullptr};
  state->unchanged_class = {nullptr, 0};
}

int FindRecordedModule(const char *key, PyObject **module, ModuleState **state) noexcept {
  *module = nullptr;
  *state = nullptr;
  PyObject *dict = InterpreterDict();  // borrowed
  if (dict == nullptr) {
    return -1;
  }
  OwnedRef name = OwnedRef::Steal(PyUnicode_FromString(key));
  if (!name) {
    return -1;
  }
  // Borrowed: (weak reference to the module, capsule of its state).
  PyObject *record = PyDict_GetItemWithError(dict, name.get());
  if (record == nullptr || !PyTuple_Check(record) || PyTuple_GET_SIZE(record) != 2) {
    return PyErr_Occurred() ? -1 : 0;
  }
  OwnedRef alive = OwnedRef::Steal(compat::WeakrefTarget(PyTuple_GET_ITEM(record, 0)));
  if (!alive) {
    return -1;
  }
  if (alive.get() == Py_None) {
    return 0;  // the module died: its state went with it
  }
  void *pointer = PyCapsule_GetPointer(PyTuple_GET_ITEM(record, 1), key);
  if (pointer == nullptr) {
    return -1;
  }
  auto *recorded = static_cast<ModuleState *>(pointer);
  if (!recorded->executing && !recorded->executed) {
    return 0;  // a failed exec whose record could not be removed
  }
  *module = alive.release();
  *state = recorded;
  return 0;
}

int RecordModule(const char *key, PyObject *module, ModuleState *state) noexcept {
  PyObject *dict = InterpreterDict();  // borrowed
  if (dict == nullptr) {
    return -1;
  }
  // The capsule's name must outlive it: `key` is a literal of the caller.
  OwnedRef weak = OwnedRef::Steal(PyWeakref_NewRef(module, nullptr));
  if (!weak) {
    return -1;
  }
  OwnedRef capsule = OwnedRef::Steal(PyCapsule_New(state, key, nullptr));
  if (!capsule) {
    return -1;
  }
  OwnedRef record = OwnedRef::Steal(PyTuple_Pack(2, weak.get(), capsule.get()));
  if (!record) {
    return -1;
  }
  return PyDict_SetItemString(dict, key, record.get());
}

int AdoptRecordedState(const char *key, PyObject *module, ModuleState *recorded) noexcept {
  ModuleState *state = ModuleStateOf(module);
  if (state == nullptr) {
    PyErr_SetString(PyExc_SystemError, "module has no state to adopt the recorded one");
    return -1;
  }
  if (state == recorded) {
    return 0;
  }
  if (RecordModule(key, module, state) < 0) {
    return -1;
  }
  // No failure from here on. The new block is empty (the interpreter zeroes
  // it); the recorded one is the interpreter's own allocation that it lost
  // track of when it handed the module to the create step again.
  std::memcpy(static_cast<void *>(state), static_cast<const void *>(recorded), sizeof(ModuleState));
  compat::FreeModuleStateBlock(recorded);
  return 0;
}

}  // namespace ostrel
