"""The development tool behind ./dev: the stage runner's reports and its
interrupt, the Debian root's mount guard and its messages, the command line."""

from __future__ import annotations

import io
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from unittest import mock

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from devtool import cli, debian_root, interpreters, stages  # noqa: E402
from devtool.common import DevError  # noqa: E402
from devtool.interpreters import IN_ROOT_VARIABLE  # noqa: E402

# Children here run plain tools: none of the sanitizers' preloads.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _stage(name: str, code: str) -> stages.Stage:
    return stages.Stage(name, [sys.executable, "-c", code], env=PLAIN_ENV)


def test_the_runner_reports_each_stage_and_shows_a_failed_stages_log(tmp_path, capsys):
    runs = [
        _stage("ok one", "print('== 3 passed, 1 skipped in 0.25s (0:00:00) ==')"),
        _stage("bad", "import sys; print('first line'); print('== 1 failed in 0.01s =='); "
               "sys.exit(3)"),
        _stage("killed", "import os, signal; print('going', flush=True); "
               "os.kill(os.getpid(), signal.SIGKILL)"),
        _stage("quiet", "pass"),
    ]  # fmt: skip
    err = io.StringIO()
    assert not stages.run_stages(runs, 2, tmp_path / "logs", err)
    # Durations depend on the machine's load.
    report = re.sub(r" in \d+ s\b", " in N s", err.getvalue())
    out = capsys.readouterr().out
    assert out.splitlines()[-1] == "stages: 2 passed, 2 failed"
    for stage in runs:
        log = tmp_path / "logs" / stage.log_name()
        assert f"== [{stage.name}] started (log: {log})" in report
    assert "== [ok one] passed in N s: 3 passed, 1 skipped in 0.25s (0:00:00)" in report
    assert "== [quiet] passed in N s\n" in report
    bad_log = tmp_path / "logs" / "bad.log"
    assert (
        f"== [bad] FAILED (exit status 3) in N s; its output ({bad_log}):\n"
        "first line\n== 1 failed in 0.01s ==\n== end of [bad]\n"
    ) in report
    assert "== [killed] FAILED (exit status 137)" in report
    assert "going\n== end of [killed]" in report
    assert "failed stages: [bad] [killed]" in report
    # The durations table: a line per stage.
    table = report[report.index("stage durations") :].splitlines()[1:5]
    assert sorted(line.split("CPU  ")[1] for line in table) == sorted(s.name for s in runs)


@pytest.mark.parametrize(
    "line, closing",
    [
        ("== 65 passed, 3 failed in 8.20s (0:00:08) ==", "65 passed, 3 failed in 8.20s (0:00:08)"),
        ("12 passed in 1.62s", "12 passed in 1.62s"),
        ("memcheck: 3 errors reported", ""),
        ("took 3 s in all", ""),
    ],
)  # fmt: skip
def test_the_closing_line_is_pytests_last_summary(tmp_path, line, closing):
    log = tmp_path / "stage.log"
    log.write_text(f"== 1 passed in 0.1s ==\n{line}\n" if closing else f"{line}\n")
    assert stages.closing_line(log) == closing


def test_an_interrupt_ends_every_stage_with_its_processes(tmp_path):
    # Each stage starts a grandchild that would outlive it; the interrupted
    # runner must end both stages' whole process groups.
    pids = tmp_path / "pids"
    pids.mkdir()
    grandchild = "import time; time.sleep(60)"
    stage = (
        "import subprocess, sys, time, os, pathlib;"
        f"p = subprocess.Popen([sys.executable, '-c', {grandchild!r}]);"
        f"pathlib.Path({str(pids)!r}, str(p.pid)).write_text('');"
        "time.sleep(60)"
    )
    script = (
        f"import sys; sys.path.insert(0, {str(ROOT / 'tools')!r});"
        "from pathlib import Path; from devtool import stages;"
        f"runs = [stages.Stage(n, [sys.executable, '-c', {stage!r}]) for n in ('a', 'b')];"
        f"stages.run_stages(runs, 2, Path({str(tmp_path / 'logs')!r}))"
    )
    runner = subprocess.Popen(
        [sys.executable, "-c", script], env=PLAIN_ENV, stderr=subprocess.PIPE, text=True
    )
    deadline = time.monotonic() + 30
    while len(list(pids.iterdir())) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    runner.send_signal(signal.SIGINT)
    _, err = runner.communicate(timeout=30)
    assert runner.returncode == 130, err
    assert "dev: interrupted; the running stages were ended" in err
    for pid in (int(p.name) for p in pids.iterdir()):
        deadline = time.monotonic() + 10
        while _alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not _alive(pid), f"process {pid} of an interrupted stage still runs"


