// GetAttrNoError, GetBuiltinName and the cached module-global lookup.
#include "lookups.h"

#include <atomic>

#include "type_tests.h"

namespace ostrel {
namespace {

// Where dicts carry no version tag: a number that moves on every event of
// every watched dict, in every interpreter of the process, which is all a
// cache needs (a number that differs after any change of its dict). It stays
// process-wide, as a plain atomic number that names no object, so that a
// watcher needs no state of its own; each interpreter has its own watchers.
std::atomic<uint64_t> dict_events{1};

void OnDictEvent() noexcept { dict_events.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void UnwatchModuleDict(ModuleState *state) noexcept {
  if (state->dict_watched) {
    (void)compat::SetDictWatched(state->dict_watcher - 1, state->module_dict, false);
    state->dict_watched = false;
  }
}

void ReleaseDictWatcher(ModuleState *state) noexcept {
  UnwatchModuleDict(state);
  if (state->dict_watcher != 0) {
    compat::ClearDictWatcher(state->dict_watcher - 1);
    state->dict_watcher = 0;
  }
}

void WatchModuleDict(ModuleState *state) noexcept {
  if constexpr (compat::kDictsCarryVersionTags) {
    return;  // every dict carries a version tag
  }
  // Whoever replaced a followed dict unwatched it first; should the new one
  // fail to be watched, no version is reported for it.
  state->dict_watched = false;
  if (state->dict_watcher == 0) {
    int id = compat::AddDictWatcher<OnDictEvent>();
    if (id < 0) {
      return;  // no free watcher: lookups are simply not cached
    }
    state->dict_watcher = id + 1;
  }
  if (state->module_dict != nullptr &&
      compat::SetDictWatched(state->dict_watcher - 1, state->module_dict, true)) {
    state->dict_watched = true;
    OnDictEvent();
  }
}

uint64_t ModuleDictVersion(const ModuleState *state) noexcept {
  if constexpr (compat::kDictsCarryVersionTags) {
    return compat::DictVersionTag(state->module_dict);
  }
  return state->dict_watched ? dict_events.load(std::memory_order_relaxed) : 0;
}

PyObject *GetAttrNoError(PyObject *object, PyObject *name) noexcept {
  PyTypeObject *type = Py_TYPE(object);
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    // The generic lookup in its suppressing mode makes no exception object.
    return compat::GenericGetAttrNoError(object, name);
  }
  PyObject *result = type->tp_getattro != nullptr ? type->tp_getattro(object, name)
                                                  : PyObject_GetAttr(object, name);
  if (result != nullptr) {
    return result;
  }
  PyObject *pending = PyErr_Occurred();  // borrowed
  if (pending != nullptr && ExceptionTypeMatches(pending, PyExc_AttributeError)) {
    PyErr_Clear();
  }
  return nullptr;
}

namespace {

// New reference to `name` in a builtins namespace that is a dict, looked up
// as the interpreter's global lookup does (item access for a dict
// subclass); null with no exception set when it is absent.
PyObject *GetBuiltinItem(PyObject *builtins, PyObject *name) noexcept {
  if (PyDict_CheckExact(builtins)) {
    return Py_XNewRef(PyDict_GetItemWithError(builtins, name));
  }
  PyObject *result = PyObject_GetItem(builtins, name);
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
  }
  return result;
}

}  // namespace

PyObject *GetBuiltinName(ModuleState *state, PyObject *name) noexcept {
  PyObject *builtins = state->builtins;
  // The builtins dict stands in for a module that the module table lacked.
  PyObject *result =
      PyDict_Check(builtins) ? GetBuiltinItem(builtins, name) : GetAttrNoError(builtins, name);
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return result;
}

PyObject *GetModuleGlobal(ModuleState *state, PyObject *name, GlobalLookupCache *cache) noexcept {
  PyObject *dict = state->module_dict;
  // Read before the lookup: comparing keys can run code that changes the
  // dict, and a changed dict must then miss the cache next time.
  uint64_t tag = ModuleDictVersion(state);
  if (tag != 0 && tag == cache->version_tag) {
    if (cache->value != nullptr) {
      return Py_NewRef(cache->value);
    }
    return GetBuiltinName(state, name);  // known to be absent from the module dict
  }
  Py_hash_t hash = CachedHash(name);
  if (hash == -1) {
    return nullptr;
  }
  PyObject *value = compat::DictGetItemKnownHash(dict, name, hash);  // borrowed
  if (value == nullptr && PyErr_Occurred()) {
    // A key comparison failed: that is the lookup's error, and the name may
    // well be there, so nothing is cached.
    *cache = {0, nullptr};
    return nullptr;
  }
  cache->version_tag = tag;
  cache->value = value;
  if (value != nullptr) {
    return Py_NewRef(value);
  }
  // Builtins are never cached as a value: each use asks the builtins module.
  return GetBuiltinName(state, name);
}

}  // namespace ostrel
