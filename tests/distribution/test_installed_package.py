"""What a user sees of the package installed from a wheel into a fresh
virtual environment: what pip shows of it, and what an editor shows. jedi,
run as an editor runs it (in its own interpreter, on the environment of the
user's project), completes, infers, shows signatures and finds definitions
through the stub installed beside the extension as it does for the plain
Python package, whose only module is the reference source; without the stub
it sees the extension's classes alone. pyright, on the same environment,
gets the reference source's types (it reads the stub, or types.py without
one: never the extension).
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import jedi
import pytest
from test_distribution import ROOT, _fresh_venv, _run

SNIPPET = """\
from quenalric.errors.types import QuenalricError, QuenalricFailure
failure = QuenalricFailure([])
error = failure.errors[0]
"""


@pytest.fixture(scope="module")
def installed(tmp_path_factory) -> Path:
    """A fresh venv of the running version with the package installed from a
    wheel built from the source tree (in a build directory of its own, so
    that no other build of the tree is disturbed)."""
    work = tmp_path_factory.mktemp("installed")
    _run(
        sys.executable,
        "-m",
        "pip",
        "wheel",
        "--quiet",
        "--no-deps",
        "--wheel-dir",
        work / "wheel",
        "--config-settings=build-dir=" + str(work / "build"),
        ROOT,
    )
    (wheel,) = (work / "wheel").glob("*.whl")
    python = _fresh_venv(work / "venv")
    _run(python, "-m", "pip", "install", "--quiet", wheel)
    return work / "venv"


def _stub(venv: Path) -> Path:
    (stub,) = venv.glob("**/site-packages/quenalric/errors/types.pyi")
    return stub


@pytest.fixture(scope="module")
def plain(tmp_path_factory) -> Path:
    """The package's Python files alone, without the stub: what jedi reads for
    the plain package."""
    root = tmp_path_factory.mktemp("plain")
    shutil.copytree(
        ROOT / "src" / "quenalric",
        root / "quenalric",
        ignore=shutil.ignore_patterns("*.pyi", "__pycache__"),
    )
    return root


def _ask(kind: str, code: str, venv: Path, first_on_path: Path | None = None) -> list[object]:
    """What jedi reports at the end of `code` in a project on `venv` (with
    `first_on_path` before the venv's own path), without the files' paths:
    the native and the plain package lie in different places."""
    environment = jedi.create_environment(str(venv), safe=False)
    sys_path = None if first_on_path is None else [str(first_on_path), *environment.get_sys_path()]
    project = jedi.Project(venv.parent, environment_path=str(venv), sys_path=sys_path)
    script = jedi.Script(
        code, path=venv.parent / "app.py", environment=environment, project=project
    )
    lines = code.splitlines()
    at = (len(lines), len(lines[-1]))
    if kind == "complete":
        return [c.name for c in script.complete(*at)]
    if kind == "signatures":
        return [s.to_string() for s in script.get_signatures(*at)]
    if kind == "infer":
        return [(d.name, d.type, d.module_name) for d in script.infer(*at)]
    if kind == "help":
        return [d.docstring() for d in script.help(*at)]
    if kind == "goto":
        return [(d.name, d.module_path, d.line) for d in script.goto(*at, follow_imports=True)]
    raise AssertionError(kind)


ADD_NOTE = "add_note" if sys.version_info >= (3, 11) else "with_traceback"


@pytest.mark.parametrize(
    "expression, kind, expected",
    [
        ("failure.er", "complete", "errors"),
        ("failure.", "complete", ADD_NOTE),
        ("failure.errors[0].", "complete", "message"),
        ("error.code.", "complete", "TYPE_MISMATCH"),
        ("QuenalricFailure(", "signatures", "QuenalricFailure(errors: list[QuenalricError])"),
        ("failure.errors", "infer", ("list", "instance", "builtins")),
        ("error", "infer", ("QuenalricError", "instance", "quenalric.errors.types")),
        ("error.code", "infer", ("ErrorCode", "instance", "quenalric.errors.codes")),
        ("error.line", "infer", ("int", "instance", "builtins")),
        (
            "QuenalricFailure",
            "help",
            (
                "QuenalricFailure(errors: list[QuenalricError])\n\n"
                "Exception raised for one or more Quenalric errors."
            ),
        ),
    ],
)
def test_the_installed_package_looks_as_the_plain_one(installed, plain, expression, kind, expected):
    native = _ask(kind, SNIPPET + expression, installed)
    assert native == _ask(kind, SNIPPET + expression, installed, first_on_path=plain)
    assert expected in native, native


def test_the_record_completes_to_its_fields_and_shows_its_signature(installed):
    names = _ask("complete", SNIPPET + "error.", installed)
    fields = ["code", "column", "file_path", "hint", "line", "line_text", "message", "span"]
    assert [name for name in names if not name.startswith("_")] == fields
    assert _ask("signatures", SNIPPET + "QuenalricError(", installed) == [
        (
            "QuenalricError(code: ErrorCode, message: str, file_path: str | None=None, "
            "line: int | None=None, column: int | None=None, line_text: str | None=None, "
            "span: int | None=None, hint: str | None=None)"
        )
    ]


@pytest.mark.parametrize(
    "expression, name, statement",
    [
        ("QuenalricFailure", "QuenalricFailure", "class QuenalricFailure(Exception):"),
        ("QuenalricError", "QuenalricError", "class QuenalricError:"),
        ("failure.errors", "errors", "errors: list[QuenalricError]"),
        ("error.message", "message", "message: str"),
        ("error.hint", "hint", "hint: str | None = None"),
    ],
)
def test_go_to_definition_lands_in_the_installed_stub(installed, expression, name, statement):
    stub = _stub(installed)
    ((found, path, line),) = _ask("goto", SNIPPET + expression, installed)
    assert (found, path) == (name, stub)
    assert stub.read_text(encoding="utf-8").splitlines()[line - 1].strip() == statement


def test_without_the_stub_the_records_are_out_of_sight(installed, tmp_path):
    # The same install less its stub: jedi sees the extension's classes as
    # it finds them at run time, without the instance attribute or its type.
    venv = tmp_path / "venv"
    shutil.copytree(installed, venv, symlinks=True)
    _stub(venv).unlink()
    assert "errors" not in _ask("complete", SNIPPET + "failure.", venv)
    assert _ask("complete", SNIPPET + "error.", venv) == []
    assert _ask("goto", SNIPPET + "failure.errors", venv) == []


def _shown(venv: Path) -> dict[str, list[str]]:
    """`pip show --verbose quenalric` of the venv, run by a current pip: each
    field with its lines (the classifiers are one per line)."""
    out = _run(sys.executable, "-m", "pip", "--python", _python(venv), "show", "-v", "quenalric")
    fields: dict[str, list[str]] = {}
    name = ""
    for line in out.splitlines():
        if line.startswith(" "):
            fields[name].append(line.strip())
        else:
            name, _, value = line.partition(":")
            fields[name] = [value.strip()] if value.strip() else []
    return fields


def _python(venv: Path) -> Path:
    return venv / ("Scripts" if os.name == "nt" else "bin") / "python"


def test_pip_show_fills_every_field_that_the_package_has_a_value_for(installed):
    fields = _shown(installed)
    # No home page and no e-mail address until the project has a public home;
    # the package needs no other package and has no entry points.
    blank = {"Home-page", "Author-email", "Project-URLs", "Requires", "Required-by", "Entry-points"}
    assert {name for name, value in fields.items() if not value} == blank, fields
    assert fields["Author"] == ["The Quenalric developers"]
    assert fields["License-Expression"] == ["MIT"]
    # A classifier for each version that the package installs on, and keywords.
    requires_python, keywords = _run(
        _python(installed),
        "-c",
        "import importlib.metadata as m; d = m.metadata('quenalric');"
        "print(d['Requires-Python']); print(d['Keywords'])",
    ).splitlines()
    oldest = int(re.search(r">=3\.(\d+)", requires_python)[1])
    newest = int(re.search(r"<3\.(\d+)", requires_python)[1]) - 1
    versions = {
        c.rpartition(" :: ")[2] for c in fields["Classifiers"] if re.search(r" :: 3\.\d+$", c)
    }
    assert versions == {f"3.{minor}" for minor in range(oldest, newest + 1)}
    assert "Typing :: Typed" in fields["Classifiers"]
    assert "errors" in keywords.split(",")


def test_pyright_gets_the_types_of_the_reference_source(installed, tmp_path):
    assert shutil.which("node"), "pyright runs on node: install it (Debian: nodejs)"
    app = tmp_path / "app.py"
    app.write_text(
        SNIPPET
        + "reveal_type(failure.errors)\n"
        + "reveal_type(error.code)\n"
        + "reveal_type(error.line)\n"
        + "QuenalricFailure((error,))\n",
        encoding="utf-8",
    )
    pyright = [sys.executable, "-m", "pyright", "--outputjson"]
    result = subprocess.run(
        [*pyright, "--pythonpath", str(_python(installed)), str(app)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    report = json.loads(result.stdout)
    found = [
        (d["range"]["start"]["line"] + 1, d["severity"], d["message"].partition("\n")[0])
        for d in report["generalDiagnostics"]
    ]
    assert found == [
        (4, "information", 'Type of "failure.errors" is "list[QuenalricError]"'),
        (5, "information", 'Type of "error.code" is "ErrorCode"'),
        (6, "information", 'Type of "error.line" is "int | None"'),
        (
            7,
            "error",
            (
                'Argument of type "tuple[QuenalricError]" cannot be assigned to parameter '
                '"errors" of type "list[QuenalricError]" in function "__init__"'
            ),
        ),
    ], result.stdout + result.stderr
