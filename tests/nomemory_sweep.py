"""Allocation-failure sweeps: an operation runs once for every allocation it
makes, with exactly that allocation failing, in a fresh interpreter.

`HARNESS` is the prelude of the swept snippet; `HARNESS_CORE`, the part of
it that a run needs, also runs in a sub-interpreter. `sweep` loops over n in
the snippet's process; `fork_sweep` runs every n in a forked child of it, for
operations that change the process for good (the import), and can leave
out n where the runs around them say that they fail inside code that is not
the module's. Each returns a summary: the outcomes, grouped, with the n
values that gave them; `report` prints the summaries as the snippet's last
line. `run_sweep` runs a snippet and returns its summaries by name, failing
on a crash of the snippet's process with the operation and the n that was
running. `PLAIN_MODULE` puts the reference source in the place of the native
module, and `interpreter_faults` checks the running interpreter for faults
of its own, so that a sweep can tell what the interpreter does by itself. A
crashed child prints its native stack (the test-only `_native_stack`), which
`run_sweep` hands on as `native_frames`: where the crash happened.

How the end of an operation is found: right after the operation returns or
raises, still armed, the harness makes a few dozen allocations of its own. If
one of them fails, the operation never got as far as the failing allocation:
n is past its last one. A sweep ends after a few such runs in a row.
"""

from __future__ import annotations

import inspect
import json
import os
import re
import shutil
import subprocess
import sys

from support.children import run_python
from support.paths import NATIVE_MODULE_FILE, REFERENCE_SOURCE

# What a run needs, in the sweep's process or in a sub-interpreter of it.
HARNESS_CORE = r'''
import gc, json, os, re, sys, _testcapi

# What the module's entries name: the reference source beside the extension;
# the probe's entries name the relative fallback.
import importlib.util
SOURCE_FILE = os.path.join(
    os.path.dirname(importlib.util.find_spec("quenalric.errors.types").origin), "types.py")
SOURCE_FILES = (SOURCE_FILE, "src/quenalric/errors/types.py")
SENTINEL_ALLOCATIONS = 32
_unraisable = []


def _record_unraisable(info):
    # The object is named by its type (and qualified name): its repr could
    # run code, and its address differs from run to run.
    what = info.object
    name = getattr(what, "__qualname__", None) if what is not None else None
    shown = "" if what is None else f" ({type(what).__name__}{' ' + name if name else ''})"
    message = info.err_msg or "Exception ignored in"
    _unraisable.append(f"{message}{shown}: {info.exc_type.__name__}")


sys.unraisablehook = _record_unraisable


def _generator():
    yield


def drain():
    """Empties the interpreter's free lists of one- and two-item tuples,
    dicts and lists, and on 3.10 of frames, so that the armed operation
    allocates these for real. Keep the result alive until the run is over."""
    # 3.11 dropped the frame free list: frames live on the thread's stack.
    held = [_generator() for _ in range(260)] if sys.version_info < (3, 11) else []
    held += [tuple([i]) for i in range(2100)]
    held += [tuple([i, i]) for i in range(2100)]
    held += [{} for _ in range(100)]  # literals: dict() and list() bypass the free lists
    held += [[] for _ in range(100)]
    return held


def _materialize_frames():
    """Gives every frame of the calling stack its frame object. From 3.11 a
    Python frame gets one only when something asks for it, and a frame that
    returns while its frame object is still referenced (by a traceback) asks
    for its caller's; when that allocation fails, take_ownership
    (Python/frame.c) clears the exception being propagated, and the call
    returns NULL without one. The harness's own frames are made beforehand,
    so that the failing allocations are the operation's."""
    frame = sys._getframe(1)
    while frame is not None:
        frame = frame.f_back


def armed(n, func, *args):
    """Calls func(*args) with the n-th allocation from now failing (n from 0).
    Returns (value, exception, reached): reached is False when the call
    returned or raised without getting as far as the failing allocation.
    func is called from this frame, with no Python frame in between whose
    frame object could still be missing."""
    value = error = None
    reached = True
    _materialize_frames()
    # Passed as a held tuple: an argument tuple made for the call would go
    # back to the free list right before func() runs.
    limits = (n, n + 1)
    _testcapi.set_nomemory(*limits)
    try:
        try:
            value = func(*args)
        except BaseException as exc:
            error = exc
        try:
            # Still armed: one of these fails only if func() never got as
            # far as the failing allocation.
            for _ in range(SENTINEL_ALLOCATIONS // 2):
                bytearray(16)  # two allocations: the object and its buffer
        except MemoryError:
            reached = False
        except SystemError as exc:
            # func() returned a result with an exception set, which the
            # next call (to range) reports.
            error = exc
    finally:
        _testcapi.remove_mem_hooks()
    try:
        return value, error, reached
    finally:
        # The exception's traceback holds this frame: without its locals the
        # exception is freed as soon as the caller drops it, rather than by
        # the collector. From 3.12 PyErr_NoMemory hands out the immortal
        # last-resort MemoryError once its free list of 16 is empty, and that
        # one keeps every traceback it ever got.
        value = error = None


def entries(exc):
    """(line, display name) of the traceback entries against the reference source."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename in SOURCE_FILES:
            found.append([tb.tb_lineno, code.co_name])
        tb = tb.tb_next
    return found


def origin(exc):
    """file:function of the innermost frame the exception went through."""
    tb = exc.__traceback__
    if tb is None:
        return None
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return f"{os.path.basename(code.co_filename)}:{code.co_name}"


def describe_error(exc):
    context = exc.__context__
    desc = {
        "result": "error",
        "type": type(exc).__name__,
        "message": str(exc)[:300],
        "entries": entries(exc),
        "origin": origin(exc),
        "context": type(context).__name__ if context is not None else None,
    }
    if sys.getrefcount(exc) >= _IMMORTAL:
        # Its traceback carries the entries of earlier runs too.
        desc["immortal"] = True
    return desc


# 3.12's immortal objects report a refcount of at least 2**32 - 1.
_IMMORTAL = 2**32 - 1 if sys.version_info >= (3, 12) else sys.maxsize


def describe(value, error, reached, summarize):
    if error is not None:
        return dict(describe_error(error), reached=reached)
    return {"result": "ok", "reached": reached, "value": summarize(value)}


def checked(check, *args):
    """check(*args) with hooks off; its exception, if any, described."""
    try:
        return check(*args)
    except BaseException as exc:
        return describe_error(exc)


def note(value):
    """In a fork_sweep child: records a JSON-able value that the description
    of the child keeps even if the child dies afterwards."""
    print("note " + json.dumps(value), file=sys.stderr, flush=True)
'''

