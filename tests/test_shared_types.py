"""The shared function type and its metatype: the type objects themselves,
the registry module that every module built with the runtime shares, and the
validation of what an earlier module registered there."""

from __future__ import annotations

import sys
import textwrap
import types

import pytest

from conftest import DESCRIBE_IMPORT, MODULE_SCOPE, SOURCE_FILE, check_leaks, raises, run_snippet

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
    assert result == [True, True, ["Quenalric error"]]


@pytest.mark.parametrize(
    "value, message",
    [
        ("42", "Shared Ostrel type ostrel_function_or_method is not a type object"),
        (
            "type('Other', (), {})",
            "Shared Ostrel type ostrel_function_or_method has the wrong size, try recompiling",
        ),
    ],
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


def test_any_preregistered_metatype_is_accepted():
    result = run_snippet(f"""
        import json, sys, types
        class Meta(type):
            pass
        registry = types.ModuleType("{REGISTRY}")
        registry._common_types_metatype = Meta
        sys.modules["{REGISTRY}"] = registry
        import quenalric.errors.types as module
        function_type = type(module.QuenalricFailure.__init__)
        print(json.dumps([
            type(function_type) is Meta,
            registry.ostrel_function_or_method is function_type,
            registry._common_types_metatype is Meta,
            module.QuenalricFailure([]).args,
        ]))
    """)
    assert result == [True, True, True, ["Quenalric error"]]


def test_a_preregistered_metatype_that_is_no_metaclass_fails_the_import():
    # Any type is accepted under "_common_types_metatype", but only a subclass
    # of type can become the function type's type: int would crash the collector.
    result = run_snippet(
        DESCRIBE_IMPORT
        + textwrap.dedent(f"""
        import types
        registry = types.ModuleType("{REGISTRY}")
        registry._common_types_metatype = int
        sys.modules["{REGISTRY}"] = registry
        outcome = try_import()
        import gc
        gc.collect()
        outcome["registered"] = hasattr(registry, "ostrel_function_or_method")
        print(json.dumps(outcome))
    """)
    )
    assert result == {
        "ok": False,
        "type": "TypeError",
        "message": "Shared Ostrel metatype int is not a subclass of type",
        "entries": [[SOURCE_FILE, 1, MODULE_SCOPE]],
        "registered": False,
    }
