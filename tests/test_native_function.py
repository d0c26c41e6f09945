"""The runtime's native function objects: creation, the call conventions
(vectorcall entries and tp_call), the function attributes, descriptor binding,
weak references and garbage collection.

Functions are made by the probe's make_function; each kind's entry reports
what it received: noargs (self,), o (self, arg), fastcall (self, positional,
keyword values, names or None), method (self, defining class or None,
positional, keyword values, names or None), varargs (self, args, kwargs or
None)."""

from __future__ import annotations

import functools
import gc
import pickle
import sys
import traceback
import warnings
import weakref
from pathlib import Path

import pytest

from support.children import run_snippet
from support.leaks import check_leaks, is_immortal
from support.paths import SOURCE_FILE
from support.raising import raises
from support.texts import DEFAULTS_WARNING, INIT_SCOPE, KWDEFAULTS_WARNING

UNBOUND = 0x4
STATIC = 0x1
COROUTINE = 0x8
OWN_ANNOTATE = 0x100  # the module's functions have annotations of their own
DEFERRED = sys.version_info >= (3, 14)  # functions have __annotate__

SELF = object()  # stands for the function itself in an expected report

READ_ONLY_MESSAGE = (
    "attribute '{}' of '_ostrel_3_2_3.ostrel_function_or_method' objects is not writable"
)


@pytest.fixture
def make(probe):
    return probe.make_function


@pytest.fixture
def defaults_source(probe):
    """Sets the callable behind the defaults getter; unset afterwards."""
    yield probe.set_defaults_source
    probe.set_defaults_source(None)


def expand(expected, function, values):
    """`expected` with SELF replaced by the function and ints by `values`."""
    if expected is SELF:
        return function
    if isinstance(expected, tuple):
        return tuple(expand(item, function, values) for item in expected)
    if type(expected) is int:
        return values[expected]
    return expected


def same(actual, expected):
    """Equal tuples and strings; any other object must be the very one."""
    if isinstance(expected, tuple):
        return (
            isinstance(actual, tuple)
            and len(actual) == len(expected)
            and all(same(a, e) for a, e in zip(actual, expected, strict=True))
        )
    if isinstance(expected, str):
        return actual == expected
    return actual is expected


def fresh_str(text):
    """A str equal to `text` that is not the interned object."""
    return "".join([text[:1], text[1:]])


