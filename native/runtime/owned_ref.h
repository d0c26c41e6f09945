// OwnedRef: a move-only owner of one strong reference, for local variables.
// Never used in statics, in ModuleState or inside Python object structs.
#pragma once

#include "python_api.h"

namespace ostrel {

class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  OwnedRef(const OwnedRef &) = delete;
  OwnedRef &operator=(const OwnedRef &) = delete;
  OwnedRef(OwnedRef &&other) noexcept : object_(other.release()) {}
  OwnedRef &operator=(OwnedRef &&other) noexcept {
    PyObject *old = object_;
    object_ = other.release();
    Py_XDECREF(old);
    return *this;
  }
  ~OwnedRef() { Py_XDECREF(object_); }

  // Adopts a new reference (may be null).
  static OwnedRef Steal(PyObject *object) noexcept { return OwnedRef(object); }
  // Takes a reference of our own to a borrowed object (may be null).
  static OwnedRef NewRef(PyObject *object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  [[nodiscard]] PyObject *get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference on; the owner is empty afterwards.
  PyObject *release() noexcept {
    PyObject *object = object_;
    object_ = nullptr;
    return object;
  }
  // Releases the reference now (releasing can run arbitrary code).
  void reset() noexcept {
    PyObject *old = object_;
    object_ = nullptr;
    Py_XDECREF(old);
  }

 private:
  explicit OwnedRef(PyObject *object) noexcept : object_(object) {}
  PyObject *object_ = nullptr;
};

}  // namespace ostrel
