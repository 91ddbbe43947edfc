"""The KeyError a missing guest registration raises, function by function: the `*_from_factory`
functions of the callable, strategy, harness, parser, persona and observability submodules and
the few-shot selector's embedder key quote kind and key; the instruction strategies and the
registry's own readers show them as passed."""
import pytest

from kelvo_agents._native import (callable as kcallable, embed, guest, harness, ingest, instruction, memory,
                                  observability, parser, persona, retriever, strategy)

pytestmark = pytest.mark.usefixtures("clean_guest_registry")

# A key that needs both escapes of the quoted form.
KEY = 'a"b\\'
QUOTED_KEY = '"a\\"b\\\\"'


def quoted(kind):
    return f'no guest factory registered under ("{kind}", {QUOTED_KEY})'


def plain(kind):
    return f"no guest factory registered under ({kind}, {KEY})"


CASES = [
    ("Callable.from_factory", lambda k: kcallable.Callable.from_factory(k), quoted("callable")),
    # Two kinds tried: the last one is named.
    ("tool_strategy_from_factory", strategy.tool_strategy_from_factory, quoted("tool")),
    ("skill_strategy_from_factory", strategy.skill_strategy_from_factory, quoted("skill")),
    ("memory_strategy_from_factory", strategy.memory_strategy_from_factory, quoted("memory")),
    ("routing_strategy_from_factory", strategy.routing_strategy_from_factory, quoted("strategy:routing")),
    ("policy_strategy_from_factory", strategy.policy_strategy_from_factory, quoted("strategy:policy")),
    ("termination_from_factory", harness.termination_from_factory, quoted("strategy:termination")),
    ("loop_strategy_from_factory", harness.loop_strategy_from_factory, quoted("strategy:loop")),
    ("repair_model_from_factory", parser.repair_model_from_factory, quoted("parser:repair_model")),
    ("persona_strategy_from_factory", persona.persona_strategy_from_factory, quoted("persona")),
    ("persona_reconciler_from_factory", persona.persona_reconciler_from_factory, quoted("persona_reconciler")),
    ("composite_persona_strategy", lambda k: persona.composite_persona_strategy([], reconciler_key=k),
     quoted("persona_reconciler")),
    ("tracer_from_factory", observability.tracer_from_factory, quoted("tracer")),
    ("semantic_similarity_selector", lambda k: instruction.semantic_similarity_selector([], k, "q", 1),
     quoted("embedder")),
    # The instruction strategies keep the plain pair.
    ("task_from_factory", instruction.task_from_factory, plain("strategy:task")),
    ("behavior_from_factory", instruction.behavior_from_factory, plain("strategy:behavior")),
    ("instruction_strategy_from_factory", instruction.instruction_strategy_from_factory, plain("instruction")),
    # So do the memory, embed, retriever and ingest submodules.
    ("memory_store_from_factory", memory.memory_store_from_factory, plain("memory")),
    ("embedder_from_factory", embed.embedder_from_factory, plain("embedder")),
    ("retriever_from_factory", retriever.retriever_from_factory, plain("retriever")),
    ("loader_from_factory", ingest.loader_from_factory, plain("loader")),
]


@pytest.mark.parametrize("name, make, text", CASES, ids=[c[0] for c in CASES])
def test_missing_registration_names_kind_and_key(name, make, text):
    with pytest.raises(KeyError) as info:
        make(KEY)
    assert info.value.args == (text,)


def test_a_registration_under_another_kind_is_not_found():
    # Registered, but under a kind none of these functions reads: the error is unchanged.
    guest.register_strategy_factory("persona", KEY, object())
    guest.register_tracer_factory(KEY.upper(), object())
    with pytest.raises(KeyError) as info:
        persona.persona_strategy_from_factory(KEY)
    assert info.value.args == (quoted("persona"),)
    with pytest.raises(KeyError) as info:
        observability.tracer_from_factory(KEY)
    assert info.value.args == (quoted("tracer"),)
