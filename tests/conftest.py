"""Fixtures and hooks: the built package, the probe, the reference source as
a plain module, temporary package layouts around the built module, and the
test run's options (--gc-threshold here, --leaks in support.leak_plugin).
The helpers that the tests import live in the support package."""

from __future__ import annotations

import gc
import importlib.machinery
import os
import shutil
import sys
import textwrap
from pathlib import Path

import pytest

from support import children
from support.paths import IMPORT_PATH, NATIVE_MODULE_FILE, STAGE
from support.reference import load_reference

pytest_plugins = ["support.leak_plugin"]


def pytest_addoption(parser):
    parser.addoption(
        "--gc-threshold",
        type=int,
        default=None,
        metavar="N",
        help="run the tests with gc.set_threshold(N), fresh interpreters included",
    )


def pytest_configure(config):
    # The tests import the staged build and the probe, never the source tree.
    sys.path[:0] = IMPORT_PATH
    threshold = config.getoption("--gc-threshold")
    if threshold is not None:
        # Each fuzz test reruns whole searches here: fewer cases keep it short.
        os.environ.setdefault("QUENALRIC_FUZZ_EXAMPLES", "200")
        gc.set_threshold(threshold)
        children.set_gc_threshold(threshold)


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


@pytest.fixture(scope="session")
def reference():
    """The reference source as a plain module (see load_reference)."""
    return load_reference()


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
