"""Several interpreters in one process, side by side with the plain module:
each interpreter imports a module of its own, with its own classes and
function type; a failure raised in one reaches another as the interpreter
delivers it; interpreters come and go without leaks; and interpreters with
their own GIL use the module in several threads at once.

The interpreters come from the interpreter's own modules: `_xxsubinterpreters`
on 3.10 to 3.12 (3.10 and 3.11 have legacy interpreters only, which share the
main GIL), `_interpreters` from 3.13 on, and `concurrent.interpreters` with
the interpreter pool executor from 3.14 on. Nothing here needs `_testcapi`
(Debian's builds lack it) except the allocation-failure case, which is skipped
without it."""

from __future__ import annotations

import json
import os
import shutil
import sys

import pytest

from support.children import run_snippet
from support.leaks import block_growth, counted
from support.paths import NATIVE_MODULE_FILE, REFERENCE_SOURCE, STAGE
from support.texts import FAILURE_MESSAGE

OWN_GIL = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="interpreters with their own GIL came with 3.12"
)
PUBLIC_API = pytest.mark.skipif(
    sys.version_info < (3, 14), reason="concurrent.interpreters came with 3.14"
)
# The kinds of sub-interpreter each version offers: "legacy" shares the main
# GIL; "isolated" has its own GIL and obmalloc state.
KINDS = ["legacy", pytest.param("isolated", marks=OWN_GIL)]
VARIANTS = ["plain", "built"]

if sys.version_info >= (3, 13):
    import _interpreters as lowlevel
else:
    import _xxsubinterpreters as lowlevel

# Helpers for the code that runs in this process and in snippets (the same
# text): create(kind), run(interp, code) -> the JSON value that `code` gave to
# report(value) in the interpreter, and failure_of(interp, code), which
# describes what the interpreter delivers for an exception that escaped.
HELPERS = """
import json, os, sys, textwrap
if sys.version_info >= (3, 13):
    import _interpreters as lowlevel
else:
    import _xxsubinterpreters as lowlevel

def create(kind):
    if hasattr(lowlevel, "new_config"):  # 3.13 on: a named configuration
        return lowlevel.create(lowlevel.new_config(kind))
    if sys.version_info >= (3, 12):
        return lowlevel.create(isolated=kind == "isolated")
    assert kind == "legacy", "no interpreter with its own GIL before 3.12"
    return lowlevel.create()

def _run(interp, code):
    # None, or what escaped: 3.13 returns it, earlier versions raise it.
    try:
        return lowlevel.run_string(interp, code)
    except lowlevel.RunFailedError as exc:
        return exc

def run(interp, code, path=None):
    read, write = os.pipe()
    prelude = (f"import json, os, sys\\nsys.path[:0] = {[path] if path else []!r}\\n"
               f"def report(value):\\n    os.write({write}, json.dumps(value).encode())\\n")
    try:
        failed = _run(interp, prelude + textwrap.dedent(code))
    finally:
        os.close(write)
    with os.fdopen(read, encoding="utf-8") as pipe:
        text = pipe.read()
    if failed is not None:
        raise RuntimeError(getattr(failed, "formatted", str(failed)))
    return json.loads(text) if text else None

def run_here(code):
    # run() for this interpreter: `code` runs in this module's globals.
    global report
    read, write = os.pipe()
    def report(value):
        os.write(write, json.dumps(value).encode())
    try:
        exec(code, globals())
    finally:
        os.close(write)
    with os.fdopen(read, encoding="utf-8") as pipe:
        text = pipe.read()
    return json.loads(text) if text else None

IMPORT_AND_REPORT = "import quenalric.errors.types as m\\nreport(m.QuenalricFailure([{}]).errors)"

def failure_of(interp, code, path):
    failed = _run(interp, f"import sys\\nsys.path[:0] = [{path!r}]\\n" + textwrap.dedent(code))
    if isinstance(failed, Exception):  # 3.10 to 3.12: RunFailedError("Type: message")
        return str(failed)
    kind = failed.type  # 3.13 on: a snapshot of the exception
    return f"{kind.__module__}.{kind.__qualname__}: {failed.msg}"
"""
exec(HELPERS)  # noqa: S102 (the helpers above, for this process too)

