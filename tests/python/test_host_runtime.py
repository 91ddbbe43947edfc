"""The running host from Python: HostRuntime, AgentHandle and its snapshots, and the Gateway."""
import threading

import pytest

from kelvo_agents._native import host
from thread_support import thread_names

ADA_HI = "[Ada | model=m1 | rules:2 memory facts:0 skills:3 tone:warm]\nuser: hi"
DROPPED = "actor system error: agent {} dropped before reply"


def write(path, text, mode="w"):
    path.parent.mkdir(parents=True, exist_ok=True)
    if mode == "wb":
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8")


def add_agent(root, agent_id, model="m1"):
    write(root / "agents" / agent_id / "agent.yaml", f"model: {model}\n")


def add_ada(root, agent_id="ada"):
    d = root / "agents" / agent_id
    write(d / "agent.yaml", "model: m1\n")
    write(d / "SOUL.md", "---\nidentity: Ada\nstyle:\n  tone: warm\n---\nA calm voice.\n")
    write(d / "RULES.md", "- be kind\n- be brief\n")
    for skill in ("alpha", "beta", "gamma"):
        write(d / "skills" / skill / "SKILL.md", f"---\nname: {skill}\n---\nDo {skill}.\n")


def in_threads(call, n=8):
    """Runs call(i) on n threads at once; returns the results and the exceptions raised."""
    results, errors = [], []

    def run(i):
        try:
            results.append(call(i))
        except Exception as e:  # pragma: no cover - reported by the caller
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, errors


@pytest.fixture
def root(tmp_path):
    r = tmp_path / "host"
    add_ada(r)
    add_agent(r, "a1")
    write(r / "agents" / "plain" / "agent.yaml", "model: m2\n")
    write(r / "agents" / "plain" / "USER.md", "é")
    write(r / "agents" / "plain" / "MEMORY.md", "- likes tea\n- has a cat\n")
    return r


@pytest.fixture
def runtime(root):
    rt = host.HostRuntime.start(host.HostConfig.load(root))
    yield rt
    rt.shutdown()


# ---------------------------------------------------------------------------------------
# Classes without constructors and argument checks

