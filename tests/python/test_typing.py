from __future__ import annotations

import ast
import pathlib
import shutil
import subprocess
import sys
import types

import pytest


def test_stub_passes_mypy_strict():
    if shutil.which("mypy") is None and subprocess.run([sys.executable, "-m", "mypy", "--version"]).returncode:
        pytest.skip("mypy is not installed")
    example = pathlib.Path(__file__).parent / "typing" / "typed_usage.py"
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(example)],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def native_module() -> types.ModuleType:
    import velmora._velmora as native

    return native


def stub_tree() -> ast.Module:
    path = pathlib.Path(native_module().__file__).parent / "_velmora.pyi"
    return ast.parse(path.read_text(), filename=str(path))


def decorator_names(node: ast.ClassDef | ast.FunctionDef) -> set[str]:
    return {d.id if isinstance(d, ast.Name) else ast.unparse(d) for d in node.decorator_list}


def stub_declarations(body: list[ast.stmt]) -> dict[str, ast.stmt]:
    """The names a stub body declares (classes, functions, annotated or assigned names)."""
    declared: dict[str, ast.stmt] = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared[node.target.id] = node
        elif isinstance(node, ast.Assign):
            declared.update({target.id: node for target in node.targets if isinstance(target, ast.Name)})
    return declared


def stub_kind(node: ast.stmt) -> str:
    if isinstance(node, ast.ClassDef):
        return "class"
    if isinstance(node, ast.FunctionDef):
        return "property" if "property" in decorator_names(node) else "function"
    return "value"


def runtime_kind(value: object) -> str:
    if isinstance(value, type):
        return "class"
    if isinstance(value, (types.GetSetDescriptorType, types.MemberDescriptorType, property)):
        return "property"
    if callable(value):
        return "function"
    return "value"


def test_stub_declares_exactly_the_module_names():
    native = native_module()
    declared = stub_declarations(stub_tree().body)
    declared.pop("__all__")  # the module's own list of names, not one of them
    assert sorted(declared) == sorted(native.__all__)
    kinds = {name: stub_kind(node) for name, node in declared.items()}
    assert kinds == {name: runtime_kind(getattr(native, name)) for name in native.__all__}


def test_package_exports_the_module_names():
    import velmora

    assert sorted(velmora.__all__) == sorted(native_module().__all__)
    for name in velmora.__all__:
        assert getattr(velmora, name) is getattr(native_module(), name)


def is_subclassable(cls: type) -> bool:
    return bool(cls.__flags__ & (1 << 10))  # Py_TPFLAGS_BASETYPE


def test_stub_classes_match_their_types():
    native = native_module()
    classes = [node for node in stub_tree().body if isinstance(node, ast.ClassDef)]
    assert classes
    for node in classes:
        cls = getattr(native, node.name)
        members = {name: stub_kind(member) for name, member in stub_declarations(node.body).items()}
        public = {name: kind for name, kind in members.items() if not name.startswith("_")}
        assert public == {
            name: runtime_kind(value) for name, value in vars(cls).items() if not name.startswith("_")
        }, node.name
        stub_bases = [ast.unparse(base) for base in node.bases] or ["object"]
        assert stub_bases == [base.__name__ for base in cls.__bases__], node.name
        assert ("final" in decorator_names(node)) == (not is_subclassable(cls)), node.name
