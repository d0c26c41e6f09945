"""The pieces of a QuenalricFailure call, timed one by one.

    python bench/pieces.py [--stage DIR] [--repeat N] [--number N]

Each statement runs with timeit, best of --repeat runs (7) of --number calls
(chosen so that a run takes some 0.2 s); the table gives ns per statement.
Pin it to one core (taskset -c N) and run it more than once: the best of 7
is steady on a quiet core only. The statements set the cost of the class
call apart from what any exception with an attribute costs: the floor
(Exception(msg) with .errors set) and the same for a plain subclass of
Exception, whose instances are heap-type objects like QuenalricFailure's.
"""

from __future__ import annotations

import argparse
import sys
import timeit
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import workloads  # noqa: E402

STATEMENTS = (
    ("QuenalricFailure(l)", "F(l)"),
    ("QuenalricFailure(errors=l)", "F(errors=l)"),
    ("QuenalricFailure.__new__(QuenalricFailure, l)", "F.__new__(F, l)"),
    ("type.__call__(QuenalricFailure, l)", "type_call(F, l)"),
    ("interpreted QuenalricFailure(l)", "PF(l)"),
    (
        "e = Exception('Quenalric error'); e.errors = l (the floor)",
        "e = Exception(m); e.errors = l",
    ),
    ("Exception('Quenalric error')", "Exception(m)"),
    ("e = Sub('Quenalric error'); e.errors = l", "e = Sub(m); e.errors = l"),
    ("Sub('Quenalric error')", "Sub(m)"),
    ("raise + catch QuenalricFailure(l)", "try:\n    raise F(l)\nexcept F:\n    pass"),
    ("raise + catch, interpreted", "try:\n    raise PF(l)\nexcept PF:\n    pass"),
    (
        "raise + catch, the floor",
        "try:\n    e = Exception(m)\n    e.errors = l\n    raise e\nexcept Exception:\n    pass",
    ),
)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stage", help="directory holding the quenalric package")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=0, help="calls per run (0: about 0.2 s)")
    args = parser.parse_args()
    if args.stage:
        sys.path.insert(0, str(Path(args.stage).resolve()))
    ns = workloads.namespace(workloads.load_native())

    class Sub(Exception):
        pass

    ns.update(
        PF=workloads.load_interpreted().QuenalricFailure,
        Sub=Sub,
        m="Quenalric error",
        type_call=type.__call__,
    )
    build = workloads.build_kind()[1]
    print(f"Python {sys.version.split()[0]}, {build}; native: {workloads.load_native().__file__}")
    print()
    lines = []
    for label, stmt in STATEMENTS:
        timer = timeit.Timer(stmt, globals=ns)
        number = args.number or max(1, timer.autorange()[0] * 2)
        best = min(timer.repeat(args.repeat, number)) / number
        lines.append([label, f"{best * 1e9:.1f}"])
    workloads.print_markdown(["statement", f"ns, best of {args.repeat}"], lines)


if __name__ == "__main__":
    main()
