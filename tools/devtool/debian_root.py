"""The Debian unstable root: where the interpreters run that the host lacks.

Debian's unstable suite has CPython 3.13 to 3.15 with headers; they need a
newer C library than the host's, so they run in a root of their own, made
with debootstrap the first time and reused after (its stamp holds the package
list: a change of the list remakes it). Without root rights it is made with
mmdebstrap --mode=unshare instead, in a user namespace with the user's
subordinate ids, and entered with bubblewrap. Each use enters it in a private mount
namespace: the mounts (/proc, /dev, /sys, the work tree at its own path, the
folders of the pip configuration) vanish with the namespace's last process,
so none stays behind and an `rm -rf` of the root from the host cannot reach
into them. Code that removes or remakes a root refuses while anything is
mounted under it, in any mount namespace.
"""

from __future__ import annotations

import configparser
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import NoReturn

from .common import REPO, TOOL, DevError, say
from .interpreters import IN_ROOT_VARIABLE

SUITE = "sid"
PACKAGES = (
    "python3.13-dev",
    "python3.13-venv",
    "python3.14-dev",
    "python3.14-venv",
    "python3.15-dev",
    "python3.15-venv",
    # The debug builds, and the detached debug symbols of the release builds,
    # by which the allocation-failure sweeps place an interpreter's crash.
    "python3.13-dbg",
    "python3.14-dbg",
    "python3.15-dbg",
    # g++ brings binutils, whose addr2line names the sweeps' native stacks.
    "g++",
    "cmake",
    "make",
    "git",
    "ca-certificates",
    "valgrind",
    "gdb",
)
# The foreign roots, of other architectures, for `./dev --arch ROOT`: the
# interpreters and the build tools, run by the host's user-mode emulators.
# Each by its name: the architecture as the interpreter gives it (the machine
# of the wheel tags), with the suite when it is not unstable; Debian's name of
# the architecture, the suite, the interpreters' packages. Debian 12 has the
# 3.11 that unstable no longer has.
FOREIGN_TOOLS = ("g++", "cmake", "make", "git", "ca-certificates")
UNSTABLE_PYTHONS = (
    *(f"python3.{minor}-{kind}" for minor in (13, 14, 15) for kind in ("dev", "venv")),
    # The detached debug symbols of the 3.13 that the suite runs, by which the
    # allocation-failure sweeps name an interpreter's crash.
    "python3.13-dbg",
)
FOREIGN_ROOTS = {
    "aarch64": ("arm64", "sid", UNSTABLE_PYTHONS),
    # debootstrap resolves no virtual packages: python3-distutils provides the
    # python3.11-distutils that python3.11-venv needs.
    "aarch64-bookworm": (
        "arm64",
        "bookworm",
        ("python3.11-dev", "python3.11-venv", "python3-distutils"),
    ),
    "s390x": ("s390x", "sid", UNSTABLE_PYTHONS),
}
EMULATOR_PACKAGES = ("qemu-user-static", "binfmt-support")
BINFMT = Path("/proc/sys/fs/binfmt_misc")
STAMP = ".quenalric-root"
ROOT_VARIABLE = "QUENALRIC_DEBIAN_ROOT"
MIRROR_VARIABLE = "QUENALRIC_DEBIAN_MIRROR"
# The host's files that the root gets a copy of at each entry.
COPIED = ("/etc/resolv.conf", "/etc/ssl/certs/ca-certificates.crt")
PIP_CONFIGS = (
    "/etc/pip.conf",
    "/etc/xdg/pip/pip.conf",
    "~/.config/pip/pip.conf",
    "~/.pip/pip.conf",
)


def root_path(arch: str | None = None) -> Path:
    """$QUENALRIC_DEBIAN_ROOT, else a root shared by the clones of this user;
    a foreign root (`arch`) has a path of its own beside it."""
    setting = os.environ.get(ROOT_VARIABLE)
    if setting and arch is None:
        return Path(setting).absolute()
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    if arch is not None:
        debian, suite, _ = FOREIGN_ROOTS[arch]
        return Path(cache, "quenalric", f"debian-{suite}-{debian}")
    return Path(cache, "quenalric", "debian-sid")


def machine_of(arch: str) -> str:
    """The machine of a foreign root: 'aarch64' for 'aarch64-bookworm'."""
    return arch.split("-")[0]


