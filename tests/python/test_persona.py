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


# An agent has no persona: its persona key is only checked for a registration.

class Strategies:
    def render(self, ctx, budget):
        return {"system_prompt": "Be brief.", "estimated_tokens": 3}

    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


class Recorder:
    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def resolve(self, ctx, budget):
        self.calls.append((ctx, dict(budget)))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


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
async def test_an_agent_checks_its_persona_key_and_never_resolves_it():
    s = Strategies()
    for kind in ("instruction", "memory", "skill"):
        guest.register_strategy_factory(kind, "k", s)
    spec = agent.AgentSpec("a1", "m")
    with pytest.raises(KeyError) as info:
        agent.Agent.from_spec(spec, "k", "k", "k", persona_key="p")
    assert info.value.args == ("no persona registered with key p",)
    rec = Recorder(ValueError("a turn must not ask the persona"))
    guest.register_persona_reconciler_factory("fails", Reconciler(ValueError("nor resolve a composite")))
    for target in (rec, p.composite_persona_strategy([(p.static_persona_strategy("Ada"), 1.0)], "fails")):
        guest.register_persona_factory("p", target)
        a = agent.Agent.from_spec(spec, "k", "k", "k", persona_key="p")
        assert (await a.run_turn("hello")).text.startswith("[mock]")
    assert rec.calls == []


# The Python-backed strategy and reconciler, resolved the way a native holder would (through
# the probe module's copy, whose registry is its own).

@pytest.fixture
def P(clean_registries):
    import _native_probe

    return _native_probe


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, identity, tokens, left", [
    ({"identity": "Ada"}, "Ada", 0, 100),
    ({"identity": "Ada", "estimated_tokens": 30}, "Ada", 30, 70),
    ({"identity": "Ada", "estimated_tokens": 250}, "Ada", 250, 0),  # more than is left
    # A huge estimate saturates rather than wrapping round to a small one.
    ({"identity": "Ada", "estimated_tokens": 2 ** 40}, "Ada", 2 ** 32 - 1, 0),
    ({"identity": 5, "estimated_tokens": -3}, "", 0, 100),
    ({"identity": "Ada", "estimated_tokens": 2.5}, "Ada", 0, 100),
])
async def test_factory_strategy_results_and_budget(P, answer, identity, tokens, left):
    rec = Recorder(answer)
    P.native.guest.register_persona_factory("f", rec)
    rendered, remaining = await P.resolve_persona(P.native.persona.persona_strategy_from_factory("f"), "hello", 100)
    assert (rendered.identity, rendered.estimated_tokens, remaining) == (identity, tokens, left)
    [(ctx, budget)] = rec.calls
    assert (ctx["turn"]["user"], budget) == ("hello", {"remaining": 100})


@pytest.mark.asyncio
async def test_factory_strategy_takes_a_rendered_persona_and_refuses_other_shapes(P):
    n = P.native
    n.guest.register_persona_factory("native", Recorder(n.persona.RenderedPersona("Native", 4)))
    rendered, remaining = await P.resolve_persona(n.persona.persona_strategy_from_factory("native"))
    assert (rendered.identity, remaining) == ("Native", 96)
    for answer, text in [([1, 2], "internal: persona strategy result: ValueError: persona strategy must return "
                                  "RenderedPersona or dict"),
                         (ValueError("no persona"), "internal: persona strategy resolve: ValueError: no persona")]:
        n.guest.register_persona_factory("bad", Recorder(answer))
        with pytest.raises(n.errors.AgentError) as info:
            await P.resolve_persona(n.persona.persona_strategy_from_factory("bad"))
        assert str(info.value) == text


