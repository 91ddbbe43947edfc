"""The host's folder tree, configuration, definitions and the host submodule's frame."""
import os
import pathlib
import sys
import threading
import time

import pytest

from kelvo_agents._native import host
from thread_support import thread_names


# ---------------------------------------------------------------------------------------
# Frame: the blocking helper and the host worker runtime (through a test-only probe module)

@pytest.fixture(scope="module")
def probe():
    import _host_probe

    return _host_probe


def native_threads_named(name):
    return thread_names().count(name)


def settled_count(name):
    """The thread count once workers have had time to start and name themselves."""
    last, deadline = -1, time.monotonic() + 5
    while time.monotonic() < deadline:
        now = native_threads_named(name)
        if now == last:
            return now
        last = now
        time.sleep(0.1)
    return last


def test_blocking_calls_run_on_kelvo_host_workers(probe):
    assert probe.block(1) == "kelvo-host"
    workers = settled_count("kelvo-host")
    assert workers >= 1
    assert probe.block(1) == "kelvo-host"
    assert native_threads_named("kelvo-host") == workers  # the second call built no runtime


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
    with pytest.raises(RuntimeError, match="is not a plain name"):
        host.AgentPaths(p.root, "../escape").ensure()
    assert not (tmp_path / "escape").exists()


def test_ensure_failure_names_the_folder(tmp_path):
    (tmp_path / "root").mkdir()
    (tmp_path / "root" / "agents").write_text("in the way")
    with pytest.raises(RuntimeError) as info:
        host.HostPaths(tmp_path / "root").ensure()
    assert str(info.value).startswith(f"io error at {tmp_path}/root/agents: ")


# ---------------------------------------------------------------------------------------
# HostConfig, ProviderConfig

def write(path, text):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def test_config_defaults_without_a_file(tmp_path):
    c = host.HostConfig.load(tmp_path)
    assert (c.version, c.default_agent, c.default_model, c.providers, c.extra) == (1, None, None, {}, {})
    assert not (tmp_path / "config.yaml").exists()
    assert c.to_yaml_string() == "version: 1\n"
    assert c.paths is not c.paths and c.paths.root == c.paths.root == str(tmp_path)
    with pytest.raises(TypeError, match="No constructor defined for HostConfig"):
        host.HostConfig()


def test_config_round_trip_keeps_unknown_keys(tmp_path):
    write(tmp_path / "config.yaml",
          "zeta: 1\ndefault_model: m1\nproviders:\n  oa: {kind: openai, api_key_env: OA_KEY, retries: 3}\n"
          "alpha: [x, {y: 2}]\n")
    c = host.HostConfig.load(tmp_path)
    assert c.default_model == "m1"
    p = c.providers["oa"]
    assert (p.name, p.kind, p.api_key_env, p.base_url, p.extra) == ("oa", "openai", "OA_KEY", None, {"retries": 3})
    assert list(c.extra) == ["alpha", "zeta"]
    text = c.to_yaml_string()
    other = tmp_path / "copy"
    write(other / "config.yaml", text)
    again = host.HostConfig.load(other)
    assert (again.default_model, again.extra, again.providers["oa"].extra) == ("m1", c.extra, {"retries": 3})


def test_config_errors_are_runtime_errors_with_the_host_text(tmp_path):
    write(tmp_path / "config.yaml", "providers: [a]\n")
    with pytest.raises(RuntimeError) as info:
        host.HostConfig.load(tmp_path)
    assert str(info.value) == "host config error: `providers` must be a mapping of name \u2192 provider config"
    write(tmp_path / "config.yaml", "a: [\n")
    with pytest.raises(RuntimeError, match=f"^yaml error at {tmp_path}/config.yaml: "):
        host.HostConfig.load(tmp_path)


