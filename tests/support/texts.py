"""The texts that the module's results pin, each typed out here once."""

from __future__ import annotations

# The message of every QuenalricFailure: its args[0], str() and the end of
# its traceback line. The module keeps it in its constant table
# (native/runtime/constants.txt, kFailureMessage); the reference source
# passes it to the base class in __init__ and __reduce__.
FAILURE_MESSAGE = "Quenalric error"
# The scopes that traceback entries name: the module's set-up, and __init__.
MODULE_SCOPE = "init quenalric.errors.types"
INIT_SCOPE = "quenalric.errors.types.QuenalricFailure.__init__"
# The annotations of QuenalricError's fields, as its class body gives them.
RECORD_ANNOTATIONS = {
    "code": "ErrorCode",
    "message": "str",
    "file_path": "str | None",
    "line": "int | None",
    "column": "int | None",
    "line_text": "str | None",
    "span": "int | None",
    "hint": "str | None",
}
# The RuntimeWarnings of assigning a native function's defaults.
DEFAULTS_WARNING = (
    "changes to ostrelfunction.__defaults__ will not currently affect the values "
    "used in function calls"
)
KWDEFAULTS_WARNING = (
    "changes to ostrelfunction.__kwdefaults__ will not currently affect the "
    "values used in function calls"
)
