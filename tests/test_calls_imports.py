"""Calling objects, attribute and name lookups, the subclass tests and the
from-import statement: through the probe, and through the real module in
fresh interpreters."""

from __future__ import annotations

import builtins
import collections.abc
import dataclasses
import functools
import importlib
import json
import sys
import textwrap
import types
from pathlib import Path

import pytest

from support.children import DESCRIBE_IMPORT, run_snippet
from support.leaks import check_leaks
from support.paths import FALLBACK_SOURCE_FILE, REFERENCE_SOURCE, SOURCE_FILE
from support.raising import raises
from support.texts import FAILURE_MESSAGE, MODULE_SCOPE

NULL_RESULT = "NULL result without error in PyObject_Call"
RECURSION = "maximum recursion depth exceeded while calling a Python object"
STACK_OVERFLOW = "Stack overflow (used N kB) while calling a Python object"
UNBOUND = 0x4  # NativeFunction flag: self comes from the first positional argument
SELF = object()  # stands for the called function in expected results
TESTS_DIR = Path(__file__).resolve().parent


# --- CallObject ---------------------------------------------------------------


def _report(*args, **kwargs):
    return args, kwargs


class _Reporter:
    def __call__(self, *args, **kwargs):
        return args, kwargs

    def method(self, *args, **kwargs):
        return args, kwargs


CALLABLES = {
    "python function": _report,
    "bound method": _Reporter().method,  # may use the spare slot in front of the arguments
    "partial": functools.partial(_report),
    "instance with __call__": _Reporter(),  # tp_call only, no vectorcall
}


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), None),
        ((1,), None),
        ((1, 2, 3), None),
        ((), {"k": 1}),
        ((1,), {"k": 1, "j": 2}),
    ],
)
@pytest.mark.parametrize("target", CALLABLES.values(), ids=CALLABLES)
def test_call_object_passes_positional_and_keyword_arguments(probe, target, args, kwargs):
    assert probe.call_object(target, args, kwargs) == (args, kwargs or {})


@pytest.mark.parametrize(
    "kind, flags, args, kwargs, expected",
    [
        ("o", 0, (1,), None, (SELF, 1)),
        # Unbound mode would take self from the arguments; the direct entry
        # passes the function's m_self whatever the mode.
        ("o", UNBOUND, (1,), None, (SELF, 1)),
        ("noargs", UNBOUND, (), None, (SELF,)),
        ("fastcall", 0, (1, 2), None, (SELF, (1, 2), (), None)),
        ("fastcall", UNBOUND, (1, 2), None, (1, (2,), (), None)),
        ("fastcall", 0, (1,), {"k": 3}, (SELF, (1,), (3,), ("k",))),
        ("fastcall", 0, (), {"k": 3}, (SELF, (), (3,), ("k",))),
        ("varargs", 0, (1,), None, (SELF, (1,), None)),
        ("varargs", 0, (), {"k": 3}, (SELF, (), {"k": 3})),
    ],
)
def test_call_object_on_native_functions(probe, kind, flags, args, kwargs, expected):
    function = probe.make_function(kind, flags=flags)
    expected = tuple(function if item is SELF else item for item in expected)
    assert probe.call_object(function, args, kwargs) == expected
    if len(args) <= 1 and kwargs is None and kind in ("o", "noargs"):
        assert probe.call_method_def_direct(function, *args) == expected


def test_one_or_no_argument_goes_straight_to_a_builtins_entry(probe):
    assert probe.call_object([5, 5, 6].count, (5,)) == 2
    assert probe.call_object([1, 2].copy, ()) == [1, 2]
    # METH_STATIC: the entry gets no self although the function has one.
    static = probe.static_builtin_o("bound")
    assert probe.call_object(static, (1,)) == (None, 1)
    assert probe.call_method_def_direct(static, 1) == (None, 1)
    check_leaks(lambda: probe.call_object(static, (1,)), static)


INTERPRETER_NULL_RESULT = "returned NULL without setting an exception"


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("null_without_error", (1,), None, NULL_RESULT),
        ("null_without_error_noargs", (), None, NULL_RESULT),
        # A keyword dict skips the direct entry: the interpreter's call checks the result.
        ("null_without_error", (1,), {}, INTERPRETER_NULL_RESULT),
        ("tp_call_only", (), None, NULL_RESULT),
        ("tp_call_only", (), {"k": 1}, NULL_RESULT),
        # Positional arguments without a vectorcall entry: the interpreter's call.
        ("tp_call_only", (1,), None, INTERPRETER_NULL_RESULT),
    ],
)
def test_a_null_result_without_an_exception_is_a_system_error(probe, name, args, kwargs, message):
    target = probe.tp_call_only(False) if name == "tp_call_only" else getattr(probe, name)
    assert str(raises(SystemError, probe.call_object, target, args, kwargs)).endswith(message)
    check_leaks(lambda: raises(SystemError, probe.call_object, target, args, kwargs), target)


def test_call_method_def_direct_null_result(probe):
    function = probe.null_without_error
    assert str(raises(SystemError, probe.call_method_def_direct, function, 1)) == NULL_RESULT
    check_leaks(lambda: raises(SystemError, probe.call_method_def_direct, function, 1), function)


