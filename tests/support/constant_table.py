"""The module's constant table, native/runtime/constants.txt, as the build's
generator (tools/gen_constants.py) reads it: the tests take the entries'
lengths and their total from the table's own length line, not from copies."""

from __future__ import annotations

import importlib.util
import sys

from support.paths import ROOT

TABLE = ROOT / "native" / "runtime" / "constants.txt"
GENERATOR = ROOT / "tools" / "gen_constants.py"


def _load_generator():
    spec = importlib.util.spec_from_file_location("gen_constants", GENERATOR)
    assert spec is not None
    assert spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    # Its dataclass looks the module up by name while the class is made.
    sys.modules[spec.name] = module
    write_bytecode = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    try:
        spec.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = write_bytecode
    return module


generator = _load_generator()
_entries, _lengths = generator.parse(TABLE)
assert _lengths is not None, f"{TABLE} has no lengths line"
# The byte length of every entry, in table order, as the table's length line
# states them (the build checks the entries against it), and their sum: the
# size of the stream that the module unpacks at import.
LENGTHS: list[int] = _lengths
UNPACKED_SIZE = sum(LENGTHS)
