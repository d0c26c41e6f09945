"""Generate the module's compressed constant stream from native/runtime/constants.txt.

Usage: gen_constants.py TABLE OUTPUT_DIR

Checks the table (group order, sort-key order, the 255-byte limit per entry and
the stated length table), then writes two headers into OUTPUT_DIR:
  constant_ids.h      the ConstantId enumeration and the table's shape;
  constant_stream.inc the length table and the zlib stream (level 9) of the
                      concatenated entries, included by constants.cpp only.
A table that breaks a rule fails with a message naming the entry.
"""

from __future__ import annotations

import ast
import itertools
import re
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path

GROUPS = ("plain", "interned", "bytes")
MAX_ENTRY_LENGTH = 255


class TableError(Exception):
    pass


@dataclass
class Entry:
    line: int
    kind: str
    name: str
    data: bytes
    shown: str  # the value as written, for messages

    @property
    def text(self) -> str:
        return self.data.decode("utf-8")


def parse(path: Path) -> tuple[list[Entry], list[int] | None]:
    entries: list[Entry] = []
    lengths: list[int] | None = None
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        where = f"{path}:{number}"
        if line.startswith("lengths"):
            try:
                lengths = [int(part) for part in line.split()[1:]]
            except ValueError as exc:
                raise TableError(f"{where}: bad length table: {exc}") from None
            continue
        parts = line.split(None, 2)
        if len(parts) != 3:
            raise TableError(f"{where}: expected: kind name value")
        kind, name, value = parts
        if kind not in GROUPS:
            raise TableError(f"{where}: unknown kind {kind!r}")
        if not re.fullmatch(r"k[A-Z][A-Za-z0-9]*", name):
            raise TableError(f"{where}: bad constant name {name!r}")
        if kind == "bytes":
            try:
                data = bytes.fromhex(value)
            except ValueError as exc:
                raise TableError(f"{where}: {name}: bad hexadecimal bytes: {exc}") from None
        else:
            try:
                text = ast.literal_eval(value)
            except (SyntaxError, ValueError) as exc:
                raise TableError(f"{where}: {name}: bad string literal: {exc}") from None
            if not isinstance(text, str):
                raise TableError(f"{where}: {name}: the value must be a string literal")
            data = text.encode("utf-8")
        entries.append(Entry(number, kind, name, data, value))
    return entries, lengths


def sort_key(text: str) -> str:
    return re.sub(r"[^A-Za-z0-9_]+", "_", text).strip("_")


def check(entries: list[Entry], lengths: list[int] | None) -> None:
    names = set()
    for entry in entries:
        if entry.name in names:
            raise TableError(f"line {entry.line}: {entry.name}: the name is used twice")
        names.add(entry.name)
        if len(entry.data) > MAX_ENTRY_LENGTH:
            raise TableError(
                f"line {entry.line}: {entry.name}: {len(entry.data)} bytes, "
                f"longer than {MAX_ENTRY_LENGTH}"
            )

    # Groups stand in order; the table ends with its one bytes entry.
    for before, after in itertools.pairwise(entries):
        if GROUPS.index(after.kind) < GROUPS.index(before.kind):
            raise TableError(
                f"line {after.line}: {after.name}: {after.kind} entry among the {before.kind} "
                f"entries (the groups stand in the order {', '.join(GROUPS)})"
            )
    for group in GROUPS:
        if not any(e.kind == group for e in entries):
            raise TableError(f"the table has no {group} entry")
    if sum(e.kind == "bytes" for e in entries) != 1:
        raise TableError("the table must end with exactly one bytes entry")

    # Within a text group, entries ascend by sort key; texts sharing a key
    # take "_2", "_3", ... in byte order.
    for group in ("plain", "interned"):
        members = [e for e in entries if e.kind == group]
        taken: dict[str, list[Entry]] = {}
        for entry in sorted(members, key=lambda e: e.data):
            taken.setdefault(sort_key(entry.text), []).append(entry)
        keys: dict[str, str] = {}
        for base, sharing in taken.items():
            for rank, entry in enumerate(sharing, 1):
                keys[entry.name] = base if rank == 1 else f"{base}_{rank}"
        for before, after in itertools.pairwise(members):
            if keys[before.name].encode() >= keys[after.name].encode():
                raise TableError(
                    f"line {after.line}: {after.name}: sort key {keys[after.name]!r} must come "
                    f"after {before.name}'s key {keys[before.name]!r}"
                )

    actual = [len(e.data) for e in entries]
    if lengths is not None and actual != lengths:
        for index, (entry, want) in enumerate(zip(entries, lengths, strict=False)):
            if len(entry.data) != want:
                raise TableError(
                    f"line {entry.line}: {entry.name} (entry {index}): {len(entry.data)} bytes, "
                    f"the length table says {want}"
                )
        raise TableError(f"{len(entries)} entries, the length table has {len(lengths)}")


def c_bytes(data: bytes, indent: str = "    ") -> str:
    rows = []
    for start in range(0, len(data), 16):
        rows.append(indent + " ".join(f"0x{b:02x}," for b in data[start : start + 16]))
    return "\n".join(rows)


def emit(entries: list[Entry], out: Path) -> None:
    stream = b"".join(e.data for e in entries)
    compressed = zlib.compress(stream, 9)
    assert compressed[:2] == b"\x78\xda"
    first_interned = next(i for i, e in enumerate(entries) if e.kind == "interned")
    first_bytes = next(i for i, e in enumerate(entries) if e.kind == "bytes")

    ids = "\n".join(
        f"  {e.name} = {i},  // {e.shown if len(e.shown) <= 60 else e.shown[:57] + '...'}"
        for i, e in enumerate(entries)
    )
    (out / "constant_ids.h").write_text(
        f"""// Generated by tools/gen_constants.py from native/runtime/constants.txt; do not edit.
#pragma once

namespace ostrel {{

enum class ConstantId : int {{
{ids}
}};

inline constexpr int kConstantCount = {len(entries)};
inline constexpr int kFirstInternedConstant = {first_interned};
inline constexpr int kFirstBytesConstant = {first_bytes};

}}  // namespace ostrel
""",
        encoding="utf-8",
    )
    (out / "constant_stream.inc").write_text(
        f"""// Generated by tools/gen_constants.py from native/runtime/constants.txt; do not edit.
// Included by constants.cpp only.

// Byte length of every entry, in table order.
static const unsigned char kConstantLengths[{len(entries)}] = {{
{c_bytes(bytes(len(e.data) for e in entries))}
}};

// Sum of the lengths: the size of the unpacked stream.
static const Py_ssize_t kUnpackedConstantsSize = {len(stream)};

// The entries joined in table order, compressed as one zlib stream at level 9.
static const unsigned char kCompressedConstants[{len(compressed)}] = {{
{c_bytes(compressed)}
}};
""",
        encoding="utf-8",
    )


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    table, out = Path(argv[1]), Path(argv[2])
    try:
        entries, lengths = parse(table)
        check(entries, lengths)
    except TableError as exc:
        print(f"gen_constants: {table}: {exc}", file=sys.stderr)
        return 1
    out.mkdir(parents=True, exist_ok=True)
    emit(entries, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