@pytest.mark.parametrize("notes, value", [
    ("notes: |\n", ""), ("notes: >\n", ""), ("notes: |-\n", ""), ("notes: >+\n\n", "\n"),
    ("notes: |\n    # why\n", ""), ("notes: | # why\n", ""),
])
def test_config_an_empty_block_scalar_keeps_the_keys_after_it(tmp_path, notes, value):
    write(tmp_path / "config.yaml",
          "providers:\n  main:\n    " + notes + "    kind: openai\n    base_url: http://x\n"
          "team:\n  bio: |\n  tags:\n    - |\n    - b\n")
    c = host.HostConfig.load(tmp_path)
    p = c.providers["main"]
    assert (p.kind, p.base_url, p.extra) == ("openai", "http://x", {"notes": value})
    assert c.extra == {"team": {"bio": "", "tags": ["", "b"]}}


@pytest.mark.parametrize("first, second, kept", [
    ("'1': s", "1: n", {"1": "s"}), ("1: n", "'1': s", {"1": "s"}),
    ('"true": s', "true: n", {"true": "s"}), ("true: n", '"true": s', {"true": "s"}),
    ("'null': s", "~: n", {"null": "s"}), ("~: n", "'null': s", {"null": "s"}),
])
def test_config_keeps_the_string_key_of_two_with_one_text(tmp_path, first, second, kept):
    write(tmp_path / "config.yaml", f"{first}\n{second}\nproviders:\n  p:\n    kind: k\n    {first}\n    {second}\n")
    c = host.HostConfig.load(tmp_path)
    assert c.extra == kept and c.providers["p"].extra == kept
    write(tmp_path / "config.yaml", f"providers:\n  {first}\n  {second}\n".replace(": s", ": {kind: s}").replace(": n", ": {kind: n}"))
    with pytest.raises(RuntimeError) as info:
        host.HostConfig.load(tmp_path)
    assert str(info.value) == "host config error: provider key must be a string"


def test_load_default_uses_the_environment_root(tmp_path, monkeypatch):
    monkeypatch.setenv("KELVO_HOST_ROOT", str(tmp_path))
    write(tmp_path / "config.yaml", "default_agent: ada\n")
    assert host.HostConfig.load_default().default_agent == "ada"


def test_provider_config_arguments():
    p = host.ProviderConfig("n", "k")
    assert (p.api_key_env, p.base_url, p.extra) == (None, None, {})
    p = host.ProviderConfig("n", "k", extra={"b": (1, 2), "a": None})
    assert list(p.extra) == ["a", "b"] and p.extra["b"] == [1, 2]
    got = p.extra
    got["c"] = 1
    assert "c" not in p.extra
    for bad in ({1: "x"}, ["a"]):
        with pytest.raises(TypeError, match="argument 'extra'"):
            host.ProviderConfig("n", "k", extra=bad)
    with pytest.raises(RuntimeError):
        host.ProviderConfig("n", "k", extra={"x": float("nan")})
    with pytest.raises(TypeError, match="argument 'kind'"):
        host.ProviderConfig("n", 3)


# ---------------------------------------------------------------------------------------
# MarkdownDoc, split_bullets

@pytest.mark.parametrize("text, frontmatter, body", [
    ("---\ntitle: x\n---\nbody\n", {"title": "x"}, "body\n"),
    ("---\ntitle: x\n---", {}, "---\ntitle: x\n---"),
    ("---\r\ntitle: x\n---\nb", {}, "---\r\ntitle: x\n---\nb"),
    ("---\n---\nb", {}, "---\n---\nb"),
    ("---\n\n---\n\nb", {}, "\nb"),
    ("---\na: !x \"true\"\nb: !x \"null\"\nc: !!int \"12\"\nd: !x true\n---\n", {"a": "true", "b": "null", "c": "12", "d": True}, ""),
])
def test_markdown_splitting(text, frontmatter, body):
    doc = host.MarkdownDoc.parse_str(text)
    assert (doc.frontmatter, doc.body, doc.source_path) == (frontmatter, body, None)


