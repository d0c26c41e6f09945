"""The source lines that the module's traceback entries and code objects
report stand in one table, native/errors/source_lines.h, each constant with
the statement of that line above it. The table must agree with the reference
source, and the module's code must take its lines from it."""

from __future__ import annotations

import re

import pytest

from support.paths import ROOT

TABLE = ROOT / "native" / "errors" / "source_lines.h"
SOURCE = ROOT / "src" / "quenalric" / "errors" / "types.py"
ENTRY = re.compile(
    r"^// (?P<statement>.+)\ninline constexpr int32_t (?P<name>k\w+) = (?P<line>\d+);", re.MULTILINE
)


def table() -> dict[str, tuple[int, str]]:
    return {m["name"]: (int(m["line"]), m["statement"]) for m in ENTRY.finditer(TABLE.read_text())}


@pytest.mark.parametrize("name", table())
def test_each_line_holds_the_statement_it_names(name):
    line, statement = table()[name]
    source_lines = SOURCE.read_text(encoding="utf-8").splitlines()
    assert source_lines[line - 1].strip() == statement


def test_the_module_takes_its_lines_from_the_table():
    # Every traceback entry and first line is given by name, never as a number.
    literal = re.compile(r"FailAt\(\w+, \d+\)|firstlineno = \*/ \d+|first_line\w* = \d+")
    for path in sorted((ROOT / "native" / "errors").glob("*.cpp")):
        assert not literal.findall(path.read_text()), path.name