def packages(arch: str | None = None) -> tuple[str, ...]:
    return PACKAGES if arch is None else (*FOREIGN_ROOTS[arch][2], *FOREIGN_TOOLS)


def suite_of(arch: str | None = None) -> str:
    return SUITE if arch is None else FOREIGN_ROOTS[arch][1]


def stamp_text(arch: str | None = None) -> str:
    if arch is None:
        return f"{SUITE} {' '.join(PACKAGES)}\n"
    debian, suite, _ = FOREIGN_ROOTS[arch]
    return f"{suite} {debian} {' '.join(packages(arch))}\n"


# --- mounts -------------------------------------------------------------------


def mount_points(mountinfo: str) -> list[str]:
    """The mount points listed in a /proc/PID/mountinfo text, octal escapes decoded."""
    points = []
    for line in mountinfo.splitlines():
        fields = line.split()
        if len(fields) > 4:
            points.append(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4]))
    return points


def mounts_under(path: Path) -> list[str]:
    """Every mount point at or under `path`, in this mount namespace and in
    those of the other processes (a run in progress in the root has its own)."""
    target = os.path.realpath(path)
    found: list[str] = []
    seen: set[tuple[str, str]] = set()
    for proc in ["/proc/self", *glob.glob("/proc/[0-9]*")]:
        try:
            namespace = os.readlink(f"{proc}/ns/mnt")
            # A process's mount points are relative to its own root: those of
            # a process in the root read /proc, /dev, ...
            top = os.readlink(f"{proc}/root")
            if (namespace, top) in seen:
                continue
            seen.add((namespace, top))
            text = Path(f"{proc}/mountinfo").read_text(encoding="utf-8", errors="replace")
        except OSError:
            continue  # the process ended, or is not ours to look at
        for point in mount_points(text):
            point = os.path.normpath(top.rstrip("/") + point) if top != "/" else point
            inside = point == target or point.startswith(target.rstrip("/") + "/")
            if inside and point not in found:
                found.append(point)
    return found


def remove_root(path: Path) -> None:
    """Removes the root (or a partial one) at `path`; refuses while anything
    is mounted under it, as the removal would reach into the mounted trees."""
    mounted = mounts_under(path)
    if mounted:
        raise DevError(
            f"{path} is not removed: {', '.join(mounted)} "
            f"{'is' if len(mounted) == 1 else 'are'} mounted under it. End what uses the "
            f"root, or unmount them (umount -R {mounted[0]}), then try again"
        )
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.exists() and rootless():
        # Its files belong to the user's subordinate ids: removed as those.
        command = ["unshare", "--user", "--map-auto", "--map-root-user", "rm", "-rf", str(path)]
        subprocess.run(command, check=True)
    elif path.exists():
        shutil.rmtree(path)


# --- making the root ----------------------------------------------------------


def emulating(arch: str) -> bool:
    """Whether the kernel runs programs of `arch` through a registered
    user-mode emulator (binfmt_misc), as a foreign root needs."""
    entry = BINFMT / f"qemu-{machine_of(arch)}"
    try:
        return entry.read_text(encoding="utf-8").startswith("enabled")
    except OSError:
        return False


def ensure_emulator(arch: str) -> None:
    """Registers the emulator of `arch` where it is not: mounts binfmt_misc and,
    as root with apt, installs Debian's emulators (their packages register
    them); else stops with what is missing."""
    if emulating(arch):
        return
    if os.geteuid() == 0 and not (BINFMT / "register").exists():
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", str(BINFMT)], check=False)
    if not emulating(arch) and os.geteuid() == 0 and shutil.which("apt-get"):
        say(f"installing the user-mode emulators: {' '.join(EMULATOR_PACKAGES)}")
        install = ["apt-get", "install", "-y", "--no-install-recommends", *EMULATOR_PACKAGES]
        if subprocess.run(install, check=False).returncode != 0:
            subprocess.run(["apt-get", "update"], check=False)
            subprocess.run(install, check=False)
        if shutil.which("update-binfmts"):
            subprocess.run(["update-binfmts", "--enable", f"qemu-{machine_of(arch)}"], check=False)
    if not emulating(arch):
        raise DevError(
            f"the host cannot run {machine_of(arch)} programs: no user-mode emulator is "
            f"registered for it ({BINFMT / ('qemu-' + machine_of(arch))}). As root: mount -t "
            f"binfmt_misc binfmt_misc {BINFMT}; apt-get install {' '.join(EMULATOR_PACKAGES)}"
        )