# What each interpreter reports about its own module: the module, classes and
# function type by identity, and one failure raised, caught and pickled.
DESCRIBE = """
import pickle
import quenalric.errors.types as module
F = module.QuenalricFailure
try:
    raise F([1, "two"])
except F as caught:
    failure = caught
copy = pickle.loads(pickle.dumps(failure))
report({
    "ids": [id(module), id(F), id(module.QuenalricError), id(type(F.__init__)),
            id(type(type(F.__init__)))],
    "function_type": f"{type(F.__init__).__module__}.{type(F.__init__).__qualname__}",
    "registered": sys.modules.get(type(F.__init__).__module__) is not None
                  and getattr(sys.modules[type(F.__init__).__module__],
                              type(F.__init__).__name__, None) is type(F.__init__),
    "same_again": __import__("importlib").import_module(module.__name__) is module,
    "failure": [type(failure).__qualname__, failure.args, failure.errors, str(failure)],
    "copy": [type(copy) is F, copy.args, copy.errors],
})
"""


@pytest.fixture
def package(tmp_path):
    """The root of a package laid out around the built module ("built") or
    the reference source as a plain module ("plain")."""

    def make(variant: str):
        root = tmp_path / variant
        if root.exists():  # a rerun of the test (--leaks)
            return str(root)
        errors = root / "quenalric" / "errors"
        errors.mkdir(parents=True)
        shutil.copy(STAGE / "quenalric" / "__init__.py", root / "quenalric" / "__init__.py")
        for name in ("__init__.py", "codes.py"):
            shutil.copy(STAGE / "quenalric" / "errors" / name, errors / name)
        if variant == "built":
            shutil.copy(NATIVE_MODULE_FILE, errors / NATIVE_MODULE_FILE.name)
        else:
            shutil.copy(REFERENCE_SOURCE, errors / "types.py")
        return str(root)

    return make


def describe_in(kind: str, root: str):
    """The main interpreter's and a new sub-interpreter's descriptions, in a
    fresh process with the package at `root`."""
    return run_snippet(
        prelude=HELPERS,
        code=f"""
        sys.path[:0] = [{root!r}]
        read, write = os.pipe()
        def report(value):
            os.write(write, json.dumps(value).encode())
        exec({DESCRIBE!r})
        os.close(write)
        main = json.loads(os.fdopen(read).read())
        interp = create({kind!r})
        try:
            other = run(interp, {DESCRIBE!r}, {root!r})
        finally:
            lowlevel.destroy(interp)
        print(json.dumps([main, other]))
        """,
    )


@pytest.mark.parametrize("kind", KINDS)
def test_each_interpreter_gets_its_own_module_and_classes(package, kind):
    plain_main, plain_other = describe_in(kind, package("plain"))
    main, other = describe_in(kind, package("built"))
    # Everything but the identities is what the plain module gives.
    for ours, plain in [(main, plain_main), (other, plain_other)]:
        assert (
            ours["failure"]
            == plain["failure"]
            == [
                "QuenalricFailure",
                [FAILURE_MESSAGE],
                [1, "two"],
                FAILURE_MESSAGE,
            ]
        )
        assert ours["copy"] == plain["copy"] == [True, [FAILURE_MESSAGE], [1, "two"]]
        assert ours["same_again"]
        assert plain["same_again"]
    # Module and classes are the interpreter's own, with either module.
    assert plain_main["ids"][:3] != plain_other["ids"][:3]
    assert all(a != b for a, b in zip(main["ids"][:3], other["ids"][:3], strict=True))
    # The plain module's functions are the interpreter's static function type;
    # ours are of the shared function type and metatype, which each
    # interpreter makes and registers in its own registry module.
    function_type = "_ostrel_3_2_3.ostrel_function_or_method"
    assert main["function_type"] == other["function_type"] == function_type
    assert main["ids"][3] != other["ids"][3]  # the function type
    assert main["ids"][4] != other["ids"][4]  # its metatype
    assert main["registered"]
    assert other["registered"]


RAISE = "from quenalric.errors.types import QuenalricFailure\nraise QuenalricFailure([1])\n"


@pytest.mark.parametrize("kind", KINDS)
def test_a_failure_reaches_the_calling_interpreter_as_it_delivers_it(package, kind):
    # 3.10 to 3.12 raise RunFailedError with the type and the message; 3.13
    # on hand back a snapshot of the exception.
    code = f"""
        interp = create({kind!r})
        try:
            delivered = failure_of(interp, {RAISE!r}, ROOT)
        finally:
            lowlevel.destroy(interp)
        print(json.dumps(delivered))
        """
    plain = run_snippet(prelude=HELPERS + f"ROOT = {package('plain')!r}\n", code=code)
    built = run_snippet(prelude=HELPERS + f"ROOT = {package('built')!r}\n", code=code)
    assert built == plain
    assert "quenalric.errors.types.QuenalricFailure" in built
    assert built.endswith(f": {FAILURE_MESSAGE}")


