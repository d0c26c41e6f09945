"""Error types for Quenalric."""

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

    errors: list[QuenalricError]

    def __init__(self, errors: list[QuenalricError]) -> None: ...
    def __reduce__(self) -> tuple[object, ...]: ...