def _alive(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


# --- the Debian root ----------------------------------------------------------

needs_namespaces = pytest.mark.skipif(
    sys.platform != "linux" or os.geteuid() != 0 or not shutil.which("unshare"),
    reason="mount namespaces need root rights and unshare",
)
# The host makes, enters and removes roots; a run inside the root has none to guard.
on_the_host = pytest.mark.skipif(
    bool(os.environ.get(IN_ROOT_VARIABLE)), reason="runs inside the Debian root"
)


@pytest.fixture
def fake_root(tmp_path):
    """A folder laid out as a root, with a folder of the host to mount into it."""
    root = tmp_path / "root"
    for name in ("proc", "usr", "work"):
        (root / name).mkdir(parents=True)
    for name in ("bin", "lib", "lib64"):
        (root / name).symlink_to(f"usr/{name}")
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / "precious").write_text("of the host")
    return root, shared


@on_the_host
@needs_namespaces
@pytest.mark.parametrize("chrooted", [False, True], ids=["mounted", "in-use-by-a-chroot"])
def test_a_root_with_mounts_under_it_is_not_removed(fake_root, chrooted):
    # The mounts live in another process's private namespace, as a run in
    # the root makes them: the guard must see them from here.
    root, shared = fake_root
    then = f"exec chroot {root} /usr/bin/sleep 60" if chrooted else "echo ready; exec sleep 60"
    script = (
        f"mount --bind {shared} {root}/work && mount --bind /usr {root}/usr && "
        + ("echo ready && " if chrooted else "")
        + then
    )
    holder = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script],
        stdout=subprocess.PIPE,
        text=True,
        env=PLAIN_ENV,
    )
    try:
        assert holder.stdout is not None
        assert holder.stdout.readline() == "ready\n"
        time.sleep(0.2)  # the chroot's exec
        with pytest.raises(DevError, match=r"is not removed: .*/work.* mounted under it"):
            debian_root.remove_root(root)
        assert (shared / "precious").read_text() == "of the host"
        assert root.exists()
    finally:
        holder.kill()
        holder.wait()
    debian_root.remove_root(root)  # nothing mounted any more
    assert not root.exists()
    assert (shared / "precious").read_text() == "of the host"


def test_mount_points_are_read_with_their_escapes():
    info = (
        "36 35 98:0 / /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw\n"
        "37 35 0:5 / /proc rw - proc proc rw\n"
    )
    assert debian_root.mount_points(info) == ["/mnt/a b", "/proc"]


