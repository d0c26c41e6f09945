"""Runs run.py or instructions.py once per interpreter and prints one table.

    python bench/run.py --python PY [PY ...] [--stage DIR] [options]
    python bench/instructions.py --python PY [PY ...] [--stage DIR] [options]

Each PY is an interpreter (a path, or a command on the PATH such as
python3.12) or a label of ./dev (3.12, 3.11-debian), found the way ./dev
finds it (tools/devtool/interpreters.py). Each one needs pyperf (run.py)
and the package: installed in it, or staged in DIR, where "{version}"
stands for the interpreter's X.Y (--stage 'build/rel-{version}/stage').
The versions run one after the other, each with the other options given,
and each prints its own tables under a heading; then a summary prints the
ratios native / interpreted of every version side by side, a column group
per version. Options that name an output file or directory (-o, --append,
--json, --keep) get the version added to the name (and a number for a
second interpreter of one version).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import workloads

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from devtool import interpreters
from devtool.common import DevError

# Options whose value is a file or directory to write, per script.
OUTPUT_OPTIONS = {
    "run.py": ("-o", "--output", "--append"),
    "instructions.py": ("--json", "--keep"),
}


def split_pythons(argv: list[str]) -> tuple[list[str], list[str]]:
    """The values of --python, and the arguments without them."""
    pythons: list[str] = []
    rest: list[str] = []
    i = 0
    while i < len(argv):
        if argv[i] == "--python":
            i += 1
            while i < len(argv) and not argv[i].startswith("-"):
                pythons.append(argv[i])
                i += 1
            continue
        rest.append(argv[i])
        i += 1
    return pythons, rest


def resolve(spec: str) -> tuple[str, str, str]:
    """The interpreter that `spec` names, found as ./dev finds it: (path, X.Y,
    full version)."""
    try:
        found = interpreters.resolve(spec)
    except DevError as error:
        raise SystemExit(str(error)) from None
    # The path as given: a wrapper (./dev's for the Debian root) stays a wrapper.
    path = spec if os.sep in spec else found.executable
    return path, found.version, found.full


def with_version(path: str, version: str) -> str:
    """results.json -> results-3.12.json; a directory gets the suffix too."""
    p = Path(path)
    return str(p.with_name(f"{p.stem}-{version}{p.suffix}"))


def per_version_args(rest: list[str], script: str, suffix: str) -> list[str]:
    """The arguments for one version: {version} filled in with its X.Y, output
    names suffixed with `suffix` (X.Y, or X.Y-2 for a second interpreter of
    that version)."""
    version = suffix.split("-")[0]
    args = [a.replace("{version}", version) for a in rest]
    outputs = OUTPUT_OPTIONS[script]
    for i, arg in enumerate(args):
        if arg in outputs and i + 1 < len(args):
            args[i + 1] = with_version(args[i + 1], suffix)
        else:
            for option in outputs:
                if option.startswith("--") and arg.startswith(option + "="):
                    args[i] = option + "=" + with_version(arg.split("=", 1)[1], suffix)
    return args


def run_versions(script: Path, argv: list[str], summary_option: str) -> list[tuple[str, dict]]:
    """Runs `script` under every interpreter of --python, each writing its
    figures to a file given with `summary_option`. Returns (version, figures)
    pairs in the order given."""
    pythons, rest = split_pythons(argv)
    if not pythons:
        raise SystemExit("--python needs at least one interpreter")
    results = []
    suffixes: list[str] = []
    with tempfile.TemporaryDirectory(prefix="quenalric-versions-") as scratch:
        for spec in pythons:
            python, version, full = resolve(spec)
            summary = Path(scratch) / f"summary-{version}-{len(results)}.json"
            # Two interpreters of one X.Y (a pyenv build and a distribution's)
            # write to files of their own: 3.11, then 3.11-2.
            suffix = first_free(version, suffixes, "{}-{}")
            suffixes.append(suffix)
            command = [
                python,
                str(script),
                *per_version_args(rest, script.name, suffix),
                summary_option,
                str(summary),
            ]
            print(f"\n## CPython {full} ({python})\n", flush=True)
            status = subprocess.run(command, check=False).returncode
            if status != 0:
                raise SystemExit(f"{script.name} failed under {python} (exit status {status})")
            results.append((version, json.loads(summary.read_text())))
    return results


def first_free(name: str, taken: list[str], numbered: str) -> str:
    """`name`, or the first of `numbered` filled with it and 2, 3, ... that
    is not in `taken`."""
    candidate, n = name, 2
    while candidate in taken:
        candidate, n = numbered.format(name, n), n + 1
    return candidate


def column_labels(results: list[tuple[str, dict]]) -> list[str]:
    """Version labels for the column groups ("3.13", or "3.13 opt" for an
    optimised build), repeated labels numbered."""
    labels = []
    for version, summary in results:
        base = f"{version} opt" if summary.get("optimised") else version
        labels.append(first_free(base, labels, "{} #{}"))
    return labels


def python_list(labels: list[str], results: list[tuple[str, dict]]) -> str:
    """'3.10: CPython 3.10.13 (plain ...), 3.12 opt: CPython 3.12.3 (optimised ...)'"""
    return ", ".join(
        f"{label}: CPython {summary['python']}"
        + (f" ({summary['build']})" if summary.get("build") else "")
        for label, (_, summary) in zip(labels, results, strict=True)
    )


def summary_table(
    results: list[tuple[str, dict]], labels: list[str], columns: dict[str, str]
) -> tuple[list[str], list[list[str]]]:
    """Headers and cells of one table: the operations of every run, and for
    each version the cells of run.py's table named by `columns` (header
    suffix: cell name). Operations without a figure in any of them are left out."""
    order: list[str] = []
    rows: dict[str, dict] = {}
    for _, figures in results:
        for line in figures["rows"]:
            if line["name"] not in rows:
                order.append(line["name"])
                rows[line["name"]] = line
    headers = ["operation"]
    for label in labels:
        headers += [f"{label} {suffix}" for suffix in columns]
    lines = []
    for name in order:
        cells = [rows[name]["operation"]]
        for _, figures in results:
            line = next((r for r in figures["rows"] if r["name"] == name), {})
            cells += [line.get(cell, "") for cell in columns.values()]
        if any(cells[1:]):
            lines.append(cells)
    return headers, lines


def print_time_summary(results: list[tuple[str, dict]]) -> None:
    """The ratios of run.py's tables, a column group per version: against
    the interpreted module, then against the floor. The targets are each
    version's own (an optimised build has stricter ones)."""
    labels = column_labels(results)
    headers, lines = summary_table(
        results,
        labels,
        {
            "native / interp.": "native / interp.",
            "paired": "paired native / interp.",
            "target": "target",
            "met": "met",
        },
    )
    print()
    print("## Every version: native / interpreted, the same interpreter for both")
    print()
    print(python_list(labels, results) + f"; {os.cpu_count()} CPUs")
    print()
    workloads.print_markdown(headers, lines)
    print()
    print(
        "native / interp.: ratio of the means, with the spread; paired: median [quartiles] "
        "of the interleaved pairs; met: the ratio of the means, then the paired median, "
        "against the target."
    )
    headers, lines = summary_table(
        results,
        labels,
        {
            "native / floor+err": "native / floor+err",
            "paired": "paired native / floor+err",
            "target": "target / floor+err",
            "met": "met / floor+err",
        },
    )
    if lines:
        print()
        print("## Every version: native / floor (Exception(msg) with .errors set)")
        print()
        workloads.print_markdown(headers, lines)


