"""Benchmarks of quenalric.errors.types, native and interpreted side by side.

    python bench/run.py [--quick] [--stage DIR] [--only NAME ...] [pyperf options]
    python bench/run.py --python PY [PY ...] [--stage DIR] [the same options]

Each operation of workloads.py runs as one pyperf benchmark per
implementation: the native extension, the reference source loaded as a
second module, and (where they apply) the two Exception floors. The import
is timed in fresh processes, native against the source with a warm bytecode
cache. When every benchmark has run, the manager measures the same pairs
once more interleaved (native, interpreted, floor, then the reverse order,
in a few fresh processes), so that a change of machine load between two
pyperf benchmarks cannot bias their ratio, and prints the table of ratios
and the allocated-block counts.

--stage DIR   measure the package staged in DIR (a build tree's stage/)
              instead of the installed one; the workers get it too
--quick       few processes, values and loops: a smoke run for CI
--only NAME   run only these operations (names of workloads.py, "import")
--no-paired   skip the interleaved measurement
--python PY   run the whole suite under each of these interpreters in turn
              (paths, commands or X.Y versions; "{version}" in --stage
              stands for X.Y), then print the ratios of all of them in one
              table: see versions.py
"""

from __future__ import annotations

import argparse
import atexit
import gc
import importlib.machinery
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import versions  # noqa: E402

import workloads  # noqa: E402
from workloads import FLOOR, FLOOR_ERRORS, INTERPRETED, NATIVE, print_markdown  # noqa: E402

QUICK_ARGS = ["--processes", "1", "--values", "2", "--warmups", "1", "--loops", "3"]
quick = False  # set by --quick: fewer calls for the allocation counts too
# Fresh processes per value of an import benchmark, unless --loops is given:
# each one costs a whole interpreter start for a few milliseconds measured.
IMPORT_LOOPS = 4
IMPORT = "import"
IMPORT_WITH_DEPS = "import_deps"


def add_cmdline_args(cmd, args) -> None:
    """Passes our own options on to the worker processes."""
    if args.stage:
        cmd.extend(("--stage", args.stage))
    if args.only:
        cmd.append("--only")
        cmd.extend(args.only)


def bench_name(op_name: str, implementation: str) -> str:
    return f"{op_name} [{implementation}]"


# --- import in a fresh process ------------------------------------------------

_interpreted_tree: Path | None = None


def interpreted_tree() -> Path:
    """src/quenalric copied without any native module, bytecode compiled, so
    that the child imports the reference source as quenalric.errors.types
    from a warm cache. Made once per worker process."""
    global _interpreted_tree
    if _interpreted_tree is None:
        root = Path(tempfile.mkdtemp(prefix="quenalric-interpreted-"))
        atexit.register(shutil.rmtree, root, True)
        shutil.copytree(
            workloads.ROOT / "src" / "quenalric",
            root / "quenalric",
            ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.pyd"),
        )
        subprocess.run([sys.executable, "-m", "compileall", "-q", str(root)], check=True)
        _interpreted_tree = root
    return _interpreted_tree


def import_child_code(implementation: str, stage: str | None, own_deps_first: bool) -> str:
    if implementation == NATIVE:
        path = [stage] if stage else []
        suffix = tuple(importlib.machinery.EXTENSION_SUFFIXES)
        skip = "zlib"
    else:
        path = [str(interpreted_tree())]
        suffix = (".py",)
        skip = "__future__"
    preload = [d for d in workloads.IMPORT_DEPENDENCIES if own_deps_first or d != skip]
    return workloads.IMPORT_CHILD.format(path=path, preload=preload, suffix=suffix)


def time_import(loops: int, implementation: str, stage: str | None, own_deps_first: bool) -> float:
    code = import_child_code(implementation, stage, own_deps_first)
    total_ns = 0
    for _ in range(loops):
        # -I: no environment, no user site, no script directory on the path.
        result = subprocess.run(
            [sys.executable, "-I", "-c", code], capture_output=True, text=True, check=False
        )
        if result.returncode != 0:
            raise RuntimeError(f"import child failed:\n{result.stderr}")
        total_ns += int(result.stdout.split()[-1])
    return total_ns * 1e-9


# --- allocated blocks ---------------------------------------------------------


def allocated_blocks_per_call(stmt: str, ns: dict, calls: int = 20000) -> float:
    """Blocks still allocated after `calls` runs of `stmt`, per run: 0 when
    nothing the statement makes outlives it."""
    run = workloads.make_loop(stmt, ns, inner=1)
    run(2000, int)
    gc.collect()
    best = math.inf
    for _ in range(3):
        before = sys.getallocatedblocks()
        run(calls, int)
        gc.collect()
        best = min(best, (sys.getallocatedblocks() - before) / calls)
    return best


