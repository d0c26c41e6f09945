"""The shared function type and its metatype: the type objects themselves,
the registry module that every module built with the runtime shares, and the
validation of what an earlier module registered there."""

from __future__ import annotations

import sys
import textwrap
import types

import pytest

from support.children import DESCRIBE_IMPORT, run_snippet
from support.leaks import check_leaks
from support.paths import SOURCE_FILE
from support.raising import raises
from support.texts import FAILURE_MESSAGE, MODULE_SCOPE

REGISTRY = "_ostrel_3_2_3"

# Bits that type creation adds on its own: heap type, ready, valid version tag.
ADDED_BY_TYPE_CREATION = (1 << 9) | (1 << 12) | (1 << 19)


@pytest.fixture(scope="session")
def function_type(probe, types_module):
    return probe.function_type()


@pytest.fixture(scope="session")
def metatype(probe, types_module):
    return probe.metatype()


def test_type_objects(function_type, metatype):
    assert function_type.__name__ == function_type.__qualname__ == "ostrel_function_or_method"
    assert metatype.__name__ == metatype.__qualname__ == "_common_types_metatype"
    assert type(function_type) is metatype
    assert metatype.__bases__ == (type,)
    assert function_type.__bases__ == (object,)
    # The function type's __module__ comes from the metatype's getter.
    assert function_type.__module__ == REGISTRY
    assert metatype.__dict__["__module__"].__get__(function_type, metatype) == REGISTRY
    assert function_type.__flags__ & ~ADDED_BY_TYPE_CREATION == 0x24D80
    assert metatype.__flags__ & 0x180 == 0x180


@pytest.mark.parametrize("which", ["function_type", "metatype"])
def test_types_are_neither_instantiable_nor_mutable(request, which):
    cls = request.getfixturevalue(which)
    name = f"{REGISTRY}.{cls.__name__}"
    assert str(raises(TypeError, cls)) == f"cannot create '{name}' instances"
    error = raises(TypeError, setattr, cls, "extra", 1)
    assert str(error) == f"cannot set 'extra' attribute of immutable type '{name}'"
    raises(TypeError, delattr, cls, "__doc__")
    assert "extra" not in cls.__dict__


def test_registry_holds_the_types_that_module_and_probe_use(types_module, function_type, metatype):
    registry = sys.modules[REGISTRY]
    assert type(registry) is types.ModuleType
    assert registry.__name__ == REGISTRY
    assert registry.__dict__["ostrel_function_or_method"] is function_type
    assert registry.__dict__["_common_types_metatype"] is metatype
    init = types_module.QuenalricFailure.__dict__["__init__"]
    assert type(init) is function_type
    assert type(type(init)) is metatype


def test_registered_type_of_another_size_is_refused(probe, function_type):
    registry = sys.modules[REGISTRY].__dict__
    error = raises(TypeError, probe.register_wrong_size)
    assert str(error) == (
        "Shared Ostrel type ostrel_function_or_method has the wrong size, try recompiling"
    )
    assert registry["ostrel_function_or_method"] is function_type

    def refused():
        try:
            probe.register_wrong_size()
        except TypeError:
            pass

    check_leaks(refused, function_type, registry)


@pytest.mark.parametrize(
    "part, mismatch",
    [
        ("item size", "item size"),
        ("flags", "flags"),
        ("__dictoffset__", "dict offset"),
        ("__vectorcalloffset__", "vectorcall offset"),
        ("__weaklistoffset__", "weak-reference offset"),
    ],
)
def test_registered_type_of_another_layout_is_refused(probe, function_type, part, mismatch):
    error = raises(TypeError, probe.register_changed_layout, part)
    assert str(error) == (
        f"Shared Ostrel type ostrel_function_or_method has the wrong layout ({mismatch}), "
        "try recompiling"
    )
    assert sys.modules[REGISTRY].__dict__["ostrel_function_or_method"] is function_type


@pytest.mark.parametrize("first", ["probe", "module"])
def test_second_module_gets_the_first_ones_types(first):
    result = run_snippet(f"""
        import json, sys
        if {first!r} == "probe":
            import _ostrel_probe as probe
            import quenalric.errors.types as module
        else:
            import quenalric.errors.types as module
            import _ostrel_probe as probe
        registry = sys.modules["{REGISTRY}"].__dict__
        init = module.QuenalricFailure.__init__
        failure = module.QuenalricFailure([])
        print(json.dumps([
            type(init) is probe.function_type() is registry["ostrel_function_or_method"],
            type(type(init)) is probe.metatype() is registry["_common_types_metatype"],
            failure.args,
        ]))
    """)
    assert result == [True, True, [FAILURE_MESSAGE]]


