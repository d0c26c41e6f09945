"""The README's Python examples run as shown against the built module, and it
links to nothing relative: it is the package's long description too, shown
on an index page where such a link leads nowhere."""

from __future__ import annotations

import contextlib
import doctest
import io
import re

import pytest

from conftest import ROOT

README = (ROOT / "README.md").read_text(encoding="utf-8")
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README, re.MULTILINE | re.DOTALL)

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


@pytest.mark.parametrize("block", [b for b in BLOCKS if not b.startswith(">>> ")])
def test_script_examples_run(types_module, block):
    with contextlib.redirect_stdout(io.StringIO()) as output:
        exec(compile(block, "README.md", "exec"), {})  # noqa: S102 (the README's own examples)
    assert output.getvalue()
