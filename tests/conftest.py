"""Shared fixtures: the built package, the reference source as a plain module,
fresh interpreters, temporary package layouts around the built module, and the
leak check.

The tests run against a staged build (``QUENALRIC_STAGE``, made by ``./dev``)
and the test-only probe extension (``QUENALRIC_PROBE_DIR``); the source tree's
``src/`` is never on the path, so the reference ``types.py`` cannot be
imported by accident.
"""

from __future__ import annotations

import functools
import gc
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STAGE = Path(os.environ.get("QUENALRIC_STAGE", ROOT / "build" / "dev" / "stage"))
PROBE_DIR = Path(os.environ.get("QUENALRIC_PROBE_DIR", ROOT / "build" / "dev" / "probe"))
# The reference source, as the repository holds it.
REFERENCE_SOURCE = ROOT / "src" / "quenalric" / "errors" / "types.py"
# The file that the module's code objects and traceback entries name: the
# reference source next to the module (here the staged copy) ...
SOURCE_FILE = str(STAGE / "quenalric" / "errors" / "types.py")
# ... or, when there is none there (a package that make_package lays out
# holds the extension alone), the name relative to the repository root.
FALLBACK_SOURCE_FILE = "src/quenalric/errors/types.py"
MODULE_SCOPE = "init quenalric.errors.types"
INIT_SCOPE = "quenalric.errors.types.QuenalricFailure.__init__"
# The annotations of QuenalricError's fields, as its class body gives them.
RECORD_ANNOTATIONS = {
    "code": "ErrorCode",
    "message": "str",
    "file_path": "str | None",
    "line": "int | None",
    "column": "int | None",
    "line_text": "str | None",
    "span": "int | None",
    "hint": "str | None",
}
# The RuntimeWarnings of assigning a native function's defaults.
DEFAULTS_WARNING = (
    "changes to ostrelfunction.__defaults__ will not currently affect the values "
    "used in function calls"
)
KWDEFAULTS_WARNING = (
    "changes to ostrelfunction.__kwdefaults__ will not currently affect the "
    "values used in function calls"
)


def _native_module_file() -> Path:
    matches = [
        path
        for suffix in importlib.machinery.EXTENSION_SUFFIXES
        for path in (STAGE / "quenalric" / "errors").glob("types" + suffix)
    ]
    if not matches:
        pytest.exit(
            f"no built quenalric.errors.types under {STAGE}; run the tests with ./dev test",
            returncode=4,
        )
    return matches[0]


NATIVE_MODULE_FILE = _native_module_file()
sys.path[:0] = [str(STAGE), str(PROBE_DIR)]
PYTHONPATH = os.pathsep.join([str(STAGE), str(PROBE_DIR)])
_gc_prelude = ""  # run first in fresh interpreters; see --gc-threshold


@pytest.fixture(scope="session")
def types_module():
    """The native quenalric.errors.types, checked to be the extension."""
    import quenalric.errors.types as module

    assert Path(module.__file__) == NATIVE_MODULE_FILE, module.__file__
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    return module


@pytest.fixture(scope="session")
def probe():
    import _ostrel_probe

    return _ostrel_probe


def plain_class_source(alias: str) -> str:
    """Source for a child that runs the reference source as the module of
    its name (as an import runs it) and binds its QuenalricFailure to
    `alias`: the plain counterpart of importing the native class."""
    return f"""
import importlib.util
spec = importlib.util.spec_from_file_location("quenalric.errors.types", {str(REFERENCE_SOURCE)!r})
plain = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = plain
spec.loader.exec_module(plain)
{alias} = plain.QuenalricFailure
"""


@functools.cache
def load_reference():
    """The reference source, run by this interpreter as a plain module: what
    the native module must match on the running version. It has the native
    module's name (so its classes name the same module) but is not left in
    sys.modules; it is loaded once, so its classes do not grow the type
    attribute cache across reruns."""
    spec = importlib.util.spec_from_file_location("quenalric.errors.types", REFERENCE_SOURCE)
    assert spec is not None
    assert spec.loader is not None
    import quenalric.errors.types as native

    module = importlib.util.module_from_spec(spec)
    # As in an import, the module is its name's entry while its body runs (the
    # dataclass decorator looks the class's globals up there); then the
    # native module is again.
    sys.modules[spec.name] = module
    # No bytecode is written next to the source: the tree stays as checked out.
    write_bytecode = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    try:
        spec.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = write_bytecode
        sys.modules[spec.name] = native
    return module