@pytest.mark.parametrize(
    "value, message",
    [
        ("42", "Shared Ostrel type ostrel_function_or_method is not a type object"),
        (
            "type('Other', (), {})",
            "Shared Ostrel type ostrel_function_or_method has the wrong size, try recompiling",
        ),
        (
            "type('Larger', (), {'__slots__': tuple(f's{i}' for i in range(64))})",
            "Shared Ostrel type ostrel_function_or_method has the wrong size, try recompiling",
        ),
    ],
    ids=["no type", "smaller", "larger"],
)
def test_preregistered_function_type_is_validated(value, message):
    result = run_snippet(
        DESCRIBE_IMPORT
        + textwrap.dedent(f"""
        import types
        registry = types.ModuleType("{REGISTRY}")
        registry.ostrel_function_or_method = {value}
        sys.modules["{REGISTRY}"] = registry
        outcome = try_import()
        outcome["kept"] = type(registry.ostrel_function_or_method).__name__
        outcome["in_modules"] = "quenalric.errors.types" in sys.modules
        print(json.dumps(outcome))
    """)
    )
    assert result["ok"] is False
    assert (result["type"], result["message"]) == ("TypeError", message)
    assert result["entries"] == [[SOURCE_FILE, 1, MODULE_SCOPE]]
    assert result["kept"] == ("int" if value == "42" else "type")
    assert result["in_modules"] is False


@pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="from 3.12 on the collector runs between byte codes, never inside a type's creation",
)
def test_a_function_type_registered_while_the_module_makes_its_own_is_validated():
    # The module looks for the function type, finds none and makes its own;
    # a collection meanwhile runs a callback that registers another type
    # under the name first. That one wins, and is validated as a type found
    # in the registry is.
    result = run_snippet(
        DESCRIBE_IMPORT
        + textwrap.dedent(f"""
        import gc, types
        registry = types.ModuleType("{REGISTRY}")
        sys.modules["{REGISTRY}"] = registry
        class NameWatch:
            # Compared with the name by each lookup of it in the registry.
            looked_up = False
            def __hash__(self):
                return hash("ostrel_function_or_method")
            def __eq__(self, other):
                NameWatch.looked_up = True
                return False
        vars(registry)[NameWatch()] = None
        def register(phase, info):
            if NameWatch.looked_up and "ostrel_function_or_method" not in vars(registry):
                registry.ostrel_function_or_method = type("Other", (), {{}})
        gc.callbacks.append(register)
        gc.set_threshold(1)
        outcome = try_import()
        gc.set_threshold(700)
        gc.callbacks.remove(register)
        outcome["kept"] = registry.ostrel_function_or_method.__name__
        print(json.dumps(outcome))
    """)
    )
    message = "Shared Ostrel type ostrel_function_or_method has the wrong size, try recompiling"
    assert result == {
        "ok": False,
        "type": "TypeError",
        "message": message,
        "entries": [[SOURCE_FILE, 1, MODULE_SCOPE]],
        "kept": "Other",
    }


# Metatypes planted in the registry before the import, each with the part
# that gives it away. Only the runtime's own metatype has the layout that the
# function type is made with and refuses to make classes.
FOREIGN_METATYPES = {
    "int": ("int", "is not a subclass of type"),
    "Python metaclass": (
        "type('Meta', (type,), {})",
        "has the wrong layout (flags), try recompiling",
    ),
    "abc.ABCMeta": ("abc.ABCMeta", "has the wrong layout (flags), try recompiling"),
    "ctypes metatype": (
        "type(ctypes.Structure)",
        # 3.13 gives it fields of its own.
        "has the wrong size, try recompiling"
        if sys.version_info >= (3, 13)
        else "has the wrong layout (flags), try recompiling",
    ),
}


@pytest.mark.parametrize("name", FOREIGN_METATYPES)
def test_a_foreign_metatype_is_refused_and_left_as_it_is(name):
    source, mismatch = FOREIGN_METATYPES[name]
    result = run_snippet(
        DESCRIBE_IMPORT
        + textwrap.dedent(f"""
        import abc, ctypes, gc, types
        meta = {source}
        before = (sorted(vars(meta)), meta.__new__, meta.__flags__ & 0x180)
        registry = types.ModuleType("{REGISTRY}")
        registry._common_types_metatype = meta
        sys.modules["{REGISTRY}"] = registry
        outcome = try_import()
        gc.collect()
        outcome["unchanged"] = (sorted(vars(meta)), meta.__new__, meta.__flags__ & 0x180) == before
        outcome["registered"] = hasattr(registry, "ostrel_function_or_method")
        # A registry without it lets the next import succeed.
        del sys.modules["{REGISTRY}"]
        import quenalric.errors.types as module
        outcome["then"] = module.QuenalricFailure([]).args
        print(json.dumps(outcome))
    """)
    )
    assert result == {
        "ok": False,
        "type": "TypeError",
        "message": f"Shared Ostrel type _common_types_metatype {mismatch}",
        "entries": [[SOURCE_FILE, 1, MODULE_SCOPE]],
        "unchanged": True,
        "registered": False,
        "then": [FAILURE_MESSAGE],
    }


