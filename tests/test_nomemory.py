"""Allocation failures: every allocation that an operation makes is made to
fail in turn, one per run, in a fresh interpreter. Each run must succeed or
fail cleanly (MemoryError, or the exception the failing step is documented to
raise), nothing may report success with an exception set, the process must
not crash, and once the hooks are off the module must work as before.

The interpreter is not perfect under memory pressure either, and each
version fails in its own ways. Its failures are told apart from ours by where
they are raised, by the same sweep over the reference source loaded as a
plain module, or by a pure-Python stand-in that the sweep runs on the same
interpreter (interpreter_faults); a crash, by its native stack. Each
allowance below names the interpreter function at fault, and says on which
versions and where it was seen."""

from __future__ import annotations

import itertools
import os
import platform
import re
import sys

import pytest

from nomemory_sweep import (
    HARNESS_CORE,
    PLAIN_MODULE,
    each_outcome,
    has_debug_information,
    native_frames,
    native_stack_lines,
    run_sweep,
)
from support.children import run_python
from support.texts import FAILURE_MESSAGE, INIT_SCOPE, MODULE_SCOPE

COUNT_MESSAGE = "__init__() takes exactly 2 positional arguments (1 given)"
ZLIB_MESSAGE = (
    "Failed to import 'zlib.decompress' - cannot initialise module strings. String compression "
    "was configured with the C macro 'OSTREL_COMPRESS_STRINGS=1'."
)
MODULE_LINES = {1, 3, 5, 7, 10, 11, 16, 17, 18, 19, 20, 21, 24, 27, 31}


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
            return f"{desc['type']} with unexpected traceback entries"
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
#
# Line 10's decorator runs the dataclass machinery, Python code that has the
# compiler build the methods it generates: most of the import's allocations
# are made in there. Its calls are marked in the child's notes ("called",
# then "returned" or "raised" with the exception), so that a failure or a
# crash in there is told apart from the module's. Where the runs on both
# sides of an n failed inside the decorator, only every STRIDE-th n runs
# (QUENALRIC_NOMEMORY_STRIDE=1 runs them all); every allocation outside it is
# made to fail.
IMPORT_CHECK = """
import dataclasses, functools, zlib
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
"""

IMPORT_STEP = IMPORT_CHECK
IMPORT_STEP += """
# Constant notes: writing them makes no allocation of its own.
CALLED = b'note {"decorator": "called"}\\n'
RETURNED = b'note {"decorator": "returned"}\\n'
_dataclass = dataclasses.dataclass
decorator_raised = []  # [type, message] of what the decorator's calls raised

def _marked(call, *args, **kwargs):
    os.write(2, CALLED)
    try:
        result = call(*args, **kwargs)
    except BaseException as exc:
        # Once the failing allocation is made, the others succeed.
        event = [type(exc).__name__, str(exc)[:300]]
        decorator_raised.append(event)
        note({"decorator": "raised", "exception": event})
        raise
    os.write(2, RETURNED)
    return result

def dataclass(cls=None, /, **options):
    decorate = _marked(_dataclass, cls, **options)
    # Not a closure: from 3.12 a failed MAKE_FUNCTION damages the code
    # object it was to use (see below).
    return functools.partial(_marked, decorate) if cls is None else decorate

dataclasses.dataclass = dataclass

def step(n):
    module, error, reached = armed(n, load)
    desc = describe(module, error, reached, lambda module: None)
    desc["decorator raised"] = decorator_raised[:]
    del decorator_raised[:]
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
        desc["retry"] = dict(describe_error(exc), **{"decorator raised": decorator_raised[:]})
        return desc
    desc["retry"] = {"fresh": all(vars(module) is not globals for globals in failed),
                     "health": checked(health, module)}
    return desc
"""

