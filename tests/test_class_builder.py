"""The class-statement procedure, step by step through the probe: base
resolution, the metaclass from the bases, namespace preparation, the
"__orig_bases__" entry, namespace stores, the metaclass call and the class
cells of methods."""

from __future__ import annotations

import sys
from types import SimpleNamespace

import pytest

from support.leaks import check_leaks
from support.raising import raises

MODULE = "tests.built"
CONFLICT = (
    "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
    "subclass of the metaclasses of all its bases"
)


@pytest.fixture
def build(probe):
    """Runs a class statement in the builder's order: resolve the bases, choose
    the metaclass, prepare the namespace, store the orig bases, the body's
    stores, the metaclass call, the class cells. `bases=None` is a statement
    without bases. Returns the class and what the steps produced."""

    def run(name="C", bases=None, body=(), doc=None, cells=()):
        if bases is None:
            resolved, metaclass = (), type
            ns = probe.prepare_namespace(None, (), name, name, MODULE, doc)
        else:
            resolved = probe.resolve_bases(bases)
            metaclass = probe.calculate_metaclass(resolved)
            ns = probe.prepare_namespace(metaclass, resolved, name, name, MODULE, doc)
            probe.store_orig_bases(ns, bases, resolved)
        for key, value in body:
            probe.set_namespace_item(ns, key, value)
        cls = probe.create_class(metaclass, name, resolved, ns)
        probe.fill_class_cells(list(cells), cls)
        return SimpleNamespace(cls=cls, ns=ns, resolved=resolved, metaclass=metaclass)

    return run


class Entries:
    """A base that is not a class: its __mro_entries__ returns `entries`
    (as given, tuple or not) and records the bases it was called with."""

    def __init__(self, *entries, as_list=False):
        self.entries = list(entries) if as_list else entries
        self.seen = []

    def __mro_entries__(self, bases):
        self.seen.append(bases)
        return self.entries


class A:
    pass


class WithEntries:
    """A class base: never asked for its __mro_entries__."""

    @classmethod
    def __mro_entries__(cls, bases):
        raise AssertionError("asked")


class B:
    pass


class X:
    pass


class Y:
    pass


class Meta(type):
    pass


class DerivedMeta(Meta):
    pass


class OtherMeta(type):
    pass


# --- bases ------------------------------------------------------------------------


@pytest.mark.parametrize("bases", [(), (A,), (A, B), (A, Exception), (WithEntries, A)])
def test_class_bases_are_kept_as_written(build, probe, bases):
    assert probe.resolve_bases(bases) is bases
    built = build(bases=bases)
    assert built.resolved is bases
    assert "__orig_bases__" not in built.ns
    assert built.cls.__bases__ == (bases or (object,))


@pytest.mark.parametrize(
    "layout, expected",
    [
        (lambda e: (e,), (A, B)),
        (lambda e: (X, e, Y), (X, A, B, Y)),
        (lambda e: (e, Entries()), (A, B)),
        (lambda e: (Entries(), e, Entries(Y)), (A, B, Y)),
    ],
)
def test_mro_entries_replace_the_base_in_place(build, probe, layout, expected):
    entries = Entries(A, B)
    bases = layout(entries)
    built = build(bases=bases)
    assert built.resolved == expected
    assert type(built.resolved) is tuple
    assert built.cls.__bases__ == expected
    assert built.ns["__orig_bases__"] is bases
    assert built.cls.__orig_bases__ is bases
    # Every __mro_entries__ sees the whole tuple as written.
    for base in bases:
        if isinstance(base, Entries):
            assert len(base.seen) == 1
            assert base.seen[0] is bases


def test_mro_entries_must_return_a_tuple(probe):
    entries = Entries(A, as_list=True)
    error = raises(TypeError, probe.resolve_bases, (B, entries))
    assert str(error) == "__mro_entries__ must return a tuple"
    assert entries.seen == [(B, entries)]


class RaisingLookup:
    """Any attribute lookup raises what `make_error()` returns."""

    def __init__(self, make_error):
        self.make_error = make_error

    def __getattr__(self, name):
        raise self.make_error()


class RaisingProperty:
    @property
    def __mro_entries__(self):
        raise KeyError("from the property")


