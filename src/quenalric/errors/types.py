"""Error types for Quenalric."""

from __future__ import annotations

from dataclasses import dataclass

from quenalric.errors.codes import ErrorCode


@dataclass(frozen=True)
class QuenalricError:
    """A structured error with optional source context."""

    code: ErrorCode
    message: str
    file_path: str | None = None
    line: int | None = None
    column: int | None = None
    line_text: str | None = None
    span: int | None = None
    hint: str | None = None


class QuenalricFailure(Exception):
    """Exception raised for one or more Quenalric errors."""

    def __init__(self, errors: list[QuenalricError]) -> None:
        super().__init__("Quenalric error")
        self.errors = errors

    def __reduce__(self) -> tuple[object, ...]:
        return (Exception.__new__, (type(self), "Quenalric error"), self.__dict__)
