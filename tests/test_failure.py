"""QuenalricFailure: argument binding, the list test, the body's super call
and attribute store, the function's attributes, the class, copy and pickle."""

from __future__ import annotations

import copy
import functools
import gc
import inspect
import pickle
import sys
import textwrap
import traceback
import weakref

import pytest

from quenalric.errors.types import QuenalricFailure
from support.children import debug_hooks, run_snippet
from support.leaks import check_leaks
from support.paths import FALLBACK_SOURCE_FILE, SOURCE_FILE
from support.raising import raises
from support.reference import plain_class_source
from support.texts import FAILURE_MESSAGE, INIT_SCOPE

SUBCLASS_NOTE = (
    "Note that Ostrel is deliberately stricter than PEP-484 and rejects subclasses of builtin"
    " types. If you need to pass subclasses then set the 'annotation_typing' directive to False."
)


@pytest.fixture(scope="module")
def F(types_module):
    return types_module.QuenalricFailure


@pytest.fixture
def records(types_module):
    from quenalric.errors.codes import ErrorCode

    return [
        types_module.QuenalricError(ErrorCode.SYNTAX, "unexpected ')'", "a.q", 3, 7, "f(x))", 1),
        types_module.QuenalricError(ErrorCode.UNKNOWN_NAME, "unknown name 'y'", hint="define y"),
    ]


def module_entries(exc):
    """(line, name) of each traceback entry that points at the reference source."""
    return [
        (f.lineno, f.name)
        for f in traceback.extract_tb(exc.__traceback__)
        if f.filename == SOURCE_FILE
    ]


