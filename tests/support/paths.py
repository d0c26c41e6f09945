"""Where the tests find the built package, the probe and the sources.

The tests run against a staged build (``QUENALRIC_STAGE``, made by ``./dev``)
and the test-only probe extension (``QUENALRIC_PROBE_DIR``); the source tree's
``src/`` is never on the path, so the reference ``types.py`` cannot be
imported by accident.
"""

from __future__ import annotations

import importlib.machinery
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent.parent
TESTS_DIR = ROOT / "tests"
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
# The staged build, then the probe: the path of the tests and their children.
IMPORT_PATH = [str(STAGE), str(PROBE_DIR)]
PYTHONPATH = os.pathsep.join(IMPORT_PATH)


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
