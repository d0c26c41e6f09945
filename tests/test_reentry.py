"""Re-entry: every place where the module's code, or the runtime's, calls
code that a user controls, with that code calling straight back in.

Each loop must end in RecursionError, as the interpreter's own built-ins end
theirs, and leave the module working; the loops that run through C code alone
would otherwise overflow the C stack. Each case runs in a child process, so
that a crash fails the one case."""

from __future__ import annotations

import platform
import shutil
import sys
import textwrap

import pytest

from support.children import run_snippet
from support.paths import NATIVE_MODULE_FILE, REFERENCE_SOURCE
from support.reference import plain_class_source
from support.texts import FAILURE_MESSAGE

# Each case: the set-up (module level of the child), then the call that loops.
# QF is QuenalricFailure, probe the runtime probe.
CASES = {
    # line 29: the store of "errors" through the instance type's setattro
    "errors store: a property whose setter is __init__": (
        """
        class S(QF):
            errors = property(None, QF.__init__)
        """,
        "S([])",
    ),
    "errors store: a __setattr__ that calls __init__": (
        """
        class S(QF):
            def __setattr__(self, name, value):
                QF.__init__(self, value)
        """,
        "S([])",
    ),
    "errors store: a setter that calls the class": (
        """
        class S(QF):
            errors = property(None, lambda self, value: S(value))
        """,
        "S([])",
    ),
    # line 28: the base initialiser that super() finds
    "base __init__: a property that calls __init__ again": (
        """
        import operator
        class B(Exception):
            __init__ = property(operator.methodcaller("__init__", []))
        C = type("C", (QF, B), {})
        """,
        "C([])",
    ),
    "base __init__: a method that calls __init__ again": (
        """
        class B(Exception):
            def __init__(self, message):
                QF.__init__(self, [])
        class C(QF, B):
            pass
        """,
        "C([])",
    ),
    # line 32: the read of self.__dict__
    "reduction: a __dict__ property that reduces again": (
        """
        class D(QF):
            __dict__ = property(QF.__reduce__)
        """,
        "D([]).__reduce__()",
    ),
    # line 27: keyword names of a str subclass are compared by their __eq__;
    # their __hash__ runs where the caller builds the keyword dict
    "keyword name: an __eq__ that calls __init__": (
        """
        class Name(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                QF.__init__(QF.__new__(QF), **{Name("errors"): []})
                return str.__eq__(self, other)
        """,
        'QF.__init__(QF.__new__(QF), **{Name("errors"): []})',
    ),
    "keyword name: a __hash__ that calls the class": (
        """
        class Name(str):
            __eq__ = str.__eq__
            def __hash__(self):
                QF(**{Name("errors"): []})
                return str.__hash__(self)
        """,
        'QF(**{Name("errors"): []})',
    ),
    # the class-statement procedure, through the runtime probe
    "class statement: __mro_entries__ that resolves the bases again": (
        """
        class Entries:
            __mro_entries__ = staticmethod(probe.resolve_bases)
        bases = (Entries(),)
        """,
        "probe.resolve_bases(bases)",
    ),
    "class statement: __prepare__ that prepares again": (
        """
        class Meta(type):
            @classmethod
            def __prepare__(meta, name, bases):
                return probe.prepare_namespace(meta, bases, name, name, "m", None)
        """,
        'probe.prepare_namespace(Meta, (), "C", "C", "m", None)',
    ),
    "class statement: a metaclass that creates the class again": (
        """
        class Meta(type):
            def __new__(meta, name, bases, ns):
                return probe.create_class(meta, name, bases, ns)
        """,
        'probe.create_class(Meta, "C", (), {})',
    ),
    "class statement: a __getattr__ that looks __mro_entries__ up again": (
        """
        class Entries:
            def __getattr__(self, name):
                return probe.resolve_bases((self,))
        """,
        "probe.resolve_bases((Entries(),))",
    ),
    # each entry of the runtime's function type: a function (self its first
    # argument) whose body calls self, a functools.partial of the function
    **{
        f"function entry {kind}: a body that calls the function again": (
            f"""
            import functools
            f = probe.make_function("{kind}_calls_self", flags=0x4)
            loop = functools.partial(f)
            loop.__setstate__((f, (loop,) + {extra!r}, None, None))
            """,
            "loop()",
        )
        for kind, extra in [
            ("noargs", ()),
            ("o", (None,)),
            ("fastcall", ()),
            ("method", ()),
            ("varargs", ()),
        ]
    },
    # the class's vectorcall entry, which passes a call it does not make
    # itself on to type.__call__; here __new__ is the class again
    # ... and a class attribute "errors", a data descriptor, which turns
    # the one-step call off: type.__call__ runs __init__, whose store calls
    # the setter
    "class call: a class attribute errors whose setter calls the class": (
        """
        def loop():
            QF.errors = property(None, lambda self, value: QF(value))
            try:
                QF([])
            finally:
                del QF.errors
        """,
        "loop()",
    ),
    "class call: a __new__ that calls the class": (
        """
        def loop():
            QF.__new__ = staticmethod(QF)
            try:
                QF([])
            finally:
                del QF.__new__
        """,
        "loop()",
    ),
}

