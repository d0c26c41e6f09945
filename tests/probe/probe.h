// Shared helpers of the probe extension's translation units.
#pragma once

#include "python_api.h"

#include <cstddef>

#include "module_state.h"
#include "owned_ref.h"

namespace probe {

template <typename From>
PyCFunction Method(From *function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The probe's ModuleState: the state of its module object `module`.
inline ostrel::ModuleState *State(PyObject *module) { return ostrel::ModuleStateOf(module); }

// True when `object` is a NativeFunction of `state`'s function type;
// otherwise false with TypeError.
bool CheckFunction(ostrel::ModuleState *state, PyObject *object);

// Copies the items of a tuple into an array with one spare slot in front.
class ArgVector {
 public:
  explicit ArgVector(PyObject *tuple) : count_(PyTuple_GET_SIZE(tuple)) {
    storage_ = static_cast<PyObject **>(
        PyMem_Malloc(static_cast<size_t>(count_ + 1) * sizeof(PyObject *)));
    if (storage_ != nullptr) {
      storage_[0] = nullptr;
      for (Py_ssize_t i = 0; i < count_; i++) {
        storage_[i + 1] = PyTuple_GET_ITEM(tuple, i);
      }
    } else {
      PyErr_NoMemory();
    }
  }
  ~ArgVector() { PyMem_Free(static_cast<void *>(storage_)); }
  ArgVector(const ArgVector &) = delete;
  ArgVector &operator=(const ArgVector &) = delete;
  ArgVector(ArgVector &&) = delete;
  ArgVector &operator=(ArgVector &&) = delete;
  [[nodiscard]] bool ok() const { return storage_ != nullptr; }
  [[nodiscard]] PyObject *const *args() const { return storage_ + 1; }
  [[nodiscard]] Py_ssize_t count() const { return count_; }

 private:
  PyObject **storage_ = nullptr;
  Py_ssize_t count_ = 0;
};

// The method tables of the probe's parts, joined by the module.
extern PyMethodDef loading_methods[];
extern PyMethodDef function_methods[];
extern PyMethodDef call_methods[];
extern PyMethodDef class_methods[];
extern PyMethodDef path_methods[];

}  // namespace probe
