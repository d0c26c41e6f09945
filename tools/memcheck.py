"""Run the test suite under valgrind's memcheck and fail on any error that
involves the project's own code.

Usage: memcheck.py BUILD_DIR [pytest arguments]

BUILD_DIR is a development build (its stage/ and probe/ are put on the path).
The interpreter runs with PYTHONMALLOC=malloc so that memcheck sees every
allocation. Errors are read from valgrind's XML output; an error is ours when
a frame of its stack lies in the extension module or the probe. Tests that
start fresh interpreters run those natively (children are not traced).
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

OUR_OBJECTS = ("quenalric/errors/types.", "_ostrel_probe.")


def our_frame(frame: ET.Element) -> bool:
    obj = frame.findtext("obj") or ""
    return any(part in obj for part in OUR_OBJECTS)


# From 3.12 on interned strings are immortal and the interpreter never frees
# them: every interned string stands as lost at exit, the module's interned
# constants and the names that the compiler interns while the module runs
# Python code alike. The sanitizer stage suppresses the same allocations
# (tests/sanitizers/lsan-immortal.supp); a lost object of any other kind
# still counts.
IMMORTAL_STRING_ALLOCATORS = ("PyUnicode_New", "resize_compact")


def immortal_string(error: ET.Element) -> bool:
    if sys.version_info < (3, 12) or not (error.findtext("kind") or "").startswith("Leak_"):
        return False
    functions = [frame.findtext("fn") or "" for frame in error.iter("frame")]
    allocator = next((fn for fn in functions if "alloc" not in fn.lower()), "")
    return allocator in IMMORTAL_STRING_ALLOCATORS


def describe(error: ET.Element) -> str:
    lines = [
        error.findtext("kind", "?")
        + ": "
        + (error.findtext("what") or error.findtext("xwhat/text") or "")
    ]
    for frame in error.iter("frame"):
        lines.append(
            f"    {frame.findtext('fn', '?')} ({frame.findtext('obj', '?')}:"
            f"{frame.findtext('line', '')})"
        )
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    build = Path(argv[1]).resolve()
    env = dict(os.environ)
    env.update(
        PYTHONMALLOC="malloc",
        QUENALRIC_STAGE=str(build / "stage"),
        QUENALRIC_PROBE_DIR=str(build / "probe"),
        # glibc's AVX2 string routines read whole vectors past the end of a
        # string, which memcheck reports in the interpreter's str compares.
        GLIBC_TUNABLES="glibc.cpu.hwcaps=-AVX2_Usable,-AVX2,-AVX512F",
    )
    # Code runs some fifty times slower under memcheck: smaller searches, and
    # the leak checks' loops only run their paths (leaks are --leaks' job).
    env.setdefault("QUENALRIC_FUZZ_EXAMPLES", "100")
    env.setdefault("QUENALRIC_LEAK_CHECKS", "run")
    with tempfile.TemporaryDirectory() as scratch:
        xml_file = Path(scratch) / "memcheck.xml"
        command = [
            "valgrind",
            "--tool=memcheck",
            "--xml=yes",
            f"--xml-file={xml_file}",
            "--leak-check=full",
            "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite",
            "--num-callers=40",
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            *argv[2:],
        ]
        tests = subprocess.run(command, env=env, check=False)
        if not xml_file.exists():
            print(
                f"memcheck: valgrind wrote no report (exit status {tests.returncode})",
                file=sys.stderr,
            )
            return 1
        errors = ET.parse(xml_file).getroot().findall("error")
    ours = [
        e for e in errors if any(our_frame(f) for f in e.iter("frame")) and not immortal_string(e)
    ]
    for error in ours:
        print(describe(error), file=sys.stderr)
    print(
        f"memcheck: {len(errors)} errors reported, {len(ours)} involving the module or the "
        f"probe; pytest exit status {tests.returncode}"
    )
    return 1 if ours or tests.returncode else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
