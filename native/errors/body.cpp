// The module body, statement by statement in source order.
#include "imports.h"
#include "module.h"
#include "module_state.h"
#include "owned_ref.h"
#include "source_lines.h"

namespace quenalric {

using ostrel::Constant;
using ostrel::ConstantId;
using ostrel::FromImport;
using ostrel::OwnedRef;

int RunBody(ostrel::ModuleState *state) noexcept {
  // line 3: from __future__ import annotations
  if (ostrel::FutureImport(state) < 0) {
    return FailAt(state, kModuleScope, source_line::kImportFuture);
  }
  // line 5: from dataclasses import dataclass
  if (FromImport(state, Constant(state, ConstantId::kDataclasses),
                 Constant(state, ConstantId::kDataclass)) < 0) {
    return FailAt(state, kModuleScope, source_line::kImportDataclass);
  }
  // line 7: from quenalric.errors.codes import ErrorCode
  if (FromImport(state, Constant(state, ConstantId::kCodesModule),
                 Constant(state, ConstantId::kErrorCode)) < 0) {
    return FailAt(state, kModuleScope, source_line::kImportErrorCode);
  }
  // lines 10-21: @dataclass(frozen=True) class QuenalricError: ...
  if (DefineQuenalricError(state) < 0) {
    return -1;
  }
  // lines 24-32: class QuenalricFailure(Exception): ...
  if (DefineQuenalricFailure(state) < 0) {
    return -1;
  }
  // line 1: the module's doctest table, empty
  OwnedRef test = OwnedRef::Steal(PyDict_New());
  if (!test || PyDict_SetItem(state->module_dict, Constant(state, ConstantId::kDunderTest),
                              test.get()) < 0) {
    return FailAt(state, kModuleScope, source_line::kModule);
  }
  return 0;
}

}  // namespace quenalric
