"""Loading the module: create and exec, the module globals, the one-interpreter
rule, the import-time errors and the version check."""

from __future__ import annotations

import builtins
import dataclasses
import json
import os
import shutil
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

from support.children import DESCRIBE_IMPORT, debug_hooks, run_python, run_snippet
from support.constant_table import UNPACKED_SIZE
from support.paths import (
    FALLBACK_SOURCE_FILE,
    NATIVE_MODULE_FILE,
    REFERENCE_SOURCE,
    ROOT,
    SOURCE_FILE,
)
from support.raising import raises
from support.texts import FAILURE_MESSAGE, MODULE_SCOPE

MODULE = "quenalric.errors.types"
TESTS_DIR = Path(__file__).resolve().parent
ZLIB_MESSAGE = (
    "Failed to import 'zlib.decompress' - cannot initialise module strings. String compression "
    "was configured with the C macro 'OSTREL_COMPRESS_STRINGS=1'."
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


# The module imported again, three times: after its entry in the module
# table is deleted, or through importlib.reload. The plain module, the
# reference source imported from a directory on the path, runs its body
# each time: new classes; after the deletion it is a new module as well,
# without what was set on the first. The native module runs nothing again
# and keeps its count: after the deletion its create step hands back the
# module that exists, and a reload never gets to its exec step (the
# interpreter runs a module definition's exec slots once per module).
IMPORTED_AGAIN = """
import gc, importlib, json, sys
def again(module, how):
    if how == "reload":
        return importlib.reload(module)
    del sys.modules[module.__name__]
    return importlib.import_module(module.__name__)
def report(first, how):
    record, failure = first.QuenalricError, first.QuenalricFailure
    first.marker = "set"
    gc.collect()
    count = sys.getrefcount(first)
    for _ in range(3):
        module = again(first, how)
    same = module is first
    module = sys.modules[first.__name__]
    classes = [module.QuenalricError is record, module.QuenalricFailure is failure]
    marker = getattr(module, "marker", None)
    del module
    gc.collect()
    return [same, classes, marker, sys.getrefcount(first) - count]
import quenalric.errors.types as native
import plain_types
print(json.dumps([report(native, {how!r}), report(plain_types, {how!r})[:3]]))
"""


@pytest.mark.parametrize("how", ["deleted from the module table", "reload"])
def test_an_import_again_runs_nothing_and_gives_the_same_module(tmp_path, how):
    shutil.copy(REFERENCE_SOURCE, tmp_path / "plain_types.py")
    result = run_snippet(
        prelude=f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\n",
        code=IMPORTED_AGAIN.format(how=how),
        env={"PYTHONDONTWRITEBYTECODE": "1"},
    )
    native, plain = result
    assert native == [True, [True, True], "set", 0]
    assert plain == [how == "reload", [False, False], "set" if how == "reload" else None]


# Loading the extension under another name, after the import (or before
# it, by hand): the module that exists stays exactly as it was.
LOAD_UNDER_ANOTHER_NAME = f"""
import importlib, importlib.util, json, sys
def load(name):
    spec = importlib.util.spec_from_file_location(name, {str(NATIVE_MODULE_FILE)!r})
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
def refused(load, *args):
    try:
        load(*args)
    except ImportError as exc:
        return [str(exc), exc.name]
"""
ALREADY_IMPORTED = (
    "Module 'types' has already been imported as {!r}; it cannot also be loaded as {!r}."
)


@pytest.mark.parametrize("first", ["import", "by hand"])
def test_loading_under_another_name_is_refused(first):
    result = run_snippet(
        prelude=LOAD_UNDER_ANOTHER_NAME,
        code=f"""
        if {first!r} == "import":
            import quenalric.errors.types as module
            spec, loader = module.__spec__, module.__loader__
            message = refused(load, "alt.types")
            kept = [module.__spec__ is spec, module.__loader__ is loader,
                    importlib.reload(module) is module, "alt.types" in sys.modules]
        else:
            # The classes' module is quenalric.errors.types: the module
            # stands there in the module table.
            module = load("alt.types")
            del sys.modules["quenalric.errors.types"]
            message = refused(importlib.import_module, "quenalric.errors.types")
            kept = [module.__name__, "quenalric.errors.types" in sys.modules]
        same = load(module.__name__) is module
        failure = module.QuenalricFailure([1])
        print(json.dumps([message, kept, same, failure.args, failure.errors]))
        """,
    )
    if first == "import":
        assert result[:2] == [
            [ALREADY_IMPORTED.format(MODULE, "alt.types"), "alt.types"],
            [True, True, True, False],
        ]
    else:
        assert result[:2] == [
            [ALREADY_IMPORTED.format("alt.types", MODULE), MODULE],
            ["alt.types", False],
        ]
    assert result[2:] == [True, [FAILURE_MESSAGE], [1]]


# A create step after the import, by hand, with a spec named `name`, after
# `change` was applied to the module: the module given back, or the
# refusal. The names are compared and shown as strings: no method of a str
# subclass runs. (Its hash is str's: up to 3.11 the interpreter's own
# loading hashes the spec's name before the create step.)
SECOND_CREATE = """
class Name(str):
    def __eq__(self, other):
        raise AssertionError("called")
    __ne__ = __eq__
    __hash__ = str.__hash__
    def __repr__(self):
        raise AssertionError("called")
    __str__ = __repr__
import quenalric.errors.types as module
{change}
try:
    outcome = [_imp.create_dynamic(spec(name={name})) is module]
except Exception as exc:
    outcome = [type(exc).__name__, str(exc), exc.name]
print(json.dumps(outcome))
"""
OTHER = "'alt.types'"
SECOND_CREATES = {
    "its own name": ("", repr(MODULE), [True]),
    "its own name as a str subclass": ("", f"Name({MODULE!r})", [True]),
    "another name as a str subclass": (
        "",
        f"Name({OTHER})",
        ["ImportError", ALREADY_IMPORTED.format(MODULE, "alt.types"), "alt.types"],
    ),
    "the module's name a str subclass": (
        f"module.__name__ = Name({OTHER})",
        repr(MODULE),
        ["ImportError", ALREADY_IMPORTED.format("alt.types", MODULE), MODULE],
    ),
    "the module's name no str": (
        "module.__name__ = 42",
        repr(MODULE),
        ["ImportError", ALREADY_IMPORTED.format(42, MODULE), MODULE],
    ),
    "the module without a name, its own name": (
        "del module.__name__",
        repr(MODULE),
        ["ImportError", ALREADY_IMPORTED.format(None, MODULE), MODULE],
    ),
    "the module without a name, another name": (
        "del module.__name__",
        OTHER,
        ["ImportError", ALREADY_IMPORTED.format(None, "alt.types"), "alt.types"],
    ),
}


@pytest.mark.parametrize("case", SECOND_CREATES)
def test_a_second_create_gives_the_module_or_refuses_by_name(case):
    change, name, expected = SECOND_CREATES[case]
    result = run_snippet(prelude=LOAD_BY_HAND, code=SECOND_CREATE.format(change=change, name=name))
    assert result == expected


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


def test_a_file_attribute_that_is_no_str_is_passed_over_in_the_search_for_the_source():
    # A loader may leave __file__ None: the source is then looked for along
    # the package's path, where the staged package has it.
    result = run_snippet(
        prelude=LOAD_BY_HAND,
        code="""
        import quenalric.errors
        module = _imp.create_dynamic(spec())
        module.__file__ = None
        _imp.exec_dynamic(module)
        print(json.dumps(module.QuenalricFailure.__init__.__code__.co_filename))
        """,
    )
    assert result == SOURCE_FILE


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


@pytest.mark.parametrize("replacement", ["removed", "not a module"])
def test_a_module_table_without_builtins_keeps_it_so(replacement):
    # The module takes the interpreter's own builtins (the dict that its
    # globals would get as a plain module) and makes no module "builtins".
    result = run_snippet(f"""
        import json, sys
        import dataclasses, quenalric.errors.codes  # what the import needs, first
        builtins_dict = sys.modules["builtins"].__dict__
        if {replacement!r} == "removed":
            del sys.modules["builtins"]
        else:
            sys.modules["builtins"] = stand_in = object()
        import quenalric.errors.types as module
        table = sys.modules.get("builtins", "absent")
        failure = module.QuenalricFailure([1])
        print(json.dumps([
            table == "absent" if {replacement!r} == "removed" else table is stand_in,
            module.__builtins__ is builtins_dict,
            failure.args, failure.errors, module.QuenalricError(1, "m").message,
        ]))
    """)
    assert result == [True, True, [FAILURE_MESSAGE], [1], "m"]


@pytest.mark.parametrize("retry", [False, True], ids=["first attempt", "retry"])
def test_a_failing_lookup_of_builtins_in_the_module_table_fails_the_import(retry):
    # A key of the module table whose comparison with "builtins" fails: that
    # error is the import's, and no module "builtins" is made in its place;
    # also on a retry, after an attempt that failed later has left the
    # module table as a finished set-up leaves it.
    result = run_snippet(
        prelude=DESCRIBE_IMPORT,
        code=f"""
        import dataclasses, quenalric.errors.codes  # what the import needs, first
        if {retry!r}:
            codes = sys.modules.pop("quenalric.errors.codes")
            sys.modules["quenalric.errors.codes"] = None
            assert try_import()["type"] == "ModuleNotFoundError"
            sys.modules["quenalric.errors.codes"] = codes
        class CollidingKey:
            def __hash__(self):
                return hash("builtins")
            def __eq__(self, other):
                raise ValueError("not comparable")
        # A key that the next step's lookup, of "ostrel_runtime", compares
        # first: the exec step must end at the failed lookup instead.
        went_on = []
        class NextLookup:
            def __hash__(self):
                return hash("ostrel_runtime")
            def __eq__(self, other):
                went_on.append(True)
                return NotImplemented
        builtins_module = sys.modules.pop("builtins")
        runtime_module = sys.modules.pop("ostrel_runtime", None)
        sys.modules[CollidingKey()] = sys.modules[NextLookup()] = None
        if runtime_module is not None:
            sys.modules["ostrel_runtime"] = runtime_module
        went_on.clear()  # the store just made compared the keys
        failed = try_import()
        for key in [key for key in sys.modules if type(key) in (CollidingKey, NextLookup)]:
            del sys.modules[key]
        made = "builtins" in sys.modules
        sys.modules["builtins"] = builtins_module
        print(json.dumps([failed, made, went_on, try_import()]))
        """,
    )
    failed, made, went_on, retried = result
    assert failed == {"ok": False, "type": "ValueError", "message": "not comparable", "entries": []}
    assert made is False
    assert went_on == []
    assert retried == {"ok": True}


@pytest.mark.parametrize("table", ["with builtins", "without builtins"])
def test_a_failing_import_retried_leaks_nothing(table):
    # Each attempt runs the module's set-up up to the import of the codes in
    # its body, which fails: the builtins, super, the empty bytes and the names
    # that it holds are released with what the next attempt holds in their place.
    result = run_snippet(
        prelude=DESCRIBE_IMPORT,
        code=f"""
        sys.path.insert(0, {str(TESTS_DIR)!r})
        from support.leaks import check_leaks
        import dataclasses, quenalric.errors  # what the import needs, first
        builtins_module = sys.modules["builtins"]
        if {table!r} == "without builtins":
            del sys.modules["builtins"]
        sys.modules["quenalric.errors.codes"] = None
        outcomes = set()
        check_leaks(lambda: outcomes.add(json.dumps(try_import())),
                    builtins_module, vars(builtins_module), super, b"", sys.intern("builtins"))
        print(json.dumps(sorted(json.loads(outcome) for outcome in outcomes)))
        """,
    )
    assert result == [
        {
            "ok": False,
            "type": "ModuleNotFoundError",
            "message": "import of quenalric.errors.codes halted; None in sys.modules",
            "entries": [[SOURCE_FILE, 7, "init quenalric.errors.types"]],
        }
    ]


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


# Snippet prelude: run_in(kind, code) runs `code` in a new sub-interpreter and
# returns what the code passed to report(text). A "legacy" interpreter shares
# the main interpreter's GIL and loads any extension; an "isolated" one (3.12
# on) has its own GIL and loads only extensions that declare support for it.
SUBINTERPRETERS = """
import importlib.util, os, sys, textwrap
try:
    import _interpreters as interpreters  # 3.13
except ImportError:
    import _xxsubinterpreters as interpreters

def new_interpreter(kind):
    if hasattr(interpreters, "new_config"):
        return interpreters.create(kind)
    if sys.version_info >= (3, 12):
        return interpreters.create(isolated=kind == "isolated")
    assert kind == "legacy", "no interpreter with its own GIL before 3.12"
    return interpreters.create()

def run_in(kind, code):
    read, write = os.pipe()
    interp = new_interpreter(kind)
    try:
        prelude = f"import os\\ndef report(text):\\n    os.write({write}, text.encode())\\n"
        failed = interpreters.run_string(interp, prelude + textwrap.dedent(code))
        if failed is not None:  # 3.13 returns what escaped instead of raising it
            raise RuntimeError(failed.formatted)
    finally:
        interpreters.destroy(interp)
        os.close(write)
    with os.fdopen(read, encoding="utf-8") as pipe:
        return pipe.read()

def import_in_subinterpreter(kind):
    return run_in(kind, '''
        try:
            import quenalric.errors.types
        except BaseException as exc:
            report(f"{type(exc).__name__}: {exc}")
        else:
            report("imported")
    ''')
"""
OWN_GIL = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="interpreters with their own GIL came with 3.12"
)
INTERPRETER_KINDS = ["legacy", pytest.param("isolated", marks=OWN_GIL)]