def test_markdown_read_and_emptiness(tmp_path):
    missing = host.MarkdownDoc.read(tmp_path / "SOUL.md")
    assert (missing.body, missing.frontmatter, missing.source_path, missing.is_empty()) == ("", {}, None, True)
    f = write(tmp_path / "RULES.md", "---\nk: 1\n---\n")
    doc = host.MarkdownDoc.read(f)
    assert doc.source_path == str(f) and doc.is_empty() is False
    assert host.MarkdownDoc.parse_str("  \n\n").is_empty() is True
    with pytest.raises(RuntimeError) as info:
        host.MarkdownDoc.parse_str("---\n- a\n---\n")
    assert str(info.value) == "invalid markdown at <inline>: frontmatter must be a YAML mapping"


def test_split_bullets():
    body = "# Title\nparagraph\n- dash item\n   * star item   \n1. numbered\n*word\n+ plus\n-\n"
    assert host.split_bullets(body) == ["dash item", "star item", "plus"]
    with pytest.raises(TypeError, match="argument 'body'"):
        host.split_bullets(None)


# ---------------------------------------------------------------------------------------
# Agent definitions and loading

@pytest.fixture
def ada_root(tmp_path):
    root = tmp_path / "host"
    a = root / "agents" / "ada"
    write(root / "config.yaml", "default_model: fallback\n")
    write(a / "agent.yaml", "model: m1\ntoken_budget: -5\nmoney_budget_usd: 3\nskillset_version: 1.4.0-rc.1+b7\n")
    write(a / "SOUL.md", "---\nidentity: Ada\nstyle: {tone: warm}\n---\nI am Ada.\n")
    write(a / "RULES.md", "- be kind\n- be brief\n")
    write(a / "MEMORY.md", "nothing to remember\n")
    write(a / "USER.md", "  Grace  \n")
    write(a / "skills" / "s1" / "SKILL.md", "---\nname: One\nkeywords: [alpha]\npriority: 3\n---\nfrag one\n")
    write(a / "skills" / "s2" / "SKILL.md", "---\nkeywords: [beta]\n---\nfrag two\n")
    write(a / "hooks" / "on_reply.yaml", "match: {tool: shell}\n")
    write(root / "agents" / "bob" / "agent.yaml", "")
    return root


def test_loader_parse_gives_the_folder_as_read(ada_root):
    loader = host.AgentLoader(host.HostConfig.load(ada_root))
    assert loader.agent_ids() == ["ada", "bob"]
    d = loader.parse("ada")
    assert (d.agent_id, d.model, d.token_budget, d.money_budget_usd) == ("ada", "m1", 8000, 3.0)
    assert type(d.money_budget_usd) is float
    assert (d.max_iterations, d.time_budget_ms, d.skillset_id, d.skillset_version) == (8, 60000, "ada-skills", "1.4.0-rc.1+b7")
    assert d.paths.agent_id == "ada" and d.paths is not d.paths
    assert d.soul.frontmatter == {"identity": "Ada", "style": {"tone": "warm"}}
    assert [s.id for s in d.skills] == ["s1", "s2"]
    s1 = d.skills[0]
    assert (s1.name, s1.priority, s1.keywords, s1.tool_overlay, s1.instruction_fragment) == ("One", 3, ["alpha"], [], "frag one\n")
    assert s1.source_path == str(ada_root / "agents/ada/skills/s1/SKILL.md")
    [hook] = d.hooks
    assert (hook.event, hook.when, hook.match_, hook.call, hook.budget) == ("on_reply", "post", {"tool": "shell"}, {}, {})
    assert d.spec_yaml["token_budget"] == -5


@pytest.mark.parametrize("text, spec", [
    ("model: m\npersona:\n  bio: |\n  name: Ada\ntools:\n  - >-\n  - search\n",
     {"model": "m", "persona": {"bio": "", "name": "Ada"}, "tools": ["", "search"]}),
    ("persona:\n  bio: |+\n\n  name: Ada\nmodel: m\n", {"model": "m", "persona": {"bio": "\n", "name": "Ada"}}),
    ("model: m\n'1': s\n1: n\n", {"model": "m", "1": "s"}),
    ("model: m\n1: n\n'1': s\n", {"model": "m", "1": "s"}),
    ("model: m\ntrue: n\n'true': s\n", {"model": "m", "true": "s"}),
    ("model: m\n'null': s\n~: n\n", {"model": "m", "null": "s"}),
    ("model: m\npersona:\n  bio: >\n    Ada.\n\n     code\n  name: Ada\n",
     {"model": "m", "persona": {"bio": "Ada.\n\n code\n", "name": "Ada"}}),
])
def test_agent_yaml_keeps_what_an_empty_block_scalar_or_a_same_text_key_would_hide(tmp_path, text, spec):
    write(tmp_path / "agents" / "ada" / "agent.yaml", text)
    d = host.AgentLoader(host.HostConfig.load(tmp_path)).parse("ada")
    assert d.spec_yaml == spec and d.model == "m"