# Every way of making a class from the function type; each must be refused as
# the class statement is, with the metatype's "cannot create" error.
DERIVATIONS = [
    "class X(T): pass",
    "type('X', (T,), {})",
    "type.__new__(type, 'X', (T,), {})",
    "types.new_class('X', (T,))",
    "type(T)('X', (T,), {})",
]


def test_deriving_from_the_function_type_is_refused():
    result = run_snippet(f"""
        import json, types
        import quenalric.errors.types as module
        T = type(module.QuenalricFailure.__init__)
        outcomes = []
        for source in {DERIVATIONS!r}:
            try:
                exec(source)
            except TypeError as exc:
                outcomes.append(str(exc))
            else:
                outcomes.append("derived")
        failure = module.QuenalricFailure([1])
        print(json.dumps([outcomes, failure.args, failure.errors]))
    """)
    outcomes, args, errors = result
    assert outcomes == [f"cannot create '{REGISTRY}._common_types_metatype' instances"] * len(
        DERIVATIONS
    )
    assert (args, errors) == ([FAILURE_MESSAGE], [1])


# Classes of the function type's basic size whose layout differs, each with
# the part of the layout that gives it away.
IMPOSTORS = {
    "slots": (
        "type('Impostor', (), {'__slots__': tuple(f's{i}' for i in range(SLOTS))})",
        "flags",
    ),
    "exception slots": (
        "type('Impostor', (Exception,), {'__slots__': tuple(f's{i}' for i in range(EXC_SLOTS))})",
        "flags",
    ),
}


@pytest.mark.parametrize("name", IMPOSTORS)
def test_a_type_of_the_right_size_but_another_layout_is_refused(name):
    source, mismatch = IMPOSTORS[name]
    result = run_snippet(
        DESCRIBE_IMPORT
        + textwrap.dedent(f"""
        import types
        import _ostrel_probe as probe
        size = probe.function_type().__basicsize__
        pointer = 8 if sys.maxsize > 2**32 else 4
        SLOTS = (size - object.__basicsize__) // pointer
        EXC_SLOTS = (size - Exception.__basicsize__) // pointer
        impostor = {source}
        registry = types.ModuleType("{REGISTRY}")
        registry.ostrel_function_or_method = impostor
        registry._common_types_metatype = probe.metatype()
        del sys.modules["{REGISTRY}"]
        sys.modules["{REGISTRY}"] = registry
        outcome = try_import()
        outcome["same size"] = impostor.__basicsize__ == size
        print(json.dumps(outcome))
    """)
    )
    assert result["same size"]
    assert result["ok"] is False
    message = (
        f"Shared Ostrel type ostrel_function_or_method has the wrong layout ({mismatch}), "
        "try recompiling"
    )
    assert (result["type"], result["message"]) == ("TypeError", message)
    assert result["entries"] == [[SOURCE_FILE, 1, MODULE_SCOPE]]


def test_the_module_holds_a_reference_of_its_own_to_each_shared_type():
    # The probe registers both types first; the module finds them there. Its
    # state keeps one reference to each, and each of its functions one more
    # to the function type; dropping the registry leaves them in use.
    result = run_snippet(f"""
        import gc, json, sys
        import _ostrel_probe as probe
        T, M = probe.function_type(), probe.metatype()
        gc.collect()
        before = sys.getrefcount(T), sys.getrefcount(M)
        import quenalric.errors.types as module
        gc.collect()
        after = sys.getrefcount(T), sys.getrefcount(M)
        functions = sum(1 for o in gc.get_objects() if type(o) is T)
        del sys.modules["{REGISTRY}"]
        gc.collect()
        failure = module.QuenalricFailure([])
        print(json.dumps([after[0] - before[0], functions, after[1] - before[1], failure.args]))
    """)
    type_delta, functions, metatype_delta, args = result
    assert type_delta == 1 + functions
    assert metatype_delta == 1
    assert args == [FAILURE_MESSAGE]


def test_the_metatype_made_by_the_module_has_the_references_that_its_holders_explain():
    # The module makes both types. Every reference to the metatype has a
    # holder: those that the collector sees (the registry, its own MRO, its
    # descriptors, the module, whose state holds it), and the function type,
    # its instance.
    result = run_snippet("""
        import gc, json, sys
        from quenalric.errors.types import QuenalricFailure
        function_type = type(QuenalricFailure.__init__)
        metatype = type(function_type)
        gc.collect()
        seen = [r for r in gc.get_referrers(metatype) if r is not globals()]
        # Less the call's argument and the name "metatype".
        print(json.dumps([sys.getrefcount(metatype) - 2, len(seen), metatype.__name__]))
    """)
    count, seen, name = result
    assert name == "_common_types_metatype"
    assert count == seen + 1