# What the child takes as QF: the module's class, or the plain module's,
# run from the reference source as a module of the same name.
NATIVE = "from quenalric.errors.types import QuenalricFailure as QF"
PLAIN = plain_class_source("QF")

CHILD = """
import json, os, pickle, re, sys, threading
import _ostrel_probe as probe
{load}
{setup}
def headroom():
    # How many levels of a recursion through C code fit from here. From 3.12
    # on only C code counts against the limit that the loops run into.
    def down(depth):
        try:
            return next(map(down, (depth + 1,)))
        except RecursionError:
            return depth
    limit = sys.getrecursionlimit()
    if sys.version_info >= (3, 12):
        sys.setrecursionlimit(1_000_000)
    try:
        return down(0)
    finally:
        sys.setrecursionlimit(limit)
def run():
    try:
        {call}
    except BaseException as exc:
        # 3.14 tells how much of the C stack the loop used.
        message = re.sub(r"\\(used \\d+ kB\\)", "(used N kB)", str(exc))
        return f"{{type(exc).__name__}}: {{message}}"
    return "returned"
def loops():
    headroom()
    before = headroom()
    outcomes = {{run() for _ in range(6)}}
    return sorted(outcomes), before - headroom()
if sys.version_info < (3, 14):
    # The module's frames in the test builds (unoptimised, and larger still
    # under the sanitizers) can outgrow the main thread's stack before the
    # interpreter's limit: the loops get a thread with room for every level
    # that the interpreter allows. From
    # 3.14 on the interpreter measures the stack it has, and in so large a
    # stack a loop through C code alone would take minutes to reach the end.
    threading.stack_size(256 << 20)
    ran = []
    thread = threading.Thread(target=lambda: ran.append(loops()))
    thread.start()
    thread.join()
    outcomes, lost = ran[0]
else:
    outcomes, lost = loops()
# The module works as before.
failure = QF([1])
QF.__init__(failure, [2])
again = pickle.loads(pickle.dumps(failure))
print(json.dumps([outcomes, lost, failure.args, failure.errors, type(again).__name__,
                  again.errors]))
"""


# The plain counterpart of the loops through the runtime's function type,
# which stands where the plain module has Python functions: a Python
# function whose body calls the partial again.
PLAIN_FUNCTION = """
import functools
def f(self, *args):
    return self()
loop = functools.partial(f)
loop.__setstate__((f, (loop,), None, None))
"""


# The counterpart of a function with variable arguments, which the
# interpreter calls through tp_call as its own such built-ins: min calls its
# key, which calls min again.
BUILTIN_FUNCTION = """
import functools
loop = functools.partial(min)
loop.__setstate__((min, ([0],), {"key": loop}, None))
"""


def counterpart(case):
    """The set-up that runs the loop of `case` with the plain module or the
    interpreter's own built-ins, or None for the class-statement procedure,
    which has no such counterpart."""
    if case.startswith("class statement"):
        return None
    if case == "function entry varargs: a body that calls the function again":
        return BUILTIN_FUNCTION
    if case.startswith("function entry"):
        return PLAIN_FUNCTION
    return CASES[case][0]