@pytest.mark.parametrize(
    "args, kwargs", [((), None), ((), {"k": 1}), ((1,), None), ((1, 2), {"k": 1})]
)
@pytest.mark.parametrize("target", [object(), 2**70], ids=["object", "int"])
def test_calling_what_is_not_callable_raises_the_interpreters_type_error(
    probe, target, args, kwargs
):
    exc = raises(TypeError, probe.call_object, target, args, kwargs)
    assert str(exc) == str(raises(TypeError, lambda: target(*args, **(kwargs or {}))))
    assert "is not callable" in str(exc)
    check_leaks(lambda: raises(TypeError, probe.call_object, target, args, kwargs), target)


def test_unbounded_recursion_ends_in_recursion_error():
    # Each recursion passes through one guard only: CallMethodDefDirect's or
    # that of CallObject's tp_call path, which are the guards of the
    # interpreter's own calls of C functions, and end a loop as a loop
    # through its built-ins ends (min calling a key that calls min again):
    # from 3.14 on with the C stack that the loop used.
    result = run_snippet(
        """
        import _ostrel_probe as probe, functools, json, re
        def message(call, *args):
            try:
                call(*args)
            except RecursionError as exc:
                return re.sub(r"\\(used \\d+ kB\\)", "(used N kB)", str(exc))
        builtin = functools.partial(min)
        builtin.__setstate__((min, ([0],), {"key": builtin}, None))
        again = probe.call_with_self
        print(json.dumps([
            message(builtin),
            message(probe.call_object, again, (again,)),
            message(probe.call_method_def_direct, again, again),
            message(probe.call_object, probe.tp_call_only(True), ()),
            message(probe.call_object, probe.tp_call_only(True), (), {"k": 1}),
            probe.call_object(len, ([1, 2],)),
        ]))
        """
    )
    expected = RECURSION if sys.version_info < (3, 14) else STACK_OVERFLOW
    assert result == [expected] * 5 + [2]


# --- GetAttrNoError -------------------------------------------------------------


class AttributeErrorSubclass(AttributeError):
    pass


class Plain:
    def __init__(self):
        self.present = "value"


class WithProperties:
    present = "value"

    @property
    def absent(self):
        raise AttributeErrorSubclass("absent")

    @property
    def broken(self):
        raise KeyError("broken")


class WithGetattr:
    def __getattr__(self, name):
        if name == "present":
            return "value"
        if name == "broken":
            raise KeyError(name)
        raise AttributeErrorSubclass(name)


class WithGetattribute:
    def __getattribute__(self, name):
        if name == "present":
            return "value"
        if name == "broken":
            raise KeyError(name)
        raise AttributeErrorSubclass(name)


def _module_with_getattr():
    module = types.ModuleType("calls_imports_module")
    module.present = "value"

    def __getattr__(name):
        if name == "broken":
            raise KeyError(name)
        raise AttributeError(name)

    module.__getattr__ = __getattr__
    return module


@pytest.mark.parametrize(
    "target",
    [Plain(), WithProperties(), WithGetattr(), WithGetattribute(), _module_with_getattr()],
    ids=["generic", "properties", "__getattr__", "__getattribute__", "module"],
)
def test_get_attr_no_error(probe, target):
    assert probe.get_attr_no_error(target, "present") == (True, "value")
    assert probe.get_attr_no_error(target, "absent") == (False, None)
    if not isinstance(target, Plain):
        raises(KeyError, probe.get_attr_no_error, target, "broken")
        check_leaks(lambda: raises(KeyError, probe.get_attr_no_error, target, "broken"), target)
    check_leaks(lambda: probe.get_attr_no_error(target, "present"), target)
    check_leaks(lambda: probe.get_attr_no_error(target, "absent"), target)


# --- subclass and exception-match tests ------------------------------------------


class A:
    pass


class B(A):
    pass


class C(A):
    pass


class D(B, C):
    pass


class LookupValueError(KeyError, ValueError):
    pass


CLASSES = [
    object,
    type,
    int,
    bool,
    list,
    A,
    B,
    C,
    D,
    BaseException,
    Exception,
    LookupError,
    KeyError,
    ValueError,
    LookupValueError,
    collections.abc.Sized,
]


def _real_subclass(a, b):
    # The interpreter's own test, without the metaclass's __subclasscheck__.
    return type.__subclasscheck__(b, a)


def test_type_is_subtype_agrees_with_the_interpreter(probe):
    for a in CLASSES:
        for b in CLASSES:
            assert probe.type_is_subtype(a, b) == _real_subclass(a, b), (a, b)
    # A virtual subclass does not count.
    assert issubclass(list, collections.abc.Sized)
    assert not probe.type_is_subtype(list, collections.abc.Sized)


def test_type_is_subtype_of_either_agrees_with_the_interpreter(probe):
    for t in CLASSES:
        for first in CLASSES:
            for second in CLASSES:
                expected = _real_subclass(t, first) or _real_subclass(t, second)
                assert probe.type_is_subtype_of_either(t, first, second) == expected, (
                    t,
                    first,
                    second,
                )


