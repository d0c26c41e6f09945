"""Instruction and allocation counts under valgrind's callgrind.

For every operation of workloads.py and every implementation, two runs of a
small child process are made under callgrind: one that makes WARMUP calls and
then N more, and a baseline that makes the WARMUP calls only. The difference
of the two, divided by N, is the cost of one call: instructions (Ir), calls
into the interpreter's allocators, and objects created (calls of
_Py_NewReference, which also counts objects taken from free lists). The
import is measured the same way: a child that imports the module's
dependencies and then the module, against one that imports the dependencies
only.

    python bench/instructions.py [--quick] [--stage DIR] [--only NAME ...]
                                 [--jobs N] [--keep DIR] [--json FILE]
    python bench/instructions.py --python PY [PY ...] [--stage DIR] [the same options]

--keep DIR leaves the callgrind files there (for callgrind_annotate; with
--dump-instr the files also carry per-instruction costs). --python runs the
counts under each of several interpreters and prints them side by side
(versions.py).
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import versions

import workloads
from workloads import FLOOR, FLOOR_ERRORS, INTERPRETED, NATIVE

# Allocator entry points of the interpreter: object memory (pymalloc, which
# also serves PyMem_Malloc in release builds) and raw memory.
ALLOCATORS = ("_PyObject_Malloc", "_PyObject_Calloc", "_PyMem_RawMalloc", "_PyMem_RawCalloc")
NEW_OBJECT = "_Py_NewReference"
# Further callees whose counts say what a path builds.
DETAIL = (
    "_PyObject_MakeTpCall",
    "_PyStack_UnpackDict",
    "PyTuple_New",
    "_PyTuple_FromArray",
    "new_dict",
    "PyErr_Format",
    "_PyObject_GetMethod",
)


# --- child side ---------------------------------------------------------------


def child_call(implementation: str, op_name: str, calls: int, warmup: int) -> None:
    op = workloads.OPERATIONS_BY_NAME[op_name]
    module = workloads.load(implementation) if implementation in workloads.IMPLEMENTATIONS else None
    ns = workloads.namespace(module)
    stmt = workloads.statement(op, implementation)
    workloads.check_statement(stmt, ns)
    run = workloads.make_loop(stmt, ns, inner=1)
    timer = int  # any cheap callable: the elapsed value is not used
    run(warmup, timer)
    if calls:
        run(calls, timer)


def child_import(preload: list[str], do_import: bool) -> None:
    for name in preload:
        __import__(name)
    if do_import:
        import quenalric.errors.types  # noqa: F401


# --- parent side --------------------------------------------------------------

# The native entries of a call of QuenalricFailure (the class's vectorcall
# entry and __init__), whose direct callees are listed: every call they make
# besides their own code.
NATIVE_ENTRIES = ("FailureVectorcall(", "FailureInit(")


def parse_callgrind(path: Path) -> dict[str, float]:
    """Total Ir, the number of calls into each callee of interest, and the
    direct callees of the native entries (keys "entry->NAME")."""
    wanted = set(ALLOCATORS) | {NEW_OBJECT} | set(DETAIL)
    counts = collections.Counter()
    total = None
    caller = callee = None
    with open(path) as f:
        for line in f:
            if line.startswith("fn="):
                caller = line[3:].strip()
            elif line.startswith("cfn="):
                callee = line[4:].strip()
            elif line.startswith("calls=") and callee is not None:
                n = int(line[6:].split()[0])
                if callee in wanted:
                    counts[callee] += n
                if caller is not None and any(e in caller for e in NATIVE_ENTRIES):
                    counts["entry->" + short_name(callee)] += n
                callee = None
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    if total is None:
        raise RuntimeError(f"no totals in {path}")
    counts["Ir"] = total
    return dict(counts)


def short_name(symbol: str) -> str:
    """'ostrel::CallObject(_object*, ...)' -> 'ostrel::CallObject'."""
    name = symbol.split("(", 1)[0] if not symbol.startswith("(") else symbol
    return name.replace("(anonymous namespace)::", "")


def callgrind(args: list[str], out: Path, env: dict, dump_instr: bool) -> dict[str, float]:
    command = []
    if shutil.which("setarch"):
        command += ["setarch", os.uname().machine, "-R"]  # no address randomisation
    command += [
        "valgrind",
        "--tool=callgrind",
        f"--callgrind-out-file={out}",
        "--compress-strings=no",
        "--compress-pos=no",
    ]
    if dump_instr:
        command += ["--dump-instr=yes"]
    command += [sys.executable, "-X", "faulthandler", *args]
    result = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{result.stderr[-4000:]}")
    return parse_callgrind(out)


def child_env(stage: str | None, seed: int) -> dict:
    env = dict(os.environ)
    # A fixed hash seed makes each run repeatable. The type attribute cache
    # is indexed by name hashes, so a seed can make two lookups of one call
    # evict each other every time; several seeds are averaged for that.
    env["PYTHONHASHSEED"] = str(seed)
    env.pop("PYTHONSTARTUP", None)
    if stage:
        env["PYTHONPATH"] = stage
    else:
        env.pop("PYTHONPATH", None)
    return env


def interpreted_tree(where: Path) -> Path:
    """A copy of src/quenalric without the native module, its bytecode cache
    written, for the import of the source as quenalric.errors.types."""
    root = where / "interpreted"
    shutil.copytree(
        workloads.ROOT / "src" / "quenalric",
        root / "quenalric",
        ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.pyd"),
    )
    subprocess.run([sys.executable, "-m", "compileall", "-q", str(root)], check=True)
    return root


def per_call(measured: dict, baseline: dict, calls: int) -> dict[str, float]:
    keys = set(measured) | set(baseline)
    return {k: (measured.get(k, 0) - baseline.get(k, 0)) / calls for k in keys}


def average(samples: list[dict]) -> dict[str, float]:
    """The mean of each figure over the hash seeds, with the Ir range."""
    keys = set().union(*samples)
    mean = {k: sum(s.get(k, 0) for s in samples) / len(samples) for k in keys}
    irs = [s["Ir"] for s in samples]
    mean["Ir_min"], mean["Ir_max"] = min(irs), max(irs)
    return mean


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--child", nargs=4, metavar=("IMPL", "OP", "CALLS", "WARMUP"), help=argparse.SUPPRESS
    )
    parser.add_argument("--child-import", nargs="+", metavar="ARG", help=argparse.SUPPRESS)
    parser.add_argument(
        "--quick", action="store_true", help="fewer calls and one hash seed, for CI"
    )
    parser.add_argument("--calls", type=int, default=None, help="measured calls (default 5000)")
    parser.add_argument(
        "--warmup",
        type=int,
        default=None,
        help="calls before measuring (default 2000; the interpreter turns "
        "on its attribute caches for a function after 1024 calls)",
    )
    parser.add_argument(
        "--seeds",
        type=int,
        nargs="+",
        default=None,
        help="hash seeds to average over (default 1 2 3)",
    )
    parser.add_argument("--stage", help="directory holding the quenalric package to measure")
    parser.add_argument(
        "--only",
        nargs="+",
        metavar="NAME",
        help="operations to measure (names of workloads.py, or 'import')",
    )
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--keep", metavar="DIR", help="keep the callgrind files in DIR")
    parser.add_argument(
        "--dump-instr",
        action="store_true",
        help="record per-instruction costs (with --keep, for profiling)",
    )
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    parser.add_argument("--summary", help=argparse.SUPPRESS)
    parser.add_argument(
        "--python",
        nargs="+",
        metavar="PY",
        help="count under each of these interpreters (paths, commands or X.Y versions) "
        "and print them side by side; '{version}' in --stage stands for X.Y",
    )
    args = parser.parse_args()
    if args.python:
        versions.main_instructions(Path(__file__).resolve(), sys.argv[1:])
        return 0

    if args.stage:
        args.stage = str(Path(args.stage).resolve())
        sys.path.insert(0, args.stage)
    if args.child:
        implementation, op_name, calls, warmup = args.child
        child_call(implementation, op_name, int(calls), int(warmup))
        os._exit(0)  # no interpreter teardown: it is not part of what is measured
    if args.child_import:
        mode, *preload = args.child_import
        child_import(preload, mode == "import")
        os._exit(0)

    if shutil.which("valgrind") is None:
        print("valgrind is not installed", file=sys.stderr)
        return 2
    calls = args.calls or (1000 if args.quick else 5000)
    warmup = args.warmup if args.warmup is not None else (1100 if args.quick else 2000)
    seeds = args.seeds or ([1] if args.quick else [1, 2, 3])
    names = args.only or [op.name for op in workloads.OPERATIONS] + ["import"]
    for name in names:
        if name != "import" and name not in workloads.OPERATIONS_BY_NAME:
            parser.error(f"unknown operation {name!r}")
    script = str(Path(__file__).resolve())
    stage_args = ["--stage", args.stage] if args.stage else []

    with tempfile.TemporaryDirectory(prefix="quenalric-callgrind-") as scratch:
        out_dir = Path(args.keep) if args.keep else Path(scratch)
        out_dir.mkdir(parents=True, exist_ok=True)
        tree = interpreted_tree(Path(scratch)) if "import" in names else None
        jobs = {}  # (name, implementation, which, seed) -> (argument list, environment)
        for seed in seeds:
            env = child_env(args.stage, seed)
            for name in names:
                if name == "import":
                    preload = list(workloads.IMPORT_DEPENDENCIES)
                    for implementation, e in (
                        (NATIVE, env),
                        (INTERPRETED, dict(env, PYTHONPATH=str(tree))),
                    ):
                        for which, mode in (("measured", "import"), ("baseline", "deps")):
                            jobs[(name, implementation, which, seed)] = (
                                [script, "--child-import", mode, *preload],
                                e,
                            )
                    continue
                op = workloads.OPERATIONS_BY_NAME[name]
                for implementation in workloads.implementations_of(op):
                    for which, n in (("measured", calls), ("baseline", 0)):
                        jobs[(name, implementation, which, seed)] = (
                            [
                                script,
                                *stage_args,
                                "--child",
                                implementation,
                                name,
                                str(n),
                                str(warmup),
                            ],
                            env,
                        )

        def out_file(key):
            name, implementation, which, seed = key
            tag = "".join(c if c.isalnum() else "_" for c in implementation).strip("_")
            return out_dir / f"callgrind.{name}.{tag}.{which}.seed{seed}"

        results = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {
                pool.submit(callgrind, argv, out_file(key), e, args.dump_instr): key
                for key, (argv, e) in jobs.items()
            }
            for future in concurrent.futures.as_completed(futures):
                results[futures[future]] = future.result()

    samples = collections.defaultdict(list)
    for (name, implementation, which, seed), measured in results.items():
        if which == "measured":
            baseline = results[(name, implementation, "baseline", seed)]
            n = 1 if name == "import" else calls
            samples[(name, implementation)].append(per_call(measured, baseline, n))
    figures = {}
    for (name, implementation), runs in samples.items():
        figures.setdefault(name, {})[implementation] = average(runs)
    print_tables(figures, names, calls, warmup, seeds)
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=2, sort_keys=True))
    if args.summary:
        optimised, build = workloads.build_kind()
        summary = {
            "python": sys.version.split()[0],
            "optimised": optimised,
            "build": build,
            "figures": figures,
        }
        Path(args.summary).write_text(json.dumps(summary))
    return 0


def label(name: str) -> str:
    if name == "import":
        return "import, self (deps imported first)"
    return workloads.OPERATIONS_BY_NAME[name].label


def print_tables(figures, names, calls, warmup, seeds) -> None:
    print(
        f"callgrind, instructions (Ir) per call: {calls} calls after {warmup} warm-up calls, "
        f"minus a run of the warm-up calls only; mean over hash seeds {seeds} "
        "(range in brackets). Import: per import, the dependencies imported first in both runs."
    )
    print()
    lines = []
    for name in names:
        f = figures.get(name, {})
        nat, itp = f.get(NATIVE), f.get(INTERPRETED)
        floor, floor_errors = f.get(FLOOR), f.get(FLOOR_ERRORS)
        lines.append(
            (
                label(name),
                ir(nat),
                ir(itp),
                ratio(nat, itp),
                ir(floor),
                ir(floor_errors),
                ratio(nat, floor_errors),
            )
        )
    workloads.print_markdown(
        (
            "operation",
            "native",
            "interpreted",
            "native / interp.",
            FLOOR,
            FLOOR_ERRORS,
            "native / floor+err",
        ),
        lines,
    )
    print()
    print(
        "Allocations per call: calls into the allocators (objects created, counting those "
        "taken from free lists)"
    )
    print()
    columns = (NATIVE, INTERPRETED, FLOOR, FLOOR_ERRORS)
    lines = []
    for name in names:
        cells = [label(name)]
        for column in columns:
            c = figures.get(name, {}).get(column)
            if c is None:
                cells.append("")
                continue
            allocs = sum(c.get(a, 0) for a in ALLOCATORS)
            cells.append(f"{allocs:.2f} ({c.get(NEW_OBJECT, 0):.2f})")
        lines.append(cells)
    workloads.print_markdown(("operation", *columns), lines)
    print()
    print("Calls per call, native / interpreted: " + ", ".join(DETAIL))
    print()
    for name in names:
        f = figures.get(name, {})
        parts = []
        for callee in DETAIL:
            a = f.get(NATIVE, {}).get(callee, 0)
            b = f.get(INTERPRETED, {}).get(callee, 0)
            if a or b:
                parts.append(f"{callee} {a:.2f}/{b:.2f}")
        print(f"- {label(name)}: " + ("; ".join(parts) or "-"))
    entry = {}
    for name in names:
        nat = figures.get(name, {}).get(NATIVE, {})
        calls_made = {k[7:]: v for k, v in nat.items() if k.startswith("entry->") and v >= 0.005}
        if calls_made:
            entry[name] = calls_made
    if entry:
        print()
        print(
            "What the native entries (the class's vectorcall entry, __init__) call, "
            "per call (their direct callees):"
        )
        print()
        for name, calls_made in entry.items():
            print(
                f"- {label(name)}: "
                + "; ".join(f"{callee} {count:.2f}" for callee, count in sorted(calls_made.items()))
            )


def ir(c) -> str:
    if c is None:
        return ""
    spread = c["Ir_max"] - c["Ir_min"]
    text = f"{c['Ir']:,.0f}"
    return text + (f" [{c['Ir_min']:,.0f}..{c['Ir_max']:,.0f}]" if spread >= 0.5 else "")


def ratio(a, b) -> str:
    if a is None or b is None or not b["Ir"]:
        return ""
    return f"{a['Ir'] / b['Ir']:.3f}"


if __name__ == "__main__":
    sys.exit(main())
