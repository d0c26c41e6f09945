"""The constant table: the compressed stream, its 56 entries, their order,
interning and hashes; and the build-time generator's checks."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

from support.children import run_snippet
from support.constant_table import GENERATOR, LENGTHS, TABLE, UNPACKED_SIZE
from support.leaks import check_leaks
from support.texts import FAILURE_MESSAGE

FIRST_INTERNED, BYTES_ENTRY = 11, 55


def sort_key(text: str) -> str:
    return re.sub(r"[^A-Za-z0-9_]+", "_", text).strip("_")


def test_the_module_unpacks_the_table_from_a_zlib_stream():
    result = run_snippet(
        """
        import json, zlib
        seen = {}
        real = zlib.decompress
        def spy(data, *rest):
            seen["input"] = (type(data).__name__, data.readonly, bytes(data[:2]).hex(), rest)
            seen["output"] = real(data, *rest)
            return seen["output"]
        zlib.decompress = spy
        import quenalric.errors.types
        print(json.dumps([seen["input"], seen["output"].hex()]))
        """
    )
    (kind, readonly, magic, extra_args), unpacked = result
    assert (kind, readonly, magic, extra_args) == ("memoryview", True, "78da", [])
    unpacked = bytes.fromhex(unpacked)
    assert len(unpacked) == UNPACKED_SIZE
    pieces, offset = [], 0
    for length in LENGTHS:
        pieces.append(unpacked[offset : offset + length])
        offset += length
    texts = [piece.decode("utf-8") for piece in pieces[:BYTES_ENTRY]]
    assert texts[0] == "."
    assert texts[5] == "?"
    assert texts[4] == FAILURE_MESSAGE
    assert texts[9] == "src/quenalric/errors/types.py"
    assert pieces[BYTES_ENTRY] == bytes.fromhex(
        "d0 04 1f d0 1f 38 b8 01 d8 08 0d 88 52 88 79 98 01 98 11 d8 08 0c 88 4a 90 61"
    )


def test_entries_kinds_interning_and_hashes(probe):
    constants = probe.constants()
    assert [len(c.encode() if isinstance(c, str) else c) for c in constants] == LENGTHS
    assert all(type(c) is str for c in constants[:BYTES_ENTRY])
    assert type(constants[BYTES_ENTRY]) is bytes
    for text in constants[FIRST_INTERNED:BYTES_ENTRY]:
        assert sys.intern(text) is text
    assert all(probe.hash_is_cached(c) for c in constants)


def test_entries_ascend_by_sort_key_within_each_group(probe):
    constants = probe.constants()
    for group in (constants[:FIRST_INTERNED], constants[FIRST_INTERNED:BYTES_ENTRY]):
        keys, taken = [], {}
        for text in group:
            key = sort_key(text)
            taken[key] = taken.get(key, 0) + 1
            keys.append(key if taken[key] == 1 else f"{key}_{taken[key]}")
        assert keys == sorted(keys)
    # "." has the empty key; "?" shares it, so it sorts as "_2", after upper case.
    plain = constants[:FIRST_INTERNED]
    assert plain.index(".") < plain.index("A structured error with optional source context.")
    assert plain.index(FAILURE_MESSAGE) < plain.index("?") < plain.index("add_note")


def test_a_rebuild_releases_the_previous_table(probe):
    first = probe.constants()
    check_leaks(probe.rebuild_constants)
    # Interned entries are the interpreter's single objects for their text.
    assert probe.constants()[FIRST_INTERNED:BYTES_ENTRY] == first[FIRST_INTERNED:BYTES_ENTRY]
    assert all(
        a is b
        for a, b in zip(
            probe.constants()[FIRST_INTERNED:BYTES_ENTRY],
            first[FIRST_INTERNED:BYTES_ENTRY],
            strict=True,
        )
    )


# --- the generator ----------------------------------------------------------


def generate(tmp_path: Path, table_text: str) -> subprocess.CompletedProcess[str]:
    table = tmp_path / "constants.txt"
    table.write_text(table_text, encoding="utf-8")
    return subprocess.run(
        [sys.executable, str(GENERATOR), str(table), str(tmp_path / "out")],
        capture_output=True,
        text=True,
        check=False,
    )


def test_generator_output(tmp_path):
    result = generate(tmp_path, TABLE.read_text(encoding="utf-8"))
    assert result.returncode == 0, result.stderr
    ids = (tmp_path / "out" / "constant_ids.h").read_text()
    assert "kDot = 0," in ids
    assert "kInitLocationTable = 55," in ids
    assert "kConstantCount = 56;" in ids
    assert "kFirstInternedConstant = 11;" in ids
    stream = (tmp_path / "out" / "constant_stream.inc").read_text()
    assert f"kUnpackedConstantsSize = {UNPACKED_SIZE};" in stream
    assert re.search(r"kCompressedConstants\[\d+\] = \{\s+0x78, 0xda,", stream)


def replace_line(name: str, new_line: str) -> str:
    lines = TABLE.read_text(encoding="utf-8").splitlines()
    index = next(i for i, line in enumerate(lines) if line.split()[1:2] == [name])
    lines[index] = new_line
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "table, message",
    [
        (
            replace_line("kAddNote", 'plain kAddNote "zz"'),
            "kIntOrNone: sort key 'int_None' must come after",
        ),
        (
            replace_line("kNone", 'plain kNone "None"'),
            "kNone: plain entry among the interned entries",
        ),
        (
            replace_line("kDot", 'plain kDot "' + "x" * 256 + '"'),
            "kDot: 256 bytes, longer than 255",
        ),
        (
            replace_line("kStr", 'interned kStr "string"'),
            "kStr (entry 51): 6 bytes, the length table says 3",
        ),
        (replace_line("kPop", "interned kPop pop"), "kPop: bad string literal"),
    ],
    ids=["order", "group", "too-long", "length-table", "literal"],
)
def test_generator_refuses_a_broken_table(tmp_path, table, message):
    result = generate(tmp_path, table)
    assert result.returncode == 1
    assert message in result.stderr