def test_loader_load_resolves_the_agent(ada_root):
    loaded = host.AgentLoader(host.HostConfig.load(ada_root)).load("ada")
    assert (loaded.agent_id, loaded.model, loaded.token_budget, loaded.money_budget_usd) == ("ada", "m1", 8000, 3.0)
    assert loaded.rules == ["be kind", "be brief"] and loaded.memory_facts == []
    assert loaded.user_profile == "  Grace  \n"
    assert (loaded.skill_count, loaded.skill_ids) == (2, ["s1", "s2"])
    assert (loaded.persona_identity, loaded.persona_tone) == ("Ada", "warm")
    assert loaded.definition.agent_id == "ada"
    bob = host.AgentLoader(host.HostConfig.load(ada_root)).load("bob")
    assert (bob.model, bob.persona_identity, bob.persona_tone) == ("fallback", None, None)


@pytest.mark.parametrize("version, expected", [("1.2", "0.1.0"), ("'1.4'", "0.1.0"), ("v1.0.0", "0.1.0"), ("'2.0.0'", "2.0.0")])
def test_skillset_version_text(tmp_path, version, expected):
    write(tmp_path / "agents" / "a" / "agent.yaml", f"model: m\nskillset_version: {version}\n")
    assert host.AgentLoader(host.HostConfig.load(tmp_path)).parse("a").skillset_version == expected


def test_an_aliased_key_is_kept_as_a_string_key(tmp_path):
    write(tmp_path / "config.yaml", "x: &k team\n*k : research\n")
    write(tmp_path / "agents" / "a" / "agent.yaml", "x: &m model\n*m : gpt-4o\n")
    config = host.HostConfig.load(tmp_path)
    assert config.extra == {"x": "team", "team": "research"}
    loader = host.AgentLoader(config)
    assert loader.parse("a").spec_yaml == {"x": "model", "model": "gpt-4o"}
    assert loader.load("a").model == "gpt-4o"


def test_loader_errors(tmp_path):
    loader = host.AgentLoader(host.HostConfig.load(tmp_path))
    with pytest.raises(RuntimeError) as info:
        loader.parse("ghost")
    assert str(info.value) == f"agent `ghost` not found at {tmp_path}/agents/ghost"
    (tmp_path / "agents" / "empty").mkdir(parents=True)
    with pytest.raises(RuntimeError) as info:
        loader.load("empty")
    assert str(info.value) == f"agent spec error: missing {tmp_path}/agents/empty/agent.yaml"
    write(tmp_path / "agents" / "nomodel" / "agent.yaml", "   \n")
    with pytest.raises(RuntimeError) as info:
        loader.load("nomodel")
    assert str(info.value) == ("agent spec error: agent nomodel: no `model` in agent.yaml and no "
                               "`default_model` in config.yaml")
    with pytest.raises(RuntimeError, match="is not a plain name"):
        loader.parse("..")
    with pytest.raises(TypeError, match="argument 'config'"):
        host.AgentLoader(host.HostPaths(tmp_path))
    for cls in (host.AgentDefinition, host.LoadedAgent, host.SkillDefinition, host.HookDefinition, host.MarkdownDoc):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()


# ---------------------------------------------------------------------------------------
# Prompt blocks, chat preview, skill selection

