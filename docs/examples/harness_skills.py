"""Skills, skill sets and the two built-in skill strategies."""
from kelvo_agents._native import core, guest, skill, strategy

Skill, SkillSet = skill.Skill, skill.SkillSet

billing = Skill("s-billing", "Billing", "Explain charges line by line.", keywords=["invoice", "charge"],
                priority=7)
deploy = Skill("s-deploy", "Deploy", "Check the release notes first.", tool_overlay=["ci"],
               memory_namespace=core.MemoryNamespace.team("ops"), keywords=["deploy"])
print(billing, billing.keywords)
print(deploy, deploy.tool_overlay)

skills = SkillSet("support", "1.2.0", [billing, deploy])
print(skills, len(skills))

# The keyword strategy matches case-insensitive substrings; a dict entry under a skill's name
# replaces that skill's keywords.
print(skill.static_skill_strategy([billing, deploy]))
print(skill.keyword_skill_strategy([billing, deploy], {"Deploy": ["release", "ship"]}))

# References a strategy reports, and the strategies Python objects provide by key.
print(strategy.SkillRef("s-billing", "Billing", 7))
guest.register_strategy_factory("skill", "mine", object())
print(strategy.skill_strategy_from_factory("mine"))
try:
    strategy.policy_strategy_from_factory("mine")
except KeyError as e:
    print("KeyError:", e)
