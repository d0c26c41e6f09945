"""The reference source, run as a plain module: in this interpreter
(load_reference) or in a child (plain_class_source)."""

from __future__ import annotations

import functools
import importlib.util
import sys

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
