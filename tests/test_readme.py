"""The README's Python examples run as shown against the built module (those
followed by their output print just that, in a fresh interpreter), what it
says of the error codes and of the plain module's messages is so, and it
links to nothing relative: it is the package's long description too, shown
on an index page where such a link leads nowhere."""

from __future__ import annotations

import contextlib
import doctest
import io
import itertools
import os
import re
import subprocess
import sys

import pytest

from support.paths import PYTHONPATH, ROOT
from support.reference import load_reference

README = (ROOT / "README.md").read_text(encoding="utf-8")
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README, re.MULTILINE | re.DOTALL)


def _shown(markdown: str) -> list[tuple[str, str]]:
    """The scripts followed at once by a text block, each with that text:
    what it prints."""
    fences = list(re.finditer(r"^```(\w*)\n(.*?)^```$", markdown, re.MULTILINE | re.DOTALL))
    return [
        (code[2], text[2])
        for code, text in itertools.pairwise(fences)
        if (code[1], text[1]) == ("python", "text")
        and not markdown[code.end() : text.start()].strip()
        and not code[2].startswith(">>> ")
    ]


SHOWN = _shown(README)
SCRIPTS = [b for b in BLOCKS if not b.startswith(">>> ") and b not in {s for s, _ in SHOWN}]

# Link targets of Markdown: inline links and images, reference definitions,
# and the href and src attributes of HTML; code blocks and spans hold none.
CODE = re.compile(r"^```.*?^```$|`[^`\n]*`", re.MULTILINE | re.DOTALL)
LINK_TARGETS = re.compile(
    r"\]\(\s*<?([^)\s>]*)"
    r"|^ {0,3}\[[^\]\n]+\]:\s*<?([^\s>]*)"
    r"|\b(?:href|src)\s*=\s*[\"']([^\"']*)",
    re.MULTILINE | re.IGNORECASE,
)


def relative_links(markdown: str) -> list[str]:
    """The link targets that name no scheme (https:, mailto:...): paths and
    fragments, which resolve against wherever the text is shown."""
    targets = (t for match in LINK_TARGETS.finditer(CODE.sub("", markdown)) for t in match.groups())
    return [t for t in targets if t is not None and not re.match(r"[A-Za-z][\w+.-]*:", t)]


def test_relative_links_are_found():
    sample = """
[guide](CONTRIBUTING.md) and ![plot](bench/plot.png "Times") and [up](#installing)
[site](https://example.org/x) `[not](a-link.md)` <a href="docs/x.html">x</a>
[ref]: ../CHANGELOG.md
[mail]: mailto:someone@example.org
```sh
[skipped](code.md)
```
"""
    assert relative_links(sample) == [
        "CONTRIBUTING.md",
        "bench/plot.png",
        "#installing",
        "docs/x.html",
        "../CHANGELOG.md",
    ]


def test_the_readme_has_no_relative_links():
    assert relative_links(README) == []


def test_the_readme_has_examples():
    assert any(block.startswith(">>> ") for block in BLOCKS)
    assert any(not block.startswith(">>> ") for block in BLOCKS)


def test_session_examples_give_the_output_shown(types_module):
    # One session: later blocks use the names that earlier ones define.
    globs: dict[str, object] = {}
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = io.StringIO()
    for index, block in enumerate(b for b in BLOCKS if b.startswith(">>> ")):
        test = doctest.DocTestParser().get_doctest(
            block, globs, f"README block {index}", "README.md", 0
        )
        runner.run(test, out=report.write, clear_globs=False)
        globs = test.globs  # get_doctest copies what it is given
    assert runner.tries > 0
    assert runner.failures == 0, report.getvalue()


@pytest.mark.parametrize("block", SCRIPTS)
def test_script_examples_run(types_module, block):
    with contextlib.redirect_stdout(io.StringIO()) as output:
        exec(compile(block, "README.md", "exec"), {})  # noqa: S102 (the README's own examples)
    assert output.getvalue()


def test_the_recipes_show_their_output():
    assert len(SHOWN) >= 2
    assert any("add_note" in script for script, _ in SHOWN)


@pytest.mark.parametrize("script, shown", SHOWN)
def test_recipes_print_what_is_shown(types_module, script, shown):
    # A first line "# CPython 3.11 and later" says which versions it is for.
    needs = re.match(r"# CPython 3\.(\d+) and later\n", script)
    if needs and sys.version_info < (3, int(needs[1])):
        pytest.skip(f"for CPython 3.{needs[1]} and later")
    # Run as a user runs a script: its own interpreter, stderr and stdout as
    # one stream, in the order written.
    result = subprocess.run(
        [sys.executable, "-c", script],
        env={**os.environ, "PYTHONPATH": PYTHONPATH, "PYTHONUNBUFFERED": "1"},
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=120,
        check=False,
    )
    checker = doctest.OutputChecker()
    assert checker.check_output(shown, result.stdout, doctest.ELLIPSIS), result.stdout


def test_the_error_codes_are_listed_with_their_comments():
    # The rows of the table, against the members of ErrorCode and the comment
    # above each in codes.py.
    from quenalric.errors.codes import ErrorCode

    rows = re.findall(r"^\| `(\w+)` \| `(E\d+)` \| (.*?) \|$", README, re.MULTILINE)
    source = (ROOT / "src" / "quenalric" / "errors" / "codes.py").read_text(encoding="utf-8")
    comments = {
        name: text for text, name in re.findall(r"^    #: (.*)\n    (\w+) = ", source, re.MULTILINE)
    }
    assert rows == [(m.name, m.value, comments[m.name]) for m in ErrorCode]


def _message(call, module) -> str:
    try:
        call(module)
    except TypeError as error:
        return str(error)
    raise AssertionError("no TypeError")


# The wrong calls that the table of differences quotes: what it quotes of
# the native message and of the plain module's, for the running version.
@pytest.mark.parametrize(
    "call, native, plain",
    [
        (
            lambda m: m.QuenalricFailure((1,)),
            "Argument 'errors' has incorrect type (expected list, got tuple)",
            None,
        ),
        (
            lambda m: m.QuenalricFailure(),
            "__init__() takes exactly 2 positional arguments (1 given)",
            "QuenalricFailure.__init__() missing 1 required positional argument: 'errors'",
        ),
        (
            lambda m: m.QuenalricFailure([], []),
            "(3 given)",
            "takes 2 positional arguments but 3 were given",
        ),
        (
            lambda m: m.QuenalricFailure(errs=[]),
            "__init__() got an unexpected keyword argument 'errs'",
            "got an unexpected keyword argument 'errs'",
        ),
        (
            lambda m: m.QuenalricFailure([], errors=[]),
            "__init__() got multiple values for keyword argument 'errors'",
            "got multiple values for argument 'errors'",
        ),
    ],
)
def test_the_quoted_messages_are_those_raised(types_module, call, native, plain):
    assert native in README
    assert native in _message(call, types_module)
    if plain is None:
        assert call(load_reference()).errors == (1,)
    else:
        assert plain in README
        assert plain in _message(call, load_reference())
