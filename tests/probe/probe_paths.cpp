// The module's path rules (native/errors/source_paths.cpp), either set on
// any platform: the Windows set is tested against ntpath on every host.
#include "probe.h"
#include "source_paths.h"

namespace probe {
namespace {

using quenalric::paths::PathRules;

// Parses (windows: bool, path: str) into the rule set and the path's code
// points (a copy to release with PyMem_Free); null with an exception set.
Py_UCS4 *ParsePath(PyObject *args, PathRules *rules, PyObject **path) {
  int windows = 0;
  if (!PyArg_ParseTuple(args, "pU", &windows, path)) {
    return nullptr;
  }
  *rules = windows ? PathRules::kWindows : PathRules::kPosix;
  return PyUnicode_AsUCS4Copy(*path);
}

// path_dirname(windows, path): os.path.dirname(path) under the rule set.
PyObject *PathDirname(PyObject *, PyObject *args) {
  PathRules rules;
  PyObject *path;
  Py_UCS4 *points = ParsePath(args, &rules, &path);
  if (points == nullptr) {
    return nullptr;
  }
  size_t end = quenalric::paths::DirectoryLength(rules, points,
                                                 static_cast<size_t>(PyUnicode_GET_LENGTH(path)));
  PyMem_Free(points);
  return PyUnicode_Substring(path, 0, static_cast<Py_ssize_t>(end));
}

// path_join(windows, directory): os.path.join(directory, "types.py") under
// the rule set.
PyObject *PathJoin(PyObject *, PyObject *args) {
  PathRules rules;
  PyObject *path;
  Py_UCS4 *points = ParsePath(args, &rules, &path);
  if (points == nullptr) {
    return nullptr;
  }
  bool direct = quenalric::paths::JoinsDirectly(rules, points,
                                                static_cast<size_t>(PyUnicode_GET_LENGTH(path)));
  PyMem_Free(points);
  const char separator[] = {quenalric::paths::Separator(rules), '\0'};
  return PyUnicode_FromFormat("%U%stypes.py", path, direct ? "" : separator);
}

}  // namespace

PyMethodDef path_methods[] = {
    {"path_dirname", PathDirname, METH_VARARGS, nullptr},
    {"path_join", PathJoin, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace probe
