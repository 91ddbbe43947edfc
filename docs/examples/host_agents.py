"""An agent folder read as a definition, loaded, and turned into prompt text."""
import pathlib
import tempfile

from kelvo_agents._native import host


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp)
    ada = root / "agents" / "ada"
    write(ada / "agent.yaml", "model: m1\ntoken_budget: 4000\n")
    write(ada / "SOUL.md", "---\nidentity: Ada\nstyle:\n  tone: warm\n---\nA patient tutor.\n")
    write(ada / "RULES.md", "# Rules\n- answer briefly\n- cite sources\n")
    write(ada / "USER.md", "Grace, learning French.\n")
    write(ada / "skills" / "grammar" / "SKILL.md",
          "---\nname: Grammar\npriority: 7\nkeywords: [grammar, conjugate]\n---\nExplain the rule first.\n")
    write(ada / "skills" / "vocab" / "SKILL.md", "---\nkeywords: [word]\n---\nGive three examples.\n")
    write(ada / "hooks" / "on_reply.yaml", "match:\n  tool: shell\n")

    loader = host.AgentLoader(host.HostConfig.load(root))

    # The definition: the folder as read.
    definition = loader.parse("ada")
    print(definition.model, definition.token_budget, definition.max_iterations, definition.skillset_id)
    print(definition.soul.frontmatter, repr(definition.soul.body))
    print([(s.id, s.name, s.priority) for s in definition.skills])
    print([(h.event, h.when, h.match_) for h in definition.hooks])

    # The loaded agent: what the agent runs with.
    agent = loader.load("ada")
    print(agent.rules, agent.skill_ids, agent.persona_identity, agent.persona_tone)

    print(host.render_chat_preview(agent, "How do I conjugate être?"))
    print(host.build_system_prompt(agent), end="")

    chosen = host.select_skills_for(definition.skills, "Please CONJUGATE this word")
    print([s.id for s in chosen])

    # An id without a folder is reported with the folder it looked for.
    try:
        loader.parse("bob")
    except RuntimeError as e:
        print(str(e).replace(tmp, "<root>"))