def subinterpreter_prelude(prelude=""):
    return prelude + SUBINTERPRETERS


@pytest.mark.parametrize("kind", INTERPRETER_KINDS)
def test_a_second_interpreter_imports_a_module_of_its_own(kind):
    result = run_snippet(
        prelude=subinterpreter_prelude(),
        code=f"""
        import json
        import quenalric.errors.types as module
        other = import_in_subinterpreter({kind!r})
        failure = module.QuenalricFailure([])
        print(json.dumps([other, failure.args]))
        """,
    )
    assert result == ["imported", [FAILURE_MESSAGE]]  # the main interpreter's still works


@pytest.mark.parametrize("kind", INTERPRETER_KINDS)
def test_a_second_interpreter_imports_after_a_failed_first_import(make_package, kind):
    root = make_package(codes="raise RuntimeError('codes unavailable')\n")
    result = run_snippet(
        prelude=subinterpreter_prelude(DESCRIBE_IMPORT),
        code=f"""
        first = try_import()["message"]
        print(json.dumps([first, import_in_subinterpreter({kind!r})]))
        """,
        path=root,
    )
    first, other = result
    assert first == "codes unavailable"
    assert other == "RuntimeError: codes unavailable"  # its own import, not a refusal


@OWN_GIL
def test_an_interpreter_with_its_own_gil_imports_before_the_main_one():
    result = run_snippet(
        prelude=subinterpreter_prelude(),
        code="""
        import json
        isolated = import_in_subinterpreter("isolated")
        leftover = "quenalric.errors.types" in sys.modules
        import quenalric.errors.types as module
        failure = module.QuenalricFailure([1])
        print(json.dumps([isolated, leftover, failure.errors,
                          import_in_subinterpreter("legacy")]))
        """,
    )
    assert result == ["imported", False, [1], "imported"]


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
        "entries": [[FALLBACK_SOURCE_FILE, 7, "init quenalric.errors.types"]],
    }
    assert retried == {"ok": True}
    assert (message, record_message) == (FAILURE_MESSAGE, "message")


