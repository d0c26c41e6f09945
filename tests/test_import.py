"""Loading the module: create and exec, the module globals, the one-interpreter
rule, the import-time errors and the version check."""

from __future__ import annotations

import builtins
import dataclasses
import sys
import warnings

import pytest

from conftest import DESCRIBE_IMPORT, NATIVE_MODULE_FILE, raises, run_snippet

MODULE = "quenalric.errors.types"
ZLIB_MESSAGE = (
    "Failed to import 'zlib.decompress' - cannot initialise module strings. String compression "
    "was configured with the C macro 'OSTREL_COMPRESS_STRINGS=1'."
)
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

# Snippet prelude: create and exec the module by hand from a spec-like object.
LOAD_BY_HAND = f"""
import _imp, json, sys, types
ORIGIN = {str(NATIVE_MODULE_FILE)!r}
def spec(**attributes):
    fields = dict(name={MODULE!r}, origin=ORIGIN, loader=None, parent="quenalric.errors")
    fields.update(attributes)
    return types.SimpleNamespace(**{{k: v for k, v in fields.items() if v is not ...}})
"""


def test_module_globals(types_module):
    from quenalric.errors.codes import ErrorCode

    own = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(types_module)) - own == {
        "__builtins__",
        "dataclass",
        "ErrorCode",
        "QuenalricError",
        "QuenalricFailure",
        "__test__",
    }
    assert types_module.__doc__ == "Error types for Quenalric."
    assert types_module.__builtins__ is builtins
    assert types_module.__test__ == {}
    assert types_module.dataclass is dataclasses.dataclass
    assert types_module.ErrorCode is ErrorCode
    assert types_module.__package__ == "quenalric.errors"
    assert not hasattr(types_module, "__path__")
    assert sys.modules[MODULE] is types_module
    assert isinstance(sys.modules["ostrel_runtime"], type(sys))


def test_second_import_gives_the_same_module_without_running_the_body():
    result = run_snippet(
        """
        import importlib, json, sys
        import quenalric.errors.types as first
        record, failure = first.QuenalricError, first.QuenalricFailure
        first.__test__["marker"] = 1
        del sys.modules["quenalric.errors.types"]
        second = importlib.import_module("quenalric.errors.types")
        print(json.dumps([second is first, second.QuenalricError is record,
                          second.QuenalricFailure is failure, second.__test__]))
        """
    )
    assert result == [True, True, True, {"marker": 1}]


def test_exec_with_another_module_object_is_refused():
    result = run_snippet(
        prelude=LOAD_BY_HAND,
        code="""
        first, second = _imp.create_dynamic(spec()), _imp.create_dynamic(spec())
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as exc:
            message = str(exc)
        print(json.dumps([first is not second, message, _imp.create_dynamic(spec()) is first]))
        """,
    )
    assert result == [
        True,
        "Module 'types' has already been imported. Re-initialisation is not supported.",
        True,
    ]


@pytest.mark.parametrize(
    "attributes, expected",
    [
        ({}, {"__loader__": None, "__package__": "quenalric.errors"}),
        ({"loader": "a loader", "parent": None}, {"__loader__": "a loader", "__package__": None}),
        (
            {"submodule_search_locations": ["somewhere"]},
            {"__loader__": None, "__package__": "quenalric.errors", "__path__": ["somewhere"]},
        ),
        (
            {"submodule_search_locations": None},
            {"__loader__": None, "__package__": "quenalric.errors"},
        ),
        # Missing attributes are skipped: the new module's own defaults stay.
        ({"loader": ..., "parent": ...}, {"__loader__": None, "__package__": None}),
    ],
)
def test_create_copies_the_spec_attributes(attributes, expected):
    result = run_snippet(
        prelude=LOAD_BY_HAND,
        code=f"""
        module = _imp.create_dynamic(spec(**{attributes!r}))
        names = ("__loader__", "__file__", "__package__", "__path__")
        print(json.dumps({{n: getattr(module, n) for n in names if n in vars(module)}}))
        """,
    )
    assert result.pop("__file__") == str(NATIVE_MODULE_FILE)
    assert result == expected


def test_an_existing_module_table_entry_is_kept():
    result = run_snippet(
        prelude=LOAD_BY_HAND,
        code="""
        placeholder = types.ModuleType("quenalric.errors.types")
        sys.modules["quenalric.errors.types"] = placeholder
        module = _imp.create_dynamic(spec())
        _imp.exec_dynamic(module)
        kept = sys.modules["quenalric.errors.types"] is placeholder
        print(json.dumps([kept, hasattr(module, "QuenalricFailure")]))
        """,
    )
    assert result == [True, True]


def test_exec_enters_the_module_in_the_module_table():
    result = run_snippet(
        prelude=LOAD_BY_HAND,
        code="""
        sys.modules.pop("quenalric.errors.types", None)
        module = _imp.create_dynamic(spec())
        _imp.exec_dynamic(module)
        print(json.dumps(sys.modules.get("quenalric.errors.types") is module))
        """,
    )
    assert result is True