class MissingByAttributeErrorSubclass:
    @property
    def __mro_entries__(self):
        raise type("Gone", (AttributeError,), {})("absent")


class RefusingEntries:
    def __mro_entries__(self, bases):
        raise OSError("refused")


@pytest.mark.parametrize(
    "base, error_type, message",
    [
        (RaisingLookup(lambda: ValueError("lookup refused")), ValueError, "lookup refused"),
        (RaisingProperty(), KeyError, "'from the property'"),
        (RefusingEntries(), OSError, "refused"),
    ],
    ids=["__getattr__", "property", "call"],
)
def test_failing_mro_entries_are_passed_on(probe, base, error_type, message):
    assert str(raises(error_type, probe.resolve_bases, (A, base))) == message


@pytest.mark.parametrize(
    "base",
    [3, RaisingLookup(lambda: AttributeError("no")), MissingByAttributeErrorSubclass()],
    ids=["no attribute", "AttributeError", "AttributeError subclass"],
)
def test_non_class_base_without_mro_entries_stays(probe, base):
    bases = (A, base)
    assert probe.resolve_bases(bases) is bases


# --- the metaclass ----------------------------------------------------------------


@pytest.mark.parametrize(
    "bases, expected",
    [
        ((), type),
        ((A, B), type),
        ((Meta("M", (), {}), A), Meta),
        ((Meta("M", (), {}), DerivedMeta("D", (), {})), DerivedMeta),
        ((DerivedMeta("D", (), {}), Meta("M", (), {})), DerivedMeta),
        ((A, DerivedMeta("D", (), {}), Meta("M", (), {}), B), DerivedMeta),
    ],
)
def test_most_derived_metaclass_wins(probe, bases, expected):
    assert probe.calculate_metaclass(bases) is expected


@pytest.mark.parametrize(
    "bases",
    [
        (Meta("M", (), {}), OtherMeta("O", (), {})),
        (DerivedMeta("D", (), {}), A, OtherMeta("O", (), {})),
    ],
)
def test_metaclass_conflict(probe, bases):
    assert str(raises(TypeError, probe.calculate_metaclass, bases)) == CONFLICT


def test_derived_metaclass_makes_the_class(build):
    built = build(bases=(Meta("M", (), {}), DerivedMeta("D", (), {})), body=[("x", 1)])
    assert type(built.cls) is DerivedMeta
    assert built.cls.x == 1


# --- the namespace ------------------------------------------------------------------


class Recording:
    """A mapping that is not a dict; records every item assignment."""

    def __init__(self):
        self.data = {}
        self.stores = []

    def __setitem__(self, key, value):
        self.stores.append(key)
        self.data[key] = value

    def __getitem__(self, key):
        return self.data[key]


# The arguments of the latest PreparingMeta.__prepare__ call (kept out of the
# class: setting a class attribute on every call would itself grow references).
PREPARED = {}


class PreparingMeta(type):
    @classmethod
    def __prepare__(mcls, *args, **kwargs):
        PREPARED["last"] = (args, kwargs)
        return Recording()

    def __new__(mcls, name, bases, ns):
        return super().__new__(mcls, name, bases, ns.data if isinstance(ns, Recording) else ns)


class StatementMeta(type):
    """Gives a class statement a Recording namespace."""

    @classmethod
    def __prepare__(mcls, name, bases):
        return Recording()

    def __new__(mcls, name, bases, ns):
        return ns


def _statement_preamble(documented):
    """The names that a class statement of the running interpreter stores
    before the first statement of its body (a docstring counts as preamble)."""
    doc = '    "The doc."\n' if documented else ""
    ns = {"StatementMeta": StatementMeta}
    exec(f"class C(metaclass=StatementMeta):\n{doc}    body = 1\n", ns)  # noqa: S102
    stores = ns["C"].stores
    return stores[: stores.index("body")]


# 3.13 added "__firstlineno__" after "__qualname__".
PREAMBLE = _statement_preamble(documented=False)
DOCUMENTED_PREAMBLE = _statement_preamble(documented=True)


