// Traceback entries against the reference source and the code-object cache.
#include "traceback.h"

#include <frameobject.h>

#include "module_state.h"

namespace ostrel {

namespace {
constexpr int32_t kCacheGrowth = 64;
}  // namespace

int32_t CodeObjectCache::Position(int32_t line) const noexcept {
  int32_t hi = count - 1;
  if (line > entries[hi].line) {
    return count;
  }
  int32_t lo = 0;
  int32_t mid = 0;
  while (lo < hi) {
    mid = lo + ((hi - lo) / 2);
    if (line < entries[mid].line) {
      hi = mid;
    } else if (line == entries[mid].line) {
      return mid;
    } else {
      lo = mid + 1;
    }
  }
  return line <= entries[mid].line ? mid : mid + 1;
}

PyCodeObject *CodeObjectCache::Find(int32_t line) const noexcept {
  if (line == 0 || entries == nullptr) {
    return nullptr;
  }
  int32_t idx = Position(line);
  if (idx < count && entries[idx].line == line) {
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
  int32_t idx = Position(line);
  if (idx < count && entries[idx].line == line) {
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

void AddTracebackEntry(const char *display_name, int32_t line, const char *file_name) noexcept {
  PyThreadState *tstate = PyThreadState_Get();
  PyCodeObject *code = module_state.code_cache.Find(line);
  if (code == nullptr) {
    // Set the pending exception aside while the placeholder is made.
    PyObject *type;
    PyObject *value;
    PyObject *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    code = PyCode_NewEmpty(file_name, display_name, line);
    if (code == nullptr) {
      // Out of memory: the creation's exception replaces the pending one.
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
      return;
    }
    PyErr_Restore(type, value, traceback);
    module_state.code_cache.Insert(line, code);
  }
  // Making the frame or the entry can fail with an exception of its own (out
  // of memory); the pending one is kept for that case and put back.
  PyObject *type;
  PyObject *value;
  PyObject *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(traceback);
  PyErr_Restore(type, value, traceback);
  PyFrameObject *frame = PyFrame_New(tstate, code, module_state.module_dict, nullptr);
  bool added = false;
  if (frame != nullptr) {
    frame->f_lineno = line;
    added = PyTraceBack_Here(frame) == 0;
  }
  if (added) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  } else {
    PyErr_Restore(type, value, traceback);  // releases what the failure left pending
  }
  Py_XDECREF(frame);
  Py_DECREF(code);
}

}  // namespace ostrel