# The extension alone, its source in a checkout on the package path.
SEARCH_PATH = """
import quenalric.errors
quenalric.errors.__path__ = quenalric.errors.__path__ + [{checkout!r}]
"""


def source_checkout(tmp_path):
    checkout = tmp_path / "checkout"
    checkout.mkdir()
    shutil.copy(REFERENCE_SOURCE, checkout / "types.py")
    return str(checkout)


# Set-ups in which a plain module imports, with the package path of
# SEARCH_PATH in `path` (a list); CHECKOUT or FALLBACK says where the search
# must find the source. While the module is being made, os.path and the
# methods of the path and of its entries are out of use: the search calls none
# of them.
CHECKOUT = "checkout"
FALLBACK = "fallback"
BEING_MADE = """
def being_made():
    # Called (through one method) from the module's exec step.
    return sys._getframe(2).f_code.co_name in ("exec_module", "_call_with_frames_removed")
"""
SEARCH_SETUPS = {
    "os.path.isfile raises": (
        """
        import os.path
        from unittest import mock
        mock.patch("os.path.isfile", side_effect=OSError).start()
        """,
        CHECKOUT,
    ),
    "os.path.isfile deleted": ("import os.path\ndel os.path.isfile", CHECKOUT),
    "os.path.join gives no str": (
        """
        import os.path
        os.path.join = lambda *parts: 42
        os.path.dirname = lambda path: 42
        """,
        CHECKOUT,
    ),
    "a path whose walk raises": (
        """
        class SearchPath(list):
            def __iter__(self):
                if being_made():
                    raise ValueError("no path")
                return list.__iter__(self)
            def __len__(self):
                if being_made():
                    raise ValueError("no path")
                return list.__len__(self)
            __getitem__ = __len__
        path = SearchPath(path)
        """,
        CHECKOUT,
    ),
    "a path of another kind": (
        """
        class SearchPath:
            def __init__(self, entries):
                self.entries = entries
            def __iter__(self):
                assert not being_made()
                return iter(self.entries)
        path = SearchPath(path)
        """,
        FALLBACK,
    ),
    "a tuple as path": ("path = tuple(path)", CHECKOUT),
    # an entry that cannot be used: passed over, with nothing left set
    "an entry that cannot be encoded": ('path.insert(-1, "\\ud800")', CHECKOUT),
    "an entry with a null character": ('path.insert(-1, "a\\0b")', CHECKOUT),
    "entries that are no str": (
        """
        import pathlib
        class Entry(str):
            def __fspath__(self):
                raise AssertionError("called")
        path[-1:-1] = [b"/", pathlib.Path("/"), None]
        path[-1] = Entry(path[-1])
        """,
        CHECKOUT,
    ),
    "a str subclass as entry": (
        """
        class Entry(str):
            def __add__(self, other):
                raise AssertionError("called")
            __radd__ = __add__
        path[-1] = Entry(path[-1])
        """,
        CHECKOUT,
    ),
    "the package's spec asked whether it is being made": (
        """
        class Spec(type(quenalric.errors.__spec__)):
            @property
            def _initializing(self):
                if being_made():
                    raise AssertionError("called")
                return False
        quenalric.errors.__spec__.__class__ = Spec
        """,
        CHECKOUT,
    ),
    # the module table's entry for the package: a module's dict only
    "the package's entry is no module": (
        """
        class Package:
            __spec__ = None
            @property
            def __path__(self):
                assert not being_made()
                return path
        sys.modules["quenalric.errors"] = Package()
        """,
        FALLBACK,
    ),
    "the package's entry is a module of a subclass": (
        """
        class Package(type(quenalric.errors)):
            def __getattribute__(self, name):
                assert not being_made(), name
                return super().__getattribute__(name)
        quenalric.errors.__class__ = Package
        """,
        CHECKOUT,
    ),
    "the package's __getattr__ raising": (
        """
        def __getattr__(name):
            raise AssertionError("called")
        quenalric.errors.__getattr__ = __getattr__
        """,
        CHECKOUT,
    ),
}