def preamble(qualname, doc=None, first_line=1):
    """The namespace items that PrepareNamespace stores, in the running
    interpreter's order."""
    values = {
        "__module__": MODULE,
        "__qualname__": qualname,
        "__firstlineno__": first_line,
        "__doc__": doc,
    }
    return [(key, values[key]) for key in (PREAMBLE if doc is None else DOCUMENTED_PREAMBLE)]


@pytest.mark.parametrize("first_line", [1, 24])
def test_namespace_without_metaclass_or_docstring(probe, first_line):
    ns = probe.prepare_namespace(None, (), "C", "Outer.C", MODULE, None, first_line)
    assert type(ns) is dict
    assert list(ns.items()) == preamble("Outer.C", first_line=first_line)


def test_namespace_with_docstring(build):
    built = build(bases=(A,), doc="The doc.")
    assert list(built.ns.items()) == preamble("C", "The doc.")
    assert built.cls.__doc__ == "The doc."
    assert built.cls.__module__ == MODULE


def test_metaclass_without_prepare_gets_a_new_dict(probe):
    ns = probe.prepare_namespace(object(), (A,), "C", "C", MODULE, "doc", 10)
    assert type(ns) is dict
    assert list(ns.items()) == preamble("C", "doc", first_line=10)


def test_prepare_may_return_any_mapping(build, probe):
    base = PreparingMeta("P", (), {})
    built = build("C", bases=(base,), doc="doc", body=[("x", 1), ("y", 2)])
    ns = built.ns
    assert type(ns) is Recording
    assert PREPARED["last"] == (("C", (base,)), {})
    assert PREPARED["last"][0][1] is built.resolved
    assert ns.stores == [*DOCUMENTED_PREAMBLE, "x", "y"]
    assert type(built.cls) is PreparingMeta
    assert (built.cls.x, built.cls.y) == (1, 2)


def test_orig_bases_need_a_dict_namespace(probe):
    bases = (Entries(PreparingMeta("P", (), {})),)
    resolved = probe.resolve_bases(bases)
    ns = probe.prepare_namespace(
        probe.calculate_metaclass(resolved), resolved, "C", "C", MODULE, None
    )
    error = raises(SystemError, probe.store_orig_bases, ns, bases, resolved)
    assert "bad argument to internal function" in str(error)
    assert "__orig_bases__" not in ns.data


