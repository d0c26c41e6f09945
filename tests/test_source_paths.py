"""The path rules by which the module finds its reference source next to its
own file (native/errors/source_paths.cpp): the directory part of a path and
the join of "types.py" to a directory, for both rule sets on every host,
against the standard library's posixpath and ntpath. The search uses the
platform's set; the Windows set runs nowhere else, so it is tested here.
"""

import ntpath
import posixpath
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
