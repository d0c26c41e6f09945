"""The work of the commands for one interpreter: its venv, its builds, the
suites run against them, the checks, the release files."""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from .common import REPO, TOOL, CommandFailed, DevError, cpu_count, run, say, succeeds
from .interpreters import Target, find_python, inside_root, probe

# The group dev includes every other one.
ALL_GROUPS = "dev"
# The tests of the tools themselves: run once (./dev test's tooling stage),
# never under the checkers, which are there for the module.
TOOLING = "tests/tooling"


def venv_root() -> Path:
    return Path(os.environ.get("QUENALRIC_VENV_ROOT") or REPO / ".venv").absolute()


def build_root() -> Path:
    """The build trees' folder, as given (relative to the work tree by default)."""
    return Path(os.environ.get("QUENALRIC_BUILD_ROOT") or "build")


@dataclass(frozen=True)
class Work:
    """What one version works with: its venv and its build trees. A version
    that runs in the Debian root has them under root/, apart from the host's."""

    target: Target

    @property
    def label(self) -> str:
        return self.target.label

    @property
    def venv(self) -> Path:
        return venv_root() / self.target.place

    @property
    def python(self) -> Path:
        return self.venv / "bin" / "python"

    def build(self, kind: str) -> Path:
        return build_root() / self.target.place / kind

    @property
    def build_dir(self) -> Path:
        return self.build("dev")

    def tool(self, name: str) -> Path:
        return self.venv / "bin" / name

    def env(self, **extra: str) -> dict[str, str]:
        """The environment of a command of this version: its venv's tools
        first on the PATH, and `extra`; this process's own is left as it is."""
        path = f"{self.venv / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}"
        return {**os.environ, "PATH": path, **extra}


# --- the venv -----------------------------------------------------------------


def setup_venv(work: Work, *groups: str) -> None:
    """The venv of the version, with pip 25.1 or newer (pip's --group) and the
    dependency groups of pyproject.toml named; a group is installed again when
    pyproject.toml changes. Without groups, the venv holds pip alone: pip
    builds the package itself in an isolated environment."""
    # Asked afresh: the venv may have been made since it was last looked at.
    found = probe.__wrapped__(str(work.python)) if work.python.exists() else None
    if found is None or found.version != work.target.version:
        python = find_python(work.target)
        say(f"creating {work.venv} with {python}")
        shutil.rmtree(work.venv, ignore_errors=True)
        work.venv.parent.mkdir(parents=True, exist_ok=True)
        run([python, "-m", "venv", work.venv])
        run([work.python, "-m", "pip", "install", "--quiet", "pip>=25.1"])
    pyproject = (REPO / "pyproject.toml").stat().st_mtime

    def stamped(group: str) -> bool:
        stamp = work.venv / f".group-{group}"
        return stamp.exists() and stamp.stat().st_mtime >= pyproject

    missing = [g for g in groups if not (stamped(g) or stamped(ALL_GROUPS))]
    if missing:
        say(f"installing the dependency groups {' '.join(missing)} into {work.venv}")
        # A venv made before pip 25.1 gets the newer pip first.
        run([work.python, "-m", "pip", "install", "--quiet", "pip>=25.1"])
        options = [word for group in missing for word in ("--group", group)]
        run([work.python, "-m", "pip", "install", "--quiet", *options])
        for group in missing:
            (work.venv / f".group-{group}").touch()


def drop_editable(work: Work) -> None:
    """An editable install (./dev editable) puts an import hook into the venv
    that would take the tests' `import quenalric` away from the staged build;
    the tests' runs remove it, as a plain install replaces it."""
    if list(work.venv.glob("lib/python*/site-packages/_editable_skbc_quenalric.pth")):
        say(
            f"removing the editable install from {work.venv}: the tests run against "
            f"{work.build_dir}/stage ('./dev --python {work.label} editable' makes it again)"
        )
        run([work.python, "-m", "pip", "uninstall", "--quiet", "--yes", "quenalric"])


# --- builds -------------------------------------------------------------------


def build_dev(work: Work, directory: Path, *defines: str) -> None:
    """Configures and builds the staged development tree `directory` with the probe."""
    run(
        [
            "cmake", "-S", ".", "-B", directory, "-G", "Ninja",
            f"-DPython_EXECUTABLE={work.python}",
            "-DQUENALRIC_PROBE=ON", "-DQUENALRIC_WERROR=ON", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
            *defines,
        ],
        quiet=True,
        env=work.env(),
    )  # fmt: skip
    run(["cmake", "--build", directory], env=work.env())


