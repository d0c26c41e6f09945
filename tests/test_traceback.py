"""Traceback entries against the reference source and the cache of their
placeholder code objects."""

from __future__ import annotations

import importlib.machinery
import os
import shutil
from pathlib import Path

import pytest

from support.children import run_python, run_snippet
from support.leaks import check_leaks
from support.paths import FALLBACK_SOURCE_FILE, NATIVE_MODULE_FILE, REFERENCE_SOURCE, SOURCE_FILE


def test_cache_keeps_lines_sorted_and_finds_positions():
    result = run_snippet(
        """
        import json, _ostrel_probe as probe
        codes = {line: compile("", f"<{line}>", "exec") for line in (24, 5, 27, 7)}
        for line in (24, 5, 27, 7):
            probe.cache_insert(line, codes[line])
        capacity, entries = probe.cache_entries()
        positions = [probe.cache_position(line) for line in (6, 30, 1, 5, 7, 24, 25, 27)]
        found = [probe.cache_find(line) is codes.get(line) for line in (5, 7, 24, 27)]
        missing = [probe.cache_find(line) for line in (0, 6, 28)]
        replacement = compile("", "<new>", "exec")
        probe.cache_insert(7, replacement)
        probe.cache_insert(0, replacement)
        replaced = probe.cache_find(7) is replacement
        print(json.dumps([capacity, [line for line, _ in entries], positions, found,
                          missing, replaced, [l for l, _ in probe.cache_entries()[1]]]))
        """
    )
    capacity, lines, positions, found, missing, replaced, lines_after = result
    assert capacity == 64
    assert lines == [5, 7, 24, 27]
    assert positions == [1, 4, 0, 0, 1, 2, 3, 3]
    assert found == [True] * 4
    assert missing == [None, None, None]
    assert replaced
    assert lines_after == [5, 7, 24, 27]


def test_cache_grows_by_64_entries():
    result = run_snippet(
        """
        import json, random, _ostrel_probe as probe
        code = compile("", "<c>", "exec")
        lines = list(range(1, 131))
        random.Random(7).shuffle(lines)
        for line in lines:
            probe.cache_insert(line, code)
        capacity, entries = probe.cache_entries()
        print(json.dumps([capacity, [line for line, _ in entries] == sorted(lines)]))
        """
    )
    assert result == [192, True]


def entry_of(exc):
    """The traceback entry that the runtime added: the innermost one."""
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def raise_with_entry(probe, name, line, exception=None):
    # Its message does not matter: the callers check the traceback it carries.
    with pytest.raises(ValueError) as info:  # noqa: PT011
        probe.raise_with_entry(exception or ValueError("boom"), name, line)
    return info.value


def test_entry_points_at_the_source(probe):
    exc = raise_with_entry(probe, "init quenalric.errors.types", 11)
    assert str(exc) == "boom"
    tb = entry_of(exc)
    code = tb.tb_frame.f_code
    assert tb.tb_lineno == 11
    # The probe names the file as the module does when it has no source beside it.
    assert (code.co_name, code.co_filename, code.co_firstlineno) == (
        "init quenalric.errors.types",
        FALLBACK_SOURCE_FILE,
        11,
    )
    assert tb.tb_frame.f_globals is vars(probe)


def test_entry_goes_in_front_of_existing_entries(probe):
    def inner():
        raise ValueError("inner")

    try:
        inner()
    except ValueError as exc:
        caught = exc
    frames_before = []
    tb = caught.__traceback__
    while tb is not None:
        frames_before.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    exc = raise_with_entry(probe, "scope", 3, caught)
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    # The raising frame, then the new entry, then what the exception carried.
    assert names[-len(frames_before) - 1 :] == ["scope", *frames_before]


def test_entries_share_a_code_object_per_line_and_scope(probe):
    first = entry_of(raise_with_entry(probe, "first scope", 90)).tb_frame.f_code
    again = entry_of(raise_with_entry(probe, "first scope", 90)).tb_frame.f_code
    other = entry_of(raise_with_entry(probe, "other scope", 90)).tb_frame.f_code
    assert again is first
    # A line that two scopes share has an entry for each, with its own name.
    assert other is not first
    assert (first.co_name, other.co_name) == ("first scope", "other scope")
    assert entry_of(raise_with_entry(probe, "other scope", 90)).tb_frame.f_code is other
    assert probe.cache_find(90, "first scope") is first
    assert probe.cache_find(90, "other scope") is other


def test_line_zero_is_never_cached(probe):
    first = entry_of(raise_with_entry(probe, "zero", 0))
    second = entry_of(raise_with_entry(probe, "zero", 0))
    assert first.tb_frame.f_code is not second.tb_frame.f_code
    assert 0 not in [line for line, _ in probe.cache_entries()[1]]