def last_tb(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def init_entry(exc, line, types_module):
    """The one traceback entry of the module, checked to be the initialiser's
    at `line`."""
    assert module_entries(exc) == [(line, INIT_SCOPE)]
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_filename != SOURCE_FILE:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    assert (tb.tb_lineno, code.co_name, code.co_firstlineno) == (line, INIT_SCOPE, line)
    assert tb.tb_frame.f_globals is vars(types_module)
    return tb


def assert_ends_in_init(exc, line, types_module):
    assert init_entry(exc, line, types_module) is last_tb(exc)


# --- argument binding ---------------------------------------------------------

SELF, ERRS = object(), object()  # stand for the instance and the list in the tables


def runtime(text):
    """An equal str that is not the interned constant."""
    name = "".join(list(text))
    assert name is not sys.intern(name)
    return name


class Name(str):
    """A str subclass that compares like str."""


class Caseless(str):
    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


class Never(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class Always(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class Broken(str):
    def __eq__(self, other):
        raise LookupError("no comparison")

    __hash__ = str.__hash__


def call(form, F, e, errs, args, kwargs):
    """Calls the initialiser in one of three forms and returns the instance:
    "class" F(...), "init" F.__init__(...) (self passed explicitly), "bound"
    e.__init__(...)."""
    fill = {id(SELF): e, id(ERRS): errs}
    args = [fill.get(id(a), a) for a in args]
    kwargs = {k: fill.get(id(v), v) for k, v in kwargs.items()}
    if form == "class":
        return F(*args, **kwargs)
    (F.__init__ if form == "init" else e.__init__)(*args, **kwargs)
    return e


def fresh_instance(F):
    e = F([0])
    e.args = ("before",)
    return e


BINDS = [
    ("class", (ERRS,), {}),
    ("class", (), {"errors": ERRS}),
    ("class", (), {runtime("errors"): ERRS}),
    ("class", (), {Name("errors"): ERRS}),
    ("class", (), {Caseless("ERRORS"): ERRS}),
    ("init", (SELF, ERRS), {}),
    ("init", (SELF,), {"errors": ERRS}),
    ("init", (), {"self": SELF, "errors": ERRS}),
    ("init", (), {"errors": ERRS, "self": SELF}),
    ("init", (), {runtime("self"): SELF, Name("errors"): ERRS}),
    ("bound", (ERRS,), {}),
    ("bound", (), {"errors": ERRS}),
    # The parameters not filled by position are tried first.
    ("bound", (), {Always("anything"): ERRS}),
]


@pytest.mark.parametrize("form, args, kwargs", BINDS)
def test_binding(types_module, F, form, args, kwargs):
    e = fresh_instance(F)
    errs = []
    made = call(form, F, e, errs, args, kwargs)
    assert type(made) is F
    assert made.errors is errs
    assert made.args == (FAILURE_MESSAGE,)
    # None: the base initialiser's result, released unread.
    check_leaks(lambda: call(form, F, e, errs, args, kwargs), e, errs, None)


def count(n):
    return f"__init__() takes exactly 2 positional arguments ({n} given)"


def multiple(name):
    return f"__init__() got multiple values for keyword argument '{name}'"


def unexpected(name):
    return f"__init__() got an unexpected keyword argument '{name}'"


BIND_FAILURES = [
    ("class", (), {}, TypeError, count(1)),
    ("class", (ERRS, ERRS), {}, TypeError, count(3)),
    ("class", (ERRS, ERRS), {"errors": ERRS}, TypeError, count(3)),
    ("init", (), {}, TypeError, count(0)),
    ("init", (), {"errors": ERRS}, TypeError, count(0)),
    ("init", (), {"self": SELF}, TypeError, count(1)),
    ("init", (), {Always("x"): SELF}, TypeError, count(1)),
    ("bound", (), {}, TypeError, count(1)),
    ("class", (ERRS,), {"errors": ERRS}, TypeError, multiple("errors")),
    ("class", (ERRS,), {runtime("errors"): ERRS}, TypeError, multiple("errors")),
    ("class", (ERRS,), {Name("errors"): ERRS}, TypeError, multiple("errors")),
    ("class", (ERRS,), {Always("x"): ERRS}, TypeError, multiple("x")),
    ("class", (), {"self": ERRS}, TypeError, multiple("self")),
    ("init", (SELF,), {"self": SELF}, TypeError, multiple("self")),
    ("bound", (), {"self": SELF}, TypeError, multiple("self")),
    ("class", (), {"error": ERRS}, TypeError, unexpected("error")),
    ("class", (ERRS,), {"extra": 1}, TypeError, unexpected("extra")),
    ("class", (), {"bogus": 1, "errors": ERRS}, TypeError, unexpected("bogus")),
    ("init", (), {"self": SELF, runtime("errs"): ERRS}, TypeError, unexpected("errs")),
    ("class", (), {Never("errors"): ERRS}, TypeError, unexpected("errors")),
]


@pytest.mark.parametrize("form, args, kwargs, exc_type, message", BIND_FAILURES)
def test_binding_failure(types_module, F, form, args, kwargs, exc_type, message):
    e = fresh_instance(F)
    before = e.errors
    errs = []
    exc = raises(exc_type, call, form, F, e, errs, args, kwargs)
    assert str(exc) == message
    assert_ends_in_init(exc, 27, types_module)
    assert e.errors is before
    assert e.args == ("before",)

    def fail():
        try:
            call(form, F, e, errs, args, kwargs)
        except exc_type:
            pass

    check_leaks(fail, e, errs, before)


def test_failing_keyword_comparison(types_module, F):
    exc = raises(LookupError, lambda: F(**{Broken("errors"): []}))
    # The comparison's own frame follows the initialiser's entry.
    assert init_entry(exc, 27, types_module).tb_next.tb_frame.f_code is Broken.__eq__.__code__

    def fail():
        try:
            F(**{Broken("errors"): []})
        except LookupError:
            pass

    check_leaks(fail)


@pytest.mark.parametrize(
    "values, kwnames, message",
    [
        (("self", "first", "second"), ("errors", "errors"), multiple("errors")),
        (("self", "self"), ("self", "self"), multiple("self")),
        (("self", "first", "second"), ("errors", 1), "__init__() keywords must be strings"),
    ],
)
def test_keyword_names_from_c(types_module, F, probe, values, kwnames, message):
    # Only C callers can repeat a name or pass a name that is no str.
    e = fresh_instance(F)
    first, second = [], []
    values = tuple({"self": e, "first": first, "second": second}[v] for v in values)
    exc = raises(TypeError, probe.vectorcall, F.__init__, values, kwnames)
    assert str(exc) == message
    assert_ends_in_init(exc, 27, types_module)
    assert e.args == ("before",)

    def fail():
        try:
            probe.vectorcall(F.__init__, values, kwnames)
        except TypeError:
            pass

    check_leaks(fail, e, first, second)


def test_failures_at_one_line_share_a_code_object(F):
    first, second = raises(TypeError, F), raises(TypeError, F, [], [])
    first_frame, second_frame = last_tb(first).tb_frame, last_tb(second).tb_frame
    assert first_frame is not second_frame
    assert first_frame.f_code is second_frame.f_code


# --- the list test ------------------------------------------------------------


class Records(list):
    """A list subclass, which pickle finds under this module's name."""


@pytest.mark.parametrize(
    "value, tail",
    [
        (None, "NoneType)"),
        ((), "tuple)"),
        ("abc", "str)"),
        (Records(), "Records). " + SUBCLASS_NOTE),
    ],
)
@pytest.mark.parametrize("keyword", [False, True])
def test_errors_must_be_exactly_a_list(F, value, tail, keyword):
    make = (lambda: F(errors=value)) if keyword else (lambda: F(value))
    exc = raises(TypeError, make)
    assert str(exc) == "Argument 'errors' has incorrect type (expected list, got " + tail
    assert module_entries(exc) == []

    def fail():
        try:
            make()
        except TypeError:
            pass

    check_leaks(fail, value)


# --- the instance -------------------------------------------------------------


def test_instance_keeps_the_very_list(F, records):
    errs = list(records)
    e = F(errs)
    assert e.errors is errs
    extra = object()
    errs.append(extra)
    assert e.errors[-1] is extra
    assert e.args == (FAILURE_MESSAGE,)
    assert str(e) == FAILURE_MESSAGE
    assert repr(e) == f"QuenalricFailure({FAILURE_MESSAGE!r})"
    assert vars(e) == {"errors": errs}
    assert isinstance(e, Exception)
    check_leaks(lambda: F(errs), errs, *records)


@pytest.mark.parametrize("errs", [[], [1, "two", None, object(), [3]]])
def test_contents_are_not_examined(F, errs):
    e = F(errs)
    assert e.errors is errs
    assert e.args == (FAILURE_MESSAGE,)


def test_reinitialising_replaces_errors_and_args(F):
    first, second = [1], [2]
    e = F(first)
    e.args = ("changed",)
    e.__init__(second)
    assert e.errors is second
    assert e.args == (FAILURE_MESSAGE,)
    raises(TypeError, e.__init__, None)
    assert e.errors is second


# The classes of the tests below live here rather than in the tests: every new
# class fills fresh entries of the interpreter's type attribute cache, which
# hold references to the names looked up, and would look like a leak.


class Plain:
    pass


class ListedFailure(QuenalricFailure):
    """Takes the records as separate arguments."""

    def __init__(self, first, *rest, label=None):
        super().__init__([first, *rest])
        self.label = label


class Recording(Exception):
    def __init__(self, *args):
        self.base_args = args
        super().__init__(*args)


class Refusing(Exception):
    def __init__(self, *args):
        raise ValueError("refused")


class RecordingFailure(QuenalricFailure, Recording):
    pass


class RefusedFailure(QuenalricFailure, Refusing):
    pass


class GuardedFailure(QuenalricFailure):
    def __setattr__(self, name, value):
        raise AttributeError(f"{name} is read-only")


def test_super_failure_reports_line_28(types_module, F):
    plain = Plain()
    exc = raises(TypeError, F.__init__, plain, [])
    # The interpreter words this error, each version its own way.
    assert str(exc) == str(raises(TypeError, super, F, plain))
    assert_ends_in_init(exc, 28, types_module)
    assert vars(plain) == {}

    def fail():
        try:
            F.__init__(plain, [])
        except TypeError:
            pass

    check_leaks(fail, plain)


def test_subclass_initialiser_calls_super(records):
    e = ListedFailure(*records, label="parse")
    assert e.errors == records
    assert e.args == (FAILURE_MESSAGE,)
    assert e.label == "parse"
    check_leaks(lambda: ListedFailure(*records), *records)


def test_base_initialiser_is_next_in_mro(F):
    errs = []
    e = RecordingFailure(errs)
    assert e.base_args == (FAILURE_MESSAGE,)
    assert e.errors is errs
    assert e.args == (FAILURE_MESSAGE,)

    refused = RefusedFailure.__new__(RefusedFailure)
    exc = raises(ValueError, F.__init__, refused, errs)
    entries = [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)]
    assert entries[-2:] == [
        (SOURCE_FILE, 28, INIT_SCOPE),
        (__file__, Refusing.__init__.__code__.co_firstlineno + 1, "__init__"),
    ]
    assert module_entries(exc) == [(28, INIT_SCOPE)]
    assert "errors" not in vars(refused)


class MixedFailure(QuenalricFailure, Recording, Plain):
    """After QuenalricFailure its MRO goes Recording, Exception, BaseException,
    Plain, object: not Recording's own MRO."""


def test_base_initialiser_found_past_a_mixin(F):
    assert MixedFailure.__mro__[2:] != Recording.__mro__
    errs = []
    # The dict behind the class's mappingproxy, and the function it holds.
    (recording_dict,) = gc.get_referents(vars(Recording))
    recording_init = recording_dict["__init__"]

    def make():
        e = MixedFailure(errs)
        assert e.base_args == (FAILURE_MESSAGE,)  # Recording.__init__ ran for this instance
        assert e.errors is errs
        assert e.args == (FAILURE_MESSAGE,)

    make()
    check_leaks(make, recording_dict, recording_init, errs, calls=500)


class ExceptionFirst(type):
    """Puts Exception in front of the class before it in the MRO of its classes."""

    def mro(cls):
        order = super().mro()
        at = order.index(Exception)
        order[at - 1 : at + 1] = [Exception, order[at - 1]]
        return order


class Behind(Recording):
    """Recording's __init__, one class further up."""


class OrderedFailure(QuenalricFailure, Behind):
    pass


class ReorderedFailure(QuenalricFailure, Behind, metaclass=ExceptionFirst):
    """After QuenalricFailure: Behind, Exception, Recording, BaseException,
    object -- the classes of Behind's own MRO, in another order."""


@functools.cache
def plain_twin(reference, cls):
    """`cls` with the plain module's QuenalricFailure in place of the native one."""
    return type(cls)(cls.__name__, (reference.QuenalricFailure, *cls.__bases__[1:]), {})


@pytest.mark.parametrize("cls", [OrderedFailure, ReorderedFailure])
def test_base_initialiser_is_the_one_super_finds(F, reference, cls):
    tail = cls.__mro__[2:]
    assert sorted(map(id, tail)) == sorted(map(id, Behind.__mro__))
    assert (tail == Behind.__mro__) == (cls is OrderedFailure)

    def outcome(e):
        return hasattr(e, "base_args"), e.args

    through_super = cls.__new__(cls)
    super(F, through_super).__init__(FAILURE_MESSAGE)
    native = cls([])
    # Recording.__init__ runs where it comes before Exception's, and always
    # from 3.14 on, where Exception has no __init__ of its own but inherits
    # BaseException's.
    runs_recording = cls is OrderedFailure or "__init__" not in vars(Exception)
    assert ("__init__" in vars(Exception)) == (sys.version_info < (3, 14))
    assert outcome(native) == (runs_recording, (FAILURE_MESSAGE,))
    assert outcome(native) == outcome(through_super) == outcome(plain_twin(reference, cls)([]))
    assert native.errors == []


class DecodeFailure(QuenalricFailure, UnicodeDecodeError):
    """UnicodeDecodeError's initialiser, next in the MRO, wants five arguments."""


@functools.cache
def plain_decode_failure(reference):
    return type("DecodeFailure", (reference.QuenalricFailure, UnicodeDecodeError), {})


def test_a_failing_c_base_initialiser_propagates(types_module, F, reference):
    expected = raises(Exception, plain_decode_failure(reference), [])
    exc = raises(Exception, DecodeFailure, [])
    assert (type(exc), str(exc)) == (type(expected), str(expected))
    assert_ends_in_init(exc, 28, types_module)
    fresh = DecodeFailure.__new__(DecodeFailure)
    assert str(raises(type(expected), F.__init__, fresh, [])) == str(expected)
    assert "errors" not in vars(fresh)

    def fail():
        try:
            DecodeFailure([])
        except type(expected):
            pass

    # More calls than any recursion limit: each failure leaves the depth as it was.
    check_leaks(fail, calls=2000)


class CallableInit:
    """An __init__ that is no descriptor: super hands it back as it is."""

    def __call__(self, *args):
        CallableInit.seen = args


class StaticInitBase(Exception):
    __init__ = staticmethod(lambda *args: setattr(StaticInitBase, "seen", args))


class CallableInitBase(Exception):
    __init__ = CallableInit()


class StaticInitFailure(QuenalricFailure, StaticInitBase):
    pass


class CallableInitFailure(QuenalricFailure, CallableInitBase):
    pass


@pytest.mark.parametrize(
    "cls, recorder",
    [
        (StaticInitFailure, StaticInitBase),
        (CallableInitFailure, CallableInit),
    ],
)
def test_base_initialiser_is_bound_as_super_binds_it(cls, recorder):
    # A static method gets no instance, nor does an __init__ that is no descriptor.
    errs = []
    e = cls(errs)
    assert recorder.seen == (FAILURE_MESSAGE,)
    assert e.errors is errs


class SlotInitBase(Exception):
    __init__ = dict.__init__  # another type's slot wrapper, next after QuenalricFailure


class SlotInitFailure(QuenalricFailure, SlotInitBase):
    pass


@functools.cache
def plain_slot_init_failure(reference):
    return type("SlotInitFailure", (reference.QuenalricFailure, SlotInitBase), {})


def test_another_types_slot_wrapper_fails_as_super_binds_it(reference):
    # Up to 3.11, super() binds what it finds, and the binding raises
    # ("descriptor '__init__' for 'dict' objects doesn't apply to ...").
    # 3.12's super().__init__(...), once the interpreter has specialised it,
    # calls the wrapper with self ("... requires a 'dict' object but
    # received ..."); its first runs still bind.
    for _ in range(10):
        expected = raises(TypeError, plain_slot_init_failure(reference), [])
    exc = raises(TypeError, SlotInitFailure, [])
    assert str(exc) == str(expected)
    assert "'dict'" in str(exc)
    assert "'SlotInitFailure'" in str(exc)
    assert module_entries(exc) == [(28, INIT_SCOPE)]
    check_leaks(lambda: raises(TypeError, SlotInitFailure, []), SlotInitBase.__init__)


def test_a_class_as_self_fails_as_super_does(F):
    with pytest.raises(TypeError) as expected:
        super(F, F).__init__(FAILURE_MESSAGE)
    exc = raises(TypeError, F.__init__, F, [])
    assert str(exc) == str(expected.value)
    assert module_entries(exc) == [(28, INIT_SCOPE)]


def test_a_super_replaced_before_import_is_called():
    result = run_snippet("""
        import builtins, dataclasses, json, sys
        import quenalric.errors.codes
        real = builtins.super
        calls = []
        class RecordingSuper(real):
            def __init__(self, *args):
                if args:
                    calls.append(args[0].__name__)
                else:
                    # The import machinery's own super(), without arguments:
                    # the class and the instance come from the calling frame.
                    caller = sys._getframe(1)
                    args = (caller.f_locals["__class__"],
                            caller.f_locals[caller.f_code.co_varnames[0]])
                real.__init__(self, *args)
        builtins.super = RecordingSuper
        from quenalric.errors.types import QuenalricFailure
        builtins.super = real
        errs = []
        e = QuenalricFailure(errs)
        print(json.dumps([calls, e.args, e.errors is errs]))
    """)
    assert result == [["QuenalricFailure"], [FAILURE_MESSAGE], True]


def test_store_failure_reports_line_29(F):
    errs = []
    exc = raises(AttributeError, GuardedFailure, errs)
    assert str(exc) == "errors is read-only"
    entries = [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)]
    assert entries[-2:] == [
        (SOURCE_FILE, 29, INIT_SCOPE),
        (__file__, GuardedFailure.__setattr__.__code__.co_firstlineno + 1, "__setattr__"),
    ]
    assert entries[-3][2] == "raises"  # the caller's frame comes first
    guarded = GuardedFailure.__new__(GuardedFailure)
    raises(AttributeError, F.__init__, guarded, errs)
    assert guarded.args == (FAILURE_MESSAGE,)  # already replaced when the store failed
    assert "errors" not in vars(guarded)

    def fail():
        try:
            GuardedFailure(errs)
        except AttributeError:
            pass

    check_leaks(fail, errs)


# --- the function and the class -----------------------------------------------


def test_init_function_attributes(types_module, F):
    init = F.__init__
    assert (init.__name__, init.__qualname__, init.__module__) == (
        "__init__",
        "QuenalricFailure.__init__",
        "quenalric.errors.types",
    )
    assert init.__doc__ is None
    assert (init.__closure__, init.__defaults__, init.__kwdefaults__) == (None, None, None)
    assert list(init.__annotations__.items()) == [
        ("errors", "list[QuenalricError]"),
        ("return", "None"),
    ]
    assert init.__globals__ is vars(types_module)
    code = init.__code__
    assert code is F.__init__.__code__
    assert (
        code.co_varnames,
        code.co_argcount,
        code.co_posonlyargcount,
        code.co_kwonlyargcount,
    ) == (("self", "errors"), 2, 0, 0)
    assert (code.co_name, code.co_filename, code.co_firstlineno) == ("__init__", SOURCE_FILE, 27)


# Each code object that the module makes: the two methods', and a traceback
# entry's placeholder.
CODE_OBJECTS = {
    "__init__": "code, args = QuenalricFailure.__init__.__code__, (None, [])",
    "__reduce__": "code, args = QuenalricFailure.__reduce__.__code__, (None,)",
    "traceback entry": """
        try:
            QuenalricFailure()
        except TypeError as exc:
            tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            code, args = tb.tb_frame.f_code, ()
    """,
}


def code_first_line(made):
    """The first line of the code object that CODE_OBJECTS[made] picks."""
    return {"__init__": 27, "__reduce__": 31, "traceback entry": 27}[made]


@pytest.mark.parametrize("made", CODE_OBJECTS)
def test_a_function_made_from_a_code_object_of_the_module_raises(made):
    # The functions run as native code: a function that Python code makes
    # from one of their code objects must raise when called, never run past
    # the end of the byte code. Their code objects carry the byte code, line
    # table and stack size of the interpreter's own empty code objects, so
    # the function fails exactly as one of an empty code object of the same
    # first line does: SystemError for 3.10's empty byte code, AssertionError
    # from 3.11 on, whatever byte code the version gives it.
    result = run_snippet(
        "import json, sys, textwrap, types, _testcapi\n"
        "from quenalric.errors.types import QuenalricFailure\n"
        + textwrap.dedent(CODE_OBJECTS[made])
        + textwrap.dedent("""
        def outcome(code, args):
            try:
                types.FunctionType(code, {})(*args)
            except BaseException as exc:
                tb = exc.__traceback__
                while tb.tb_next is not None:
                    tb = tb.tb_next
                return [type(exc).__name__, str(exc), tb.tb_lineno]
            return ["returned"]

        def traced(code, args):
            # The same under a trace function, whose events walk the line table.
            events = []
            def tracer(frame, event, arg):
                if frame.f_code is code:
                    events.append([event, frame.f_lineno])
                return tracer
            sys.settrace(tracer)
            try:
                return [outcome(code, args), events]
            finally:
                sys.settrace(None)

        def layout(code):
            positions = list(code.co_positions()) if sys.version_info >= (3, 11) else []
            return [code.co_code.hex(), code.co_stacksize, list(code.co_lines()), positions]

        empty = _testcapi.code_newempty(code.co_filename, code.co_name, code.co_firstlineno)
        print(json.dumps([[outcome(code, args) for _ in range(3)], layout(code),
                          outcome(empty, ()), layout(empty), traced(code, args),
                          traced(empty, ())]))
    """)
    )
    outcomes, layout, empty_outcome, empty_layout, traced, empty_traced = result
    assert outcomes == [empty_outcome] * 3
    assert layout == empty_layout
    assert traced == empty_traced
    assert traced[0] == empty_outcome
    assert traced[1][0] == ["call", code_first_line(made)]
    if sys.version_info < (3, 11):
        assert empty_outcome[:2] == ["SystemError", "unknown opcode"]
    else:
        assert empty_outcome[:2] == ["AssertionError", ""]


def test_init_signature(F):
    signature = inspect.signature(F.__init__)
    assert [(p.name, p.kind, p.default, p.annotation) for p in signature.parameters.values()] == [
        (
            "self",
            inspect.Parameter.POSITIONAL_OR_KEYWORD,
            inspect.Parameter.empty,
            inspect.Parameter.empty,
        ),
        (
            "errors",
            inspect.Parameter.POSITIONAL_OR_KEYWORD,
            inspect.Parameter.empty,
            "list[QuenalricError]",
        ),
    ]
    assert signature.return_annotation == "None"


def test_class_attributes(types_module, F, reference):
    assert (F.__name__, F.__qualname__, F.__module__) == (
        "QuenalricFailure",
        "QuenalricFailure",
        "quenalric.errors.types",
    )
    assert F.__doc__ == "Exception raised for one or more Quenalric errors."
    assert type(F) is type
    assert F.__bases__ == (Exception,)
    assert F.__mro__ == (F, Exception, BaseException, object)
    # The class dict holds what the plain module's does on this interpreter
    # (3.13 adds __firstlineno__ and __static_attributes__).
    assert list(vars(F)) == list(vars(reference.QuenalricFailure))
    # What dir() lists, inherited names included, of the class and an instance.
    assert dir(F) == dir(reference.QuenalricFailure)
    assert dir(F([])) == dir(reference.QuenalricFailure([]))
    if sys.version_info >= (3, 13):
        assert (F.__firstlineno__, F.__static_attributes__) == (24, ("errors",))
    assert "__orig_bases__" not in vars(F)
    reduce = vars(F)["__reduce__"]
    assert type(reduce) is type(vars(F)["__init__"])
    assert reduce.__qualname__ == "QuenalricFailure.__reduce__"
    assert reduce.__annotations__ == {"return": "tuple[object, ...]"}
    assert vars(types_module)["QuenalricFailure"] is F


def test_defining_class_is_fixed_at_class_creation(F, probe):
    assert probe.defining_class(F.__init__) is F
    # Neither the module global nor builtins.super is looked up per call.
    result = run_snippet("""
        import builtins, json
        import _ostrel_probe as probe
        import quenalric.errors.types as types
        F = types.QuenalricFailure
        types.QuenalricFailure = type("Other", (Exception,), {})
        real_super, builtins.super = builtins.super, None
        try:
            e = F([1])
        finally:
            builtins.super = real_super
        print(json.dumps([probe.defining_class(F.__init__) is F, e.args, e.errors]))
    """)
    assert result == [True, [FAILURE_MESSAGE], [1]]


# --- copy and pickle ----------------------------------------------------------


class SubFailure(QuenalricFailure):
    """Found by pickle under this module's name."""


class Staged(QuenalricFailure):
    """A subclass whose own initialiser takes other arguments."""

    def __init__(self, stage, errors):
        super().__init__(errors)
        self.stage = stage


class Opaque(QuenalricFailure):
    """Its instance dict cannot be read."""

    @property
    def __dict__(self):
        raise RuntimeError("no state here")


class Assembled(QuenalricFailure):
    """Its own __new__ takes other arguments than the message, and counts its calls."""

    made = 0

    def __new__(cls, stage, errors):
        Assembled.made += 1
        return super().__new__(cls, stage, errors)

    def __init__(self, stage, errors):
        super().__init__(errors)
        self.stage = stage


ASKED: list[str] = []  # the names that Asking's instances are asked for


class Asking(QuenalricFailure):
    """Records the names its instances' attributes are asked for by."""

    def __getattribute__(self, name):
        ASKED.append(name)
        return super().__getattribute__(name)


def pickle_round_trip(e):
    return pickle.loads(pickle.dumps(e))


# What failure.errors may hold once code has replaced the list, as (label, make).
ERRORS_VALUES = [
    ("the list", lambda records: records),
    ("a tuple", tuple),
    ("None", lambda records: None),
    ("a list subclass", Records),
]


@pytest.mark.parametrize("round_trip", [copy.copy, copy.deepcopy, pickle_round_trip])
@pytest.mark.parametrize("cls", [QuenalricFailure, SubFailure, Staged])
@pytest.mark.parametrize("label, make_errors", ERRORS_VALUES, ids=[v[0] for v in ERRORS_VALUES])
def test_round_trips(records, round_trip, cls, label, make_errors):
    e = Staged("parse", records) if cls is Staged else cls(records)
    e.errors = errors = make_errors(records)
    e.note = "kept"
    clone = round_trip(e)
    assert type(clone) is cls
    assert clone is not e
    assert type(clone.errors) is type(errors)
    assert clone.errors == errors
    assert (clone.errors is errors) == (round_trip is copy.copy or errors is None)
    assert clone.args == (FAILURE_MESSAGE,)
    assert str(clone) == FAILURE_MESSAGE
    assert vars(clone) == vars(e)


@pytest.mark.parametrize("round_trip", [copy.copy, pickle_round_trip])
def test_round_trips_do_not_leak(F, records, round_trip):
    e = Staged("parse", records)
    # More rounds: the copy and pickle machinery's own caches make noise.
    check_leaks(lambda: round_trip(e), e, records, *records, rounds=12)


@pytest.mark.parametrize("round_trip", [copy.copy, copy.deepcopy, pickle_round_trip])
def test_round_trips_do_not_call_a_subclass_new(records, round_trip):
    e = Assembled("parse", records)
    made = Assembled.made
    clone = round_trip(e)
    assert Assembled.made == made
    assert type(clone) is Assembled
    assert clone.args == (FAILURE_MESSAGE,)
    assert vars(clone) == vars(e) == {"errors": records, "stage": "parse"}


def test_reduce_reads_the_instance_dict_by_its_interned_name(F):
    e = Asking([])
    e.note = "kept"
    ASKED.clear()
    reduced = F.__reduce__(e)
    asked = list(ASKED)
    ASKED.clear()
    assert asked == ["__dict__"]
    assert asked[0] is sys.intern("__dict__")
    assert reduced[2] is object.__getattribute__(e, "__dict__")


def test_reduce_makes_the_instance_without_init(F):
    e = F([])
    e.note = "kept"
    reduced = e.__reduce__()
    assert reduced == (Exception.__new__, (F, FAILURE_MESSAGE), {"errors": [], "note": "kept"})
    assert reduced[0] is Exception.__new__
    assert reduced[2] is vars(e)


def test_pickles_of_the_earlier_reduction_still_load(types_module):
    # Made by a build whose reduction re-ran __init__ with the list:
    # (QuenalricFailure, (errors,), state).
    earlier = (
        b"\x80\x05\x95\xf7\x00\x00\x00\x00\x00\x00\x00\x8c\x16quenalric.errors.types"
        b"\x94\x8c\x10QuenalricFailure\x94\x93\x94]\x94h\x00\x8c\x0eQuenalricError\x94\x93"
        b"\x94)\x81\x94}\x94(\x8c\x04code\x94\x8c\x16quenalric.errors.codes\x94\x8c\tErrorCode"
        b"\x94\x93\x94\x8c\x04E001\x94\x85\x94R\x94\x8c\x07message\x94\x8c\x03bad\x94\x8c"
        b"\tfile_path\x94N\x8c\x04line\x94K\x03\x8c\x06column\x94N\x8c\tline_text\x94N"
        b"\x8c\x04span\x94N\x8c\x04hint\x94Nuba\x85\x94R\x94}\x94(\x8c\x06errors\x94h\x03"
        b"\x8c\x04note\x94\x8c\x04kept\x94ub."
    )
    from quenalric.errors.codes import ErrorCode

    e = pickle.loads(earlier)
    assert type(e) is types_module.QuenalricFailure
    assert e.args == (FAILURE_MESSAGE,)
    assert e.errors == [types_module.QuenalricError(ErrorCode.SYNTAX, "bad", line=3)]
    assert e.note == "kept"


def test_reduce_failure_reports_line_32(records):
    e = Opaque(records)
    exc = raises(RuntimeError, copy.copy, e)
    assert str(exc) == "no state here"
    assert module_entries(exc) == [(32, "quenalric.errors.types.QuenalricFailure.__reduce__")]

    def fail():
        try:
            copy.copy(e)
        except RuntimeError:
            pass

    check_leaks(fail, e, records)


def method_lines(cls):
    """The lines of help(cls) that show the signatures of its own methods."""
    import pydoc

    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    return [
        line
        for line in text.splitlines()
        if line.lstrip(" |").startswith(("__init__(", "__reduce__("))
    ]


def test_reduce_signature(F, reference):
    reduce = F.__reduce__
    assert str(inspect.signature(reduce)) == "(self) -> 'tuple[object, ...]'"
    code = reduce.__code__
    assert (code.co_varnames, code.co_argcount, code.co_name, code.co_filename) == (
        ("self",),
        1,
        "__reduce__",
        SOURCE_FILE,
    )
    assert code.co_firstlineno == 31
    # help() shows the string annotations as the plain module's: quoted up
    # to 3.13, as written from 3.14 on.
    lines = method_lines(F)
    assert lines == method_lines(reference.QuenalricFailure)
    quote = "'" if sys.version_info < (3, 14) else ""
    assert [line.lstrip(" |") for line in lines] == [
        f"__init__(self, errors: {quote}list[QuenalricError]{quote}) -> {quote}None{quote}",
        f"__reduce__(self) -> {quote}tuple[object, ...]{quote}",
    ]


def test_round_trip_through_a_process_pool():
    result = run_snippet(
        """
        import concurrent.futures, json, multiprocessing
        from quenalric.errors.codes import ErrorCode
        from quenalric.errors.types import QuenalricError, QuenalricFailure

        record = QuenalricError(ErrorCode.SYNTAX, "unexpected ')'", "a.q", 3, 7)
        expected = [record]
        # The worker gets the class and the record by pickle and raises there.
        names = {"QuenalricFailure": QuenalricFailure, "record": record}
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
            try:
                pool.submit(exec, "raise QuenalricFailure([record])", names).result()
            except QuenalricFailure as exc:
                print(json.dumps([type(exc).__name__, exc.args, exc.errors == expected,
                                  f"QuenalricFailure: {FAILURE_MESSAGE}" in str(exc.__cause__)]))
    """,
        prelude=f"FAILURE_MESSAGE = {FAILURE_MESSAGE!r}",
    )
    assert result == ["QuenalricFailure", [FAILURE_MESSAGE], True, True]


def test_calls_of_the_class_follow_its_init():
    # The class hands its calls to the native __init__ directly only while
    # that is what a lookup of __init__ finds; replaced or deleted, the
    # interpreter's own call of __init__ takes over.
    result = run_snippet("""
        import json
        from quenalric.errors.types import QuenalricFailure as F
        native = vars(F)["__init__"]
        seen = []
        F.__init__ = lambda self, *args, **kwargs: seen.append([list(args), kwargs])
        replaced = F(1, errors=2)
        F.__init__ = native
        restored, keyword = F([3]), F(errors=[4])
        del F.__init__
        deleted = F([5])
        print(json.dumps([seen, replaced.args, hasattr(replaced, "errors"), restored.args,
                          restored.errors, keyword.errors, deleted.args,
                          hasattr(deleted, "errors")]))
    """)
    assert result == [
        [[[1], {"errors": 2}]],
        [1],
        False,
        [FAILURE_MESSAGE],
        [3],
        [4],
        [[5]],
        False,
    ]


def test_an_init_found_on_the_class_is_called_as_the_interpreter_calls_it(F):
    # __init__ results other than None are refused with the interpreter's words.
    class Odd(Exception):
        def __init__(self, *args):
            return 1  # noqa: PLE0101

    expected = str(raises(TypeError, Odd))
    result = run_snippet("""
        import json
        from quenalric.errors.types import QuenalricFailure as F
        F.__init__ = lambda self, *args: 1
        try:
            F([])
        except TypeError as exc:
            print(json.dumps(str(exc)))
    """)
    assert result == expected


# A class made in C from a type spec inherits the class's own tp_init; one
# made in Python, or any class once __init__ is assigned on it, gets the
# interpreter's generic one. The initialisers that such a class can find:


def init_returning_one(self, *args, **kwargs):
    return 1


def init_recording(self, *args, **kwargs):
    self.init_call = (args, kwargs)


FOUND_INITS = {
    "none": lambda probe: None,  # the native __init__
    "a function returning 1": lambda probe: init_returning_one,
    "a function": lambda probe: init_recording,
    "another native function": lambda probe: probe.make_function("fastcall"),
    "no descriptor": lambda probe: vars(CallableInitBase)["__init__"],
}


@functools.cache
def classes_with_init(probe, label):
    """The __init__, a subclass of QuenalricFailure made in C with it in its
    dict, and a Python subclass of the same."""
    init = FOUND_INITS[label](probe)
    ns = {} if init is None else {"__init__": init}
    made_in_c = probe.spec_subclass(QuenalricFailure, init)
    return init, made_in_c, type("Equivalent", (QuenalricFailure,), ns)


def init_outcome(cls, args, kwargs):
    CallableInit.seen = None
    try:
        e = cls(*args, **kwargs)
    except TypeError as exc:
        return [TypeError, str(exc)]
    return [e.args, vars(e), CallableInit.seen]


ERRS_LIST: list[object] = []  # the list passed to the classes below
FOUND_INIT_OUTCOMES = {
    "none": [(FAILURE_MESSAGE,), {"errors": ERRS_LIST}, None],
    "a function returning 1": [TypeError, "__init__() should return None, not 'int'"],
    "a function": [(ERRS_LIST,), {"init_call": ((ERRS_LIST,), {})}, None],
    "another native function": [TypeError, "__init__() should return None, not 'tuple'"],
    "no descriptor": [(ERRS_LIST,), {}, (ERRS_LIST,)],
}


@pytest.mark.parametrize("label", FOUND_INITS)
def test_a_class_made_in_c_calls_the_init_it_finds_as_the_interpreter_does(probe, F, label):
    init, made_in_c, equivalent = classes_with_init(probe, label)
    assert vars(made_in_c).get("__init__") is init
    if label == "another native function":
        assert type(init) is type(vars(F)["__init__"])  # the same type, another entry
    assert probe.same_init_slot(made_in_c, F)
    assert not probe.same_init_slot(equivalent, F)
    calls = [((ERRS_LIST,), {}), ((), {"errors": ERRS_LIST})]
    assert init_outcome(made_in_c, *calls[0]) == FOUND_INIT_OUTCOMES[label]
    for args, kwargs in calls:
        assert init_outcome(made_in_c, args, kwargs) == init_outcome(equivalent, args, kwargs)

    def make():
        for args, kwargs in calls:
            try:
                made_in_c(*args, **kwargs)
            except TypeError:
                pass

    check_leaks(make, made_in_c, ERRS_LIST, *([] if init is None else [init]))


# --- the class call's direct steps ----------------------------------------------
#
# A call of the class itself, unchanged, with a list, is made in one step by
# the class's vectorcall entry; anything else goes through type.__call__, as
# a class without one. Whatever the path, the outcome must be the one that
# type.__call__(cls, ...) gives, which never takes the direct steps.

FAST_PATH_PRELUDE = f"""
import json, pickle, sys, traceback
from quenalric.errors.types import QuenalricFailure as F

l = []

class ListSub(list):
    pass

class StrSub(str):
    pass

def shown(value):
    return "l" if value is l else repr(value)

def outcome(cls, via_type_call, call):
    c = (lambda *a, **k: type.__call__(cls, *a, **k)) if via_type_call else cls
    try:
        e = eval(call, {{"c": c, "l": l, "ListSub": ListSub, "StrSub": StrSub}})
    except Exception as exc:
        entries = [(f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
                   if f.filename in {(SOURCE_FILE, FALLBACK_SOURCE_FILE)!r}]
        return [type(exc).__name__, str(exc), entries]
    return [type(e).__name__, [shown(a) for a in e.args],
            {{k: shown(v) for k, v in sorted(vars(e).items())}}]

CALLS = ["c(l)", "c(errors=l)", "c()", "c(l, l)", "c(l, errors=l)", "c(bogus=l)",
         "c(errors=l, bogus=1)", "c(None)", "c(errors=None)", "c(ListSub())", "c([l])",
         "c(**{{'errors': l}})", "c(**{{StrSub('errors'): l}})", "c(*[l])", "c(l, *[])"]

# Calls before the change, which the change must undo.
F(l), F(errors=l)

# Empties the type attribute cache; on 3.10 it also starts the classes'
# version tags again from the first, so that a changed class can get back
# the tag that it had before the change.
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache

class Other:
    args = ()

def compare(cls):
    # Twice: the second round finds what the first left cached.
    rows = [[call, outcome(cls, False, call), outcome(cls, True, call)]
            for _ in range(2) for call in CALLS]
    print(json.dumps(rows))
"""

# (id, what the snippet does to the class after import, the class to call,
# what calling it with l gives then: its args and its dict, as reprs)
CLASS_CHANGES = [
    ("unchanged", "", "F", [repr(FAILURE_MESSAGE)], {"errors": "l"}),
    ("an unrelated class attribute", "F.other = 1", "F", [repr(FAILURE_MESSAGE)], {"errors": "l"}),
    (
        "__init__ replaced",
        "F.__init__ = lambda self, *a, **k: setattr(self, 'seen', [len(a), sorted(k)])",
        "F",
        ["l"],
        {"seen": "[1, []]"},
    ),
    (
        "__init__ assigned its own value",
        "F.__init__ = vars(F)['__init__']",
        "F",
        [repr(FAILURE_MESSAGE)],
        {"errors": "l"},
    ),
    (
        "__new__ replaced",
        """
        def new(cls, *args, **kwargs):
            made = Exception.__new__(cls, "made")
            made.new_saw = len(args)
            return made
        F.__new__ = new
        """,
        "F",
        [repr(FAILURE_MESSAGE)],
        {"errors": "l", "new_saw": "1"},
    ),
    (
        "__setattr__ on the class",
        "F.__setattr__ = lambda self, n, v: object.__setattr__(self, n, ('set', v))",
        "F",
        [repr(FAILURE_MESSAGE)],
        {"errors": "('set', [])"},
    ),
    (
        "errors as a data descriptor",
        "F.errors = property(lambda self: 0, lambda self, v: setattr(self, 'kept', v))",
        "F",
        [repr(FAILURE_MESSAGE)],
        {"kept": "l"},
    ),
    (
        "errors as a plain class attribute",
        "F.errors = None",
        "F",
        [repr(FAILURE_MESSAGE)],
        {"errors": "l"},
    ),
    (
        "another base",
        """
        class Base(Exception):
            __slots__ = ()
            def __init__(self, message):
                self.base_saw = message
        F.__bases__ = (Base,)
        """,
        "F",
        ["l"],
        {"base_saw": repr(FAILURE_MESSAGE), "errors": "l"},
    ),
    # The same lookups after the same clearing, before and after the change,
    # give the class the same tag again on 3.10.
    (
        "__init__ replaced, the tag cleared and given again",
        """
        clear_type_cache(); a = F(l)
        F.__init__ = lambda self, *a, **k: setattr(self, 'seen', [len(a), sorted(k)])
        clear_type_cache(); a.errors; a.errors
        """,
        "F",
        ["l"],
        {"seen": "[1, []]"},
    ),
    (
        "__setattr__ on the class, the tag cleared and given again",
        """
        clear_type_cache(); a = F(l)
        F.__setattr__ = lambda self, n, v: object.__setattr__(self, n, ('set', v))
        clear_type_cache(); a.errors; a.errors
        """,
        "F",
        [repr(FAILURE_MESSAGE)],
        {"errors": "('set', [])"},
    ),
    (
        "__new__ returning another object, the tag cleared and given again",
        """
        other = Other()
        clear_type_cache(); a = F(l)
        F.__new__ = lambda cls, *args, **kwargs: other
        clear_type_cache(); a.errors; a.errors
        """,
        "F",
        [],
        {},
    ),
    (
        "a subclass",
        "class S(F): pass",
        "S",
        [repr(FAILURE_MESSAGE)],
        {"errors": "l"},
    ),
    (
        "a subclass with __setattr__",
        """
        class S(F):
            def __setattr__(self, name, value):
                super().__setattr__(name, ("sub", value))
        """,
        "S",
        [repr(FAILURE_MESSAGE)],
        {"errors": "('sub', [])"},
    ),
    (
        "a subclass with __init__",
        """
        class S(F):
            def __init__(self, errors, extra=0):
                super().__init__(errors)
                self.extra = extra
        """,
        "S",
        [repr(FAILURE_MESSAGE)],
        {"errors": "l", "extra": "0"},
    ),
]


@pytest.mark.parametrize(
    "change, cls, args, attributes",
    [row[1:] for row in CLASS_CHANGES],
    ids=[row[0] for row in CLASS_CHANGES],
)
def test_class_calls_match_type_call(change, cls, args, attributes):
    rows = run_snippet(f"{textwrap.dedent(change)}\ncompare({cls})", prelude=FAST_PATH_PRELUDE)
    for call, direct, through_type_call in rows:
        assert direct == through_type_call, call
    first = {call: direct for call, direct, _ in rows}
    # A __new__ that returns an Other makes the call return it.
    made = "Other" if "Other()" in change else {"F": "QuenalricFailure"}.get(cls, cls)
    assert first["c(l)"] == [made, args, attributes]


# What a child takes as F: the module's class, or the plain module's, run
# from the reference source as a module of the same name.
NATIVE_CLASS = "from quenalric.errors.types import QuenalricFailure as F"
PLAIN_CLASS = plain_class_source("F")

# A __new__ that returns a class makes the call return that class, with
# nothing stored on it. A store of "errors" there would write into the
# class's dict behind the type attribute cache, whose entry would then hand
# out the value that the store replaced and freed; the allocator's debug
# hooks make that read fail. No reference to the value is kept, so that
# the store would free it.
NEW_RETURNS_A_CLASS = """
import json, sys
{load}
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
l = []
class Target:
    pass
Target.errors = ["kept"]
clear_type_cache(); a = F(l)
F.__new__ = lambda cls, *args, **kwargs: Target
clear_type_cache(); a.errors; a.errors
seen = [Target.errors[0]]
made = [F(l) is Target, F(errors=l) is Target]
print(json.dumps([made, seen, Target.errors, "errors" in vars(a)]))
"""


@pytest.mark.parametrize("load", [NATIVE_CLASS, PLAIN_CLASS], ids=["native", "plain"])
def test_a_new_that_returns_a_class_gets_nothing_stored(load):
    code = NEW_RETURNS_A_CLASS.format(load=load)
    result = run_snippet(code, env=debug_hooks("pymalloc"))
    assert result == [[True, True], ["kept"], ["kept"], True]


# Up to 3.11 the allocation of the instance can run a collection, and with
# it code that changes the class; the class call then goes on with the
# class as it is after the allocation, as type.__call__ reads the class's
# __init__ after __new__. The collection comes at the call's first
# allocation of a tracked object (the instance's, as the message tuple is
# taken from the free list), and sets the line of the frame that it ran in.
COLLECTED_CHANGE = """
import gc, json, sys, weakref
{load}
l = []
F(l), F(errors=l)
changes = {{
    "__init__": lambda self, *args, **kwargs: setattr(self, "seen", [len(args), sorted(kwargs)]),
    "__setattr__": lambda self, name, value: object.__setattr__(self, name, ("set", value)),
}}
changed = []
def change():
    if not changed:
        changed.append(sys._getframe(2).f_lineno)
        setattr(F, {change!r}, changes[{change!r}])
class Cycle:
    pass
gc.disable()  # no collection before the call, whatever the threshold
gc.collect()
{hook}
call_line = sys._getframe().f_lineno + 4
gc.set_threshold(1)
gc.enable()
try:
    e = {call}
finally:
    gc.set_threshold(700)
print(json.dumps([type(e).__name__, [repr(a) for a in e.args],
                  sorted((k, repr(v)) for k, v in vars(e).items()), changed == [call_line]]))
"""

COLLECTION_HOOKS = {
    "a finaliser": """
        class Cycle:
            def __del__(self):
                change()
        c = Cycle(); c.me = c; del c
    """,
    "a weakref callback": """
        c = Cycle(); c.me = c
        ref = weakref.ref(c, lambda ref: change()); del c
    """,
    "a gc.callbacks hook": "gc.callbacks.append(lambda phase, info: change())",
}


@pytest.mark.parametrize(
    "hook, call, change",
    [(hook, "F(l)", "__init__") for hook in COLLECTION_HOOKS]
    + [
        ("a finaliser", "F(errors=l)", "__init__"),
        pytest.param(
            "a gc.callbacks hook",
            "F(l)",
            "__setattr__",
            # From 3.12 on the collection waits for the eval loop's next
            # check, which the plain __init__ passes before its store.
            marks=pytest.mark.skipif(
                sys.version_info >= (3, 12), reason="collections wait for the eval loop"
            ),
        ),
    ],
)
def test_a_change_of_the_class_during_the_allocation(hook, call, change):
    outcomes = [
        run_snippet(
            COLLECTED_CHANGE.format(
                load=load, hook=textwrap.dedent(COLLECTION_HOOKS[hook]), call=call, change=change
            )
        )
        for load in (NATIVE_CLASS, PLAIN_CLASS)
    ]
    assert outcomes[0][:3] == outcomes[1][:3]
    if sys.version_info < (3, 12):
        # The collection ran inside the call, and the call saw its change.
        assert [outcome[3] for outcome in outcomes] == [True, True]
        assert outcomes[0][2] != [["errors", "[]"]]


# Each allocation of a one-step call made to fail in turn: the message
# tuple's is line 28's, the instance dict's that the store of "errors"
# makes is line 29's (each once the free lists that would hand them out are
# empty, as a run of calls can leave them), and the instance's own is no
# line's, as __new__ is outside __init__.
FAILED_ALLOCATIONS = f"""
import _testcapi, json, traceback
from quenalric.errors.types import QuenalricFailure as F
l = []
calls = {{"F(l)": lambda: F(l), "F(errors=l)": lambda: F(errors=l)}}
for call in calls.values():
    call(), call()
outcomes = {{}}
for name, call in calls.items():
    seen = outcomes[name] = []
    for n in range(40):
        # More than the free lists of one-item tuples and of dicts hold.
        drained = [(i,) for i in range(3000)], [{{None: i}} for i in range(300)]
        limits = (n, n + 1)
        _testcapi.set_nomemory(*limits)
        try:
            call()
        except MemoryError as exc:
            lines = [f.lineno for f in traceback.extract_tb(exc.__traceback__)
                     if f.filename in {(SOURCE_FILE, FALLBACK_SOURCE_FILE)!r}]
            if lines not in seen:
                seen.append(lines)
        finally:
            _testcapi.remove_mem_hooks()
        del drained
print(json.dumps([outcomes, vars(F(l)) == {{"errors": l}}]))
"""


def test_failed_allocations_of_a_one_step_call_report_their_lines():
    outcomes, healthy = run_snippet(FAILED_ALLOCATIONS)
    assert healthy
    for call, seen in outcomes.items():
        assert sorted(seen) == [[], [28], [29]], call


def test_an_instance_made_in_one_step_is_a_whole_instance(F, records):
    direct, through_type_call = F(records), type.__call__(F, records)
    state = ("args", "__traceback__", "__cause__", "__context__", "__suppress_context__")
    fresh = [(FAILURE_MESSAGE,), None, None, None, False]
    assert [getattr(direct, name) for name in state] == fresh
    assert [getattr(through_type_call, name) for name in state] == fresh
    assert vars(direct) == vars(through_type_call) == {"errors": records}
    assert direct.args is not F(records).args  # each instance its own, as before
    assert not hasattr(direct, "__notes__")
    assert weakref.ref(direct)() is direct
    assert gc.is_tracked(direct)
    direct.__class__ = SubFailure
    assert type(direct) is SubFailure
    assert direct.errors is records
    copied = pickle.loads(pickle.dumps(F(errors=records)))
    assert (type(copied), copied.args, copied.errors) == (F, (FAILURE_MESSAGE,), records)


def test_class_calls_do_not_leak(F):
    errs: list[object] = []
    refused = [(), (None,), (errs, errs)]

    def make():
        F(errs)
        F(errors=errs)
        for args in refused:
            try:
                F(*args)
            except TypeError:
                pass
        try:
            F(errors=errs, bogus=1)
        except TypeError:
            pass

    check_leaks(make, F, errs)