@pytest.mark.parametrize(
    "err, target, expected",
    [
        (KeyError, KeyError, True),
        (KeyError, LookupError, True),
        (LookupError, KeyError, False),
        (LookupValueError, ValueError, True),
        (LookupValueError, AttributeError, False),
        # Tuples and non-classes go to the interpreter's rule.
        (KeyError, (ValueError, LookupError), True),
        (KeyError, (ValueError, AttributeError), False),
        (KeyError("x"), LookupError, True),
        (KeyError, 5, False),
        (A, A, True),
        (B, A, False),  # not exception classes: only identity matches
    ],
)
def test_exception_type_matches(probe, err, target, expected):
    assert probe.exception_type_matches(err, target) is expected


# --- builtins and module globals -------------------------------------------------

NAME = "calls_imports_global"


def test_get_builtin_name(probe, monkeypatch):
    assert probe.get_builtin_name("len") is len
    exc = raises(NameError, probe.get_builtin_name, "no_such_builtin_ü")
    assert str(exc) == "name 'no_such_builtin_ü' is not defined"
    check_leaks(lambda: probe.get_builtin_name("len"), len)
    check_leaks(lambda: raises(NameError, probe.get_builtin_name, NAME))

    def failing_getattr(name):
        if name == NAME:
            raise KeyError(name)
        raise AttributeError(name)

    # A failing lookup stays as raised.
    with monkeypatch.context() as patch:
        patch.setattr(builtins, "__getattr__", failing_getattr, raising=False)
        raises(KeyError, probe.get_builtin_name, NAME)


@pytest.fixture
def set_builtins(probe):
    """Sets what the probe's lookups take as the builtins; the builtins module
    is put back afterwards."""
    yield probe.set_builtins
    probe.set_builtins(builtins)


class BuiltinsDict(dict):
    pass


class DefaultingBuiltins(dict):
    def __missing__(self, key):
        if key == "defaulted":
            return "from __missing__"
        raise KeyError(key)


@pytest.mark.parametrize(
    "kind",
    [dict, BuiltinsDict, DefaultingBuiltins],
    ids=["dict", "dict subclass", "dict subclass with __missing__"],
)
def test_a_builtins_dict_stands_in_for_the_module(probe, set_builtins, kind):
    # The module takes the builtins dict that its import runs with when the
    # module table has no module "builtins": the names are the dict's items.
    class CollidingKey:
        def __hash__(self):
            return hash(NAME)

        def __eq__(self, other):
            raise ValueError("not comparable")

    namespace = kind(len=len)
    namespace[CollidingKey()] = "colliding"
    set_builtins(namespace)
    assert probe.get_builtin_name("len") is len
    exc = raises(NameError, probe.get_builtin_name, "no_such_builtin_ü")
    assert str(exc) == "name 'no_such_builtin_ü' is not defined"
    # A failing key comparison raises, as a lookup in plain Python code does.
    assert str(raises(ValueError, probe.get_builtin_name, NAME)) == "not comparable"
    assert str(raises(ValueError, eval, NAME, {"__builtins__": namespace})) == "not comparable"
    check_leaks(lambda: probe.get_builtin_name("len"), len, namespace)
    check_leaks(lambda: raises(NameError, probe.get_builtin_name, "absent"), namespace)
    check_leaks(lambda: raises(ValueError, probe.get_builtin_name, NAME), namespace)
    if kind is DefaultingBuiltins:
        # Item access, as plain Python code has it: __missing__ answers.
        assert eval("defaulted", {"__builtins__": namespace}) == "from __missing__"
        assert probe.get_builtin_name("defaulted") == "from __missing__"


@pytest.fixture
def fresh_globals(probe):
    """Installs a new globals dict for the probe's lookup site and from-imports,
    with an empty cache, each time it is called; the probe's own dict is put
    back afterwards."""

    def install():
        namespace = {}
        probe.set_globals(namespace)
        return namespace

    yield install
    probe.set_globals(vars(probe))


def test_an_unchanged_dict_is_answered_from_the_cache(probe, fresh_globals):
    namespace = fresh_globals()
    namespace[NAME] = value = object()
    assert probe.global_cache() == (0, None)
    assert probe.get_module_global(NAME) is value
    tag = probe.dict_version(namespace)
    assert probe.global_cache() == (tag, value)
    # A hit does no dict lookup: it returns whatever the cache holds.
    planted = object()
    probe.set_global_cache(tag, planted)
    assert probe.get_module_global(NAME) is planted
    check_leaks(lambda: probe.get_module_global(NAME), value, planted)
    assert probe.dict_version(namespace) == tag


def _clear_and_restore(namespace):
    saved = dict(namespace)
    namespace.clear()
    namespace.update(saved)


@pytest.mark.parametrize(
    "change",
    [
        lambda namespace: namespace.__setitem__(NAME, "rebound"),
        lambda namespace: namespace.__setitem__("other", 1),
        lambda namespace: namespace.pop("present"),
        _clear_and_restore,
    ],
    ids=["rebind", "add another", "delete another", "clear and restore"],
)
def test_a_changed_dict_makes_a_full_lookup(probe, fresh_globals, change):
    namespace = fresh_globals()
    namespace.update({NAME: "original", "present": 0})
    assert probe.get_module_global(NAME) == "original"
    planted = object()
    probe.set_global_cache(probe.dict_version(namespace), planted)
    change(namespace)
    current = namespace[NAME]
    assert probe.get_module_global(NAME) is current
    assert probe.global_cache() == (probe.dict_version(namespace), current)