def retained_blocks_per_result(expr: str, ns: dict, count: int = 20000) -> float:
    """Blocks held by each of `count` results of `expr` kept alive."""
    scope = dict(ns)
    code = compile(f"for i in range(n):\n    keep[i] = {expr}\n", "<retained>", "exec")
    scope.update(n=2000, keep=[None] * 2000)
    exec(code, scope)
    keep = [None] * count
    scope.update(n=count, keep=keep)
    gc.collect()
    before = sys.getallocatedblocks()
    exec(code, scope)
    gc.collect()
    blocks = (sys.getallocatedblocks() - before) / count
    keep.clear()
    return blocks


# --- interleaved pairs --------------------------------------------------------

PAIRED_PROCESSES = 6
PAIRED_ROUNDS = 20
PAIRED_IMPORTS = 30
PAIRED_VALUE_TIME = 0.005  # seconds of native calls per value


def paired_worker(op_name: str, rounds: int) -> None:
    """Times native, interpreted and floor+errors in turn, `rounds` times,
    and prints the ratios native / other as JSON."""
    op = workloads.OPERATIONS_BY_NAME[op_name]
    others = [INTERPRETED] + ([FLOOR_ERRORS] if op.floors else [])
    ns = {
        NATIVE: workloads.namespace(workloads.load_native()),
        INTERPRETED: workloads.namespace(workloads.load_interpreted()),
    }
    ns[FLOOR_ERRORS] = ns[NATIVE]
    runs = {
        impl: workloads.make_loop(workloads.statement(op, impl), ns[impl], op.inner)
        for impl in [NATIVE, *others]
    }
    import pyperf

    timer = pyperf.perf_counter
    for run in runs.values():
        run(300, timer)  # past the interpreter's warm-up of each code object
    loops = 1
    while runs[NATIVE](loops, timer) < PAIRED_VALUE_TIME:
        loops *= 2
    order = [NATIVE, *others]
    ratios = {impl: [] for impl in others}
    for r in range(rounds):
        times = {impl: runs[impl](loops, timer) for impl in (order if r % 2 == 0 else order[::-1])}
        for impl in others:
            ratios[impl].append(times[NATIVE] / times[impl])
    print(json.dumps(ratios))