def quiet(action):
    """Runs `action` with warnings ignored."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return action()


# --- the module's own function -------------------------------------------------


def test_init_of_quenalric_failure(types_module, probe):
    init = types_module.QuenalricFailure.__dict__["__init__"]
    assert type(init) is probe.function_type()
    assert (init.__name__, init.__qualname__, init.__module__) == (
        "__init__",
        "QuenalricFailure.__init__",
        "quenalric.errors.types",
    )
    assert init.__doc__ is None
    assert init.__globals__ is types_module.__dict__
    assert init.__code__.co_name == "__init__"
    assert init.__code__.co_firstlineno == 27
    assert init.__closure__ is None
    assert init.__defaults__ is None
    assert init.__kwdefaults__ is None
    assert init.__annotations__ == {"errors": "list[QuenalricError]", "return": "None"}
    assert init._is_coroutine is False
    assert init.__reduce__() == "QuenalricFailure.__init__"
    assert repr(init) == f"<ostrelfunction QuenalricFailure.__init__ at {id(init):#x}>"
    assert probe.defining_class(init) is types_module.QuenalricFailure
    # Made with no behaviour bits; its annotations are its own.
    assert probe.function_flags(init) == OWN_ANNOTATE
    assert pickle.loads(pickle.dumps(init)) is init


def test_init_binds_to_instances(types_module):
    failure_class = types_module.QuenalricFailure
    init = failure_class.__dict__["__init__"]
    assert failure_class.__init__ is init
    failure = failure_class([])
    bound = failure.__init__
    assert bound.__self__ is failure
    assert bound.__func__ is init
    errors = [1]
    bound(errors)
    assert failure.errors is errors


def test_init_through_tp_call_with_keyword_dict(types_module, probe):
    failure_class = types_module.QuenalricFailure
    failure = failure_class([])
    errors = []
    assert probe.tp_call(failure_class.__init__, (failure,), {"errors": errors}) is None
    assert failure.errors is errors

    fresh = Exception.__new__(failure_class)
    error = raises(
        TypeError, probe.tp_call, failure_class.__init__, (fresh,), {"errors": errors, 1: 2}
    )
    assert str(error) == "keywords must be strings"  # not the initialiser's own message
    entries = traceback.extract_tb(error.__traceback__)
    assert SOURCE_FILE not in [entry.filename for entry in entries]
    assert not hasattr(fresh, "errors")

    def refused():
        try:
            probe.tp_call(failure_class.__init__, (fresh,), {"errors": errors, 1: 2})
        except TypeError:
            pass

    init = failure_class.__init__
    check_leaks(lambda: probe.tp_call(init, (failure,), {"errors": errors}), init, failure, errors)
    check_leaks(refused, init, fresh, errors)


# --- creation -------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, entry",
    [
        ("noargs", True),
        ("o", True),
        ("fastcall", True),
        ("method", True),
        ("cell", True),
        ("varargs", False),
    ],
)
def test_vectorcall_entry_follows_call_flags(make, probe, kind, entry):
    function = make(kind, flags=0x5, qualname="Q.f", module="m")
    assert probe.has_vectorcall(function) is entry
    assert probe.function_flags(function) == 0x5
    assert probe.defining_class(function) is None
    assert type(function) is probe.function_type()


@pytest.mark.parametrize("kind", ["varargs_only", "fastcall_only"])
def test_bad_call_flags(make, probe, kind):
    function_type = probe.function_type()
    qualname = "bad.qualname"
    globals_ = {}
    error = raises(SystemError, make, kind, qualname=qualname, globals=globals_)
    assert str(error) == "Bad call flags for OstrelFunction"

    def refused():
        try:
            make(kind, qualname=qualname, globals=globals_)
        except SystemError:
            pass

    check_leaks(refused, function_type, qualname, globals_)


def test_functions_release_their_type(make, probe):
    function_type = probe.function_type()
    module = object()
    code = compile("", "<x>", "exec")
    check_leaks(lambda: make("fastcall", module=module, code=code), function_type, module, code)


# --- calls ----------------------------------------------------------------------

# (kind, flags, positional, keywords, report or the TypeError message)
CALLS = [
    ("noargs", 0, (), {}, (SELF,)),
    ("noargs", 0, (1,), {}, "noargs() takes no arguments (1 given)"),
    ("noargs", 0, (1, 2), {"alpha": 3}, "noargs() takes no keyword arguments"),
    ("noargs", UNBOUND, (1,), {}, (1,)),
    ("noargs", UNBOUND, (1, 2), {}, "noargs() takes no arguments (1 given)"),
    ("noargs", UNBOUND, (), {}, "noargs() needs an argument"),
    ("noargs", UNBOUND, (), {"alpha": 1}, "noargs() needs an argument"),
    ("noargs", UNBOUND | STATIC, (), {}, (SELF,)),
    ("o", 0, (1,), {}, (SELF, 1)),
    ("o", 0, (), {}, "o() takes exactly one argument (0 given)"),
    ("o", 0, (1, 2), {}, "o() takes exactly one argument (2 given)"),
    ("o", 0, (), {"alpha": 1}, "o() takes no keyword arguments"),
    ("o", 0, (1, 2, 3), {"alpha": 1}, "o() takes no keyword arguments"),
    ("o", STATIC, (1,), {}, (SELF, 1)),
    ("o", COROUTINE, (1,), {}, (SELF, 1)),
    ("o", UNBOUND, (1, 2), {}, (1, 2)),
    ("o", UNBOUND, (1,), {}, "o() takes exactly one argument (0 given)"),
    ("o", UNBOUND, (), {}, "o() needs an argument"),
    ("o", UNBOUND | STATIC, (1,), {}, (SELF, 1)),
    ("fastcall", 0, (), {}, (SELF, (), (), None)),
    ("fastcall", 0, (1, 2), {"beta": 3, "alpha": 4}, (SELF, (1, 2), (3, 4), ("beta", "alpha"))),
    ("fastcall", UNBOUND, (1, 2), {"alpha": 3}, (1, (2,), (3,), ("alpha",))),
    ("fastcall", UNBOUND, (), {"alpha": 3}, "fastcall() needs an argument"),
    ("fastcall", UNBOUND | STATIC, (1,), {}, (SELF, (1,), (), None)),
    ("method", 0, (1,), {"alpha": 2}, (SELF, None, (1,), (2,), ("alpha",))),
    ("method", UNBOUND, (1, 2), {}, (1, None, (2,), (), None)),
    ("method", UNBOUND, (), {}, "method() needs an argument"),
]


def call_through(route, probe, function, positional, keywords):
    if route == "python":
        return function(*positional, **keywords)
    if route == "tp_call":
        return probe.tp_call(function, positional, keywords)
    names = tuple(keywords) or None
    return probe.vectorcall(
        function, positional + tuple(keywords.values()), names, route == "vectorcall"
    )


@pytest.mark.parametrize("route", ["vectorcall", "vectorcall without offset", "python", "tp_call"])
@pytest.mark.parametrize("kind, flags, positional, keywords, expected", CALLS)
def test_call_conventions(make, probe, route, kind, flags, positional, keywords, expected):
    function = make(kind, flags=flags)
    # Objects of their own, so that the leak check sees only this call's references.
    values = {n: object() for n in range(1, 5)}
    positional = tuple(values[n] for n in positional)
    keywords = {fresh_str(name): values[n] for name, n in keywords.items()}
    tracked = [function, *positional, *keywords, *keywords.values()]

    def call():
        return call_through(route, probe, function, positional, keywords)

    if isinstance(expected, str):
        assert str(raises(TypeError, call)) == expected

        def call_quietly():
            try:
                call()
            except TypeError:
                pass

        check_leaks(call_quietly, *tracked)
    else:
        assert same(call(), expand(expected, function, values))
        check_leaks(call, *tracked)


@pytest.mark.parametrize("kind", ["noargs", "o"])
def test_empty_keyword_names_are_no_keywords(make, probe, kind):
    function = make(kind)
    values = () if kind == "noargs" else (1,)
    assert probe.vectorcall(function, values, ()) == (function, *values)


def test_method_entry_passes_the_defining_class(make, probe):
    function = make("method")
    first = type("First", (), {})
    second = type("Second", (), {})
    probe.fill_class_cells([function], first)
    assert function(1) == (function, first, (1,), (), None)
    before = sys.getrefcount(first)
    probe.fill_class_cells([function], second)
    assert sys.getrefcount(first) == before - 1
    assert probe.defining_class(function) is second
    assert probe.tp_call(function, (), {"k": 2}) == (function, second, (), (2,), ("k",))


class Name(str):
    pass


@pytest.mark.parametrize("kind", ["fastcall", "method"])
def test_keyword_dict_conversion(make, probe, kind):
    function = make(kind)
    key = Name("sub")
    values = [object() for _ in range(3)]
    kwargs = {"z": values[0], key: values[1], "a": values[2]}
    report = probe.tp_call(function, (1,), kwargs)
    names, keyword_values = report[-1], report[-2]
    assert names == ("z", "sub", "a")
    assert names[1] is key
    assert len(keyword_values) == 3
    assert all(v is w for v, w in zip(keyword_values, values, strict=True))
    check_leaks(lambda: probe.tp_call(function, (1,), kwargs), function, key, *values)


@pytest.mark.parametrize("kind", ["fastcall", "noargs", "o"])
@pytest.mark.parametrize("layout", [["other"], ["str", "other"], ["str", "other", "str"]])
def test_keywords_must_be_strings(make, probe, kind, layout):
    function = make(kind)
    kwargs = {
        (fresh_str(f"name{i}") if key == "str" else object()): object()
        for i, key in enumerate(layout)
    }
    assert (
        str(raises(TypeError, probe.tp_call, function, (1,), kwargs)) == "keywords must be strings"
    )

    def refused():
        try:
            probe.tp_call(function, (1,), kwargs)
        except TypeError:
            pass

    check_leaks(refused, function, *kwargs, *kwargs.values())


@pytest.mark.parametrize("route", ["python", "tp_call"])
def test_varargs_function(make, probe, route):
    def call(function, args, kwargs):
        if route == "python":
            return function(*args, **kwargs)
        return probe.tp_call(function, args, kwargs)

    plain = make("varargs", qualname="C.varargs")
    args = (1, 2)
    report = probe.tp_call(plain, args, None)
    assert report[0] is plain
    assert report[1] is args
    assert report[2] is None
    kwargs = {"k": 3}
    report = call(plain, args, kwargs)
    assert report[0] is plain
    assert report[1] == args
    assert report[2] == kwargs

    static = make("varargs", flags=UNBOUND | STATIC)
    assert call(static, (1,), {})[:2] == (static, (1,))

    unbound = make("varargs", flags=UNBOUND, qualname="C.varargs")
    marker = object()
    assert call(unbound, (marker, 2), kwargs) == (marker, (2,), kwargs)
    assert call(unbound, (marker,), {})[:2] == (marker, ())
    assert (
        str(raises(TypeError, call, unbound, (), {}))
        == "unbound method varargs() needs an argument"
    )

    def refused():
        try:
            call(unbound, (), {})
        except TypeError:
            pass

    check_leaks(lambda: call(unbound, (marker, 2), kwargs), unbound, marker, kwargs)
    check_leaks(refused, unbound)


# --- descriptor binding -----------------------------------------------------------


@pytest.mark.parametrize("flags, self_is_instance", [(0, False), (UNBOUND, True)])
def test_binding_on_class_and_instance(make, flags, self_is_instance):
    function = make("fastcall", flags=flags)
    owner = type("Owner", (), {"m": function})
    instance = owner()
    assert owner.m is function
    assert function.__get__(None, owner) is function
    bound = instance.m
    assert type(bound).__name__ == "method"
    assert bound.__self__ is instance
    assert bound.__func__ is function
    if self_is_instance:
        expected = (instance, (1,), (), None)
    else:
        expected = (function, (instance, 1), (), None)
    assert same(bound(1), expected)
    assert same(instance.m(1), expected)  # called without a bound method
    check_leaks(lambda: instance.m(1), function, instance)


# --- attributes -------------------------------------------------------------------


@pytest.mark.parametrize("alias", ["__doc__", "func_doc"])
def test_doc(make, alias):
    documented = make("o", doc=True)
    text = getattr(documented, alias)
    assert text == "o doc"
    assert getattr(documented, alias) is text
    assert make("o").__doc__ is None
    value = object()
    setattr(documented, alias, value)
    assert documented.__doc__ is value
    assert documented.func_doc is value
    delattr(documented, alias)
    assert documented.__doc__ is None  # not the definition's text again


@pytest.mark.parametrize(
    "attribute, default",
    [("__name__", "fastcall"), ("func_name", "fastcall"), ("__qualname__", "Q.fastcall")],
)
def test_names(make, attribute, default):
    function = make("fastcall", qualname="Q.fastcall")
    value = getattr(function, attribute)
    assert value == default
    assert getattr(function, attribute) is value
    if attribute != "__qualname__":
        assert value is sys.intern("fastcall")
    new = Name("renamed")
    setattr(function, attribute, new)
    assert getattr(function, attribute) is new
    message = (
        "__qualname__" if attribute == "__qualname__" else "__name__"
    ) + " must be set to a string object"
    assert str(raises(TypeError, setattr, function, attribute, 1)) == message
    assert str(raises(TypeError, delattr, function, attribute)) == message
    assert getattr(function, attribute) is new


def test_repr_and_reduce(make):
    function = make("o", qualname="Outer.inner")
    assert repr(function) == f"<ostrelfunction Outer.inner at {id(function):#x}>"
    assert function.__reduce__() == "Outer.inner"
    assert function.__reduce__(1, 2) == "Outer.inner"
    function.__qualname__ = "Renamed"
    assert repr(function) == f"<ostrelfunction Renamed at {id(function):#x}>"


def test_module_globals_code_closure(make):
    module = ["any", "object"]
    globals_ = {}
    code = compile("", "<x>", "exec")
    function = make("o", module=module, globals=globals_, code=code)
    assert function.__module__ is module
    assert function.__globals__ is globals_
    assert function.func_globals is globals_
    assert function.__code__ is code
    assert function.func_code is code
    assert function.__closure__ is None
    assert function.func_closure is None
    bare = make("o")
    assert bare.__module__ is None
    assert bare.__code__ is None
    function.__module__ = "elsewhere"
    assert function.__module__ == "elsewhere"
    del function.__module__
    assert function.__module__ is None


@pytest.mark.parametrize(
    "attribute",
    [
        "__globals__",
        "func_globals",
        "__closure__",
        "func_closure",
        "__code__",
        "func_code",
        "_is_coroutine",
    ],
)
def test_read_only_attributes(make, attribute):
    function = make("o", code=compile("", "<x>", "exec"))
    before = getattr(function, attribute)
    message = READ_ONLY_MESSAGE.format(attribute)
    assert str(raises(AttributeError, setattr, function, attribute, 1)) == message
    assert str(raises(AttributeError, delattr, function, attribute)) == message
    assert getattr(function, attribute) is before


class Tuple(tuple):
    pass


class Dict(dict):
    pass


DEFAULTS_CASES = [
    # attribute, accepted values, refused value, refusal message, warning
    (
        "__defaults__",
        [(1,), Tuple((2,)), None],
        [1],
        "__defaults__ must be set to a tuple object",
        DEFAULTS_WARNING,
    ),
    ("func_defaults", [(1,)], {}, "__defaults__ must be set to a tuple object", DEFAULTS_WARNING),
    (
        "__kwdefaults__",
        [{"alpha": 1}, Dict(b=2), None],
        (),
        "__kwdefaults__ must be set to a dict object",
        KWDEFAULTS_WARNING,
    ),
]


@pytest.mark.parametrize("attribute, accepted, refused, message, warning", DEFAULTS_CASES)
def test_defaults_assignment(make, attribute, accepted, refused, message, warning):
    function = make("o")
    assert getattr(function, attribute) is None
    for value in accepted:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            setattr(function, attribute, value)
        assert [(w.category, str(w.message), w.filename) for w in caught] == [
            (RuntimeWarning, warning, __file__)
        ]
        assert getattr(function, attribute) is value

    kept = getattr(function, attribute)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert str(raises(TypeError, setattr, function, attribute, refused)) == message
        assert getattr(function, attribute) is kept
        quiet(lambda: setattr(function, attribute, accepted[0]))
        delattr(function, attribute)
    assert [str(w.message) for w in caught] == [warning]
    assert getattr(function, attribute) is None


@pytest.mark.parametrize("attribute", ["__defaults__", "__kwdefaults__"])
def test_defaults_warning_as_error_stores_nothing(make, attribute):
    function = make("o")
    value = (1,) if attribute == "__defaults__" else {"alpha": 1}
    quiet(lambda: setattr(function, attribute, value))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="will not currently affect"):
            setattr(function, attribute, None)
        with pytest.raises(RuntimeWarning):
            delattr(function, attribute)
    assert getattr(function, attribute) is value

    def refused():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                setattr(function, attribute, None)
            except RuntimeWarning:
                pass

    check_leaks(refused, function, value)


def test_defaults_getter_fills_both_fields(make, defaults_source):
    calls = []
    positional, keyword = (1, 2), {"k": 3}

    def source(function):
        if calls is not None:
            calls.append(function)
        return positional, keyword

    defaults_source(source)
    function = make("o", with_getter=True)
    assert function.__kwdefaults__ is keyword
    assert function.__defaults__ is positional
    assert calls == [function]

    # An assigned value stays until the other field is read from the getter.
    other = make("o", with_getter=True)
    assigned = (9,)
    quiet(lambda: setattr(other, "__defaults__", assigned))
    assert other.__defaults__ is assigned
    assert other.__kwdefaults__ is keyword
    assert other.__defaults__ is positional

    calls = None
    check_leaks(lambda: make("o", with_getter=True).__defaults__, positional, keyword)


@pytest.mark.parametrize(
    "behaviour, error_type, message",
    [
        ("raise", ValueError, "no defaults here"),
        ("not a pair", SystemError, "defaults getter must return a 2-tuple"),
    ],
)
def test_failing_defaults_getter_leaves_fields_empty(
    make, defaults_source, behaviour, error_type, message
):
    pair = ((1,), {"k": 1})
    failing = [True]

    def source(function):
        if failing[0]:
            if behaviour == "raise":
                raise ValueError("no defaults here")
            return (1,)
        return pair

    defaults_source(source)
    function = make("o", with_getter=True)
    assert str(raises(error_type, getattr, function, "__defaults__")) == message
    assert str(raises(error_type, getattr, function, "__kwdefaults__")) == message

    def refused():
        try:
            _ = function.__defaults__
        except error_type:
            pass

    check_leaks(refused, function)
    failing[0] = False
    assert function.__defaults__ is pair[0]
    assert function.__kwdefaults__ is pair[1]


class Watched:
    """An object whose death a weak reference shows."""


@pytest.mark.parametrize(
    "shape",
    [lambda w: (w,), lambda w: (w, w, w), lambda w: [w, w], lambda w: w],
    ids=["1-tuple", "3-tuple", "list", "bare"],
)
def test_a_getter_result_that_is_no_pair_is_released(make, defaults_source, shape):
    returned = []

    def source(function):
        watched = Watched()
        returned.append(weakref.ref(watched))
        return shape(watched)

    defaults_source(source)
    function = make("o", with_getter=True)
    raises(SystemError, getattr, function, "__defaults__")
    assert returned[0]() is None


def test_annotations(make):
    function = make("o")
    first = function.__annotations__
    assert first == {}
    assert function.__annotations__ is first
    value = Dict(x="int")
    function.__annotations__ = value
    assert function.__annotations__ is value
    assert (
        str(raises(TypeError, setattr, function, "__annotations__", []))
        == "__annotations__ must be set to a dict object"
    )
    assert function.__annotations__ is value
    for empty in (
        lambda: setattr(function, "__annotations__", None),
        lambda: delattr(function, "__annotations__"),
    ):
        empty()
        fresh = function.__annotations__
        assert fresh == {}
        assert fresh is not value
        assert function.__annotations__ is fresh


def annotate_steps(function):
    """What a sequence of reads and assignments of __annotate__ and
    __annotations__ gives for `function`, which has no annotations of its
    own."""

    def attempt(step):
        try:
            return step()
        except Exception as exc:  # noqa: BLE001 (the outcome is the point)
            return f"{type(exc).__name__}: {exc}"

    def state():
        annotate = getattr(function, "__annotate__", "absent")
        return ["absent" if annotate == "absent" else repr(annotate), function.__annotations__]

    steps = [state()]
    function.__annotations__["x"] = "int"  # the dict made on the first read, changed
    steps.append(state())
    function.__annotations__ = {"y": "str"}
    steps.append(state())
    steps.append(attempt(lambda: setattr(function, "__annotate__", 5)))
    steps.append(attempt(lambda: delattr(function, "__annotate__")))
    steps.append(attempt(lambda: setattr(function, "__annotate__", None)))
    steps.append(state())
    del function.__annotations__
    steps.append(state())
    return steps


def test_annotate_reads_and_assignments_as_for_a_python_function(make):
    # From 3.14 on functions have an annotate function (before, the name is
    # an ordinary attribute, which lands in the function's dict). One
    # without annotations of its own has none, whatever its annotations are
    # made to hold.
    def plain():
        pass

    assert annotate_steps(make("o")) == annotate_steps(plain)


@pytest.mark.skipif(not DEFERRED, reason="functions have __annotate__ from 3.14 on")
def test_an_assigned_annotate_function_gives_the_annotations(make):
    def plain():
        pass

    outcomes = []
    for function in (make("o"), plain):
        calls = []

        def annotate(format, calls=calls):
            calls.append(format)
            return {"y": format}

        function.__annotations__ = cached = {"x": "int"}
        function.__annotate__ = annotate
        # The cached annotations are dropped; the next read calls the
        # annotate function once, with VALUE, and keeps its result.
        first = function.__annotations__
        assert function.__annotations__ is first
        assert function.__annotate__ is annotate
        row = [first, first is not cached, list(calls)]
        # None leaves the annotations as they are.
        function.__annotate__ = None
        row += [function.__annotate__, function.__annotations__ is first]
        # An annotate function that gives no dict fails the read, every time.
        function.__annotate__ = lambda format: 5
        for _ in range(2):
            row.append(str(raises(TypeError, getattr, function, "__annotations__")))
        outcomes.append(row)
    assert outcomes[0] == outcomes[1] or sys.version_info >= (3, 15)
    assert outcomes[0][0] == {"y": 1}
    # The message is the one of 3.14 on every version (3.15 words it
    # differently: "__annotate__() must return a dict, not int").
    assert outcomes[0][-1] == "__annotate__ returned non-dict of type 'int'"
    assert outcomes[0][:-2] == outcomes[1][:-2]


@pytest.mark.skipif(not DEFERRED, reason="functions have __annotate__ from 3.14 on")
def test_each_assignment_releases_what_it_replaces(make):
    class Annotate:
        def __call__(self, format):
            return {}

    class Annotations(dict):
        pass

    function = make("o")
    function.tag = 1  # the function's dict exists from here on
    namespace = function.__dict__
    held = sys.getrefcount(namespace)
    replaced = Annotate()
    gone = weakref.ref(replaced)
    function.__annotate__ = replaced
    del replaced
    cached = Annotations()
    function.__annotations__ = cached
    cached_gone = weakref.ref(cached)
    del cached
    assert gone() is None  # the assignment of the annotations dropped it
    function.__annotate__ = Annotate()
    assert cached_gone() is None  # the assignment of a callable dropped them
    function.__annotate__ = None
    assert sys.getrefcount(namespace) == held
    assert function.__dict__ is namespace

    def assign():
        function.__annotate__ = Annotate()
        function.__annotations__ = Annotations()
        function.__annotate__ = None
        raises(TypeError, setattr, function, "__annotate__", 5)

    check_leaks(assign, function, namespace)

    def compute():
        function.__annotate__ = annotate
        return function.__annotations__

    annotate = Annotate()
    check_leaks(compute, function, namespace, annotate)
    failing = lambda format: 5  # noqa: E731
    function.__annotate__ = failing
    check_leaks(lambda: raises(TypeError, getattr, function, "__annotations__"), function, failing)
    # A function without a dict gets none for None; it needs one for a callable.
    bare = make("o")
    bare.__annotate__ = None
    assert bare.__dict__ == {}
    check_leaks(lambda: setattr(make("o"), "__annotate__", Annotate()), probe_type(make))


def probe_type(make):
    return type(make("o"))


# The module's functions beside the plain module's: their own annotate
# functions and what assignments do to them, in a child process (the
# assignments change the classes).
OWN_ANNOTATE_STEPS = """
import annotationlib, functools, json, sys
sys.path.insert(0, {tests!r})
from support.reference import load_reference
import quenalric.errors.types as native

