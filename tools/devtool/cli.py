"""Development commands for quenalric, for CPython 3.10 to 3.15. Each sets up
what it needs first: a virtual environment of the chosen version in
.venv/3.X with the dependency groups of pyproject.toml that the command
uses, and build trees under build/3.X/.

  ./dev example     build and install the package, run the example
  ./dev test        lint and every test suite, on every version, side by side (CI)
  ./dev pytest ...  build build/3.X/dev, then run pytest with the given arguments
  ./dev sanitize    the tests with AddressSanitizer and UBSan (build/3.X/asan)
  ./dev memcheck    the tests under valgrind's memcheck
  ./dev dist        the release files in dist/, made afresh: the sdist and a
                    manylinux wheel for every version (and without --python
                    the aarch64 wheels, made in the foreign roots), each
                    checked and installed into a fresh venv; an editable install
  ./dev lint        ruff, mypy --strict, stubtest, clang-format, clang-tidy
  ./dev editable    an editable install into .venv/3.X that rebuilds on import
  ./dev bench ...   install the Release build of every version (or of those
                    given), then run the benchmark suite under each in one run

Options, before the command:
  --python 3.X      the interpreter: 3.10, 3.11, 3.12, 3.13, 3.13-debian,
                    3.14, 3.15 (default 3.10), or 3.11-debian. `test`, `dist`
                    and `bench` take it more than once (or as 3.10,3.12) and
                    then run for those versions only; by default `test` and
                    `dist` run for the seven, `bench` for the eight.
  --jobs N          stages that `test` runs at once (default: the CPUs, nproc).
  --arch ROOT       first of all: the command in a Debian root of another
                    architecture, under the host's user-mode emulator
                    (aarch64, s390x: unstable's 3.13 to 3.15, Debian's 3.13
                    by default; aarch64-bookworm: Debian 12's 3.11), made
                    the first time; its venvs and builds are .venv/ROOT/ and
                    build/ROOT/. `./dev --arch s390x pytest` runs the suite
                    there, `./dev --arch aarch64 _in-root CMD` any command.

Versions: PYTHON310 to PYTHON315 name the interpreter of each version (else
python3.X on the PATH, pyenv's 3.X, or a pyenv install directory).
3.11-debian is the host's /usr/bin/python3.11. 3.14 and 3.15, where the host
has neither, and 3.13-debian (the current 3.13 as Debian builds it) run in a
Debian unstable root, made with debootstrap the first time (as root; a
minute or a few) in ~/.cache/quenalric/debian-sid, or used from
QUENALRIC_DEBIAN_ROOT; their venvs and build trees are .venv/root/ and
build/root/.

Environment: QUENALRIC_VENV_ROOT the directory of the virtual environments
(default .venv); QUENALRIC_BUILD_ROOT that of the build trees (default build);
QUENALRIC_DEBIAN_MIRROR the Debian mirror for the root (default: the host's).
"""

from __future__ import annotations

import os
import sys
from collections.abc import Callable
from pathlib import Path

from . import debian_root, tasks
from .common import REPO, TOOL, CommandFailed, DevError, cpu_count, run, say
from .interpreters import (
    EXTRA,
    SUPPORTED,
    find_on_host,
    find_python,
    inside_root,
    root_python,
    sort_labels,
    target_of,
    version_of,
)
from .stages import Stage, run_stages

MULTI_VERSION = ("test", "dist", "bench")


def usage() -> str:
    return __doc__ or ""