SWEEP_IMPORT = """
STRIDE = int(os.environ.get("QUENALRIC_NOMEMORY_STRIDE", DEFAULT_STRIDE))

def inside_decorator(desc):
    if desc["result"] == "crash" and SPARSE_CRASHES:
        # Died in the dataclass machinery, in the first attempt.
        marks = [note["decorator"] for note in desc["notes"] if "decorator" in note]
        return marks[-1:] == ["called"] and not any("failed attempt" in note
                                                    for note in desc["notes"])
    return desc["result"] == "error" and bool(desc["decorator raised"])

report(dict(fork_sweep("import", STEP, stride=STRIDE, sparse=inside_decorator),
            interpreter=interpreter_faults()))
"""

# The same sweep with the import in an isolated sub-interpreter (its own GIL
# and allocator state), one per child: the child runs step(n) there, then
# destroys the interpreter and imports the module in its main interpreter,
# which must work as ever. A crash on the way is the child's, judged as in
# the main interpreter; _testcapi, a single-phase module, is let in for the
# harness alone, and the module's own import meets the interpreter's checks.
IN_SUBINTERPRETER = """
import tempfile
if sys.version_info >= (3, 13):
    import _interpreters as lowlevel
else:
    import _xxsubinterpreters as lowlevel

def isolated():
    if hasattr(lowlevel, "new_config"):  # 3.13 on: a named configuration
        return lowlevel.create(lowlevel.new_config("isolated"))
    return lowlevel.create(isolated=True)

def step_in_subinterpreter(n):
    fd, path = tempfile.mkstemp(prefix="nomemory-", suffix=".json")
    os.close(fd)
    code = f'''
import gc, sys, _imp
sys.path[:] = {sys.path!r}
gc.set_threshold(*{gc.get_threshold()!r})
_checks = _imp._override_multi_interp_extensions_check(-1)
import _testcapi
_imp._override_multi_interp_extensions_check(_checks)
''' + SUB_SOURCE + f'''
desc = step({n})
if _unraisable:
    desc["unraisable"] = sorted(set(_unraisable))
with open({path!r}, "w") as out:
    json.dump(desc, out)
'''
    interp = isolated()
    try:
        try:
            failed = lowlevel.run_string(interp, code)
        except getattr(lowlevel, "RunFailedError", ()) as exc:  # up to 3.12
            failed = exc
        if failed is not None:
            raise RuntimeError(getattr(failed, "formatted", None) or str(failed))
        with open(path) as saved:
            desc = json.load(saved)
    finally:
        os.remove(path)
    note({"destroying": True})
    try:
        lowlevel.destroy(interp)
        desc["destroyed"] = True
    except Exception as exc:
        desc["destroyed"] = describe_error(exc)
    note({"importing in the main interpreter": True})
    desc["main"] = checked(lambda: health(load()))
    return desc
"""

# In a sub-interpreter each child costs some five times as much (the
# interpreter and its imports), and the dataclass machinery is swept in the
# main interpreter already: there, only every 64th n of its runs is kept,
# and its crashes in the first attempt count as its runs for the stride.
IMPORT_SWEEPS = {
    "main": IMPORT_STEP + "STEP, DEFAULT_STRIDE, SPARSE_CRASHES = step, 8, False\n" + SWEEP_IMPORT,
    "isolated": f"SUB_SOURCE = {HARNESS_CORE + IMPORT_STEP!r}\n"
    + IMPORT_CHECK
    + IN_SUBINTERPRETER
    + "STEP, DEFAULT_STRIDE, SPARSE_CRASHES = step_in_subinterpreter, 64, True\n"
    + SWEEP_IMPORT,
}


