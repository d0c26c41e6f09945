"""The Windows part of the source search (its file test through _wstat64)
builds with a Windows compiler, MinGW-w64; it needs no Python headers. The
tests of the path rules themselves, against ntpath, run with the module's
in tests/test_source_paths.py."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

MINGW = shutil.which("x86_64-w64-mingw32-g++-posix") or shutil.which("x86_64-w64-mingw32-g++")


@pytest.mark.skipif(
    MINGW is None, reason="no MinGW-w64 cross-compiler (g++-mingw-w64-x86-64-posix)"
)
def test_windows_part_compiles_for_windows(tmp_path):
    source = ROOT / "native/errors/source_paths.cpp"
    subprocess.run(
        [
            MINGW,
            "-std=c++17",
            "-Wall",
            "-Wextra",
            "-Werror",
            "-fno-exceptions",
            "-fno-rtti",
            "-c",
            str(source),
            "-o",
            str(tmp_path / "source_paths.obj"),
        ],
        check=True,
        # The compiler is no part of the tested process: no sanitizer
        # runtime preloaded into it (the sanitizer stage's environment).
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and "SAN_" not in k},
    )
