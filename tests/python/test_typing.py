import pathlib
import shutil
import subprocess
import sys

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


def test_stub_names_match_module():
    import velmora._velmora as native

    stub = (pathlib.Path(native.__file__).parent / "_velmora.pyi").read_text()
    for name in native.__all__:
        if name != "__version__":
            assert f"{name}" in stub
