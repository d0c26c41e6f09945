"""Allocation failures: every allocation that an operation makes is made to
fail in turn, one per run, in a fresh interpreter. Each run must succeed or
fail cleanly (MemoryError, or the exception the failing step is documented to
raise), nothing may report success with an exception set, the process must
not crash, and once the hooks are off the module must work as before.

The interpreter is not perfect under memory pressure either. Its failures
are told apart from ours by where they are raised, and each allowance below
names the component at fault."""

from __future__ import annotations

import re

import pytest

from conftest import INIT_SCOPE, MODULE_SCOPE
from nomemory_sweep import PLAIN_MODULE, each_outcome, run_sweep

COUNT_MESSAGE = "__init__() takes exactly 2 positional arguments (1 given)"
ZLIB_MESSAGE = (
    "Failed to import 'zlib.decompress' - cannot initialise module strings. String compression "
    "was configured with the C macro 'OSTREL_COMPRESS_STRINGS=1'."
)
MODULE_LINES = {1, 5, 7, 10, 11, 16, 17, 18, 19, 20, 21, 24, 27, 31}

# The interpreter's own failures: (type, start of the message, innermost frame).
INTERPRETER_FAILURES = [
    # The parser turns a failed allocation into "invalid syntax" while it
    # compiles the methods that dataclasses generates (Parser/pegen.c).
    ("SyntaxError", "invalid syntax", "dataclasses.py:_create_fn"),
    # The compiler gives up without setting an exception, which the exec
    # builtin then reports (Python/compile.c, through builtins.exec).
    (
        "SystemError",
        "<built-in function exec> returned NULL without setting an exception",
        "dataclasses.py:_create_fn",
    ),
    # importlib's module lock cannot be made (_thread.allocate_lock).
    ("RuntimeError", "can't allocate lock", "<frozen importlib._bootstrap>:__init__"),
]
# The compiler reports a MemoryError that it meets while leaving a scope as
# unraisable (Python/compile.c, compiler_exit_scope).
INTERPRETER_UNRAISABLE = {"Exception ignored on removing the last compiler stack item: MemoryError"}


def interpreter_failure(desc) -> bool:
    return any(
        desc["type"] == kind and desc["message"].startswith(message) and desc["origin"] == where
        for kind, message, where in INTERPRETER_FAILURES
    )


def faults(summary, judge) -> list[str]:
    """A line for every outcome of the sweep that `judge` finds at fault."""
    assert summary["end"] is not None, f"{summary['name']}: the operation never ran to its end"
    found = [
        f"{summary['name']}: leaks when allocation {leak['n']} fails: {leak}"
        for leak in summary.get("leaks", ())
    ]
    for desc, ns in each_outcome(summary):
        problem = judge(desc)
        if desc.get("immortal"):
            problem = "the last-resort MemoryError: the sweep kept too many MemoryErrors alive"
        if problem:
            shown = ", ".join(map(str, ns[:8])) + (", ..." if len(ns) > 8 else "")
            found.append(f"{summary['name']} at n = {shown}: {problem}\n    {desc}")
    return found


# From 3.11 a Python frame gets its frame object only when asked for. When a
# frame returns while a traceback holds its frame object, take_ownership
# (Python/frame.c) links it to its caller's, which it may have to allocate;
# if that fails, the exception being propagated is cleared, and the caller
# sees NULL without an exception: a SystemError from the eval loop or from
# _Py_CheckFunctionResult (Objects/call.c). Such a frame can be one that the
# module calls (a __setattr__ of a subclass).
LOST_EXCEPTION = re.compile(
    r"error return without exception set"
    r"|<function [\w.<>]+ at 0x[0-9a-f]+> returned NULL without setting an exception"
)


def lost_exception(desc) -> str | None:
    """The SystemError message of an exception the interpreter lost, without
    addresses, or None."""
    if desc.get("type") == "SystemError" and LOST_EXCEPTION.fullmatch(desc["message"]):
        return re.sub(r" at 0x[0-9a-f]+", "", desc["message"])
    return None


def lost_exceptions(summaries) -> set[str]:
    return {
        message
        for summary in summaries.values()
        for desc in outcomes(summary)
        if (message := lost_exception(desc)) is not None
    }


