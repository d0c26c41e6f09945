"""The one place that finds the interpreters, for ./dev, the benchmarks and
(through ./dev and scikit-build-core, which hand CMake the interpreter) the
build.

A label is a version X.Y, or X.Y-debian for Debian's own build of X.Y:
3.13-debian is the Debian root's 3.13 (the current 3.13 as Debian ships it),
3.11-debian the host's /usr/bin/python3.11 (Debian 12's optimised build). A
version is looked for on the host: $PYTHON3XX, pythonX.Y on the PATH, pyenv's
X.Y, a pyenv install directory. 3.14 and 3.15, when the host has neither,
and 3.13-debian always, run in the Debian root (see debian_root.py); the
foreign roots of ./dev --arch have their versions at the same paths. Each
interpreter is run once per process to learn what it is.
"""

from __future__ import annotations

import functools
import glob
import os
import shutil
from dataclasses import dataclass

from .common import DevError, output_of

# ./dev test's versions, oldest first: the last one is "the newest".
SUPPORTED = ("3.10", "3.11", "3.12", "3.13", "3.13-debian", "3.14", "3.15")
# Labels that --python accepts beyond those, for benchmarks and checks by hand.
EXTRA = ("3.11-debian",)
LABELS = (*SUPPORTED, *EXTRA)
# Found on the host if it has them, else in the Debian root.
ROOT_FALLBACK = ("3.14", "3.15")
# Always the Debian root's interpreter.
ROOT_ONLY = ("3.13-debian",)
# Debian's interpreters of the host itself.
HOST_DEBIAN = {"3.11-debian": "/usr/bin/python3.11"}
# The wheels of other architectures: (foreign root, version) each, built,
# repaired and tested in that root under the host's emulator. Debian has no
# 3.10 or 3.12 for them (neither in unstable nor in Debian 12 or 13).
FOREIGN_WHEELS = (
    ("aarch64-bookworm", "3.11"),
    ("aarch64", "3.13"),
    ("aarch64", "3.14"),
    ("aarch64", "3.15"),
)

# Set inside the Debian root (to the root's path on the host) when the tool runs there.
IN_ROOT_VARIABLE = "QUENALRIC_IN_ROOT"


def inside_root() -> bool:
    return bool(os.environ.get(IN_ROOT_VARIABLE))


def version_of(label: str) -> str:
    """'3.13' for '3.13-debian'."""
    return label.split("-")[0]


def variable_of(label: str) -> str:
    """The environment variable that names the interpreter of a version: PYTHON314."""
    return "PYTHON" + version_of(label).replace(".", "")


def sort_labels(labels: list[str]) -> list[str]:
    """Oldest first, a Debian build right after the version it builds."""
    return sorted(
        labels,
        key=lambda label: (tuple(map(int, version_of(label).split("."))), LABELS.index(label)),
    )


@dataclass(frozen=True)
class Found:
    """What an interpreter says of itself."""

    executable: str  # its sys.executable
    version: str  # X.Y
    full: str  # X.Y.Z...
    cpython: bool
    headers: bool  # whether its Python.h is there


PROBE = (
    "import os, platform, sys, sysconfig;"
    "print(sys.executable); print('%d.%d' % sys.version_info[:2]); print(sys.version.split()[0]);"
    "print(platform.python_implementation() == 'CPython');"
    "print(os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h')))"
)


@functools.cache
def probe(python: str) -> Found | None:
    """What `python` (a path or a command on the PATH) is, or None when it
    does not run. A pyenv shim stands on the PATH for every installed version
    but runs only the active ones, so each candidate is run, not just found."""
    text = output_of([python, "-c", PROBE])
    lines = (text or "").splitlines()
    if len(lines) != 5:
        return None
    return Found(lines[0], lines[1], lines[2], lines[3] == "True", lines[4] == "True")


@functools.cache
def pyenv_prefix(version: str) -> str | None:
    if not shutil.which("pyenv"):
        return None
    prefix = output_of(["pyenv", "prefix", version])
    return prefix.splitlines()[0] if prefix else None


def host_candidates(label: str) -> list[str]:
    """Where a version may be on the host, in the order looked at."""
    if label in HOST_DEBIAN:
        return [HOST_DEBIAN[label]]
    version = version_of(label)
    candidates = []
    if os.environ.get(variable_of(label)):
        candidates.append(os.environ[variable_of(label)])
    candidates.append(f"python{version}")
    prefix = pyenv_prefix(version)
    if prefix:
        candidates.append(os.path.join(prefix, "bin", f"python{version}"))
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for directory in sorted(glob.glob(os.path.join(pyenv_root, "versions", f"{version}.*"))):
        candidates.append(os.path.join(directory, "bin", f"python{version}"))
    return candidates


