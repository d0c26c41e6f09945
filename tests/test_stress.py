"""Stress: threads that create, raise and inspect failures at once, imports
racing in a fresh interpreter, and the core behaviours with the garbage
collector running at almost every allocation.

Several interpreters at once, each with its module, are in
test_interpreters.py."""

from __future__ import annotations

import concurrent.futures
import gc
import sys
import threading
import traceback

import pytest

from support.children import debug_hooks, run_snippet
from support.paths import SOURCE_FILE
from support.reference import load_reference
from support.texts import FAILURE_MESSAGE, INIT_SCOPE

# The collector-heavy child runs with the interpreter's debug hooks on
# malloc, which the sanitizers see through.
DEBUG_HOOKS = debug_hooks("malloc")
THREADS = 8
ROUNDS = 150


def _plain_refusal():
    """What line 28's super() says for an object() as self: the interpreter's
    words, from the reference source's __init__ run as plain Python."""
    try:
        load_reference().QuenalricFailure.__init__(object(), [])
    except TypeError as exc:
        return str(exc)
    raise AssertionError("the plain __init__ accepted an object()")


NOT_AN_INSTANCE = _plain_refusal()


def module_entries(exc):
    return [
        (f.lineno, f.name)
        for f in traceback.extract_tb(exc.__traceback__)
        if f.filename == SOURCE_FILE
    ]


def count(n):
    return f"__init__() takes exactly 2 positional arguments ({n} given)"


@pytest.fixture
def busy_switching():
    """Makes the interpreter hand the lock between threads as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture(params=["default", "threshold 1"])
def collector(request):
    """The collector as configured, or running at nearly every allocation."""
    thresholds = gc.get_threshold()
    if request.param == "threshold 1":
        gc.set_threshold(1)
    yield
    gc.set_threshold(*thresholds)


def exercise(types_module, index):
    """One thread's share: success and error paths, records and the
    initialiser's attributes. Returns the instances it made last."""
    from quenalric.errors.codes import ErrorCode

    F, Record = types_module.QuenalricFailure, types_module.QuenalricError
    init = F.__init__
    made = []
    for round_ in range(ROUNDS):
        record = Record(ErrorCode.SYNTAX, f"thread {index} round {round_}", "a.q", index, round_)
        assert record == Record(ErrorCode.SYNTAX, record.message, "a.q", index, round_)
        assert hash(record) == hash(Record(ErrorCode.SYNTAX, record.message, "a.q", index, round_))
        errs = [record]

        e = F(errs)
        assert e.errors is errs
        assert e.args == (FAILURE_MESSAGE,)
        try:
            raise F(errs)
        except F as caught:
            assert caught.errors is errs
            assert caught.args == (FAILURE_MESSAGE,)
            assert caught.__traceback__.tb_frame.f_code.co_name == "exercise"
        other = [Record(ErrorCode.UNKNOWN_NAME, "again", hint=str(index))]
        e.__init__(errors=other)
        assert e.errors is other
        keyword = "".join(["er", "rors"])  # not the interned name
        assert F(**{keyword: errs}).errors is errs
        assert F.__init__(e, errs) is None
        assert e.errors is errs

        for call, kind, message, line in (
            (lambda: F(), TypeError, count(1), 27),
            (lambda: F([], []), TypeError, count(3), 27),
            (
                lambda: F([], errors=[]),
                TypeError,
                "__init__() got multiple values for keyword argument 'errors'",
                27,
            ),
            (
                lambda: F(error=[]),
                TypeError,
                "__init__() got an unexpected keyword argument 'error'",
                27,
            ),
            (
                lambda: F(None),
                TypeError,
                "Argument 'errors' has incorrect type (expected list, got NoneType)",
                None,
            ),
            (
                lambda errs=errs: init(object(), errs),
                TypeError,
                NOT_AN_INSTANCE,
                28,
            ),
        ):
            try:
                call()
            except kind as exc:
                assert str(exc) == message
                assert module_entries(exc) == ([(line, INIT_SCOPE)] if line else [])
            else:
                raise AssertionError(f"no {kind.__name__}: {message}")
        assert e.errors is errs
        assert e.args == (FAILURE_MESSAGE,)

        assert (init.__name__, init.__qualname__, init.__module__) == (
            "__init__",
            "QuenalricFailure.__init__",
            "quenalric.errors.types",
        )
        assert init.__doc__ is None
        assert init.__defaults__ is None
        assert init._is_coroutine is False
        assert init.__annotations__ == {"errors": "list[QuenalricError]", "return": "None"}
        assert init.__code__.co_varnames == ("self", "errors")
        assert repr(init).startswith("<ostrelfunction QuenalricFailure.__init__ at ")
        made = [e, errs, other]
    return made


def test_threads_create_and_raise_failures(types_module, busy_switching, collector):
    barrier = threading.Barrier(THREADS)

    def run(index):
        barrier.wait()
        return index, exercise(types_module, index)

    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        results = [
            future.result() for future in [pool.submit(run, index) for index in range(THREADS)]
        ]
    assert [index for index, _ in results] == list(range(THREADS))
    for index, (e, errs, other) in results:
        assert e.errors is errs
        assert errs[0].line == index
        assert other[0].hint == str(index)


