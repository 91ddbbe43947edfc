"""A NUL byte in a path argument. Python's own `open()` refuses such a name; the C interfaces
would read it only up to the NUL and so reach another file. Every function here refuses it
before any file is touched, with the error its family gives when a file cannot be opened."""
import pathlib

import pytest

from kelvo_agents import AgentError
from kelvo_agents._native import agent_sdk, coding_cli, errors, guest, host, ingest, observability

NUL_TEXT = "file name contained an unexpected NUL byte"
WORKDIR_MISSING = "workdir is missing or not a directory: "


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


# ---- Working directories: one holding a NUL names no folder, although the part before the NUL
# ---- does. Refused before anything is projected, opened or started.

def tree(folder):
    return sorted((str(p), p.is_file() and p.read_bytes()) for p in folder.rglob("*"))


class RecordingBackend:
    """An agent-SDK backend that records every call made to it."""

    def __init__(self):
        self.calls = []

    async def run(self, options, prompt):
        self.calls.append("run")
        yield {"type": "result", "subtype": "success", "result": "ok", "session_id": "s", "num_turns": 1}

    async def open_session(self, options):
        self.calls.append("open_session")
        return "tok"

    async def session_close(self, token):
        self.calls.append("session_close")


@pytest.mark.asyncio
@pytest.mark.usefixtures("clean_guest_registry")
@pytest.mark.parametrize("call", [
    lambda h, cwd: h.run({"prompt": "p", "cwd": cwd}),
    lambda h, cwd: h.session({"cwd": cwd}),
], ids=["run", "session"])
async def test_agent_sdk_refuses_a_working_directory_holding_a_nul(files, call):
    backend = RecordingBackend()
    guest.register_agent_sdk_factory("nul-cwd", backend)
    harness = agent_sdk.AgentSdkHarness.from_python_backend("nul-cwd")
    cwd = str(files) + "\0/no/such/dir"
    with pytest.raises(AgentError) as info:
        await call(harness, cwd)
    assert str(info.value) == WORKDIR_MISSING + cwd
    assert backend.calls == []
    assert (harness.live_count(), harness.sessions()) == (0, [])


@pytest.mark.asyncio
@pytest.mark.parametrize("mode", ["headless", "interactive"])
@pytest.mark.parametrize("vendor", ["claude", "codex", "antigravity"])
async def test_coding_cli_refuses_a_working_directory_holding_a_nul(files, tmp_path, monkeypatch, vendor, mode):
    monkeypatch.setenv("TMUX_TMPDIR", str(tmp_path))  # nothing may reach a tmux server, least of all the caller's
    before = tree(files)
    harness = coding_cli.CodingCliHarness.local_default()
    workdir = str(files) + "\0/no/such/dir"
    request = {"vendor": vendor, "mode": mode, "workdir": workdir,
               "project": {"toolsets": [{"id": "t", "mcp_servers": [{"name": "s", "command": "c"}]}]}}
    start = harness.run_headless if mode == "headless" else harness.start_interactive
    with pytest.raises(RuntimeError) as info:
        await start(request)
    assert str(info.value) == WORKDIR_MISSING + workdir
    assert tree(files) == before
    assert harness.sessions() == []