def against(baseline, *, lines=(), scope=INIT_SCOPE, lost=frozenset()):
    """Judge of an operation whose run without a failure gave `baseline`: a
    run may give the same, or MemoryError with no entry or one entry of
    `scope` at one of `lines`, or one of the `lost` exceptions (see
    lost_exception) in the same way."""

    def judge(desc):
        if desc.get("unraisable"):
            return "reported an unraisable exception"
        if desc.get("health") != baseline.get("health"):
            return "does not work as before afterwards"
        if desc["result"] == "ok":
            if baseline["result"] != "ok":
                return "succeeded where the operation fails"
            return None if desc["value"] == baseline["value"] else "succeeded with a wrong result"
        if desc["type"] == "SystemError" and lost_exception(desc) not in lost:
            return "SystemError: a result with an error set, or NULL without one"
        if desc["type"] in ("MemoryError", "SystemError"):
            if desc["entries"] in ([], *([[line, scope]] for line in lines)):
                return None
            return "MemoryError with unexpected traceback entries"
        if baseline["result"] == "error" and desc["type"] == baseline["type"]:
            # Without memory for the entry's frame, the entry is left out and
            # the exception stays as it was.
            if desc["entries"] not in (baseline["entries"], []):
                return "traceback entries differ"
            if desc["message"] == baseline["message"]:
                return None
            # PyErr_Format and PyErr_SetString set the exception without a
            # value when the message text cannot be allocated
            # (Python/errors.c): our TypeErrors then have an empty message.
            if desc["type"] == "TypeError" and desc["message"] == "":
                return None
            return "message differs"
        return f"unexpected {desc['type']}"

    return judge


def assert_clean(summaries, judge=None, **options):
    """Fails with every fault of every sweep; the judge defaults to
    `against` the sweep's own baseline with `options`."""
    problems = []
    for summary in summaries.values():
        problems += faults(summary, judge or against(summary["baseline"], **options))
    assert not problems, "\n".join(problems)


def outcomes(summary):
    return [desc for desc, _ in each_outcome(summary)]


# --- QuenalricFailure(...) --------------------------------------------------

FAILURE_SETUP = """
from quenalric.errors.types import QuenalricError, QuenalricFailure
from quenalric.errors.codes import ErrorCode

errs = [QuenalricError(ErrorCode.SYNTAX, "m")]

class ListSub(list):
    pass

class Refuses(QuenalricFailure):
    def __setattr__(self, name, value):
        raise AttributeError("refused")

def failure_value(failure):
    return [type(failure).__name__, list(failure.args), failure.errors is errs]

def health():
    return failure_value(QuenalricFailure(errs))

# Objects whose refcounts a leak on a failure path would change.
import _ostrel_probe as probe
watched = [errs, QuenalricFailure, QuenalricFailure.__init__, ListSub, Refuses,
           QuenalricFailure(errs).args[0], *probe.constants()]
"""

# (id, the call, the lines of __init__ a MemoryError may be reported at)
FAILURE_CALLS = [
    ("positional", "QuenalricFailure(errs)", (28, 29)),
    ("keyword", "QuenalricFailure(errors=errs)", (28, 29)),
    ("count", "QuenalricFailure()", (27,)),
    ("list-subclass", "QuenalricFailure(ListSub())", ()),
    ("unexpected-keyword", "QuenalricFailure([], bogus=1)", (27,)),
    ("not-an-instance", "QuenalricFailure.__init__(object(), [])", (28,)),
    ("setattr-raises", "Refuses(errs)", (28, 29)),
]


@pytest.mark.parametrize(
    "call, lines", [row[1:] for row in FAILURE_CALLS], ids=[row[0] for row in FAILURE_CALLS]
)
def test_failure_call(call, lines):
    # The first sweep meets the traceback-entry cache empty for the lines it
    # fails at; the second finds them cached.
    sweeps = f"""
op = lambda: {call}
report(sweep("first", op, failure_value, health),
       sweep("again", op, failure_value, health, watched=watched))
"""
    summaries = run_sweep(FAILURE_SETUP + sweeps)
    lost = lost_exceptions(summaries)
    if lost:
        # Only what the interpreter loses with the plain module as well.
        lost &= lost_exceptions(run_sweep(PLAIN_MODULE + FAILURE_SETUP + sweeps))
    assert_clean(summaries, lines=lines, lost=lost)


# --- keyword dicts through tp_call ------------------------------------------