def test_a_name_missing_from_the_dict_is_asked_of_builtins_every_time(
    probe, fresh_globals, monkeypatch
):
    namespace = fresh_globals()
    namespace[NAME] = "global"
    assert probe.get_module_global(NAME) == "global"
    del namespace[NAME]
    with monkeypatch.context() as patch:
        patch.setattr(builtins, NAME, "builtin", raising=False)
        assert probe.get_module_global(NAME) == "builtin"
        tag = probe.dict_version(namespace)
        assert probe.global_cache() == (tag, None)
        # Under the same tag the builtin is looked up again, never cached.
        patch.setattr(builtins, NAME, "changed builtin")
        assert probe.get_module_global(NAME) == "changed builtin"
        assert probe.global_cache() == (tag, None)
        check_leaks(lambda: probe.get_module_global(NAME))
    exc = raises(NameError, probe.get_module_global, NAME)
    assert str(exc) == f"name '{NAME}' is not defined"
    check_leaks(lambda: raises(NameError, probe.get_module_global, NAME))


def test_a_name_in_neither_dict_raises_name_error(probe, fresh_globals):
    namespace = fresh_globals()
    for _ in range(2):  # full lookup, then a cache hit
        exc = raises(NameError, probe.get_module_global, NAME)
        assert str(exc) == f"name '{NAME}' is not defined"
        assert probe.global_cache() == (probe.dict_version(namespace), None)
    namespace["other"] = 1
    check_leaks(lambda: raises(NameError, probe.get_module_global, NAME))


def test_a_failing_key_comparison_raises_as_the_interpreters_lookup(probe, fresh_globals):
    namespace = fresh_globals()
    compared = []

    class CollidingKey:
        def __hash__(self):
            return hash("len")

        def __eq__(self, other):
            compared.append(other)
            raise ValueError("not comparable")

    namespace[CollidingKey()] = "colliding"
    exc = raises(ValueError, probe.get_module_global, "len")
    assert str(exc) == "not comparable"
    assert compared == ["len"]
    # A global lookup in plain Python code raises the same error.
    plain = raises(ValueError, eval, "len", namespace)
    assert str(plain) == str(exc)
    # Nothing was cached for the name: the next lookup compares again.
    assert probe.global_cache() == (0, None)
    raises(ValueError, probe.get_module_global, "len")
    assert compared == ["len", "len", "len"]
    check_leaks(lambda: raises(ValueError, probe.get_module_global, "len"))


# From 3.12 on a dict watcher stands in for the dict's version tag (see the
# compatibility header): one dict at a time is watched, and only it has a version.
watching = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="up to 3.11 every dict carries a version tag"
)


@watching
def test_only_the_watched_dict_reports_a_version(probe, fresh_globals):
    namespace = fresh_globals()
    namespace["present"] = 1
    assert probe.dict_version(namespace) != 0
    assert probe.dict_version({"present": 1}) == 0
    assert probe.dict_version(vars(types)) == 0
    before = probe.dict_version(namespace)
    namespace.clear()
    assert probe.dict_version(namespace) not in (0, before)


@watching
@pytest.mark.parametrize("same_address", [False, True], ids=["another dict", "same address"])
def test_a_cache_entry_is_never_answered_for_a_dict_watched_later(
    probe, fresh_globals, same_address
):
    first = fresh_globals()
    first[NAME] = "first"
    assert probe.get_module_global(NAME) == "first"
    tag, _ = probe.global_cache()
    address = id(first)
    if same_address:
        fresh_globals()  # the probe lets go of the first dict
        del first
        # Dicts come from a free list: one of the next ones takes the address.
        made = [{} for _ in range(100)]
        second = next((d for d in made if id(d) == address), None)
        if second is None:
            pytest.skip("no new dict at the freed dict's address")
    else:
        second = {}
    second[NAME] = "second"
    probe.set_globals(second)
    assert probe.dict_version(second) not in (0, tag)
    planted = object()
    probe.set_global_cache(tag, planted)
    assert probe.get_module_global(NAME) == "second"


@watching
def test_a_watched_dict_that_dies_is_forgotten(probe, fresh_globals):
    # The watched dict dies when it is replaced, before the next one is
    # watched; with the dict free list full its memory goes back to the
    # allocator, and watching the next dict must not touch it (which the
    # sanitizers would report).
    fresh_globals()
    second = {NAME: "second"}
    spare = [{} for _ in range(200)]
    del spare
    probe.set_globals(second)
    assert probe.dict_version(second) != 0
    assert probe.get_module_global(NAME) == "second"


# Snippet prelude: takes every free dict watcher of the interpreter; `free`
# lists their ids, `release()` gives them back.
TAKE_WATCHERS = """
import json, sys, _testcapi
free = []
while True:
    try:
        free.append(_testcapi.add_dict_watcher(0))
    except Exception:
        break
def release(ids):
    for watcher in ids:
        try:
            _testcapi.clear_dict_watcher(watcher)
        except ValueError:  # not set
            pass
"""


