// The reference source as installed: the types.py that the module's code
// objects and traceback entries name, so that the interpreter's printer,
// linecache and debuggers show its real lines. The search works on the path
// strings itself and asks the file system directly: it calls nothing that a
// user can replace (os.path, a __path__ object's methods).
#include "python_api.h"

#include <sys/stat.h>
#if !defined(_WIN32) && defined(__GLIBC__)
#include <ftw.h>
#endif

#include <climits>
#include <cstring>
#ifdef _WIN32
#include <cwchar>
#endif

#include "module.h"
#include "module_state.h"
#include "owned_ref.h"
#include "source_paths.h"

namespace quenalric {
namespace {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::OwnedRef;

using paths::kPlatformRules;

// Decides what an error of the search means: MemoryError and whatever is no
// Exception (KeyboardInterrupt, SystemExit) stay set and end the import; any
// other error is cleared and means "not here". Returns null either way.
PyObject *NotHere() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError) && PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
  }
  return nullptr;
}

// The code points of a str, read into a buffer of its own for the path
// rules: on the stack for the paths that a file system takes (no allocation,
// so an import makes the same allocations as ever), else a copy.
class CodePoints {
 public:
  explicit CodePoints(PyObject *path) noexcept : length_(PyUnicode_GetLength(path)) {
    if (length_ < 0) {
      return;
    }
    if (length_ <= kInline) {
      points_ = PyUnicode_AsUCS4(path, inline_, kInline, 0);
    } else {
      points_ = PyUnicode_AsUCS4Copy(path);
      copied_ = points_ != nullptr;
    }
  }
  ~CodePoints() {
    if (copied_) {
      PyMem_Free(points_);
    }
  }
  CodePoints(const CodePoints &) = delete;
  CodePoints &operator=(const CodePoints &) = delete;
  CodePoints(CodePoints &&) = delete;
  CodePoints &operator=(CodePoints &&) = delete;
  // Null with an exception set when the str could not be read.
  [[nodiscard]] const Py_UCS4 *points() const noexcept { return points_; }
  [[nodiscard]] size_t length() const noexcept { return static_cast<size_t>(length_); }

 private:
  static constexpr Py_ssize_t kInline = 1024;
  Py_ssize_t length_;
  Py_UCS4 *points_ = nullptr;
  bool copied_ = false;
  Py_UCS4 inline_[kInline]{};
};

// New reference to the directory part of the str `path`, as the platform's
// os.path.dirname gives it; null with an exception set on failure.
PyObject *DirectoryOf(PyObject *path) noexcept {
  CodePoints points(path);
  if (points.points() == nullptr) {
    return nullptr;
  }
  size_t end = paths::DirectoryLength(kPlatformRules, points.points(), points.length());
  return PyUnicode_Substring(path, 0, static_cast<Py_ssize_t>(end));
}

// New reference to "types.py" joined to the str `directory`, as the
// platform's os.path.join gives it; null with an exception set on failure.
PyObject *SourceNameIn(PyObject *directory) noexcept {
  CodePoints points(directory);
  if (points.points() == nullptr) {
    return nullptr;
  }
  size_t length = points.length();
  bool direct = paths::JoinsDirectly(kPlatformRules, points.points(), length);
  constexpr char kSeparatorAndName[] = {
      paths::Separator(kPlatformRules), 't', 'y', 'p', 'e', 's', '.', 'p', 'y', '\0'};
  OwnedRef tail = OwnedRef::Steal(PyUnicode_FromString(kSeparatorAndName + (direct ? 1 : 0)));
  if (!tail) {
    return nullptr;
  }
  if (length == 0) {
    return tail.release();
  }
  return PyUnicode_Concat(directory, tail.get());
}

#if !defined(_WIN32) && defined(__GLIBC__)
constexpr int kRegular = 1;
constexpr int kOther = 2;

// nftw's callback for the walk's first object, the path itself: ends the
// walk with kRegular for a regular file, kOther for anything else.
int RegularFileVisit(const char * /*path*/, const struct stat *status, int kind,
                     struct FTW * /*walk*/) noexcept {
  return kind == FTW_F && S_ISREG(status->st_mode) ? kRegular : kOther;
}
#endif

// Whether the str `path` names a regular file (following links), as
// os.path.isfile tells: 1 if it does, 0 if it does not or cannot be asked
// about (a null character inside), -1 with an exception set when the path
// cannot be encoded for the file system. The lock stays held: nothing else
// runs while the module is being made.
int IsRegularFile(PyObject *path) noexcept {
#ifdef _WIN32
  Py_ssize_t size = 0;
  wchar_t *wide = PyUnicode_AsWideCharString(path, &size);
  if (wide == nullptr) {
    return -1;
  }
  bool found = std::wcslen(wide) == static_cast<size_t>(size) && paths::IsRegularFileWide(wide);
  PyMem_Free(wide);
  return found ? 1 : 0;
#else
  OwnedRef encoded = OwnedRef::Steal(PyUnicode_EncodeFSDefault(path));
  if (!encoded) {
    return -1;
  }
  const char *bytes = PyBytes_AS_STRING(encoded.get());
  if (std::strlen(bytes) != static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()))) {
    return 0;
  }
#ifdef __GLIBC__
  // Not stat(): since glibc 2.33 it binds stat64@GLIBC_2.33, and the module
  // would no longer load on an older C library. nftw is as old as the
  // floor the wheels keep; without FTW_PHYS it stats the path itself,
  // following links, and hands the result to the callback, which ends the
  // walk at once: nftw returns what the callback returns, or -1 when the
  // stat failed. (It would drop a trailing separator, but the path always
  // ends in the file's name.) It copies the path into a buffer of twice its
  // length first: a path that no stat takes (the kernel refuses PATH_MAX
  // bytes and more) is not handed to it.
