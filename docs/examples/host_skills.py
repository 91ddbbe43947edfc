"""Skill curation: scaffold and validate skills, propose a skill, promote it over the live one
with a kept history, revert, and reject proposals."""
import os
import tempfile

from kelvo_agents._native import host

with tempfile.TemporaryDirectory() as root:
    ada = host.AgentPaths(root, "ada")

    # A new skill from the template, and a check of every skill folder.
    path = host.scaffold_skill(ada, "triage", "Triage", priority=7, keywords=["bug"])
    print(open(path).read(), end="")
    os.makedirs(os.path.join(ada.skills_dir, "draft"))
    for report in host.validate_skills(ada):
        errors = [e.replace(root + os.sep, "") for e in report.errors]
        print(report.skill_id, "ok" if report.ok else "broken", errors, report.warnings)

    proposal = host.SkillProposal("ada", "deploy", "Deploy", "Run the checklist.",
                                  keywords=["release", "ship"], rationale="asked twice this week")
    print(proposal.to_markdown(), end="")

    # Proposals wait in skills/.proposed until promoted or rejected.
    path = host.write_proposal(ada, proposal)
    print(os.path.relpath(path, root))
    print(host.list_proposals(ada))

    # Each promotion over a live SKILL.md keeps the replaced file in .history, trimmed to the
    # limit; here three promotions over the first keep the two newest backups.
    live = host.promote_proposal(ada, proposal, 2)
    print(os.path.relpath(live, root))
    for step in ["Check the build.", "Check the build, then tag.", "Tag, then announce."]:
        host.promote_proposal(ada, host.SkillProposal("ada", "deploy", "Deploy", step), 2)
    history = host.list_history(ada, "deploy")
    print(len(history), "backups:", [open(h).read().splitlines()[-1] for h in history])

    # Revert copies the newest backup back over the live file.
    host.revert_skill(ada, "deploy")
    print("live:", open(live).read().splitlines()[-1])

    # Promotion leaves the proposal staged; reject removes it.
    print(host.reject_proposal(ada, "deploy"), host.reject_proposal(ada, "deploy"))

    # Values are written as YAML that reads back the same; a line break could add keys of its
    # own, so it is refused.
    print(host.SkillProposal("ada", "s", "yes: no", "body").to_markdown().splitlines()[1])
    try:
        host.write_proposal(ada, host.SkillProposal("ada", "s", "Deploy\npriority: 0", "body"))
    except RuntimeError as e:
        print("RuntimeError:", e)