def attempt(step):
    try:
        return repr(step())
    except Exception as exc:
        return f"{{type(exc).__name__}}: {{exc}}"

def steps(function):
    annotate = function.__annotate__
    rows = [callable(annotate), annotate.__name__]
    # Each call gives a new dict, never the cached annotations.
    rows += [annotate(1) == function.__annotations__, annotate(1) is not annotate(1),
             annotate(1) is not function.__annotations__]
    # Formats and values that are none, called directly (FORWARDREF and
    # STRING: see below) and through annotationlib.
    for format in [0, 1, 2, 5, 6, -1, True, 1.5, "x", None]:
        rows.append(attempt(lambda: annotate(format)))
    for format in annotationlib.Format:
        if format != annotationlib.Format.VALUE_WITH_FAKE_GLOBALS:
            rows.append(attempt(lambda: annotationlib.call_annotate_function(annotate, format)))
    # A wrapper's annotations are its own.
    wrapper = functools.wraps(function)(lambda *args: None)
    wrapper.__annotations__["added"] = "int"
    rows += [function.__annotations__, annotate(1)]
    # Assigning the annotations drops the annotate function for good.
    function.__annotations__ = None
    rows += [function.__annotate__, function.__annotations__]
    function.__annotations__ = {{"x": "int"}}
    rows += [function.__annotate__, annotate(1)]
    return rows

