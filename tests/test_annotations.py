"""Annotations: what every way of reading them gives for the two classes and
their methods, against the plain module on the running version (from 3.14 on
with deferred annotations: __annotate__ and annotationlib).

Reading the annotations of a class stores into its dict (__annotations__ up
to 3.13, __annotate_func__ and __annotations_cache__ from 3.14 on), so the
reads run in a child process, where they leave the other tests' classes
alone and where the dicts after the reads can be compared too."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from support.children import run_snippet
from support.texts import RECORD_ANNOTATIONS

TESTS_DIR = Path(__file__).resolve().parent
DEFERRED = sys.version_info >= (3, 14)


# Every reading of the annotations, for both modules, in the same order.
READ_ANNOTATIONS = f"""
import dataclasses, functools, inspect, json, sys, typing
sys.path.insert(0, {str(TESTS_DIR)!r})
from support.reference import load_reference
import quenalric.errors.types as native
try:
    import annotationlib
except ImportError:  # before 3.14
    annotationlib = None

def outcome(read):
    try:
        return repr(read())
    except Exception as exc:
        return f"{{type(exc).__name__}}: {{exc}}"

def describe(module):
    QE, QF = module.QuenalricError, module.QuenalricFailure
    rows = {{}}
    for name, target in [
        ("QuenalricError", QE),
        ("QuenalricFailure", QF),
        ("QuenalricError.__init__", QE.__init__),
        ("QuenalricFailure.__init__", QF.__init__),
        ("QuenalricFailure.__reduce__", QF.__reduce__),
    ]:
        row = {{
            "__annotations__": outcome(lambda: target.__annotations__),
            "inspect": outcome(lambda: inspect.get_annotations(target)),
            "inspect, evaluated": outcome(lambda: inspect.get_annotations(target, eval_str=True)),
            "type hints": outcome(lambda: typing.get_type_hints(target)),
            "has __annotate__": hasattr(target, "__annotate__"),
            # functools.wraps copies __annotate__ from 3.14 on.
            "wrapped": outcome(lambda: functools.wraps(target)(lambda: None).__annotations__),
        }}
        annotate = getattr(target, "__annotate__", None)
        if callable(annotate):
            row["__annotate__(VALUE)"] = outcome(lambda: annotate(1))
        if annotationlib is not None:
            for format in annotationlib.Format:
                row[format.name] = outcome(
                    lambda: annotationlib.get_annotations(target, format=format))
        if isinstance(target, type):
            row["__annotate__"] = outcome(lambda: target.__annotate__)
        rows[name] = row
    rows["fields"] = [[f.name, repr(f.type)] for f in dataclasses.fields(QE)]
    # What the reads left in the class dicts.
    rows["keys"] = [[k for k in vars(cls) if k != "__slotnames__"] for cls in (QE, QF)]
    return rows

plain = load_reference()
print(json.dumps([describe(native), describe(plain)]))
"""


@pytest.fixture(scope="module")
def described():
    """The readings of the native module, then of the plain one."""
    return run_snippet(READ_ANNOTATIONS)


TARGETS = [
    "QuenalricError",
    "QuenalricFailure",
    "QuenalricError.__init__",
    "QuenalricFailure.__init__",
    "QuenalricFailure.__reduce__",
]


@pytest.mark.parametrize("target", TARGETS)
def test_every_reading_gives_what_the_plain_module_gives(described, target):
    native, plain = (rows[target] for rows in described)
    assert native == plain
    assert native["has __annotate__"] == DEFERRED


def test_the_annotations_are_the_strings_of_the_source(described):
    native, _ = described
    assert native["QuenalricError"]["__annotations__"] == repr(RECORD_ANNOTATIONS)
    assert native["QuenalricFailure"]["__annotations__"] == "{}"
    assert native["QuenalricFailure.__init__"]["__annotations__"] == repr(
        {"errors": "list[QuenalricError]", "return": "None"}
    )
    assert native["QuenalricFailure.__reduce__"]["__annotations__"] == repr(
        {"return": "tuple[object, ...]"}
    )
    # Evaluated, they name the module's own classes.
    assert native["QuenalricFailure.__init__"]["type hints"] == (
        "{'errors': list[quenalric.errors.types.QuenalricError], 'return': <class 'NoneType'>}"
    )
    assert native["fields"] == [[name, repr(value)] for name, value in RECORD_ANNOTATIONS.items()]
    if DEFERRED:
        # The source postpones its annotations: no class has an __annotate__
        # function, and annotationlib gives the strings in every format.
        assert native["QuenalricError"]["__annotate__"] == "None"
        assert native["QuenalricError"]["STRING"] == repr(RECORD_ANNOTATIONS)
        assert native["QuenalricError"]["FORWARDREF"] == repr(RECORD_ANNOTATIONS)


def test_reading_annotations_leaves_the_class_dicts_as_the_plain_ones(described):
    native, plain = described
    assert native["fields"] == plain["fields"]
    assert native["keys"][1] == plain["keys"][1]
    # The record's dict differs only where the native statement stores its
    # docstring (see test_class_dict_follows_the_class_statement).
    assert sorted(native["keys"][0]) == sorted(plain["keys"][0])
    cached = {"__annotate_func__", "__annotations_cache__"} if DEFERRED else {"__annotations__"}
    assert cached <= set(native["keys"][1])
