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
  --arch ROOT       the command in a Debian root of another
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
build/root/. Without root rights the root is made with mmdebstrap
--mode=unshare and entered with bubblewrap (bwrap), which need the user's
/etc/subuid and /etc/subgid ranges and the uidmap package.

Environment: QUENALRIC_VENV_ROOT the directory of the virtual environments
(default .venv); QUENALRIC_BUILD_ROOT that of the build trees (default build);
QUENALRIC_DEBIAN_MIRROR the Debian mirror for the root (default: the host's).
"""

from __future__ import annotations

import argparse
import difflib
import os
import sys
from collections.abc import Callable
from pathlib import Path
from typing import NoReturn

from . import debian_root, tasks
from .common import REPO, TOOL, CommandFailed, DevError, cpu_count, run, say
from .interpreters import (
    FOREIGN_WHEELS,
    LABELS,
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
USAGE = "./dev [--python 3.X] [--jobs N] [--arch ROOT] COMMAND [ARGS...]"


class UsageError(DevError):
    """A command line that cannot be read: ends the tool with status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def labels_of(value: str) -> list[str]:
    labels = [label.removeprefix("python") for label in value.split(",")]
    for label in labels:
        if label not in LABELS:
            raise argparse.ArgumentTypeError(f"{label}: the versions are {', '.join(LABELS)}")
    return labels


def jobs_of(value: str) -> int:
    if not (value.isdigit() and int(value) > 0):
        raise argparse.ArgumentTypeError(f"takes a number, not '{value}'")
    return int(value)


def parser() -> Parser:
    p = Parser(prog="./dev", usage=USAGE, add_help=False, allow_abbrev=False)
    p.add_argument("-h", "--help", action="store_true")
    p.add_argument("--python", action="append", type=labels_of, default=[], metavar="3.X")
    p.add_argument("--jobs", type=jobs_of, default=None, metavar="N")
    p.add_argument("--arch", choices=sorted(debian_root.FOREIGN_ROOTS), metavar="ROOT")
    p.add_argument("command", nargs="?", default="")
    p.add_argument("args", nargs=argparse.REMAINDER)
    return p


def parse(argv: list[str]) -> argparse.Namespace:
    """The options, the command and its arguments (passed on as given)."""
    options = parser().parse_args(argv)
    options.labels = sort_labels(list(dict.fromkeys(v for vs in options.python for v in vs)))
    # argparse drops a `--` right after the command: the command gets it.
    start = len(argv) - len(options.args)
    if start >= 2 and argv[start - 1] == "--" and argv[start - 2] == options.command:
        options.args = ["--", *options.args]
    if options.help or options.command == "help":
        options.command = "help"
    elif options.command and options.command not in (*COMMANDS, *MULTI_VERSION, *INTERNAL):
        known = [*COMMANDS, *MULTI_VERSION]
        close = [c for c in known if options.command.startswith(c)]
        close += difflib.get_close_matches(options.command, known, n=1)
        hint = f"; did you mean '{close[0]}'?" if close else ""
        raise UsageError(f"unknown command '{options.command}'{hint} (./dev help lists them)")
    return options


def self_command(label: str, *args: str) -> list[str]:
    """This tool, run again for one version (in the root if it runs there)."""
    return [sys.executable, str(TOOL), "--python", label, *args]


def enter_root_as(label: str, argv: list[str]) -> None:
    """Runs this tool with `argv` inside the Debian root, with the root's
    interpreter of `label`, in place of this process."""
    root = debian_root.ensure_root()
    debian_root.exec_in(root, [root_python(label), str(TOOL), *argv])


def main(argv: list[str]) -> int:
    try:
        if argv[:1] == ["_enter-root"]:
            # The root's own entry, in the fresh mount namespace.
            root, cwd, _, *entry = argv[1:]
            debian_root.enter(Path(root), cwd, entry)
        options = parse(argv)
        if options.arch:
            run_foreign(options)
        if options.command == "_in-root":
            # A command run in the root from anywhere, where it was started.
            if inside_root():
                os.execvp(options.args[0], options.args)
            debian_root.exec_in(debian_root.ensure_root(), options.args)
        os.chdir(REPO)
        return dispatch(options)
    except UsageError as error:
        print(f"usage: {USAGE}\ndev: {error}", file=sys.stderr)
        return 2
    except DevError as error:
        print(f"dev: {error}", file=sys.stderr)
        return 1
    except CommandFailed as failure:
        return failure.status
    except KeyboardInterrupt:
        return 130


def command_line(options: argparse.Namespace) -> list[str]:
    """The command line that `options` were read from, less --arch."""
    labels = ["--python", ",".join(options.labels)] if options.labels else []
    jobs = ["--jobs", str(options.jobs)] if options.jobs else []
    return [*labels, *jobs, options.command, *options.args]


def run_foreign(options: argparse.Namespace) -> NoReturn:
    """--arch ARCH ...: this tool with `argv` in the Debian root of that
    architecture, under the host's emulator; Debian's 3.13 by default. Its
    venvs and builds are .venv/ARCH/ and build/ARCH/. `_in-root COMMAND`
    there runs a command in that root, in the current folder."""
    if inside_root():
        raise DevError("--arch runs from the host, not from inside a root")
    arch = options.arch
    root = debian_root.ensure_root(arch)
    if options.command == "_in-root":
        debian_root.exec_in(root, options.args)
    os.chdir(REPO)
    argv = command_line(options)
    if not options.labels:
        argv = ["--python", "3.13-debian", *argv]
    env = {
        **os.environ,
        "QUENALRIC_VENV_ROOT": str(REPO / ".venv" / arch),
        "QUENALRIC_BUILD_ROOT": str(REPO / "build" / arch),
        # The tests' hang guards allow for the emulator's pace.
        "QUENALRIC_EMULATED": arch,
    }
    # Each emulated compiler takes a core: as many at once as the run may use.
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, cpu_count())))
    # A minimal root has the versions' interpreters, not always python3.
    tool_python = next(
        f"/usr/bin/{name}"
        for name in ("python3", "python3.15", "python3.14", "python3.13", "python3.11")
        if (root / "usr" / "bin" / name).exists()
    )
    debian_root.exec_in(root, [tool_python, str(TOOL), *argv], env=env)