def parse(argv: list[str]) -> tuple[list[str], int, str, list[str]]:
    """(labels, jobs, command, the command's arguments) of a command line."""
    labels: list[str] = []
    jobs = cpu_count()
    known = ", ".join([*SUPPORTED, *EXTRA])
    while argv:
        option, value = argv[0], None
        if option.startswith(("--python=", "--jobs=")):
            option, value = option.split("=", 1)
            argv = argv[1:]
        elif option in ("--python", "--jobs"):
            if len(argv) < 2:
                what = f"a version, one of {known}" if option == "--python" else "a number"
                raise DevError(f"{option} takes {what}")
            value, argv = argv[1], argv[2:]
        else:
            break
        if option == "--jobs":
            if not (value.isdigit() and int(value) > 0):
                raise DevError(f"--jobs takes a number, not '{value}'")
            jobs = int(value)
            continue
        for label in value.split(","):
            label = label.removeprefix("python")
            if label not in (*SUPPORTED, *EXTRA):
                raise DevError(f"--python {label}: the versions are {known}")
            if label not in labels:
                labels.append(label)
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    return sort_labels(labels), jobs, command, args


def self_command(label: str, *args: str) -> list[str]:
    """This tool, run again for one version (in the root if it runs there)."""
    return [sys.executable, str(TOOL), "--python", label, *args]


def enter_root_as(label: str, argv: list[str]) -> None:
    """Runs this tool with `argv` inside the Debian root, with the root's
    interpreter of `label`, in place of this process."""
    root = debian_root.ensure_root()
    sys.stdout.flush()
    sys.stderr.flush()
    command = debian_root.enter_command(root, [root_python(label), str(TOOL), *argv])
    os.execvp(command[0], command)


def main(argv: list[str]) -> int:
    if argv[:1] == ["_in-root"]:
        # A command run in the root from anywhere, where it was started.
        return run_in_root(argv[1:])
    if argv and (argv[0] == "--arch" or argv[0].startswith("--arch=")):
        if argv[0] == "--arch":
            arch, rest = (argv[1] if len(argv) > 1 else ""), argv[2:]
        else:
            arch, rest = argv[0].removeprefix("--arch="), argv[1:]
        try:
            return run_foreign(arch, rest)
        except DevError as error:
            print(f"dev: {error}", file=sys.stderr)
            return 1
    os.chdir(REPO)
    try:
        return dispatch(argv)
    except DevError as error:
        print(f"dev: {error}", file=sys.stderr)
        return 1
    except CommandFailed as failure:
        return failure.status
    except KeyboardInterrupt:
        return 130


def run_in_root(command: list[str]) -> int:
    """_in-root COMMAND...: runs COMMAND in the Debian root, in the current folder."""
    try:
        if not inside_root():
            root = debian_root.ensure_root()
            command = debian_root.enter_command(root, command)
        os.execvp(command[0], command)
    except DevError as error:
        print(f"dev: {error}", file=sys.stderr)
        return 1


def run_foreign(arch: str, argv: list[str]) -> int:
    """--arch ARCH ...: this tool with `argv` in the Debian root of that
    architecture, under the host's emulator; Debian's 3.13 by default. Its
    venvs and builds are .venv/ARCH/ and build/ARCH/. `_in-root COMMAND`
    there runs a command in that root, in the current folder."""
    if arch not in debian_root.FOREIGN_ROOTS:
        raise DevError(f"--arch takes one of {', '.join(debian_root.FOREIGN_ROOTS)}")
    if inside_root():
        raise DevError("--arch runs from the host, not from inside a root")
    root = debian_root.ensure_root(arch)
    if argv[:1] == ["_in-root"]:
        command = debian_root.enter_command(root, argv[1:])
    else:
        os.chdir(REPO)
        if not any(a == "--python" or a.startswith("--python=") for a in argv):
            argv = ["--python", "3.13-debian", *argv]
        os.environ["QUENALRIC_VENV_ROOT"] = str(REPO / ".venv" / arch)
        os.environ["QUENALRIC_BUILD_ROOT"] = str(REPO / "build" / arch)
        # The tests' hang guards allow for the emulator's pace.
        os.environ["QUENALRIC_EMULATED"] = arch
        # Each emulated compiler takes a core: as many at once as the run may use.
        os.environ.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, cpu_count())))
        # A minimal root has the versions' interpreters, not always python3.
        tool_python = next(
            f"/usr/bin/{name}"
            for name in ("python3", "python3.15", "python3.14", "python3.13", "python3.11")
            if (root / "usr" / "bin" / name).exists()
        )
        command = debian_root.enter_command(root, [tool_python, str(TOOL), *argv])
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp(command[0], command)