@watching
def test_with_every_watcher_taken_lookups_see_every_change():
    result = run_snippet(
        prelude=TAKE_WATCHERS,
        code=f"""
        import _ostrel_probe as probe
        import quenalric.errors.types as module
        namespace = {{}}
        probe.set_globals(namespace)
        seen = [probe.dict_version(namespace)]
        for value in ("one", "two"):
            namespace["{NAME}"] = value
            seen += [probe.get_module_global("{NAME}"), probe.get_module_global("{NAME}")]
        del namespace["{NAME}"]
        try:
            probe.get_module_global("{NAME}")
        except NameError:
            seen.append("NameError")
        print(json.dumps([len(free) > 0, seen, module.QuenalricFailure([]).args]))
        """,
    )
    assert result == [True, [0, "one", "one", "two", "two", "NameError"], [FAILURE_MESSAGE]]


@watching
def test_a_dict_that_cannot_be_watched_forgets_the_one_before():
    # The watcher goes away under the runtime; the next dict cannot be
    # watched, and the one watched before must report no version either: it
    # may be freed, and a new dict at its address must not match the cache.
    result = run_snippet(
        prelude=TAKE_WATCHERS,
        code=f"""
        release(free)  # the probe and the module take their watchers from these
        import _ostrel_probe as probe
        first = {{"{NAME}": "first"}}
        probe.set_globals(first)
        probe.get_module_global("{NAME}")
        watched = probe.dict_version(first) != 0
        release(free)
        second = {{"{NAME}": "second"}}
        probe.set_globals(second)
        versions = [probe.dict_version(first), probe.dict_version(second)]
        second["{NAME}"] = "changed"
        print(json.dumps([watched, versions, probe.get_module_global("{NAME}")]))
        """,
    )
    assert result == [True, [0, 0], "changed"]


# --- from-import through the probe ----------------------------------------------


def _nameless_module():
    module = types.ModuleType("calls_imports_nameless")
    del module.__name__
    return module


def _module_raising(exception_type):
    module = types.ModuleType("calls_imports_raising")

    def __getattr__(name):
        raise exception_type(name)

    module.__getattr__ = __getattr__
    return module


def test_import_from_name_finds_an_attribute(probe):
    module = types.ModuleType("calls_imports_plain")
    module.present = value = object()
    namespace = types.SimpleNamespace(present=value)
    for source in (module, namespace):
        assert probe.import_from_name(source, "present") is value
        check_leaks(lambda source=source: probe.import_from_name(source, "present"), source, value)


@pytest.mark.parametrize(
    "source",
    [
        types.ModuleType("calls_imports_plain"),
        _module_raising(ValueError),
        _module_raising(AttributeErrorSubclass),
        _nameless_module(),
        types.SimpleNamespace(),
    ],
    ids=[
        "missing",
        "__getattr__ ValueError",
        "__getattr__ AttributeError",
        "nameless module",
        "not a module",
    ],
)
def test_import_from_name_failures_become_import_error(probe, source):
    exc = raises(ImportError, probe.import_from_name, source, "absent")
    assert type(exc) is ImportError
    assert str(exc) == "cannot import name absent"
    assert exc.__context__ is None
    assert exc.__cause__ is None
    check_leaks(lambda: raises(ImportError, probe.import_from_name, source, "absent"), source)


def test_import_module_for_from_with_loaded_and_missing_modules(probe):
    assert probe.import_module_for_from("dataclasses", ("dataclass", "field")) is dataclasses
    # json is a package without that name: the import machinery looks for a
    # submodule, finds none and returns the package.
    assert probe.import_module_for_from("json", ("loads", "no_such_name")) is json
    exc = raises(ModuleNotFoundError, probe.import_module_for_from, "calls_imports_absent", ("x",))
    plain = raises(ModuleNotFoundError, importlib.import_module, "calls_imports_absent")
    assert str(exc) == str(plain)
    check_leaks(lambda: probe.import_module_for_from("dataclasses", ("dataclass",)), dataclasses)
    check_leaks(lambda: probe.import_module_for_from("json", ("no_such_name",)), json)
    check_leaks(
        lambda: raises(
            ModuleNotFoundError, probe.import_module_for_from, "calls_imports_absent", ("x",)
        )
    )


def test_from_import_binds_into_the_globals(probe, fresh_globals):
    namespace = fresh_globals()
    probe.from_import("dataclasses", "dataclass")
    assert namespace == {"dataclass": dataclasses.dataclass}
    exc = raises(ImportError, probe.from_import, "dataclasses", "no_such_name")
    assert str(exc) == "cannot import name no_such_name"
    raises(ModuleNotFoundError, probe.from_import, "calls_imports_absent", "x")
    assert namespace == {"dataclass": dataclasses.dataclass}
    check_leaks(
        lambda: probe.from_import("dataclasses", "dataclass"), dataclasses, dataclasses.dataclass
    )
    check_leaks(
        lambda: raises(ImportError, probe.from_import, "dataclasses", "no_such_name"), dataclasses
    )