HARNESS = HARNESS_CORE
HARNESS += r'''
import bisect, heapq, signal, tempfile
import _native_stack

# A crash prints its native stack, then faulthandler's Python one.
_native_stack.enable()


def _group(results, stop):
    groups = {}
    for n in sorted(results):
        if n > stop:
            break
        key = json.dumps(results[n], sort_keys=True)
        groups.setdefault(key, []).append(n)
    return [{"desc": json.loads(key), "ns": ns} for key, ns in groups.items()]


def _unreached_from(results, after, n):
    """Whether the runs of n and the `after` - 1 after it ran and did not
    reach their failing allocation."""
    return all(results.get(n + k, {}).get("reached", True) is False for k in range(after))


def _end(results, after, scan, settled=lambda n: False):
    """(first n of `after` unreached runs in a row, or None; where to scan
    next time). The n that settled(n) accepts did not run and count as
    reached: only runs that ran can end a sweep."""
    while all(scan + k in results or settled(scan + k) for k in range(after)):
        if _unreached_from(results, after, scan):
            return scan, scan
        scan += 1
    return None, scan


def _summary(name, results, end, limit):
    return {"name": name, "end": end,
            "outcomes": _group(results, end if end is not None else limit)}


def sweep(name, op, summarize=repr, health=None, *, prepare=None, annotate=None,
          watched=None, drain_lists=True, after=3, limit=4000):
    """In this process: for n = 0, 1, ... runs op(*prepare()) with the n-th
    allocation failing; then, with the hooks off, annotate(description,
    *arguments) may add to the run's description and health(*arguments)
    checks that things work as before. The summary carries the same for one
    run without a failure, made after the sweep, as "baseline"; and with
    `watched` objects, the n whose runs leak (see leaks())."""
    def run(n):
        arguments = prepare() if prepare is not None else ()
        held = drain() if drain_lists else None
        del _unraisable[:]
        if n is None:
            value, error = checked_call(op, *arguments)
            reached = False
        else:
            value, error, reached = armed(n, op, *arguments)
        del held
        desc = describe(value, error, reached, summarize)
        if _unraisable:
            desc["unraisable"] = sorted(set(_unraisable))
        if annotate is not None:
            desc = annotate(desc, *arguments)
        if health is not None:
            desc["health"] = checked(health, *arguments)
        return desc

    results = {}
    scan = 0
    gc.disable()
    try:
        for n in range(limit):
            print(f"sweep {name} n={n}", file=sys.stderr, flush=True)
            results[n] = run(n)
            if n % 64 == 0:
                gc.collect()
            end, scan = _end(results, after, scan)
            if end is not None:
                break
        else:
            end = None
        # Last, so that a sweep starts from the state the process was in.
        baseline = run(None)
        summary = dict(_summary(name, results, end, limit), baseline=baseline)
        if watched is not None and end is not None:
            summary["leaks"] = leaks(op, prepare, end, watched)
    finally:
        gc.enable()
    return summary


def leaks(op, prepare, end, watched, *, rounds=4, calls=20):
    """The n below `end` for which repeated runs of op with the n-th
    allocation failing make the allocated blocks grow in every round after
    the first, or change the refcounts of the `watched` objects."""
    found = []
    for n in range(end):
        blocks, refs = [], []
        for _ in range(rounds):
            gc.collect()
            blocks_before = sys.getallocatedblocks()
            refs_before = sum(map(sys.getrefcount, watched))
            for _ in range(calls):
                arguments = prepare() if prepare is not None else ()
                armed(n, op, *arguments)
                arguments = None
            gc.collect()
            blocks.append(sys.getallocatedblocks() - blocks_before)
            refs.append(sum(map(sys.getrefcount, watched)) - refs_before)
        if all(delta > 0 for delta in blocks[1:]) or any(refs[1:]):
            found.append({"n": n, "blocks": blocks, "refs": refs})
    return found


def checked_call(func, *args):
    try:
        return func(*args), None
    except BaseException as exc:
        return None, exc


def _innermost_frame(text):
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if "most recent call first" in line:
            for frame in lines[i + 1:]:
                frame = frame.strip()
                if frame.startswith("File "):
                    path, _, rest = frame[len('File "'):].partition('", line ')
                    return f"{os.path.basename(path)}:{rest.partition(' in ')[2]}"
    return None


def _notes(text):
    return [json.loads(line[len("note "):]) for line in text.splitlines()
            if line.startswith("note ")]


def _describe_child(n, status, scratch):
    err_path = os.path.join(scratch, f"{n}.err")
    json_path = os.path.join(scratch, f"{n}.json")
    stderr = open(err_path).read() if os.path.exists(err_path) else ""
    # Under AddressSanitizer a crash is its SEGV report and exit status 1.
    sanitizer = re.search(r"ERROR: AddressSanitizer: (\S+)", stderr)
    if os.WIFSIGNALED(status) or (sanitizer and sanitizer.group(1) == "SEGV"):
        signal_name = (signal.Signals(os.WTERMSIG(status)).name if os.WIFSIGNALED(status)
                       else "SIGSEGV")
        desc = {"result": "crash", "signal": signal_name, "innermost": _innermost_frame(stderr),
                "native": native_stack_lines(stderr), "notes": _notes(stderr)}
        # An abort of the interpreter's own: what it said first (a debug
        # build's failed assertion), without addresses; not faulthandler's
        # name of the signal.
        fatal = re.search(
            r"^(.*Assertion failed.*|Fatal Python error: (?!Segmentation fault|Aborted|Bus error"
            r"|Floating.point exception|Illegal instruction).*)$", stderr, re.MULTILINE)
        if fatal:
            desc["fatal"] = re.sub(r"0x[0-9a-f]+", "0x", fatal.group(1))[:300]
    elif sanitizer:
        desc = {"result": "sanitizer", "report": stderr[sanitizer.start():][:3000]}
    elif os.WEXITSTATUS(status) != 0 or not os.path.exists(json_path):
        desc = {"result": "harness", "status": os.WEXITSTATUS(status), "stderr": stderr[-2000:]}
    else:
        with open(json_path) as saved:
            desc = json.load(saved)
    for path in (err_path, json_path):
        if os.path.exists(path):
            os.remove(path)
    return desc


def fork_sweep(name, step, *, after=3, jobs=None, limit=20000, stride=1, sparse=None):
    """Runs step(n) in a forked child of this process for n = 0, 1, ...,
    up to `jobs` children at a time. step returns the child's description
    (JSON-able); a child that dies is described by its signal, the innermost
    Python frame that faulthandler printed and the values it noted.

    With `stride` > 1, where the runs on both sides of an n are ones that
    sparse(description) accepts, only every stride-th n runs; the others are
    left out and counted in the summary ("skipped"), which also counts the
    children that ran ("runs"). Every n next to a run that sparse() does not
    accept runs. A left-out n counts as reached only once the runs on both
    sides of it have finished and been accepted, so that the end found does
    not depend on the order in which the children finish."""
    # The parent mostly waits: one child per core it may run on.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    jobs = jobs or max(1, min(8, cores or 1))
    scratch = tempfile.mkdtemp(prefix="nomemory-")
    results, running = {}, {}
    done = []  # the n that ran, in order
    skipped, backfill = set(), []  # backfill: a heap, the lowest n first
    next_n, end, scan = 0, None, 0
    # The lowest n where `after` runs in a row did not reach their failing
    # allocation: the end lies there or below, and no n above it is run.
    last = limit - 1

    def accepted(m):
        return m is not None and sparse is not None and sparse(results[m])

    def neighbours(n):
        at = bisect.bisect_left(done, n)
        return (done[at - 1] if at else None), (done[at] if at < len(done) else None)

    def may_skip(n):
        if stride <= 1 or n % stride == 0 or sparse is None:
            return False
        below, above = neighbours(n)
        return accepted(below) and (above is None or accepted(above))

    def settled(k):
        # A left-out n whose stretch of left-out n has a finished run on
        # either side, both accepted: no run can bring it back. Until the
        # run above has finished, the stretch may hold the operation's end.
        if k not in skipped:
            return False
        below, above = k - 1, k + 1
        while below in skipped:
            below -= 1
        while above in skipped:
            above += 1
        return all(m in results and accepted(m) for m in (below, above))

    def run_skipped_next_to(m):
        # The left-out n on both sides of m, up to the next n that ran or runs.
        for direction in (1, -1):
            k = m + direction
            while k in skipped:
                skipped.discard(k)
                heapq.heappush(backfill, k)
                k += direction

    sys.stdout.flush()
    sys.stderr.flush()
    while True:
        while len(running) < jobs:
            if backfill:
                n = heapq.heappop(backfill)
                if n > last:
                    continue
            elif next_n <= last:
                n = next_n
                next_n += 1
                if may_skip(n):
                    skipped.add(n)
                    continue
            else:
                break
            pid = os.fork()
            if pid == 0:
                status = 3
                try:
                    err = os.open(os.path.join(scratch, f"{n}.err"),
                                  os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                    os.dup2(err, 2)
                    desc = step(n)
                    if _unraisable:
                        desc["unraisable"] = sorted(set(_unraisable))
                    with open(os.path.join(scratch, f"{n}.json"), "w") as out:
                        json.dump(desc, out)
                    status = 0
                except BaseException:
                    import traceback
                    traceback.print_exc()
                finally:
                    os._exit(status)
            running[pid] = n
        if not running:
            break
        pid, status = os.wait()
        n = running.pop(pid)
        results[n] = _describe_child(n, status, scratch)
        bisect.insort(done, n)
        if not accepted(n):
            run_skipped_next_to(n)
        if results[n].get("reached", True) is False:
            last = min([last] + [start for start in range(max(0, n - after + 1), n + 1)
                                 if _unreached_from(results, after, start)])
        if end is None:
            # Whatever order the children finish in, the end is found from
            # runs that ran, once every n below it ran or was settled.
            end, scan = _end(results, after, scan, settled)
            if end is not None:
                last = end
    os.rmdir(scratch)
    shown = end if end is not None else limit
    return dict(_summary(name, results, end, limit), runs=len(results),
                skipped=sum(1 for k in skipped if k < shown))


def in_child(check):
    """Runs check() in a forked child, so that whatever it damages dies with
    the child; returns whether it returned True."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            code = 1 if check() else 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1


def _make_function_overreleases():
    # From 3.12, when MAKE_FUNCTION cannot allocate the function, the eval
    # loop releases the code object and then, unwinding, again from the
    # stack: the code object that the enclosing code's constants still hold
    # loses a reference for every failure and is freed while in use.
    namespace = {}
    exec("def outer():\n    def inner():\n        pass\n    return inner\n", namespace)
    outer = namespace["outer"]
    inner = next(c for c in outer.__code__.co_consts if isinstance(c, type(outer.__code__)))
    kept = [inner] * 100  # an over-release must not free it here
    before = sys.getrefcount(inner)
    for n in range(4):
        armed(n, outer)
    return sys.getrefcount(inner) < before and len(kept) == 100


def _dict_setdefault_ignores_failed_resize():
    # 3.13.0: when dict.setdefault cannot grow the table, it counts the entry
    # anyway and returns a result with the MemoryError set, which the next
    # call reports as SystemError; the next growth of the dict reads past its
    # entries (dictresize).
    for n in range(4):
        full = {f"key{i}": i for i in range(10)}  # the next entry needs a resize
        try:
            _, error, _ = armed(n, full.setdefault, "new", 1)
        except SystemError:
            return True
        if isinstance(error, SystemError):
            return True
    return False


def interpreter_faults():
    """The running interpreter's own faults under allocation failures, each
    shown by a pure-Python stand-in in a forked child."""
    return {"make_function_overreleases": in_child(_make_function_overreleases),
            "dict_setdefault_ignores_failed_resize":
                in_child(_dict_setdefault_ignores_failed_resize)}


def report(*summaries):
    print(json.dumps(list(summaries)))
'''