def dispatch(options: argparse.Namespace) -> int:
    command, labels, args = options.command, options.labels, options.args
    if command in ("", "help"):
        print((__doc__ or "").rstrip())
        return 0
    jobs = options.jobs or cpu_count()
    if command in MULTI_VERSION:
        return run_multi(command, labels, jobs, args)
    if len(labels) > 1:
        raise DevError(f"./dev {command} takes one --python version")
    label = labels[0] if labels else "3.10"
    target = target_of(label)
    if target.in_root and not inside_root():
        enter_root_as(label, command_line(options))
    {**COMMANDS, **INTERNAL}[command](tasks.Work(target), args)
    return 0


# --- the commands for one version ---------------------------------------------


def cmd_example(work: tasks.Work, args: list[str]) -> None:
    tasks.setup_venv(work)
    tasks.install_package(work)
    say("running the example")
    run([work.python, "check_config.py", *args], cwd=REPO / "examples", env=work.env())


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
        env=work.env(QUENALRIC_REQUIRE_NATIVE="1"),
    )  # fmt: skip


def cmd_prepare(work: tasks.Work, args: list[str]) -> None:
    """_prepare GROUP... [--build]: the venv with the groups; with --build,
    the development tree too (built, no tests run)."""
    tasks.setup_venv(work, *[g for g in args if g != "--build"])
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
    tasks.run_header_names(work, [find_python(target_of(label)) for label in args])


def cmd_stage(work: tasks.Work, args: list[str]) -> None:
    """_stage KIND ARGS...: one stage of ./dev test (the venv and build made before)."""
    kind, rest = args[0], args[1:]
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
    "tooling": tasks.run_tooling,
    "types": lambda work, args: tasks.run_type_checks(work),
}
COMMANDS: dict[str, Callable[[tasks.Work, list[str]], None]] = {
    "example": cmd_example,
    "pytest": cmd_pytest,
    "sanitize": cmd_sanitize,
    "memcheck": cmd_memcheck,
    "lint": cmd_lint,
    "editable": cmd_editable,
}
INTERNAL: dict[str, Callable[[tasks.Work, list[str]], None]] = {
    "_prepare": cmd_prepare,
    "_install": cmd_install,
    "_header-names": cmd_header_names,
    "_stage": cmd_stage,
    "_in-root": lambda work, args: None,  # handled in main
}