@pytest.mark.parametrize("setup", SEARCH_SETUPS)
def test_the_search_for_the_reference_source_calls_no_user_code(make_package, tmp_path, setup):
    code, where = SEARCH_SETUPS[setup]
    checkout = source_checkout(tmp_path)
    result = run_snippet(
        prelude=DESCRIBE_IMPORT + BEING_MADE,
        code=SEARCH_PATH.format(checkout=checkout)
        + "path = list(quenalric.errors.__path__)\n"
        + textwrap.dedent(code)
        + textwrap.dedent("""
        quenalric.errors.__path__ = path
        outcome = try_import()
        from quenalric.errors.types import QuenalricFailure
        print(json.dumps([outcome, QuenalricFailure.__init__.__code__.co_filename]))
        """),
        path=make_package(),
    )
    named = str(Path(checkout) / "types.py") if where == CHECKOUT else FALLBACK_SOURCE_FILE
    assert result == [{"ok": True}, named]


# A key of the module table that the lookup of the package compares with its
# name, and whose comparison raises once, while the module is being made.
COLLIDING_PACKAGE_KEY = """
class CollidingKey:
    def __hash__(self):
        return hash("quenalric.errors")
    def __eq__(self, other):
        if being_made() and raising:
            raise raising.pop()
        return NotImplemented
raising = [{error}("no lookup")]
# Entered before the package, the key comes first in the lookup's probe.
package = sys.modules.pop("quenalric.errors")
sys.modules[CollidingKey()] = None
sys.modules["quenalric.errors"] = package
"""