# What the one-step class call remembers, read through the probe: the memo
# in the calling interpreter's own module state, as (address of the class,
# version), after a few calls of the class there (CALL_AND_READ) or without
# one (READ).
READ = """
import _ostrel_probe
module = sys.modules["quenalric.errors.types"]
report([list(_ostrel_probe.failure_memo(module)), id(module.QuenalricFailure)])
"""
CALL_AND_READ = (
    """
import quenalric.errors.types as module
for errors in ([], [1], [2, "three"]):
    assert module.QuenalricFailure(errors).errors == errors
    assert module.QuenalricFailure(errors=errors).errors == errors
"""
    + READ
)


@pytest.mark.parametrize("kind", KINDS)
def test_the_class_call_remembers_its_class_in_its_own_interpreters_state(kind):
    # Calls in the main interpreter, then in a sub-interpreter, then in a
    # second one: each module's memo names its own class, and one
    # interpreter's calls leave the memo of another as it was. A call that
    # reached another interpreter's state (one kept process-wide, say) would
    # leave its own memo empty, and only ever take the slow path. (The main
    # interpreter goes first: 3.11 leaks some of dataclasses' objects when a
    # sub-interpreter imports it before the main one does.)
    result = run_snippet(
        prelude=HELPERS,
        code=f"""
        seen = {{"main": run_here({CALL_AND_READ!r})}}
        first, second = create({kind!r}), create({kind!r})
        try:
            seen["first"] = run(first, {CALL_AND_READ!r})
            seen["second"] = run(second, {CALL_AND_READ!r})
            seen["first again"] = run(first, {READ!r})
        finally:
            lowlevel.destroy(first)
            lowlevel.destroy(second)
        seen["main again"] = run_here({READ!r})
        print(json.dumps(seen))
        """,
    )
    for name in ("first", "main", "second"):
        (address, version), own_class = result[name]
        assert address == own_class, f"{name}: the memo does not name its own class: {result}"
        assert version != 0, f"{name}: {result}"
    assert result["first again"] == result["first"]
    assert result["main again"] == result["main"]
    classes = [result[name][1] for name in ("first", "main", "second")]
    assert len(set(classes)) == 3


# Which objects of the module's state the collector does not reach through
# the module as often as the state holds them (those of the fields that its
# traversal leaves out), after an error of __init__ gave a traceback entry,
# which fills the code-object cache.
UNVISITED = """
import gc
from collections import Counter
import _ostrel_probe
import quenalric.errors.types as module
try:
    module.QuenalricFailure.__init__(object(), [])
except TypeError:
    pass
owned = _ostrel_probe.state_objects(module)
# One visit for each field that holds an object, and one more for the
# module's dict, which the module object visits itself.
expected = Counter(id(o) for o in owned.values()) + Counter([id(vars(module))])
visited = Counter(id(o) for o in gc.get_referents(module))
report([sorted(owned), sorted(name for name, o in owned.items()
                              if visited[id(o)] < expected[id(o)])])
"""


@pytest.mark.parametrize("where", ["main", *KINDS])
def test_the_collector_reaches_every_object_of_each_modules_state(where):
    code = f"""
        if {where!r} == "main":
            print(json.dumps(run_here({UNVISITED!r})))
        else:
            interp = create({where!r})
            try:
                print(json.dumps(run(interp, {UNVISITED!r})))
            finally:
                lowlevel.destroy(interp)
        """
    owned, unvisited = run_snippet(prelude=HELPERS, code=code)
    assert {"module_dict", "function_type", "metatype", "super", "init_code"} <= set(owned)
    assert any(name.startswith("code_cache[") for name in owned), owned
    assert unvisited == []


# The tries of a new user on 3.14 and later: the public interpreters, the
# interpreter pool executor and a legacy configuration. The pool's tasks are
# functions of a module that both interpreters can import.
TASKS = """
from quenalric.errors.types import QuenalricFailure

def make(errors):
    return QuenalricFailure(errors)

def fail(errors):
    raise QuenalricFailure(errors)
"""

