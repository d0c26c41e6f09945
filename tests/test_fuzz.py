"""Property-based runs, each checked against a small model written here in
Python: random calls of QuenalricFailure and its __init__ on every call path
(the class call, unbound, bound, super, and the probe's C-level vectorcall and
tp_call), and random assignments, deletions and reads of the attributes of
native function objects made by the probe.

`-s` prints how many cases ran; QUENALRIC_FUZZ_EXAMPLES scales the runs."""

from __future__ import annotations

import asyncio.coroutines
import collections
import gc
import os
import sys
import traceback
import warnings
import weakref
from typing import NamedTuple

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from quenalric.errors.types import QuenalricFailure
from support.paths import SOURCE_FILE
from support.reference import load_reference
from support.texts import DEFAULTS_WARNING, FAILURE_MESSAGE, INIT_SCOPE, KWDEFAULTS_WARNING

# The reference source's class, run as plain Python (see super_refusal).
PLAIN_FAILURE = load_reference().QuenalricFailure

EXAMPLES = int(os.environ.get("QUENALRIC_FUZZ_EXAMPLES", "3000"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

SUBCLASS_NOTE = (
    "Note that Ostrel is deliberately stricter than PEP-484 and rejects subclasses of builtin"
    " types. If you need to pass subclasses then set the 'annotation_typing' directive to False."
)
FUNCTION_TYPE = "_ostrel_3_2_3.ostrel_function_or_method"
HEAPTYPE = 1 << 9

RUNS: collections.Counter[str] = collections.Counter()


@pytest.fixture(scope="module", autouse=True)
def report_runs():
    yield
    print("\nfuzz cases run: " + ", ".join(f"{name} {n}" for name, n in sorted(RUNS.items())))


@pytest.fixture(scope="module", autouse=True)
def collector_callbacks_restored():
    """Hypothesis times the collector with a gc callback that it adds at its
    first search and keeps for good; the callback allocates in every
    collection, which upsets later tests that steer the collector."""
    callbacks = list(gc.callbacks)
    yield
    gc.callbacks[:] = callbacks


@pytest.fixture(scope="module")
def F(types_module):
    return types_module.QuenalricFailure


def tp_name(cls):
    """The interpreter's tp_name of `cls`."""
    if cls.__flags__ & HEAPTYPE or cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__name__}"


def module_entries(exc):
    return [
        (f.lineno, f.name)
        for f in traceback.extract_tb(exc.__traceback__)
        if f.filename == SOURCE_FILE
    ]


class Raised(NamedTuple):
    type: type
    message: str
    line: int | None = None  # the line of the initialiser's traceback entry, if any


# --- keyword names ------------------------------------------------------------


class Name(str):
    """Compares and hashes like str."""


class Masked(str):
    """Compares like str, but str() and repr() show something else."""

    def __str__(self):
        return "masked"

    __repr__ = __str__


class Always(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class AlwaysZero(Always):
    def __hash__(self):
        return 0


class Never(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class Broken(str):
    def __eq__(self, other):
        raise LookupError("no comparison")

    __hash__ = str.__hash__


class Caseless(str):
    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


class Shy(str):
    """Leaves the decision to str."""

    def __eq__(self, other):
        return NotImplemented

    __hash__ = str.__hash__


class Undecided:
    def __bool__(self):
        raise ValueError("undecided")


class Murky(str):
    """Answers with an object that cannot be made a bool."""

    def __eq__(self, other):
        return Undecided()

    __hash__ = str.__hash__


class Unhashable(str):
    """Compares like str; only a C-level names tuple can carry it."""

    def __hash__(self):
        raise TypeError("no hash")


NAME_CLASSES = {
    cls.__name__: cls
    for cls in (Name, Masked, Always, AlwaysZero, Never, Broken, Caseless, Shy, Murky, Unhashable)
}
NAME_TEXTS = ["self", "errors", "x", "ERRORS", "Self", "error"]
NON_STRINGS = {
    "int": lambda: 1,
    "none": lambda: None,
    "bytes": lambda: b"errors",
    "tuple": lambda: ("errors",),
}

name_tokens = st.one_of(
    st.sampled_from([("interned", "self"), ("interned", "errors")]),
    st.sampled_from([("runtime", "self"), ("runtime", "errors")]),
    st.tuples(st.just("sub"), st.sampled_from(sorted(NAME_CLASSES)), st.sampled_from(NAME_TEXTS)),
    st.tuples(
        st.just("other"),
        st.sampled_from(
            [
                "error",
                "selff",
                "errors ",
                "\xe9rrors",
                "errors\x00",
                "s\u0113lf",
                "\U0001d41eerrors",
            ]
        )
        | st.text(max_size=6),
    ),
    st.tuples(st.just("nonstr"), st.sampled_from(sorted(NON_STRINGS))),
)


def build_name(token):
    kind = token[0]
    if kind == "interned":
        return sys.intern(token[1])
    if kind == "runtime":
        name = "".join([token[1][:2], token[1][2:]])
        assert name is not sys.intern(token[1])
        return name
    if kind == "sub":
        return NAME_CLASSES[token[1]](token[2])
    if kind == "other":
        return "".join(list(token[1]))
    return NON_STRINGS[token[1]]()


# --- values -------------------------------------------------------------------


class Records(list):
    pass


class Plain:
    pass


class SubFailure(QuenalricFailure):
    """Inherits the initialiser."""


class SuperCaller(QuenalricFailure):
    """Reaches the initialiser through super(), passing on what it got."""

    def __init__(*args, **kwargs):  # no named parameters: keywords pass untouched
        super(SuperCaller, args[0]).__init__(*args[1:], **kwargs)


VALUES = {
    "list": list,
    "list_sub": Records,
    "none": lambda: None,
    "tuple": lambda: (1, 2),
    "str": lambda: "".join(["ab", "c"]),
    "int": lambda: 12345,
    "plain": Plain,
}
# "E" and "E2" stand for the existing instances of QuenalricFailure and of a subclass.
value_tokens = st.one_of(
    st.just("list"), st.just("E"), st.sampled_from([*sorted(VALUES), "E", "E2"])
)

ROUTES = [
    "class",
    "subclass",
    "super",
    "unbound",
    "bound",
    "tp_call",
    "vectorcall",
    "vectorcall_bound",
]
DICT_ROUTES = {"class", "subclass", "super", "unbound", "bound", "tp_call"}
CLASS_ROUTES = {"class": QuenalricFailure, "subclass": SubFailure, "super": SuperCaller}


SELF_NAMES = [
    ("interned", "self"),
    ("runtime", "self"),
    ("sub", "Name", "self"),
    ("sub", "Shy", "self"),
    ("sub", "Caseless", "SELF"),
    ("sub", "Masked", "self"),
]
ERRORS_NAMES = [
    ("interned", "errors"),
    ("runtime", "errors"),
    ("sub", "Name", "errors"),
    ("sub", "Shy", "errors"),
    ("sub", "Caseless", "ERRORS"),
    ("sub", "Always", "x"),
    ("sub", "AlwaysZero", "errors"),
    ("sub", "Masked", "errors"),
]


@st.composite
def likely_calls(draw):
    """Calls shaped like a correct one, with at most one extra argument."""
    route = draw(st.sampled_from(ROUTES))
    positional, keywords = [], []
    if route not in CLASS_ROUTES and route not in ("bound", "vectorcall_bound"):
        self_value = draw(st.sampled_from(["E", "E", "E2", "plain"]))
        if draw(st.booleans()):
            positional.append(self_value)
        else:
            keywords.append((draw(st.sampled_from(SELF_NAMES) | name_tokens), self_value))
    errors_value = draw(st.sampled_from(["list", "list", "list", "list_sub", "none"]))
    if not keywords and draw(st.booleans()):
        positional.append(errors_value)
    else:
        keywords.append((draw(st.sampled_from(ERRORS_NAMES) | name_tokens), errors_value))
    extra = draw(st.sampled_from([None, None, None, "positional", "keyword"]))
    if extra == "positional":
        positional.append(draw(value_tokens))
    elif extra == "keyword":
        keywords.append((draw(name_tokens), draw(value_tokens)))
    keywords = draw(st.permutations(keywords))
    return (
        route,
        positional,
        keywords,
        draw(st.booleans()),
        draw(st.booleans()),
        draw(st.sampled_from(["E", "E2"])),
    )


@st.composite
def random_calls(draw):
    route = draw(st.sampled_from(ROUTES))
    positional = draw(st.lists(value_tokens, max_size=3))
    if route in ("unbound", "tp_call", "vectorcall") and draw(st.booleans()):
        positional = ["E", *positional]  # an instance in front, as most callers pass it
    keywords = draw(st.lists(st.tuples(name_tokens, value_tokens), max_size=3))
    return (
        route,
        positional,
        keywords,
        draw(st.booleans()),
        draw(st.booleans()),
        draw(st.sampled_from(["E", "E2"])),
    )


calls = st.one_of(random_calls(), likely_calls())


# --- the model of the binding rules -------------------------------------------

PARAMETERS = (sys.intern("self"), sys.intern("errors"))
MISSING = object()
NEW = object()  # the instance that a class call creates


def count_message(n):
    return f"__init__() takes exactly 2 positional arguments ({n} given)"


def text(name):
    return str.__str__(name)


def match_keyword(name, n):
    """("free" or "taken", index), None for no parameter, or the Raised."""
    if not isinstance(name, str):
        return Raised(TypeError, "__init__() keywords must be strings", 27)
    groups = (("free", range(n, 2)), ("taken", range(n)))
    for group, indices in groups:
        for i in indices:
            if type(name) is str:
                equal = name == PARAMETERS[i]
            else:
                try:
                    equal = bool(PARAMETERS[i] == name)
                except Exception as exc:
                    return Raised(type(exc), str(exc), 27)
            if equal:
                return group, i
    return None


def model_call(positional, keywords):
    """("ok", self, errors) or the Raised for __init__ receiving the
    `positional` values and the (name, value) `keywords` in order."""
    n = len(positional)
    slots = [MISSING, MISSING]
    if not keywords:
        if n != 2:
            return Raised(TypeError, count_message(n), 27)
        slots = list(positional)
    else:
        if n > 2:
            return Raised(TypeError, count_message(n), 27)
        slots[:n] = positional
        for name, value in keywords:
            found = match_keyword(name, n)
            if isinstance(found, Raised):
                return found
            if found is None:
                return Raised(
                    TypeError, f"__init__() got an unexpected keyword argument '{text(name)}'", 27
                )
            group, index = found
            if group == "taken" or slots[index] is not MISSING:
                return Raised(
                    TypeError,
                    f"__init__() got multiple values for keyword argument '{text(name)}'",
                    27,
                )
            slots[index] = value
        for i in range(n, 2):
            if slots[i] is MISSING:
                return Raised(TypeError, count_message(i), 27)
    self, errors = slots
    if type(errors) is not list:
        note = ". " + SUBCLASS_NOTE if isinstance(errors, list) else ""
        return Raised(
            TypeError,
            "Argument 'errors' has incorrect type (expected list, got "
            f"{tp_name(type(errors))}){note}",
        )
    if self is not NEW and not isinstance(self, QuenalricFailure):
        return super_refusal(self)
    return "ok", self, errors


def super_refusal(self):
    """The Raised of line 28, super().__init__(FAILURE_MESSAGE), for a `self`
    that is no instance: the interpreter's words, from the same steps in plain
    Python. They make the super object, then call its __init__, as the native
    module and the plain __init__ before 3.12 do: None gives the unbound super
    object, whose own __init__ refuses the message as its type argument. (From
    3.12 on, the plain __init__ answers None so only until the interpreter
    specialises its super() call, whose fast path refuses None as no instance.)"""
    try:
        bound = super(PLAIN_FAILURE, self)
        bound.__init__(FAILURE_MESSAGE)
    except TypeError as exc:
        return Raised(TypeError, str(exc), 28)
    raise AssertionError(f"super() accepted {self!r}")


# --- running one call ---------------------------------------------------------


def deliver(probe, route, target, positional, pairs, offset, empty_form):
    """(route, the call, the positional values and keywords that __init__
    receives, or the Raised of a failure before it is reached)."""
    if route in DICT_ROUTES:
        try:
            kwargs = {}
            for name, value in pairs:
                kwargs[name] = value
        except Exception:
            route = "vectorcall"  # such names travel only in a C-level tuple
        else:
            if route != "tp_call" and any(not isinstance(k, str) for k in kwargs):
                route = "vectorcall"
    init = QuenalricFailure.__init__
    if route in CLASS_ROUTES:
        cls = CLASS_ROUTES[route]
        return route, lambda: cls(*positional, **kwargs), [NEW, *positional], list(kwargs.items())
    if route == "unbound":
        return route, lambda: init(*positional, **kwargs), positional, list(kwargs.items())
    if route == "bound":
        return (
            route,
            lambda: target.__init__(*positional, **kwargs),
            [target, *positional],
            list(kwargs.items()),
        )
    if route == "tp_call":
        passed = kwargs if kwargs else ({} if empty_form else None)
        thunk = lambda: probe.tp_call(init, tuple(positional), passed)  # noqa: E731
        if any(not isinstance(k, str) for k in kwargs):
            return route, thunk, Raised(TypeError, "keywords must be strings"), None
        return route, thunk, positional, list(kwargs.items())
    names = tuple(name for name, _ in pairs)
    values = tuple(positional) + tuple(value for _, value in pairs)
    kwnames = names if names else (() if empty_form else None)
    callable_ = init if route == "vectorcall" else target.__init__
    received = positional if route == "vectorcall" else [target, *positional]
    return route, lambda: probe.vectorcall(callable_, values, kwnames, offset), received, pairs


def fresh_instance(cls):
    e = cls([0])
    e.args = ("before",)
    return e


@FUZZ
@given(call=calls)
def test_calls_match_the_model(F, probe, call):
    route, positional_tokens, keyword_tokens, offset, empty_form, target_token = call
    e, e2 = fresh_instance(F), fresh_instance(SubFailure)
    instances = {"E": e, "E2": e2}
    before = [(i, i.errors, i.args) for i in instances.values()]

    def value(token):
        return instances[token] if token in instances else VALUES[token]()

    positional = [value(t) for t in positional_tokens]
    pairs = [(build_name(n), value(v)) for n, v in keyword_tokens]
    route, thunk, received, keywords = deliver(
        probe, route, instances[target_token], positional, pairs, offset, empty_form
    )
    expected = received if isinstance(received, Raised) else model_call(received, keywords)

    try:
        result = thunk()
    except Exception as exc:
        outcome = Raised(type(exc), str(exc))
        entries = module_entries(exc)
    else:
        outcome = result
    event(f"route {route}")
    if isinstance(expected, Raised):
        RUNS["call failures"] += 1
        event(f"raises {expected.type.__name__} at {expected.line}")
        assert outcome == expected._replace(line=None), (expected, outcome)
        assert entries == ([(expected.line, INIT_SCOPE)] if expected.line else [])
        changed = None
    else:
        RUNS["call successes"] += 1
        event("succeeds")
        _, self, errors = expected
        if route in CLASS_ROUTES:
            assert type(outcome) is CLASS_ROUTES[route]
            self = outcome
        else:
            assert outcome is None
        assert self.errors is errors
        assert self.args == (FAILURE_MESSAGE,)
        changed = self
    for instance, errors_before, args_before in before:
        if instance is not changed:
            assert instance.errors is errors_before
            assert instance.args == args_before
    for item in positional + [v for _, v in pairs]:
        if type(item) is Plain:
            assert vars(item) == {}


# --- the attribute table of native function objects ---------------------------

EMPTY = object()  # a field that holds nothing yet
COROUTINE = 0x8
ALIASES = {
    "func_name": "__name__",
    "func_doc": "__doc__",
    "func_defaults": "__defaults__",
    "func_dict": "__dict__",
    "func_globals": "__globals__",
    "func_closure": "__closure__",
    "func_code": "__code__",
}
READ_ONLY = {"__globals__", "__closure__", "__code__", "_is_coroutine"}
OWN_NAMES = ["answer", "_private", "__custom__", "__reduce__"]
ATTRIBUTES = [
    "__name__",
    "__qualname__",
    "__doc__",
    "__defaults__",
    "__kwdefaults__",
    "__annotations__",
    "__dict__",
    "__module__",
    "__vectorcalloffset__",
    *sorted(READ_ONLY),
    *ALIASES,
    *OWN_NAMES,
]


# The interpreter's words for the attribute failures that the function type
# leaves to it, taken from plain stand-ins on the running version: an instance
# of a class with the function type's name (the generic attribute access), a
# Python function (the generic __dict__ setter), and built-in types' getter
# without a setter and read-only member.
FunctionLookalike = type(FUNCTION_TYPE, (), {})


def _plain_function():
    pass


def missing_attribute(attribute, delete):
    return attempt(delattr if delete else getattr, FunctionLookalike(), attribute)


def not_writable(attribute):
    refused = attempt(setattr, len, "__self__", None)
    message = refused.message.replace("'__self__'", f"'{attribute}'")
    return refused._replace(
        message=message.replace("'builtin_function_or_method'", f"'{FUNCTION_TYPE}'")
    )


def dict_refused(value, delete):
    if delete:
        return attempt(delattr, _plain_function, "__dict__")
    return attempt(setattr, _plain_function, "__dict__", value)


class Pair(tuple):
    pass


class Table(dict):
    pass


ATTRIBUTE_VALUES = {
    "str": lambda: "".join(["na", "me"]),
    "str_sub": lambda: Masked("named"),
    "none": lambda: None,
    "tuple": lambda: (1, "two"),
    "tuple_sub": lambda: Pair((3, 4)),
    "dict": lambda: {"answer": object()},
    "dict_sub": lambda: Table(_private=object()),
    "list": lambda: [5],
    "int": lambda: 12345,
}

attribute_names = st.tuples(
    st.sampled_from(ATTRIBUTES), st.sampled_from(["literal", "literal", "runtime", "sub"])
)
operations = st.lists(
    st.tuples(
        st.sampled_from(["set", "set", "del", "get"]),
        attribute_names,
        st.sampled_from(sorted(ATTRIBUTE_VALUES)),
    ),
    max_size=14,
)


def build_attribute_name(token):
    name, form = token
    if form == "runtime":
        return "".join([name[:1], name[1:]])
    return Name(name) if form == "sub" else name


class FunctionModel:
    """What the attribute table says a function holds and answers."""

    def __init__(self, kind, documented, qualname, module, globals_, code, flags, getter, pairs):
        self.ml_name = kind
        self.ml_doc = f"{kind} doc" if documented else None
        self.name = EMPTY
        self.qualname = qualname
        self.doc = EMPTY
        self.module = module
        self.globals = globals_
        self.code = code
        self.coroutine = bool(flags & COROUTINE)
        self.getter = getter  # None, "pair" or "raise"
        self.pairs = pairs  # every pair the defaults getter has returned
        self.pairs_seen = 0
        self.defaults = EMPTY
        self.kwdefaults = EMPTY
        self.annotations = EMPTY
        self.dict = None  # the dictionary, once known
        self.attributes = {}  # what the dictionary holds, by name text

    def store(self, attribute, value, delete):
        """The Raised of the assignment or deletion, or None after updating
        the model; and the warnings it issues."""
        field = ALIASES.get(attribute, attribute)
        if field in ("__name__", "__qualname__"):
            if delete or not isinstance(value, str):
                return Raised(TypeError, f"{field} must be set to a string object"), []
            setattr(self, field.strip("_"), value)
        elif field == "__doc__":
            self.doc = None if delete else value
        elif field in ("__defaults__", "__kwdefaults__"):
            kind, message = (
                (tuple, DEFAULTS_WARNING) if field == "__defaults__" else (dict, KWDEFAULTS_WARNING)
            )
            if not (delete or value is None or isinstance(value, kind)):
                return Raised(TypeError, f"{field} must be set to a {kind.__name__} object"), []
            setattr(self, field.strip("_"), None if delete else value)
            return None, [message]
        elif field == "__annotations__":
            if delete or value is None:
                self.annotations = EMPTY
            elif isinstance(value, dict):
                self.annotations = value
            else:
                return Raised(TypeError, "__annotations__ must be set to a dict object"), []
        elif field == "__dict__":
            if delete or not isinstance(value, dict):
                return dict_refused(value, delete), []
            self.dict = value
            self.attributes = {text(k): v for k, v in value.items()}
        elif field == "__module__":
            self.module = None if delete else value
        elif field in READ_ONLY:
            return not_writable(attribute), []
        elif field == "__vectorcalloffset__":
            return attempt(setattr, slice(0), "start", 0), []  # a read-only member
        elif delete:
            if attribute not in self.attributes:
                return missing_attribute(attribute, delete=True), []
            del self.attributes[attribute]
        else:
            self.attributes[attribute] = value
        return None, []

    def check_read(self, attribute, actual):
        """Asserts that `actual` (a value, or the Raised of the read) is what
        reading `attribute` gives, and takes in what the read filled."""
        field = ALIASES.get(attribute, attribute)
        if field == "__name__":
            if self.name is EMPTY:
                self.name = sys.intern(self.ml_name)
            assert actual is self.name
        elif field == "__qualname__":
            assert actual is self.qualname
        elif field == "__doc__":
            if self.doc is EMPTY and self.ml_doc is not None:
                assert type(actual) is str
                assert actual == self.ml_doc
                self.doc = actual
            assert actual is (None if self.doc is EMPTY else self.doc)
        elif field in ("__defaults__", "__kwdefaults__"):
            index = 0 if field == "__defaults__" else 1
            current = (self.defaults, self.kwdefaults)[index]
            if current is not EMPTY or self.getter is None:
                assert actual is (None if current is EMPTY else current)
                assert len(self.pairs) == self.pairs_seen  # the getter was not called
            elif self.getter == "raise":
                assert actual == Raised(LookupError, "no defaults")
            else:
                assert len(self.pairs) == self.pairs_seen + 1
                self.pairs_seen += 1
                self.defaults, self.kwdefaults = self.pairs[-1]
                assert actual is self.pairs[-1][index]
        elif field == "__annotations__":
            if self.annotations is EMPTY:
                assert type(actual) is dict
                assert actual == {}
                self.annotations = actual
            assert actual is self.annotations
        elif field == "__dict__":
            if self.dict is None:
                assert type(actual) is dict
                self.dict = actual
            assert actual is self.dict
            assert {text(k): v for k, v in actual.items()}.keys() == self.attributes.keys()
            assert all(actual[k] is v for k, v in self.attributes.items())
        elif field == "__module__":
            assert actual is self.module
        elif field == "__globals__":
            assert actual is self.globals
        elif field == "__closure__":
            assert actual is None
        elif field == "__code__":
            assert actual is self.code
        elif field == "_is_coroutine":
            assert actual is (asyncio.coroutines._is_coroutine if self.coroutine else False)
        elif field == "__vectorcalloffset__":
            assert type(actual) is int
        elif attribute in self.attributes:
            assert actual is self.attributes[attribute]
        elif attribute == "__reduce__":
            assert actual() is self.qualname
        else:
            assert actual == missing_attribute(attribute, delete=False)


functions = st.fixed_dictionaries(
    {
        "kind": st.sampled_from(["noargs", "o", "fastcall", "method", "varargs"]),
        "documented": st.booleans(),
        "qualname": st.sampled_from(["plain", "runtime", "sub", None]),
        "module": st.sampled_from(["none", "str", "object"]),
        "code": st.booleans(),
        "flags": st.sampled_from([0, COROUTINE]),
        "getter": st.sampled_from([None, "pair", "raise"]),
    }
)


def attempt(action, *args):
    """The value of action(*args), or the Raised of its exception."""
    try:
        return action(*args)
    except Exception as exc:
        return Raised(type(exc), str(exc))


@FUZZ
@given(shape=functions, ops=operations)
def test_function_attributes_match_the_model(probe, shape, ops):
    pairs = []

    def defaults_source(function):
        if shape["getter"] == "raise":
            raise LookupError("no defaults")
        pairs.append((Pair((len(pairs),)), {"k": object()}))
        return pairs[-1]

    qualname = {
        "plain": "Owner.method",
        "runtime": "".join(["Own", "er.m"]),
        "sub": Masked("Owner.sub"),
        None: None,
    }[shape["qualname"]]
    module = {"none": None, "str": "some.module", "object": Plain()}[shape["module"]]
    globals_ = {"g": 1}
    code = (lambda: None).__code__ if shape["code"] else None
    f = probe.make_function(
        shape["kind"],
        flags=shape["flags"],
        module=module,
        globals=globals_,
        code=code,
        doc=shape["documented"],
        with_getter=shape["getter"] is not None,
        **({"qualname": qualname} if qualname is not None else {}),
    )
    if qualname is None:
        qualname = f.__qualname__  # a new str of the kind's name
        assert qualname == shape["kind"]
    model = FunctionModel(
        shape["kind"],
        shape["documented"],
        qualname,
        module,
        globals_,
        code,
        shape["flags"],
        shape["getter"],
        pairs,
    )
    probe.set_defaults_source(defaults_source)
    try:
        for action, name_token, value_token in ops:
            name = build_attribute_name(name_token)
            attribute = text(name)
            RUNS["attribute operations"] += 1
            event(f"{action} {ALIASES.get(attribute, attribute)}")
            if action == "get":
                model.check_read(attribute, attempt(getattr, f, name))
                continue
            value = ATTRIBUTE_VALUES[value_token]()
            with warnings.catch_warnings(record=True) as issued:
                warnings.simplefilter("always")
                if action == "set":
                    outcome = attempt(setattr, f, name, value)
                else:
                    outcome = attempt(delattr, f, name)
            expected, expected_warnings = model.store(attribute, value, action == "del")
            assert outcome == expected
            assert [(w.category, str(w.message), w.filename) for w in issued] == [
                (RuntimeWarning, message, __file__) for message in expected_warnings
            ]
        for attribute in ATTRIBUTES:
            model.check_read(attribute, attempt(getattr, f, attribute))
        assert repr(f) == f"<ostrelfunction {text(model.qualname)} at {id(f):#x}>"
        if "__reduce__" not in model.attributes:
            assert type(f).__reduce__(f) is model.qualname
    finally:
        probe.set_defaults_source(None)
    RUNS["functions"] += 1
    alive = weakref.ref(f)
    del f, model
    assert alive() is None
