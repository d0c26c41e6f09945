"""Checks a small settings file and reports every problem in it at once.

Each problem becomes a QuenalricError record; the checker raises one
QuenalricFailure with all of them, and the top level prints them the way a
compiler does. Run it from this directory:

    python check_config.py [settings-file]

Without a file, it checks service.cfg, shipped next to it, whose five
problems are there on purpose: it shows the failure it caught, with its
records, and exits with status 0 when it caught one. Given a file, it is a
checker: status 1 when the file has problems, 0 when it has none.
"""

from __future__ import annotations

import difflib
import importlib.machinery
import os
import re
import sys
import traceback
from pathlib import Path

import quenalric.errors.types as error_types
from quenalric.errors.codes import ErrorCode
from quenalric.errors.types import QuenalricError, QuenalricFailure

HERE = Path(__file__).resolve().parent

# The keys each section knows; integer settings carry the range they allow.
SETTINGS: dict[str, dict[str, range | None]] = {
    "server": {
        "host": None,
        "port": range(1, 65536),
        "workers": range(1, 65),
        "timeout": range(1, 3601),
    },
    "log": {"level": None, "file": None},
}

SECTION = re.compile(r"\s*\[(?P<name>[^\]]*)\]\s*$")
SETTING = re.compile(r"\s*(?P<key>\w+)\s*=\s*(?P<value>.*?)\s*$")
WORD = re.compile(r"\s*(?P<key>\S+)\s*(?P<rest>.*?)\s*$")


def check_file(path: str) -> None:
    """Raises QuenalricFailure with one record per problem in the file."""
    errors: list[QuenalricError] = []
    section = ""
    first_seen: dict[tuple[str, str], int] = {}

    def report(
        code: ErrorCode, message: str, number: int, line: str, start: int, end: int, hint: str
    ) -> None:
        errors.append(
            QuenalricError(code, message, path, number, start + 1, line, end - start, hint)
        )

    lines = Path(path).read_text(encoding="utf-8").splitlines()
    for number, line in enumerate(lines, start=1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if match := SECTION.match(line):
            section = match["name"]
            continue
        match = SETTING.match(line)
        if match is None:
            word = WORD.match(line)
            assert word is not None  # the line is not blank, so it has a word
            report(
                ErrorCode.SYNTAX,
                f"expected '=' after '{word['key']}'",
                number,
                line,
                word.end("key"),
                word.end("key") + 1,
                f"write '{word['key']} = {word['rest']}'",
            )
            continue
        key, value = match["key"], match["value"]
        key_at = (match.start("key"), match.end("key"))
        value_at = (match.start("value"), match.end("value"))
        known = SETTINGS.get(section, {})
        if key not in known:
            close = difflib.get_close_matches(key, known, n=1)
            hint = f"did you mean '{close[0]}'?" if close else f"known keys: {', '.join(known)}"
            report(
                ErrorCode.UNKNOWN_NAME,
                f"unknown key '{key}' in [{section}]",
                number,
                line,
                *key_at,
                hint,
            )
        elif (section, key) in first_seen:
            report(
                ErrorCode.DUPLICATE_NAME,
                f"'{key}' is set twice in [{section}]",
                number,
                line,
                *key_at,
                f"it is first set on line {first_seen[section, key]}; keep one",
            )
        else:
            first_seen[section, key] = number
            allowed = known[key]
            if allowed is None:
                continue
            if not value.isdigit():
                report(
                    ErrorCode.TYPE_MISMATCH,
                    f"'{key}' takes a whole number, not '{value}'",
                    number,
                    line,
                    *value_at,
                    "write the number in digits",
                )
            elif int(value) not in allowed:
                report(
                    ErrorCode.VALUE_OUT_OF_RANGE,
                    f"'{key}' is {value}, out of range",
                    number,
                    line,
                    *value_at,
                    f"choose a value from {allowed.start} to {allowed.stop - 1}",
                )
    if errors:
        raise QuenalricFailure(errors)


def show(error: QuenalricError) -> None:
    """Prints one record as file:line:column: code: message, then the line
    with the span marked (when the record has them) and the hint."""
    print(f"{error.file_path}:{error.line}:{error.column}: {error.code.value}: {error.message}")
    if error.line_text is not None and error.column is not None and error.span is not None:
        print(f"    {error.line_text}")
        print(f"    {' ' * (error.column - 1)}{'^' * error.span}")
    if error.hint:
        print(f"    hint: {error.hint}")


def show_misuse() -> None:
    """Shows what a wrong call looks like: the native module reports it as an
    entry in its reference source, the types.py installed beside it."""
    print("\nA misuse, QuenalricFailure() without its list of errors:")
    try:
        QuenalricFailure()  # type: ignore[call-arg]
    except TypeError as exc:
        traceback.print_exception(exc, file=sys.stdout)


def main(argv: list[str]) -> int:
    native = error_types.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    build = "the native build" if native else "not the native build"
    print(f"quenalric.errors.types is {build}: {error_types.__file__}\n")

    demonstration = len(argv) < 2
    path = os.path.relpath(HERE / "service.cfg") if demonstration else argv[1]
    try:
        check_file(path)
    except QuenalricFailure as failure:
        for error in failure.errors:
            show(error)
        print(f"{path}: {failure}, {len(failure.errors)} problems")
        found = True
    else:
        print(f"{path}: no problems")
        found = False
    show_misuse()
    # The shipped file is meant to fail; a file of the user's is checked.
    return int(not found) if demonstration else int(found)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