def dispatch(argv: list[str]) -> int:
    # The internal entries: the root's own, and one step for one version.
    if argv[:1] == ["_enter-root"]:
        root, cwd, _, *entry = argv[1:]
        debian_root.enter(Path(root), cwd, entry)
    labels, jobs, command, args = parse(argv)
    if command in MULTI_VERSION:
        return run_multi(command, labels, jobs, args)
    if len(labels) > 1:
        raise DevError(f"./dev {command} takes one --python version")
    label = labels[0] if labels else "3.10"
    target = target_of(label)
    if target.in_root and not inside_root() and command in COMMANDS:
        enter_root_as(label, argv)
    if command not in COMMANDS:
        print(usage().rstrip())
        return 2 if command else 0
    COMMANDS[command](tasks.Work(target), args)
    return 0


# --- the commands for one version ---------------------------------------------


def cmd_example(work: tasks.Work, args: list[str]) -> None:
    tasks.setup_venv(work)
    tasks.install_package(work)
    say("running the example")
    run([work.python, "check_config.py", *args], cwd=REPO / "examples")


def cmd_pytest(work: tasks.Work, args: list[str]) -> None:
    tasks.setup_venv(work, "build", "test")
    tasks.drop_editable(work)
    tasks.build_debug(work)
    tasks.run_pytest(work, work.build_dir, args)


def cmd_sanitize(work: tasks.Work, args: list[str]) -> None:
    tasks.setup_venv(work, "build", "test")
    tasks.drop_editable(work)
    tasks.run_sanitized(work, args)


def cmd_memcheck(work: tasks.Work, args: list[str]) -> None:
    tasks.setup_venv(work, "build", "test")
    tasks.drop_editable(work)
    tasks.build_debug(work)
    tasks.run_memcheck(work, args)


def cmd_lint(work: tasks.Work, args: list[str]) -> None:
    tasks.setup_venv(work, "build", "lint")
    tasks.build_debug(work)
    lint_sources(work)
    tasks.run_type_checks(work)


def cmd_editable(work: tasks.Work, args: list[str]) -> None:
    tasks.setup_venv(work, "build")
    editable = work.build("editable")
    say(f"editable install into {work.venv} (rebuilt in {editable} when imported)")
    run(
        [
            work.python, "-m", "pip", "install", "--quiet", "--no-build-isolation",
            "--editable", ".", "--config-settings=editable.rebuild=true",
            "--config-settings=editable.verbose=false", f"--config-settings=build-dir={editable}",
        ],
        env={**os.environ, "QUENALRIC_REQUIRE_NATIVE": "1"},
    )  # fmt: skip


def cmd_prepare(work: tasks.Work, args: list[str]) -> None:
    """_prepare GROUP... [--build]: the venv with the groups; with --build,
    the development tree too (built, no tests run)."""
    groups = [g for g in args if g != "--build"]
    tasks.setup_venv(work, *groups)
    if "--build" in args:
        tasks.drop_editable(work)
        say(f"building {work.build_dir}")
        tasks.build_debug(work)


def cmd_install(work: tasks.Work, args: list[str]) -> None:
    """_install GROUP...: the venv with the groups, and the package installed into it."""
    tasks.setup_venv(work, *args)
    tasks.install_package(work)


def cmd_header_names(work: tasks.Work, args: list[str]) -> None:
    """_header-names LABEL...: the header-name check against these versions' interpreters."""
    tasks.setup_venv(work)
    tasks.run_header_names(work, [find_python_of(label) for label in args])