@pytest.mark.asyncio
async def test_factory_strategy_receivers(P):
    n = P.native
    made = []

    class Fresh:  # the class lacks resolve, its instances have it: one instance per resolve
        def __init__(self):
            made.append(self)
            self.resolve = lambda ctx, budget: {"identity": f"instance {len(made)}"}

    def factory():
        return Recorder({"identity": "from factory"})

    class Later:
        async def resolve(self, ctx, budget):
            return {"identity": "awaited"}

    n.guest.register_persona_factory("class", Fresh)
    n.guest.register_persona_factory("factory", factory)
    n.guest.register_persona_factory("async", Later())
    fresh = n.persona.persona_strategy_from_factory("class")
    assert [(await P.resolve_persona(fresh))[0].identity for _ in range(2)] == ["instance 1", "instance 2"]
    strategy = n.persona.persona_strategy_from_factory("factory")
    assert (await P.resolve_persona(strategy))[0].identity == "from factory"
    assert (await P.resolve_persona(n.persona.persona_strategy_from_factory("async")))[0].identity == "awaited"

    class NoResolve:
        pass

    n.guest.register_persona_factory("none", NoResolve)
    with pytest.raises(n.errors.AgentError, match="^internal: persona strategy resolve: AttributeError: "):
        await P.resolve_persona(n.persona.persona_strategy_from_factory("none"))


@pytest.mark.asyncio
async def test_reconciler_results_and_reported_failures(P):
    n = P.native
    layers = [(n.persona.static_persona_strategy("A"), 1.0),
              (n.persona.jungian_archetype_strategy(n.persona.Archetype("Sage")), 3.0)]
    good = Reconciler({"identity": "merged"})
    n.guest.register_persona_reconciler_factory("good", good)
    rendered, _ = await P.resolve_persona(n.persona.composite_persona_strategy(layers, reconciler_key="good"))
    assert rendered.identity == "merged"
    identities = [(r.identity, w) for r, w in good.seen]
    assert identities == [("A", 1.0), ("Archetype: Sage (individuation=0.50)", 3.0)]

    for answer, text in [(ValueError("nope"), "persona reconciler: ValueError: nope"),
                         ([1], "persona reconciler result: ValueError: persona reconciler must return "
                               "PersonaValue or dict")]:
        n.guest.register_persona_reconciler_factory("bad", Reconciler(answer))
        with pytest.raises(n.errors.AgentError) as info:
            await P.resolve_persona(n.persona.composite_persona_strategy(layers, reconciler_key="bad"))
        assert str(info.value) == "internal: " + text


@pytest.mark.asyncio
async def test_an_async_reconciler_is_awaited(P):
    n = P.native

    class Async:
        async def reconcile(self, layers):
            return n.persona.PersonaValue("merged " + layers[0][0].identity)

    n.guest.register_persona_reconciler_factory("async", Async())
    inner = n.persona.composite_persona_strategy([(n.persona.static_persona_strategy("Ada"), 1.0)],
                                                 reconciler_key="async")
    show = Reconciler({"identity": "outer"})
    n.guest.register_persona_reconciler_factory("show", show)
    await P.resolve_persona(n.persona.composite_persona_strategy([(inner, 1.0)], reconciler_key="show"))
    assert show.seen[0][0].identity == "merged Ada"


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, outcome", [
    ({"identity": "Ada", "salient_traits": [{"label": "calm", "weight": 0.9, "description": "Keeps calm."}],
      "style": {"tone": "warm", "register": None, "verbosity": 2},
      "metadata": {"framework": None, "clearance": "public", "compartments": []}, "estimated_tokens": 3},
     ("Ada", 3)),
    (["Ada", [], {"tone": None, "register": None, "verbosity": None},
      {"framework": None, "clearance": None, "compartments": []}, 1], ("Ada", 1)),
    ({"identity": "Ada"}, "strategy resolution failed: guest persona p: invalid RenderedPersona shape: missing field "),
    (ValueError("no persona"), "strategy resolution failed: guest persona p: ValueError: no persona"),
])
async def test_the_guest_persona_reads_a_whole_record(P, answer, outcome):
    # The guest submodule's own persona adapter, unlike persona_strategy_from_factory's, reads
    # its answer strictly.
    n = P.native
    n.guest.register_persona_factory("p", Recorder(answer))
    handle = n.guest.build_guest_persona("p")
    if isinstance(outcome, str):
        with pytest.raises(n.errors.AgentError) as info:
            await P.resolve_persona(handle)
        assert str(info.value).startswith(outcome)
    else:
        rendered, _ = await P.resolve_persona(handle)
        assert (rendered.identity, rendered.estimated_tokens) == outcome