def native_stack_lines(text: str) -> list[str] | None:
    """The frames of the native stack that a crash printed (see _native_stack),
    without their addresses, or None."""
    start = text.find("native stack:\n")
    if start < 0:
        return None
    end = text.find("end of native stack", start)
    lines = text[start : end if end >= 0 else None].splitlines()[1:]
    return [re.sub(r"\s*\[0x[0-9a-f]+\]$", "", line) for line in lines]


# The children describe their own crashes.
HARNESS += "\n" + inspect.getsource(native_stack_lines)

# Put in front of a sweep's code (after HARNESS), this loads the reference
# source as a plain Python module in the place of the native one: the same
# sweep over it shows what the interpreter does by itself.
PLAIN_MODULE = f"""
import types as _types
import quenalric.errors
_plain = _types.ModuleType("quenalric.errors.types")
_plain.__file__ = {str(REFERENCE_SOURCE)!r}
sys.modules["quenalric.errors.types"] = quenalric.errors.types = _plain
with open(_plain.__file__) as _source:
    exec(compile(_source.read(), SOURCE_FILE, "exec"), vars(_plain))
"""


def run_sweep(code: str, *, timeout: float = 240, **kwargs) -> dict[str, dict]:
    """Runs a sweep snippet (after HARNESS) in a fresh interpreter and returns
    its summaries by name. A crash of the process fails with the operation
    and the n that was running."""
    result = run_python(code, prelude=HARNESS, timeout=timeout, **kwargs)
    if result.returncode != 0:
        started = re.findall(r"^sweep (\S+) n=(\d+)$", result.stderr, re.MULTILINE)
        where = f"{started[-1][0]} at n={started[-1][1]}" if started else "before any sweep"
        tail = "\n".join(
            line for line in result.stderr.splitlines() if not line.startswith("sweep ")
        )[-3000:]
        raise AssertionError(f"sweep process failed ({result.returncode}) during {where}:\n{tail}")
    lines = result.stdout.strip().splitlines()
    assert lines, f"sweep printed nothing; stderr:\n{result.stderr[-3000:]}"
    summaries = json.loads(lines[-1])
    crashed = [
        desc
        for summary in summaries
        for desc, _ in each_outcome(summary)
        if desc.get("native") is not None
    ]
    named = name_native_stacks([desc["native"] for desc in crashed])
    for desc, frames in zip(crashed, named, strict=True):
        desc["native"] = frames
    return {summary["name"]: summary for summary in summaries}


