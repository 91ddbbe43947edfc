"""The persona submodule: typing codes, persona records, strategies, emphases and reconcilers."""
import pytest

from kelvo_agents._native import agent, errors, guest
from kelvo_agents._native import persona as p


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def test_registration_order():
    names = [n for n in vars(p) if not n.startswith("__")]
    assert names == [
        "StyleSpec", "PersonaMetadata", "TraitFragment", "PersonaValue", "RenderedPersona", "PersonaSet",
        "MbtiType", "CognitiveFunction", "CognitiveStack", "Archetype", "TraitRenderer", "Persona",
        "PersonaEmphasis", "PersonaReconciler", "static_persona_strategy", "mbti_persona_strategy",
        "jungian_archetype_strategy", "big_five_persona_strategy", "composite_persona_strategy",
        "persona_strategy_from_factory", "static_emphasis", "task_adaptive", "audience_adaptive",
        "goal_conditioned", "mood_state", "persona_reconciler_from_factory"]
    assert p.StyleSpec.__module__ == "kelvo_agents._native.persona"
    assert p.PersonaValue.__text_signature__ == "(identity, salient_traits=..., style=None, metadata=None)"


def test_record_text_forms_and_getters():
    t = p.TraitFragment("calm", 0.1, 'says "hi"\n')
    assert repr(t) == str(t) == 'TraitFragment(label="calm", weight=0.1, description="says \\"hi\\"\\n")'
    assert t.weight == 0.10000000149011612
    assert repr(p.TraitFragment("x", 1, "")) == 'TraitFragment(label="x", weight=1, description="")'
    assert repr(p.StyleSpec()) == "StyleSpec(tone=None, register=None, verbosity=None)"
    assert repr(p.StyleSpec(tone="warm", verbosity=2)) == 'StyleSpec(tone=Some("warm"), register=None, verbosity=Some(2))'
    assert repr(p.PersonaMetadata("static")) == 'PersonaMetadata(framework=Some("static"))'
    v = p.PersonaValue('Ada "the" guide')
    assert repr(v) == 'PersonaValue(identity="Ada \\"the\\" guide", traits=0)'
    assert (v.salient_traits, v.style.tone, v.style.verbosity, v.metadata.framework) == ([], None, None, None)
    v2 = p.PersonaValue("A", [t, t], p.StyleSpec("warm"), p.PersonaMetadata("x"))
    traits = v2.salient_traits
    traits.append(t)
    assert len(v2.salient_traits) == 2 and v2.style.tone == "warm" and v2.metadata.framework == "x"
    r = p.RenderedPersona("Ada", 0)
    assert repr(r) == 'RenderedPersona(identity="Ada", est_tokens=0)'
    assert (r.salient_traits, r.style.register, r.metadata.framework) == ([], None, None)
    assert repr(p.TraitRenderer()) == "TraitRenderer(default)"


@pytest.mark.parametrize("call, exc", [
    (lambda: p.StyleSpec(verbosity=256), OverflowError),
    (lambda: p.StyleSpec(verbosity=-1), OverflowError),
    (lambda: p.RenderedPersona("a", 2 ** 32), OverflowError),
    (lambda: p.PersonaValue("a", "abc"), TypeError),
    (lambda: p.PersonaValue("a", [1]), TypeError),
    (lambda: p.PersonaSet("s", "1.0.0"), NotImplementedError),
    (lambda: p.PersonaSet("s", "one"), ValueError),
    (lambda: p.Persona(), TypeError),
])
def test_record_refusals(call, exc):
    with pytest.raises(exc):
        call()


