"""Fails when a header of ours has the name of one of the interpreter's, case
ignored.

Our header directories are on the include path. On a file system that ignores
case (macOS's default, Windows), `#include <Python.h>` could then find a
header of ours named `python.h`, and an interpreter header that includes
"traceback.h" could find ours: the build would break, or worse, compile
against the wrong declarations. This check compares the base names of the
tracked headers with those of every header in the include folder of each
interpreter given, its subfolders included; and, for the same file systems,
that no two tracked paths differ in case only.

    python tools/check_header_names.py PYTHON [PYTHON ...]
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def interpreter_headers(python: str) -> tuple[str, dict[str, str]]:
    """The version of `python` and its headers: lower-cased base name to path."""
    script = (
        "import json, sys, sysconfig;"
        "print(json.dumps(['%d.%d' % sys.version_info[:2], sysconfig.get_paths()['include']]))"
    )
    output = subprocess.run([python, "-c", script], capture_output=True, text=True, check=True)
    version, include = json.loads(output.stdout)
    folder = Path(include)
    if not (folder / "Python.h").is_file():
        sys.exit(f"check_header_names: {python} ({version}) has no Python.h in {folder}")
    return version, {path.name.lower(): str(path) for path in folder.rglob("*.h")}


def our_headers() -> list[str]:
    output = subprocess.run(
        ["git", "ls-files", "*.h", "*.hpp", "*.inc"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        check=True,
    )
    # The build generates these into an include directory of its own.
    generated = ["native/runtime/constant_ids.h", "native/runtime/constant_stream.inc"]
    return output.stdout.split() + generated


def main(pythons: list[str]) -> int:
    if not pythons:
        sys.exit("check_header_names: give at least one interpreter")
    clashes = []
    versions = []
    for python in pythons:
        version, theirs = interpreter_headers(python)
        versions.append(version)
        for ours in our_headers():
            name = Path(ours).name.lower()
            if name in theirs:
                clashes.append(f"{ours} has the name of {theirs[name]} (CPython {version})")
    paths: dict[str, str] = {}
    for path in subprocess.run(
        ["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True
    ).stdout.split():
        other = paths.setdefault(path.lower(), path)
        if other != path:
            clashes.append(f"{path} and {other} differ in case only")
    if clashes:
        print("names that clash when case is ignored:", file=sys.stderr)
        for clash in clashes:
            print(f"  {clash}", file=sys.stderr)
        return 1
    print(f"header names: none matches an interpreter header of CPython {', '.join(versions)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