@pytest.mark.parametrize(
    "error, ends_the_import",
    [
        ("ValueError", False),
        ("MemoryError", True),
        ("KeyboardInterrupt", True),
        ("SystemExit", True),
    ],
)
def test_an_error_in_the_search_for_the_reference_source(
    make_package, tmp_path, error, ends_the_import
):
    # An ordinary error means "not here", and the relative name is used;
    # MemoryError, KeyboardInterrupt and SystemExit end the import, with no
    # entry (nothing has been named yet), and a retry finds the checkout.
    checkout = source_checkout(tmp_path)
    result = run_snippet(
        prelude=DESCRIBE_IMPORT + BEING_MADE,
        code=SEARCH_PATH.format(checkout=checkout)
        + COLLIDING_PACKAGE_KEY.format(error=error)
        + textwrap.dedent("""
        outcomes = [try_import()]
        if not outcomes[0]["ok"]:
            outcomes.append(try_import())
        from quenalric.errors.types import QuenalricFailure
        print(json.dumps([outcomes, QuenalricFailure.__init__.__code__.co_filename]))
        """),
        path=make_package(),
    )
    if ends_the_import:
        assert result == [
            [{"ok": False, "type": error, "message": "no lookup", "entries": []}, {"ok": True}],
            str(Path(checkout) / "types.py"),
        ]
    else:
        assert result == [[{"ok": True}], FALLBACK_SOURCE_FILE]