@pytest.mark.parametrize("cls", ["HostRuntime", "AgentHandle", "IdentitySnapshot", "StatusSnapshot"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        getattr(host, cls)()


def test_argument_errors_name_the_parameter(runtime, root):
    with pytest.raises(TypeError, match="config"):
        host.HostRuntime.start(str(root))
    with pytest.raises(TypeError, match="agent_id"):
        runtime.spawn_agent(1)
    handle = runtime.spawn_agent("a1")
    with pytest.raises(TypeError, match="user_message"):
        handle.preview(42)
    with pytest.raises(TypeError, match="runtime"):
        host.Gateway("not a runtime", host.AgentRouter())
    with pytest.raises(TypeError, match="router"):
        host.Gateway(runtime, None)


def test_signatures():
    import inspect

    assert str(inspect.signature(host.HostRuntime.start)) == "(config)"
    assert str(inspect.signature(host.Gateway)) == "(runtime, router)"
    params = lambda f: list(inspect.signature(f).parameters)
    assert params(host.Gateway.handle) == ["self", "channel_id", "peer_id", "user_message"]
    assert params(host.AgentHandle.preview) == ["self", "user_message"]
    assert params(host.HostRuntime.spawn_agent) == ["self", "agent_id"]


# ---------------------------------------------------------------------------------------
# HostRuntime

def test_first_blocking_call_starts_kelvo_host_workers(root):
    host.HostRuntime.start(host.HostConfig.load(root))
    assert "kelvo-host" in thread_names()


def test_spawn_returns_the_running_agent_and_reload_reads_it_again(runtime, root):
    first = runtime.spawn_agent("a1")
    assert first.agent_id == "a1"
    add_agent(root, "a1", "m2")
    second = runtime.spawn_agent("a1")  # the running actor: the folder is not read again
    assert second.identify().model == "m1"
    assert runtime.lookup("a1").identify().model == "m1"

    reloaded = runtime.reload("a1")
    assert reloaded.identify().model == "m2"
    assert first.identify().model == "m2"  # every handle reaches the same actor


def test_two_runtimes_keep_separate_agent_maps(root):
    config = host.HostConfig.load(root)
    one, two = host.HostRuntime.start(config), host.HostRuntime.start(config)
    one.spawn_agent("a1")
    assert one.lookup("a1") is not None
    assert two.lookup("a1") is None
    one.shutdown()


def test_reload_starts_an_agent_that_is_not_running(runtime):
    assert runtime.lookup("a1") is None
    handle = runtime.reload("a1")
    assert handle.preview("x") == "[a1 | model=m1 | rules:0 memory facts:0 skills:0 tone:neutral]\nuser: x"
    assert runtime.lookup("a1") is not None


def test_missing_agent_raises_the_hosts_text(runtime, root):
    with pytest.raises(RuntimeError) as info:
        runtime.spawn_agent("nope")
    assert type(info.value) is RuntimeError
    assert str(info.value) == f"agent `nope` not found at {root / 'agents' / 'nope'}"
    assert runtime.lookup("nope") is None


def test_id_that_is_not_a_plain_name_is_refused(runtime):
    with pytest.raises(RuntimeError):
        runtime.spawn_agent("../a1")
    assert runtime.lookup("../a1") is None


def test_stop_agent_and_a_quick_respawn(runtime):
    runtime.stop_agent("never-started")  # nothing to do, nothing raised
    for _ in range(10):
        handle = runtime.spawn_agent("a1")
        assert handle.identify().agent_id == "a1"
        assert runtime.stop_agent("a1") is None
        assert runtime.lookup("a1") is None


def test_shutdown_empties_the_map_and_the_runtime_stays_usable(runtime):
    runtime.shutdown()  # nothing running: only the pauses
    handle = runtime.spawn_agent("a1")
    assert runtime.shutdown() is None
    assert runtime.lookup("a1") is None
    with pytest.raises(RuntimeError, match="^" + DROPPED.format("a1") + "$"):
        handle.identify()
    runtime.shutdown()
    assert runtime.spawn_agent("a1").identify().agent_id == "a1"


# ---------------------------------------------------------------------------------------
# AgentHandle and snapshots

@pytest.mark.parametrize(
    "agent_id, persona, counts",
    [
        ("ada", "Ada", (2, 0, 0, 3)),
        ("plain", None, (0, 2, 2, 0)),  # "é" is two bytes
    ],
)
def test_snapshots_describe_the_loaded_agent(runtime, root, agent_id, persona, counts):
    handle = runtime.spawn_agent(agent_id)
    identity, status = handle.identify(), handle.status()
    loaded = host.AgentLoader(host.HostConfig.load(root)).load(agent_id)
    for snap in (identity, status):
        assert (snap.agent_id, snap.model, snap.persona_identity) == (agent_id, loaded.model, persona)
    assert (status.rules_count, status.memory_facts_count, status.user_profile_len, status.skills_count) == counts
    assert counts == (
        len(loaded.rules),
        len(loaded.memory_facts),
        len(loaded.user_profile.encode()),
        loaded.skill_count,
    )
    with pytest.raises(AttributeError):
        status.rules_count = 1


def test_preview_is_the_chat_preview(runtime):
    assert runtime.spawn_agent("ada").preview("hi") == ADA_HI


def test_stopped_handle_fails_every_query_and_is_not_handed_out_again(runtime):
    handle = runtime.spawn_agent("a1")
    other = runtime.lookup("a1")
    assert handle.stop() is None
    assert handle.stop() is None  # twice is fine
    for query in (other.identify, other.status, lambda: other.preview("hi")):
        with pytest.raises(RuntimeError) as info:
            query()
        assert str(info.value) == DROPPED.format("a1")
    assert other.agent_id == "a1"
    # The stopped actor is dropped from the map: the next start gives a working one.
    assert runtime.lookup("a1") is None
    assert runtime.spawn_agent("a1").identify().agent_id == "a1"


def test_queries_from_several_threads_all_get_answers(runtime):
    handle = runtime.spawn_agent("ada")
    results, errors = in_threads(lambda i: handle.preview(f"m{i}"))
    assert errors == []
    assert sorted(results) == sorted(ADA_HI.replace("user: hi", f"user: m{i}") for i in range(8))


# ---------------------------------------------------------------------------------------
# Gateway

def test_gateway_without_route_raises_and_starts_nothing(runtime):
    gw = host.Gateway(runtime, host.AgentRouter())
    with pytest.raises(RuntimeError) as info:
        gw.handle("c", "p", "hi")
    assert str(info.value) == "gateway error: no agent bound for channel=c peer=p"
    assert gw.route("c", "p") is None
    assert runtime.lookup("ada") is None


def test_gateway_routes_by_agents_md_and_replies_with_the_preview(runtime, root):
    write(root / "AGENTS.md", "## Defaults\ndefault -> ada\n\n## Channel pins\nops → a1\n")
    router = host.build_router(host.load_agents_md(root / "AGENTS.md"))
    gw = host.Gateway(runtime, router)
    assert gw.handle("c", "p", "hi") == ADA_HI
    assert runtime.lookup("ada") is not None  # started by the first message
    assert gw.handle("ops", "p", "hi") == "[a1 | model=m1 | rules:0 memory facts:0 skills:0 tone:neutral]\nuser: hi"
    assert gw.route("ops", "anyone") == "a1"


def test_gateway_sees_pins_added_to_its_router_later(runtime):
    router = host.AgentRouter()
    gw = host.Gateway(runtime, router)
    router.pin_peer("web", "alice", "ada")
    assert gw.route("web", "alice") == "ada"
    assert gw.handle("web", "alice", "hi") == ADA_HI


def test_gateway_and_runtime_share_agents(runtime):
    gw = host.Gateway(runtime, host.AgentRouter("a1"))
    gw.handle("c", "p", "one")
    handle = runtime.lookup("a1")
    assert handle is not None
    runtime.reload("a1")
    assert gw.handle("c", "p", "two").endswith("user: two")


def test_gateway_answers_again_after_the_agent_was_stopped(runtime):
    gw = host.Gateway(runtime, host.AgentRouter("a1"))
    gw.handle("c", "p", "one")
    runtime.lookup("a1").stop()
    assert gw.handle("c", "p", "two").endswith("user: two")
    runtime.stop_agent("a1")
    assert gw.handle("c", "p", "three").endswith("user: three")


def test_gateway_passes_load_errors_through(runtime, root):
    gw = host.Gateway(runtime, host.AgentRouter("ghost"))
    with pytest.raises(RuntimeError) as info:
        gw.handle("c", "p", "hi")
    assert str(info.value) == f"agent `ghost` not found at {root / 'agents' / 'ghost'}"


def test_concurrent_first_messages_from_threads_share_one_start(runtime):
    gw = host.Gateway(runtime, host.AgentRouter("ada"))
    replies, errors = in_threads(lambda i: gw.handle("c", f"p{i}", "hi"))
    assert errors == []
    assert replies == [ADA_HI] * 8
    assert runtime.lookup("ada") is not None
