"""The reference source, run as a plain module: in this interpreter
(load_reference) or in a child (plain_class_source)."""

from __future__ import annotations

import functools
import importlib.util
import sys
from pathlib import Path

from support.paths import REFERENCE_SOURCE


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


def run_file_as_module(name: str, path: Path):
    """Runs the file `path` as the module `name`, as an import runs it: the
    module is its name's entry in sys.modules while its body runs (a
    dataclass decorator looks its class's globals up there), and stays so.
    No bytecode is written next to the source: the tree stays as checked
    out."""
    spec = importlib.util.spec_from_file_location(name, path)
    assert spec is not None
    assert spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    write_bytecode = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    try:
        spec.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = write_bytecode
    return module


@functools.cache
def load_reference():
    """The reference source, run by this interpreter as a plain module: what
    the native module must match on the running version. It has the native
    module's name (so its classes name the same module) but is not left in
    sys.modules, where the native module is again; it is loaded once, so its
    classes do not grow the type attribute cache across reruns."""
    import quenalric.errors.types as native

    try:
        return run_file_as_module("quenalric.errors.types", REFERENCE_SOURCE)
    finally:
        sys.modules["quenalric.errors.types"] = native