# A package path whose first entry is too long to be searched under an
# address-space limit: the search runs out of memory on it. The module is
# loaded by hand, so that the import machinery's own finders never see the
# entry.
SEARCH_OUT_OF_MEMORY = """
import _imp, importlib.machinery, os, resource
import dataclasses, zlib  # what the import needs, first
import quenalric.errors.codes
quenalric.errors.__path__ = [os.sep + "x" * (64 << 20), {checkout!r}]

def load():
    spec = importlib.machinery.ModuleSpec({module!r}, None, origin={origin!r})
    try:
        _imp.exec_dynamic(_imp.create_dynamic(spec))
    except BaseException as exc:
        sys.modules.pop({module!r}, None)
        return describe(exc)
    return {{"ok": True}}

def address_space():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
# Room for what the import allocates, not for a copy of the entry.
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (32 << 20), hard))
outcomes = [load()]
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
outcomes.append(load())
named = sys.modules[{module!r}].QuenalricFailure.__init__.__code__.co_filename
print(json.dumps([outcomes, named]))
"""


@pytest.mark.skipif(
    sys.platform != "linux"
    or os.environ.get("QUENALRIC_SANITIZED") == "1"
    or bool(os.environ.get("QUENALRIC_EMULATED")),
    reason="an address-space limit, on Linux (the sanitizers reserve more than it allows; a "
    "user-mode emulator does not hold the emulated process to it)",
)
def test_running_out_of_memory_on_one_entry_of_the_package_path_ends_the_import(
    make_package, tmp_path
):
    # The MemoryError is not taken for "not here": the entries after it are
    # not searched, and no entry is added (nothing has been named yet). The
    # same path, searched with memory enough, leads to the checkout.
    root = make_package()
    checkout = source_checkout(tmp_path)
    origin = str(root / "quenalric" / "errors" / NATIVE_MODULE_FILE.name)
    result = run_snippet(
        prelude=DESCRIBE_IMPORT,
        code=SEARCH_OUT_OF_MEMORY.format(checkout=checkout, module=MODULE, origin=origin),
        path=root,
    )
    assert result == [
        [{"ok": False, "type": "MemoryError", "message": "", "entries": []}, {"ok": True}],
        str(Path(checkout) / "types.py"),
    ]