@pytest.fixture
def preview_root(tmp_path):
    """The preview fixture: Ada, warm, model m1, two rules, no memory facts, three skills."""
    a = tmp_path / "agents" / "ada"
    write(a / "agent.yaml", "model: m1\n")
    write(a / "SOUL.md", "---\nidentity: Ada\nstyle: {tone: warm, register: plain}\n"
                         "traits: [{label: curious, weight: 0.5}, {label: calm}]\n---\nbody\n")
    write(a / "RULES.md", "- be kind\n- be brief\n")
    write(a / "USER.md", "\n  Grace  \n\n")
    for i, kw in enumerate(["alpha", "beta", "gamma"]):
        write(a / "skills" / f"s{i}" / "SKILL.md", f"---\nkeywords: [{kw}]\npriority: {5 if i else 9}\n---\nfrag\n")
    write(tmp_path / "agents" / "plain" / "agent.yaml", "model: m2\n")
    return tmp_path


def load(root, agent_id):
    return host.AgentLoader(host.HostConfig.load(root)).load(agent_id)


def test_chat_preview_fixture(preview_root):
    ada = load(preview_root, "ada")
    assert host.render_chat_preview(ada, "hi") == "[Ada | model=m1 | rules:2 memory facts:0 skills:3 tone:warm]\nuser: hi"
    plain = load(preview_root, "plain")
    assert host.render_chat_preview(plain, "a\nb") == (
        "[plain | model=m2 | rules:0 memory facts:0 skills:0 tone:neutral]\nuser: a\nb")


def test_prompt_blocks(preview_root):
    ada = load(preview_root, "ada")
    persona = "identity: Ada\ntone: warm\nregister: plain\ntraits:\n  - curious (0.50)\n  - calm (1.00)\n"
    assert host.render_persona_block(ada) == persona
    assert host.render_rules_block(ada) == "rules:\n  - be kind\n  - be brief\n"
    assert host.render_memory_block(ada) is None
    assert host.render_user_block(ada) == "user profile:\nGrace\n"
    assert host.build_system_prompt(ada) == persona + "\n" + "rules:\n  - be kind\n  - be brief\n\n" + "user profile:\nGrace\n"
    plain = load(preview_root, "plain")
    for fn in (host.render_persona_block, host.render_rules_block, host.render_user_block):
        assert fn(plain) is None
    assert host.build_system_prompt(plain) == ""
    with pytest.raises(TypeError, match="argument 'loaded'"):
        host.build_system_prompt(plain.definition)
    with pytest.raises(TypeError, match="argument 'user_message'"):
        host.render_chat_preview(plain, None)


def test_select_skills_for(preview_root):
    skills = host.AgentLoader(host.HostConfig.load(preview_root)).parse("ada").skills
    chosen = host.select_skills_for(skills, "GAMMA and Alpha and beta")
    assert [s.id for s in chosen] == ["s0", "s1", "s2"]  # priority 9 first, then by id
    assert all(c is not s for c in chosen for s in skills)
    assert [s.id for s in host.select_skills_for(tuple(skills), "beta")] == ["s1"]
    assert host.select_skills_for([], "x") == []
    for bad in ("alpha", [skills[0], "x"], (s for s in skills), set()):
        with pytest.raises(TypeError, match="argument 'skills'"):
            host.select_skills_for(bad, "alpha")


class Claims:
    """A sequence whose length is whatever it says, whatever iterating it gives."""

    def __init__(self, length, items, fail_after=None, error=None):
        self.length, self.items, self.fail_after, self.error = length, items, fail_after, error

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if i == self.fail_after:
            raise self.error
        return self.items[i]


LYING_LENGTHS = [2**62, sys.maxsize, 2**40, 2**64, -1, RuntimeError("no length"), "three", 10]


@pytest.mark.parametrize("length", LYING_LENGTHS, ids=repr)
@pytest.mark.parametrize("held", [0, 1, 2])
def test_select_skills_for_uses_a_length_only_to_size(preview_root, length, held):
    skills = host.AgentLoader(host.HostConfig.load(preview_root)).parse("ada").skills[1:1 + held]
    chosen = host.select_skills_for(Claims(length, skills), "beta gamma")
    assert [s.id for s in chosen] == [s.id for s in skills]