def rootless() -> bool:
    """Whether roots are made with mmdebstrap and entered with bubblewrap:
    without root rights. As root, debootstrap and chroot."""
    return os.geteuid() != 0


ROOTLESS_TOOLS = {
    "mmdebstrap": "mmdebstrap",
    "bwrap": "bubblewrap",
    "newuidmap": "uidmap",
}


def missing_tools() -> list[str]:
    """What making a root needs and this host lacks, with how to get each."""
    missing = []
    if rootless():
        for tool, package in ROOTLESS_TOOLS.items():
            if not shutil.which(tool):
                missing.append(f"{tool} (Debian: apt-get install {package})")
        user = os.environ.get("USER") or str(os.getuid())
        if not any(subordinate_ids(name) for name in (user, str(os.getuid()))):
            missing.append(
                f"subordinate ids for {user} in /etc/subuid and /etc/subgid (as root: "
                f"usermod --add-subuids 100000-165535 --add-subgids 100000-165535 {user})"
            )
        return missing
    if not shutil.which("debootstrap"):
        missing.append("debootstrap (Debian: apt-get install debootstrap)")
    if not shutil.which("unshare"):
        missing.append("unshare (Debian: util-linux)")
    return missing


def subordinate_ids(user: str) -> bool:
    """Whether /etc/subuid gives `user` (a name or a uid) a range."""
    try:
        lines = Path("/etc/subuid").read_text(encoding="utf-8").splitlines()
    except OSError:
        return False
    return any(line.split(":")[0] == user for line in lines)


def mirror() -> str:
    """$QUENALRIC_DEBIAN_MIRROR, else the Debian archive that the host's own
    apt sources name (their URIs: line, or a one-line `deb` entry)."""
    if os.environ.get(MIRROR_VARIABLE):
        return os.environ[MIRROR_VARIABLE]
    files = sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))
    files += ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*.list"))]
    for name in files:
        try:
            text = Path(name).read_text(encoding="utf-8", errors="replace")
        except OSError:
            continue
        found = archive_uri(text)
        if found:
            return found
    raise DevError(
        "no Debian archive found in the host's apt sources (a URIs: line ending in /debian): "
        f"set {MIRROR_VARIABLE} to a Debian mirror"
    )


def archive_uri(sources: str) -> str | None:
    """The first Debian archive (not the security archive) in an apt sources text."""
    for line in sources.splitlines():
        line = line.strip()
        match = re.match(r"URIs:\s*(.*)$", line) or re.match(
            r"deb\s+(?:\[[^]]*\]\s+)?(\S+)\s", line
        )
        if not match:
            continue
        for uri in match.group(1).split():
            if uri.rstrip("/").endswith("/debian"):
                return uri
    return None


def ensure_root(arch: str | None = None) -> Path:
    """The root, made first if there is none (or its package list changed).
    A root named by $QUENALRIC_DEBIAN_ROOT that exists is used as it is. A
    foreign root (`arch`) needs the emulator of its architecture."""
    path = root_path(arch)
    stamp = path / STAMP
    if arch is not None:
        ensure_emulator(arch)
    elif os.environ.get(ROOT_VARIABLE) and path.is_dir() and (path / "usr" / "bin").is_dir():
        return path
    if stamp.is_file() and stamp.read_text(encoding="utf-8") == stamp_text(arch):
        return path
    missing = missing_tools()
    if missing and arch is not None:
        raise DevError(
            f"the {arch} Debian root at {path} cannot be made: missing {'; '.join(missing)}"
        )
    if missing:
        raise DevError(
            f"the Debian root at {path}, which runs the versions this host lacks, cannot be "
            f"made: missing {'; '.join(missing)}. Provide them, or give each such version's "
            "interpreter another way: PYTHON314=/path/to/python3.14 (with its headers), "
            "likewise PYTHON315; or name an existing root with "
            f"{ROOT_VARIABLE}=/path/to/root"
        )
    make_root(path, arch)
    return path