def test_imports_race_in_a_fresh_interpreter():
    # The module and the probe register the shared types; the probe's
    # functions with the coroutine bit compute _is_coroutine concurrently.
    result = run_snippet("""
        import json, sys, threading
        sys.setswitchinterval(1e-6)
        barrier = threading.Barrier(6)
        found = {}

        def load(slot, name):
            barrier.wait()
            found[slot] = __import__(name, fromlist=["*"])

        threads = [threading.Thread(target=load, args=(i, name)) for i, name in
                   enumerate(["quenalric.errors.types", "_ostrel_probe"] * 3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        types, probe = found[0], found[1]
        same_modules = all(found[i] is found[i % 2] for i in found)
        same_types = (type(types.QuenalricFailure.__init__) is probe.function_type()
                      and type(probe.function_type()) is probe.metatype())

        assert "asyncio.coroutines" not in sys.modules
        function = probe.make_function("fastcall", flags=0x8)
        barrier = threading.Barrier(6)
        markers = []

        def read():
            barrier.wait()
            markers.append(function._is_coroutine)

        threads = [threading.Thread(target=read) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        import asyncio.coroutines
        marker = asyncio.coroutines._is_coroutine
        coroutine = len(markers) == 6 and all(
            m is marker for m in markers + [function._is_coroutine])
        failure = types.QuenalricFailure([1])
        print(json.dumps([same_modules, same_types, coroutine, failure.args, failure.errors]))
    """)
    assert result == [True, True, True, [FAILURE_MESSAGE], [1]]


def test_core_behaviours_with_the_collector_at_every_allocation():
    result = run_snippet(
        """
        import gc
        gc.set_threshold(1)
        import json, traceback, weakref
        import _ostrel_probe as probe
        import quenalric.errors.types as types
        from quenalric.errors.codes import ErrorCode

        F, Record = types.QuenalricFailure, types.QuenalricError
        checks = {}

        def dies(make):
            # make() builds a cycle and returns a weak reference into it.
            ref = make()
            gc.collect()
            return ref() is None

        # Failures that hold themselves, and tracebacks whose frames hold them.
        def self_holding():
            errs = []
            e = F(errs)
            errs.append(e)
            e.me = e
            return weakref.ref(e)
        checks["self-holding failure"] = dies(self_holding)

        def caught(call):
            try:
                call()
            except Exception as exc:
                return exc

        kept = []
        for _ in range(200):
            kept.append(caught(F))
            kept.append(caught(lambda: F(None)))
            kept.append(caught(lambda: F.__init__(object(), [])))
            kept.append(caught(lambda: F([], errors=[])))
            try:
                raise F([Record(ErrorCode.SYNTAX, "m", "a.q", 1, 2)])
            except F as exc:
                kept.append(exc)
        lines = sorted({f.lineno for exc in kept for f in traceback.extract_tb(exc.__traceback__)
                        if f.filename == SOURCE_FILE})
        checks["entries at lines 27 and 28"] = lines == [27, 28]
        ref = weakref.ref(kept[-1])  # a raised QuenalricFailure with its traceback
        kept.clear()
        gc.collect()
        checks["caught exceptions freed"] = ref() is None

        # A class and its native method refer to each other through the
        # defining-class field; the function's dictionary refers to both.
        def class_cycle():
            function = probe.make_function("cell", doc=True)
            cls = type("Owner", (), {"method": function})
            probe.fill_class_cells([function], cls)
            function.owner = cls
            function.me = function
            function.__annotations__ = {"x": cls}
            function.__kwdefaults__ = {"cls": cls}
            assert cls().method() is cls
            return weakref.ref(cls)
        checks["class and method cycle"] = dies(class_cycle)

        def function_cycle():
            function = probe.make_function("fastcall", module=None)
            function.__dict__ = {"self": function}
            function.__doc__ = [function]
            function.__module__ = (function,)
            with __import__("warnings").catch_warnings():
                __import__("warnings").simplefilter("ignore")
                function.__defaults__ = (function,)
            return weakref.ref(function)
        checks["function field cycles"] = dies(function_cycle)

        # Subclasses made and dropped, instances in cycles with their class.
        def subclass_cycle():
            class Failure(F):
                def __init__(self, *records):
                    super().__init__(list(records))
                    self.cls = type(self)
            e = Failure(Record(ErrorCode.SYNTAX, "m"))
            assert e.args == (FAILURE_MESSAGE,) and e.cls is Failure
            Failure.last = e
            return weakref.ref(Failure)
        checks["subclass cycle"] = dies(subclass_cycle)

        # The module's own __init__ with a dictionary that points back at its class.
        init = F.__init__
        init.owner = F
        init.__dict__["init"] = init
        checks["own __init__ dictionary"] = init.owner is F and probe.defining_class(init) is F

        gc.collect()
        checks["nothing uncollectable"] = gc.garbage == []
        print(json.dumps(checks))
    """,
        prelude=f"SOURCE_FILE = {SOURCE_FILE!r}\nFAILURE_MESSAGE = {FAILURE_MESSAGE!r}",
        env=DEBUG_HOOKS,
    )
    assert [name for name, ok in result.items() if not ok] == []
    assert "nothing uncollectable" in result
