"""The stub installed beside the extension, types.pyi, is the interface of the
reference source: what editors and type checkers read for the native module
is what they would read in types.py. The interface is derived from the source
(the bodies of functions dropped, the attributes that __init__ stores from
its annotated parameters declared in the class) and compared with the stub."""

from __future__ import annotations

import ast

import pytest

from support.paths import REFERENCE_SOURCE
from support.texts import FAILURE_MESSAGE

STUB = REFERENCE_SOURCE.with_suffix(".pyi")


def _stored_attributes(init: ast.FunctionDef) -> list[ast.AnnAssign]:
    """`name: annotation` for each `self.name = parameter` in `init`, typed by
    the parameter's annotation; any other store on self has no type to give."""
    annotations = {arg.arg: arg.annotation for arg in init.args.args if arg.annotation}
    declared = []
    for statement in ast.walk(init):
        targets = statement.targets if isinstance(statement, ast.Assign) else []
        for target in targets:
            if not (isinstance(target, ast.Attribute) and ast.unparse(target.value) == "self"):
                continue
            value = ast.unparse(statement.value)
            if value not in annotations:
                raise ValueError(
                    f"line {statement.lineno}: self.{target.attr} = {value} has no type"
                )
            declared.append(
                ast.AnnAssign(
                    target=ast.Name(target.attr),
                    annotation=annotations[value],
                    value=None,
                    simple=1,
                )
            )
    return declared


def _interface(body: list[ast.stmt]) -> list[ast.stmt]:
    kept: list[ast.stmt] = []
    attributes: list[ast.stmt] = []
    for statement in body:
        if isinstance(statement, ast.ImportFrom) and statement.module == "__future__":
            continue  # a stub's annotations are never evaluated
        if isinstance(statement, ast.FunctionDef):
            if statement.name == "__init__":
                attributes += _stored_attributes(statement)
            docstring = ast.get_docstring(statement, clean=False)
            statement.body = [ast.Expr(ast.Constant(docstring if docstring else ...))]
        elif isinstance(statement, ast.ClassDef):
            statement.body = _interface(statement.body)
        kept.append(statement)
    # A stub declares the attributes before the methods.
    first = next((i for i, s in enumerate(kept) if isinstance(s, ast.FunctionDef)), len(kept))
    return kept[:first] + attributes + kept[first:]


def interface(source: str) -> str:
    """The stub that `source` implies, as ast.unparse writes it."""
    tree = ast.parse(source)
    tree.body = _interface(tree.body)
    return ast.unparse(ast.fix_missing_locations(tree))


def test_the_stub_is_the_interface_of_the_reference_source():
    stub = ast.unparse(ast.parse(STUB.read_text(encoding="utf-8")))
    assert stub == interface(REFERENCE_SOURCE.read_text(encoding="utf-8"))


SOURCE = REFERENCE_SOURCE.read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "old, new",
    [
        # A field more, a field's type or default changed, a field renamed.
        ("    hint: str | None = None\n", "    hint: str | None = None\n    note: str = ''\n"),
        ("    line: int | None = None", "    line: int | str | None = None"),
        ("    span: int | None = None", "    span: int | None = 0"),
        ("    message: str\n", "    text: str\n"),
        # The decorator's arguments, a base, a docstring.
        ("@dataclass(frozen=True)", "@dataclass(frozen=True, slots=True)"),
        ("class QuenalricFailure(Exception):", "class QuenalricFailure(ValueError):"),
        ('"""A structured error with optional source context."""', '"""A record."""'),
        # A parameter's annotation, the stored attribute's, the return type.
        ("def __init__(self, errors: list[QuenalricError])", "def __init__(self, errors: list)"),
        (
            "        self.errors = errors\n",
            "        self.errors = errors\n        self.found = errors\n",
        ),
        ("-> tuple[object, ...]:", "-> tuple[object, object, object]:"),
        # A method more, a new import.
        (
            "    def __reduce__",
            "    def __str__(self) -> str:\n        return ''\n\n    def __reduce__",
        ),
        ("from dataclasses import dataclass\n", "from dataclasses import dataclass, field\n"),
    ],
)
def test_a_change_of_the_source_is_a_change_of_its_interface(old, new):
    assert SOURCE.count(old) == 1
    assert interface(SOURCE.replace(old, new)) != interface(SOURCE)


def test_a_change_inside_a_body_leaves_the_interface():
    changed = SOURCE.replace(f'super().__init__("{FAILURE_MESSAGE}")', "super().__init__()")
    assert changed != SOURCE
    assert interface(changed) == interface(SOURCE)


def test_an_attribute_of_no_declared_type_is_refused():
    with pytest.raises(ValueError, match=r"self.count = len\(errors\) has no type"):
        interface(SOURCE.replace("self.errors = errors", "self.count = len(errors)"))
