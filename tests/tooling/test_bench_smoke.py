"""The benchmark suite runs end to end in its quick mode.

Only that it runs and prints its tables is checked: timings are left to the
benchmarks themselves.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BENCH = ROOT / "bench"
# The staged build that ./dev hands the tests.
STAGE = Path(os.environ.get("QUENALRIC_STAGE", ROOT / "build" / "dev" / "stage"))


# pyperf starts its workers with a chosen environment, without a preloaded
# sanitizer runtime; the benchmarks run against the plain builds.
pytestmark = pytest.mark.skipif(
    os.environ.get("QUENALRIC_SANITIZED") == "1",
    reason="pyperf's workers cannot load a sanitized build without the preloaded runtime",
)


def optimised_build() -> bool:
    sys.path.insert(0, str(BENCH))
    try:
        import workloads
    finally:
        sys.path.remove(str(BENCH))
    return workloads.build_kind()[0]


# The timeouts catch a hang; under an emulator (./dev --arch, which says so
# in QUENALRIC_EMULATED) everything runs some ten times slower.
TIMEOUT_SCALE = 10 if os.environ.get("QUENALRIC_EMULATED") else 1


def run_bench(script: str, *args: str, timeout: float) -> str:
    result = subprocess.run(
        [sys.executable, str(BENCH / script), "--stage", str(STAGE), *args],
        capture_output=True,
        text=True,
        timeout=timeout * TIMEOUT_SCALE,
        cwd=ROOT,
        check=False,
    )
    assert result.returncode == 0, (
        f"{script} failed:\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    )
    return result.stdout


def test_quick_suite_prints_the_tables():
    out = run_bench("run.py", "--quick", "--quiet", timeout=50)
    assert "native / interp." in out
    for label in (
        "QuenalricFailure(l)",
        "QuenalricFailure(errors=l)",
        "raise + catch QuenalricFailure(l)",
        "QuenalricError(8 keywords)",
        "QuenalricFailure(None) caught",
        "import, self time",
    ):
        assert label in out
    assert "Allocated blocks" in out
    assert "types.py" not in out.split("native:", 1)[1].splitlines()[0]


def test_quick_suite_for_several_interpreters_prints_one_table(tmp_path):
    # The same interpreter twice stands for two versions: each run prints its
    # own tables, then the summary has a column group for each; each writes
    # its own results file.
    out = run_bench(
        "run.py",
        "--python",
        sys.executable,
        sys.executable,
        "--quick",
        "--quiet",
        "--only",
        "failure",
        "-o",
        str(tmp_path / "results.json"),
        timeout=50,
    )
    # An optimised build's columns say so ("3.13 opt").
    label = f"{sys.version_info[0]}.{sys.version_info[1]}" + (" opt" if optimised_build() else "")
    runs, summary = out.split("## Every version", 1)
    assert f"## CPython {sys.version.split()[0]}" in runs
    assert "Allocated blocks" in runs
    header = next(line for line in summary.splitlines() if line.startswith("| operation"))
    assert f"{label} native / interp." in header
    assert f"{label} #2 met" in header
    # The ratios against the floor, with the target that holds for this build.
    floor = summary.split("native / floor", 1)[1]
    floor_header = next(line for line in floor.splitlines() if line.startswith("| operation"))
    assert f"{label} #2 met" in floor_header
    target = "<= 1.20" if optimised_build() else ""
    row = next(line for line in floor.splitlines() if line.startswith("| QuenalricFailure(l) "))
    assert (target in row) if target else "<=" not in row
    assert "| QuenalricFailure(l)" in summary
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        f"results-{version}-2.json",
        f"results-{version}.json",
    ]


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
def test_quick_instruction_counts_of_one_operation():
    out = run_bench("instructions.py", "--quick", "--only", "failure", "--calls", "200", timeout=50)
    row = next(line for line in out.splitlines() if line.startswith("| QuenalricFailure(l)"))
    cells = [c.strip() for c in row.strip("|").split("|")]
    assert all(cells[1:4]), row
    assert "What the native entries (the class's vectorcall entry, __init__) call" in out