@pytest.mark.parametrize(
    "geteuid, missing_tool, expected",
    [
        (1000, "mmdebstrap", "mmdebstrap (Debian: apt-get install mmdebstrap)"),
        (1000, "bwrap", "bwrap (Debian: apt-get install bubblewrap)"),
        (1000, "newuidmap", "newuidmap (Debian: apt-get install uidmap)"),
        (0, "debootstrap", "debootstrap (Debian: apt-get install debootstrap)"),
        (0, "unshare", "unshare (Debian: util-linux)"),
    ],
)
def test_a_root_that_cannot_be_made_is_explained(tmp_path, geteuid, missing_tool, expected):
    # Patched inside the test, not with monkeypatch, so that --leaks' reruns
    # undo each patch before the next.
    which = shutil.which
    with (
        mock.patch.dict(os.environ, {debian_root.ROOT_VARIABLE: str(tmp_path / "absent")}),
        mock.patch.object(os, "geteuid", return_value=geteuid),
        mock.patch.object(
            shutil, "which", lambda name, *a: None if name == missing_tool else f"/bin/{name}"
        ),
        pytest.raises(DevError) as error,
    ):
        debian_root.ensure_root()
    assert shutil.which is which
    message = str(error.value)
    assert f"missing {expected}" in message
    assert "PYTHON314=/path/to/python3.14" in message
    assert debian_root.ROOT_VARIABLE in message
    assert not (tmp_path / "absent").exists()


def test_the_foreign_roots_stand_apart_from_the_shared_one(tmp_path):
    # Even with the shared root moved, each foreign root has a path and a
    # stamp of its own: making one never touches another.
    with mock.patch.dict(os.environ, {debian_root.ROOT_VARIABLE: str(tmp_path / "shared")}):
        paths = {arch: debian_root.root_path(arch) for arch in debian_root.FOREIGN_ROOTS}
        assert debian_root.root_path() == tmp_path / "shared"
    assert {path.name for path in paths.values()} == {
        "debian-sid-arm64",
        "debian-bookworm-arm64",
        "debian-sid-s390x",
    }
    stamps = [debian_root.stamp_text(), *map(debian_root.stamp_text, debian_root.FOREIGN_ROOTS)]
    assert len(set(stamps)) == len(stamps)
    assert "python3.11-dev" in debian_root.stamp_text("aarch64-bookworm")


def test_a_foreign_root_without_its_emulator_is_explained(tmp_path):
    # No binfmt_misc entry and no root rights: nothing can register one.
    with (
        mock.patch.object(debian_root, "BINFMT", tmp_path / "binfmt_misc"),
        mock.patch.object(debian_root, "root_path", return_value=tmp_path / "root"),
        mock.patch.object(os, "geteuid", return_value=1000),
        pytest.raises(DevError) as error,
    ):
        debian_root.ensure_root("s390x")
    message = str(error.value)
    assert "cannot run s390x programs" in message
    assert "apt-get install qemu-user-static binfmt-support" in message
    assert not (tmp_path / "root").exists()


def test_an_unknown_architecture_is_refused(capsys):
    assert cli.main(["--arch", "mips", "pytest"]) == 2
    err = capsys.readouterr().err.splitlines()[-1]
    assert "invalid choice: 'mips' (choose from " in err
    assert all(arch in err for arch in debian_root.FOREIGN_ROOTS)


def test_the_command_line_stops_with_the_message_without_debootstrap(tmp_path):
    # No python3.14 and no debootstrap on the PATH, no pyenv: 3.14 needs the root.
    env = {
        **PLAIN_ENV,
        "PATH": str(tmp_path),
        "PYENV_ROOT": str(tmp_path),
        debian_root.ROOT_VARIABLE: str(tmp_path / "absent"),
    }
    env.pop("PYTHON314", None)
    env.pop(IN_ROOT_VARIABLE, None)
    result = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "dev.py"), "--python", "3.14", "pytest"],
        env=env,
        capture_output=True,
        text=True,
        check=False,
        timeout=60,
    )
    assert result.returncode == 1, result.stderr
    maker = "debootstrap" if os.geteuid() == 0 else "mmdebstrap"
    assert f"{maker} (Debian: apt-get install {maker})" in result.stderr
    assert "PYTHON314=" in result.stderr


@pytest.mark.parametrize(
    "sources, uri",
    [
        (
            (
                "Types: deb\nURIs: http://deb.debian.org/debian-security\nSuites: x-security\n\n"
                "Types: deb\nURIs: http://mirror.example/debian/\nSuites: bookworm\n"
            ),
            "http://mirror.example/debian/",
        ),
        ("deb [arch=amd64] http://ftp.example/debian bookworm main\n", "http://ftp.example/debian"),
        ("deb https://packages.example/apt cloud main\n", None),
    ],
)
def test_the_mirror_is_the_hosts_debian_archive(sources, uri):
    assert debian_root.archive_uri(sources) == uri


