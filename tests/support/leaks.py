"""The leak check of one path (check_leaks) and the measures it takes, which
the --leaks plugin (support.leak_plugin) takes over whole tests too.

What the reference counts can show depends on the version. Up to 3.11 every
object's count moves with each reference taken or dropped. 3.12 made some
objects immortal: their count is pinned, so a reference leaked to one (or
one released too many) shows in no count and allocates nothing. Immortal
from 3.12 on: None, True, False, the small ints, the empty tuple, one-character
Latin-1 strings and every string the interpreter itself interned statically
(identifiers such as "__init__", names in compiled code); on 3.12 also every
other interned string, so all of the module's interned constants. 3.13 keeps
strings interned at run time mortal again, but makes the names in every code
object immortal (the module's own code objects included): its counts see the
module's interned constants that no code object names (such as
"QuenalricFailure.__init__"), not the others; 3.14 and 3.15 do as 3.13.
The non-interned constants, the module, its classes and functions, and all
their containers stay mortal and counted on every version; leaked
allocations show in the block counts on every version.
"""

from __future__ import annotations

import gc
import os
import sys

# How many checks check_leaks and block_growth have run in this process: the
# --leaks plugin runs a test that makes its own checks only once.
own_checks = 0


def is_immortal(o) -> bool:
    """True when taking a reference to `o` leaves its count unchanged."""
    before = sys.getrefcount(o)
    held = [o]  # noqa: F841 (the reference whose effect is measured)
    return sys.getrefcount(o) == before


def counted(objects) -> list[object]:
    """The objects whose references this interpreter counts."""
    return [o for o in objects if not is_immortal(o)]


def refcount_total(objects) -> int:
    return sum(sys.getrefcount(o) for o in objects)


def settle() -> None:
    """Drops what the interpreter keeps between runs of a test: garbage, and
    the type attribute cache, whose entries hold the names looked up (new
    classes and names built at run time make it grow for a while)."""
    gc.collect()
    # 3.13's form clears the type cache with the other internal caches; 3.14
    # deprecates the older one with a warning.
    clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear()


def check_leaks(func, *objects, warmup: int = 20, rounds: int = 6, calls: int = 50) -> None:
    """Calls `func` repeatedly and fails when the allocated blocks grow in
    every round by half a block per call or more, or when the total refcount
    of `objects` changes: a leak on that path. Immortal objects among
    `objects` (3.12 on, see above) are left out: their counts cannot move.
    `func` may raise; expected exceptions should be caught inside it.
    With QUENALRIC_LEAK_CHECKS=run (set under memcheck, where the memory
    errors are the point and the loops are slow) `func` only runs a few times."""
    global own_checks
    own_checks += 1
    if os.environ.get("QUENALRIC_LEAK_CHECKS") == "run":
        for _ in range(3):
            func()
        return
    objects = counted(objects)
    for _ in range(warmup):
        func()
    settle()
    block_growth = []
    ref_growth = []
    for _ in range(rounds):
        blocks_before = sys.getallocatedblocks()
        refs_before = refcount_total(objects)
        for _ in range(calls):
            func()
        settle()
        block_growth.append(sys.getallocatedblocks() - blocks_before)
        ref_growth.append(refcount_total(objects) - refs_before)
    # A leaking path leaks on every call; growth below half a block per call
    # is the allocator's and the collector's noise.
    leaking = max(1, calls // 2)
    assert not all(g >= leaking for g in block_growth), (
        f"allocated blocks grew every round: {block_growth}"
    )
    # The first round after a collection can still settle a reference or two
    # (freed free lists, caches refilled); on 3.11 the count of None can also
    # move by one, once, in a later round, with no module code in the loop
    # (plain `Exception("x")` calls show it). A leak shows in every round.
    assert sum(abs(g) for g in ref_growth[1:]) <= 1, f"refcounts changed: {ref_growth}"


def block_growth(func, rounds: int, calls: int, warmup: int = 5) -> list[float]:
    """The allocated blocks that `calls` calls of `func` add, per call, in
    each of `rounds` rounds, measured as check_leaks measures them, for a
    test that judges them itself (against a baseline, say)."""
    global own_checks
    own_checks += 1
    for _ in range(warmup):
        func()
    settle()
    growth = []
    for _ in range(rounds):
        before = sys.getallocatedblocks()
        for _ in range(calls):
            func()
        settle()
        growth.append((sys.getallocatedblocks() - before) / calls)
    return growth
