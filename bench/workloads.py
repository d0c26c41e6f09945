"""What the benchmarks measure, shared by run.py and instructions.py.

Two implementations of quenalric.errors.types run side by side: the native
extension module, and the reference source src/quenalric/errors/types.py
loaded as a second module ("quenalric_interpreted_types") that imports the
very same ErrorCode. Next to them stand two floors, plain Exception objects,
that no implementation of QuenalricFailure can beat by much.

Every operation is one Python statement; `make_loop` turns it into a timing
function with the statement repeated INNER times per loop iteration, so the
loop itself costs little next to the statement.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import itertools
import sys
import sysconfig
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
REFERENCE_SOURCE = ROOT / "src" / "quenalric" / "errors" / "types.py"
INTERPRETED_NAME = "quenalric_interpreted_types"

# Statements per loop iteration in the timing functions.
INNER = 10

NATIVE = "native"
INTERPRETED = "interpreted"
FLOOR = "Exception(msg)"
FLOOR_ERRORS = "Exception(msg)+.errors"
IMPLEMENTATIONS = (NATIVE, INTERPRETED)


@dataclass(frozen=True)
class Operation:
    name: str  # benchmark name stem
    label: str  # row label in the tables
    stmt: str  # the statement, run with the names of `namespace`
    target: float | None = None  # the ratio native / interpreted to reach
    floors: tuple[str, str] | None = None  # statements for FLOOR and FLOOR_ERRORS
    note: str = ""
    # On an optimised interpreter: the ratio native / interpreted to reach
    # (None: `target`), and the ratio native / FLOOR_ERRORS.
    optimised_target: float | None = None
    floor_target: float | None = None
    # Copies of the statement per loop iteration. A statement that raises
    # runs once per iteration: from 3.11 on, finding the handler and the line
    # of a traceback entry walk the function's tables from its start, so in
    # a loop of ten copies each raise would pay for the copies before it.
    inner: int = INNER

    def targets(self, optimised: bool) -> tuple[float | None, float | None]:
        """(native / interpreted, native / floor+errors) to reach on an
        interpreter built with (or without) profile-guided and link-time
        optimisation."""
        if not optimised:
            return self.target, None
        target = self.optimised_target if self.optimised_target is not None else self.target
        return target, self.floor_target


def build_kind() -> tuple[bool, str]:
    """Whether the running interpreter is an optimised build, and why it
    counts as one. configure's own options show in CONFIG_ARGS; the
    distributions' packages (installed under /usr) are built with PGO and
    LTO by their own build rules, which CONFIG_ARGS does not show."""
    args = sysconfig.get_config_var("CONFIG_ARGS") or ""
    if "--enable-optimizations" in args or "--with-lto" in args:
        return True, "optimised (configure --enable-optimizations / --with-lto)"
    if sys.base_prefix == "/usr":
        return True, "optimised (distribution package)"
    return False, "plain (no profile-guided or link-time optimisation)"


_FLOOR_CALL = ("Exception('Quenalric error')", "e = Exception('Quenalric error')\ne.errors = l")
_FLOOR_RAISE = (
    "try:\n    raise Exception('Quenalric error')\nexcept Exception:\n    pass",
    (
        "try:\n    e = Exception('Quenalric error')\n    e.errors = l\n    raise e\n"
        "except Exception:\n    pass"
    ),
)

OPERATIONS = (
    Operation(
        "failure",
        "QuenalricFailure(l)",
        "F(l)",
        0.65,
        _FLOOR_CALL,
        optimised_target=0.55,
        floor_target=1.2,
    ),
    Operation(
        "failure_kw",
        "QuenalricFailure(errors=l)",
        "F(errors=l)",
        0.65,
        _FLOOR_CALL,
        optimised_target=0.55,
    ),
    Operation(
        "raise_catch",
        "raise + catch QuenalricFailure(l)",
        "try:\n    raise F(l)\nexcept F:\n    pass",
        0.75,
        _FLOOR_RAISE,
        optimised_target=0.65,
        inner=1,
    ),
    Operation("subclass", "subclass, super().__init__(l)", "Sub(l)"),
    Operation("error_2", "QuenalricError(code, msg)", "E(code, 'message')", 1.02),
    Operation(
        "error_8",
        "QuenalricError(8 positional)",
        "E(code, 'message', 'src/x.q', 3, 7, 'text', 2, 'hint')",
        1.02,
    ),
    Operation(
        "error_8kw",
        "QuenalricError(8 keywords)",
        "E(code=code, message='message', file_path='src/x.q', line=3, column=7, "
        "line_text='text', span=2, hint='hint')",
        1.02,
    ),
    Operation(
        "failure_none",
        "QuenalricFailure(None) caught",
        "try:\n    F(None)\nexcept TypeError:\n    pass",
        inner=1,
        note="different work: the native class raises TypeError, the interpreted one accepts None",
    ),
)
OPERATIONS_BY_NAME = {op.name: op for op in OPERATIONS}


def is_extension(module) -> bool:
    return str(module.__file__).endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def load_native():
    """The native quenalric.errors.types; refuses a pure Python stand-in."""
    import quenalric.errors.types as module

    if not is_extension(module):
        raise SystemExit(f"quenalric.errors.types is not the native build: {module.__file__}")
    return module


def load_interpreted():
    """The reference source as its own module, importing the same ErrorCode."""
    module = sys.modules.get(INTERPRETED_NAME)
    if module is not None:
        return module
    spec = importlib.util.spec_from_file_location(INTERPRETED_NAME, REFERENCE_SOURCE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[INTERPRETED_NAME] = module
    spec.loader.exec_module(module)
    return module


def load(implementation: str):
    return load_native() if implementation == NATIVE else load_interpreted()


def make_subclass(failure):
    class Sub(failure):
        def __init__(self, errors):
            super().__init__(errors)

    return Sub


def namespace(module=None) -> dict:
    """The names the statements use, for one implementation (or, without a
    module, for the floors: the native records in `l`)."""
    from quenalric.errors.codes import ErrorCode

    if module is None:
        module = load_native()
    code = ErrorCode.SYNTAX
    failure = module.QuenalricFailure
    return {
        "F": failure,
        "E": module.QuenalricError,
        "Sub": make_subclass(failure),
        "code": code,
        "l": [module.QuenalricError(code, "unknown name 'x'", "src/x.q", 3, 7, "x + 1", 1)],
    }


def statement(op: Operation, implementation: str) -> str:
    if implementation == FLOOR:
        return op.floors[0]
    if implementation == FLOOR_ERRORS:
        return op.floors[1]
    return op.stmt


def implementations_of(op: Operation) -> tuple[str, ...]:
    return IMPLEMENTATIONS + ((FLOOR, FLOOR_ERRORS) if op.floors else ())


def make_loop(stmt: str, ns: dict, inner: int = INNER):
    """Returns run(loops, timer) -> elapsed, running `stmt` loops * inner
    times with the names of `ns` as fast locals."""
    lines = ["def run(loops, timer):"]
    lines += [f"    {name} = _ns[{name!r}]" for name in ns]
    # repeat() rather than range(): the loop then makes no int objects.
    lines += [
        "    iterations = _repeat(None, loops)",
        "    t0 = timer()",
        "    for _ in iterations:",
    ]
    body = ["        " + line for line in stmt.splitlines()]
    for _ in range(inner):
        lines += body
    lines += ["    return timer() - t0", ""]
    scope = {"_ns": ns, "_repeat": itertools.repeat}
    exec(compile("\n".join(lines), f"<bench {stmt.splitlines()[0]!r}>", "exec"), scope)
    return scope["run"]


def check_statement(stmt: str, ns: dict) -> None:
    """Runs the statement once outside the timing loop, so that an error
    shows with its own traceback instead of inside a benchmark worker."""
    exec(stmt, dict(ns))


# --- import in a fresh process ------------------------------------------------

# Imported before the timed import in both cases. zlib is needed by the
# native module only, __future__ by the source only (the future statement
# also imports the module at run time); with both imported first, the
# timed import measures the module's own work, as -X importtime's self
# time would.
IMPORT_DEPENDENCIES = ("__future__", "zlib", "dataclasses", "quenalric.errors.codes")

IMPORT_CHILD = """\
import sys, time
sys.path[:0] = {path!r}
for name in {preload!r}:
    __import__(name)
t0 = time.perf_counter_ns()
import quenalric.errors.types
t1 = time.perf_counter_ns()
assert quenalric.errors.types.__file__.endswith({suffix!r}), quenalric.errors.types.__file__
print(t1 - t0)
"""


def print_markdown(headers, lines) -> None:
    """Prints a table: the first column left-aligned, the others right-aligned."""
    widths = [max(len(str(c)) for c in column) for column in zip(headers, *lines, strict=True)]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths, strict=True)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        cells = [
            str(c).ljust(w) if i == 0 else str(c).rjust(w)
            for i, (c, w) in enumerate(zip(line, widths, strict=True))
        ]
        print("| " + " | ".join(cells) + " |")
