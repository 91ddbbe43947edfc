"""Reading the host's files from Python: loading 1,000 agent folders through AgentLoader.load
(the native loading plus the crossing), and rendering each loaded agent's chat preview."""
import pathlib
import tempfile
import time

from kelvo_agents._native import host


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def build(root, count):
    write(root / "config.yaml", "default_model: m1\n")
    for i in range(count):
        d = root / "agents" / f"agent-{i:04}"
        write(d / "agent.yaml", f"id: agent-{i:04}\ntoken_budget: 4000\n")
        write(d / "SOUL.md", "---\nidentity: Ada\nstyle: {tone: warm}\n---\nA tutor.\n")
        write(d / "RULES.md", "- answer briefly\n- cite sources\n")
        write(d / "skills" / "grammar" / "SKILL.md", "---\nkeywords: [grammar]\n---\nRules first.\n")


def main():
    count = 1000
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        build(root, count)
        loader = host.AgentLoader(host.HostConfig.load(root))
        ids = loader.agent_ids()
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            agents = [loader.load(i) for i in ids]
            best = min(best, time.perf_counter() - start)
        print(f"load {count} agent folders: {best * 1e3:.1f} ms ({best / count * 1e6:.1f} us per agent)")
        start = time.perf_counter()
        for a in agents:
            host.render_chat_preview(a, "hi")
        took = time.perf_counter() - start
        print(f"render_chat_preview: {took / count * 1e6:.2f} us per call")


if __name__ == "__main__":
    main()
