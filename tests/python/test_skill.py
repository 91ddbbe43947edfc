"""The skill submodule: skills, skill sets and the static and keyword skill strategies (the
strategies are called through the probe module's copy)."""
import pytest

import _native_probe as probe
from kelvo_agents._native import core, skill, strategy

P = probe.native


def test_submodule_layout():
    assert skill.__all__ == ["Skill", "SkillSet", "static_skill_strategy", "keyword_skill_strategy"]
    assert skill.Skill.__text_signature__ == (
        "(id, name, instruction_fragment, tool_overlay=None, memory_namespace=None, keywords=None, priority=5)")
    assert skill.keyword_skill_strategy.__doc__.endswith("falls back to its own\n`Skill.keywords` list.")


def test_skill_defaults_and_fields():
    s = skill.Skill("s1", "Search", "Use the index.")
    assert (s.id, s.name, s.instruction_fragment, s.tool_overlay, s.keywords, s.priority) == (
        "s1", "Search", "Use the index.", [], [], 5)
    assert repr(s) == "Skill(id=s1, name=Search, priority=5)"
    s = skill.Skill("s2", "Deploy", "f", tool_overlay=("ci",), memory_namespace=core.MemoryNamespace.team("t"),
                    keywords=["ship"], priority=0)
    assert (s.tool_overlay, s.keywords, s.priority) == (["ci"], ["ship"], 0)
    assert skill.Skill("s", "n", "f", priority=255).priority == 255


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"priority": 256}, OverflowError, "^out of range integral type conversion attempted$"),
    ({"priority": -1}, OverflowError, None),
    ({"keywords": "ship"}, TypeError, "^argument 'keywords': "),
    ({"tool_overlay": [1]}, TypeError, "^argument 'tool_overlay': "),
    ({"memory_namespace": "team"}, TypeError, "^argument 'memory_namespace': "),
])
def test_skill_refuses_bad_arguments(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        skill.Skill("s", "n", "f", **kwargs)


def test_skill_set():
    skills = [skill.Skill("a", "A", "f"), skill.Skill("b", "B", "f")]
    s = skill.SkillSet("set1", "1.2.0", skills)
    assert (s.id, s.version, len(s), repr(s)) == ("set1", "1.2.0", 2, "SkillSet(id=set1, version=1.2.0, skills=2)")
    assert skill.SkillSet("e", "1.0.0-rc.1+b", []).version == "1.0.0-rc.1+b"
    with pytest.raises(ValueError):
        skill.SkillSet("set1", "1.2", skills)
    with pytest.raises(TypeError, match="^argument 'skills': "):
        skill.SkillSet("set1", "1.2.0", "ab")
    with pytest.raises(TypeError, match="^argument 'skills': "):
        skill.SkillSet("set1", "1.2.0", [strategy.SkillRef("a", "A")])


def make(id, priority=5, keywords=None, name=None):
    return P.skill.Skill(id, name or id, "f", keywords=keywords, priority=priority)


@pytest.mark.asyncio
@pytest.mark.parametrize("user", ["", "anything"])
async def test_static_strategy_names_every_skill_in_order(user):
    h = P.skill.static_skill_strategy([make("A", 1), make("B", 9)])
    assert repr(h) == "SkillStrategyHandle"
    assert await probe.applicable(h, user) == [("A", "A", 1), ("B", "B", 9)]


@pytest.mark.asyncio
@pytest.mark.parametrize("keywords, user, applies", [
    (["Deploy"], "please redeploy now", True),
    (["Deploy"], "deplo", False),
    (["Refund"], "I WANT A REFUND", True),
    (["cat"], "concatenate", True),
    (None, "anything", False),
    (["", "x"], "", True),
])
async def test_keyword_matching(keywords, user, applies):
    h = P.skill.keyword_skill_strategy([make("k", keywords=keywords)], {})
    assert [r[0] for r in await probe.applicable(h, user)] == (["k"] if applies else [])


@pytest.mark.asyncio
async def test_keyword_results_sort_by_priority_keeping_ties_in_order():
    skills = [make("X", 5, ["sql"]), make("Y", 7, ["query"]), make("Z", 5, ["sql"]), make("W", 200, ["none"]),
              make("V", 200, ["please"]), make("U", 100, ["please"])]
    h = P.skill.keyword_skill_strategy(skills, {})
    assert [r[0] for r in await probe.applicable(h, "SQL query please")] == ["V", "U", "Y", "X", "Z"]


@pytest.mark.asyncio
async def test_keyword_overrides_are_found_by_name():
    skills = [make("s1", keywords=["bill"], name="Billing"), make("s2", keywords=["ship"], name="Shipping"),
              make("s3", keywords=["ask"], name="Support")]
    overrides = {"Billing": ["invoice"], "Shipping": [], "s3": ["never"], "Nobody": ["x"]}
    h = P.skill.keyword_skill_strategy(skills, overrides)
    overrides["Billing"].append("bill")  # later changes have no effect
    assert [r[0] for r in await probe.applicable(h, "invoice, bill, ship, ask")] == ["s1", "s3"]
    assert [r[0] for r in await probe.applicable(h, "bill")] == []


def test_keyword_strategy_argument_errors():
    with pytest.raises(TypeError, match="^argument 'keywords': "):
        skill.keyword_skill_strategy([], [("a", ["b"])])
    with pytest.raises(TypeError) as info:
        skill.keyword_skill_strategy([skill.Skill("s", "S", "f")], {"S": "word"})
    assert not str(info.value).startswith("argument")
    with pytest.raises(TypeError, match="^argument 'skills': "):
        skill.static_skill_strategy([object()])
