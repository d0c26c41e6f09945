// The lines of the reference source, src/quenalric/errors/types.py, that the
// module's traceback entries and code objects name. Above each constant
// stands the statement on that line, as the file has it (stripped); a test
// reads this table and checks it against the file.
#pragma once

#include <cstdint>

namespace quenalric::source_line {

// """Error types for Quenalric."""
inline constexpr int32_t kModule = 1;  // module set-up and the "__test__" table
// from __future__ import annotations
inline constexpr int32_t kImportFuture = 3;  // run only under a replaced __import__
// from dataclasses import dataclass
inline constexpr int32_t kImportDataclass = 5;
// from quenalric.errors.codes import ErrorCode
inline constexpr int32_t kImportErrorCode = 7;
// @dataclass(frozen=True)
inline constexpr int32_t kRecordDecorator = 10;
// class QuenalricError:
inline constexpr int32_t kRecordClass = 11;
// file_path: str | None = None
inline constexpr int32_t kRecordFilePath = 16;
// line: int | None = None
inline constexpr int32_t kRecordLine = 17;
// column: int | None = None
inline constexpr int32_t kRecordColumn = 18;
// line_text: str | None = None
inline constexpr int32_t kRecordLineText = 19;
// span: int | None = None
inline constexpr int32_t kRecordSpan = 20;
// hint: str | None = None
inline constexpr int32_t kRecordHint = 21;
// class QuenalricFailure(Exception):
inline constexpr int32_t kFailureClass = 24;
// def __init__(self, errors: list[QuenalricError]) -> None:
inline constexpr int32_t kInitDef = 27;
// super().__init__("Quenalric error")
inline constexpr int32_t kInitSuper = 28;
// self.errors = errors
inline constexpr int32_t kInitStore = 29;
// def __reduce__(self) -> tuple[object, ...]:
inline constexpr int32_t kReduceDef = 31;
// return (Exception.__new__, (type(self), "Quenalric error"), self.__dict__)
inline constexpr int32_t kReduceReturn = 32;

}  // namespace quenalric::source_line