@pytest.mark.parametrize("line", [91, 0], ids=["cached", "uncached"])
def test_adding_entries_does_not_leak(probe, line):
    exception = ValueError("boom")

    def add():
        try:
            probe.raise_with_entry(exception, "leak check", line)
        except ValueError:
            pass
        exception.__traceback__ = None

    check_leaks(add, exception)


def test_a_cache_of_one_entry_finds_it_and_owns_what_it_stores():
    result = run_snippet(
        """
        import json, sys, _ostrel_probe as probe

        def entry(name, line):
            try:
                probe.raise_with_entry(ValueError("boom"), name, line)
            except ValueError as exc:
                tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            return tb.tb_frame.f_code

        first = entry("scope", 12)
        alone = len(probe.cache_entries()[1]) == 1
        shared = entry("scope", 12) is first
        # Replacing the one entry: the cache takes a reference of its own
        # and releases the one it held.
        replacement = first.replace(co_filename="<replacement>")
        before = sys.getrefcount(replacement), sys.getrefcount(first)
        probe.cache_insert(12, replacement)
        after = sys.getrefcount(replacement), sys.getrefcount(first)
        del replacement
        kept = probe.cache_find(12, "scope")
        print(json.dumps([alone, shared, after[0] - before[0], after[1] - before[1],
                          kept.co_filename, [line for line, _ in probe.cache_entries()[1]]]))
        """
    )
    assert result == [True, True, 1, -1, "<replacement>", [12]]


def test_globals_without_builtins_still_get_the_entry(types_module):
    result = run_snippet(
        f"""
        import json, traceback
        import quenalric.errors.types as module
        del vars(module)["__builtins__"]
        entries = []
        for _ in range(2):  # a new placeholder, then the cached one
            try:
                module.QuenalricFailure()
            except TypeError as exc:
                entries.append([(f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
                                if f.filename == {SOURCE_FILE!r}])
        print(json.dumps(entries))
        """
    )
    entry = [27, "quenalric.errors.types.QuenalricFailure.__init__"]
    assert result == [[entry], [entry]]


def test_an_entry_with_no_exception_pending_reports_a_system_error(probe):
    # A callee that failed without an exception must not leave the caller's
    # failure without one: the entry goes onto a SystemError.
    with pytest.raises(SystemError, match="error return without exception set") as info:
        probe.entry_without_exception("lost", 93)
    tb = entry_of(info.value)
    assert (tb.tb_lineno, tb.tb_frame.f_code.co_name) == (93, "lost")


# --- the file that the entries name -----------------------------------------------

INIT_STATEMENT = "def __init__(self, errors: list[QuenalricError]) -> None:"

# Run in a child: what the module names as its source, and what the tools that
# read tracebacks find at that name.
NAMES_AND_LINES = """
import json, linecache, traceback
from quenalric.errors.types import QuenalricFailure
try:
    QuenalricFailure()
except TypeError as exc:
    entry = traceback.extract_tb(exc.__traceback__)[-1]
    printed = traceback.format_exception(type(exc), exc, exc.__traceback__)
named = QuenalricFailure.__init__.__code__.co_filename
print(json.dumps({
    "entry": [entry.filename, entry.lineno],
    "codes": [named, QuenalricFailure.__reduce__.__code__.co_filename],
    "line 27": linecache.getline(named, 27).strip(),
    "printed": printed[-2].splitlines()[1:],
}))
"""


# A package __init__ that puts the checkout first on its path and loads the
# extension from its own directory, whatever the path holds.
EXTENSION_FINDER = """
import importlib.util, os, sys
__path__.insert(0, {checkout!r})
class ExtensionFinder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "quenalric.errors.types":
            here = os.path.dirname(__file__)
            return importlib.util.spec_from_file_location(name, os.path.join(here, {extension!r}))
        return None
sys.meta_path.insert(0, ExtensionFinder)
"""