TP_CALL_SETUP = """
import _ostrel_probe as probe
from quenalric.errors.types import QuenalricError, QuenalricFailure
from quenalric.errors.codes import ErrorCode

errs = [QuenalricError(ErrorCode.SYNTAX, "m")]
fast = probe.make_function("fastcall")

def fresh_instance():
    return QuenalricFailure.__new__(QuenalricFailure), {"errors": errs}

def init_value(pair):
    result, instance = pair
    return [result, list(instance.args), getattr(instance, "errors", None) is errs]

def fast_value(report):
    return [report[0] is fast, *report[1:]]

watched = [errs, QuenalricFailure, QuenalricFailure.__init__, fast]
"""

# (id, the sweep, the lines of __init__ a MemoryError may be reported at).
# The argument dicts are made before each run, so that the runs fail the
# allocations of the call itself.
TP_CALLS = [
    (
        "init",
        """sweep("init", lambda instance, kwargs: (probe.tp_call(QuenalricFailure.__init__,
               (instance,), kwargs), instance), init_value, prepare=fresh_instance,
               watched=watched)""",
        (28, 29),
    ),
    (
        "fastcall",
        """sweep("fastcall", lambda kwargs: probe.tp_call(fast, (1,), kwargs),
               fast_value, prepare=lambda: ({"a": 2, "b": 3},), watched=watched)""",
        (),
    ),
    (
        "non-str-key",
        """sweep("non-str-key", lambda kwargs: probe.tp_call(fast, (1,), kwargs),
               prepare=lambda: ({1: 2},), watched=watched)""",
        (),
    ),
]


@pytest.mark.parametrize(
    "sweep_call, lines", [row[1:] for row in TP_CALLS], ids=[row[0] for row in TP_CALLS]
)
def test_tp_call_with_keywords(sweep_call, lines):
    assert_clean(run_sweep(TP_CALL_SETUP + f"report({sweep_call})\n"), lines=lines)


# --- QuenalricError(...) ----------------------------------------------------

RECORD_CALLS = [
    ("positional", 'QuenalricError(ErrorCode.SYNTAX, "m", "a.q", 3, 7, "f(x))", 1, "h")'),
    ("keyword", 'QuenalricError(code=ErrorCode.SYNTAX, message="m", hint="h")'),
]


@pytest.mark.parametrize(
    "call", [row[1] for row in RECORD_CALLS], ids=[row[0] for row in RECORD_CALLS]
)
def test_record_construction(call):
    summaries = run_sweep(f"""
import dataclasses
from quenalric.errors.types import QuenalricError
from quenalric.errors.codes import ErrorCode

def health():
    record = QuenalricError(ErrorCode.SYNTAX, "m", line=3)
    try:
        record.line = 4
    except dataclasses.FrozenInstanceError:
        return repr(record)

report(sweep("record", lambda: {call}, repr, health))
""")
    # The record's __init__ is the one dataclasses generated: Python code,
    # where a failed allocation is an ordinary MemoryError.
    assert_clean(summaries)


# --- function attributes created on first read ------------------------------

ATTRIBUTES = [
    ("__name__", "{}"),
    ("__doc__", "{'doc': True}"),
    ("__annotations__", "{}"),
    ("__dict__", "{}"),
    ("_is_coroutine", "{'flags': 0x8}"),
]


@pytest.mark.parametrize("name, options", ATTRIBUTES, ids=[row[0] for row in ATTRIBUTES])
def test_lazy_attribute_read(name, options):
    # Each run reads the attribute of a new function; the health check reads
    # it again once the hooks are off.
    summaries = run_sweep(f"""
import asyncio.coroutines
import _ostrel_probe as probe

def fresh_function():
    return (probe.make_function("fastcall", **{options}),)

read = lambda function: getattr(function, {name!r})
report(sweep("read", read, repr, lambda function: repr(read(function)), prepare=fresh_function,
             watched=[probe.function_type()]))
""")
    (summary,) = summaries.values()
    baseline = summary["baseline"]
    judge = against(baseline)

    def judge_read(desc):
        # _is_coroutine clears a failed import of asyncio.coroutines or a
        # failed read of its marker and caches True instead, by design.
        if (
            name == "_is_coroutine"
            and desc["result"] == "ok"
            and desc["reached"]
            and desc["value"] == desc["health"] == "True"
        ):
            return None
        return judge(desc)

    assert_clean(summaries, judge_read)


# --- traceback entries ------------------------------------------------------