def paired_calls(op_name: str, stage: str | None, processes: int, rounds: int) -> dict:
    """Ratios native / other from `processes` fresh processes (each with its
    own hash seed and address layout)."""
    command = [
        sys.executable,
        str(Path(__file__).resolve()),
        "--paired-worker",
        op_name,
        str(rounds),
    ] + (["--stage", stage] if stage else [])
    ratios: dict[str, list[float]] = {}
    for _ in range(processes):
        result = subprocess.run(command, capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise RuntimeError(f"paired worker failed:\n{result.stderr}")
        for impl, values in json.loads(result.stdout.split("\n")[-2]).items():
            ratios.setdefault(impl, []).extend(values)
    return ratios


def paired_imports(stage: str | None, pairs: int) -> list[float]:
    """Import self time native / interpreted from pairs of fresh processes,
    the order alternating."""
    ratios = []
    for i in range(pairs):
        first, second = (NATIVE, INTERPRETED) if i % 2 == 0 else (INTERPRETED, NATIVE)
        t = {first: time_import(1, first, stage, True)}
        t[second] = time_import(1, second, stage, True)
        ratios.append(t[NATIVE] / t[INTERPRETED])
    return ratios


def summary(values: list[float] | None) -> str:
    """median [first quartile .. third quartile]"""
    if not values:
        return ""
    if len(values) < 4:
        return f"{statistics.median(values):.3f}"
    q1, q2, q3 = statistics.quantiles(values, n=4)
    return f"{q2:.3f} [{q1:.3f}..{q3:.3f}]"


# --- the table ----------------------------------------------------------------


def mean_stdev(bench) -> tuple[float, float]:
    values = bench.get_values()
    return bench.mean(), (bench.stdev() if len(values) > 1 else 0.0)


def fmt_time(bench) -> str:
    if bench is None:
        return ""
    mean, stdev = mean_stdev(bench)
    scale, unit = (1e6, "us") if mean >= 1e-5 else (1e9, "ns")
    return f"{mean * scale:.1f} ± {stdev * scale:.1f} {unit}"


def ratio(a, b) -> tuple[float, float] | None:
    """a / b of the means, with the spread from both relative stdevs."""
    if a is None or b is None:
        return None
    (ma, sa), (mb, sb) = mean_stdev(a), mean_stdev(b)
    r = ma / mb
    return r, r * math.hypot(sa / ma, sb / mb)


def fmt_ratio(r) -> str:
    return "" if r is None else f"{r[0]:.3f} ± {r[1]:.3f}"


TABLE_HEADERS = (
    "operation",
    "native",
    "interpreted",
    "native / interp.",
    "paired native / interp.",
    "target",
    "met",
    FLOOR,
    FLOOR_ERRORS,
    "native / floor+err",
    "paired native / floor+err",
    "target / floor+err",
    "met / floor+err",
)


def verdict(r, pairs, target, other=INTERPRETED) -> str:
    """'yes' or 'NO' for the ratio of the means, then for the paired median
    (native / `other`)."""
    if target is None:
        return ""
    verdicts = []
    if r is not None:
        verdicts.append("yes" if r[0] <= target else "NO")
    if pairs.get(other):
        verdicts.append("yes" if statistics.median(pairs[other]) <= target else "NO")
    return " / ".join(verdicts)


def table_rows(rows, results, paired) -> list[dict]:
    """The cells of the table, by header, one dict per operation."""
    lines = []
    for name, label, target, floor_target in rows:
        nat = results.get((name, NATIVE))
        itp = results.get((name, INTERPRETED))
        floor = results.get((name, FLOOR))
        floor_errors = results.get((name, FLOOR_ERRORS))
        r = ratio(nat, itp)
        r_floor = ratio(nat, floor_errors)
        pairs = paired.get(name, {})
        cells = (
            label,
            fmt_time(nat),
            fmt_time(itp),
            fmt_ratio(r),
            summary(pairs.get(INTERPRETED)),
            "" if target is None else f"<= {target:.2f}",
            verdict(r, pairs, target),
            fmt_time(floor),
            fmt_time(floor_errors),
            fmt_ratio(r_floor),
            summary(pairs.get(FLOOR_ERRORS)),
            "" if floor_target is None else f"<= {floor_target:.2f}",
            verdict(r_floor, pairs, floor_target, FLOOR_ERRORS),
        )
        lines.append(dict(zip(TABLE_HEADERS, cells, strict=True), name=name))
    return lines


def print_table(lines: list[dict]) -> None:
    print_markdown(TABLE_HEADERS, [[line[h] for h in TABLE_HEADERS] for line in lines])


def print_allocations(ops) -> None:
    columns = (NATIVE, INTERPRETED, FLOOR, FLOOR_ERRORS)
    namespaces = {
        NATIVE: workloads.namespace(workloads.load_native()),
        INTERPRETED: workloads.namespace(workloads.load_interpreted()),
    }
    namespaces[FLOOR] = namespaces[FLOOR_ERRORS] = namespaces[NATIVE]
    lines = []
    for op in ops:
        cells = [op.label]
        for column in columns:
            if column not in workloads.implementations_of(op):
                cells.append("")
                continue
            stmt = workloads.statement(op, column)
            calls = 2000 if quick else 20000
            net = allocated_blocks_per_call(stmt, namespaces[column], calls) + 0.0
            kept = ""
            if "\n" not in stmt and "=" not in stmt.split("(")[0]:
                held = retained_blocks_per_result(stmt, namespaces[column], calls)
                kept = f" / {held:.2f}"
            cells.append(f"{0.0 if abs(net) < 0.005 else net:.2f}{kept}")
        lines.append(cells)
    print(
        "Allocated blocks (sys.getallocatedblocks): left over per call after many calls "
        "/ held by each kept result"
    )
    print()
    print_markdown(("operation", *columns), lines)
    print()
    print("Allocator calls per call, including the short-lived objects: bench/instructions.py")


def cpu_list(text: str) -> set[int]:
    """'0-2,5' -> {0, 1, 2, 5}, as pyperf's --affinity reads it."""
    cpus: set[int] = set()
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def write_summary(path: str, lines: list[dict]) -> None:
    """The table's cells as JSON, for the summary of several versions."""
    optimised, build = workloads.build_kind()
    figures = {"python": sys.version.split()[0], "optimised": optimised, "build": build}
    Path(path).write_text(json.dumps({**figures, "rows": lines}))


def main() -> None:
    global quick
    if "--python" in sys.argv[1:]:
        # The driver itself needs no pyperf: each version's run.py does.
        versions.main_run(Path(__file__).resolve(), sys.argv[1:])
        return
    import pyperf

    if sys.argv[1:2] == ["--paired-worker"]:
        # python run.py --paired-worker OP ROUNDS [--stage DIR]
        if "--stage" in sys.argv:
            sys.path.insert(0, sys.argv[sys.argv.index("--stage") + 1])
        paired_worker(sys.argv[2], int(sys.argv[3]))
        return
    if "--quick" in sys.argv[1:]:
        quick = True
        sys.argv.remove("--quick")
        sys.argv[1:1] = QUICK_ARGS
    # Fewer processes with more values than pyperf's defaults (20 x 3): the
    # run takes half as long, and the interleaved pairs below check it.
    runner = pyperf.Runner(processes=10, values=5, add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--stage", help="directory holding the quenalric package")
    runner.argparser.add_argument(
        "--only", nargs="+", metavar="NAME", help="operations to run (workloads.py names, 'import')"
    )
    runner.argparser.add_argument(
        "--no-paired", action="store_true", help="skip the interleaved measurement of the ratios"
    )
    runner.argparser.add_argument("--summary", help=argparse.SUPPRESS)
    args = runner.parse_args()
    if args.stage:
        args.stage = str(Path(args.stage).resolve())
        sys.path.insert(0, args.stage)
    runner.metadata["quenalric_native"] = workloads.load_native().__file__
    runner.metadata["quenalric_interpreted"] = str(workloads.REFERENCE_SOURCE)

    selected = set(args.only) if args.only else None
    ops = [op for op in workloads.OPERATIONS if selected is None or op.name in selected]
    namespaces = {
        NATIVE: workloads.namespace(workloads.load_native()),
        INTERPRETED: workloads.namespace(workloads.load_interpreted()),
    }
    namespaces[FLOOR] = namespaces[FLOOR_ERRORS] = namespaces[NATIVE]

    results = {}
    for op in ops:
        for implementation in workloads.implementations_of(op):
            stmt = workloads.statement(op, implementation)
            ns = namespaces[implementation]
            workloads.check_statement(stmt, ns)
            bench = runner.bench_time_func(
                bench_name(op.name, implementation),
                workloads.make_loop(stmt, ns, op.inner),
                pyperf.perf_counter,
                inner_loops=op.inner,
            )
            if bench is not None:
                results[(op.name, implementation)] = bench

    optimised, build = workloads.build_kind()
    rows = [(op.name, op.label, *op.targets(optimised)) for op in ops]
    if selected is None or IMPORT in selected:
        # Calibrating the loops would spend some 50 ms of process start per
        # loop until a value reaches --min-time; a fixed count suffices.
        # The manager reads the loop count for each benchmark it runs.
        calibrated = not args.loops
        if calibrated:
            args.loops = IMPORT_LOOPS
        for name, own_deps_first in ((IMPORT, True), (IMPORT_WITH_DEPS, False)):
            for implementation in workloads.IMPLEMENTATIONS:
                bench = runner.bench_time_func(
                    bench_name(name, implementation),
                    time_import,
                    implementation,
                    args.stage,
                    own_deps_first,
                )
                if bench is not None:
                    results[(name, implementation)] = bench
        if calibrated:
            args.loops = 0
        # No target: the native import maps a shared library, which a cached
        # .pyc does not need, and that cost (4 to 22 % of the source's import
        # in the recorded runs) is the kernel's, not the module's. The row is
        # reported; instructions.py counts the import's own work.
        rows.append((IMPORT, "import, self time (deps first)", None, None))
        rows.append((IMPORT_WITH_DEPS, "import, with its own deps", None, None))

    if args.worker or not results:
        return
    paired = {}
    if args.affinity and hasattr(os, "sched_setaffinity"):
        # pyperf pins its workers only; the interleaved pairs and their import
        # children run from here, so they take the same CPUs.
        os.sched_setaffinity(0, cpu_list(args.affinity))
    if not args.no_paired:
        processes, rounds, imports = (
            (1, 4, 4) if quick else (PAIRED_PROCESSES, PAIRED_ROUNDS, PAIRED_IMPORTS)
        )
        for op in ops:
            paired[op.name] = paired_calls(op.name, args.stage, processes, rounds)
        if selected is None or IMPORT in selected:
            paired[IMPORT] = {INTERPRETED: paired_imports(args.stage, imports)}
    print()
    print(
        f"Python {sys.version.split()[0]}, {build}, {os.cpu_count()} CPUs; "
        f"native: {workloads.load_native().__file__}"
    )
    print()
    lines = table_rows(rows, results, paired)
    print_table(lines)
    if args.summary:
        write_summary(args.summary, lines)
    print()
    notes = [op for op in ops if op.note]
    for op in notes:
        print(f"{op.label}: {op.note}.")
    if selected is None or IMPORT in selected:
        print(
            "import, self time: __future__, zlib, dataclasses and quenalric.errors.codes "
            "imported first in both; 'with its own deps' leaves zlib (native) or "
            "__future__ (interpreted) to the timed import. No target: the extension's "
            "import maps a shared library, which the source's does not."
        )
    if paired:
        print(
            "paired: native / other timed in turn in the same process (pairs of fresh "
            "processes for the import), median [quartiles]; 'met' compares the ratio of "
            "the means, then the paired median, with the target."
        )
    print()
    print_allocations(ops)


if __name__ == "__main__":
    main()
