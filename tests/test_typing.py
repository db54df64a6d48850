"""The package type-checks under mypy --strict, with the generated _osc.pyi."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import quillmere
from quillmere import _osc

mypy = pytest.importorskip("mypy", reason="mypy is part of the test extras")


def test_package_passes_mypy_strict(tmp_path):
    package = pathlib.Path(quillmere.__file__).parent
    built = pathlib.Path(_osc.__file__).parent
    assert (built / "_osc.pyi").is_file(), "the build installs the generated _osc.pyi beside the module"
    # An editable install keeps the sources and the built module apart; check
    # one tree holding both, as an installed package has them.
    target = tmp_path / "quillmere"
    shutil.copytree(package, target, ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.pyd"))
    for stub in built.glob("_*.pyi"):
        shutil.copy(stub, target / stub.name)
    assert (target / "py.typed").is_file()
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-p", "quillmere"],
        cwd=tmp_path, env={**os.environ, "MYPYPATH": str(tmp_path)},
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
