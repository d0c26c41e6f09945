// The class statement of the exception class QuenalricFailure (source
// lines 24 to 32), with the code objects and annotations of its methods:
//
//   class QuenalricFailure(Exception):
//       """Exception raised for one or more Quenalric errors."""
//       def __init__(self, errors: list[QuenalricError]) -> None:
//           ...
//       def __reduce__(self) -> tuple[object, ...]:
//           ...
//
// Both methods run as native code (failure_init.cpp, failure_reduce.cpp).
#include "python_api.h"

#include "failure_class.h"

#include <climits>
#include <cstdint>

#include "class_builder.h"
#include "module.h"
#include "module_state.h"
#include "native_function.h"
#include "owned_ref.h"
#include "source_lines.h"

namespace quenalric {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::OwnedRef;

namespace {

// New reference to attribute `name` of `object`, which must be bytes, or
// null with an exception set.
PyObject *GetBytesAttribute(PyObject *object, const char *name) noexcept {
  OwnedRef value = OwnedRef::Steal(PyObject_GetAttrString(object, name));
  if (value && !PyBytes_Check(value.get())) {
    PyErr_Format(PyExc_SystemError, "the interpreter's empty code object has a %s of type %.200s",
                 name, Py_TYPE(value.get())->tp_name);
    return nullptr;
  }
  return value.release();
}

// Stores in ModuleState the byte code, line table and stack size of the
// code objects of the methods that run only as native code, taken from the
// interpreter's own empty code object. Python code can still make a function
// of such a code object and call it; it then does what a function of the
// empty code object does (AssertionError from 3.11 on, SystemError "unknown
// opcode" for 3.10's empty byte code), whatever the interpreter's byte code
// is. Returns 0, or -1 with an exception set.
int ReadRaisingCode(ostrel::ModuleState *state) noexcept {
  OwnedRef empty =
      OwnedRef::Steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty("<native>", "<native>", 1)));
  if (!empty) {
    return -1;
  }
  OwnedRef code = OwnedRef::Steal(GetBytesAttribute(empty.get(), "co_code"));
  if (!code) {
    return -1;
  }
  OwnedRef linetable = OwnedRef::Steal(GetBytesAttribute(empty.get(), "co_linetable"));
  if (!linetable) {
    return -1;
  }
  OwnedRef stacksize = OwnedRef::Steal(PyObject_GetAttrString(empty.get(), "co_stacksize"));
  if (!stacksize) {
    return -1;
  }
  long value = PyLong_Check(stacksize.get()) ? PyLong_AsLong(stacksize.get()) : -1;
  if (value < 0 || value > INT_MAX) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError,
                      "the interpreter's empty code object has an invalid co_stacksize");
    }
    return -1;
  }
  Py_XSETREF(state->raising_code, code.release());
  Py_XSETREF(state->raising_linetable, linetable.release());
  state->raising_stacksize = static_cast<int>(value);
  return 0;
}

// New reference to the code object of a method of `argcount` parameters
// named by `varnames` that runs only as native code, or null with an
// exception set: what inspect.signature() and help() read. Its byte code is
// the interpreter's own raising code (see ReadRaisingCode).
PyCodeObject *NewMethodCode(ostrel::ModuleState *state, int argcount, PyObject *varnames,
                            PyObject *name, PyObject *qualname, int32_t first_line) noexcept {
  PyObject *empty_tuple = state->empty_tuple;
  return ostrel::compat::NewCode(
      /* argcount = */ argcount, /* posonlyargcount = */ 0, /* kwonlyargcount = */ 0,
      /* nlocals = */ argcount, /* stacksize = */ state->raising_stacksize,
      /* flags = */ CO_OPTIMIZED | CO_NEWLOCALS, /* code = */ state->raising_code,
      /* consts = */ empty_tuple, /* names = */ empty_tuple, /* varnames = */ varnames,
      /* freevars = */ empty_tuple, /* cellvars = */ empty_tuple,
      /* filename = */ state->source_file, /* name = */ name,
      /* qualname = */ qualname, /* firstlineno = */ first_line,
      /* linetable = */ state->raising_linetable,
      /* exception_table = */ state->empty_bytes);
}