def build_debug(work: Work) -> None:
    build_dev(work, work.build_dir, "-DCMAKE_BUILD_TYPE=Debug")


def install_package(work: Work) -> None:
    """The package built by pip, installed into the venv. Its build tree is
    the version's own: two builds of one version (pyenv's and Debian's 3.13)
    share a wheel tag, and so would share pyproject's build-dir."""
    say(f"building and installing the package into {work.venv} with pip")
    # The native module or a failure: never the plain fallback.
    run(
        [work.python, "-m", "pip", "install", "--quiet", "--force-reinstall", "--no-deps",
         "--config-settings=cmake.define.QUENALRIC_WERROR=ON",
         f"--config-settings=build-dir={work.build('wheel')}", "."],
        env=work.env(QUENALRIC_REQUIRE_NATIVE="1"),
    )  # fmt: skip


def run_pytest(
    work: Work, directory: Path, args: list[str], env: dict[str, str] | None = None
) -> None:
    built = directory.absolute()
    run(
        [work.python, "-m", "pytest", *args],
        env=work.env(
            QUENALRIC_STAGE=str(built / "stage"),
            QUENALRIC_PROBE_DIR=str(built / "probe"),
            **(env or {}),
        ),
    )


# --- the suites under the checkers --------------------------------------------


def run_sanitized(work: Work, args: list[str]) -> None:
    """The suite against a build with AddressSanitizer and UBSan, the
    sanitizer runtime preloaded into the stock interpreter."""
    directory = work.build("asan")
    say(f"building {directory} with AddressSanitizer and UndefinedBehaviorSanitizer")
    build_dev(work, directory, "-DCMAKE_BUILD_TYPE=Debug", "-DQUENALRIC_SANITIZE=ON")
    asan = subprocess.run(
        ["c++", "-print-file-name=libasan.so"], capture_output=True, text=True, check=False
    ).stdout.strip()
    if not os.path.isfile(asan):
        raise DevError("the AddressSanitizer runtime (libasan.so) was not found")
    # The suppressions: the interpreter's own leaks, and from 3.12 on its
    # immortal strings, which it never frees.
    suppressions = (directory / "lsan.supp").absolute()
    text = (REPO / "tests/sanitizers/lsan.supp").read_text(encoding="utf-8")
    if succeeds([work.python, "-c", "import sys; sys.exit(sys.version_info < (3, 12))"]):
        text += (REPO / "tests/sanitizers/lsan-immortal.supp").read_text(encoding="utf-8")
    suppressions.write_text(text, encoding="utf-8")
    say(f"tests under the sanitizers, CPython {work.label}")
    # intercept_tls_get_addr=0: with it, GCC 12's LeakSanitizer now and then
    # dies in the leak check at the suite's exit ("Tracer caught signal 11", in
    # ScanRangeForPointers at a small address), after every test passed; it
    # happened in most runs beside other stages. Without it, LeakSanitizer
    # tracks no dynamic TLS blocks (those of dlopen'ed libraries) and does not
    # scan them for pointers, which can only add leak reports, not hide any.
    run_pytest(
        work,
        directory,
        ["-p", "no:cacheprovider", f"--ignore={TOOLING}", *args],
        env={
            "LD_PRELOAD": asan,
            "PYTHONMALLOC": "malloc",
            "QUENALRIC_SANITIZED": "1",
            "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:halt_on_error=1"
            ":intercept_tls_get_addr=0",
            "LSAN_OPTIONS": f"suppressions={suppressions}:print_suppressions=0",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        },
    )


def run_memcheck(work: Work, args: list[str]) -> None:
    if not shutil.which("valgrind"):
        raise DevError("valgrind was not found (Debian: apt-get install valgrind)")
    say(f"tests under valgrind's memcheck, CPython {work.label}")
    run(
        [work.python, "tools/memcheck.py", work.build_dir, f"--ignore={TOOLING}", *args],
        env=work.env(),
    )


def run_leaks(work: Work, args: list[str]) -> None:
    say(f"tests, each rerun to find leaks, CPython {work.label}")
    run_pytest(
        work, work.build_dir, ["-p", "no:cacheprovider", "--leaks", f"--ignore={TOOLING}", *args]
    )


