"""The example script runs against the built module and reports its file."""

from __future__ import annotations

import pytest

from support.children import run_python
from support.paths import ROOT, SOURCE_FILE
from support.texts import FAILURE_MESSAGE


def run_example(*arguments: str):
    """`python check_config.py arguments...` run in examples/."""
    return run_python(
        f"""
        import os, runpy, sys
        sys.argv = ["check_config.py", *{list(arguments)!r}]
        runpy.run_path(os.path.abspath("check_config.py"), run_name="__main__")
    """,
        cwd=ROOT / "examples",
    )


def test_the_demonstration_shows_every_problem_and_succeeds():
    # The shipped file's problems are the demonstration: catching them is success.
    result = run_example()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("quenalric.errors.types is the native build: ")
    diagnostics = [line for line in lines if line.startswith("service.cfg:")]
    assert diagnostics == [
        "service.cfg:4:8: E006: 'port' is 80800, out of range",
        "service.cfg:5:11: E004: 'workers' takes a whole number, not 'four'",
        "service.cfg:6:8: E001: expected '=' after 'timeout'",
        "service.cfg:10:1: E002: unknown key 'levle' in [log]",
        "service.cfg:11:1: E003: 'level' is set twice in [log]",
        f"service.cfg: {FAILURE_MESSAGE}, 5 problems",
    ]
    first = lines.index(diagnostics[0])
    assert lines[first + 1 : first + 4] == [
        "    port = 80800",
        "           ^^^^^",
        "    hint: choose a value from 1 to 65535",
    ]
    assert "    hint: did you mean 'level'?" in lines
    # The misuse ends in the entry of the reference source, shown with its line.
    assert lines[-3:] == [
        f'  File "{SOURCE_FILE}", line 27, in quenalric.errors.types.QuenalricFailure.__init__',
        "    def __init__(self, errors: list[QuenalricError]) -> None:",
        "TypeError: __init__() takes exactly 2 positional arguments (1 given)",
    ]


@pytest.mark.parametrize(
    "text, status, verdict",
    [
        ("[server]\nport = 0\n", 1, "{path}: " + FAILURE_MESSAGE + ", 1 problems"),
        ("[server]\nport = 8080\n", 0, "{path}: no problems"),
    ],
)
def test_a_file_given_is_checked_with_the_status_of_a_checker(tmp_path, text, status, verdict):
    path = tmp_path / "settings.cfg"
    path.write_text(text, encoding="utf-8")
    result = run_example(str(path))
    assert result.returncode == status, result.stderr
    assert verdict.format(path=path) in result.stdout.splitlines()
