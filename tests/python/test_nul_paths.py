"""A NUL byte in a path argument. Python's own `open()` refuses such a name; the C interfaces
would read it only up to the NUL and so reach another file. Every function here refuses it
before any file is touched, with the error its family gives when a file cannot be opened."""
import pathlib

import pytest

from kelvo_agents._native import errors, host, ingest, observability

NUL_TEXT = "file name contained an unexpected NUL byte"


@pytest.fixture
def files(tmp_path):
    """A folder whose files the truncated paths would reach."""
    (tmp_path / "secret.txt").write_text("text\nsecret\n")
    (tmp_path / "secret.json").write_text('[{"id": "s", "text": "secret"}]')
    (tmp_path / "SKILL.md").write_text("---\nname: secret\n---\nbody\n")
    (tmp_path / "AGENTS.md").write_text("## Defaults\nsecret\n")
    (tmp_path / "suite.yaml").write_text("id: secret\nscorer: contains\ncases: []\n")
    (tmp_path / "config.yaml").write_text("version: 7\n")
    (tmp_path / "crons").mkdir()
    (tmp_path / "crons" / "c.yaml").write_text("id: c\nexpression: every:5m\ncall: {}\n")
    (tmp_path / "mcp").mkdir()
    (tmp_path / "mcp" / "m.yaml").write_text("id: m\ncommand: [srv]\n")
    return tmp_path


@pytest.mark.asyncio
@pytest.mark.parametrize("make", [
    ingest.text_loader, ingest.markdown_loader, ingest.csv_loader, ingest.json_loader])
async def test_loaders_refuse_at_the_read(files, make):
    name = "secret.json" if make is ingest.json_loader else "secret.txt"
    path = str(files / name) + "\0.md"
    loader = make([path])  # building reads nothing
    with pytest.raises(errors.AgentError) as info:
        await loader.load()
    assert str(info.value) == f"internal: read {path}: {NUL_TEXT}"


@pytest.mark.asyncio
async def test_jsonl_tracer_refuses_at_the_open(files):
    path = str(files / "secret.txt") + "\0.jsonl"
    tracer = observability.jsonl_tracer(path)
    bus = observability.EventBus()
    bus.attach_tracer(tracer)
    bus.emit_run("backpressure", run_id="run-1")
    with pytest.raises(errors.AgentError) as info:
        await tracer.flush()
    assert str(info.value) == f"internal: file sink open: {NUL_TEXT}"
    assert (files / "secret.txt").read_text() == "text\nsecret\n"


@pytest.mark.parametrize("call, name", [
    (lambda p: host.MarkdownDoc.read(p), "SKILL.md"),
    (lambda p: host.load_agents_md(p), "AGENTS.md"),
    (lambda p: host.load_suite_at(p), "suite.yaml"),
    (lambda p: host.load_crons(p), "crons"),
    (lambda p: host.load_mcp_servers(p), "mcp"),
    (lambda p: host.scaffold_cron(p, "new", "every:5m", {}), "crons"),
    (lambda p: host.EventLog(p).emit("k", {}), "secret.txt"),
    (lambda p: host.HostPaths(p).ensure(), "crons"),
    (lambda p: host.AgentPaths(p, "ada").ensure(), "crons"),
    (lambda p: host.write_checkpoint(host.AgentPaths(p, "ada"), "main", 1), "crons"),
    (lambda p: host.validate_skills(host.AgentPaths(p, "ada")), "crons"),
])
def test_host_functions_refuse_with_their_io_error(files, call, name):
    before = sorted(str(p) for p in files.rglob("*"))
    path = str(files / name) + "\0x"
    with pytest.raises(RuntimeError) as info:
        call(path)
    assert str(info.value).startswith("io error at ")
    assert str(info.value).endswith(f": {NUL_TEXT}")
    assert "\0" in str(info.value)
    assert sorted(str(p) for p in files.rglob("*")) == before


def test_host_config_load_refuses_the_root(files):
    with pytest.raises(RuntimeError) as info:
        host.HostConfig.load(str(files) + "\0x")
    assert str(info.value) == f"io error at {files}\0x/config.yaml: {NUL_TEXT}"


def test_path_like_arguments_with_a_nul_are_refused_too(files):
    with pytest.raises(RuntimeError, match=NUL_TEXT):
        host.MarkdownDoc.read(pathlib.Path(str(files / "SKILL.md") + "\0x"))