def test_typing_codes():
    m = p.MbtiType("intj")
    assert (m.code, str(m), repr(m)) == ("INTJ", "INTJ", "MbtiType(INTJ)")
    assert m == p.MbtiType("INTJ") and m != p.MbtiType("ENFP") and m != "INTJ"
    with pytest.raises(TypeError):
        m < p.MbtiType("INTJ")
    with pytest.raises(TypeError):
        hash(m)
    for bad, shown in [("", '""'), ("intjx", '"INTJX"'), ("abcd", '"ABCD"')]:
        with pytest.raises(ValueError, match=f"^invalid MBTI type: {shown} \\(expected one of the 16"):
            p.MbtiType(bad)
    assert repr(p.Archetype("Hero")) == "Archetype(Hero)" and str(p.Archetype("Hero")) == "Hero"
    with pytest.raises(ValueError, match='^invalid archetype: "sage" \\(expected Sage/Caregiver/'):
        p.Archetype("sage")
    with pytest.raises(ValueError, match='^invalid cognitive function: "FE" \\(expected Ni/Ne/Si/Se/Ti/Te/Fi/Fe\\)$'):
        p.CognitiveFunction("FE")
    fe = p.CognitiveFunction("Fe")
    assert repr(p.CognitiveStack(fe, fe, fe, fe)) == "CognitiveStack(dom=Fe, aux=Fe, tert=Fe, inf=Fe)"


def test_builders_and_their_refusals():
    assert repr(p.static_persona_strategy("x")) == "Persona(strategy=<dyn>)"
    assert repr(p.jungian_archetype_strategy(p.Archetype("Sage"), individuation=None)) == "Persona(strategy=<dyn>)"
    assert repr(p.composite_persona_strategy([])) == "Persona(strategy=<dyn>)"
    assert repr(p.mood_state(5)) == "PersonaEmphasis(strategy=<dyn>)"
    with pytest.raises(TypeError, match="^argument 'archetype': "):
        p.jungian_archetype_strategy("Hero")
    with pytest.raises(TypeError, match="^argument 'pressure': "):
        p.mood_state(None)
    with pytest.raises(TypeError, match="^argument 'layers': "):
        p.composite_persona_strategy([(p.static_emphasis(), 1.0)], reconciler_key="missing")
    with pytest.raises(KeyError):
        p.composite_persona_strategy([], reconciler_key="missing")
    with pytest.raises(TypeError, match="^argument 'mbti_type': "):
        p.mbti_persona_strategy("INTJ")
    with pytest.raises(NotImplementedError, match="ExpressionLevel is private"):
        p.mbti_persona_strategy(p.MbtiType("INTJ"))
    with pytest.raises(NotImplementedError, match="BigFiveScores is private"):
        p.big_five_persona_strategy({})
    with pytest.raises(TypeError):
        p.big_five_persona_strategy({"openness": "high"})
    with pytest.raises(TypeError, match="^argument 'scores': "):
        p.big_five_persona_strategy([])
    with pytest.raises(KeyError):
        p.persona_strategy_from_factory("nobody")


# The Python-backed strategy and reconciler are exercised through an agent turn and through
# a composite, which is what calls them.

class Recorder:
    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def resolve(self, ctx, budget):
        self.calls.append((ctx, budget))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


class Strategies:
    def render(self, ctx, budget):
        return {"system_prompt": "Be brief.", "estimated_tokens": 3}

    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


def register_strategies():
    s = Strategies()
    for kind in ("instruction", "memory", "skill"):
        guest.register_strategy_factory(kind, "k", s)


def agent_with(persona_target):
    register_strategies()
    guest.register_persona_factory("p", persona_target)
    return agent.Agent.from_spec(agent.AgentSpec("a1", "m"), "k", "k", "k", persona_key="p")


@pytest.mark.asyncio
async def test_an_agent_presents_its_persona_each_turn():
    rec = Recorder({"identity": "Ada", "salient_traits": [], "style": {}, "metadata": {}, "estimated_tokens": 1})
    a = agent_with(rec)
    assert (await a.run_turn("hello")).text.startswith("[mock]")
    assert len(rec.calls) == 1
    ctx, budget = rec.calls[0]
    assert ctx["turn"]["user"] == "hello" and budget["remaining"] > 0
    # A native strategy registered under the key is presented as it is.
    assert (await agent_with(p.composite_persona_strategy([(p.static_persona_strategy("Ada"), 1.0)]))
            .run_turn("hi")).text.startswith("[mock]")
    broken = agent_with(Recorder(ValueError("no persona")))
    with pytest.raises(errors.AgentError, match="^strategy resolution failed: guest persona p: ValueError: no persona$"):
        await broken.run_turn("hi")