def run_gc_threshold(work: Work, args: list[str]) -> None:
    say(f"tests with the garbage collector at threshold 1, CPython {work.label}")
    run_pytest(
        work,
        work.build_dir,
        ["-p", "no:cacheprovider", "--gc-threshold=1", "-q", f"--ignore={TOOLING}", *args],
    )


def run_tooling(work: Work, args: list[str]) -> None:
    """The tests of ./dev and of the benchmark scripts, once, plainly."""
    say(f"the tooling tests ({TOOLING}), CPython {work.label}")
    run_pytest(work, work.build_dir, ["-p", "no:cacheprovider", TOOLING, *args])


# --- the distributions --------------------------------------------------------


def in_root_prefix() -> list[str]:
    """The command prefix that runs a command in the Debian root, from the host."""
    return [sys.executable, str(TOOL), "_in-root"]


@dataclass(frozen=True)
class ForeignPython:
    """A version in a foreign root (./dev --arch ROOT), which builds a wheel
    of that architecture: its venv lies in the work tree, at the same path
    inside the root as outside."""

    root: str
    version: str

    @property
    def key(self) -> str:
        """Its name for the distribution tests: 3.13@aarch64."""
        return f"{self.version}@{self.root.split('-')[0]}"

    @property
    def python(self) -> Path:
        return REPO / ".venv" / self.root / "root" / self.version / "bin" / "python"

    @property
    def runner(self) -> list[str]:
        return [sys.executable, str(TOOL), "--arch", self.root, "_in-root"]


def run_dist(
    work: Work,
    others: list[Work],
    args: list[str],
    out: Path | None = None,
    foreign: list[ForeignPython] | None = None,
) -> None:
    """The distribution tests, run with `work`'s venv, for its version and
    `others` (venvs set up): the sdist, a wheel per version built from it and
    repaired to a manylinux tag, each checked and installed into a fresh venv
    of its version, and an editable install. A version in the Debian root,
    when this runs on the host, builds, repairs and installs there. The files
    are made in a temporary folder, or in `out`."""
    versions = [work, *[o for o in others if o.label != work.label]]
    foreign = foreign or []
    pythons = [f"{w.label}={w.python}" for w in versions]
    pythons += [f"{f.key}={f.python}" for f in foreign]
    runners = [
        f"{w.label}={shlex.join(in_root_prefix())}"
        for w in versions
        if w.target.in_root and not inside_root()
    ]
    runners += [f"{f.key}={shlex.join(f.runner)}" for f in foreign]
    labels = [*(w.label for w in versions), *(f.key for f in foreign)]
    say(
        "distributions: the sdist, wheels for CPython "
        f"{', '.join(labels)}, each installed into a fresh venv"
    )
    env = {"QUENALRIC_DIST_PYTHONS": os.pathsep.join(pythons)}
    if runners:
        env["QUENALRIC_DIST_RUNNERS"] = os.pathsep.join(runners)
    if out is not None:
        env["QUENALRIC_DIST_DIR"] = str(out)
    # Its temporary files in the work tree, which the root shares.
    basetemp = (work.build("dist-tmp")).absolute()
    run_pytest(
        work,
        work.build_dir,
        ["-p", "no:cacheprovider", f"--basetemp={basetemp}", "tests/distribution", *args],
        env=env,
    )


def make_release(
    work: Work, others: list[Work], args: list[str], foreign: list[ForeignPython] | None = None
) -> None:
    """./dev dist: the release files made afresh in dist/ by the distribution
    tests, which check them there; files that fail are not left for an upload."""
    dist = REPO / "dist"
    shutil.rmtree(dist, ignore_errors=True)
    dist.mkdir()
    try:
        run_dist(work, others, args, out=dist, foreign=foreign)
    except CommandFailed:
        shutil.rmtree(dist)
        dist.mkdir()
        raise DevError("the distributions failed their checks; dist/ is left empty") from None
    files = sorted(dist.iterdir())
    if not files:
        raise DevError("the tests run made no release files in dist/")
    say("the release files, checked (twine upload dist/* publishes them)")
    for path in files:
        print(path.relative_to(REPO))


# --- lint and types -----------------------------------------------------------


