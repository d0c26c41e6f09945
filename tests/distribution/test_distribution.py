"""The distributions: an sdist and a wheel built with ``python -m build``, what
each holds, and each installed into a fresh virtual environment, together
with an editable install of the source tree.

These tests build and install the package several times, so they are not
part of the main runs; ``./dev dist`` runs them (and ``./dev test`` does once).
"""

from __future__ import annotations

import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VERSION_FILE = ROOT / "src" / "quenalric" / "__init__.py"

# What an installed package runs: the native module with the reference source
# beside it, the metadata and the package agreeing on the version, and a
# traceback entry in the reference source (named relative to the repository).
CHECK_INSTALLED = r"""
import importlib.machinery, importlib.metadata, importlib.resources, pathlib, traceback
import quenalric, quenalric.errors.types as types
from quenalric.errors.codes import ErrorCode

assert types.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), types.__file__
assert importlib.resources.files("quenalric").joinpath("py.typed").is_file()
assert importlib.metadata.version("quenalric") == quenalric.__version__
failure = types.QuenalricFailure([types.QuenalricError(ErrorCode.SYNTAX, "bad")])
assert failure.errors[0].message == "bad" and str(failure) == "Quenalric error"
try:
    types.QuenalricFailure()
except TypeError as error:
    entry = traceback.extract_tb(error.__traceback__)[-1]
    assert (entry.filename, entry.lineno) == ("src/quenalric/errors/types.py", 27), entry
print(types.__file__)
"""


def _version() -> str:
    for line in VERSION_FILE.read_text(encoding="utf-8").splitlines():
        if line.startswith("__version__ = "):
            return line.split('"')[1]
    raise AssertionError(f"no __version__ in {VERSION_FILE}")


def _run(*command: str | os.PathLike[str], cwd: Path | None = None) -> str:
    result = subprocess.run(
        [str(part) for part in command],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=900,
        check=False,
    )
    assert result.returncode == 0, (
        f"{' '.join(map(str, command))} exited with {result.returncode}\n"
        f"{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    )
    return result.stdout


def _base_python() -> str:
    # The interpreter behind the running venv: fresh environments start empty.
    return getattr(sys, "_base_executable", sys.executable)


@pytest.fixture(scope="session")
def distributions(tmp_path_factory) -> dict[str, Path]:
    """The sdist and the wheel, built as a release is (the wheel from the sdist)."""
    out = tmp_path_factory.mktemp("dist")
    _run(sys.executable, "-m", "build", "--outdir", out, ROOT)
    version = _version()
    sdist = out / f"quenalric-{version}.tar.gz"
    wheels = list(out.glob(f"quenalric-{version}-cp310-cp310-*.whl"))
    listing = sorted(p.name for p in out.iterdir())
    assert sdist.is_file(), listing
    assert len(wheels) == 1, listing
    return {"sdist": sdist, "wheel": wheels[0]}


def _fresh_venv(path: Path) -> Path:
    _run(_base_python(), "-m", "venv", path)
    return path / ("Scripts" if os.name == "nt" else "bin") / "python"


def test_the_wheel_holds_the_package_and_nothing_of_the_tests(distributions):
    with zipfile.ZipFile(distributions["wheel"]) as wheel:
        names = set(wheel.namelist())
    package = {name for name in names if not name.startswith(f"quenalric-{_version()}.dist-info/")}
    extension = {
        name
        for name in package
        if name.startswith("quenalric/errors/types.") and not name.endswith(".py")
    }
    assert len(extension) == 1, package
    assert package - extension == {
        "quenalric/__init__.py",
        "quenalric/py.typed",
        "quenalric/errors/__init__.py",
        "quenalric/errors/codes.py",
        "quenalric/errors/types.py",
    }
    assert f"quenalric-{_version()}.dist-info/licenses/LICENSE" in names


def test_the_sdist_holds_what_the_build_needs(distributions):
    prefix = f"quenalric-{_version()}/"
    with tarfile.open(distributions["sdist"]) as sdist:
        names = {name.removeprefix(prefix) for name in sdist.getnames()}
    tracked = _run("git", "ls-files", cwd=ROOT).split()
    needed = {
        "pyproject.toml",
        "CMakeLists.txt",
        "README.md",
        "LICENSE",
        "native/runtime/constants.txt",
        "tools/gen_constants.py",
    }
    needed |= {name for name in tracked if name.startswith(("native/", "src/"))}
    assert needed <= names, sorted(needed - names)
    assert not {name for name in names if name.startswith(("build/", ".venv/", "dist/"))}


@pytest.mark.parametrize("kind", ["wheel", "sdist"])
def test_each_distribution_installs_the_native_module(distributions, kind, tmp_path):
    python = _fresh_venv(tmp_path / "venv")
    # pip builds the sdist in an isolated environment from its own metadata.
    _run(python, "-m", "pip", "install", "--quiet", distributions[kind])
    installed = _run(python, "-c", CHECK_INSTALLED, cwd=tmp_path)
    assert "site-packages" in installed
    files = _run(python, "-c", "import importlib.metadata as m; print(*m.files('quenalric'))")
    assert "quenalric/errors/types.py" in files.split()


def test_an_editable_install_imports_the_native_module(tmp_path):
    python = _fresh_venv(tmp_path / "venv")
    _run(
        python,
        "-m",
        "pip",
        "install",
        "--quiet",
        "--editable",
        ROOT,
        "--config-settings=build-dir=" + str(tmp_path / "build"),
    )
    installed = _run(
        python,
        "-c",
        CHECK_INSTALLED
        + rf"""
import quenalric.errors.codes as codes
# The Python files are the source tree's own; the extension is the build's.
source = pathlib.Path({str(ROOT)!r}) / "src"
assert pathlib.Path(codes.__file__).is_relative_to(source), codes.__file__
""",
        cwd=tmp_path,
    )
    assert str(ROOT / "src") not in installed
