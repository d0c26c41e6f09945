// Traceback entries against the reference source and the code-object cache.
#include "traceback_entries.h"

#include <frameobject.h>

#include "module_state.h"

namespace ostrel {

namespace {
constexpr int32_t kCacheGrowth = 64;

// Order of a key (line, scope) against an entry: by line, then by scope, the
// scope of an entry being its code object's name. Neither form raises.
int CompareKey(int32_t line, const char *scope, const CodeObjectCacheEntry &entry) noexcept {
  if (line != entry.line) {
    return line < entry.line ? -1 : 1;
  }
  return -PyUnicode_CompareWithASCIIString(entry.code->co_name, scope);
}

int CompareKey(int32_t line, PyObject *scope, const CodeObjectCacheEntry &entry) noexcept {
  if (line != entry.line) {
    return line < entry.line ? -1 : 1;
  }
  return PyUnicode_Compare(scope, entry.code->co_name);  // two str: no failure
}

// Index of the first entry not less than the key, or count; count >= 1.
template <typename Scope>
int32_t Bisect(const CodeObjectCacheEntry *entries, int32_t count, int32_t line,
               Scope scope) noexcept {
  int32_t hi = count - 1;
  if (CompareKey(line, scope, entries[hi]) > 0) {
    return count;
  }
  int32_t lo = 0;
  int32_t mid = 0;
  while (lo < hi) {
    mid = lo + ((hi - lo) / 2);
    int order = CompareKey(line, scope, entries[mid]);
    if (order < 0) {
      hi = mid;
    } else if (order == 0) {
      return mid;
    } else {
      lo = mid + 1;
    }
  }
  return CompareKey(line, scope, entries[mid]) <= 0 ? mid : mid + 1;
}

}  // namespace

int32_t CodeObjectCache::Position(int32_t line, const char *scope) const noexcept {
  return Bisect(entries, count, line, scope);
}

PyCodeObject *CodeObjectCache::Find(int32_t line, const char *scope) const noexcept {
  if (line == 0 || entries == nullptr) {
    return nullptr;
  }
  int32_t idx = Position(line, scope);
  if (idx < count && CompareKey(line, scope, entries[idx]) == 0) {
    Py_INCREF(entries[idx].code);
    return entries[idx].code;
  }
  return nullptr;
}

void CodeObjectCache::Insert(int32_t line, PyCodeObject *code) noexcept {
  if (line == 0) {
    return;
  }
  if (entries == nullptr) {
    auto *fresh = static_cast<CodeObjectCacheEntry *>(
        PyMem_Malloc(kCacheGrowth * sizeof(CodeObjectCacheEntry)));
    if (fresh == nullptr) {
      return;
    }
    entries = fresh;
    capacity = kCacheGrowth;
    count = 1;
    Py_INCREF(code);
    entries[0] = {code, line};
    return;
  }
  PyObject *scope = code->co_name;
  int32_t idx = Bisect(entries, count, line, scope);
  if (idx < count && CompareKey(line, scope, entries[idx]) == 0) {
    Py_INCREF(code);
    Py_SETREF(entries[idx].code, code);
    return;
  }
  if (count == capacity) {
    auto *grown = static_cast<CodeObjectCacheEntry *>(PyMem_Realloc(
        entries, static_cast<size_t>(capacity + kCacheGrowth) * sizeof(CodeObjectCacheEntry)));
    if (grown == nullptr) {
      return;
    }
    entries = grown;
    capacity += kCacheGrowth;
  }
  for (int32_t i = count; i > idx; i--) {
    entries[i] = entries[i - 1];
  }
  Py_INCREF(code);
  entries[idx] = {code, line};
  count++;
}

void AddTracebackEntry(ModuleState *state, const char *display_name, int32_t line,
                       const char *file_name) noexcept {
  PyThreadState *tstate = PyThreadState_Get();
  // The pending exception is set aside while the entry is made: code that
  // looks for an exception of its own (the frame's builtins lookup, say)
  // must not take the pending one for it.
  compat::SavedException pending = compat::TakePendingException();
  if (compat::IsEmpty(pending)) {
    // A callee returned null without an exception: report that, as the
    // interpreter does, instead of an entry for nothing.
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    pending = compat::TakePendingException();
  }
  PyCodeObject *code = state->code_cache.Find(line, display_name);
  if (code == nullptr) {
    code = PyCode_NewEmpty(file_name, display_name, line);
    if (code == nullptr) {
      // Out of memory: the creation's exception replaces the pending one.
      compat::ReleaseSavedException(pending);
      return;
    }
    state->code_cache.Insert(line, code);
  }
  PyFrameObject *frame = PyFrame_New(tstate, code, state->module_dict, nullptr);
  Py_DECREF(code);  // the frame holds it
  if (frame == nullptr) {
    compat::RestorePendingException(pending);  // releases the frame's failure
    return;
  }
  compat::SetFrameLine(frame, line);
  // The entry goes onto the pending exception. Should that fail, the
  // exception is put back as it was, without the entry.
  compat::SavedException copy = compat::CopySavedException(pending);
  compat::RestorePendingException(pending);
  if (PyTraceBack_Here(frame) < 0) {
    compat::RestorePendingException(copy);
  } else {
    compat::ReleaseSavedException(copy);
  }
  Py_DECREF(frame);
}

}  // namespace ostrel