# --- native stacks ------------------------------------------------------------
# A crashed child's description carries the frames that the handler printed
# for it ("native"): "object(+0xoffset)", the offset being the address less
# the object's load bias, which is what addr2line takes. addr2line (binutils)
# names each frame, demangled, from the object's debug information and its
# symbol tables, and from its detached debug symbols when the system has them
# (/usr/lib/debug, from a distribution's -dbg packages); an interpreter built
# with link-time optimisation inlines much (its allocator into its callers),
# and addr2line gives the inlined functions as frames of their own.
# The module is a Debug build with its debug information.

_NATIVE_FRAME = re.compile(r"(?P<object>.*)\(\+0x(?P<offset>[0-9a-f]+)\)$")
_UNKNOWN_LINE = re.compile(r"(\?\?)?:[?0]$")  # "??:0", "??:?", ":?"


def _tool_environment() -> dict[str, str]:
    """The environment for binutils: without the sanitizer runtime that the
    sanitizer stage preloads, whose leak check would fail the tool."""
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def _addr2line(path: str, addresses: list[int]) -> dict[int, list[tuple[str, bool]]]:
    """For each address of an object, (function, whether addr2line has its
    source line) of the functions that it lies in, innermost first: the
    inlined ones, then the one that holds the code; "??" where addr2line
    cannot name it."""
    if shutil.which("addr2line") is None:
        raise RuntimeError(
            "addr2line, which names the frames of a native stack, was not found: install"
            " binutils (Debian: apt-get install binutils)"
        )
    if not addresses:
        return {}
    # binutils 2.47 answers the first address without the source lines of a
    # detached debug file, which it only reads then: that one is asked twice.
    asked = [addresses[0], *addresses]
    result = subprocess.run(
        ["addr2line", "-a", "-f", "-i", "-C", "-e", path, *map(hex, asked)],
        capture_output=True,
        text=True,
        env=_tool_environment(),
        timeout=60,
        check=False,
    )
    if result.returncode != 0:
        raise RuntimeError(f"addr2line failed on {path}: {result.stderr.strip()}")
    # Per address: its line "0x...", then for each function its name and its
    # source line.
    chains: list[list[tuple[str, bool]]] = []
    output, at = result.stdout.splitlines(), 0
    while at < len(output):
        if output[at].startswith("0x"):
            chains.append([])
            at += 1
            continue
        where = output[at + 1] if at + 1 < len(output) else "??:0"
        chains[-1].append((output[at], _UNKNOWN_LINE.search(where) is None))
        at += 2
    if len(chains) != len(asked):
        raise RuntimeError(f"addr2line gave {len(chains)} answers for {len(asked)} addresses")
    return dict(zip(addresses, chains[1:], strict=True))