# Rows whose message depends, on that version, on the depth at which the
# loop starts (in a thread under the sanitizers it starts elsewhere), so that
# the two messages cannot be compared; the rest of the row is. On 3.12 the
# plain loop's levels reach the limit of Python frames and that of C calls at
# nearly the same level, while the module's levels, which have no Python
# frames, reach only the second. Up to 3.11 a Python function binds its
# keyword arguments (the loop's __eq__) before its frame passes the guard;
# the module's __init__ passes its guard first.
DEPTH_DEPENDENT = {
    (3, 10): {"keyword name: an __eq__ that calls __init__"},
    (3, 11): {"keyword name: an __eq__ that calls __init__"},
    (3, 12): {
        "errors store: a setter that calls the class",
        "class call: a class attribute errors whose setter calls the class",
        "base __init__: a property that calls __init__ again",
    },
}
if platform.machine() == "s390x":
    # There 3.13's limit of C calls is 800, below the interpreter's 1000:
    # the plain loops reach it first, the module's the other.
    DEPTH_DEPENDENT.setdefault((3, 13), set()).update(
        {
            "errors store: a property whose setter is __init__",
            "errors store: a __setattr__ that calls __init__",
        }
    )


@pytest.mark.parametrize("case", CASES)
def test_a_loop_back_into_the_module_ends_in_recursion_error(case):
    # Each loop, run again and again, ends the same way, with the message
    # that the plain module's loop gives on this version, and gives the
    # recursion depth that it used back.
    setup, call = CASES[case]
    child = CHILD.format(load=NATIVE, setup=textwrap.dedent(setup), call=call)
    outcomes, *rest = run_snippet(child)
    assert rest == [0, [FAILURE_MESSAGE], [2], "QuenalricFailure", [2]]
    assert all(outcome.startswith("RecursionError: ") for outcome in outcomes), outcomes
    plain_setup = counterpart(case)
    if plain_setup is not None and case not in DEPTH_DEPENDENT.get(sys.version_info[:2], ()):
        plain = run_snippet(CHILD.format(load=PLAIN, setup=textwrap.dedent(plain_setup), call=call))
        assert outcomes == plain[0]


# Up to 3.11 a collection during the one-step call's allocation can change
# the class; the call then runs the class's tp_init as type.__call__ would.
# Here each collection puts back a class attribute "errors" whose setter
# drops it and calls the class again, so that every level passes through
# there. The loop ends in RecursionError, or, where the interpreter refuses
# to call the collection's hook at the limit (an unraisable RecursionError),
# by the one-step call's own store at that level.
COLLECTED_SETTER = """
import gc, json, sys
{load}
QF([])
reports = []
sys.unraisablehook = reports.append  # no Python frame: it runs at the limit too
keep = []
levels = [0]
def setter(self, value):
    del QF.errors
    levels[0] += 1
    keep.append([])  # one tracked object: the next allocation collects
    QF(value)
errors = property(None, setter)
def hook(phase, info):
    if phase == "start" and "errors" not in vars(QF):
        QF.errors = errors
def loop():
    levels[0] = 0
    gc.collect()
    gc.callbacks.append(hook)
    gc.set_threshold(1)
    try:
        QF([])
        return "returned"
    except RecursionError:
        return "RecursionError"
    finally:
        gc.set_threshold(700)
        gc.callbacks.remove(hook)
        vars(QF).get("errors") and delattr(QF, "errors")
        keep.clear()
outcomes = []
for _ in range(4):
    outcome = loop()
    outcomes.append([outcome, levels[0] > 100])
failure = QF([1])
QF.__init__(failure, [2])
reports = sorted({{type(report.exc_value).__name__ for report in reports}})
print(json.dumps([outcomes, reports, failure.args, failure.errors]))
"""


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="3.12 collects in the eval loop only")
def test_a_loop_through_a_class_changed_during_the_allocation():
    outcomes, reports, args, errors = run_snippet(COLLECTED_SETTER.format(load=NATIVE))
    assert (args, errors) == ([FAILURE_MESSAGE], [2])
    for outcome, deep in outcomes:
        assert deep
        assert outcome == "RecursionError" or reports == ["RecursionError"]


# Code that the import runs: from there, an import of the module finds it in
# the module table, half made, and a reload runs none of its statements again.
IMPORT_AGAIN = """
def import_again():
    import importlib
    module = sys.modules["quenalric.errors.types"]
    importlib.reload(module)
    from quenalric.errors import types
    seen.append([types is module, hasattr(module, "QuenalricFailure")])
"""