def cmd_stage(work: tasks.Work, args: list[str]) -> None:
    """_stage KIND ARGS...: one stage of ./dev test (the venv and build made before)."""
    kind, rest = args[0], args[1:]
    os.environ["PATH"] = f"{work.venv / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}"
    if kind == "dist":
        split = rest.index("--") if "--" in rest else len(rest)
        others = [tasks.Work(target_of(label)) for label in rest[:split]]
        tasks.run_dist(work, others, rest[split + 1 :])
    elif kind == "lint":
        lint_sources(work)
    else:
        STAGE_KINDS[kind](work, rest)


STAGE_KINDS: dict[str, Callable[[tasks.Work, list[str]], None]] = {
    "memcheck": tasks.run_memcheck,
    "sanitize": tasks.run_sanitized,
    "leaks": tasks.run_leaks,
    "gc-threshold": tasks.run_gc_threshold,
    "types": lambda work, args: tasks.run_type_checks(work),
}

COMMANDS = {
    "example": cmd_example,
    "pytest": cmd_pytest,
    "sanitize": cmd_sanitize,
    "memcheck": cmd_memcheck,
    "lint": cmd_lint,
    "editable": cmd_editable,
    "_prepare": cmd_prepare,
    "_install": cmd_install,
    "_header-names": cmd_header_names,
    "_stage": cmd_stage,
}


def find_python_of(label: str) -> str:
    return find_python(target_of(label))


def lint_sources(work: tasks.Work) -> None:
    """The source linters, with the header-name check against every supported
    version: the host's from here, the Debian root's from inside it."""
    host: list[str] = []
    root: list[str] = []
    for label in SUPPORTED:
        (root if target_of(label).in_root else host).append(label)
    if inside_root():
        say("inside the Debian root the header names are checked against its versions only")
        tasks.run_source_lint(work, [find_python_of(label) for label in root], [])
        return
    missing = [label for label in host if find_on_host(label) is None]
    if missing:
        raise DevError(
            "the header-name check needs every supported CPython; not found: "
            f"{' '.join(missing)} (install with pyenv install 3.X, or set PYTHON3X)"
        )
    tasks.run_source_lint(work, [find_python_of(label) for label in host], root)


# --- the commands over several versions ---------------------------------------


def default_labels(command: str) -> list[str]:
    """The versions of a command over several: every supported one for
    `test`; one build per version for `dist` (a version's wheels share their
    name); the Debian builds besides for `bench`."""
    if command == "dist":
        return [label for label in SUPPORTED if label == version_of(label)]
    if command == "bench":
        return sort_labels([*SUPPORTED, *EXTRA])
    return list(SUPPORTED)


def run_multi(command: str, labels: list[str], jobs: int, args: list[str]) -> int:
    labels_given = bool(labels)
    labels = labels or default_labels(command)
    if command == "dist":
        versions = [version_of(label) for label in labels]
        twice = sorted({v for v in versions if versions.count(v) > 1})
        if twice:
            raise DevError(
                f"./dev dist makes one wheel per version; {', '.join(twice)} given twice "
                f"({', '.join(labels)})"
            )
    works = [tasks.Work(target_of(label)) for label in labels]
    if any(w.target.in_root for w in works) and not inside_root():
        root = debian_root.ensure_root()  # made once, before anything runs in it
        in_root = ", ".join(w.label for w in works if w.target.in_root)
        on_host = ", ".join(w.label for w in works if not w.target.in_root)
        say(f"CPython {on_host or 'none'} on the host; {in_root} in the Debian root {root}")
    if command == "dist":
        # The wheels of the other architectures come with the whole release.
        return run_dist(works, jobs, args, foreign=not labels_given)
    return {"test": run_test, "bench": run_bench}[command](works, jobs, args)


def ends(works: list[tasks.Work]) -> list[tasks.Work]:
    """The oldest and the newest, once each."""
    return [works[0]] if len(works) == 1 else [works[0], works[-1]]


def host_first(works: list[tasks.Work]) -> tasks.Work:
    """The version that drives a run over several: the oldest of the host's,
    which can reach the root's versions too, else the oldest."""
    return next((w for w in works if not w.target.in_root), works[0])