#ifdef PATH_MAX
  if (PyBytes_GET_SIZE(encoded.get()) >= PATH_MAX) {
    return 0;
  }
#endif
  return nftw(bytes, RegularFileVisit, 1, 0) == kRegular ? 1 : 0;
#else
  struct stat status{};
  return stat(bytes, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0;
#endif
#endif
}

// New reference to `directory`/types.py when that is a file; null with no
// exception set when it is not, when `directory` is no str or when it cannot
// be used; null with an exception set when the import must end.
PyObject *SourceIn(PyObject *directory) noexcept {
  if (!PyUnicode_Check(directory)) {
    return nullptr;
  }
  OwnedRef candidate = OwnedRef::Steal(SourceNameIn(directory));
  if (!candidate) {
    return NotHere();
  }
  int found = IsRegularFile(candidate.get());
  if (found < 0) {
    return NotHere();
  }
  return found ? candidate.release() : nullptr;
}

// Borrowed value of the dict under the key `name`; null without an exception
// set when there is none or when the lookup fails with an ordinary error.
PyObject *DictValue(PyObject *dict, const char *name) noexcept {
  OwnedRef key = OwnedRef::Steal(PyUnicode_InternFromString(name));
  if (!key) {
    return NotHere();
  }
  PyObject *value = PyDict_GetItemWithError(dict, key.get());
  return value != nullptr ? value : NotHere();
}

// The source in the directory `entries[i]` for each i, for a list or a
// tuple, read from its storage (its own methods, which a subclass may
// replace, are not called); anything else is not walked. Results as
// SourceIn's.
PyObject *SourceAlong(PyObject *entries) noexcept {
  bool is_list = PyList_Check(entries);
  if (!is_list && !PyTuple_Check(entries)) {
    return nullptr;
  }
  // Each size is read again: an allocation can run the collector, and
  // through it code that changes the list.
  for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(entries) : PyTuple_GET_SIZE(entries));
       i++) {
    OwnedRef entry =
        OwnedRef::NewRef(is_list ? PyList_GET_ITEM(entries, i) : PyTuple_GET_ITEM(entries, i));
    PyObject *found = SourceIn(entry.get());
    if (found != nullptr || PyErr_Occurred()) {
      return found;
    }
  }
  return nullptr;
}

// New reference to the reference source in the directory of the module's
// own file (a wheel, an sdist install, an in-place build), or else in a
// directory of its package's path (an editable install, whose package path
// leads to the checkout); null with no exception set when there is none;
// null with an exception set when the import must end.
PyObject *FindSource(PyObject *module_dict) noexcept {
  PyObject *own_file = DictValue(module_dict, "__file__");  // borrowed
  if (own_file != nullptr && PyUnicode_Check(own_file)) {
    OwnedRef hold = OwnedRef::NewRef(own_file);
    OwnedRef directory = OwnedRef::Steal(DirectoryOf(own_file));
    if (!directory) {
      return NotHere();
    }
    PyObject *found = SourceIn(directory.get());
    if (found != nullptr || PyErr_Occurred()) {
      return found;
    }
  }
  if (PyErr_Occurred()) {
    return nullptr;
  }
  PyObject *package_name = DictValue(module_dict, "__package__");  // borrowed
  if (package_name == nullptr || !PyUnicode_Check(package_name)) {
    return nullptr;
  }
  // An exact str copy of the name: the module table's lookup then compares
  // it without calling a str subclass's __eq__ or __hash__.
  OwnedRef name = OwnedRef::Steal(PyUnicode_FromObject(package_name));
  if (!name) {
    return NotHere();
  }
  // The module table's dict itself: PyImport_GetModule would also ask the
  // package's spec whether it is still being initialised.
  PyObject *modules = PyImport_GetModuleDict();  // borrowed
  if (!PyDict_Check(modules)) {
    return nullptr;
  }
  OwnedRef package = OwnedRef::NewRef(PyDict_GetItemWithError(modules, name.get()));
  name.reset();
  if (!package) {
    return NotHere();
  }
  if (!PyModule_Check(package.get())) {
    return nullptr;
  }
  // The path as the package's dict holds it: no attribute hook is called.
  PyObject *search_path = DictValue(PyModule_GetDict(package.get()), "__path__");  // borrowed
  if (search_path == nullptr) {
    return nullptr;
  }
  OwnedRef hold_path = OwnedRef::NewRef(search_path);
  return SourceAlong(search_path);
}

}  // namespace

int FindSourceFile(ostrel::ModuleState *state, PyObject *module_dict) noexcept {
  OwnedRef source = OwnedRef::Steal(FindSource(module_dict));
  if (!source) {
    if (PyErr_Occurred()) {
      return -1;
    }
    // An extension file copied somewhere alone: the name relative to the
    // repository root, the same on every machine.
    source = OwnedRef::NewRef(Constant(state, ConstantId::kSourceFile));
  }
  // PyCode_NewEmpty decodes the name it is given from the file-system
  // encoding: encoded so, every path comes back as it was.
  OwnedRef encoded = OwnedRef::Steal(PyUnicode_EncodeFSDefault(source.get()));
  if (!encoded) {
    return -1;
  }
  Py_XSETREF(state->source_file, source.release());
  Py_XSETREF(state->source_file_encoded, encoded.release());
  return 0;
}

}  // namespace quenalric
