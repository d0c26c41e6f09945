"""The README's Python examples run as shown against the built module."""

from __future__ import annotations

import contextlib
import doctest
import io
import re

import pytest

from conftest import ROOT

BLOCKS = re.findall(
    r"^```python\n(.*?)^```$",
    (ROOT / "README.md").read_text(encoding="utf-8"),
    re.MULTILINE | re.DOTALL,
)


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