@pytest.fixture(scope="session")
def reference():
    """The reference source as a plain module (see load_reference)."""
    return load_reference()


# --- fresh interpreters -------------------------------------------------------


def run_python(
    code: str,
    *,
    prelude: str = "",
    path: str | os.PathLike[str] | None = None,
    env=None,
    cwd=None,
    timeout: float = 120,
) -> subprocess.CompletedProcess[str]:
    """Runs `prelude` then `code` (each dedented on its own) in a new
    interpreter with the built package (or `path`, then the probe) on sys.path."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = (
        os.pathsep.join([str(path), str(PROBE_DIR)]) if path is not None else PYTHONPATH
    )
    full_env.pop("PYTHONSTARTUP", None)
    full_env.update(env or {})
    return subprocess.run(
        [
            sys.executable,
            "-X",
            "faulthandler",
            "-c",
            _gc_prelude + textwrap.dedent(prelude) + "\n" + textwrap.dedent(code),
        ],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
        timeout=timeout,
        check=False,
    )


def debug_hooks(allocator: str) -> dict[str, str]:
    """The environment of a child that runs with the interpreter's debug hooks
    on `allocator`: "pymalloc" (PYTHONMALLOC=debug) or "malloc"
    (malloc_debug). Under the sanitizers it is malloc either way, which they
    see through: LeakSanitizer does not scan pymalloc's arenas, and would
    report what only they refer to. Under the hooks its short stacks end in
    them, so its suppression of immortal strings, which every interpreter
    from 3.12 on leaves allocated at exit, cannot match: there its leak check
    is off in that child, the memory checks stay."""
    sanitized = os.environ.get("QUENALRIC_SANITIZED") == "1"
    env = {"PYTHONMALLOC": "debug" if allocator == "pymalloc" and not sanitized else "malloc_debug"}
    if sanitized and sys.version_info >= (3, 12):
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def run_snippet(code: str, **kwargs):
    """Runs `code` in a new interpreter; it must succeed and print one JSON
    value as its last line, which is returned."""
    result = run_python(code, **kwargs)
    assert result.returncode == 0, f"snippet failed ({result.returncode}):\n{result.stderr}"
    lines = result.stdout.strip().splitlines()
    assert lines, f"snippet printed nothing; stderr:\n{result.stderr}"
    return json.loads(lines[-1])


# A snippet prelude that imports the module and describes the outcome as a dict:
# {"ok": True} or the exception's type, message and the traceback entries
# (file, line, name) that the module added.
DESCRIBE_IMPORT = f"""
import json, sys, traceback
def describe(exc):
    entries = [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
               if f.filename in {(SOURCE_FILE, FALLBACK_SOURCE_FILE)!r}]
    return {{"ok": False, "type": type(exc).__name__, "message": str(exc), "entries": entries}}
def try_import():
    try:
        import quenalric.errors.types
    except BaseException as exc:
        return describe(exc)
    return {{"ok": True}}
