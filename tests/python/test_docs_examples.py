"""The user's guide cannot drift from the code: every example under docs/examples runs here
and must print exactly its .out file, and every code or output excerpt shown in the guide
(and the README) must be a literal part of one of those examples."""
import difflib
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "docs" / "examples"
PAGES = sorted((ROOT / "docs" / "guide").glob("*.md")) + [ROOT / "README.md"]
SCRIPTS = sorted(EXAMPLES.glob("*.py"))
TIMEOUT_S = 120  # a guard against a hang, not a speed limit


def test_there_are_examples_to_run():
    assert SCRIPTS, f"no examples found under {EXAMPLES}"


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_example_prints_its_expected_output(script, package_env, tmp_path):
    expected_file = script.with_suffix(".out")
    assert expected_file.exists(), f"{script.name} has no {expected_file.name} holding its expected output"
    try:
        run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=package_env, capture_output=True,
                             text=True, timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{script.name} did not finish within {TIMEOUT_S} s")
    assert run.returncode == 0, f"{script.name} exited with {run.returncode}:\n{run.stderr}"
    assert run.stderr == "", f"{script.name} wrote to stderr:\n{run.stderr}"
    expected = expected_file.read_text()
    if run.stdout != expected:
        diff = difflib.unified_diff(expected.splitlines(keepends=True), run.stdout.splitlines(keepends=True),
                                    fromfile=expected_file.name, tofile=f"stdout of {script.name}")
        pytest.fail("output differs from the expected one:\n" + "".join(diff), pytrace=False)


def test_every_expected_output_belongs_to_an_example():
    orphans = [p.name for p in sorted(EXAMPLES.glob("*.out")) if not p.with_suffix(".py").exists()]
    assert orphans == [], f"expected outputs without an example: {orphans}"


def test_every_example_is_shown_by_a_guide_page():
    text = "".join(p.read_text() for p in PAGES)
    unused = [p.name for p in SCRIPTS if p.name not in text]
    assert unused == [], f"examples no guide page links to: {unused}"


FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)


def fenced_blocks(kind):
    """(page, block text) of every fenced block of one language in the guide and README."""
    for page in PAGES:
        for lang, body in FENCE.findall(page.read_text()):
            if lang == kind:
                yield page, body


def is_excerpt(block, sources):
    """Whether the block's lines, dedented, stand contiguously in one source, dedented alike."""
    want = textwrap.dedent(block).rstrip("\n").splitlines()
    for source in sources:
        lines = source.splitlines()
        for start in range(len(lines) - len(want) + 1):
            if textwrap.dedent("\n".join(lines[start:start + len(want)])).splitlines() == want:
                return True
    return False


@pytest.mark.parametrize("kind,suffix", [("python", ".py"), ("text", ".out")])
def test_every_excerpt_in_the_guide_comes_from_a_tested_example(kind, suffix):
    sources = [p.read_text() for p in sorted(EXAMPLES.glob(f"*{suffix}"))]
    stray = [f"{page.relative_to(ROOT)}:\n{block}" for page, block in fenced_blocks(kind)
             if not is_excerpt(block, sources)]
    assert stray == [], f"```{kind} blocks that are not part of any docs/examples/*{suffix}:\n" + "\n".join(stray)