def test_a_failing_import_that_searches_the_package_path_leaks_nothing(make_package, tmp_path):
    # Each attempt walks the package path to the checkout, then fails in the
    # body: the package, the path's entries and the name found are released.
    checkout = source_checkout(tmp_path)
    result = run_snippet(
        prelude=DESCRIBE_IMPORT,
        code=SEARCH_PATH.format(checkout=checkout)
        + textwrap.dedent(f"""
        sys.path.insert(0, {str(TESTS_DIR)!r})
        from support.leaks import check_leaks
        import dataclasses  # what the import needs, first
        sys.modules["quenalric.errors.codes"] = None
        outcomes = set()
        check_leaks(lambda: outcomes.add(json.dumps(try_import())),
                    quenalric.errors, *quenalric.errors.__path__)
        del sys.modules["quenalric.errors.codes"]
        from quenalric.errors.types import QuenalricFailure
        print(json.dumps([[json.loads(outcome) for outcome in sorted(outcomes)],
                          QuenalricFailure.__init__.__code__.co_filename]))
        """),
        path=make_package(),
    )
    outcomes, named = result
    assert [(o["type"], o["message"]) for o in outcomes] == [
        ("ModuleNotFoundError", "import of quenalric.errors.codes halted; None in sys.modules")
    ]
    assert named == str(Path(checkout) / "types.py")


# Line 10's decorator fails, evaluated (dataclass(frozen=True)) or applied to
# the class, in import after import with no allocation failing, under the
# interpreter's debug hooks: each failed import raises the decorator's own
# exception at line 10, leaves no module behind and leaks nothing, and the
# import that follows works. The allocation-failure sweep reaches this path
# only where a failed allocation inside the dataclass machinery may have
# damaged the heap already.
DECORATOR_FAILS = """
import dataclasses, json, sys
sys.path.insert(0, {tests!r})
from support.leaks import check_leaks
from quenalric.errors.codes import ErrorCode

MODULE = "quenalric.errors.types"
reports = []
sys.unraisablehook = lambda info: reports.append(f"{{info.err_msg}}: {{info.exc_type.__name__}}")
raised = []

def refuse(what):
    raised.append({error}(what + " refused"))
    raise raised[-1]

def dataclass(cls=None, /, **options):
    if {step!r} == "evaluate":
        refuse("dataclass(frozen=True)")
    return lambda cls: refuse("the decorator")

real, dataclasses.dataclass = dataclasses.dataclass, dataclass
outcomes = set()
failed = []  # some failed modules' dicts, alive while the import is tried again

def fail():
    try:
        import quenalric.errors.types
    except {error} as exc:
        entries, tb = [], exc.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == {source!r}:
                entries.append((tb.tb_lineno, tb.tb_frame.f_code.co_name))
                if len(failed) < 10:
                    failed.append(tb.tb_frame.f_globals)
            tb = tb.tb_next
        outcomes.add((exc is raised[-1], str(exc), tuple(entries), MODULE in sys.modules))
    else:
        raise AssertionError("imported, though the decorator failed")
    finally:
        del raised[:]

check_leaks(fail, ErrorCode, real)
dataclasses.dataclass = real
import quenalric.errors.types as module
record = module.QuenalricError(ErrorCode.SYNTAX, "m", line=3)
try:
    record.line = 4
except dataclasses.FrozenInstanceError:
    frozen = True
try:
    raise module.QuenalricFailure([record])
except module.QuenalricFailure as failure:
    caught = [failure.args[0], failure.errors[0] is record]
print(json.dumps({{
    "outcomes": sorted(outcomes), "reports": reports,
    "fresh": all(vars(module) is not globals for globals in failed),
    "record": [record.line, dataclasses.replace(record, hint="h").hint, frozen],
    "failure": caught, "registered": sys.modules[MODULE] is module,
}}))
"""