class FailingPrepare(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        raise LookupError("no namespace")


class Refusing(dict):
    def __setitem__(self, key, value):
        if key == "__qualname__":
            raise ValueError("not this one")
        super().__setitem__(key, value)


class RefusingMeta(type):
    @classmethod
    def __prepare__(mcls, name, bases):
        return Refusing()


def test_failing_prepare_is_passed_on(probe):
    error = LookupError("lookup refused")
    assert (
        raises(
            LookupError,
            probe.prepare_namespace,
            RaisingLookup(lambda: error),
            (),
            "C",
            "C",
            MODULE,
            None,
        )
        is error
    )
    assert (
        str(
            raises(LookupError, probe.prepare_namespace, FailingPrepare, (), "C", "C", MODULE, None)
        )
        == "no namespace"
    )


def test_failing_namespace_store_is_passed_on(probe):
    error = raises(ValueError, probe.prepare_namespace, RefusingMeta, (), "C", "C", MODULE, None)
    assert str(error) == "not this one"


# --- namespace stores ------------------------------------------------------------------


class Watched(dict):
    def __init__(self):
        super().__init__()
        self.stores = []

    def __setitem__(self, key, value):
        self.stores.append(key)
        super().__setitem__(key, value)


def test_stores_into_an_exact_dict(probe):
    ns = {}
    fresh_key = "".join(["na", "me"])  # a str whose hash was never computed
    value = object()
    probe.set_namespace_item(ns, fresh_key, value)
    probe.set_namespace_item(ns, sys.intern("other"), 2)
    assert list(ns) == ["name", "other"]
    assert ns["name"] is value
    probe.set_namespace_item(ns, "name", 3)  # the same key: replaced, not added
    assert ns == {"name": 3, "other": 2}


def test_stores_into_a_dict_subclass_go_through_setitem(probe):
    ns = Watched()
    probe.set_namespace_item(ns, "x", 1)
    probe.set_namespace_item(ns, "y", 2)
    assert ns.stores == ["x", "y"]
    assert ns == {"x": 1, "y": 2}


def test_orig_bases_bypass_a_dict_subclass_setitem(probe):
    ns = Watched()
    bases = (Entries(A),)
    unchanged = (A,)
    probe.store_orig_bases(ns, unchanged, unchanged)
    assert ns == {}
    probe.store_orig_bases(ns, bases, (A,))
    assert ns.stores == []
    assert ns == {"__orig_bases__": bases}


def test_failing_store_into_a_mapping_is_passed_on(probe):
    assert (
        str(raises(ValueError, probe.set_namespace_item, Refusing(), "__qualname__", 1))
        == "not this one"
    )
    raises(TypeError, probe.set_namespace_item, (), "x", 1)


# --- the metaclass call and class cells -----------------------------------------------


def test_create_class_returns_whatever_the_metaclass_returns(probe):
    calls = []
    result = object()

    def metaclass(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    ns = {"__module__": MODULE}
    assert probe.create_class(metaclass, "C", (A,), ns) is result
    assert calls == [(("C", (A,), ns), {})]
    assert calls[0][0][2] is ns


@pytest.fixture
def make_cell(probe):
    return lambda: probe.make_function("cell")


def test_class_cell_is_empty_inside_the_metaclass_call(build, make_cell):
    seen = []

    class Base:
        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            try:
                seen.append(cls.method())
            except RuntimeError as exc:
                seen.append(str(exc))

    first, second = make_cell(), make_cell()
    built = build(bases=(Base,), body=[("method", first), ("other", second)], cells=[first, second])
    assert seen == ["super(): empty __class__ cell"]
    assert built.cls.method() is built.cls
    assert built.cls.other() is built.cls
    assert "__classcell__" not in built.ns


def test_statement_without_cells_leaves_methods_empty(build, make_cell):
    function = make_cell()
    build(body=[("method", function)])
    assert str(raises(RuntimeError, function)) == "super(): empty __class__ cell"


# --- references ----------------------------------------------------------------------


def test_success_paths_do_not_leak(build, probe, make_cell):
    entries = Entries(A, B)
    bases = (int, entries)
    meta_base = DerivedMeta("D", (), {})
    function = make_cell()
    doc = "doc"

    def statement():
        entries.seen.clear()
        build(bases=bases, doc=doc, body=[("method", function)], cells=[function])
        build(bases=(meta_base, A))
        build(bases=(PreparingMeta("P", (), {}),))
        build(body=[("x", doc)])

    check_leaks(
        statement, entries, entries.entries, bases, meta_base, function, doc, A, B, DerivedMeta
    )
    check_leaks(lambda: probe.resolve_bases((A, B)), A, B)


def test_failure_paths_do_not_leak(probe):
    list_entries = Entries(A, as_list=True)
    lookup = RaisingLookup(lambda: ValueError("lookup"))
    conflicting = (Meta("M", (), {}), OtherMeta("O", (), {}))
    changed = (Entries(PreparingMeta("P", (), {})),)
    recording = Recording()

    def failing_metaclass(name, bases, ns):
        raise OSError("metaclass")

    failures = [
        (TypeError, lambda: probe.resolve_bases((B, list_entries))),
        (ValueError, lambda: probe.resolve_bases((A, lookup))),
        (TypeError, lambda: probe.calculate_metaclass(conflicting)),
        (
            LookupError,
            lambda: probe.prepare_namespace(FailingPrepare, (A,), "C", "C", MODULE, "doc"),
        ),
        (ValueError, lambda: probe.prepare_namespace(RefusingMeta, (), "C", "C", MODULE, None)),
        (SystemError, lambda: probe.store_orig_bases(recording, changed, (A,))),
        (OSError, lambda: probe.create_class(failing_metaclass, "C", (A,), {})),
        (TypeError, lambda: probe.create_class(type, "C", (A, A), {})),
    ]

    def fail_all():
        list_entries.seen.clear()
        for expected, action in failures:
            try:
                action()
            except expected:
                pass
            else:
                raise AssertionError("did not fail")

    check_leaks(
        fail_all,
        list_entries,
        list_entries.entries,
        lookup,
        *conflicting,
        changed,
        recording,
        FailingPrepare,
        RefusingMeta,
        A,
        B,
    )
