"""Running agents: spawn, ask, reload, stop, and the gateway's routing and errors."""
import pathlib
import tempfile

from kelvo_agents._native import host


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp) / "host"
    write(root / "agents" / "ada" / "agent.yaml", "model: m1\n")
    write(root / "agents" / "ada" / "SOUL.md", "---\nidentity: Ada\n---\n")
    write(root / "agents" / "ada" / "USER.md", "Zoë")
    write(root / "agents" / "bob" / "agent.yaml", "model: m1\n")

    runtime = host.HostRuntime.start(host.HostConfig.load(root))
    ada = runtime.spawn_agent("ada")
    who = ada.identify()
    print(who.agent_id, who.model, who.persona_identity)
    status = ada.status()
    print(status.rules_count, status.memory_facts_count, status.user_profile_len, status.skills_count)

    # spawn_agent hands out the running actor; only reload reads the folder again.
    write(root / "agents" / "ada" / "agent.yaml", "model: m2\n")
    print(runtime.spawn_agent("ada").identify().model)
    runtime.reload("ada")
    print(ada.identify().model)

    # A stopped agent's handle answers no more; the runtime starts a fresh actor next time.
    ada.stop()
    try:
        ada.preview("hi")
    except RuntimeError as e:
        print(e)
    print(runtime.lookup("ada"))
    print(runtime.spawn_agent("ada").preview("back?"))

    router = host.AgentRouter()
    router.pin_peer("web", "bob-fan", "bob")
    gateway = host.Gateway(runtime, router)
    print(gateway.route("web", "bob-fan"), gateway.route("web", "someone"))
    print(gateway.handle("web", "bob-fan", "hello"))
    try:
        gateway.handle("web", "someone", "hello")
    except RuntimeError as e:
        print(e)

    runtime.shutdown()