PUBLIC_TRIES = """
import json, pickle, sys
sys.path[:0] = [ROOT]
from concurrent import interpreters
from concurrent.futures import InterpreterPoolExecutor
import _interpreters
import tasks

interp = interpreters.create()
interp.exec("import quenalric.errors.types")
try:
    interp.exec("from quenalric.errors.types import QuenalricFailure\\nraise QuenalricFailure([1])")
except interpreters.ExecutionFailed as exc:
    snapshot = exc.excinfo
    executed = [snapshot.type.__qualname__, snapshot.type.__module__, snapshot.msg]
interp.close()

with InterpreterPoolExecutor(max_workers=2) as pool:
    made = pool.submit(tasks.make, [1, "two"]).result()
    try:
        pool.submit(tasks.fail, [3]).result()
    except Exception as exc:
        raised = exc
pooled = [type(made).__qualname__, made.args, made.errors, type(raised).__qualname__,
          raised.args, getattr(raised, "errors", None)]

legacy = _interpreters.create(_interpreters.new_config("legacy"))
failed = _interpreters.exec(legacy, f"import sys\\nsys.path[:0] = [{ROOT!r}]\\n"
                                    "import quenalric.errors.types as m\\nm.QuenalricFailure([])")
_interpreters.destroy(legacy)
print(json.dumps([executed, pooled, failed is None]))
"""


@PUBLIC_API
def test_the_public_interpreters_and_the_pool_executor(package, tmp_path):
    results = []
    for variant in VARIANTS:
        root = package(variant)
        (tmp_path / variant / "tasks.py").write_text(TASKS)
        # On the path of every interpreter: the pool's workers import the tasks.
        results.append(run_snippet(prelude=f"ROOT = {root!r}\n", code=PUBLIC_TRIES, path=root))
    plain, built = results
    assert built == plain
    executed, pooled, legacy_ok = built
    assert executed == ["QuenalricFailure", "quenalric.errors.types", FAILURE_MESSAGE]
    assert pooled == [
        "QuenalricFailure",
        [FAILURE_MESSAGE],
        [1, "two"],
        "QuenalricFailure",
        [FAILURE_MESSAGE],
        [3],
    ]
    assert legacy_ok


# --- lifecycle ----------------------------------------------------------------

CYCLE = """
import pickle
import quenalric.errors.types as module
try:
    raise module.QuenalricFailure([module.QuenalricError(None, "m")])
except module.QuenalricFailure as exc:
    copy = pickle.loads(pickle.dumps(exc))
    assert copy.errors == exc.errors
"""


def _cycle(kind: str, root: str, code: str = CYCLE) -> None:
    interp = create(kind)  # noqa: F821 (from HELPERS)
    try:
        run(interp, code, root)  # noqa: F821
    finally:
        lowlevel.destroy(interp)


@pytest.mark.parametrize("kind", KINDS)
def test_interpreters_that_come_and_go_leak_nothing(package, probe, kind):
    # 200 interpreters, each importing the module, raising, catching and
    # pickling a failure, then destroyed. Some versions' interpreters leave
    # blocks behind by themselves at each end (3.12 and 3.13 a few thousand,
    # among them the strings interned there, which stay immortal, and some of
    # zlib's): the baseline is what the plain module's cycle leaves when it
    # also does what the module does besides, importing zlib (for the
    # constants) and interning the module's interned constants. The references to the main
    # interpreter's own types are counted too, where they are counted.
    built, plain = package("built"), package("plain")
    if os.environ.get("QUENALRIC_LEAK_CHECKS") == "run":
        for _ in range(3):
            _cycle(kind, built)
        return
    interned = [c for c in probe.constants() if isinstance(c, str) and sys.intern(c) is c]
    baseline_code = CYCLE + f"import zlib\nfor text in {interned!r}:\n    sys.intern(text)\n"
    baseline = block_growth(lambda: _cycle(kind, plain, baseline_code), rounds=3, calls=25)
    held = counted([type, object, Exception, BaseException, dict, tuple])
    refs_before = sum(sys.getrefcount(o) for o in held)
    growth = block_growth(lambda: _cycle(kind, built), rounds=4, calls=49)
    refs_after = sum(sys.getrefcount(o) for o in held)
    assert refs_after == refs_before, f"references to the types: {refs_after - refs_before}"
    allowed = max(baseline) + 0.5  # below half a block per cycle is noise
    assert not all(g >= allowed for g in growth), (
        f"blocks per cycle: {growth}, the plain module's: {baseline}"
    )


