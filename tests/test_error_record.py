"""The record class QuenalricError: what the frozen dataclass looks like to
Python code, and the failures of its class statement at import."""

from __future__ import annotations

import dataclasses
import types

import pytest

from support.children import DESCRIBE_IMPORT, run_snippet
from support.leaks import check_leaks
from support.paths import FALLBACK_SOURCE_FILE, SOURCE_FILE
from support.raising import raises
from support.texts import MODULE_SCOPE, RECORD_ANNOTATIONS

FIELDS = ["code", "message", "file_path", "line", "column", "line_text", "span", "hint"]


@pytest.fixture(scope="module")
def record(types_module):
    return types_module.QuenalricError


@pytest.fixture(scope="module")
def plain_record(reference):
    """The reference source's QuenalricError, run as plain Python here."""
    return reference.QuenalricError


@pytest.fixture(scope="module")
def code():
    from quenalric.errors.codes import ErrorCode

    return ErrorCode.SYNTAX


def values_of(instance):
    return [getattr(instance, name) for name in FIELDS]


# --- the class ----------------------------------------------------------------------


def test_class_attributes(record):
    assert record.__name__ == "QuenalricError"
    assert record.__qualname__ == "QuenalricError"
    assert record.__module__ == "quenalric.errors.types"
    assert record.__doc__ == "A structured error with optional source context."
    assert type(record) is type
    assert record.__bases__ == (object,)
    assert record.__mro__ == (record, object)
    assert "__orig_bases__" not in vars(record)


def test_annotations_are_the_strings_as_written(record):
    annotations = record.__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == list(RECORD_ANNOTATIONS.items())
    assert all(type(text) is str for text in annotations.values())


def test_fields_follow_the_namespace_order(record, plain_record):
    fields = dataclasses.fields(record)
    assert [field.name for field in fields] == FIELDS
    assert [field.type for field in fields] == list(RECORD_ANNOTATIONS.values())
    assert record.__match_args__ == tuple(FIELDS)
    assert [field.default for field in fields[2:]] == [None] * 6
    assert all(field.default is dataclasses.MISSING for field in fields[:2])
    assert [repr(field) for field in fields] == [
        repr(field) for field in dataclasses.fields(plain_record)
    ]
    assert record.__dataclass_params__.frozen
    assert record.__dataclass_params__.eq


def describe(value):
    """Functions by kind and qualified name, anything else by its repr."""
    if isinstance(value, types.FunctionType):
        return ("function", value.__qualname__)
    return repr(value)


def class_entries(cls):
    """The items of a class's dict, but for the __slotnames__ that copyreg
    caches there on the class's first pickling (whether a test before has
    pickled one is no concern of these)."""
    return [(name, value) for name, value in vars(cls).items() if name != "__slotnames__"]


def listed(o):
    """dir(o) but for the __slotnames__ (see class_entries)."""
    return [name for name in dir(o) if name != "__slotnames__"]


def test_class_dict_holds_what_the_plain_class_holds(record, plain_record):
    # On 3.13 that includes __firstlineno__ (the decorator's line, 10) and
    # __static_attributes__ (empty): the class body's own records.
    assert {name: describe(v) for name, v in class_entries(record)} == {
        name: describe(v) for name, v in class_entries(plain_record)
    }
    # What dir() lists, inherited names included, of the class and an instance.
    assert listed(record) == listed(plain_record)
    assert listed(record(None, "m")) == listed(plain_record(None, "m"))


def test_class_dict_follows_the_class_statement(record, plain_record):
    # The plain class's entries in its order, but for the docstring: the
    # native statement stores it with the names the namespace starts with,
    # before the annotations, which the plain body sets up first.
    plain = [key for key, _ in class_entries(plain_record) if key != "__doc__"]
    start = plain.index("__annotations__")
    assert [key for key, _ in class_entries(record)] == [*plain[:start], "__doc__", *plain[start:]]


# --- construction -------------------------------------------------------------------


def test_code_and_message_leave_the_context_empty(record, plain_record, code):
    error = record(code, "bad token")
    assert values_of(error) == [code, "bad token", None, None, None, None, None, None]
    assert error.code is code
    assert repr(error) == repr(plain_record(code, "bad token"))
    assert repr(error).startswith("QuenalricError(code=<ErrorCode.SYNTAX: 'E001'>, ")


def test_eight_positional_values_fill_the_fields_in_order(record, code):
    values = [code, "bad token", "a.q", 3, 7, "x = (", 2, "close the parenthesis"]
    assert values_of(record(*values)) == values


def test_keyword_construction(record, code):
    error = record(message="m", hint="h", code=code, line=4)
    assert values_of(error) == [code, "m", None, 4, None, None, None, "h"]


@pytest.mark.parametrize("value", [None, 42, "E001", object(), [1, 2]], ids=repr)
def test_any_object_is_accepted_as_code(record, value):
    assert record(value, "m").code is value


# The dataclass's __init__ words these; the plain class says the same here.
@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("c",), {}),
        (("c",), {"hint": "h"}),
        (tuple(range(9)), {}),
        (("c", "m"), {"extra": 1}),
        (("c", "m"), {"code": 1}),
    ],
    ids=["none", "no message", "keyword but no message", "too many", "unknown", "twice"],
)
def test_construction_errors(record, plain_record, args, kwargs):
    message = str(raises(TypeError, plain_record, *args, **kwargs))
    assert message.startswith("QuenalricError.__init__() ")
    assert str(raises(TypeError, record, *args, **kwargs)) == message