// New reference to the code object of __reduce__, or null with an exception
// set: its signature is "(self)".
PyObject *MakeReduceCode(ostrel::ModuleState *state, PyObject *name, PyObject *qualname) noexcept {
  OwnedRef varnames = OwnedRef::Steal(PyTuple_Pack(1, Constant(state, ConstantId::kSelf)));
  if (!varnames) {
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(
      NewMethodCode(state, 1, varnames.get(), name, qualname, source_line::kReduceDef));
}

// line 31: def __reduce__(self) -> tuple[object, ...]: -- the function, with
// its code object and its annotation as a string (the module uses postponed
// annotations), stored in the namespace.
int DefineReduce(ostrel::ModuleState *state, PyObject *ns) noexcept {
  OwnedRef name = OwnedRef::Steal(PyUnicode_InternFromString("__reduce__"));
  if (!name) {
    return -1;
  }
  OwnedRef qualname = OwnedRef::Steal(PyUnicode_FromString("QuenalricFailure.__reduce__"));
  if (!qualname) {
    return -1;
  }
  OwnedRef code = OwnedRef::Steal(MakeReduceCode(state, name.get(), qualname.get()));
  if (!code) {
    return -1;
  }
  OwnedRef returns = OwnedRef::Steal(PyUnicode_FromString("tuple[object, ...]"));
  if (!returns) {
    return -1;
  }
  OwnedRef annotations = OwnedRef::Steal(PyDict_New());
  if (!annotations ||
      PyDict_SetItem(annotations.get(), Constant(state, ConstantId::kReturn), returns.get()) < 0) {
    return -1;
  }
  OwnedRef reduce = OwnedRef::Steal(ostrel::NewNativeFunction(
      state, &failure_reduce_def, 0, qualname.get(), Constant(state, ConstantId::kTypesModule),
      state->module_dict, code.get()));
  if (!reduce) {
    return -1;
  }
  ostrel::SetOwnAnnotations(reduce.get(), annotations.release());
  return ostrel::SetNamespaceItem(ns, name.get(), reduce.get());
}

// line 27: the annotations of __init__.
PyObject *MakeInitAnnotations(ostrel::ModuleState *state) noexcept {
  OwnedRef annotations = OwnedRef::Steal(PyDict_New());
  if (!annotations ||
      PyDict_SetItem(annotations.get(), Constant(state, ConstantId::kErrors),
                     Constant(state, ConstantId::kListOfErrors)) < 0 ||
      PyDict_SetItem(annotations.get(), Constant(state, ConstantId::kReturn),
                     Constant(state, ConstantId::kNone)) < 0) {
    return nullptr;
  }
  return annotations.release();
}

}  // namespace

int BuildFailureInitCode(ostrel::ModuleState *state) noexcept {
  if (ReadRaisingCode(state) < 0) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }
  // Code objects share equal name tuples through this dict; the module has
  // one function, so it only ever holds one.
  OwnedRef shared_names = OwnedRef::Steal(PyDict_New());
  if (!shared_names) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }
  OwnedRef names = OwnedRef::Steal(
      PyTuple_Pack(2, Constant(state, ConstantId::kSelf), Constant(state, ConstantId::kErrors)));
  if (!names) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }
  PyObject *varnames = PyDict_SetDefault(shared_names.get(), names.get(), names.get());  // borrowed
  if (varnames == nullptr) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }
  PyCodeObject *code =
      NewMethodCode(state, 2, varnames, Constant(state, ConstantId::kDunderInit),
                    Constant(state, ConstantId::kFailureInitQualname), source_line::kInitDef);
  if (code == nullptr) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }
  names.reset();
  shared_names.reset();
  Py_XSETREF(state->init_code, reinterpret_cast<PyObject *>(code));
  return 0;
}