TRACEBACK_SWEEPS = """
import _ostrel_probe as probe

lines = iter(range(1000, 1_000_000))

def new_line():
    return (ValueError("boom"), next(lines))

def raise_entry(exception, line):
    probe.raise_with_entry(exception, "scope", line)

def annotate(desc, exception, line):
    cached = [cached_line for cached_line, _ in probe.cache_entries()[1]]
    desc["entries"] = [["L" if at == line else at, name] for at, name in desc.get("entries", [])]
    desc["cached"] = line in cached
    return desc

summaries = [sweep("empty cache", raise_entry, prepare=new_line, annotate=annotate)]

# The array is full: the next new line makes it grow.
capacity, cached = probe.cache_entries()
filler = compile("", "<filler>", "exec")
for line in range(1, capacity - len(cached) + 1):
    probe.cache_insert(line, filler)
summaries.append(sweep("full cache", raise_entry, prepare=new_line, annotate=annotate))

# A line that is cached already: no placeholder is made.
try:
    raise_entry(ValueError("boom"), 999)
except ValueError:
    pass
summaries.append(sweep("cached line", raise_entry, prepare=lambda: (ValueError("boom"), 999),
                       annotate=annotate, watched=[vars(probe)]))
report(*summaries)
"""


@pytest.fixture(scope="module")
def traceback_sweeps():
    return run_sweep(TRACEBACK_SWEEPS)


ADDED = {
    "result": "error",
    "type": "ValueError",
    "message": "boom",
    "entries": [["L", "scope"]],
    "origin": "types.py:scope",
    "context": None,
}


def test_traceback_entry(traceback_sweeps):
    def judge(desc):
        if desc["result"] == "ok" or desc.get("unraisable"):
            return "did not raise cleanly"
        shown = {key: desc[key] for key in ADDED}
        if shown == ADDED:
            return None  # with the entry; a cache that could not grow leaves the line out
        if shown == dict(ADDED, entries=[], origin="<string>:raise_entry") and desc["cached"]:
            return None  # the frame or the traceback object could not be made
        if desc["type"] != "MemoryError" or desc["entries"]:
            return "neither the entry nor a MemoryError"
        if not desc["cached"] and desc["context"] is not None:
            # The placeholder could not be made: the pending exception is
            # dropped for the MemoryError, not chained to it.
            return "the pending exception was kept"
        return None

    assert_clean(traceback_sweeps, judge)
    for name in ("empty cache", "full cache"):
        runs = outcomes(traceback_sweeps[name])
        # The array could not be allocated or grown: the entry is still added.
        assert any(dict(ADDED, cached=False).items() <= desc.items() for desc in runs), name
        # The placeholder could not be made: MemoryError and no entry.
        assert any(
            desc.get("type") == "MemoryError"
            and not desc["cached"]
            and desc["context"] is None
            and desc["origin"] == "<string>:raise_entry"
            for desc in runs
        ), name


def test_failed_frame_keeps_the_pending_exception(traceback_sweeps):
    # Once the placeholder exists, a failure to make the entry's frame or
    # traceback object adds no entry and leaves the pending exception as it was.
    replaced = [
        desc
        for summary in traceback_sweeps.values()
        for desc in outcomes(summary)
        if desc.get("type") == "MemoryError"
        and desc["cached"]
        and desc["origin"] == "<string>:raise_entry"
    ]
    assert not replaced


# --- the import -------------------------------------------------------------

# Every run starts from the same process state: each n runs in a forked child
# of the sweep process, since a successful import stays for good (the module
# refuses a second exec with another module object). A child fails its
# import, then imports again with the hooks off and checks the module.
IMPORT_SWEEP = """
import dataclasses, zlib
import quenalric.errors.codes
from quenalric.errors.codes import ErrorCode

MODULE = "quenalric.errors.types"
OWN = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

def load():
    import quenalric.errors.types as module
    return module

def health(module):
    record = module.QuenalricError(ErrorCode.SYNTAX, "m", line=3)
    errs = [record]
    failure = module.QuenalricFailure(errs)
    try:
        module.QuenalricFailure()
    except TypeError as exc:
        count = [str(exc), entries(exc)]
    try:
        record.line = 4
        frozen = False
    except dataclasses.FrozenInstanceError:
        frozen = True
    return {"record": [record.code.name, record.message, record.line, record.hint],
            "frozen": frozen, "failure": [list(failure.args), failure.errors is errs],
            "count": count, "globals": sorted(set(vars(module)) - OWN),
            "init": type(module.QuenalricFailure.__init__).__name__,
            "registered": sys.modules.get(MODULE) is module}

def step(n):
    module, error, reached = armed(n, load)
    desc = describe(module, error, reached, lambda module: None)
    if error is None:
        desc["health"] = checked(health, module)
        return desc
    desc["left_in_sys_modules"] = MODULE in sys.modules
    # The frames of our entries have the failed module's dict as globals.
    failed = []
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == SOURCE_FILE:
            failed.append(tb.tb_frame.f_globals)
        tb = tb.tb_next
    error = tb = None
    note({"failed attempt": desc})
    try:
        module = load()
    except BaseException as exc:
        desc["retry"] = describe_error(exc)
        return desc
    desc["retry"] = {"fresh": all(vars(module) is not globals for globals in failed),
                     "health": checked(health, module)}
    return desc

report(fork_sweep("import", step))
"""


