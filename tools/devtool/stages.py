"""The stage runner of ./dev test: stages side by side, each in a process
group of its own, with its output in a log of its own and its environment
given to it alone.

At most `jobs` stages run at once, started in the order given (longest
first). Each stage's end is reported with its duration and pytest's closing
line; a failed stage's log is shown whole. An interrupt ends every running
stage with all its processes. The last line counts the passed and failed
stages; the run fails if any stage failed.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import os
import re
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

# pytest's closing line: "== 12 passed, 1 skipped in 3.45s (0:00:03) =="
CLOSING_LINE = re.compile(r" in [0-9.]+s( \([0-9:]+\))?( =*)?$")


@dataclass
class Stage:
    """A command to run as one stage, with the whole environment it gets
    (None: this process's)."""

    name: str
    command: list[str]
    env: dict[str, str] | None = None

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


def exit_status(wait_status: int) -> int:
    """An exit status as a shell reports it: 128 + N for a signal N."""
    if os.WIFSIGNALED(wait_status):
        return 128 + os.WTERMSIG(wait_status)
    return os.WEXITSTATUS(wait_status)


class Runner:
    def __init__(self, log_dir: Path, err: TextIO) -> None:
        self.log_dir = log_dir
        self.err = err
        self.lock = threading.Lock()
        self.groups: set[int] = set()  # the process groups of the running stages
        self.stopping = False

    def say(self, text: str) -> None:
        with self.lock:
            self.err.write(text)
            self.err.flush()

    def run(self, stage: Stage) -> Outcome:
        """Runs one stage in a thread of the pool, to its end."""
        log = self.log_dir / stage.log_name()
        started = time.monotonic()
        with self.lock:
            if self.stopping:
                return Outcome(stage, 130, 0.0, 0.0, log)
            with open(log, "wb") as out:
                process = subprocess.Popen(
                    stage.command,
                    stdin=subprocess.DEVNULL,
                    stdout=out,
                    stderr=subprocess.STDOUT,
                    env=stage.env,
                    start_new_session=True,  # a process group to end it by, whole
                )
            self.groups.add(process.pid)
        self.say(f"== [{stage.name}] started (log: {log})\n")
        # wait4 gives the CPU time of the stage and of every process under it.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = exit_status(status)
        with self.lock:
            self.groups.discard(process.pid)
        seconds = time.monotonic() - started
        outcome = Outcome(stage, process.returncode, seconds, usage.ru_utime + usage.ru_stime, log)
        self.report(outcome)
        return outcome

    def report(self, outcome: Outcome) -> None:
        stage, log = outcome.stage, outcome.log
        took = f"{outcome.seconds:.0f} s"
        if outcome.status == 0:
            closing = closing_line(log)
            self.say(f"== [{stage.name}] passed in {took}{': ' + closing if closing else ''}\n")
        elif not self.stopping:
            self.say(
                f"\n== [{stage.name}] FAILED (exit status {outcome.status}) in {took}; "
                f"its output ({log}):\n{log.read_text(encoding='utf-8', errors='replace')}"
                f"== end of [{stage.name}]\n\n"
            )

    def end_running(self) -> None:
        with self.lock:
            self.stopping = True
            for group in self.groups:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(group, signal.SIGTERM)


def _interrupted(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def run_stages(stages: list[Stage], jobs: int, log_dir: Path, err: TextIO = sys.stderr) -> bool:
    """Runs the stages, reports them, and returns whether every one passed."""
    log_dir.mkdir(parents=True, exist_ok=True)
    runner = Runner(log_dir, err)
    began = time.monotonic()
    # An interrupt ends the run even where SIGINT came ignored (a job put in
    # the background by a shell that is not interactive).
    previous = {sig: signal.signal(sig, _interrupted) for sig in (signal.SIGINT, signal.SIGTERM)}
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        futures = [pool.submit(runner.run, stage) for stage in stages]
        outcomes = [f.result() for f in concurrent.futures.as_completed(futures)]
    except KeyboardInterrupt:
        runner.end_running()
        pool.shutdown(wait=True, cancel_futures=True)
        print("dev: interrupted; the running stages were ended", file=err, flush=True)
        raise SystemExit(130) from None
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    pool.shutdown()
    total = time.monotonic() - began
    err.write(
        f"\n== stage durations (wall clock, {jobs} at once; {total:.0f} s in all; "
        f"{sum(o.cpu_seconds for o in outcomes):.0f} s of CPU)\n"
    )
    err.writelines(
        f"{o.seconds:6.0f} s {o.cpu_seconds:7.0f} s CPU  {o.stage.name}\n" for o in outcomes
    )
    # In the order queued, whichever ended first.
    queued = sorted(outcomes, key=lambda o: stages.index(o.stage))
    failed = [o.stage.name for o in queued if o.status != 0]
    if failed:
        err.write("failed stages: " + " ".join(f"[{name}]" for name in failed) + "\n")
    err.flush()
    print(f"stages: {len(outcomes) - len(failed)} passed, {len(failed)} failed", flush=True)
    return not failed