def run_clang_format(work: Work, *options: str) -> None:
    """clang-format over the hand-written C++ (generated files live in the build)."""
    files = subprocess.run(
        ["git", "ls-files", "native/*.h", "native/*.cpp", "tests/probe/*.h", "tests/probe/*.cpp"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    run([work.tool("clang-format"), *options, *files])


def run_clang_tidy(work: Work) -> None:
    """clang-tidy over every translation unit of the development build, using
    its compilation database; .clang-tidy holds the checks and the header filter."""
    log = work.build_dir / "clang-tidy.log"
    command = [
        work.python, work.tool("run-clang-tidy.py"), "-p", work.build_dir, "-quiet",
        "-clang-tidy-binary", work.tool("clang-tidy"), "-j", str(cpu_count()),
    ]  # fmt: skip
    with open(log, "w", encoding="utf-8") as out:
        status = subprocess.run(
            [str(c) for c in command],
            stdout=out,
            stderr=subprocess.STDOUT,
            env=work.env(),
            check=False,
        ).returncode
    if status != 0:
        sys.stderr.write(log.read_text(encoding="utf-8", errors="replace"))
        raise DevError("clang-tidy reported findings")


def run_source_lint(work: Work, header_pythons: list[str], root_labels: list[str]) -> None:
    """The linters of the sources, which do not depend on the interpreter version."""
    say("ruff: lint and format")
    run([work.tool("ruff"), "check", "."])
    run([work.tool("ruff"), "format", "--check", "."])
    say(f"clang-format and clang-tidy: the C++ (CPython {work.label} build)")
    run_clang_format(work, "--dry-run", "-Werror")
    run_clang_tidy(work)
    say("header names against the interpreters' headers, case ignored")
    run_header_names(work, header_pythons)
    if root_labels:
        # The root's interpreters and headers are seen from inside it only.
        newest = root_labels[-1]
        run([sys.executable, TOOL, "--python", newest, "_header-names", *root_labels])


def run_header_names(work: Work, pythons: list[str]) -> None:
    """No header of ours may share its name, case ignored, with one of any
    supported interpreter: on macOS and Windows our include directory could
    then shadow the interpreter's header."""
    run([work.python, "tools/check_header_names.py", *pythons])


def run_type_checks(work: Work) -> None:
    """mypy --strict as the version, and stubtest of the pip-installed native
    module against its stub."""
    say(f"mypy --strict as CPython {work.label}: the package, the example and ./dev's tool")
    run([work.tool("mypy"), "--python-version", work.target.version], env=work.env())
    # With the stub beside it, the run above reads types.pyi for the module;
    # the reference source itself is checked on its own.
    say(f"mypy --strict as CPython {work.label}: the reference source types.py")
    run(
        [
            work.tool("mypy"),
            "--python-version",
            work.target.version,
            "src/quenalric/errors/types.py",
        ],
        env=work.env(),
    )
    say(f"stubtest, CPython {work.label}: the installed native module against its stub types.pyi")
    install_package(work)
    # From a folder without src/ on the path, so that the extension is what
    # gets inspected and the installed types.pyi is read as its stub.
    run(
        [
            work.python,
            "-c",
            (
                "import quenalric.errors.types as t, importlib.machinery as m;"
                "assert t.__file__.endswith(tuple(m.EXTENSION_SUFFIXES)), t.__file__;"
                "print(t.__file__)"
            ),
        ],
        cwd=work.venv,
    )
    allowlist = REPO / "tests" / "typing" / "stubtest-allowlist.txt"
    run(
        [work.python, "-m", "mypy.stubtest", "quenalric", "--allowlist", allowlist],
        cwd=work.venv,
        env=work.env(),
    )


# --- benchmarks ---------------------------------------------------------------


def root_wrapper(work: Work) -> Path:
    """An executable that runs the version's venv interpreter in the Debian
    root, for tools that take an interpreter's path (the benchmarks)."""
    wrapper = work.build("bin").absolute() / "python"
    wrapper.parent.mkdir(parents=True, exist_ok=True)
    wrapper.write_text(
        "#!/bin/sh\n# Runs the Debian root's venv interpreter of "
        f"{work.label} (made by ./dev).\nexec {shlex.join(in_root_prefix())} "
        f'{shlex.quote(str(work.python))} "$@"\n',
        encoding="utf-8",
    )
    wrapper.chmod(0o755)
    return wrapper


def shared_tmpdir() -> Path:
    """A temporary folder in the work tree, which the host and the root share."""
    path = (build_root() / "tmp").absolute()
    path.mkdir(parents=True, exist_ok=True)
    return path