@pytest.mark.parametrize("error", ["MemoryError", "ValueError"])
@pytest.mark.parametrize(
    "step, what", [("evaluate", "dataclass(frozen=True)"), ("apply", "the decorator")]
)
def test_a_failing_decorator_fails_the_import_cleanly_again_and_again(step, what, error):
    code = DECORATOR_FAILS.format(
        tests=str(ROOT / "tests"), source=SOURCE_FILE, step=step, error=error
    )
    result = run_python(code, env=debug_hooks("pymalloc"))
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert json.loads(result.stdout) == {
        "outcomes": [[True, f"{what} refused", [[10, MODULE_SCOPE]], False]],
        "reports": [],
        "fresh": True,
        "record": [3, "h", True],
        "failure": [FAILURE_MESSAGE, True],
        "registered": True,
    }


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
            f"zlib.decompress = lambda data: bytearray({UNPACKED_SIZE})",
            "ImportError",
            (
                "cannot initialise module strings: zlib.decompress returned bytearray of -1 bytes, "
                f"expected bytes of {UNPACKED_SIZE} bytes"
            ),
        ),
        (
            "zlib.decompress = lambda data: b'x' * 10",
            "ImportError",
            (
                "cannot initialise module strings: zlib.decompress returned bytes of 10 bytes, "
                f"expected bytes of {UNPACKED_SIZE} bytes"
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


# The module is built for the running interpreter (its file carries this
# version's extension suffix), so this is the version it was compiled for.
COMPILED = sys.version_info[:2]


@pytest.mark.parametrize(
    "text",
    [
        sys.version,
        "{0}.{1}",
        "{0}.{1}.0",
        "{0}.{1}.255 (a custom build)",
        "{0}.{1}a1",
    ],
)
def test_running_version_is_accepted_silently(probe, text):
    # Only major.minor counts.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        probe.check_version(probe.pack_version(text.format(*COMPILED)))


def dotted(version):
    return ".".join(map(str, version))


MISMATCHES = [
    (COMPILED[0], COMPILED[1] + 1),
    (COMPILED[0], COMPILED[1] - 1),
    (COMPILED[0] + 1, COMPILED[1]),
]


@pytest.mark.parametrize("runtime", MISMATCHES, ids=dotted)
def test_version_mismatch_warns_once(probe, runtime):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.check_version(probe.pack_version(f"{dotted(runtime)}.7"))
    assert [(w.category, str(w.message)) for w in caught] == [
        (
            RuntimeWarning,
            (
                f"compile time Python version {dotted(COMPILED)} of module "
                f"'quenalric.errors.types' does not match runtime version {dotted(runtime)}"
            ),
        )
    ]


def test_version_mismatch_turned_into_an_error(probe):
    runtime = MISMATCHES[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        error = raises(RuntimeWarning, probe.check_version, probe.pack_version(dotted(runtime)))
    assert str(error).endswith(f"does not match runtime version {dotted(runtime)}")
    assert error.__traceback__.tb_next is None  # no entry of the module


def test_a_retried_import_forgets_the_dict_of_the_failed_module():
    # The failed module's dict, watched for the cached global lookup, dies
    # when the retry stores the new one. Just before, the spec's last
    # attribute fills the interpreter's free list of dicts, so that the dead
    # dict's memory is freed (and, under the debug hooks, overwritten):
    # nothing may look at it after its death.
    result = run_snippet(
        prelude=LOAD_BY_HAND,
        code="""
        import quenalric.errors
        sys.modules["quenalric.errors.codes"] = None
        failed = _imp.create_dynamic(spec())
        try:
            _imp.exec_dynamic(failed)
        except ImportError as exc:
            first = type(exc).__name__
        # As the import machinery does after a failed import.
        del sys.modules["quenalric.errors.types"], failed
        del sys.modules["quenalric.errors.codes"]
        class FillingSpec(types.SimpleNamespace):
            @property
            def submodule_search_locations(self):
                dicts = [{} for _ in range(1000)]
                del dicts
        module = _imp.create_dynamic(FillingSpec(**vars(spec())))
        _imp.exec_dynamic(module)
        print(json.dumps([first, module.QuenalricFailure([1]).errors]))
        """,
        env=debug_hooks("pymalloc"),
    )
    assert result == ["ModuleNotFoundError", [1]]
