"""scripts/setup.sh decides what to install by what a fresh machine really has: a cmake or ninja
counts only as a command on PATH that answers with a recent enough version."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "setup.sh"
# What the script itself runs; cmake and ninja are left out on purpose.
TOOLS = ["bash", "dirname", "sed", "grep", "head", "sort", "id", "dpkg-query"]


def stub(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)


@pytest.fixture
def bare_path(tmp_path):
    """A PATH folder with the script's own tools and a python3 that sees no site-packages."""
    folder = tmp_path / "bin"
    folder.mkdir()
    for tool in TOOLS:
        found = shutil.which(tool)
        if found:
            (folder / tool).symlink_to(found)
    # Without site-packages no installed `cmake` module can hide what the repository's cmake/
    # folder does; pip is out of reach too, so nothing can be installed by mistake.
    stub(folder, "python3", f'exec "{sys.executable}" -S "$@"')
    return folder


def dry_run(folder):
    env = {"PATH": str(folder), "HOME": os.environ.get("HOME", "/"), "SETUP_DRY_RUN": "1",
           "PYTHON": str(folder / "python3")}
    run = subprocess.run([str(folder / "bash"), str(SCRIPT)], cwd=ROOT, env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("setup: would pip install ")]
    return lines[0].split()[4:] if lines else []


def test_an_importable_cmake_folder_is_no_cmake(bare_path):
    probe = subprocess.run([str(bare_path / "python3"), "-c", "import cmake; print(list(cmake.__path__))"],
                           cwd=ROOT, env={"PATH": str(bare_path)}, capture_output=True, text=True)
    assert probe.stdout.strip() == repr([str(ROOT / "cmake")]), "the fixture no longer shows the trap"
    wanted = dry_run(bare_path)
    assert "cmake>=3.24" in wanted and "ninja>=1.10" in wanted


@pytest.mark.parametrize("cmake, ninja, installed", [
    ('echo "cmake version 3.28.1"', 'echo "1.11.1"', []),
    ('echo "cmake version 3.24"', 'echo "1.10.0.git.kitware.jobserver-1"', []),
    ('echo "cmake version 3.22.1"', 'echo "1.11.1"', ["cmake>=3.24"]),
    ('echo "cmake version 3.28.1"', 'echo "1.9.0"', ["ninja>=1.10"]),
    # A pyenv shim for a command the selected Python lacks: on PATH, but it does not answer.
    ('echo "pyenv: cmake: command not found" >&2; exit 127', 'echo "1.11.1"', ["cmake>=3.24"]),
    ('echo "cmake version 3.28.1"', "exit 1", ["ninja>=1.10"]),
    ('echo "no version here"', 'echo ""', ["cmake>=3.24", "ninja>=1.10"]),
])
def test_only_a_command_that_answers_a_recent_enough_version_counts(bare_path, cmake, ninja, installed):
    stub(bare_path, "cmake", cmake)
    stub(bare_path, "ninja", ninja)
    wanted = dry_run(bare_path)
    assert [p for p in wanted if p.startswith(("cmake", "ninja"))] == installed
