"""A host with one agent, answering through the gateway."""
import pathlib
import tempfile

from kelvo_agents._native import host

with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp) / "host"
    ada = root / "agents" / "ada"
    (ada / "skills" / "greet").mkdir(parents=True)
    (ada / "agent.yaml").write_text("model: m1\n")
    (ada / "SOUL.md").write_text("---\nidentity: Ada\nstyle:\n  tone: warm\n---\nA calm voice.\n")
    (ada / "RULES.md").write_text("- be kind\n- be brief\n")
    (ada / "skills" / "greet" / "SKILL.md").write_text("---\nname: greet\n---\nSay hello.\n")
    # Routing rules: every conversation goes to ada unless a pin says otherwise.
    (root / "AGENTS.md").write_text("## Defaults\ndefault -> ada\n")

    runtime = host.HostRuntime.start(host.HostConfig.load(root))
    gateway = host.Gateway(runtime, host.build_router(host.load_agents_md(root / "AGENTS.md")))

    # The first message starts ada; the host calls no model, so the reply is her chat preview.
    print(gateway.handle("web", "alice", "hi"))
    print(runtime.lookup("ada").status().skills_count)

    runtime.shutdown()
