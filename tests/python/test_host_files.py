"""The host's folder tree, configuration, definitions and the host submodule's frame."""
import os
import pathlib
import threading
import time

import pytest

from kelvo_agents._native import host


# ---------------------------------------------------------------------------------------
# Frame: the blocking helper and the host worker runtime (through a test-only probe module)

@pytest.fixture(scope="module")
def probe():
    import _host_probe

    return _host_probe


def test_blocking_calls_run_on_kelvo_host_workers(probe):
    assert probe.block(1) == "kelvo-host"
    names = {t.name for t in threading.enumerate()}  # native workers are not Python threads
    assert "kelvo-host" not in names
    assert probe.block(1) == "kelvo-host"  # the same runtime serves the second call


def test_host_error_reaches_python_as_runtime_error_with_its_text(probe):
    with pytest.raises(RuntimeError) as info:
        probe.block(1, fail="no route")
    assert type(info.value) is RuntimeError
    assert str(info.value) == "gateway error: no route"


def test_other_python_threads_run_while_a_blocking_call_waits(probe):
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.01)
        before = len(ticks)
        probe.block(150)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during > 10


def test_nested_blocking_call_from_a_worker_is_refused_not_a_crash(probe):
    outcome = probe.call_on_worker(lambda: probe.block(1))
    assert outcome.startswith("PanicException")
    assert "cannot block on the host worker runtime" in outcome
    assert probe.block(1) == "kelvo-host"  # the runtime is still usable


# ---------------------------------------------------------------------------------------
# HostPaths, AgentPaths, default_root

def test_host_paths_layout_and_repr():
    p = host.HostPaths("/h/")
    expected = {
        "root": "/h/", "config_yaml": "/h/config.yaml", "agents_md": "/h/AGENTS.md",
        "agents_dir": "/h/agents", "channels_dir": "/h/channels", "crons_dir": "/h/crons",
        "tools_dir": "/h/tools", "registry_dir": "/h/registry", "evals_dir": "/h/evals",
        "mcp_dir": "/h/mcp", "events_jsonl": "/h/events.jsonl",
    }
    for name, value in expected.items():
        assert getattr(p, name) == value, name
        assert type(getattr(p, name)) is str
    assert repr(host.HostPaths("/h")) == "HostPaths(root=/h)"
    a = host.HostPaths("/h").agent("ada")
    assert a.dir == host.HostPaths("/h").agents_dir + "/ada"
    assert repr(a) == "AgentPaths(root=/h, agent_id=ada)"
    with pytest.raises(AttributeError):
        p.root = "/x"


def test_agent_paths_layout():
    a = host.AgentPaths("/h", "ada")
    expected = {
        "root": "/h", "agent_id": "ada", "dir": "/h/agents/ada", "agent_yaml": "/h/agents/ada/agent.yaml",
        "soul_md": "/h/agents/ada/SOUL.md", "rules_md": "/h/agents/ada/RULES.md",
        "memory_md": "/h/agents/ada/MEMORY.md", "user_md": "/h/agents/ada/USER.md",
        "skills_dir": "/h/agents/ada/skills", "hooks_dir": "/h/agents/ada/hooks",
        "state_dir": "/h/agents/ada/state", "threads_dir": "/h/agents/ada/state/threads",
        "checkpoints_dir": "/h/agents/ada/state/checkpoints", "memory_db": "/h/agents/ada/state/memory.db",
    }
    for name, value in expected.items():
        assert getattr(a, name) == value, name


@pytest.mark.parametrize("root, home, expected", [
    ("~", "/home/u", "/home/u"),
    ("~/x", "/home/u", "/home/u/x"),
    ("~other/x", "/home/u", "~other/x"),
    ("~/x", None, "/tmp/x"),
])
def test_host_paths_expand_tilde(monkeypatch, root, home, expected):
    if home is None:
        monkeypatch.delenv("HOME", raising=False)
    else:
        monkeypatch.setenv("HOME", home)
    assert host.HostPaths(root).root == expected
    assert host.AgentPaths(root, "a").root == root  # agent paths are never expanded


@pytest.mark.parametrize("env_root, home, expected", [
    (None, "/home/u", "/home/u/.kelvo/host"),
    ("~/h", "/home/u", "/home/u/h"),
    ("/srv/h", "/home/u", "/srv/h"),
])
def test_default_root(monkeypatch, env_root, home, expected):
    monkeypatch.setenv("HOME", home)
    if env_root is None:
        monkeypatch.delenv("KELVO_HOST_ROOT", raising=False)
    else:
        monkeypatch.setenv("KELVO_HOST_ROOT", env_root)
    assert host.default_root() == expected


def test_path_arguments_accept_pathlike_and_refuse_bytes(tmp_path):
    assert host.HostPaths(pathlib.Path("/h")).root == "/h"
    assert host.AgentPaths(pathlib.Path("/h"), "a").dir == "/h/agents/a"
    with pytest.raises(TypeError, match="argument 'root'"):
        host.HostPaths(b"/h")
    with pytest.raises(TypeError, match="argument 'agent_id'"):
        host.AgentPaths("/h", 3)
    with pytest.raises(TypeError):
        host.HostPaths(3)


def test_ensure_and_list_agent_ids(tmp_path):
    p = host.HostPaths(tmp_path / "root")
    assert p.list_agent_ids() == []
    assert p.ensure() is None
    p.ensure()
    assert sorted(os.listdir(p.root)) == ["agents", "channels", "crons", "registry", "tools"]
    for name in ["zed", "Bob", "ada", ".hidden"]:
        p.agent(name).ensure()
    (pathlib.Path(p.agents_dir) / "notes.txt").write_text("x")
    os.symlink(p.agent("ada").dir, pathlib.Path(p.agents_dir) / "alias")
    assert p.list_agent_ids() == ["Bob", "ada", "zed"]
    assert sorted(os.listdir(p.agent("ada").state_dir)) == ["checkpoints", "threads"]


def test_ensure_failure_names_the_folder(tmp_path):
    (tmp_path / "root").mkdir()
    (tmp_path / "root" / "agents").write_text("in the way")
    with pytest.raises(RuntimeError) as info:
        host.HostPaths(tmp_path / "root").ensure()
    assert str(info.value).startswith(f"io error at {tmp_path}/root/agents: ")