def healthy():
    return {
        "record": ["SYNTAX", "m", 3, None],
        "frozen": True,
        "failure": [[FAILURE_MESSAGE], True],
        "count": [COUNT_MESSAGE, [[27, INIT_SCOPE]]],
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


VERSION = sys.version_info[:2]

# Unraisable exceptions that the interpreter reports by itself, by the
# version whose import sweep showed them (run plain, with --gc-threshold=1,
# with the raw allocator and under the sanitizers). The plain module's sweep
# shows them too, now and then: when a child collects depends on the
# parent's state at the fork.
GC_CALLBACKS_UNRAISABLE = "Exception ignored on invoking gc callbacks: MemoryError"
INTERPRETER_UNRAISABLE = {
    # Modules/gcmodule.c, _Py_RunGC: a collection that the eval loop runs
    # reports its MemoryError without an object.
    (3, 12): {"Exception ignored in: MemoryError"},
    (3, 13): {
        # Python/sysmodule.c, PySys_GetObject: importlib's lookup of a sys
        # attribute, before the module runs.
        "Exception ignored in PySys_GetObject(): MemoryError",
        # Python/gc.c, invoke_gc_callback: a collection cannot make the
        # information it hands to gc.callbacks and reports the MemoryError
        # in these words; with --gc-threshold=1.
        GC_CALLBACKS_UNRAISABLE,
        # Lib/importlib/_bootstrap.py, _get_module_lock: the weak-reference
        # callback that drops a module lock runs as the failed import lets go
        # of the lock, and cannot find its own globals while allocations
        # fail; with the raw allocator of the sanitizer run, before the
        # module's code runs.
        "Exception ignored in (function _get_module_lock.<locals>.cb): NameError",
    },
    # The same report of invoke_gc_callback: on 3.14 with --gc-threshold=1,
    # on 3.15 without it too; the plain module's sweep shows it as well.
    (3, 14): {GC_CALLBACKS_UNRAISABLE},
    (3, 15): {GC_CALLBACKS_UNRAISABLE},
}.get(VERSION, set())

# The crashes of the dataclass machinery, from their native stacks, the
# backtraces of their core dumps and their first invalid access under
# memcheck; the same sweep over the plain module (the reference source
# imported from its .pyc) crashes in the same functions:
# - 3.10 to 3.13, Python/assemble.c (Python/compile.c up to 3.11):
#   assemble_free releases the bytes objects that assemble_init released
#   already when it could not allocate the next one.
# - 3.10, 3.11, Parser/string_parser.c: fstring_compile_expr writes through
#   the null result of an allocation that failed, parsing an f-string of the
#   generated code.
# - 3.10, 3.11, Python/compile.c: compiler_exit_scope frees the scope's unit,
#   then checks the unit it takes from the stack (compiler_unit_check), which
#   is the one just freed; 3.12: compiler_add_const (dict_add_o) uses the
#   constants of a scope that compiler_exit_scope freed.
# - 3.12, Python/flowgraph.c: _PyCfgBuilder_Fini reads uninitialised blocks
#   of a control-flow graph whose construction failed; 3.13,
#   Python/instruction_sequence.c: instr_sequence_next_inst reads through
#   the null instruction array of a scope that could not allocate it (on
#   Debian's 3.13.18 inlined into _PyInstructionSequence_Addop, called from
#   codegen_init_new_scope).
# - 3.12, 3.13 (interpreter_faults: make_function_overreleases), the eval
#   loop: MAKE_FUNCTION releases the code object once more when it cannot
#   allocate the function; the constants of the enclosing code still hold
#   it, and the crash comes when that code runs again (LOAD_CONST) or is
#   freed (code_dealloc), which may be in the next import or while the
#   failed import's traceback is released.
# - 3.14, 3.15, Objects/dictobject.c: when dictiter_new cannot allocate the
#   result tuple of an items iterator, it releases the iterator before
#   tracking it, and dictiter_dealloc untracks it all the same
#   (_PyObject_GC_UNTRACK through its null links); with --gc-threshold=1.
# After such a failure the heap can be damaged without a crash: the module is
# judged on what the decorator raised, and a later crash is the
# interpreter's only where its native stack shows the damage met (see
# judge_crash). That the module's own path after line 10 fails is clean, with
# no allocation failing, test_import.py shows under the debug hooks.

# --- where a crash happened ---------------------------------------------------
# A crashed child's native stack: nomemory_sweep.native_frames, [kind,
# function] from the crash outwards.

# The module's calls at line 10: dataclass(frozen=True), and the decorator
# applied to the class (the class itself is made inside CreateClass).
DECORATOR_CALLS = (
    ["quenalric::(anonymous namespace)::EvaluateDecorator", "quenalric::DefineQuenalricError"],
    ["ostrel::CallObject", "quenalric::DefineQuenalricError"],
)


def is_own(frame):
    """Whether a frame is one of the module's own functions, not one of the C
    API's inline functions that its build compiles in (Py_DECREF, and
    PyObject_Vectorcall on 3.10)."""
    kind, function = frame
    return kind == "module" and not function.startswith(("Py", "_Py"))


def own_frames(native):
    """The module's own functions on the stack, innermost first."""
    return [function for kind, function in native if is_own([kind, function])]


def called_code(native):
    """The frames of what the module's innermost own function called; all
    frames when the module is not on the stack."""
    at = next((at for at, frame in enumerate(native) if is_own(frame)), len(native))
    return native[:at]


def interpreter_functions(native):
    """The interpreter's functions in called_code(native), innermost first,
    without the ones inlined into them."""
    return [function for kind, function in called_code(native) if kind == "python"]


def in_decorator(native):
    """Whether the crash is in code that line 10's decorator ran."""
    return own_frames(native)[:2] in DECORATOR_CALLS and bool(interpreter_functions(native))


def outside_module(native):
    """Whether the whole stack is without a frame of the module."""
    return all(kind not in ("module", "unwinder") for kind, _ in native)


def innermost_interpreter_frame(native):
    """[the innermost of the interpreter's functions (inlined ones too) in
    called_code(native)], or []."""
    called = called_code(native)
    return [function for kind, function in called if kind in ("python", "inlined")][:1]


def in_allocation(native):
    """Whether an allocation met a damaged heap: a free list of the
    interpreter's allocator (pymalloc_alloc, inlined into _PyObject_Malloc,
    which a build with link-time optimisation inlines further into its
    callers: the native stack shows them as inlined frames where the
    interpreter's debug information is at hand), or the C library's heap
    check, which aborts in malloc (named __libc_malloc where the C library's
    debug symbols are at hand)."""
    called = called_code(native)
    if innermost_interpreter_frame(native) in (["_PyObject_Malloc"], ["pymalloc_alloc"]):
        return True
    c_library = {
        function
        for kind, function in itertools.takewhile(lambda frame: frame[0] != "python", called)
    }
    return "abort" in c_library and bool(c_library & {"malloc", "__libc_malloc"})


def copies_class_namespace(native):
    """Whether the crash is in type_new's copy of a class's namespace
    (PyDict_Copy, the innermost frame, with no allocator frame inside it)."""
    return innermost_interpreter_frame(native) == ["PyDict_Copy"] and "type_new" in (
        interpreter_functions(native)
    )


def in_collector(native):
    """Whether the crash is in the collector's walk over the references of
    the objects (the traverse functions and the collector's visitors): a
    damaged object met."""
    called = interpreter_functions(native)
    if "gc_collect_main" not in called:
        return False
    return all(
        function.startswith(("+0x", "visit_")) or function.endswith("_traverse")
        for function in called[: called.index("gc_collect_main")]
    )


# Calls through a bad pointer: to data (what the collector's walk does with a
# garbage entry whose type is no type) and to where nothing is mapped.
BAD_CALLS = {
    "to data": "ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, 'PyList_Type'))",
    "to nothing": "16",
}


@pytest.mark.skipif(
    not sys.platform.startswith("linux") or platform.machine() != "x86_64",
    reason="the handler steps out of a jump on x86-64 Linux only",
)
@pytest.mark.parametrize("target", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_native_stack_of_a_jump(target):
    # The stack printed is the caller's, marked as such, so that a crash is
    # placed by the code that made the call.
    result = run_python(f"""
import ctypes, _native_stack
_native_stack.enable()
ctypes.CFUNCTYPE(None)({target})()
""")
    assert result.returncode != 0
    frames = native_frames(native_stack_lines(result.stderr) or [])
    assert frames[:1] == [["jump", "outside the code"]], result.stderr[-3000:]
    assert "ffi_call" in [function for _, function in frames], frames


def interpreter_files() -> set[str]:
    """The running interpreter's executable and the libpython it loaded, if any."""
    files = {os.path.realpath(sys.executable)}
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith("libpython"):
                files.add(os.path.realpath(path))
    return files


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF objects: Linux only")
def test_native_stack_names_the_interpreters_functions():
    # A crash inside the interpreter (a release through a bad pointer): its
    # frames, the internal ones too, are named by the interpreter's debug
    # information or its detached debug symbols, in an executable built with
    # or without PIE.
    if not any(has_debug_information(path, "PyEval_EvalCode") for path in interpreter_files()):
        pytest.skip("the interpreter has no debug information (Debian: python3.X-dbg)")
    result = run_python("""
import ctypes, _native_stack
_native_stack.enable()
ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(16))
""")
    assert result.returncode != 0
    frames = native_frames(native_stack_lines(result.stderr) or [])
    crashed = next(function for kind, function in frames if kind == "python")
    assert "DECREF" in crashed or "DecRef" in crashed, frames
    assert "run_mod" in [function for _, function in frames], frames


# A crashing child of fork_sweep, by how it dies: the call, its signal, what
# the interpreter said first. Before a fatal error aborts, the interpreter
# ends faulthandler (_PyFaulthandler_Fini), which puts back the handlers it
# found, from before the native-stack printer's: no native stack then.
CHILD_CRASHES = {
    "fatal error": (
        'ctypes.pythonapi.Py_FatalError(b"lost at 0x1234")',
        "SIGABRT",
        "Fatal Python error: lost at 0x",
    ),
    "bad pointer": ("ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(16))", "SIGSEGV", None),
}


@pytest.mark.parametrize("call, signal, fatal", CHILD_CRASHES.values(), ids=CHILD_CRASHES.keys())
def test_crashed_child_is_described(call, signal, fatal):
    summaries = run_sweep(f"""
import ctypes

def step(n):
    if n == 1:
        {call}
    return {{"result": "ok", "reached": n < 2}}

report(fork_sweep("crash", step))
""")
    (crashed,) = [desc for desc, ns in each_outcome(summaries["crash"]) if ns == [1]]
    assert crashed["signal"] == signal, crashed
    assert crashed.get("fatal") == fatal, crashed
    assert crashed["innermost"] == "<string>:step", crashed
    if fatal is None:
        # aarch64's libffi frames are unnamed: ctypes' own call is.
        called = {function for _, function in crashed["native"]}
        assert called & {"ffi_call", "_ctypes_callproc"}, crashed


# A fork_sweep whose operation ends at n = 300, inside the stretch between
# the runs at 256 (left out around it) and 320 (run in full around it), one
# of which finishes long after the others: the end found must not depend on
# which. Past 316 the runs reach their failing allocation again, as those
# past the harness's allocations do, so that a missed end runs to the limit.
SLOW_NEIGHBOURS = {"below the end last": 256, "above the end last": 320}


@pytest.mark.parametrize("slow", SLOW_NEIGHBOURS.values(), ids=SLOW_NEIGHBOURS.keys())
def test_sparse_sweep_end_does_not_depend_on_order(slow):
    summaries = run_sweep(f"""
import time

def step(n):
    if n == {slow}:
        time.sleep(1)
    return {{"result": "ok", "reached": not 300 <= n < 316, "sparse": 64 <= n < 298}}

report(fork_sweep("ends", step, jobs=4, limit=2000, stride=64,
                  sparse=lambda desc: desc["sparse"]))
""")
    summary = summaries["ends"]
    assert summary["end"] == 300, summary
    assert summary["skipped"] > 100, summary  # the sparse stretch was left out


def decorator_events(notes):
    """From a crashed child's notes: the exception that the decorator raised
    in the failed attempt (or None), whether the child died in the second
    import, and whether a call of the decorator was running then."""
    raised, retrying, inside = None, False, False
    for note in notes:
        if "failed attempt" in note:
            retrying, inside = True, False
        elif note.get("decorator") == "called":
            inside = True
        elif note.get("decorator") in ("returned", "raised"):
            inside = False
            if note["decorator"] == "raised" and not retrying:
                raised = note["exception"]
    return raised, retrying, inside


def judge_import(summary, place="main"):
    """The judge of the import sweep, with the import in the main interpreter
    or in an isolated one; the runs in which the decorator raised without a
    crash show which of its exceptions the module handles."""
    faults_of = summary["interpreter"]
    handled = {
        desc["decorator raised"][-1][0]
        for desc in outcomes(summary)
        if desc["result"] == "error" and desc["decorator raised"]
    }

    def judge_crash(desc):
        native = desc["native"]
        if native is None:
            return "crashed, with no native stack to tell where"
        raised, retrying, inside = decorator_events(desc["notes"])
        attempts = [note["failed attempt"] for note in desc["notes"] if "failed attempt" in note]
        if inside and not retrying and in_decorator(native):
            # The dataclass machinery crashed (see above): every version.
            return None
        if raised is not None and raised[0] in handled and VERSION <= (3, 13):
            # After the machinery failed in the first attempt, where the heap
            # may be damaged (seen on 3.10 to 3.13 unless said otherwise; the
            # sweeps of 3.14 and 3.15 show no such crash, the plain module's
            # neither):
            # a crash in what the decorator runs, in the failed attempt or
            # the next import; outside the module (releasing the failed
            # import's traceback, importlib, the harness); in an allocation
            # that meets the damage, under the module's code as well (on
            # 3.10 seen with the raw allocator only); in the collector's
            # walk, under the module's code (3.11, with --gc-threshold=1).
            if (
                in_decorator(native)
                or outside_module(native)
                or in_allocation(native)
                or (VERSION == (3, 11) and in_collector(native))
            ):
                return None
            return "crashed in the module's code after the decorator raised"
        if (
            faults_of["make_function_overreleases"]
            and (VERSION == (3, 13) or (VERSION == (3, 12) and place == "isolated"))
            and retrying
            and not attempts[-1]["entries"]
            and attempts[-1]["origin"] == "<frozen importlib._bootstrap>:_get_module_lock"
            and (
                in_allocation(native)
                or in_collector(native)
                or (VERSION == (3, 13) and copies_class_namespace(native))
            )
        ):
            # 3.13: importlib's _get_module_lock failed in MAKE_FUNCTION
            # before the module ran; the next import frees the code object
            # again, and an allocation (or, with --gc-threshold=1, the
            # collector's walk) meets the damage. On Debian's 3.13.18 that
            # allocation is the one of a dict's keys in the class statement
            # (type_new's copy of the namespace under CreateClass; with the
            # plain module the growth of the class body's dict), a pymalloc
            # free list that the freed code object's reuse overwrote; on
            # aarch64 and s390x the crash is in that copy itself
            # (PyDict_Copy). 3.12, in a sub-interpreter: the same, in the
            # next import's importlib, in an allocation or in the
            # collector's walk (func_traverse); the plain module's sweep
            # there crashes at the same n, in the collector.
            return None
        if faults_of["dict_setdefault_ignores_failed_resize"] and (
            not desc["notes"] or (attempts and attempts[-1]["entries"] == [[1, MODULE_SCOPE]])
        ):
            # 3.13.0 (Objects/dictobject.c, dict_setdefault_ref_lock_held):
            # after a failed growth dict.setdefault counts the entry anyway,
            # and the next growth reads past the dict's entries (dictresize).
            # The runtime's setup (line 1) creates the shared types, whose
            # dicts type_ready fills with setdefault, and registers them
            # with setdefault (SharedTypeRegistry): the crash comes in
            # type_ready before the decorator runs, or in the registration
            # of the next import; with --gc-threshold=1 also, once the first
            # attempt failed, in the collector's walk over such a dict or in
            # an allocation that meets the damage, outside the module.
            called = interpreter_functions(native)
            setdefault = own_frames(native)[:1] == ["ostrel::SharedTypeRegistry"] and {
                "dictresize",
                "dict_setdefault_ref_lock_held",
            } <= set(called)
            if not desc["notes"]:
                if setdefault and "type_ready" in called:
                    return None
                if outside_module(native) and (
                    (in_collector(native) and "dict_traverse" in called) or in_allocation(native)
                ):
                    return None
            elif setdefault and called[-1] == "PyDict_SetDefault":
                return None
            elif retrying and (
                (in_collector(native) and "dict_traverse" in called)
                or in_allocation(native)
                or called[:1] == ["_PyObject_Free"]
            ):
                # Seen with the growth of the function type's dict failing in
                # type_add_getset (type_ready): the next getset's growth
                # copies one entry from past the end of the old table
                # (memcheck's first invalid read). The type never leaves
                # PyType_FromModuleAndSpec, but its descriptors refer to it:
                # the cycle lives on, garbage entry and all, until the
                # collector walks it, which may be in the next import, under
                # the module's code. The crash is then in that walk
                # (visit_decref, or a jump through the garbage's type from
                # there), or in an allocation or a free (_PyObject_Free from
                # _PyType_LookupRef) of pymalloc's pools that releasing the
                # garbage damaged. The notes cannot tell which allocation of
                # line 1 failed.
                return None
        if any("+0x" in function for kind, function in native if kind == "python"):
            return (
                "crashed, in interpreter functions that its symbols do not name (the"
                " interpreter's debug symbols name them: Debian's python3.X-dbg, say)"
            )
        return "crashed"

    def judge(desc):
        if set(desc.get("unraisable", ())) - INTERPRETER_UNRAISABLE:
            return "reported an unraisable exception"
        if desc["result"] == "crash":
            return judge_crash(desc)
        if desc["result"] == "sanitizer":
            return "AddressSanitizer reported an error"
        if desc["result"] == "harness":
            return "the child failed outside the import"
        if desc["result"] == "ok":
            if desc["decorator raised"]:
                return "imported, though the decorator raised"
            return None if desc["health"] == healthy() else "imported, but does not work"
        entries = desc["entries"]
        if len(entries) > 1 or any(
            name != MODULE_SCOPE or line not in MODULE_LINES for line, name in entries
        ):
            return "unexpected traceback entries"
        retry = desc["retry"]
        if desc["decorator raised"]:
            # The decorator's exception, exactly, with the entry of line 10.
            if [desc["type"], desc["message"]] != desc["decorator raised"][-1]:
                return "the decorator's exception was not the one raised"
            if entries != [[10, MODULE_SCOPE]]:
                return "the decorator's exception without the entry of line 10"
            if (
                VERSION in {(3, 11), (3, 13)}
                and "type" in retry
                and retry["decorator raised"]
                and [retry["type"], retry["message"]] == retry["decorator raised"][-1]
                and (
                    retry["entries"] == [[10, MODULE_SCOPE]]
                    or (
                        faults_of["make_function_overreleases"]
                        and retry["entries"] == [[None, MODULE_SCOPE]]
                    )
                )
            ):
                # The failed attempt damaged the machinery's code: 3.11's
                # compiler makes malformed code objects in the next import
                # ("co_code is malformed"), 3.13's freed code objects hold
                # other objects there (make_function_overreleases). The next
                # import fails in the decorator, which raises, and the module
                # reports that at line 10. On Debian's 3.13.18 the object in
                # the freed code object's place can be the code object of
                # the module's entry for line 10, made right after in the
                # failed attempt and kept in the entry cache: the machinery
                # makes a function of it (the function is among the code
                # object's referrers), and its line table is found to be some
                # other object, so that the next entry's line reads None.
                return None
        if "type" in retry:
            return "the import failed again with the hooks off"
        if not retry["fresh"]:
            return "the new attempt reused the failed module"
        if retry["health"] != healthy():
            return "the module imported afterwards does not work"
        if desc["decorator raised"]:
            return None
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
        if (
            faults_of["dict_setdefault_ignores_failed_resize"]
            and desc["type"] == "KeyError"
            and desc["message"] == "'__dictoffset__'"
            and entries == [[1, MODULE_SCOPE]]
        ):
            # 3.13.0: the function type of the runtime's setup (line 1) is
            # made from a spec with a __dictoffset__ member, whose descriptor
            # PyType_FromMetaclass deletes from the new type's dict once the
            # type is ready. When the dict could not grow for it, setdefault
            # counted the entry without storing it and returned as if it had
            # (see judge_crash): the deletion finds no key, and its KeyError
            # replaces the MemoryError.
            return None
        if (
            place == "isolated"
            and VERSION >= (3, 13)
            and desc["type"] == "SystemError"
            and desc["message"] == "error return without exception set"
            and desc["origin"] in ("<string>:load", "<script>:load")
            and not entries
        ):
            # 3.13, Python/import.c: in a sub-interpreter import_run_extension
            # first switches to the main interpreter, and when the thread
            # state for it cannot be allocated (alloc_threadstate under
            # switch_to_main_interpreter), returns NULL without an
            # exception, before the module's init function is called (seen
            # under gdb at the failing allocation, on 3.13.0; Debian's 3.13,
            # 3.14 and 3.15 give the same outcome at the same place, at one
            # n, not traced there); the eval loop reports it at the import
            # statement (3.14 names the code run in an interpreter
            # "<script>").
            return None
        if (
            desc["type"] == "RuntimeError"
            and desc["message"] == "can't allocate lock"
            and desc["origin"] == "<frozen importlib._bootstrap>:__init__"
            and not entries
        ):
            return None  # importlib's module lock (_thread.allocate_lock)
        return f"unexpected {desc['type']}"

    return judge


def after_subinterpreter(judge):
    """The judge of the sweep in a sub-interpreter: the interpreter was
    destroyed and the main interpreter's import works, then `judge` on the
    rest."""

    def judge_after(desc):
        if "destroyed" not in desc:
            return judge(desc)  # a crash, or the child failed outside the import
        desc = dict(desc)
        destroyed, main = desc.pop("destroyed"), desc.pop("main")
        if destroyed is not True:
            return f"the interpreter could not be destroyed afterwards: {destroyed}"
        if main != healthy():
            return f"the main interpreter's import does not work afterwards: {main}"
        return judge(desc)

    return judge_after


IMPORT_PLACES = [
    "main",
    pytest.param(
        "isolated",
        marks=pytest.mark.skipif(
            VERSION < (3, 12), reason="interpreters with their own GIL came with 3.12"
        ),
    ),
]


@pytest.mark.parametrize("place", IMPORT_PLACES)
def test_import(place):
    summaries = run_sweep(IMPORT_SWEEPS[place], timeout=600)
    summary = summaries["import"]
    judge = judge_import(summary, place)
    assert_clean(summaries, after_subinterpreter(judge) if place == "isolated" else judge)
    # The sweep ends with the import whole, the failing allocation beyond it.
    # (With the collector at threshold 1 the import's allocations vary a
    # little from child to child: a run can still reach its failing
    # allocation after the runs just before it did not.)
    (at_end,) = [desc for desc, ns in each_outcome(summary) if summary["end"] in ns]
    assert at_end == {
        "result": "ok",
        "reached": False,
        "value": None,
        "decorator raised": [],
        "health": healthy(),
        **({"destroyed": True, "main": healthy()} if place == "isolated" else {}),
    }
