"""The module's constant table, native/runtime/constants.txt, as the build's
generator (tools/gen_constants.py) reads it: the tests take the entries'
lengths and their total from the table's own length line, not from copies."""

from __future__ import annotations

from support.paths import ROOT
from support.reference import run_file_as_module

TABLE = ROOT / "native" / "runtime" / "constants.txt"
GENERATOR = ROOT / "tools" / "gen_constants.py"

generator = run_file_as_module("gen_constants", GENERATOR)
_entries, _lengths = generator.parse(TABLE)
assert _lengths is not None, f"{TABLE} has no lengths line"
# The byte length of every entry, in table order, as the table's length line
# states them (the build checks the entries against it), and their sum: the
# size of the stream that the module unpacks at import.
LENGTHS: list[int] = _lengths
UNPACKED_SIZE = sum(LENGTHS)
