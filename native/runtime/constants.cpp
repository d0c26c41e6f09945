// Building the constant table from the compressed stream.
#include "constants.h"

#include "owned_ref.h"

namespace ostrel {
namespace {

#include "constant_stream.inc"

void RaiseZlibImportError() noexcept {
  PyErr_Format(PyExc_ImportError,
               "Failed to import '%.20s.decompress' - cannot initialise module strings. String "
               "compression was configured with the C macro 'OSTREL_COMPRESS_STRINGS=%d'.",
               "zlib", 1);
}

// Returns a new reference to the unpacked stream, or null with an exception set.
PyObject *DecompressStream() noexcept {
  OwnedRef name = OwnedRef::Steal(PyUnicode_FromString("decompress"));
  if (!name) {
    return nullptr;
  }
  // The import machinery's own import, which calls no replaced
  // builtins.__import__: the plain module imports no zlib, so a hook of the
  // user's has no import of it to see, nor to fail.
  OwnedRef zlib = OwnedRef::Steal(PyImport_ImportModuleLevel("zlib", nullptr, nullptr, nullptr, 0));
  if (!zlib) {
    RaiseZlibImportError();
    return nullptr;
  }
  OwnedRef decompress = OwnedRef::Steal(PyObject_GetAttr(zlib.get(), name.get()));
  if (!decompress) {
    RaiseZlibImportError();
    return nullptr;
  }
  // The view refers to the stream in place; nothing is copied.
  OwnedRef view = OwnedRef::Steal(PyMemoryView_FromMemory(
      reinterpret_cast<char *>(const_cast<unsigned char *>(kCompressedConstants)),
      static_cast<Py_ssize_t>(sizeof(kCompressedConstants)), PyBUF_READ));
  if (!view) {
    return nullptr;
  }
  PyObject *result = PyObject_CallFunctionObjArgs(decompress.get(), view.get(), nullptr);
  view.reset();
  decompress.reset();
  zlib.reset();
  name.reset();
  return result;
}

}  // namespace

int BuildConstantTable(ModuleState &state) noexcept {
  OwnedRef unpacked = OwnedRef::Steal(DecompressStream());
  if (!unpacked) {
    return -1;
  }
  // A replaced zlib.decompress may hand back anything; read only what was checked.
  if (!PyBytes_CheckExact(unpacked.get()) ||
      PyBytes_GET_SIZE(unpacked.get()) != kUnpackedConstantsSize) {
    PyErr_Format(PyExc_ImportError,
                 "cannot initialise module strings: zlib.decompress returned %.200s of %zd "
                 "bytes, expected bytes of %zd bytes",
                 Py_TYPE(unpacked.get())->tp_name,
                 PyBytes_Check(unpacked.get()) ? PyBytes_GET_SIZE(unpacked.get())
                                               : static_cast<Py_ssize_t>(-1),
                 kUnpackedConstantsSize);
    return -1;
  }

  const char *data = PyBytes_AS_STRING(unpacked.get());
  Py_ssize_t offset = 0;
  for (int i = 0; i < kFirstBytesConstant; i++) {
    PyObject *text = PyUnicode_DecodeUTF8(data + offset, kConstantLengths[i], nullptr);
    if (!text) {
      return -1;
    }
    if (i >= kFirstInternedConstant) {
      PyUnicode_InternInPlace(&text);
    }
    Py_XSETREF(state.constants[i], text);
    offset += kConstantLengths[i];
  }
  for (int i = kFirstBytesConstant; i < kConstantCount; i++) {
    PyObject *bytes = PyBytes_FromStringAndSize(data + offset, kConstantLengths[i]);
    if (!bytes) {
      return -1;
    }
    Py_XSETREF(state.constants[i], bytes);
    offset += kConstantLengths[i];
  }
  unpacked.reset();

  // str and bytes keep their hash, so dict stores and keyword matching skip hashing later.
  for (PyObject *constant : state.constants) {
    if (PyObject_Hash(constant) == -1) {
      return -1;
    }
  }
  return 0;
}

}  // namespace ostrel