@pytest.mark.parametrize("error,raised,needle", [
    (TypeError("half way"), TypeError, "^argument 'skills': half way$"),
    (ValueError("half way"), ValueError, "^half way$"),
])
@pytest.mark.parametrize("length", [2**62, 1])
def test_select_skills_for_reports_an_iteration_that_fails_midway(preview_root, length, error, raised, needle):
    skills = host.AgentLoader(host.HostConfig.load(preview_root)).parse("ada").skills
    with pytest.raises(raised, match=needle):
        host.select_skills_for(Claims(length, skills, fail_after=1, error=error), "beta")


# ---------------------------------------------------------------------------------------
# Routing rules and router

AGENTS_MD = """# Routing
## Defaults
default -> ada
## Channel pins
slack \u2192 bob
## Peer pins
web:alice -> carol
"""


def test_parse_and_build_router():
    rules = host.parse_agents_md(AGENTS_MD)
    assert rules.default_agent == "ada"
    assert rules.channel_pins == {"slack": "bob"}
    assert rules.peer_pins == {("web", "alice"): "carol"}
    pins = rules.channel_pins
    pins["x"] = "y"
    assert "x" not in rules.channel_pins
    router = host.build_router(rules, default_from_config="cfg")
    assert router.default_agent == "ada"
    assert [router.route(c, p) for c, p in [("web", "alice"), ("slack", "alice"), ("web", "bob")]] == ["carol", "bob", "ada"]
    empty = host.parse_agents_md("no headings -> here")
    assert (empty.default_agent, empty.channel_pins, empty.peer_pins) == (None, {}, {})
    assert host.build_router(empty, "cfg").route("x", "y") == "cfg"
    assert host.build_router(empty).route("x", "y") is None
    with pytest.raises(TypeError, match="argument 'rules'"):
        host.build_router(host.AgentRouter())


def test_router_pins():
    r = host.AgentRouter("d")
    r.pin_channel("c", "a1")
    assert r.pin_peer("c", "p", "a2") is None
    assert (r.route("c", "p"), r.route("c", "q"), r.route("x", "p")) == ("a2", "a1", "d")
    r.pin_channel("c", "a3")
    assert r.route("c", "q") == "a3"
    assert host.AgentRouter().route("x", "p") is None
    with pytest.raises(TypeError, match="argument 'peer_id'"):
        r.route("c", 1)


def test_load_agents_md(tmp_path):
    empty = host.load_agents_md(tmp_path / "AGENTS.md")
    assert (empty.default_agent, empty.channel_pins, empty.peer_pins) == (None, {}, {})
    (tmp_path / "AGENTS.md").write_bytes(b"## Defaults\nd -> \xff\n")
    with pytest.raises(RuntimeError) as info:
        host.load_agents_md(tmp_path / "AGENTS.md")
    assert str(info.value) == f"io error at {tmp_path}/AGENTS.md: stream did not contain valid UTF-8"
    write(tmp_path / "AGENTS.md", AGENTS_MD)
    assert host.load_agents_md(str(tmp_path / "AGENTS.md")).default_agent == "ada"


# ---------------------------------------------------------------------------------------
# Registration

def test_registered_names_in_order():
    names = host.__all__
    mine = ["HostPaths", "AgentPaths", "HostConfig", "ProviderConfig", "default_root", "MarkdownDoc",
            "split_bullets", "SkillDefinition", "HookDefinition", "AgentDefinition", "LoadedAgent", "AgentLoader",
            "render_chat_preview", "AgentRouter", "render_persona_block", "render_rules_block",
            "render_memory_block", "render_user_block", "build_system_prompt", "select_skills_for",
            "AgentsRoutingRules", "parse_agents_md", "load_agents_md", "build_router"]
    positions = [names.index(n) for n in mine]
    assert positions == sorted(positions)
    assert host.HostPaths.__module__ == "kelvo_agents._native.host"
    import inspect
    assert str(inspect.signature(host.build_router)) == "(rules, default_from_config=None)"
    assert str(inspect.signature(host.ProviderConfig)) == "(name, kind, api_key_env=None, base_url=None, extra=None)"