# A snippet prelude that records, for modules named "dataclasses" or
# "fake_mod", the from-lists that the import machinery handles (it does so
# only for packages, hence the fakes' __path__) and the names the meta path is
# asked for.
RECORD_IMPORTS = """
import _frozen_importlib
handled, searched = [], []
WATCHED = ("dataclasses", "fake_mod")
_handle_fromlist = _frozen_importlib._handle_fromlist
def recording_handle_fromlist(module, fromlist, *args, **kwargs):
    if getattr(module, "__name__", None) in WATCHED:
        handled.append(list(fromlist))
    return _handle_fromlist(module, fromlist, *args, **kwargs)
_frozen_importlib._handle_fromlist = recording_handle_fromlist
class Recorder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name.startswith(WATCHED):
            searched.append(name)
        return None
sys.meta_path.insert(0, Recorder)
"""


def test_import_module_for_from_consults_the_module_table_first():
    result = run_snippet(
        prelude=DESCRIBE_IMPORT + RECORD_IMPORTS,
        code="""
        import types, _ostrel_probe as probe
        class Raising(types.ModuleType):
            def __getattr__(self, name):
                raise ValueError(name)
        fake = types.ModuleType("fake_mod")
        fake.__path__, fake.a, fake.b = [], 1, 2
        raising = Raising("fake_mod")
        raising.__path__ = []
        # A failed lookup counts as absent without a report: 3.13's
        # PyObject_HasAttr writes it to stderr as unraisable.
        reported = []
        sys.unraisablehook = lambda report: reported.append(repr(report.exc_value))
        def attempt(entry, names):
            sys.modules["fake_mod"] = entry
            del handled[:], searched[:], reported[:]
            try:
                outcome = probe.import_module_for_from("fake_mod", names) is entry
            except Exception as exc:
                outcome = f"{type(exc).__name__}: {exc}"
            return [outcome, handled[:], searched[:], reported[:]]
        def plain_import_of_none():
            # What the interpreter's own import says for a None entry.
            sys.modules["fake_mod"] = None
            try:
                import fake_mod
            except ModuleNotFoundError as exc:
                return f"{type(exc).__name__}: {exc}"
        print(json.dumps([
            attempt(fake, ("a", "b")),
            attempt(fake, ("a", "c", "b")),
            # A lookup failing with ValueError counts as absent; the machinery
            # then runs its own test, which lets the ValueError through.
            attempt(raising, ("c",)),
            attempt(None, ("a",)),
            plain_import_of_none(),
        ]))
        """,
    )
    *attempts, halted = result
    assert attempts == [
        [True, [], [], []],
        [True, [["a", "c", "b"]], ["fake_mod.c"], []],
        ["ValueError: c", [["c"]], [], []],
        [halted, [], [], []],
    ]
    assert halted.startswith("ModuleNotFoundError: ")


def test_from_import_paths_that_need_the_module_table_do_not_leak():
    result = run_snippet(
        f"""
        import json, sys, types
        sys.path.insert(0, {str(TESTS_DIR)!r})
        from support.leaks import check_leaks
        from support.raising import raises
        import _ostrel_probe as probe
        fake = types.ModuleType("fake_mod")
        fake.__path__, fake.a = [], 1
        sub = types.ModuleType("fake_mod.sub")
        sys.modules.update({{"fake_mod": fake, "fake_mod.sub": sub}})
        check_leaks(lambda: probe.import_module_for_from("fake_mod", ("a",)), fake)
        check_leaks(lambda: probe.import_module_for_from("fake_mod", ("a", "missing")), fake)
        check_leaks(lambda: probe.import_from_name(fake, "sub"), fake, sub)
        check_leaks(lambda: raises(ImportError, probe.import_from_name, fake, "missing"), fake)
        print(json.dumps(probe.import_from_name(fake, "sub") is sub))
        """
    )
    assert result is True


# --- the module's from-imports (lines 5 and 7) -----------------------------------


@pytest.mark.parametrize("has_name", [True, False])
def test_a_loaded_dataclasses_entry_is_used_as_it_stands(has_name):
    result = run_snippet(
        prelude=DESCRIBE_IMPORT + RECORD_IMPORTS,
        code=f"""
        import dataclasses, types
        used = []
        def dataclass(*args, **kwargs):
            used.append(kwargs)
            return dataclasses.dataclass(*args, **kwargs)
        # Any object will do; the decorator reads dataclasses' other names from it.
        fake = types.SimpleNamespace(**vars(dataclasses))
        fake.__path__ = []
        fake.dataclass = dataclass
        if not {has_name}:
            del fake.dataclass
        sys.modules["dataclasses"] = fake
        del handled[:], searched[:]
        outcome = try_import()
        module = sys.modules.get("quenalric.errors.types")
        bound = module is not None and module.dataclass is dataclass
        print(json.dumps([outcome, handled, searched, bound, used]))
        """,
    )
    if has_name:
        assert result == [{"ok": True}, [], [], True, [{"frozen": True}]]
    else:
        assert result == [
            {
                "ok": False,
                "type": "ImportError",
                "message": "cannot import name dataclass",
                "entries": [[SOURCE_FILE, 5, MODULE_SCOPE]],
            },
            [["dataclass"]],
            ["dataclasses.dataclass"],
            False,
            [],
        ]


