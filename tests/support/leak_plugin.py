"""--leaks: leak hunting over whole tests, as a pytest plugin (the top
conftest registers it).

Like the interpreter's own refleak runs: each selected test runs once, then
several more times after a warm-up, and fails when the allocated blocks or
the total refcount of the module's objects grow in every measured run. The
refcount total covers the module's mortal objects only (see
support.leaks.is_immortal): from 3.12 on, fewer of them, and the summary says
how many. Tests that start child processes (fresh interpreters) do their
work there; they run once and are counted in the summary. Tests define their
classes at module level: each new class makes the interpreter's type
attribute cache keep references to the names looked up on it, which reads as
a leak of those names.
"""

from __future__ import annotations

import os
import sys

import pytest

from support import leaks

LEAK_WARMUP_RUNS = 3
LEAK_MEASURED_RUNS = 5
# The audit events of starting a child process: any child counts, its work is
# not measured here.
SPAWN_EVENTS = frozenset(
    {"subprocess.Popen", "os.fork", "os.forkpty", "os.posix_spawn", "os.spawn", "os.system"}
)

_spawned = 0
_watch_counts: list[int] = []  # [counted, all] of the module's objects, as last watched
# Tests that run once under --leaks, by why.
_ran_once: dict[str, list[str]] = {"children": [], "own checks": [], "searches": []}
_RAN_ONCE_BECAUSE = {
    "children": "their work runs in child processes",
    "own checks": "they measure their paths with check_leaks",
    "searches": "they are property searches, whose reruns draw other examples "
    "(the paths they drive are leak-checked by other tests)",
}


def pytest_addoption(parser):
    parser.addoption(
        "--leaks",
        action="store_true",
        help="run each test repeatedly and fail it when memory or references leak",
    )


def _count_spawns(event: str, args: object) -> None:
    global _spawned
    if event in SPAWN_EVENTS:
        _spawned += 1


def pytest_configure(config):
    if config.getoption("--leaks"):
        # An audit hook stays for the process's life; it only counts.
        sys.addaudithook(_count_spawns)
        # Each fuzz test reruns whole searches here: fewer cases keep it short.
        os.environ.setdefault("QUENALRIC_FUZZ_EXAMPLES", "200")


def _watched_objects() -> list[object]:
    """The module's objects whose refcounts a leak would change."""
    import _ostrel_probe
    import quenalric.errors.types as module

    objects: list[object] = [module, *vars(module).values(), *_ostrel_probe.constants()]
    for cls in (module.QuenalricError, module.QuenalricFailure):
        objects.extend(vars(cls).values())
    objects.extend([type(module.QuenalricFailure.__init__), _ostrel_probe.function_type()])
    # None, the bools and ints move with everything else that uses them.
    immortal_like = (type(None), bool, int)
    mortal = leaks.counted(o for o in objects if not isinstance(o, immortal_like))
    _watch_counts[:] = [len(mortal), len(objects)]
    return mortal


# Innermost of the wrappers of the call (trylast): the reruns happen while the
# test's output is captured and its warnings recorded, as its first run.
@pytest.hookimpl(wrapper=True, trylast=True)
def pytest_runtest_call(item):
    if not item.config.getoption("--leaks"):
        return (yield)
    spawned, own_checks = _spawned, leaks.own_checks
    result = yield  # the test's own run; a failure ends it here
    if _spawned != spawned:
        _ran_once["children"].append(item.nodeid)
        return result
    if leaks.own_checks != own_checks:
        _ran_once["own checks"].append(item.nodeid)
        return result
    if hasattr(item.obj, "hypothesis"):
        # A rerun draws other examples: its memory is not comparable.
        _ran_once["searches"].append(item.nodeid)
        return result
    watched = _watched_objects()
    for _ in range(LEAK_WARMUP_RUNS):
        item.runtest()
    block_deltas, ref_deltas = [], []
    for _ in range(LEAK_MEASURED_RUNS):
        leaks.settle()
        blocks, refs = sys.getallocatedblocks(), leaks.refcount_total(watched)
        item.runtest()
        leaks.settle()
        block_deltas.append(sys.getallocatedblocks() - blocks)
        ref_deltas.append(leaks.refcount_total(watched) - refs)
    if all(delta > 0 for delta in block_deltas) or all(delta > 0 for delta in ref_deltas):
        pytest.fail(
            f"leak: allocated blocks {block_deltas}, references {ref_deltas} per run", pytrace=False
        )
    return result


def pytest_terminal_summary(terminalreporter, config):
    if not config.getoption("--leaks"):
        return
    if _watch_counts:
        counted_objects, all_objects = _watch_counts
        terminalreporter.write_line(
            f"--leaks: references counted for {counted_objects} of the module's "
            f"{all_objects} objects; the others are None, bools, ints or immortal "
            f"on Python {sys.version_info[0]}.{sys.version_info[1]}"
        )
    for reason, tests in _ran_once.items():
        if tests:
            terminalreporter.write_line(
                f"--leaks: {len(tests)} tests ran once: {_RAN_ONCE_BECAUSE[reason]}"
            )