def _function_name(name: str) -> str:
    """A function's name as addr2line gives it, without the parameters and
    qualifiers of a demangled C++ function, the suffixes of GCC's clones
    ("dictresize.isra.0", "Py_XDECREF.lto_priv.4", "f(int) [clone .cold]")
    and the prefix of the C library's internal aliases, by which its debug
    information names its functions ("__GI_abort")."""
    name = re.sub(r"( \[clone [^]]*\])+$", "", name.removeprefix("__GI_"))
    name = re.sub(r"(\s*(const|volatile|noexcept|&&|&))*$", "", name)
    if name.endswith(")"):
        depth = 0
        for at in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[at], 0)
            if depth == 0:
                return name[:at]
    if re.fullmatch(r"\w+(\.\w+)+", name):
        return name.split(".")[0]
    return name


def _names_all_functions(path: str, chains: dict[int, list[tuple[str, bool]]]) -> bool:
    """Whether the names that addr2line gave are those of the functions the
    addresses lie in: the object's debug information is at hand (the source
    line of one of the addresses is known), or it has a symbol table of its
    own (nm lists it). A stripped object's exported symbols alone would name
    the nearest one below each address, which need not be its function."""
    if any(known for chain in chains.values() for _, known in chain):
        return True
    listed = subprocess.run(
        ["nm", path], capture_output=True, text=True, env=_tool_environment(), check=False
    )
    return bool(listed.stdout.strip())


