"""Error codes reported by Quenalric.

Each member names one kind of problem that a parser or checker reports; the
value is the stable short code shown in diagnostics.
"""

from __future__ import annotations

import enum


class ErrorCode(enum.Enum):
    """The kinds of error that Quenalric reports."""

    #: The input is not well formed: an unexpected or missing token.
    SYNTAX = "E001"
    #: A name is used that is not defined in any enclosing scope.
    UNKNOWN_NAME = "E002"
    #: A name is defined twice in the same scope.
    DUPLICATE_NAME = "E003"
    #: A value's type differs from the type that its context requires.
    TYPE_MISMATCH = "E004"
    #: A call passes more or fewer arguments than the callee accepts.
    ARGUMENT_COUNT = "E005"
    #: A value lies outside the range that its context allows.
    VALUE_OUT_OF_RANGE = "E006"
    #: A module or file that the input refers to cannot be found.
    IMPORT_NOT_FOUND = "E007"
    #: Code that can never run, for instance after a return.
    UNREACHABLE_CODE = "E008"