def make_root(path: Path, arch: str | None = None) -> None:
    """Makes the root at `path` with debootstrap, into a partial directory
    beside it that becomes the root once complete; of `arch`, a foreign one."""
    partial = path.with_name(path.name + ".partial")
    remove_root(partial)
    if path.exists():
        say(f"remaking the Debian root at {path}: its package list changed")
        remove_root(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    source = mirror()
    what = "" if arch is None else f"{FOREIGN_ROOTS[arch][0]} "
    say(f"making the {what}Debian root at {path} ({suite_of(arch)} from {source}; minutes, once)")
    started = time.monotonic()
    log = path.with_name(path.name + ".log")
    arch_option = [] if arch is None else [f"--arch={FOREIGN_ROOTS[arch][0]}"]
    include = f"--include={','.join(packages(arch))}"
    if rootless():
        # Each file that an entry mounts over must be there: the user cannot
        # make one in the root's /etc. A mirror's snapshot may have a Release
        # past its date, which debootstrap does not check either.
        files = [name for name in (*COPIED, *PIP_CONFIGS) if name.startswith("/etc/")]
        hook = " && ".join(f'mkdir -p "$1{os.path.dirname(n)}" && touch "$1{n}"' for n in files)
        # The stamp too: the user cannot write into the root once it is made.
        hook += f' && printf %s {shlex.quote(stamp_text(arch))} > "$1/{STAMP}"'
        command = [
            "mmdebstrap", "--mode=unshare", *arch_option, "--variant=minbase", include,
            '--aptopt=Acquire::Check-Valid-Until "false"', f"--customize-hook={hook}",
            suite_of(arch), str(partial), source,
        ]  # fmt: skip
    else:
        command = ["debootstrap", *arch_option, "--variant=minbase", include]
        command += [suite_of(arch), str(partial), source]
    with open(log, "w", encoding="utf-8") as out:
        status = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, check=False)
    if status.returncode != 0:
        tail = log.read_text(encoding="utf-8", errors="replace").splitlines()[-20:]
        raise DevError(
            f"{command[0]} failed (exit status {status.returncode}); the end of its log "
            f"{log}:\n" + "\n".join(tail)
        )
    if not rootless():
        (partial / STAMP).write_text(stamp_text(arch), encoding="utf-8")
    partial.rename(path)
    say(f"the Debian root is ready in {time.monotonic() - started:.0f} s")


# --- entering the root --------------------------------------------------------


def enter_command(root: Path, command: list[str], cwd: str | None = None) -> list[str]:
    """The command that runs `command` inside `root`, in `cwd` or the current
    folder (which must lie in a folder that the root shares), in a private
    mount namespace: bubblewrap's without root rights, else unshare's with
    chroot."""
    cwd = cwd or os.getcwd()
    if rootless():
        return [*bwrap_options(root), "--chdir", cwd, "--", *command]
    return [
        "unshare", "--mount", "--propagation", "private", "--",
        sys.executable, str(TOOL), "_enter-root", str(root), cwd, "--", *command,
    ]  # fmt: skip


def exec_in(root: Path, command: list[str], env: dict[str, str] | None = None) -> NoReturn:
    """Becomes `command` run inside `root`, with `env` (else this process's)."""
    sys.stdout.flush()
    sys.stderr.flush()
    entry = enter_command(root, command)
    env = {**(os.environ if env is None else env), IN_ROOT_VARIABLE: str(root)}
    # A temporary folder of the host's that is not shared would not exist there.
    tmpdir = env.get("TMPDIR", "")
    if tmpdir and not any(tmpdir == s or tmpdir.startswith(s + "/") for s in shared_folders()):
        del env["TMPDIR"]
    os.execvpe(entry[0], entry, env)


def shared_folders() -> list[str]:
    """The host's folders that the root sees at their own paths."""
    shared = [str(REPO), *git_folders(), *pip_folders()]
    for variable in ("QUENALRIC_VENV_ROOT", "QUENALRIC_BUILD_ROOT"):
        setting = os.environ.get(variable)
        if setting and os.path.isabs(setting) and not setting.startswith(str(REPO) + "/"):
            os.makedirs(setting, exist_ok=True)
            shared.append(setting)
    return shared