def has_debug_information(path: str, function: str) -> bool:
    """Whether addr2line places `function`, one that an ELF object exports,
    at a line of its source: whether the object's debug information is at
    hand, in the object or in its detached debug symbols."""
    listed = subprocess.run(
        ["nm", "-D", "--defined-only", path],
        capture_output=True,
        text=True,
        env=_tool_environment(),
        check=False,
    ).stdout
    found = [
        int(fields[0], 16)
        for fields in map(str.split, listed.splitlines())
        if len(fields) == 3 and fields[2].split("@")[0] == function
    ]
    chain = _addr2line(path, found[:1]).get(found[0], []) if found else []
    return bool(chain) and chain[-1][1]


def native_frames(lines: list[str]) -> list[list[str]]:
    """[kind, function] of each frame that a crash printed, innermost first;
    kind is "module" for the extension module, "python" for the interpreter,
    "inlined" for a function of the interpreter that the compiler inlined
    into the next frame (or into the inlined one next to it), else the file
    name of the object. The handler's own frames are left out; a function
    that cannot be named is "+0x" and its offset, and so is every function
    of an interpreter that is stripped, without its debug symbols (see
    _names_all_functions). A crash that jumped outside the code starts with ["jump", "outside the
    code"] (the frames are its caller's); a stack that the unwinder could not
    follow to its end ends with ["unwinder", "cut short"]."""
    return name_native_stacks([lines])[0]