def print_instruction_summary(results: list[tuple[str, dict]]) -> None:
    """The instruction counts of instructions.py, a column group per version."""
    labels = column_labels(results)
    names: list[str] = []
    for _, summary in results:
        for name in summary["figures"]:
            if name not in names:
                names.append(name)
    known = [op.name for op in workloads.OPERATIONS] + ["import"]
    names.sort(key=lambda n: known.index(n) if n in known else len(known))
    headers = ["operation"]
    for label in labels:
        headers += [f"{label} native", f"{label} interp.", f"{label} ratio", f"{label} met"]
    lines = []
    for name in names:
        op = workloads.OPERATIONS_BY_NAME.get(name)
        label = op.label if op is not None else "import, self (deps imported first)"
        cells = [label]
        for _, summary in results:
            # The import has no target (bench/README.md says why).
            target = op.targets(bool(summary.get("optimised")))[0] if op is not None else None
            f = summary["figures"].get(name, {})
            nat, itp = f.get(workloads.NATIVE), f.get(workloads.INTERPRETED)
            if nat is None or itp is None or not itp["Ir"]:
                cells += ["", "", "", ""]
                continue
            r = nat["Ir"] / itp["Ir"]
            met = "" if target is None else ("yes" if r <= target else "NO")
            shown = "" if target is None else f"<= {target:.2f}: {met}"
            cells += [f"{nat['Ir']:,.0f}", f"{itp['Ir']:,.0f}", f"{r:.3f}", shown]
        lines.append(cells)
    print()
    print("## Every version: instructions (Ir) per call, native / interpreted")
    print()
    print(python_list(labels, results))
    print()
    workloads.print_markdown(headers, lines)


def main_run(script: Path, argv: list[str]) -> None:
    print_time_summary(run_versions(script, argv, "--summary"))


def main_instructions(script: Path, argv: list[str]) -> None:
    print_instruction_summary(run_versions(script, argv, "--summary"))


if __name__ == "__main__":
    sys.exit("run bench/run.py or bench/instructions.py with --python")
