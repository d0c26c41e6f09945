"""The path rules by which the module finds its reference source next to its
own file (native/errors/source_paths.cpp): the directory part of a path and
the join of "types.py" to a directory, for both rule sets on every host,
against the standard library's posixpath and ntpath. The search uses the
platform's set; the Windows set runs nowhere else, so it is tested here.
"""

import ntpath
import os
import posixpath
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Where ntpath before 3.12 (splitdrive instead of splitroot) gives another
# answer; the rules follow ntpath from 3.12 on.
SINCE_312 = pytest.mark.skipif(sys.version_info < (3, 12), reason="ntpath differs before 3.12")

WINDOWS_PATHS = [
    "",
    "types.py",
    "a",
    "a\\b",
    "a/b",
    "a\\b\\",
    "a\\b\\\\",
    "a\\\\b",
    "\\",
    "\\a",
    "\\a\\b",
    "/a/b/c.pyd",
    # drive letters, bare and with a root
    "C:",
    "C:a",
    "C:a\\b",
    "C:\\",
    "C:\\a",
    "C:\\a\\b.pyd",
    "C:/a/b.pyd",
    "C:\\a\\",
    "C:\\a\\b\\\\",
    pytest.param("C:\\\\a", marks=SINCE_312),
    pytest.param("C:\\\\", marks=SINCE_312),
    "a:b:c",
    "c:\\Python312\\Lib\\site-packages\\quenalric\\errors\\types.cp312-win_amd64.pyd",
    # UNC drives, device drives, mixed separators
    pytest.param("\\\\server", marks=SINCE_312),
    pytest.param("\\\\server\\", marks=SINCE_312),
    "\\\\server\\share",
    "\\\\server\\share\\",
    "\\\\server\\share\\a",
    "\\\\server\\share\\a\\b.pyd",
    "//server/share/a/b.pyd",
    "\\\\server/share\\a/b",
    "\\\\server\\\\share\\a",
    "\\\\?\\UNC\\server\\share\\a\\b.pyd",
    pytest.param("\\\\?\\unc\\server\\share", marks=SINCE_312),
    pytest.param("\\\\?\\UNC\\server\\share\\", marks=SINCE_312),
    "\\\\?\\C:\\a\\b.pyd",
    "\\\\.\\device\\a",
    pytest.param("\\\\\\a\\b", marks=SINCE_312),
    pytest.param("\\\\a:", marks=SINCE_312),
    "\u00e9\\\u00fc\\\U0001d11e.pyd",
]

POSIX_PATHS = [
    "",
    "a",
    "a/b",
    "a/b/",
    "a//b",
    "a/b//",
    "/",
    "//",
    "///",
    "/a",
    "//a",
    "//a/b",
    "///a//b//c",
    "/a/b/c.so",
    "a\\b",
    "C:\\a",
    "\u00e9/\U0001d11e/x",
]


@pytest.mark.parametrize("path", WINDOWS_PATHS)
def test_windows_rules_follow_ntpath(probe, path):
    assert probe.path_dirname(True, path) == ntpath.dirname(path)
    assert probe.path_join(True, path) == ntpath.join(path, "types.py")


@pytest.mark.parametrize("path", POSIX_PATHS)
def test_posix_rules_follow_posixpath(probe, path):
    assert probe.path_dirname(False, path) == posixpath.dirname(path)
    assert probe.path_join(False, path) == posixpath.join(path, "types.py")


MINGW = shutil.which("x86_64-w64-mingw32-g++-posix") or shutil.which("x86_64-w64-mingw32-g++")


@pytest.mark.skipif(
    MINGW is None, reason="no MinGW-w64 cross-compiler (g++-mingw-w64-x86-64-posix)"
)
def test_windows_part_compiles_for_windows(tmp_path):
    """The file's Windows-only part (the file test through _wstat64) builds
    with a Windows compiler; it needs no Python headers."""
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