"""


@pytest.fixture
def make_package(tmp_path):
    """Lays out a package around the built module under tmp_path and returns
    its root. `codes` replaces errors/codes.py (None leaves it out); `extra`
    maps further relative paths to their source."""

    def make(
        codes: str | None = "from quenalric.errors.codes_default import *\n",
        extra: dict[str, str] | None = None,
    ) -> Path:
        root = tmp_path / "pkg"
        errors = root / "quenalric" / "errors"
        errors.mkdir(parents=True)
        shutil.copy(STAGE / "quenalric" / "__init__.py", root / "quenalric" / "__init__.py")
        shutil.copy(STAGE / "quenalric" / "errors" / "__init__.py", errors / "__init__.py")
        shutil.copy(STAGE / "quenalric" / "errors" / "codes.py", errors / "codes_default.py")
        shutil.copy(NATIVE_MODULE_FILE, errors / NATIVE_MODULE_FILE.name)
        if codes is not None:
            (errors / "codes.py").write_text(textwrap.dedent(codes))
        for relative, source in (extra or {}).items():
            target = root / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(source))
        return root

    return make


# --- leak check ---------------------------------------------------------------


# What the reference counts can show depends on the version. Up to 3.11 every
# object's count moves with each reference taken or dropped. 3.12 made some
# objects immortal: their count is pinned, so a reference leaked to one (or
# one released too many) shows in no count and allocates nothing. Immortal
# from 3.12 on: None, True, False, the small ints, the empty tuple, one-character
# Latin-1 strings and every string the interpreter itself interned statically
# (identifiers such as "__init__", names in compiled code); on 3.12 also every
# other interned string, so all of the module's interned constants. 3.13 keeps
# strings interned at run time mortal again, but makes the names in every code
# object immortal (the module's own code objects included): its counts see the
# module's interned constants that no code object names (such as
# "QuenalricFailure.__init__"), not the others; 3.14 and 3.15 do as 3.13.
# The non-interned constants, the module, its classes and functions, and all
# their containers stay mortal and counted on every version; leaked
# allocations show in the block counts on every version.


def is_immortal(o) -> bool:
    """True when taking a reference to `o` leaves its count unchanged."""
    before = sys.getrefcount(o)
    held = [o]  # noqa: F841 (the reference whose effect is measured)
    return sys.getrefcount(o) == before


def counted(objects) -> list[object]:
    """The objects whose references this interpreter counts."""
    return [o for o in objects if not is_immortal(o)]


def _refcount_total(objects) -> int:
    return sum(sys.getrefcount(o) for o in objects)


def _settle() -> None:
    """Drops what the interpreter keeps between runs of a test: garbage, and
    the type attribute cache, whose entries hold the names looked up (new
    classes and names built at run time make it grow for a while)."""
    gc.collect()
    # 3.13's form clears the type cache with the other internal caches; 3.14
    # deprecates the older one with a warning.
    clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear()


def check_leaks(func, *objects, warmup: int = 20, rounds: int = 6, calls: int = 50) -> None:
    """Calls `func` repeatedly and fails when the allocated blocks grow in
    every round by half a block per call or more, or when the total refcount
    of `objects` changes: a leak on that path. Immortal objects among
    `objects` (3.12 on, see above) are left out: their counts cannot move.
    `func` may raise; expected exceptions should be caught inside it.
    With QUENALRIC_LEAK_CHECKS=run (set under memcheck, where the memory
    errors are the point and the loops are slow) `func` only runs a few times."""
    global _own_leak_checks
    _own_leak_checks += 1
    if os.environ.get("QUENALRIC_LEAK_CHECKS") == "run":
        for _ in range(3):
            func()
        return
    objects = counted(objects)
    for _ in range(warmup):
        func()
    _settle()
    block_growth = []
    ref_growth = []
    for _ in range(rounds):
        blocks_before = sys.getallocatedblocks()
        refs_before = _refcount_total(objects)
        for _ in range(calls):
            func()
        _settle()
        block_growth.append(sys.getallocatedblocks() - blocks_before)
        ref_growth.append(_refcount_total(objects) - refs_before)
    # A leaking path leaks on every call; growth below half a block per call
    # is the allocator's and the collector's noise.
    leaking = max(1, calls // 2)
    assert not all(g >= leaking for g in block_growth), (
        f"allocated blocks grew every round: {block_growth}"
    )
    # The first round after a collection can still settle a reference or two
    # (freed free lists, caches refilled); on 3.11 the count of None can also
    # move by one, once, in a later round, with no module code in the loop
    # (plain `Exception("x")` calls show it). A leak shows in every round.
    assert sum(abs(g) for g in ref_growth[1:]) <= 1, f"refcounts changed: {ref_growth}"


def block_growth(func, rounds: int, calls: int, warmup: int = 5) -> list[float]:
    """The allocated blocks that `calls` calls of `func` add, per call, in
    each of `rounds` rounds, measured as check_leaks measures them, for a
    test that judges them itself (against a baseline, say)."""
    global _own_leak_checks
    _own_leak_checks += 1
    for _ in range(warmup):
        func()
    _settle()
    growth = []
    for _ in range(rounds):
        before = sys.getallocatedblocks()
        for _ in range(calls):
            func()
        _settle()
        growth.append((sys.getallocatedblocks() - before) / calls)
    return growth


def raises(exception_type, func, *args, **kwargs):
    """Calls func and returns the exception of `exception_type` it raised."""
    with pytest.raises(exception_type) as info:
        func(*args, **kwargs)
    return info.value


# --- leak hunting over whole tests (--leaks) ----------------------------------
#
# Like the interpreter's own refleak runs: each selected test runs once, then
# several more times after a warm-up, and fails when the allocated blocks or
# the total refcount of the module's objects grow in every measured run. The
# refcount total covers the module's mortal objects only (see is_immortal):
# from 3.12 on, fewer of them, and the summary says how many.
# Tests that start child processes (fresh interpreters) do their work there;
# they run once and are counted in the summary. Tests define their classes at module
# level: each new class makes the interpreter's type attribute cache keep
# references to the names looked up on it, which reads as a leak of those names.

LEAK_WARMUP_RUNS = 3
LEAK_MEASURED_RUNS = 5
_spawned = 0
_own_leak_checks = 0
_watch_counts: list[int] = []  # [counted, all] of the module's objects, as last watched
# Tests that run once under --leaks, by why.
_ran_once: dict[str, list[str]] = {"children": [], "own checks": [], "searches": []}
_RAN_ONCE_BECAUSE = {
    "children": "their work runs in child processes",
    "own checks": "they measure their paths with check_leaks",
    "searches": "they are property searches, whose reruns draw other examples "
    "(the paths they drive are leak-checked by other tests)",
}


def pytest_addoption(parser):
    parser.addoption(
        "--leaks",
        action="store_true",
        help="run each test repeatedly and fail it when memory or references leak",
    )
    parser.addoption(
        "--gc-threshold",
        type=int,
        default=None,
        metavar="N",
        help="run the tests with gc.set_threshold(N), fresh interpreters included",
    )


def pytest_configure(config):
    if config.getoption("--leaks"):
        # Any child process counts: its work is not measured here.
        popen_init = subprocess.Popen.__init__

        def counting_init(self, *args, **kwargs):
            _count_spawn()
            popen_init(self, *args, **kwargs)

        subprocess.Popen.__init__ = counting_init
    if config.getoption("--leaks") or config.getoption("--gc-threshold") is not None:
        # Each fuzz test reruns whole searches here: fewer cases keep it short.
        os.environ.setdefault("QUENALRIC_FUZZ_EXAMPLES", "200")
    threshold = config.getoption("--gc-threshold")
    if threshold is not None:
        gc.set_threshold(threshold)
        global _gc_prelude
        _gc_prelude = f"import gc\ngc.set_threshold({threshold})\n"


def _count_spawn():
    global _spawned
    _spawned += 1


def _watched_objects() -> list[object]:
    """The module's objects whose refcounts a leak would change."""
    import _ostrel_probe
    import quenalric.errors.types as module

    objects: list[object] = [module, *vars(module).values(), *_ostrel_probe.constants()]
    for cls in (module.QuenalricError, module.QuenalricFailure):
        objects.extend(vars(cls).values())
    objects.extend([type(module.QuenalricFailure.__init__), _ostrel_probe.function_type()])
    # None, the bools and ints move with everything else that uses them.
    immortal_like = (type(None), bool, int)
    mortal = counted(o for o in objects if not isinstance(o, immortal_like))
    _watch_counts[:] = [len(mortal), len(objects)]
    return mortal


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if not pyfuncitem.config.getoption("--leaks"):
        return None
    function = pyfuncitem.obj
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    spawned, own_checks = _spawned, _own_leak_checks
    function(**arguments)
    if _spawned != spawned:
        _ran_once["children"].append(pyfuncitem.nodeid)
        return True
    if _own_leak_checks != own_checks:
        _ran_once["own checks"].append(pyfuncitem.nodeid)
        return True
    if hasattr(function, "hypothesis"):
        # A rerun draws other examples: its memory is not comparable.
        _ran_once["searches"].append(pyfuncitem.nodeid)
        return True
    watched = _watched_objects()
    for _ in range(LEAK_WARMUP_RUNS):
        function(**arguments)
    block_deltas, ref_deltas = [], []
    for _ in range(LEAK_MEASURED_RUNS):
        _settle()
        blocks, refs = sys.getallocatedblocks(), _refcount_total(watched)
        function(**arguments)
        _settle()
        block_deltas.append(sys.getallocatedblocks() - blocks)
        ref_deltas.append(_refcount_total(watched) - refs)
    if all(delta > 0 for delta in block_deltas) or all(delta > 0 for delta in ref_deltas):
        pytest.fail(
            f"leak: allocated blocks {block_deltas}, references {ref_deltas} per run", pytrace=False
        )
    return True


def pytest_terminal_summary(terminalreporter, config):
    if config.getoption("--leaks"):
        if _watch_counts:
            counted_objects, all_objects = _watch_counts
            terminalreporter.write_line(
                f"--leaks: references counted for {counted_objects} of the module's "
                f"{all_objects} objects; the others are None, bools, ints or immortal "
                f"on Python {sys.version_info[0]}.{sys.version_info[1]}"
            )
        for reason, tests in _ran_once.items():
            if tests:
                terminalreporter.write_line(
                    f"--leaks: {len(tests)} tests ran once: {_RAN_ONCE_BECAUSE[reason]}"
                )