SUBINTERPRETER = """
import _xxsubinterpreters as interpreters
def import_in_subinterpreter():
    interp = interpreters.create()
    try:
        interpreters.run_string(interp, "import quenalric.errors.types")
    except interpreters.RunFailedError as exc:
        return str(exc)
    finally:
        interpreters.destroy(interp)
    return "imported"
"""


def test_a_second_interpreter_is_refused():
    result = run_snippet(
        prelude=SUBINTERPRETER,
        code="""
        import json
        import quenalric.errors.types
        print(json.dumps(import_in_subinterpreter()))
        """,
    )
    assert result == f"<class 'ImportError'>: {INTERPRETER_CHANGE}"


def test_a_second_interpreter_is_refused_after_a_failed_first_import(make_package):
    root = make_package(codes="raise RuntimeError('codes unavailable')\n")
    result = run_snippet(
        prelude=DESCRIBE_IMPORT + SUBINTERPRETER,
        code="""
        print(json.dumps([try_import()["message"], import_in_subinterpreter()]))
        """,
        path=root,
    )
    assert result == ["codes unavailable", f"<class 'ImportError'>: {INTERPRETER_CHANGE}"]


def test_a_failed_import_can_be_retried(make_package):
    root = make_package(
        codes="""
        import builtins
        if not getattr(builtins, "_codes_failed_once", False):
            builtins._codes_failed_once = True
            raise RuntimeError("first attempt fails")
        from quenalric.errors.codes_default import ErrorCode
        """
    )
    result = run_snippet(
        prelude=DESCRIBE_IMPORT,
        code="""
        first = try_import()
        second = try_import()
        from quenalric.errors.types import QuenalricFailure, QuenalricError
        failure = QuenalricFailure([QuenalricError("code", "message")])
        print(json.dumps([first, second, failure.args[0], failure.errors[0].message]))
        """,
        path=root,
    )
    failed, retried, message, record_message = result
    assert failed == {
        "ok": False,
        "type": "RuntimeError",
        "message": "first attempt fails",
        "entries": [["src/quenalric/errors/types.py", 7, "init quenalric.errors.types"]],
    }
    assert retried == {"ok": True}
    assert (message, record_message) == ("Quenalric error", "message")


@pytest.mark.parametrize(
    "setup, expected_type, expected_message",
    [
        ('sys.modules["zlib"] = None', "ImportError", ZLIB_MESSAGE),
        ('sys.modules["zlib"] = types.ModuleType("zlib")', "ImportError", ZLIB_MESSAGE),
        (
            "zlib.decompress = lambda data: (_ for _ in ()).throw(ValueError('damaged stream'))",
            "ValueError",
            "damaged stream",
        ),
        (
            "zlib.decompress = lambda data: bytearray(834)",
            "ImportError",
            (
                "cannot initialise module strings: zlib.decompress returned bytearray of -1 bytes, "
                "expected bytes of 834 bytes"
            ),
        ),
        (
            "zlib.decompress = lambda data: b'x' * 10",
            "ImportError",
            (
                "cannot initialise module strings: zlib.decompress returned bytes of 10 bytes, "
                "expected bytes of 834 bytes"
            ),
        ),
    ],
    ids=["zlib-none", "no-decompress", "decompress-raises", "not-bytes", "wrong-length"],
)
def test_constant_unpacking_errors(setup, expected_type, expected_message):
    result = run_snippet(
        prelude=DESCRIBE_IMPORT,
        code=f"""
        import types, zlib
        real_decompress = zlib.decompress
        {setup}
        failed = try_import()
        sys.modules["zlib"] = zlib
        zlib.decompress = real_decompress
        print(json.dumps([failed, try_import()]))
        """,
    )
    failed, retried = result
    assert failed == {
        "ok": False,
        "type": expected_type,
        "message": expected_message,
        "entries": [],
    }
    assert retried == {"ok": True}


@pytest.mark.parametrize(
    "text, packed",
    [
        ("3.10.13 (main, Jan  1 2026, 00:00:00) [GCC 12.2.0]", 0x030A0D00),
        ("3.11.7", 0x030B0700),
        ("3.10", 0x030A0000),
        ("3.10.1.2.9", 0x030A0102),
        ("3.10a7", 0x030A0000),
        ("", 0),
    ],
)
def test_version_packing(probe, text, packed):
    assert probe.pack_version(text) == packed


def test_running_version_is_accepted_silently(probe):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        probe.check_version(probe.pack_version(sys.version))


def test_version_mismatch_warns_once(probe):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.check_version(probe.pack_version("3.11.7"))
    assert [(w.category, str(w.message)) for w in caught] == [
        (
            RuntimeWarning,
            (
                "compile time Python version 3.10 of module 'quenalric.errors.types' "
                "does not match runtime version 3.11"
            ),
        )
    ]


def test_version_mismatch_turned_into_an_error(probe):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        error = raises(RuntimeWarning, probe.check_version, probe.pack_version("3.11.7"))
    assert "does not match runtime version 3.11" in str(error)
    assert error.__traceback__.tb_next is None  # no entry of the module
