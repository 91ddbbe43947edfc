"""The `context` submodule: fragments packed under a token budget."""
import pytest

from kelvo_agents._native import context, core

F = context.ContextFragment


def test_signatures():
    assert F.__text_signature__ == "(source, priority, estimated_tokens, text)"
    assert context.assemble.__text_signature__ == "(fragments, budget)"
    assert context.RenderedContext.fragments.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="^No constructor defined for RenderedContext$"):
        context.RenderedContext()


@pytest.mark.parametrize("budget,frags,kept,total,left", [
    (100, [], [], 0, 100),
    (100, [("a", 1, 30), ("b", 1, 30), ("c", 1, 40)], ["a", "b", "c"], 100, 0),
    (50, [("A", 1, 30), ("B", 5, 40), ("C", 3, 10)], ["B", "C"], 50, 0),
    (50, [("A", 9, 60), ("B", 1, 20)], ["B"], 20, 30),
    (50, [("first", 2, 40), ("second", 2, 40)], ["first"], 40, 10),
])
def test_assemble(budget, frags, kept, total, left):
    b = core.TokenBudget(budget)
    fragments = [F("src", p, t, text) for text, p, t in frags]
    r = context.assemble(fragments, b)
    assert [f.text for f in r.fragments()] == kept
    assert r.total_tokens == total
    assert b.remaining == left
    assert r.join("|") == "|".join(kept)
    assert repr(r) == f"RenderedContext(fragments={len(kept)}, total_tokens={total})"


def test_fragments_are_fresh_copies():
    r = context.assemble([F("s", 1, 1, "x")], core.TokenBudget(10))
    one, two = r.fragments(), r.fragments()
    assert one[0] is not two[0]
    assert (one[0].source, one[0].priority, one[0].estimated_tokens, one[0].text) == ("s", 1, 1, "x")


def test_fragment_repr_and_ranges():
    assert repr(F('a"b', 255, 3, "t")) == 'ContextFragment(source="a\\"b", priority=255, est_tokens=3)'
    with pytest.raises(OverflowError):
        F("s", 256, 1, "t")
    with pytest.raises(OverflowError):
        F("s", 1, -1, "t")


@pytest.mark.parametrize("fragments,budget,arg", [
    ("abc", core.TokenBudget(1), "fragments"),
    (5, core.TokenBudget(1), "fragments"),
    ([F("s", 1, 1, "t"), "nope"], core.TokenBudget(1), "fragments"),
    ([], 7, "budget"),
])
def test_assemble_argument_errors(fragments, budget, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        context.assemble(fragments, budget)