def test_a_missing_codes_module_fails_at_line_7_after_binding_dataclass(make_package):
    root = make_package(codes=None)
    result = run_snippet(
        prelude=DESCRIBE_IMPORT,
        path=root,
        code="""
        import dataclasses
        seen = []
        class Grab:
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name == "quenalric.errors.codes":
                    seen.append(sys.modules["quenalric.errors.types"])
                return None
        sys.meta_path.insert(0, Grab)
        outcome = try_import()
        namespace = vars(seen[0])
        sys.meta_path.remove(Grab)
        try:  # the interpreter's own words for the missing module
            import quenalric.errors.codes
        except ModuleNotFoundError as exc:
            plain = str(exc)
        print(json.dumps([outcome, plain, namespace.get("dataclass") is dataclasses.dataclass,
                          "ErrorCode" in namespace, "quenalric.errors.types" in sys.modules]))
        """,
    )
    outcome, plain, *rest = result
    assert outcome == {
        "ok": False,
        "type": "ModuleNotFoundError",
        "message": plain,
        "entries": [[FALLBACK_SOURCE_FILE, 7, MODULE_SCOPE]],
    }
    assert "quenalric.errors.codes" in plain
    assert rest == [True, False, False]


NO_ERROR_CODE = "VALUE = 1\n"
GETATTR_VALUE_ERROR = """
def __getattr__(name):
    if name == "ErrorCode":
        raise ValueError(name)
    raise AttributeError(name)
"""
GETATTR_ATTRIBUTE_ERROR = """
class Missing(AttributeError):
    pass
def __getattr__(name):
    raise Missing(name)
"""


@pytest.mark.parametrize(
    "codes, register_submodule, binds_submodule",
    [
        (NO_ERROR_CODE, False, False),
        (GETATTR_VALUE_ERROR, False, False),
        (GETATTR_ATTRIBUTE_ERROR, False, False),
        (NO_ERROR_CODE, True, True),
        (GETATTR_ATTRIBUTE_ERROR, True, True),
        # Only a missing attribute leads to the submodule.
        (GETATTR_VALUE_ERROR, True, False),
    ],
    ids=[
        "no ErrorCode",
        "__getattr__ ValueError",
        "__getattr__ AttributeError",
        "submodule",
        "__getattr__ AttributeError, submodule",
        "__getattr__ ValueError, submodule",
    ],
)
def test_error_code_is_an_attribute_or_a_registered_submodule(
    make_package, codes, register_submodule, binds_submodule
):
    root = make_package(codes=codes)
    result = run_snippet(
        prelude=DESCRIBE_IMPORT,
        path=root,
        code=f"""
        import types
        submodule = types.ModuleType("quenalric.errors.codes.ErrorCode")
        if {register_submodule}:
            sys.modules["quenalric.errors.codes.ErrorCode"] = submodule
        try:
            import quenalric.errors.types as module
        except ImportError as exc:
            context = [type(exc).__name__, repr(exc.__context__), repr(exc.__cause__)]
            print(json.dumps([describe(exc), context]))
        else:
            print(json.dumps(module.ErrorCode is submodule))
        """,
    )
    if binds_submodule:
        assert result is True
    else:
        assert result == [
            {
                "ok": False,
                "type": "ImportError",
                "message": "cannot import name ErrorCode",
                "entries": [[FALLBACK_SOURCE_FILE, 7, MODULE_SCOPE]],
            },
            ["ImportError", "None", "None"],
        ]


# --- a replaced builtins.__import__ -------------------------------------------------

# Imports the module, native or plain (the reference source run as the module
# of that name, as an import runs it), with `setup` run first, and prints the
# outcome: what the hook recorded of the module's own imports, and the
# exception with the lines of the module's traceback entries.
HOOKED_IMPORT = """
import builtins, importlib, importlib.util, json, sys, traceback
from unittest import mock
import quenalric.errors
original = builtins.__import__
recorded = []
def record(name, globals=None, locals=None, fromlist=(), level=0):
    if isinstance(globals, dict) and globals.get("__name__") == "quenalric.errors.types":
        recorded.append([name, globals is sys.modules["quenalric.errors.types"].__dict__,
                         locals is globals, repr(fromlist), level])
    return original(name, globals, locals, fromlist, level)
spec = importlib.util.spec_from_file_location("quenalric.errors.types", {source!r})
code = spec.loader.get_code(spec.name)  # read before any hook is in place
def load():
    if {plain}:
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        exec(code, module.__dict__)
    else:
        importlib.import_module("quenalric.errors.types")  # calls no __import__
{setup}
try:
    load()
    outcome = "ok"
except BaseException as exc:
    # Read without the source lines, whose reading imports (through the hook).
    lines = [line for frame, line in traceback.walk_tb(exc.__traceback__)
             if frame.f_code.co_filename.endswith("errors/types.py")]
    outcome = [type(exc).__name__, str(exc), lines]
finally:
    builtins.__import__ = original
    mock.patch.stopall()
print(json.dumps([recorded, outcome]))
"""