def test_construction_does_not_leak(record, code):
    def refused():
        try:
            record(code)
        except TypeError:
            pass

    check_leaks(lambda: record(code, "m", line=3), record, code)
    check_leaks(refused, record, code)


# --- immutability, equality, hashing ----------------------------------------------


@pytest.mark.parametrize("name", ["code", "hint", "not_a_field"])
def test_assignment_and_deletion_are_refused(record, plain_record, code, name):
    error, plain = record(code, "m", hint="h"), plain_record(code, "m", hint="h")
    before = values_of(error)
    for refused in (lambda e: setattr(e, name, 1), lambda e: delattr(e, name)):
        expected = str(raises(dataclasses.FrozenInstanceError, refused, plain))
        assert str(raises(dataclasses.FrozenInstanceError, refused, error)) == expected
        assert name in expected
    assert values_of(error) == before
    assert not hasattr(error, "not_a_field")


def test_equality_and_hash(record, code):
    first = record(code, "m", "a.q", 1, 2)
    second = record(code, "m", "a.q", 1, 2)
    assert first is not second
    assert first == second
    assert not first != second  # noqa: SIM202 (the __ne__ that the dataclass makes)
    assert hash(first) == hash(second) == hash((code, "m", "a.q", 1, 2, None, None, None))
    assert first != record(code, "m", "a.q", 1, 3)
    assert first != (code, "m", "a.q", 1, 2, None, None, None)
    assert len({first, second, record(code, "other")}) == 2


def test_unhashable_field_makes_an_unhashable_record(record):
    raises(TypeError, hash, record([], "m"))


# --- the class statement at import ----------------------------------------------------

# A stand-in for the dataclasses module, set up before the import: `dataclass`
# records its calls, then does what BEHAVIOUR says.
FAKE_DATACLASSES = (
    DESCRIBE_IMPORT
    + """
import types
calls = []
def dataclass(*args, **kwargs):
    calls.append(["dataclass", list(args), kwargs])
    if BEHAVIOUR == "call fails":
        raise ValueError("no decorator today")
    def decorate(*args, **kwargs):
        calls.append(["decorate", [a.__name__ for a in args], kwargs])
        if BEHAVIOUR == "apply fails":
            raise LookupError("cannot decorate")
        return "decorated"
    return decorate
fake = types.ModuleType("dataclasses")
fake.dataclass = dataclass
sys.modules["dataclasses"] = fake
def unbound_after_failure(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return "QuenalricError" not in tb.tb_frame.f_globals
"""
)


@pytest.mark.parametrize(
    "behaviour, expected",
    [
        ("call fails", ["ValueError", "no decorator today"]),
        ("apply fails", ["LookupError", "cannot decorate"]),
    ],
)
def test_failing_decorator_reports_line_10(behaviour, expected):
    result = run_snippet(
        prelude=f"BEHAVIOUR = {behaviour!r}\n" + FAKE_DATACLASSES,
        code="""
        try:
            import quenalric.errors.types
        except BaseException as exc:
            outcome, unbound = describe(exc), unbound_after_failure(exc)
        print(json.dumps([outcome, unbound, calls, "quenalric.errors.types" in sys.modules]))
        """,
    )
    outcome, unbound, calls, still_imported = result
    assert outcome == {
        "ok": False,
        "type": expected[0],
        "message": expected[1],
        "entries": [[SOURCE_FILE, 10, MODULE_SCOPE]],
    }
    assert unbound
    assert not still_imported
    assert calls[0] == ["dataclass", [], {"frozen": True}]


def test_decorator_is_called_with_frozen_and_its_result_is_bound():
    result = run_snippet(
        prelude="BEHAVIOUR = 'works'\n" + FAKE_DATACLASSES,
        code="""
        import quenalric.errors.types as module
        print(json.dumps([calls, module.QuenalricError, module.dataclass is dataclass]))
        """,
    )
    assert result == [
        [["dataclass", [], {"frozen": True}], ["decorate", ["QuenalricError"], {}]],
        "decorated",
        True,
    ]


# The codes module runs at line 7, after "dataclass" was bound at line 5:
# what it does to the module's globals is what line 10 sees.
@pytest.mark.parametrize(
    "change, expected",
    [
        (
            "del types_globals['dataclass']",
            {
                "ok": False,
                "type": "NameError",
                "message": "name 'dataclass' is not defined",
                "entries": [[FALLBACK_SOURCE_FILE, 10, MODULE_SCOPE]],
            },
        ),
        (
            "types_globals['dataclass'] = lambda **kw: lambda cls: ('global', cls.__name__, kw)",
            {"ok": True, "record": "('global', 'QuenalricError', {'frozen': True})"},
        ),
        (
            (
                "del types_globals['dataclass']; "
                "builtins.dataclass = lambda **kw: lambda cls: ('builtin', cls.__name__, kw)"
            ),
            {"ok": True, "record": "('builtin', 'QuenalricError', {'frozen': True})"},
        ),
    ],
    ids=["missing", "rebound", "from builtins"],
)
def test_decorator_is_looked_up_when_line_10_runs(make_package, change, expected):
    root = make_package(
        codes=f"""
        import builtins, sys
        from quenalric.errors.codes_default import *
        types_globals = vars(sys.modules["quenalric.errors.types"])
        {change}
        """
    )
    result = run_snippet(
        prelude=DESCRIBE_IMPORT,
        path=root,
        code="""
        outcome = try_import()
        if outcome["ok"]:
            outcome["record"] = repr(sys.modules["quenalric.errors.types"].QuenalricError)
        print(json.dumps(outcome))
        """,
    )
    assert result == expected
