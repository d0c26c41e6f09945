"""Fresh interpreters: a snippet run in a child with the built package on
its path, the environment of one under the allocator's debug hooks, and a
prelude that describes how an import ends."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

from support.paths import FALLBACK_SOURCE_FILE, PROBE_DIR, PYTHONPATH, SOURCE_FILE

# Run first in every child; --gc-threshold sets it (see set_gc_threshold).
_gc_prelude = ""


def set_gc_threshold(threshold: int) -> None:
    """Makes every child start with gc.set_threshold(threshold)."""
    global _gc_prelude
    _gc_prelude = f"import gc\ngc.set_threshold({threshold})\n"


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