IMPORT_CALLBACKS = {
    # line 10: the record class's decorator
    "the decorator": """
        import dataclasses
        original = dataclasses.dataclass
        def dataclass(*args, **kwargs):
            import_again()
            return original(*args, **kwargs)
        dataclasses.dataclass = dataclass
    """,
    # line 7: the import machinery's walk of the package's path, for the
    # codes (the module's own search for its source reads the path's items
    # and calls none of its methods)
    "the package path": """
        import quenalric.errors
        class SearchPath(list):
            def __iter__(self):
                # Once the module is being made: the import machinery's own
                # search, and the reload's, go through here as well.
                if "quenalric.errors.types" in sys.modules and not seen and not busy:
                    busy.append(True)
                    import_again()
                return list.__iter__(self)
        busy = []
        quenalric.errors.__path__ = SearchPath(quenalric.errors.__path__)
    """,
}


@pytest.mark.parametrize("callback", IMPORT_CALLBACKS)
def test_code_that_the_import_runs_gets_the_module_being_made(make_package, callback):
    result = run_snippet(
        "import json, sys\nseen = []\n"
        + IMPORT_AGAIN
        + textwrap.dedent(IMPORT_CALLBACKS[callback])
        + textwrap.dedent("""
        import quenalric.errors.types as module
        print(json.dumps([seen, module.QuenalricFailure([]).args,
                          module.QuenalricError(1, "m").message]))
        """),
        path=make_package(),  # the extension alone: its source is searched for
    )
    assert result == [[[True, False]], [FAILURE_MESSAGE], "m"]


def test_a_package_name_of_a_str_subclass_runs_no_code(make_package, tmp_path):
    # A spec may give a str subclass as the package's name, whose __eq__
    # drops the name (its only reference, in the module's dict) and grows the
    # module table. The search for the source looks the package up by an
    # exact copy of the name: no such code runs there, and nothing reads the
    # name after it is gone (memcheck sees the read that the lookup by the
    # name itself would make).
    checkout = tmp_path / "checkout"
    checkout.mkdir()
    shutil.copy(REFERENCE_SOURCE, checkout / "types.py")
    root = make_package()
    result = run_snippet(
        f"""
        import _imp, json, sys, types
        import quenalric.errors
        quenalric.errors.__path__.append({str(checkout)!r})
        calls = []
        class Name(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                calls.append(str(other))
                vars(module).pop("__package__", None)
                sys.modules.update((f"grown{{i}}", None) for i in range(64))
                return str.__eq__(self, other)
        spec = types.SimpleNamespace(
            name="quenalric.errors.types", loader=None, parent=Name("quenalric.errors"),
            origin={str(root / "quenalric" / "errors" / NATIVE_MODULE_FILE.name)!r})
        module = _imp.create_dynamic(spec)
        del spec.parent
        _imp.exec_dynamic(module)
        print(json.dumps([calls, type(module.__package__).__name__,
                          module.QuenalricFailure.__init__.__code__.co_filename,
                          module.QuenalricFailure([1]).errors]))
        """,
        path=root,
    )
    assert result == [[], "Name", str(checkout / "types.py"), [1]]


# From 3.14 on: the store of a function's __annotate__ releases the value it
# replaces, whose __del__ may store again, so that each release stores anew.
ANNOTATE_STORE = """
import json, sys
{load}
f = QF.__init__
reports = []
sys.unraisablehook = lambda report: reports.append(type(report.exc_value).__name__)
budget = [5000]
class Value:
    def __call__(self, format):
        return {{}}
    def __del__(self):
        # The second store releases the first one's value: a release inside
        # a release, down to the recursion limit, within a budget of calls.
        if budget[0] > 0:
            budget[0] -= 1
            f.__annotate__ = Value()
            f.__annotate__ = Value()
f.__annotate__ = Value()
f.__annotate__ = Value()
f.__annotate__ = None
failure = QF([1])
print(json.dumps([f.__annotate__ is None, sorted(set(reports)), failure.errors, len(reports),
                  QF.__init__.__annotations__]))
"""


@pytest.mark.skipif(sys.version_info < (3, 14), reason="functions have __annotate__ from 3.14 on")
def test_an_annotate_store_whose_release_stores_again():
    # The chain of releases inside releases goes as for the plain module's
    # function, down to where the interpreter stops it, with the same
    # unraisable reports (none, so far), and the function and the class
    # work afterwards.
    native = run_snippet(ANNOTATE_STORE.format(load=NATIVE))
    plain = run_snippet(ANNOTATE_STORE.format(load=PLAIN))
    assert native[:3] == plain[:3]
    assert native[2] == [1]
    # The callables assigned dropped the annotations, as for the plain function.
    assert native[4] == plain[4] == {}