def test_a_failed_import_leaves_other_interpreters_able_to_import(package):
    root = package("built")
    result = run_snippet(
        prelude=HELPERS,
        code=f"""
        first = create("legacy")
        outcome = run(first, '''
            sys.modules["quenalric.errors.codes"] = None
            try:
                import quenalric.errors.types
            except ImportError as exc:
                report(type(exc).__name__)
        ''', {root!r})
        second = create("legacy")
        imported = run(second, IMPORT_AND_REPORT.format(2), {root!r})
        again = run(first, '''
            del sys.modules["quenalric.errors.codes"]
            import quenalric.errors.types as m
            report(m.QuenalricFailure([3]).errors)
        ''')
        for interp in (first, second):
            lowlevel.destroy(interp)
        sys.path[:0] = [{root!r}]
        import quenalric.errors.types as m
        print(json.dumps([outcome, imported, again, m.QuenalricFailure([4]).errors]))
        """,
    )
    assert result == ["ModuleNotFoundError", [2], [3], [4]]


def test_an_import_failing_for_want_of_memory_leaves_other_interpreters_able_to_import(package):
    pytest.importorskip("_testcapi")
    root = package("built")
    result = run_snippet(
        prelude=HELPERS,
        code=f"""
        import _testcapi
        outcomes = set()
        # Failing allocations spread over the import, until one lies beyond it.
        for start in range(1, 100000, 307):
            if outcomes == {{"failed", "imported"}}:
                break
            interp = create("legacy")
            outcome = run(interp, f'''
                import _testcapi
                _testcapi.set_nomemory({{start}}, {{start + 1}})
                try:
                    import quenalric.errors.types
                except BaseException:  # MemoryError, or an ImportError made of one
                    failed = "failed"
                else:
                    failed = "imported"
                finally:
                    _testcapi.remove_mem_hooks()
                report(failed)
            ''', {root!r})
            outcomes.add(outcome)
            lowlevel.destroy(interp)
            other = create("legacy")
            assert run(other, IMPORT_AND_REPORT.format(1), {root!r}) == [1]
            lowlevel.destroy(other)
        sys.path[:0] = [{root!r}]
        import quenalric.errors.types as m
        print(json.dumps([sorted(outcomes), m.QuenalricFailure([5]).errors]))
        """,
    )
    outcomes, errors = result
    assert outcomes == ["failed", "imported"]
    assert errors == [5]


# --- threads ------------------------------------------------------------------

THREADS = 8
WORK = """
import pickle, time
import quenalric.errors.types as module
F, E = module.QuenalricFailure, module.QuenalricError
seen = set()
deadline = time.monotonic() + SECONDS
rounds = 0
while rounds < 20 or time.monotonic() < deadline:
    try:
        raise F([E(None, f"m{rounds}")])
    except F as exc:
        copy = pickle.loads(pickle.dumps(exc))
        seen.add(json.dumps([copy.args, [e.message for e in copy.errors] == [f"m{rounds}"],
                             str(exc), type(copy) is F]))
    rounds += 1
report(sorted(seen))
"""


THREADED = """
import threading
interps = [create("isolated") for _ in range(THREADS)]
results = [None] * THREADS
start = threading.Barrier(THREADS)

def work(i):
    start.wait()
    try:
        results[i] = run(interps[i], "SECONDS = 1.0\\n" + WORK, ROOT)
    except Exception as exc:  # reported with the others
        results[i] = repr(exc)

threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
for interp in interps:
    lowlevel.destroy(interp)
print(json.dumps(results))
"""


@OWN_GIL
@pytest.mark.parametrize("variant", VARIANTS)
def test_interpreters_with_their_own_gil_in_threads_at_once(package, variant):
    # Each thread has an interpreter of its own: they import the module and
    # make, raise and pickle failures in parallel, for about a second. In a
    # child: a crash there fails this test alone.
    results = run_snippet(
        prelude=HELPERS + f"THREADS = {THREADS}\nROOT = {package(variant)!r}\nWORK = {WORK!r}\n",
        code=THREADED,
    )
    expected = [json.dumps([[FAILURE_MESSAGE], True, FAILURE_MESSAGE, True])]
    assert results == [expected] * THREADS