@pytest.mark.parametrize(
    "argv, labels, command, args",
    [
        (["--python", "3.15,3.10", "--python=3.13-debian", "test"],
         ["3.10", "3.13-debian", "3.15"], "test", []),
        (["--python", "python3.13", "--python", "3.13-debian", "bench", "-x"],
         ["3.13", "3.13-debian"], "bench", ["-x"]),
        # After the command, everything is the command's, a `--` included.
        (["pytest", "--python", "3.11"], [], "pytest", ["--python", "3.11"]),
        (["--jobs=2", "pytest", "--", "-k", "x"], [], "pytest", ["--", "-k", "x"]),
        (["--arch", "s390x", "_in-root", "python3", "-V"], [], "_in-root", ["python3", "-V"]),
    ],
)  # fmt: skip
def test_versions_are_ordered_oldest_first_and_the_rest_passed_on(argv, labels, command, args):
    options = cli.parse(argv)
    assert (options.labels, options.command, options.args) == (labels, command, args)


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--python", "3.9", "test"], "argument --python: 3.9: the versions are 3.10, "),
        (["--jobs", "0", "test"], "argument --jobs: takes a number, not '0'"),
        (["--python"], "argument --python: expected one argument"),
        (["--arch", "mips", "pytest"], "argument --arch: invalid choice: 'mips'"),
        (["frobnicate"], "unknown command 'frobnicate' (./dev help lists them)"),
        (["test-quick"], "unknown command 'test-quick'; did you mean 'test'?"),
        (["--python", "3.14", "bnech"], "unknown command 'bnech'; did you mean 'bench'?"),
    ],
)  # fmt: skip
def test_bad_command_lines_are_refused(argv, message):
    with pytest.raises(cli.UsageError, match=re.escape(message)):
        cli.parse(argv)


def test_an_unknown_command_is_named_with_status_2_not_the_whole_help():
    result = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "dev.py"), "test-quick"],
        env=PLAIN_ENV,
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        f"usage: {cli.USAGE}",
        "dev: unknown command 'test-quick'; did you mean 'test'? (./dev help lists them)",
    ]


