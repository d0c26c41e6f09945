"""The stage runner of ./dev test: stages side by side, each in a process
group of its own, with its output in a log of its own.

At most `jobs` stages run at once, started in the order given (longest
first). Each stage's end is reported with its duration and pytest's closing
line; a failed stage's log is shown whole. An interrupt ends every running
stage with all its processes. The last line counts the passed and failed
stages; the run fails if any stage failed.
"""

from __future__ import annotations

import contextlib
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

# pytest's closing line: "== 12 passed, 1 skipped in 3.45s (0:00:03) =="
CLOSING_LINE = re.compile(r" in [0-9.]+s( \([0-9:]+\))?( =*)?$")


@dataclass
class Stage:
    """A command to run as one stage; `env` is added to the environment."""

    name: str
    command: list[str]
    env: dict[str, str] = field(default_factory=dict)

    def log_name(self) -> str:
        return self.name.replace(" ", "-") + ".log"


@dataclass
class Outcome:
    stage: Stage
    status: int
    seconds: float
    cpu_seconds: float
    log: Path


def closing_line(log: Path) -> str:
    """pytest's last closing line in `log` without its rules, or ''."""
    last = ""
    for line in log.read_text(encoding="utf-8", errors="replace").splitlines():
        if CLOSING_LINE.search(line):
            last = line
    return last.strip().strip("=").strip()


def _exit_status(wait_status: int) -> int:
    """An exit status as a shell reports it: 128 + N for a signal N."""
    if os.WIFSIGNALED(wait_status):
        return 128 + os.WTERMSIG(wait_status)
    return os.WEXITSTATUS(wait_status)


class Runner:
    def __init__(self, stages: list[Stage], jobs: int, log_dir: Path, err: TextIO) -> None:
        self.pending = list(stages)
        self.jobs = jobs
        self.log_dir = log_dir
        self.err = err
        self.running: dict[int, tuple[Stage, float, Path]] = {}
        self.ended: queue.Queue[tuple[int, int, float]] = queue.Queue()
        self.outcomes: list[Outcome] = []

    def start(self, stage: Stage) -> None:
        log = self.log_dir / stage.log_name()
        with open(log, "wb") as out:
            process = subprocess.Popen(
                stage.command,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                env={**os.environ, **stage.env},
                start_new_session=True,  # a process group to end it by, whole
            )
        self.running[process.pid] = (stage, time.monotonic(), log)
        threading.Thread(target=self._wait, args=(process,), daemon=True).start()
        print(f"== [{stage.name}] started (log: {log})", file=self.err, flush=True)

    def _wait(self, process: subprocess.Popen[bytes]) -> None:
        # wait4 gives the CPU time of the stage and of every process under it.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = _exit_status(status)
        self.ended.put((process.pid, status, usage.ru_utime + usage.ru_stime))

    def finish(self, pid: int, wait_status: int, cpu: float) -> None:
        stage, started, log = self.running.pop(pid)
        outcome = Outcome(stage, _exit_status(wait_status), time.monotonic() - started, cpu, log)
        self.outcomes.append(outcome)
        closing = closing_line(log)
        took = f"{outcome.seconds:.0f} s"
        if outcome.status == 0:
            print(
                f"== [{stage.name}] passed in {took}{': ' + closing if closing else ''}",
                file=self.err,
                flush=True,
            )
            return
        print(
            f"\n== [{stage.name}] FAILED (exit status {outcome.status}) in {took}; "
            f"its output ({log}):",
            file=self.err,
        )
        self.err.write(log.read_text(encoding="utf-8", errors="replace"))
        print(f"== end of [{stage.name}]\n", file=self.err, flush=True)

    def end_running(self) -> None:
        for pid in self.running:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(pid, signal.SIGTERM)

    def run(self) -> list[Outcome]:
        self.log_dir.mkdir(parents=True, exist_ok=True)
        while self.pending or self.running:
            while self.pending and len(self.running) < self.jobs:
                self.start(self.pending.pop(0))
            try:
                self.finish(*self.ended.get(timeout=0.2))
            except queue.Empty:
                continue
        return self.outcomes


def _interrupted(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def run_stages(stages: list[Stage], jobs: int, log_dir: Path, err: TextIO = sys.stderr) -> bool:
    """Runs the stages, reports them, and returns whether every one passed."""
    runner = Runner(stages, jobs, log_dir, err)
    began = time.monotonic()
    previous = signal.signal(signal.SIGTERM, _interrupted)
    try:
        outcomes = runner.run()
    except KeyboardInterrupt:
        runner.end_running()
        print("dev: interrupted; the running stages were ended", file=err, flush=True)
        raise SystemExit(130) from None
    finally:
        signal.signal(signal.SIGTERM, previous)
    total = time.monotonic() - began
    print(
        f"\n== stage durations (wall clock, {jobs} at once; {total:.0f} s in all; "
        f"{sum(o.cpu_seconds for o in outcomes):.0f} s of CPU)",
        file=err,
    )
    for outcome in outcomes:
        print(
            f"{outcome.seconds:6.0f} s {outcome.cpu_seconds:7.0f} s CPU  {outcome.stage.name}",
            file=err,
        )
    # In the order queued, whichever ended first.
    failed = [
        o.stage.name for o in sorted(outcomes, key=lambda o: stages.index(o.stage)) if o.status != 0
    ]
    if failed:
        print("failed stages: " + " ".join(f"[{name}]" for name in failed), file=err)
    err.flush()
    print(f"stages: {len(outcomes) - len(failed)} passed, {len(failed)} failed", flush=True)
    return not failed