def bwrap_options(root: Path) -> list[str]:
    """bubblewrap's view of the root, for a user without root rights: the
    root's folders on a fresh file system, /proc, /dev and /sys of their own,
    the host's configuration files read-only, the shared folders. A top folder
    of a shared one that the user cannot write to (the root's /home, /opt)
    becomes an empty one, where the mount points can be made."""
    shared = shared_folders()
    copied = [*COPIED, *(os.path.expanduser(name) for name in PIP_CONFIGS)]
    copied = [source for source in copied if os.path.exists(source)]
    tops = {"/" + s.strip("/").split("/")[0] for s in [*shared, *copied]}
    options = ["bwrap", "--proc", "/proc", "--dev", "/dev"]
    options += ["--ro-bind", "/sys", "/sys"]
    for entry in sorted(root.iterdir()):
        name = "/" + entry.name
        if name in ("/proc", "/dev", "/sys"):
            continue
        if entry.is_symlink():
            options += ["--symlink", os.readlink(entry), name]
        elif name in tops and not os.access(entry, os.W_OK):
            options += ["--tmpfs", name]
        elif entry.is_dir():
            options += ["--bind", str(entry), name]
    for source in copied:
        options += ["--ro-bind", source, source]
    for source in shared:
        options += ["--bind", source, source]
    return options


def pip_folders() -> list[str]:
    """The local folders and files that the host's pip configuration names
    (find-links, file: indexes, constraints), which the root gets mounted."""
    values: list[str] = []
    for name in PIP_CONFIGS:
        parser = configparser.RawConfigParser()
        try:
            parser.read(os.path.expanduser(name), encoding="utf-8")
        except (OSError, configparser.Error):
            continue
        for section in parser.sections():
            values.extend(parser[section].values())
    values.extend(value for key, value in os.environ.items() if key.startswith("PIP_"))
    found: list[str] = []
    for word in (word for value in values for word in value.split()):
        path = word.removeprefix("file://").rstrip("/")
        if not path.startswith("/") or not os.path.exists(path):
            continue
        if word.startswith("file://") and path.endswith("/simple"):
            # A local index's pages link to files beside it: /opt/pypi/files.
            path = os.path.dirname(path)
        if path not in found and path not in ("/", "/etc", "/usr", "/opt", "/root", "/home"):
            found.append(path)
    return found


def git_folders() -> list[str]:
    """The repository's git folder where it lies outside the work tree (that
    of a `git worktree`), which git in the root needs too."""
    result = subprocess.run(
        ["git", "rev-parse", "--path-format=absolute", "--git-common-dir"],
        cwd=REPO,
        capture_output=True,
        text=True,
        check=False,
    )
    folder = result.stdout.strip()
    if result.returncode != 0 or not folder or folder.startswith(str(REPO) + "/"):
        return []
    return [folder]


def bind(source: str, root: Path) -> None:
    """Mounts `source` (a file or folder of the host) at the same path in the root."""
    target = root / source.lstrip("/")
    if os.path.isdir(source):
        target.mkdir(parents=True, exist_ok=True)
    else:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.touch(exist_ok=True)
    subprocess.run(["mount", "--bind", source, str(target)], check=True)


def copy_in(source: str, root: Path) -> None:
    """Copies a host file to the same path in the root; whole, for the stages
    that enter the root at the same time."""
    target = root / source.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_name(f"{target.name}.{os.getpid()}.partial")
    shutil.copyfile(source, partial)
    os.replace(partial, target)


def enter(root: Path, cwd: str, command: list[str]) -> None:
    """Runs in the fresh mount namespace: copies the host's configuration into
    the root, mounts what it needs, then becomes `command` inside it."""
    for source in [*COPIED, *(os.path.expanduser(name) for name in PIP_CONFIGS)]:
        if os.path.exists(source):
            copy_in(source, root)
    for name in ("/proc", "/dev", "/sys"):
        subprocess.run(["mount", "--rbind", name, str(root / name.lstrip("/"))], check=True)
    shared = shared_folders()
    for source in shared:
        bind(source, root)
    (root / "tmp").mkdir(exist_ok=True)
    os.chmod(root / "tmp", 0o1777)
    os.chroot(root)
    os.chdir(cwd)
    try:
        os.execvp(command[0], command)
    except OSError as error:
        print(f"dev: {command[0]} cannot run in the Debian root: {error}", file=sys.stderr)
        os._exit(127)