@pytest.mark.parametrize(
    "label, packaged, hint",
    [
        ("3.12", set(), "install it with 'pyenv install 3.12', or set PYTHON312 to its path"),
        (
            "3.11",
            {"python3.11-dev"},
            "'apt-get install python3.11-dev python3.11-venv' or 'pyenv install 3.11'",
        ),
    ],
)
def test_a_missing_interpreter_gets_an_install_hint_that_exists(label, packaged, hint):
    # Debian 12 packages 3.11 only: no python3.12-dev to suggest there.
    with (
        mock.patch.object(interpreters, "find_on_host", return_value=None),
        mock.patch.object(interpreters, "apt_has", lambda package: package in packaged),
        mock.patch.dict(os.environ, {f"PYTHON{label.replace('.', '')}": ""}),
        pytest.raises(DevError) as error,
    ):
        interpreters.find_python(interpreters.Target(label, in_root=False))
    assert f"CPython {label} was not found" in str(error.value)
    assert hint in str(error.value)
    assert ("apt-get" in str(error.value)) == bool(packaged)


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset pins a process to CPUs")
def test_the_default_number_of_stages_is_the_cpus_the_run_may_use():
    # As nproc counts them: a run pinned to one CPU runs one stage at a time.
    code = (
        f"import sys; sys.path.insert(0, {str(ROOT / 'tools')!r}); "
        "from devtool.common import cpu_count; print(cpu_count())"
    )
    pinned = subprocess.run(
        ["taskset", "-c", "0", sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        env=PLAIN_ENV,
    )
    assert pinned.stdout.strip() == "1"


def test_each_stage_gets_its_own_environment_and_ours_stays(tmp_path, capsys):
    path = os.environ.get("PATH")
    runs = [
        stages.Stage(name, [sys.executable, "-c", "import os; print(os.environ.get('MARK'))"],
                     env={**PLAIN_ENV, **({"MARK": name} if name != "bare" else {})})
        for name in ("one", "two", "bare")
    ]  # fmt: skip
    assert stages.run_stages(runs, 3, tmp_path, io.StringIO())
    assert [(tmp_path / f"{n}.log").read_text() for n in ("one", "two", "bare")] == [
        "one\n",
        "two\n",
        "None\n",
    ]
    assert "MARK" not in os.environ
    assert os.environ.get("PATH") == path
    assert capsys.readouterr().out == "stages: 3 passed, 0 failed\n"


# --- finding the interpreters -------------------------------------------------


def test_each_candidate_interpreter_runs_once_per_process(tmp_path):
    # A stand-in for python3.14 that counts its runs and is no interpreter.
    runs = tmp_path / "runs"
    fake = tmp_path / "python3.14"
    fake.write_text(f"#!/bin/sh\necho run >> {runs}\nexit 1\n")
    fake.chmod(0o755)
    interpreters.probe.cache_clear()
    interpreters.pyenv_prefix.cache_clear()
    try:
        with (
            mock.patch.dict(
                os.environ, {"PATH": str(tmp_path), "PYENV_ROOT": str(tmp_path), "PYTHON314": ""}
            ),
            mock.patch.object(interpreters, "inside_root", return_value=False),
        ):
            for _ in range(5):
                assert interpreters.target_of("3.14").in_root
                assert interpreters.find_on_host("3.14") is None
    finally:
        interpreters.probe.cache_clear()
        interpreters.pyenv_prefix.cache_clear()
    assert runs.read_text() == "run\n"


def test_the_benchmarks_find_labels_as_the_tool_does():
    sys.path.insert(0, str(ROOT / "bench"))
    try:
        import versions
    finally:
        sys.path.remove(str(ROOT / "bench"))
    here = f"{sys.version_info[0]}.{sys.version_info[1]}"
    _, version, full = versions.resolve(sys.executable)
    assert (version, full) == (here, sys.version.split()[0])
    if interpreters.find_on_host(here) is not None:
        assert versions.resolve(here)[1] == here
    with pytest.raises(SystemExit, match="no interpreter found for --python /nowhere/python"):
        versions.resolve("/nowhere/python")


# --- every command for each version alone -------------------------------------

ROOT_LABELS = {*interpreters.ROOT_ONLY, *interpreters.ROOT_FALLBACK}


class Recorded(Exception):
    """Stands for the exec of the tool inside the root: what runs there."""


@pytest.fixture
def planned(tmp_path):
    """The commands that ./dev would run, recorded instead: each label in
    the root when it can be, on the host otherwise."""
    commands = []

    def target(label):
        return interpreters.Target(label, in_root=label in ROOT_LABELS)

    def exec_in(root, command, env=None):
        raise Recorded(command)

    with (
        mock.patch.object(
            cli, "run", lambda command, **kw: commands.append(list(map(str, command)))
        ),
        mock.patch.object(cli, "target_of", target),
        mock.patch.object(cli.debian_root, "ensure_root", return_value=tmp_path / "root"),
        mock.patch.object(cli.debian_root, "exec_in", exec_in),
        mock.patch.object(cli.tasks, "root_wrapper", lambda work: tmp_path / work.label / "python"),
        mock.patch.object(cli.tasks, "shared_tmpdir", return_value=tmp_path / "tmp"),
        mock.patch.object(cli, "inside_root", return_value=False),
    ):
        yield commands


@pytest.mark.parametrize("label", interpreters.LABELS)
def test_bench_runs_for_each_version_alone(planned, label, capsys):
    assert cli.main(["--python", label, "bench", "--quick"]) == 0
    install, suite = planned
    assert install[1:] == [str(cli.TOOL), "--python", label, "_install", "bench"]
    manager, script, option, python, quick = suite
    assert (script, option, quick) == ("bench/run.py", "--python", "--quick")
    if label in ROOT_LABELS:
        # The run is driven from the host, where the root's wrapper works.
        assert manager == sys.executable
        assert python.endswith(f"{label}/python")
        assert f"== CPython {label} in the Debian root" in capsys.readouterr().err
    else:
        assert manager == python == str(cli.tasks.Work(interpreters.Target(label, False)).python)
    assert "none" not in capsys.readouterr().err


@pytest.mark.parametrize("label", sorted(ROOT_LABELS))
@pytest.mark.parametrize("command", [*cli.COMMANDS, "dist"])
def test_each_command_enters_the_root_for_a_root_version_alone(planned, label, command):
    with pytest.raises(Recorded) as entered:
        cli.main(["--python", label, command, "-x"])
    python, tool, *argv = entered.value.args[0]
    assert (python, tool) == (interpreters.root_python(label), str(cli.TOOL))
    assert argv == ["--python", label, command, "-x"]


@pytest.mark.parametrize("label", interpreters.SUPPORTED)
def test_the_tooling_tests_run_once_and_no_checker_collects_them(
    planned, label, monkeypatch, tmp_path
):
    monkeypatch.setenv("QUENALRIC_BUILD_ROOT", str(tmp_path))
    (tmp_path / label / "asan").mkdir(parents=True)
    queued = []
    monkeypatch.setattr(cli, "run_stages", lambda stages, jobs, logs: queued.extend(stages) or True)
    assert cli.main(["--python", label, "test"]) == 0
    assert [s.name for s in queued if s.name.startswith("tooling")] == [f"tooling {label}"]
    for stage in queued:
        assert stage.command[2:4] == ["--python", label]
    for run_checker in (cli.tasks.run_sanitized, cli.tasks.run_memcheck, cli.tasks.run_leaks,
                        cli.tasks.run_gc_threshold):  # fmt: skip
        commands: list[list[str]] = []
        with (
            mock.patch.object(cli.tasks, "run", lambda c, seen=commands, **kw: seen.append(c)),
            mock.patch.object(cli.tasks, "build_dev"),
            mock.patch.object(cli.tasks.shutil, "which", return_value="/usr/bin/valgrind"),
            mock.patch.object(cli.tasks.subprocess, "run", return_value=mock.Mock(stdout=__file__)),
        ):
            run_checker(cli.tasks.Work(interpreters.Target(label, False)), [])
        assert "--ignore=tests/tooling" in map(str, commands[-1])


# --- the root without root rights ---------------------------------------------


@on_the_host
@pytest.mark.skipif(
    not (shutil.which("bwrap") and shutil.which("setpriv") and os.geteuid() == 0),
    reason="needs bubblewrap, and setpriv and root rights to become another user",
)
@pytest.mark.skipif(not os.path.exists("/usr/bin/python3"), reason="no /usr/bin/python3")
def test_a_user_without_root_rights_enters_a_root_with_bubblewrap():
    # As nobody, with the host's own folders standing for a root's: the work
    # tree at its own path, /proc of its own, the host's files read-only.
    code = "import os; print(os.getuid(), os.getcwd(), os.path.isdir('/proc/self'))"
    with (
        mock.patch.object(debian_root, "shared_folders", return_value=[str(ROOT)]),
        mock.patch.object(debian_root, "PIP_CONFIGS", ()),
    ):
        command = [*debian_root.bwrap_options(Path("/")), "--chdir", str(ROOT), "--"]
    result = subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command,
         "/usr/bin/python3", "-c", code],
        env=PLAIN_ENV,
        capture_output=True,
        text=True,
        check=False,
        timeout=60,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["65534", str(ROOT), "True"]
