// The record class QuenalricError (source lines 10 to 21):
//
//   @dataclass(frozen=True)
//   class QuenalricError:
//       """A structured error with optional source context."""
//       code: ErrorCode
//       message: str
//       file_path: str | None = None      # ... and line, column, line_text,
//       ...                               # span, hint, each defaulting to None
#include "calls.h"
#include "class_builder.h"
#include "lookups.h"
#include "module.h"
#include "module_state.h"
#include "owned_ref.h"
#include "source_lines.h"

namespace quenalric {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::OwnedRef;

namespace {

struct Field {
  ConstantId name;
  ConstantId annotation;
};

// Lines 14 to 21, in declaration order.
constexpr Field kFields[] = {
    {ConstantId::kCode, ConstantId::kErrorCode},
    {ConstantId::kMessage, ConstantId::kStr},
    {ConstantId::kFilePath, ConstantId::kStrOrNone},
    {ConstantId::kLine, ConstantId::kIntOrNone},
    {ConstantId::kColumn, ConstantId::kIntOrNone},
    {ConstantId::kLineText, ConstantId::kStrOrNone},
    {ConstantId::kSpan, ConstantId::kIntOrNone},
    {ConstantId::kHint, ConstantId::kStrOrNone},
};

struct DefaultedField {
  ConstantId name;
  int32_t line;
};

constexpr DefaultedField kDefaults[] = {
    {ConstantId::kFilePath, source_line::kRecordFilePath},
    {ConstantId::kLine, source_line::kRecordLine},
    {ConstantId::kColumn, source_line::kRecordColumn},
    {ConstantId::kLineText, source_line::kRecordLineText},
    {ConstantId::kSpan, source_line::kRecordSpan},
    {ConstantId::kHint, source_line::kRecordHint},
};

// New reference to the annotations dict, or null with an exception set.
PyObject *MakeAnnotations(ostrel::ModuleState *state) noexcept {
  OwnedRef annotations = OwnedRef::Steal(PyDict_New());
  if (!annotations) {
    return nullptr;
  }
  for (const Field &field : kFields) {
    if (PyDict_SetItem(annotations.get(), Constant(state, field.name),
                       Constant(state, field.annotation)) < 0) {
      return nullptr;
    }
  }
  return annotations.release();
}

// line 10: dataclass(frozen=True), evaluated before the class exists.
PyObject *EvaluateDecorator(ostrel::ModuleState *state) noexcept {
  OwnedRef dataclass = OwnedRef::Steal(ostrel::GetModuleGlobal(
      state, Constant(state, ConstantId::kDataclass), &state->global_cache));
  if (!dataclass) {
    return nullptr;
  }
  OwnedRef kwnames = OwnedRef::Steal(PyTuple_Pack(1, Constant(state, ConstantId::kFrozen)));
  if (!kwnames) {
    return nullptr;
  }
  PyObject *args[2] = {nullptr, Py_True};
  PyObject *decorator = PyObject_Vectorcall(dataclass.get(), args + 1,
                                            0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
  kwnames.reset();
  return decorator;
}

}  // namespace

int DefineQuenalricError(ostrel::ModuleState *state) noexcept {
  PyObject *name = Constant(state, ConstantId::kQuenalricError);

  // line 11: class QuenalricError: -- no bases, so no metaclass choice
  // A decorated class starts at its first decorator.
  OwnedRef ns = OwnedRef::Steal(ostrel::PrepareNamespace(
      state, nullptr, state->empty_tuple, name, name, Constant(state, ConstantId::kTypesModule),
      Constant(state, ConstantId::kRecordDoc), source_line::kRecordDecorator));
  if (!ns) {
    return FailAt(state, kModuleScope, source_line::kRecordClass);
  }
  OwnedRef annotations = OwnedRef::Steal(MakeAnnotations(state));
  if (!annotations ||
      ostrel::SetNamespaceItem(ns.get(), Constant(state, ConstantId::kDunderAnnotations),
                               annotations.get()) < 0) {
    return FailAt(state, kModuleScope, source_line::kRecordClass);
  }
  annotations.reset();

  // lines 16-21: file_path: str | None = None, and the other defaults
  for (const DefaultedField &field : kDefaults) {
    if (ostrel::SetNamespaceItem(ns.get(), Constant(state, field.name), Py_None) < 0) {
      return FailAt(state, kModuleScope, field.line);
    }
  }

  // line 11: the attributes that methods assign on self: none
  if (ostrel::StoreStaticAttributes(ns.get(), state->empty_tuple) < 0) {
    return FailAt(state, kModuleScope, source_line::kRecordClass);
  }

  // line 10: @dataclass(frozen=True)
  OwnedRef decorator = OwnedRef::Steal(EvaluateDecorator(state));
  if (!decorator) {
    return FailAt(state, kModuleScope, source_line::kRecordDecorator);
  }

  // line 11: the class object
  OwnedRef cls = OwnedRef::Steal(ostrel::CreateClass(
      state, reinterpret_cast<PyObject *>(&PyType_Type), name, state->empty_tuple, ns.get()));
  if (!cls) {
    return FailAt(state, kModuleScope, source_line::kRecordClass);
  }

  // line 10: the decorator applied
  PyObject *args[2] = {nullptr, cls.get()};
  OwnedRef record = OwnedRef::Steal(ostrel::CallObject(
      state, decorator.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!record) {
    return FailAt(state, kModuleScope, source_line::kRecordDecorator);
  }

  // line 11: bound in the module
  if (PyDict_SetItem(state->module_dict, name, record.get()) < 0) {
    return FailAt(state, kModuleScope, source_line::kRecordClass);
  }
  return 0;
}

}  // namespace quenalric