class Reconciler:
    def __init__(self, answer):
        self.answer = answer
        self.seen = None

    def reconcile(self, layers):
        self.seen = layers
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.mark.asyncio
async def test_reconciler_results_and_reported_failures():
    layers = [(p.static_persona_strategy("A"), 1.0), (p.jungian_archetype_strategy(p.Archetype("Sage")), 3.0)]
    good = Reconciler({"identity": "merged"})
    guest.register_persona_reconciler_factory("good", good)
    composite = p.composite_persona_strategy(layers, reconciler_key="good")
    guest.register_persona_factory("c", composite)
    register_strategies()
    a = agent.Agent.from_spec(agent.AgentSpec("a1", "m"), "k", "k", "k", persona_key="c")
    await a.run_turn("hi")
    identities = [(r.identity, w) for r, w in good.seen]
    assert identities == [("A", 1.0), ("Archetype: Sage (individuation=0.50)", 3.0)]

    for answer, text in [(ValueError("nope"), "persona reconciler: ValueError: nope"),
                         ([1], "persona reconciler result: ValueError: persona reconciler must return "
                               "PersonaValue or dict")]:
        guest.register_persona_reconciler_factory("bad", Reconciler(answer))
        guest.register_persona_factory("c", p.composite_persona_strategy(layers, reconciler_key="bad"))
        bad = agent.Agent.from_spec(agent.AgentSpec("a1", "m"), "k", "k", "k", persona_key="c")
        with pytest.raises(errors.AgentError) as info:
            await bad.run_turn("hi")
        assert str(info.value) == "internal: " + text


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, identity", [
    ({"identity": "Ada"}, "Ada"),
    ({"identity": "Ada", "estimated_tokens": 2 ** 40}, "Ada"),
    ({"identity": 5, "estimated_tokens": -3}, ""),
    (p.RenderedPersona("Native", 4), "Native"),
])
async def test_factory_strategy_results(answer, identity):
    guest.register_persona_factory("f", Recorder(answer))
    factory = p.persona_strategy_from_factory("f")
    rec = Reconciler({"identity": "x"})
    guest.register_persona_reconciler_factory("r", rec)
    guest.register_persona_factory("c", p.composite_persona_strategy([(factory, 1.0)], reconciler_key="r"))
    register_strategies()
    await agent.Agent.from_spec(agent.AgentSpec("a1", "m"), "k", "k", "k", persona_key="c").run_turn("hi")
    (rendered, _), = rec.seen
    assert rendered.identity == identity


@pytest.mark.asyncio
async def test_factory_strategy_refuses_a_list():
    guest.register_persona_factory("f", Recorder([1, 2]))
    guest.register_persona_factory("c", p.composite_persona_strategy([(p.persona_strategy_from_factory("f"), 1.0)]))
    register_strategies()
    a = agent.Agent.from_spec(agent.AgentSpec("a1", "m"), "k", "k", "k", persona_key="c")
    with pytest.raises(errors.AgentError, match="^internal: persona strategy result: ValueError: persona strategy "
                                                 "must return RenderedPersona or dict$"):
        await a.run_turn("hi")


@pytest.mark.asyncio
async def test_an_async_reconciler_is_awaited():
    class Async:
        async def reconcile(self, layers):
            return p.PersonaValue("merged " + layers[0][0].identity)

    class Show:
        def __init__(self):
            self.seen = None

        def reconcile(self, layers):
            self.seen = layers[0][0].identity
            return {"identity": self.seen}

    guest.register_persona_reconciler_factory("async", Async())
    inner = p.composite_persona_strategy([(p.static_persona_strategy("Ada"), 1.0)], reconciler_key="async")
    show = Show()
    guest.register_persona_reconciler_factory("show", show)
    await agent_with(p.composite_persona_strategy([(inner, 1.0)], reconciler_key="show")).run_turn("hi")
    assert show.seen == "merged Ada"