def is_version(python: str, version: str) -> bool:
    """Whether `python` runs and is CPython `version`."""
    found = probe(python)
    return found is not None and found.cpython and found.version == version


def find_on_host(label: str) -> str | None:
    """The path (sys.executable) of the host's interpreter for `label`, or None."""
    for candidate in host_candidates(label):
        if is_version(candidate, version_of(label)):
            found = probe(candidate)
            return found.executable if found else None
    return None


def root_python(label: str) -> str:
    """A root's interpreter of `label`, as the root sees it."""
    return f"/usr/bin/python{version_of(label)}"


def resolve(spec: str) -> Found:
    """The interpreter that `spec` names, for the benchmarks: a label (X.Y
    or X.Y-debian, found as ./dev finds it), else a path or a command."""
    python = (find_on_host(spec) if spec in LABELS else None) or spec
    found = probe(python)
    if found is None:
        raise DevError(f"no interpreter found for --python {spec}")
    return found


@dataclass(frozen=True)
class Target:
    """One interpreter to work with, and where it runs."""

    label: str
    in_root: bool

    @property
    def version(self) -> str:
        return version_of(self.label)

    @property
    def place(self) -> str:
        """The subfolder of the venv and build roots; a root's trees stand apart."""
        return f"root/{self.label}" if self.in_root else self.label


def target_of(label: str) -> Target:
    """Where `label` runs: on the host when found there (or named by its
    variable), else in the Debian root for the versions that it has."""
    if label in ROOT_ONLY or inside_root():
        return Target(label, in_root=True)
    explicit = os.environ.get(variable_of(label)) if label not in HOST_DEBIAN else None
    if label in ROOT_FALLBACK and not explicit and find_on_host(label) is None:
        return Target(label, in_root=True)
    return Target(label, in_root=False)


def find_python(target: Target) -> str:
    """The interpreter of `target` where it runs, with its headers; DevError
    when there is none."""
    label, version = target.label, target.version
    if target.in_root:
        if not inside_root():
            raise DevError(f"internal: the root's CPython {label} is looked for outside the root")
        python = root_python(label)
        if not is_version(python, version):
            raise DevError(
                f"the Debian root has no working {python}: remake the root (remove it, "
                "then run ./dev again) or name another with QUENALRIC_DEBIAN_ROOT"
            )
    else:
        variable = variable_of(label)
        setting = os.environ.get(variable) if label not in HOST_DEBIAN else None
        if setting and not is_version(setting, version):
            raise DevError(f"{variable} is '{setting}', which is not a working CPython {version}")
        found = find_on_host(label)
        if found is None and label in HOST_DEBIAN:
            raise DevError(f"{HOST_DEBIAN[label]} was not found: {install_hint(version)}")
        if found is None:
            raise DevError(
                f"CPython {version} was not found (looked for ${variable}, python{version} on "
                f"the PATH, pyenv's {version}): {install_hint(version)}, or set {variable} to "
                "its path"
            )
        python = found
    check_headers(python, target)
    return python


def check_headers(python: str, target: Target) -> None:
    """DevError unless `python` has its development headers (Python.h)."""
    found = probe(python)
    if found is not None and found.headers:
        return
    version = target.version
    if target.in_root:
        hint = f"add python{version}-dev to the root's packages and remake it"
    elif apt_has(f"python{version}-dev"):
        hint = f"install them (apt-get install python{version}-dev)"
    else:
        hint = (
            f"this system's packages have none for {version}: install CPython {version} with "
            f"'pyenv install {version}', whose builds include them, and set {variable_of(version)}"
        )
    raise DevError(
        f"CPython {target.label} at {python} has no development headers (Python.h): {hint}"
    )


def install_hint(version: str) -> str:
    """How to install CPython `version`: the system's package where it has one
    (Debian 12 has 3.11 only), else pyenv."""
    if apt_has(f"python{version}-dev"):
        return (
            f"install it with 'apt-get install python{version}-dev python{version}-venv' "
            f"or 'pyenv install {version}'"
        )
    return f"install it with 'pyenv install {version}'"


def apt_has(package: str) -> bool:
    """Whether the host's package lists know `package` (False without apt)."""
    if not shutil.which("apt-cache"):
        return False
    return bool(output_of(["apt-cache", "show", "--no-all-versions", package]))
