// The reference source as installed: the types.py that the module's code
// objects and traceback entries name, so that the interpreter's printer,
// linecache and debuggers show its real lines.
#include "lookups.h"
#include "module.h"
#include "module_state.h"
#include "owned_ref.h"

namespace quenalric {
namespace {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::module_state;
using ostrel::OwnedRef;

// New reference to the result of `function(args...)`, or null with an
// exception set.
template <typename... Args>
PyObject *Call(PyObject *function, Args... args) noexcept {
  PyObject *argv[] = {nullptr, args...};
  return PyObject_Vectorcall(function, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                             nullptr);
}

// The file-system work, through os.path, as a plain module's import does it.
struct PathFunctions {
  OwnedRef dirname;
  OwnedRef join;
  OwnedRef isfile;
  OwnedRef file_name;  // "types.py"
};

// Returns 0 with `functions` filled, or -1 with an exception set.
int GetPathFunctions(PathFunctions *functions) noexcept {
  OwnedRef os_path = OwnedRef::Steal(PyImport_ImportModule("os.path"));
  if (!os_path) {
    return -1;
  }
  functions->dirname = OwnedRef::Steal(PyObject_GetAttrString(os_path.get(), "dirname"));
  if (!functions->dirname) {
    return -1;
  }
  functions->join = OwnedRef::Steal(PyObject_GetAttrString(os_path.get(), "join"));
  if (!functions->join) {
    return -1;
  }
  functions->isfile = OwnedRef::Steal(PyObject_GetAttrString(os_path.get(), "isfile"));
  if (!functions->isfile) {
    return -1;
  }
  functions->file_name = OwnedRef::Steal(PyUnicode_FromString("types.py"));
  return functions->file_name ? 0 : -1;
}

// New reference to `directory`/types.py when that is a file; null with no
// exception set when it is not, or when `directory` is no str; null with an
// exception set on failure.
PyObject *SourceIn(const PathFunctions &functions, PyObject *directory) noexcept {
  if (!PyUnicode_Check(directory)) {
    return nullptr;
  }
  OwnedRef candidate =
      OwnedRef::Steal(Call(functions.join.get(), directory, functions.file_name.get()));
  if (!candidate) {
    return nullptr;
  }
  OwnedRef found = OwnedRef::Steal(Call(functions.isfile.get(), candidate.get()));
  if (!found) {
    return nullptr;
  }
  int is_file = PyObject_IsTrue(found.get());
  if (is_file < 0) {
    return nullptr;
  }
  return is_file ? candidate.release() : nullptr;
}

// Borrowed value of the dict under the key `name`; null without an exception
// when there is none, null with an exception when the key cannot be made.
PyObject *DictGetItem(PyObject *dict, const char *name) noexcept {
  OwnedRef key = OwnedRef::Steal(PyUnicode_InternFromString(name));
  if (!key) {
    return nullptr;
  }
  return PyDict_GetItemWithError(dict, key.get());
}

// New reference to the reference source in the directory of the module's
// own file (a wheel, an sdist install, an in-place build), or else in a
// directory of its package's import path (an editable install, whose
// package path leads to the checkout); null with no exception set when there
// is none; null with an exception set on failure.
PyObject *FindSource(PyObject *module_dict) noexcept {
  PathFunctions functions;
  if (GetPathFunctions(&functions) < 0) {
    return nullptr;
  }
  PyObject *own_file = DictGetItem(module_dict, "__file__");  // borrowed
  if (own_file == nullptr && PyErr_Occurred()) {
    return nullptr;
  }
  if (own_file != nullptr && PyUnicode_Check(own_file)) {
    OwnedRef hold = OwnedRef::NewRef(own_file);  // the calls below run Python code
    OwnedRef directory = OwnedRef::Steal(Call(functions.dirname.get(), own_file));
    if (!directory) {
      return nullptr;
    }
    PyObject *found = SourceIn(functions, directory.get());
    if (found != nullptr || PyErr_Occurred()) {
      return found;
    }
  }
  PyObject *package_name = DictGetItem(module_dict, "__package__");  // borrowed
  if (package_name == nullptr || !PyUnicode_Check(package_name)) {
    return nullptr;
  }
  OwnedRef hold_name = OwnedRef::NewRef(package_name);
  OwnedRef package = OwnedRef::Steal(PyImport_GetModule(package_name));
  if (!package) {
    return nullptr;
  }
  OwnedRef path_name = OwnedRef::Steal(PyUnicode_InternFromString("__path__"));
  if (!path_name) {
    return nullptr;
  }
  OwnedRef search_path = OwnedRef::Steal(ostrel::GetAttrNoError(package.get(), path_name.get()));
  if (!search_path) {
    return nullptr;
  }
  OwnedRef entries = OwnedRef::Steal(PyObject_GetIter(search_path.get()));
  if (!entries) {
    return nullptr;
  }
  while (OwnedRef entry = OwnedRef::Steal(PyIter_Next(entries.get()))) {
    PyObject *found = SourceIn(functions, entry.get());
    if (found != nullptr || PyErr_Occurred()) {
      return found;
    }
  }
  return nullptr;
}

}  // namespace

int FindSourceFile(PyObject *module_dict) noexcept {
  OwnedRef source = OwnedRef::Steal(FindSource(module_dict));
  if (!source) {
    if (PyErr_Occurred()) {
      return -1;
    }
    // An extension file copied somewhere alone: the name relative to the
    // repository root, the same on every machine.
    source = OwnedRef::NewRef(Constant(ConstantId::kSourceFile));
  }
  // PyCode_NewEmpty decodes the name it is given from the file-system
  // encoding: encoded so, every path comes back as it was.
  OwnedRef encoded = OwnedRef::Steal(PyUnicode_EncodeFSDefault(source.get()));
  if (!encoded) {
    return -1;
  }
  Py_XSETREF(module_state.source_file, source.release());
  Py_XSETREF(module_state.source_file_encoded, encoded.release());
  return 0;
}

}  // namespace quenalric