int DefineQuenalricFailure(ostrel::ModuleState *state) noexcept {
  PyObject *name = Constant(state, ConstantId::kQuenalricFailure);

  // line 24: class QuenalricFailure(Exception):
  // The interpreter's own Exception, not whatever the name is bound to.
  OwnedRef bases = OwnedRef::Steal(PyTuple_Pack(1, PyExc_Exception));
  if (!bases) {
    return FailAt(state, kModuleScope, source_line::kFailureClass);
  }
  OwnedRef resolved = OwnedRef::Steal(ostrel::ResolveBases(state, bases.get()));
  if (!resolved) {
    return FailAt(state, kModuleScope, source_line::kFailureClass);
  }
  OwnedRef metaclass = OwnedRef::Steal(ostrel::CalculateMetaclass(resolved.get()));
  if (!metaclass) {
    return FailAt(state, kModuleScope, source_line::kFailureClass);
  }
  OwnedRef ns = OwnedRef::Steal(ostrel::PrepareNamespace(
      state, metaclass.get(), resolved.get(), name, name, Constant(state, ConstantId::kTypesModule),
      Constant(state, ConstantId::kFailureDoc), source_line::kFailureClass));
  if (!ns || ostrel::StoreOrigBases(ns.get(), bases.get(), resolved.get()) < 0) {
    return FailAt(state, kModuleScope, source_line::kFailureClass);
  }
  bases.reset();
  // The methods whose __class__ cell is filled once the class exists.
  OwnedRef class_cells = OwnedRef::Steal(PyList_New(0));
  if (!class_cells) {
    return FailAt(state, kModuleScope, source_line::kFailureClass);
  }

  // line 27: def __init__(self, errors: list[QuenalricError]) -> None:
  OwnedRef annotations = OwnedRef::Steal(MakeInitAnnotations(state));
  if (!annotations) {
    return FailAt(state, kModuleScope, source_line::kInitDef);
  }
  OwnedRef init = OwnedRef::Steal(ostrel::NewNativeFunction(
      state, &failure_init_def, 0, Constant(state, ConstantId::kFailureInitQualname),
      Constant(state, ConstantId::kTypesModule), state->module_dict, state->init_code));
  if (!init || PyList_Append(class_cells.get(), init.get()) < 0) {
    return FailAt(state, kModuleScope, source_line::kInitDef);
  }
  ostrel::SetOwnAnnotations(init.get(), annotations.release());
  if (ostrel::SetNamespaceItem(ns.get(), Constant(state, ConstantId::kDunderInit), init.get()) <
      0) {
    return FailAt(state, kModuleScope, source_line::kInitDef);
  }
  init.reset();

  // line 31: def __reduce__(self) -> tuple[object, ...]:
  if (DefineReduce(state, ns.get()) < 0) {
    return FailAt(state, kModuleScope, source_line::kReduceDef);
  }

  // line 24: the attributes that the methods assign on self (`errors`), then
  // the class object and its methods' __class__ cells
  OwnedRef static_attributes =
      OwnedRef::Steal(PyTuple_Pack(1, Constant(state, ConstantId::kErrors)));
  if (!static_attributes || ostrel::StoreStaticAttributes(ns.get(), static_attributes.get()) < 0) {
    return FailAt(state, kModuleScope, source_line::kFailureClass);
  }
  static_attributes.reset();
  OwnedRef cls =
      OwnedRef::Steal(ostrel::CreateClass(state, metaclass.get(), name, resolved.get(), ns.get()));
  if (!cls) {
    return FailAt(state, kModuleScope, source_line::kFailureClass);
  }
  ostrel::FillClassCells(class_cells.get(), cls.get());
  class_cells.reset();
  // The class was made with __init__ in its namespace, so its tp_init is
  // the interpreter's generic one; calls of the class take the direct one,
  // and its vectorcall entry (never inherited by subclasses) the direct
  // steps while nothing of the class is replaced.
  // Both find the module's state through the module that the class is
  // tied to, as a type made from a spec is.
  if (PyType_Check(cls.get()) &&
      PyType_HasFeature(reinterpret_cast<PyTypeObject *>(cls.get()), Py_TPFLAGS_HEAPTYPE)) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.get());
    ostrel::compat::SetHeapTypeModule(type, state->module);
    type->tp_init = FailureTypeInit;
    type->tp_vectorcall = FailureVectorcall;
  }

  // line 24: bound in the module
  if (PyDict_SetItem(state->module_dict, name, cls.get()) < 0) {
    return FailAt(state, kModuleScope, source_line::kFailureClass);
  }
  cls.reset();
  ns.reset();
  metaclass.reset();
  resolved.reset();
  return 0;
}

}  // namespace quenalric