def lint_sources(work: tasks.Work) -> None:
    """The source linters, with the header-name check against every supported
    version: the host's from here, the Debian root's from inside it."""
    host = [label for label in SUPPORTED if not target_of(label).in_root]
    root = [label for label in SUPPORTED if target_of(label).in_root]
    if inside_root():
        say("inside the Debian root the header names are checked against its versions only")
        tasks.run_source_lint(work, [find_python(target_of(label)) for label in root], [])
        return
    missing = [label for label in host if find_on_host(label) is None]
    if missing:
        raise DevError(
            "the header-name check needs every supported CPython; not found: "
            f"{' '.join(missing)} (install with pyenv install 3.X, or set PYTHON3X)"
        )
    tasks.run_source_lint(work, [find_python(target_of(label)) for label in host], root)


# --- the commands over several versions ---------------------------------------


def default_labels(command: str) -> list[str]:
    """The versions of a command over several: every supported one for
    `test`; one build per version for `dist` (a version's wheels share their
    name); the Debian builds besides for `bench`."""
    if command == "dist":
        return [label for label in SUPPORTED if label == version_of(label)]
    if command == "bench":
        return sort_labels(list(LABELS))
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
        where = f"CPython {on_host} on the host; " if on_host else "CPython "
        say(f"{where}{in_root} in the Debian root {root}")
    if command == "dist":
        # The wheels of the other architectures come with the whole release.
        return run_dist(works, args, foreign=not labels_given)
    if command == "bench":
        return run_bench(works, args)
    return run_test(works, jobs, args)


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

    # The stages, longest first. Lint and the tooling tests once; memcheck,
    # the type checks, the eager collector, the sanitizers and the
    # distributions on the oldest and the newest version (the dict watching
    # of 3.12 on is compiled for the newest only); leak hunting on every
    # version. The checkers run the module's tests, not tests/tooling.
    stages = [stage("memcheck", w, "memcheck", *args) for w in reversed(ends(works))]
    stages += [stage("sanitize", w, "sanitize", "-q", *args) for w in reversed(ends(works))]
    stages += [stage("leaks", w, "leaks", *args) for w in works]
    stages.append(stage("tooling", driver, "tooling", *args))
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


def foreign_pythons() -> list[tasks.ForeignPython]:
    """The venvs of the foreign wheels, each set up in its root with the group dist."""
    found = []
    for root, version in FOREIGN_WHEELS:
        run([sys.executable, TOOL, "--arch", root, "--python", version, "_prepare", "dist"])
        found.append(tasks.ForeignPython(root, version))
    return found


def run_dist(works: list[tasks.Work], args: list[str], foreign: bool = False) -> int:
    # Each version's venv builds its wheel; the driver's runs the checks.
    driver = host_first(works)
    for work in works:
        if work is not driver:
            run(self_command(work.label, "_prepare", "dist"))
    run(self_command(driver.label, "_prepare", "build", "test", "dist", "--build"))
    if driver.target.in_root and not inside_root():
        enter_root_as(driver.label, ["--python", ",".join(w.label for w in works), "dist", *args])
    others = foreign_pythons() if foreign and not inside_root() else []
    tasks.make_release(driver, [w for w in works if w is not driver], args, others)
    return 0


def run_bench(works: list[tasks.Work], args: list[str]) -> int:
    # The Release build installed into each version's venv, then one run
    # over them all: the suite under each interpreter, and one table. The
    # run itself needs no pyperf: a host venv's interpreter, else this
    # tool's, drives it from the host, where the root's wrappers run.
    pythons = []
    for work in works:
        run(self_command(work.label, "_install", "bench"))
        in_root = work.target.in_root and not inside_root()
        pythons.append(str(tasks.root_wrapper(work) if in_root else work.python))
    driver = host_first(works)
    manager = sys.executable if driver.target.in_root else str(driver.python)
    env = driver.env()
    if any(w.target.in_root for w in works):
        # The suite passes files to each interpreter: in a folder the root sees too.
        env["TMPDIR"] = str(tasks.shared_tmpdir())
    run([manager, "bench/run.py", "--python", *pythons, *args], env=env)
    return 0