plain = load_reference()
print(json.dumps([[steps(m.QuenalricFailure.__dict__[name]) for name in ("__init__", "__reduce__")]
                  for m in (native, plain)]))
"""


@pytest.mark.skipif(not DEFERRED, reason="functions have __annotate__ from 3.14 on")
def test_the_module_functions_annotate_as_the_plain_ones(types_module):
    # Called directly with FORWARDREF or STRING, the plain function's
    # annotate function raises NotImplementedError and leaves the strings to
    # annotationlib, which runs its code again; the built-in gives them
    # itself. Through annotationlib both agree, as every row does.
    native, plain = run_snippet(OWN_ANNOTATE_STEPS.format(tests=str(Path(__file__).parent)))
    assert native == plain
    init = native[0]
    assert init[:5] == [True, "__annotate__", True, True, True]
    assert init[6] == repr({"errors": "list[QuenalricError]", "return": "None"})
    assert init[8] == "NotImplementedError: "  # format 5
    init = types_module.QuenalricFailure.__init__
    check_leaks(lambda: init.__annotate__(1), init, init.__annotations__)
    check_leaks(lambda: raises(NotImplementedError, init.__annotate__, 5), init)


@pytest.mark.parametrize("source", ["native", "plain"])
def test_wraps_carries_the_annotations_over(types_module, reference, source):
    # 3.14's functools.wraps copies __annotate__, no longer __annotations__.
    module = types_module if source == "native" else reference
    for method in (module.QuenalricFailure.__init__, module.QuenalricFailure.__reduce__):
        wrapper = functools.wraps(method)(lambda *args: None)
        assert wrapper.__annotations__ == method.__annotations__


class ReadsOnDeath:
    """Garbage in a cycle that reads `attribute` of `function` when collected,
    noting whether that happened inside the outer read (`reading[0]`)."""

    def __init__(self, function, attribute, reading, seen):
        self.function, self.attribute, self.reading, self.seen = function, attribute, reading, seen
        self.me = self

    def __del__(self):
        self.seen.append((self.reading[0], getattr(self.function, self.attribute)))


@pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="from 3.12 on an allocation only schedules the collector, which then runs from "
    "the eval loop: no finalizer can run inside the read",
)
def test_a_lazy_read_that_runs_the_collector_keeps_the_first_value(make):
    # Making the annotations dict can run the collector and with it a
    # finalizer that reads the same attribute: both reads must then give the
    # one dict that the field keeps. Whether the collector runs at that very
    # allocation depends on its counts, so the race is tried until hit.
    thresholds = gc.get_threshold()
    hits = 0
    try:
        for _ in range(100):
            gc.set_threshold(100_000)  # no collection before the read
            function = make("o")
            reading, seen = [False], []
            hold = [{} for _ in range(100)]  # empties the dict free list: new dicts are allocated
            gc.collect()
            ReadsOnDeath(function, "__annotations__", reading, seen)
            # The next allocation of a tracked object runs the collector.
            gc.set_threshold(gc.get_count()[0])
            reading[0] = True
            value = function.__annotations__
            reading[0] = False
            gc.set_threshold(*thresholds)
            del hold
            gc.collect()
            if seen[0][0]:
                hits += 1
                assert seen[0][1] is value
                assert function.__annotations__ is value
    finally:
        gc.set_threshold(*thresholds)
    assert hits > 0


def test_the_objects_that_the_leak_checks_count_stay_mortal(types_module, probe):
    # Immortality (3.12 on) pins a count, and a leak of the object no longer
    # shows in it: the module, its classes, their functions and code objects
    # and the function type must stay mortal on every version, or the leak
    # checks would pass blind.
    F = types_module.QuenalricFailure
    objects = {
        "module": types_module,
        "module dict": vars(types_module),
        "QuenalricError": types_module.QuenalricError,
        "QuenalricFailure": F,
        "__init__": F.__init__,
        "__reduce__": F.__reduce__,
        "__init__ code": F.__init__.__code__,
        "__reduce__ code": F.__reduce__.__code__,
        "function type": probe.function_type(),
        "a record": types_module.QuenalricError(None, "m"),
    }
    assert [name for name, o in objects.items() if is_immortal(o)] == []


# From 3.12 on None, True and False are immortal: their counts stay fixed
# whatever is done with them, so a check of their counts sees nothing there.
IMMORTAL_SINGLETONS = sys.version_info >= (3, 12)
immortal_singletons = pytest.mark.skipif(
    IMMORTAL_SINGLETONS, reason="None, True and False are immortal: their counts do not move"
)


@immortal_singletons
@pytest.mark.parametrize(
    "attribute", ["__closure__", "__code__", "__defaults__", "__kwdefaults__", "__doc__"]
)
def test_reads_that_give_none_keep_its_count(make, attribute):
    # The leak checks leave out None, which every path hands around.
    function = make("o")
    getattr(function, attribute)
    before = sys.getrefcount(None)
    for _ in range(1000):
        getattr(function, attribute)
    assert abs(sys.getrefcount(None) - before) < 100


@immortal_singletons
def test_is_coroutine_keeps_the_count_of_false(make):
    before = sys.getrefcount(False)
    functions = [make("o") for _ in range(200)]
    for function in functions:
        assert function._is_coroutine is False
        assert function._is_coroutine is False
    held = sys.getrefcount(False) - before  # each function caches one reference
    del functions
    assert 180 <= held <= 220
    assert abs(sys.getrefcount(False) - before) < 20


def test_is_coroutine(make):
    import asyncio.coroutines

    assert make("o")._is_coroutine is False
    function = make("o", flags=COROUTINE)
    marker = function._is_coroutine
    assert marker is asyncio.coroutines._is_coroutine
    assert function._is_coroutine is marker
    check_leaks(lambda: make("o", flags=COROUTINE)._is_coroutine, marker)


@pytest.mark.parametrize(
    "setup",
    [
        'sys.modules["asyncio.coroutines"] = None',
        'sys.modules["asyncio.coroutines"] = types.ModuleType("asyncio.coroutines")',
    ],
)
def test_is_coroutine_without_asyncio_marker(setup):
    result = run_snippet(f"""
        import json, sys, types
        import _ostrel_probe as probe
        {setup}
        function = probe.make_function("o", flags=8)
        values = [function._is_coroutine, function._is_coroutine]
        # The count of True: one cached reference per function while it lives.
        before = sys.getrefcount(True)
        functions = [probe.make_function("o", flags=8) for _ in range(200)]
        for f in functions:
            f._is_coroutine, f._is_coroutine
        held = sys.getrefcount(True) - before
        del functions
        print(json.dumps([values, held, sys.getrefcount(True) - before]))
    """)
    values, held, released = result
    assert values == [True, True]
    if not IMMORTAL_SINGLETONS:
        assert 180 <= held <= 220
        assert abs(released) < 20


def test_dict_and_arbitrary_attributes(make):
    function = make("o")
    function.tag = value = object()
    assert function.__dict__ == {"tag": value}
    assert function.func_dict is function.__dict__
    replacement = {"other": 1}
    function.__dict__ = replacement
    assert function.__dict__ is replacement
    assert function.other == 1
    assert not hasattr(function, "tag")
    raises(TypeError, setattr, function, "__dict__", 1)
    raises(TypeError, delattr, function, "__dict__")
    del function.other
    assert function.__dict__ == {}


def test_weak_references(make):
    function = make("o")
    called = []
    reference = weakref.ref(function, called.append)
    assert reference() is function
    del function
    assert reference() is None
    assert called == [reference]


def test_weak_reference_callbacks_run_before_the_fields_are_released(make):
    function = make("o")
    function.tag = Watched()
    tag = weakref.ref(function.tag)
    tag_alive_in_callback = []
    reference = weakref.ref(function, lambda _: tag_alive_in_callback.append(tag() is not None))
    del function
    assert reference() is None
    assert tag_alive_in_callback == [True]
    assert tag() is None


def test_a_dying_function_is_gone_from_the_collector_before_its_fields_go():
    # The field's finalizer scans the collector's objects: a function still
    # tracked there would be handed out again while it is being freed.
    result = run_snippet("""
        import gc, json
        import _ostrel_probe as probe

        class Inspector:
            def __init__(self, function_id, seen):
                self.function_id, self.seen = function_id, seen

            def __del__(self):
                self.seen.append(any(id(o) == self.function_id for o in gc.get_objects()))

        seen = []
        function = probe.make_function("o")
        function.inspector = Inspector(id(function), seen)
        del function
        print(json.dumps(seen))
    """)
    assert result == [False]


# --- garbage collection -----------------------------------------------------------


def make_cycle(make, probe, through):
    """A function that refers back to itself through one of its fields."""
    globals_ = {}
    function = make("method", globals=globals_)
    if through == "dict":
        function.me = function
    elif through == "module":
        function.__module__ = [function]
    elif through == "doc":
        function.__doc__ = [function]
    elif through == "globals":
        globals_["me"] = function
    elif through == "defining class":
        probe.fill_class_cells([function], type("Owner", (), {"m": function}))
    elif through == "defaults":
        quiet(lambda: setattr(function, "__defaults__", (function,)))
    elif through == "kwdefaults":
        quiet(lambda: setattr(function, "__kwdefaults__", {"me": function}))
    elif through == "annotations":
        function.__annotations__ = {"me": function}
    elif through in ("__name__", "__qualname__"):
        setattr(function, through, Referring("name", function))
    return function


class Referring(str):
    """A name that refers back to what it names."""

    def __new__(cls, text, target):
        name = super().__new__(cls, text)
        name.target = target
        return name


@pytest.mark.parametrize(
    "through",
    [
        "dict",
        "module",
        "doc",
        "globals",
        "defining class",
        "defaults",
        "kwdefaults",
        "annotations",
        "__name__",
        "__qualname__",
    ],
)
def test_cycles_are_collected(make, probe, through):
    function = make_cycle(make, probe, through)
    reference = weakref.ref(function)
    del function
    gc.collect()
    assert reference() is None
    check_leaks(lambda: make_cycle(make, probe, through), probe.function_type())


def test_traversal_visits_owned_fields_in_order(make, probe):
    module, doc, globals_ = object(), object(), {}
    function = make(
        "method",
        module=module,
        globals=globals_,
        code=compile("", "<x>", "exec"),
        qualname="Q.method",
    )
    name, qualname = fresh_str("named"), fresh_str("Q.named")
    function.__name__ = name
    function.__qualname__ = qualname
    function.__doc__ = doc
    function.tag = 1
    owner = type("Owner", (), {})
    probe.fill_class_cells([function], owner)
    defaults, kwdefaults, annotations = (1,), {}, {}
    quiet(lambda: setattr(function, "__defaults__", defaults))
    quiet(lambda: setattr(function, "__kwdefaults__", kwdefaults))
    function.__annotations__ = annotations
    assert function._is_coroutine is False
    expected = [
        type(function),
        probe,  # the module whose state the function runs with
        module,
        function.__dict__,
        name,
        qualname,
        doc,
        globals_,
        function.__code__,
        owner,
        defaults,
        kwdefaults,
        annotations,
        False,
    ]
    assert [id(o) for o in gc.get_referents(function)] == [id(o) for o in expected]


def test_clear(make, probe):
    module, globals_, owner = object(), {}, type("Owner", (), {})
    function = make("cell", module=module, globals=globals_, doc=True)
    probe.fill_class_cells([function], owner)
    assert function() is owner
    function.__doc__, function.tag = "doc", 1
    held = [module, globals_, owner]
    before = [sys.getrefcount(o) for o in held]
    probe.clear_function(function)
    assert [sys.getrefcount(o) for o in held] == [n - 1 for n in before]
    assert probe.defining_class(function) is None
    assert str(raises(RuntimeError, function)) == "super(): empty __class__ cell"
    for attribute in [
        "__name__",
        "__qualname__",
        "__doc__",
        "__module__",
        "__globals__",
        "__code__",
        "__closure__",
        "__defaults__",
        "__kwdefaults__",
        "__annotations__",
        "_is_coroutine",
        "__dict__",
    ]:
        getattr(function, attribute)
    assert function.__dict__ == {}
    repr(function)
    function.__reduce__()
    probe.clear_function(function)  # clearing an empty function is harmless

    def cleared():
        f = make("cell", module=module, globals=globals_)
        probe.fill_class_cells([f], owner)
        probe.clear_function(f)

    check_leaks(cleared, module, globals_, owner, probe.function_type())


def test_reads_of_lazy_fields_do_not_leak(make, probe):
    code = compile("", "<x>", "exec")

    def read_all():
        function = make("o", doc=True, code=code)
        for attribute in [
            "__doc__",
            "__name__",
            "__qualname__",
            "__dict__",
            "__globals__",
            "__closure__",
            "__code__",
            "__defaults__",
            "__kwdefaults__",
            "__annotations__",
            "_is_coroutine",
            "__module__",
        ]:
            getattr(function, attribute)
        repr(function)
        function.__reduce__()

    check_leaks(read_all, code, probe.function_type())


def test_failed_assignments_do_not_leak(make):
    function = make("o")
    value = object()

    def refused():
        for attribute, refused_value in [
            ("__name__", value),
            ("__qualname__", value),
            ("__defaults__", value),
            ("__kwdefaults__", value),
            ("__annotations__", value),
            ("__code__", value),
        ]:
            try:
                setattr(function, attribute, refused_value)
            except (TypeError, AttributeError):
                pass

    check_leaks(refused, function, value)


# A loop through the module's __init__ and a property alone, in a child
# process: every run of the body whose store of "errors" fails adds its
# traceback entry at line 29, so the entries count the runs.
RECURSION_LOOP = """
import json, sys, traceback
from quenalric.errors.types import QuenalricFailure as QF
QF.errors = property(None, QF.__init__)
sys.setrecursionlimit({limit})
def runs(call):
    try:
        call()
    except RecursionError as exc:
        return [str(exc), sum(1 for entry in traceback.extract_tb(exc.__traceback__)
                              if (entry.name, entry.lineno) == ({scope!r}, 29))]
    return "returned"
print(json.dumps([runs(lambda: QF.__init__(QF.__new__(QF), [])), runs(lambda: QF([]))]))
"""


@pytest.mark.skipif(
    sys.version_info < (3, 14),
    reason="up to 3.13 the interpreter's recursion guard of the calls ends the loop by itself",
)
@pytest.mark.parametrize("limit", [100, 1000])
def test_a_loop_through_the_functions_alone_ends_at_the_recursion_limit(limit):
    # The calls stand where the plain module has Python frames: as many run
    # as the limit allows Python frames, and the next one raises.
    direct, class_call = run_snippet(RECURSION_LOOP.format(limit=limit, scope=INIT_SCOPE))
    assert direct == ["maximum recursion depth exceeded", limit]
    assert class_call[0] == "maximum recursion depth exceeded"


@pytest.mark.skipif(sys.version_info < (3, 14), reason="as above")
def test_a_loop_through_the_class_call_ends_at_the_recursion_limit():
    _, class_call = run_snippet(RECURSION_LOOP.format(limit=100, scope=INIT_SCOPE))
    assert class_call == ["maximum recursion depth exceeded", 100]