def run_test(works: list[tasks.Work], jobs: int, args: list[str]) -> int:
    # Every version's venv and development build first, one after the other
    # (pip and ninja use the machine themselves); then the stages side by side.
    for work in works:
        run(self_command(work.label, "_prepare", "dev", "--build"))
    driver = host_first(works)

    def stage(name: str, work: tasks.Work, *stage_args: str) -> Stage:
        return Stage(f"{name} {work.label}", self_command(work.label, "_stage", *stage_args))

    # The stages, longest first. Lint once; memcheck, the type checks, the
    # eager collector, the sanitizers and the distributions on the oldest and
    # the newest version (the dict watching of 3.12 on is compiled for the
    # newest only); leak hunting on every version.
    stages = [stage("memcheck", w, "memcheck", *args) for w in reversed(ends(works))]
    stages += [stage("sanitize", w, "sanitize", "-q", *args) for w in reversed(ends(works))]
    stages += [stage("leaks", w, "leaks", *args) for w in works]
    dist_labels = [w.label for w in ends(works) if w is not driver]
    stages.append(
        Stage("dist", self_command(driver.label, "_stage", "dist", *dist_labels, "--", "-q"))
    )
    for work in ends(works):
        stages.append(stage("gc-threshold", work, "gc-threshold", *args))
        stages.append(stage("types", work, "types"))
    stages.append(Stage("lint", self_command(driver.label, "_stage", "lint")))
    passed = run_stages(stages, jobs, tasks.build_root() / "logs")
    return 0 if passed else 1


# The wheels of other architectures: (foreign root, version) each, built,
# repaired and tested in that root under the host's emulator. Debian has no
# 3.10 or 3.12 for them (neither in unstable nor in Debian 12 or 13).
FOREIGN_WHEELS = (
    ("aarch64-bookworm", "3.11"),
    ("aarch64", "3.13"),
    ("aarch64", "3.14"),
    ("aarch64", "3.15"),
)


def foreign_pythons() -> list[tasks.ForeignPython]:
    """The venvs of the foreign wheels, each set up in its root with the group dist."""
    found = []
    for root, version in FOREIGN_WHEELS:
        run([sys.executable, TOOL, "--arch", root, "--python", version, "_prepare", "dist"])
        found.append(tasks.ForeignPython(root, version))
    return found


def run_dist(works: list[tasks.Work], jobs: int, args: list[str], foreign: bool = False) -> int:
    # Each version's venv builds its wheel; the driver's runs the checks.
    driver = host_first(works)
    for work in works:
        if work is not driver:
            run(self_command(work.label, "_prepare", "dist"))
    run(self_command(driver.label, "_prepare", "build", "test", "dist", "--build"))
    if driver.target.in_root and not inside_root():
        enter_root_as(driver.label, ["--python", ",".join(w.label for w in works), "dist", *args])
    others = foreign_pythons() if foreign and not inside_root() else []
    os.environ["PATH"] = f"{driver.venv / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}"
    tasks.make_release(driver, [w for w in works if w is not driver], args, others)
    return 0


def run_bench(works: list[tasks.Work], jobs: int, args: list[str]) -> int:
    # The Release build installed into each version's venv, then one run
    # over them all: the suite under each interpreter, and one table.
    pythons = []
    for work in works:
        run(self_command(work.label, "_install", "bench"))
        in_root = work.target.in_root and not inside_root()
        pythons.append(str(tasks.root_wrapper(work) if in_root else work.python))
    driver = host_first(works)
    manager = pythons[works.index(driver)]
    env = dict(os.environ)
    if any(w.target.in_root for w in works):
        # The suite passes files to each interpreter: in a folder the root sees too.
        env["TMPDIR"] = str(tasks.shared_tmpdir())
    run([manager, "bench/run.py", "--python", *pythons, *args], env=env)
    return 0
