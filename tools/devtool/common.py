"""What every part of the tool uses: messages, failures, running commands."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Mapping, Sequence
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TOOL = REPO / "tools" / "dev.py"


class DevError(Exception):
    """A failure that ends the command with `dev: MESSAGE` and status 1."""


class CommandFailed(Exception):
    """A command failed; its own output says why. Ends the tool with its status."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


def say(message: str) -> None:
    print(f"\n== {message}", file=sys.stderr, flush=True)


def run(
    command: Sequence[str | os.PathLike[str]],
    *,
    env: Mapping[str, str] | None = None,
    cwd: str | os.PathLike[str] | None = None,
    quiet: bool = False,
) -> None:
    """Runs `command`; raises CommandFailed with its status when it fails."""
    sys.stdout.flush()
    sys.stderr.flush()
    status = subprocess.run(
        [str(part) for part in command],
        env=None if env is None else dict(env),
        cwd=cwd,
        stdout=subprocess.DEVNULL if quiet else None,
        check=False,
    ).returncode
    if status != 0:
        raise CommandFailed(status if status > 0 else 128 - status)


def succeeds(command: Sequence[str | os.PathLike[str]]) -> bool:
    """Whether `command` runs and exits with status 0 (its output discarded)."""
    try:
        result = subprocess.run(
            [str(part) for part in command],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            check=False,
        )
    except OSError:
        return False
    return result.returncode == 0


def output_of(command: Sequence[str | os.PathLike[str]]) -> str | None:
    """What `command` prints, stripped, or None when it fails to run or exits non-zero."""
    try:
        result = subprocess.run(
            [str(part) for part in command], capture_output=True, text=True, check=False
        )
    except OSError:
        return None
    return result.stdout.strip() if result.returncode == 0 else None


def cpu_count() -> int:
    """The CPUs this process may run on, as nproc counts them: a run pinned
    with taskset gets as many stages at once as it has CPUs."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 2
    return os.cpu_count() or 2