def name_native_stacks(stacks: list[list[str]]) -> list[list[list[str]]]:
    """native_frames() of each stack, with one run of addr2line per object."""
    module = os.path.realpath(NATIVE_MODULE_FILE)
    interpreter = os.path.realpath(sys.executable)
    parsed_stacks = []
    for lines in stacks:
        parsed = []  # (kind, path, offset, the address to name)
        jumped = cut = False
        past_handler = 0  # the frames since the handler's own
        for line in lines:
            if line.startswith("native stack"):
                jumped = jumped or line.startswith("native stack of the caller:")
                cut = cut or line.startswith("native stack cut short:")
                continue
            past_handler += 1
            match = _NATIVE_FRAME.match(line)
            if match is None:
                continue
            path = os.path.realpath(match["object"]) if match["object"] else ""
            name = os.path.basename(path)
            if name.startswith("_native_stack."):
                past_handler = 0
                continue
            if path == module:
                kind = "module"
            elif name.startswith("libpython") or path == interpreter:
                kind = "python"
            else:
                kind = name
            offset = int(match["offset"], 16)
            # A return address follows its call: the byte before it is the
            # call's. The frame after the signal's (the kernel's return to
            # the interrupted code) is the faulting instruction itself, unless
            # the handler stepped out of a jump to the caller's return address.
            faulted = past_handler == 2 and not jumped
            parsed.append((kind, path, offset, offset if faulted else max(offset - 1, 0)))
        parsed_stacks.append((jumped, parsed, cut))
    every = [frame for _, parsed, _ in parsed_stacks for frame in parsed]
    named: dict[str, dict[int, list[tuple[str, bool]]]] = {}
    for path in {path for _, path, _, _ in every if os.path.isfile(path)}:
        named[path] = _addr2line(path, sorted({at for _, on, _, at in every if on == path}))
    trusted = {
        path
        for kind, path, _, _ in every
        if kind == "python" and _names_all_functions(path, named.get(path, {}))
    }
    named_stacks = []
    for jumped, parsed, cut in parsed_stacks:
        frames = []
        for kind, path, offset, address in parsed:
            chain = named.get(path, {}).get(address, [])
            if kind == "python" and path not in trusted:
                chain = []
            if kind == "python":
                # The inlined functions, then the one that holds the code.
                frames += [["inlined", _function_name(inner)] for inner, _ in chain[:-1]]
            function = chain[-1][0] if chain else "??"
            frames.append(
                [kind, _function_name(function) if function != "??" else f"+0x{offset:x}"]
            )
        named_stacks.append(
            [["jump", "outside the code"]] * jumped + frames + [["unwinder", "cut short"]] * cut
        )
    return named_stacks


def each_outcome(summary: dict):
    """(description, n values) of every distinct outcome of a sweep."""
    for group in summary["outcomes"]:
        yield group["desc"], group["ns"]