def hooked_import(setup, plain):
    return run_snippet(HOOKED_IMPORT.format(plain=plain, source=str(REFERENCE_SOURCE), setup=setup))


def test_a_replaced_import_is_called_as_by_the_import_statements():
    # Each with the arguments that the interpreter passes: the name, the
    # module's globals, the same dict as the locals, the from-list as a
    # tuple, level 0; the future import first.
    setup = "builtins.__import__ = record"
    native, plain = (hooked_import(setup, plain) for plain in (False, True))
    assert native == [plain[0], "ok"]
    assert native[0] == [
        ["__future__", True, True, "('annotations',)", 0],
        ["dataclasses", True, True, "('dataclass',)", 0],
        ["quenalric.errors.codes", True, True, "('ErrorCode',)", 0],
    ]


def test_a_missing_dependency_made_by_a_test_double_fails_the_import():
    setup = 'mock.patch("builtins.__import__", side_effect=ImportError("missing")).start()'
    native, plain = (hooked_import(setup, plain) for plain in (False, True))
    # Both fail at the first import statement, the future import.
    assert native == plain == [[], ["ImportError", "missing", [3]]]


# A lookup in the module table that fails (an entry whose key compares with
# the name by a raising __eq__): for the module (line 5) and for a submodule
# in place of a missing name (line 7).
COLLIDING_KEY = """
import types
class Colliding(str):
    def __hash__(self):
        return hash({name!r})
    def __eq__(self, other):
        if armed:
            raise LookupError("compared")
        return False
armed = []
{extra}
sys.modules[Colliding("colliding")] = None
armed.append(True)
"""


@pytest.mark.parametrize(
    "name, extra, line",
    [
        ("dataclasses", 'sys.modules.pop("dataclasses", None)', 5),
        (
            "quenalric.errors.codes.ErrorCode",
            'sys.modules["quenalric.errors.codes"] = types.ModuleType("quenalric.errors.codes")',
            7,
        ),
    ],
    ids=["module", "submodule"],
)
def test_a_failing_module_table_lookup_ends_the_import_with_its_error(name, extra, line):
    setup = COLLIDING_KEY.format(name=name, extra=extra)
    native, plain = (hooked_import(setup, plain) for plain in (False, True))
    assert native == [[], ["LookupError", "compared", [line]]]
    assert plain[1][:2] == native[1][:2]


# The hook is code of the user's: what it does to the import and to itself.
# Each row runs against the native and the plain module; the hook acts on the
# imports of dataclasses and the codes only, which both modules make.
HOOK_REENTRY = {
    "a hook that imports the module again": """
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "dataclasses":
                seen = original("quenalric.errors.types", None, None, ("QuenalricFailure",), 0)
                recorded.append(["again", hasattr(seen, "QuenalricFailure")])
            return record(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
    """,
    "a hook that puts the interpreter's own back": """
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "dataclasses":
                builtins.__import__ = original
            return record(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
    """,
    "a hook that removes __import__ from the builtins": """
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "dataclasses":
                del builtins.__import__
            return record(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
    """,
    "a hook that replaces itself and is released": """
        import weakref
        class Hook:
            def __call__(self, name, globals=None, locals=None, fromlist=(), level=0):
                if name == "dataclasses":
                    builtins.__import__ = record
                return record(name, globals, locals, fromlist, level)
            def __del__(self):
                recorded.append(["released"])
        builtins.__import__ = Hook()
    """,
    "a hook that fails for the codes": """
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "quenalric.errors.codes":
                raise KeyError(name)
            return record(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
    """,
}


@pytest.mark.parametrize("case", HOOK_REENTRY)
def test_a_hook_that_changes_the_import_as_for_the_plain_module(case):
    setup = textwrap.dedent(HOOK_REENTRY[case])
    native, plain = (hooked_import(setup, plain) for plain in (False, True))
    assert native == plain


def test_a_future_module_without_the_feature_fails_the_future_import():
    setup = textwrap.dedent("""
        import types
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "__future__":
                return types.SimpleNamespace()
            return record(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
    """)
    native, plain = (hooked_import(setup, plain) for plain in (False, True))
    # Both at line 3, each with its own from-import's words.
    assert native == [[], ["ImportError", "cannot import name annotations", [3]]]
    assert plain[1][0] == "ImportError"
    assert plain[1][2] == [3]


def test_a_dict_changed_by_a_key_comparison_misses_the_cache_next_time(probe, fresh_globals):
    # The version is read before the lookup: a comparison that changes the
    # dict while the lookup runs leaves the cache stale, so it must miss.
    namespace = fresh_globals()

    class Pretender:
        """Claims to equal the name once, and changes the dict as it does."""

        claims = False

        def __hash__(self):
            return hash(NAME)

        def __eq__(self, other):
            if not Pretender.claims:
                return False
            Pretender.claims = False
            namespace["other"] = 1
            return True

    namespace[Pretender()] = "pretended"
    namespace[NAME] = "real"
    Pretender.claims = True
    assert probe.get_module_global(NAME) == "pretended"
    assert probe.get_module_global(NAME) == "real"