def healthy(count_scope=INIT_SCOPE):
    return {
        "record": ["SYNTAX", "m", 3, None],
        "frozen": True,
        "failure": [["Quenalric error"], True],
        "count": [COUNT_MESSAGE, [[27, count_scope]]],
        "globals": [
            "ErrorCode",
            "QuenalricError",
            "QuenalricFailure",
            "__builtins__",
            "__test__",
            "dataclass",
        ],
        "init": "ostrel_function_or_method",
        "registered": True,
    }


def judge_import(desc):
    if set(desc.get("unraisable", ())) - INTERPRETER_UNRAISABLE:
        return "reported an unraisable exception"
    if desc["result"] == "crash":
        # The interpreter's compiler crashes on some failed allocations while
        # it compiles the methods that dataclasses generates: a NULL constants
        # dict in compiler_add_o (Python/compile.c) and fstring_compile_expr
        # (Parser/string_parser.c). A bare dataclass with the same fields
        # crashes at the same points.
        if desc["innermost"] == "dataclasses.py:_create_fn":
            return None
        # On some others it returns MemoryError but has damaged the heap on
        # its way out (compiler_exit_scope reads freed memory), and the next
        # allocations crash later, here in the new attempt. A bare compile of
        # the same generated code followed by more work crashes the same way.
        attempts = [value["failed attempt"] for value in desc["notes"] if "failed attempt" in value]
        if attempts and attempts[-1]["origin"] == "dataclasses.py:_create_fn":
            return None
        return "crashed"
    if desc["result"] == "sanitizer":
        return "AddressSanitizer reported an error"
    if desc["result"] == "harness":
        return "the child failed outside the import"
    if desc["result"] == "ok":
        return None if desc["health"] == healthy() else "imported, but does not work"
    retry = desc["retry"]
    if "type" in retry:
        return "the import failed again with the hooks off"
    if not retry["fresh"]:
        return "the new attempt reused the failed module"
    # The code-object cache is keyed by the line alone: a failed attempt at
    # line 27 of the module leaves its display name on the initialiser's line 27.
    if retry["health"] not in (healthy(), healthy(MODULE_SCOPE)):
        return "the module imported afterwards does not work"
    entries = desc["entries"]
    if len(entries) > 1 or any(
        name != MODULE_SCOPE or line not in MODULE_LINES for line, name in entries
    ):
        return "unexpected traceback entries"
    if desc["left_in_sys_modules"]:
        # importlib fails after the module was executed and registered (in
        # releasing its module lock): the module stays, complete.
        if desc["type"] == "MemoryError" and not entries:
            return None
        return "a failed import left the module in sys.modules"
    if desc["type"] == "MemoryError":
        return None
    if desc["type"] == "ImportError" and not entries and desc["message"] == ZLIB_MESSAGE:
        return None  # the import of zlib or the lookup of its decompress failed
    if (
        desc["type"] == "ImportError"
        and entries in ([[5, MODULE_SCOPE]], [[7, MODULE_SCOPE]])
        and desc["message"].startswith("cannot import name ")
    ):
        return None
    if interpreter_failure(desc) and entries == [[10, MODULE_SCOPE]]:
        return None
    if interpreter_failure(desc) and not entries:
        return None
    return f"unexpected {desc['type']}"


def test_import():
    summaries = run_sweep(IMPORT_SWEEP)
    assert_clean(summaries, judge_import)
    summary = summaries["import"]
    assert outcomes(summary)[-1] == {
        "result": "ok",
        "reached": False,
        "value": None,
        "health": healthy(),
    }