# Where the package keeps the reference source: beside the extension, or in
# a checkout that a statement of the package's __init__ puts on its path
# (importlib skips entries that are no str, and so does the search); and the
# name of the directory that holds it.
LAYOUTS = {
    # a path that the file-system encoding has to carry through
    "beside the extension": ("ünï cödé", None),
    "on the package path": ("checkout", "__path__.append({checkout!r})"),
    # bytes that are no UTF-8, carried as surrogates (from 3.12 on the
    # interpreter loads no extension from such a path, but a checkout may
    # have one)
    "on the package path, under a name that is no UTF-8": (
        "checkout \udcff\udcfe",
        "__path__.append({checkout!r})",
    ),
    # as an editable install's finder does it: the checkout's types.py would
    # shadow the extension on a plain path
    "first on the package path, the extension found by a finder of its own": (
        "checkout",
        EXTENSION_FINDER,
    ),
    "on the package path after entries that are no str": (
        "checkout",
        "__path__ += [42, None, {checkout!r}]",
    ),
    "nowhere": (None, None),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_entries_name_the_reference_source_that_the_package_holds(make_package, layout):
    # An installed wheel has the source beside the extension; an editable
    # install's package path leads to the checkout; an extension file copied
    # alone keeps the name relative to the repository root.
    root = make_package()
    errors = root / "quenalric" / "errors"
    source = REFERENCE_SOURCE.read_text(encoding="utf-8")
    expected = FALLBACK_SOURCE_FILE
    directory, extend_path = LAYOUTS[layout]
    if directory is not None and extend_path is None:
        moved = root.parent / directory / "pkg"
        shutil.move(root, moved)
        root, errors = moved, moved / "quenalric" / "errors"
        (errors / "types.py").write_text(source, encoding="utf-8")
        expected = str(errors / "types.py")
    elif directory is not None:
        checkout = root.parent / directory / "quenalric" / "errors"
        try:
            checkout.mkdir(parents=True)
        except (OSError, UnicodeEncodeError):
            pytest.skip(f"the file system takes no directory named {directory!r}")
        (checkout / "types.py").write_text(source, encoding="utf-8")
        statement = extend_path.format(checkout=str(checkout), extension=NATIVE_MODULE_FILE.name)
        with (errors / "__init__.py").open("a", encoding="utf-8") as init:
            init.write(statement + "\n")
        expected = str(checkout / "types.py")
    # From a directory where the relative name leads nowhere.
    result = run_snippet(NAMES_AND_LINES, path=root, cwd=root.parent)
    assert result["entry"] == [expected, 27]
    assert result["codes"] == [expected, expected]
    if directory is None:
        assert result["line 27"] == ""
        assert result["printed"] == []
    else:
        assert result["line 27"] == INIT_STATEMENT
        assert result["printed"] == [f"    {INIT_STATEMENT}"]


def test_the_interpreters_printer_shows_the_statement_under_the_entry():
    result = run_python("from quenalric.errors.types import QuenalricFailure\nQuenalricFailure()")
    assert result.stderr.splitlines()[-3:] == [
        f'  File "{SOURCE_FILE}", line 27, in quenalric.errors.types.QuenalricFailure.__init__',
        f"    {INIT_STATEMENT}",
        "TypeError: __init__() takes exactly 2 positional arguments (1 given)",
    ]


# --- the search for the installed types.py, against os.path ---------------------

# The extension loaded by hand with the given __file__ and package path: the
# name that its code objects carry.
SEARCH_BY_HAND = """
import sys
# The current directory may hold a types.py: it must not stand for the
# standard module.
sys.path = [entry for entry in sys.path if entry not in ("", ".")]
import _imp, importlib.machinery, json
import quenalric.errors.codes
quenalric.errors.__path__ = {path!r}
spec = importlib.machinery.ModuleSpec("quenalric.errors.types", None, origin={origin!r})
module = _imp.create_dynamic(spec)
module.__file__ = {file!r}
_imp.exec_dynamic(module)
print(json.dumps(module.QuenalricFailure.__init__.__code__.co_filename))
"""


def os_path_choice(own_file, path, cwd):
    """The source that os.path finds for the same layout: types.py in the
    directory of `own_file`, else in the first entry of `path` that holds one,
    else none. Relative names are looked up from `cwd`."""
    candidates = [os.path.join(os.path.dirname(own_file), "types.py")]
    candidates += [os.path.join(entry, "types.py") for entry in path]
    for candidate in candidates:
        # isfile takes a null character as "no file", as the search does.
        if os.path.isfile(os.path.join(cwd, candidate)):
            return candidate
    return FALLBACK_SOURCE_FILE


def make_node(node, kind, source):
    if kind == "source":
        shutil.copy(source, node)
    elif kind == "directory":
        node.mkdir()
    elif kind == "link to the source":
        node.symlink_to(source)
    elif kind == "link to a directory":
        node.symlink_to(node.parent, target_is_directory=True)
    elif kind == "dangling link":
        node.symlink_to(node.parent / "nothing here")
    elif kind == "fifo":
        os.mkfifo(node)
    else:
        raise AssertionError(kind)


# The module's __file__, the package path, the current directory, what
# stands where (relative to the temporary directory; {errors} holds the
# extension alone) and the name expected: os.path's choice for that layout.
# {checkout}/types.py always stands.
OWN = "{errors}/{so}"
SEARCH_LAYOUTS = {
    # beside the module's own file
    "a doubled separator before the file's name": (
        "{errors}//{so}",
        [],
        "{tmp}",
        {"{errors}/types.py": "source"},
        "{errors}/types.py",
    ),
    "doubled separators further in": (
        "{tmp}//pkg/quenalric/errors/{so}",
        [],
        "{tmp}",
        {"{errors}/types.py": "source"},
        "{tmp}//pkg/quenalric/errors/types.py",
    ),
    "a bare file name, the source in the current directory": (
        "{so}",
        ["{checkout}"],
        "{tmp}/here",
        {"{tmp}/here/types.py": "source"},
        "types.py",
    ),
    "a bare file name, no source in the current directory": (
        "{so}",
        ["{checkout}"],
        "{tmp}",
        {},
        "{checkout}/types.py",
    ),
    "a null character in the file's own name": (
        "{errors}/{so}\0x",
        [],
        "{tmp}",
        {"{errors}/types.py": "source"},
        "{errors}/types.py",
    ),
    "a null character after a real path": (
        "{errors}/types.py\0x/{so}",
        ["{checkout}"],
        "{tmp}",
        {"{errors}/types.py": "source"},
        "{checkout}/types.py",
    ),
    # what stands beside the file: a regular file only, links followed
    "a link to the source": (
        OWN,
        ["{checkout}"],
        "{tmp}",
        {"{errors}/types.py": "link to the source"},
        "{errors}/types.py",
    ),
    "a directory": (
        OWN,
        ["{checkout}"],
        "{tmp}",
        {"{errors}/types.py": "directory"},
        "{checkout}/types.py",
    ),
    "a link to a directory": (
        OWN,
        ["{checkout}"],
        "{tmp}",
        {"{errors}/types.py": "link to a directory"},
        "{checkout}/types.py",
    ),
    "a dangling link": (
        OWN,
        ["{checkout}"],
        "{tmp}",
        {"{errors}/types.py": "dangling link"},
        "{checkout}/types.py",
    ),
    "a named pipe": (
        OWN,
        ["{checkout}"],
        "{tmp}",
        {"{errors}/types.py": "fifo"},
        "{checkout}/types.py",
    ),
    # along the package path
    "an entry ending in a separator": (OWN, ["{checkout}/"], "{tmp}", {}, "{checkout}/types.py"),
    "an entry ending in two separators": (
        OWN,
        ["{checkout}//"],
        "{tmp}",
        {},
        "{checkout}//types.py",
    ),
    "an entry with a null character after a real path": (
        OWN,
        ["{checkout}/types.py\0x"],
        "{tmp}",
        {},
        FALLBACK_SOURCE_FILE,
    ),
    # the checkout still, but a name longer than any file system takes
    "an entry too long to be looked up": (
        OWN,
        ["{checkout}" + "/." * 4096],
        "{tmp}",
        {},
        FALLBACK_SOURCE_FILE,
    ),
    "an entry that holds a directory named types.py": (
        OWN,
        ["{tmp}/other", "{checkout}"],
        "{tmp}",
        {"{tmp}/other/types.py": "directory"},
        "{checkout}/types.py",
    ),
    "an entry that holds a named pipe named types.py": (
        OWN,
        ["{tmp}/other", "{checkout}"],
        "{tmp}",
        {"{tmp}/other/types.py": "fifo"},
        "{checkout}/types.py",
    ),
}


@pytest.mark.parametrize("layout", SEARCH_LAYOUTS)
def test_the_search_finds_what_os_path_finds(make_package, tmp_path, layout):
    own_file, path, cwd, made, expected = SEARCH_LAYOUTS[layout]
    root = make_package()
    fields = {
        "tmp": str(tmp_path),
        "errors": str(root / "quenalric" / "errors"),
        "checkout": str(tmp_path / "checkout"),
        "so": NATIVE_MODULE_FILE.name,
    }
    (tmp_path / "checkout").mkdir()
    shutil.copy(REFERENCE_SOURCE, tmp_path / "checkout" / "types.py")
    for where, kind in made.items():
        node = Path(where.format(**fields))
        node.parent.mkdir(parents=True, exist_ok=True)
        make_node(node, kind, REFERENCE_SOURCE)
    own_file = own_file.format(**fields)
    path = [entry.format(**fields) for entry in path]
    cwd = cwd.format(**fields)
    expected = expected.format(**fields)
    assert os_path_choice(own_file, path, cwd) == expected
    origin = str(root / "quenalric" / "errors" / NATIVE_MODULE_FILE.name)
    code = SEARCH_BY_HAND.format(path=path, origin=origin, file=own_file)
    assert run_snippet(code, path=root, cwd=cwd) == expected
    if expected.startswith(fields["checkout"]):
        # The plain module, found on that entry, names that file (with one
        # separator before its name).
        finder = importlib.machinery.FileFinder(
            path[-1], (importlib.machinery.SourceFileLoader, [".py"])
        )
        assert os.path.samefile(finder.find_spec("quenalric.errors.types").origin, expected)
