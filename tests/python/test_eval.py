"""The eval submodule: outcomes, verdicts, pairwise choices and Python-backed scorers."""
import asyncio

import pytest

from kelvo_agents._native import eval as ev, guest


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def test_submodule_layout():
    assert ev.__all__ == ["PairwiseChoice", "Verdict", "ScorerOutcome", "AsyncScorer", "build_guest_async_scorer"]
    with pytest.raises(TypeError, match="No constructor defined for AsyncScorer"):
        ev.AsyncScorer()
    assert ev.ScorerOutcome.__doc__.endswith("and by Python tests/fixtures that want to round-trip an outcome.")


@pytest.mark.parametrize("cls, good, bad, message", [
    (ev.PairwiseChoice, ["a", "b", "tie"], "A", 'unknown pairwise choice: "A"'),
    (ev.Verdict, ["approved", "rejected", "needs_review"], "Approved", 'unknown verdict: "Approved"'),
])
def test_named_choices(cls, good, bad, message):
    for name in good:
        choice = cls(name)
        assert choice.name == name
        assert repr(choice) == f'{cls.__name__}("{name}")'
        assert choice == cls(name) and hash(choice) == hash(cls(name))
        assert choice != name
    assert cls(good[0]) != cls(good[1])
    with pytest.raises(TypeError):
        cls(good[0]) < cls(good[1])
    with pytest.raises(ValueError, match=f"^{message}$"):
        cls(bad)
    with pytest.raises(TypeError, match="argument 'name': "):
        cls(None)


def test_pairwise_constructors_and_stable_hash():
    assert ev.PairwiseChoice.tie() == ev.PairwiseChoice("tie")
    assert [c.name for c in (ev.PairwiseChoice.a(), ev.PairwiseChoice.b())] == ["a", "b"]
    # The same in every process, so it can key stored results.
    assert hash(ev.Verdict("approved")) == hash(ev.Verdict("approved"))


def test_scorer_outcome_values():
    o = ev.ScorerOutcome(True, 1)
    assert (o.passed, o.score, o.note) == (True, 1.0, "")
    assert repr(o) == 'ScorerOutcome(passed=true, score=1, note="")'
    assert ev.ScorerOutcome(False, 0.1).score == 0.10000000149011612
    assert repr(ev.ScorerOutcome(False, 0.5, 'say "hi"\n')) == r'ScorerOutcome(passed=false, score=0.5, note="say \"hi\"\n")'
    with pytest.raises(TypeError, match="argument 'passed': "):
        ev.ScorerOutcome(1, 1.0)
    with pytest.raises(TypeError):
        ev.ScorerOutcome(True, "high")
    with pytest.raises(TypeError, match="argument 'note': "):
        ev.ScorerOutcome(True, 1.0, None)


def test_building_a_scorer():
    with pytest.raises(KeyError, match='no scorer registered with key "k"'):
        ev.build_guest_async_scorer("k")
    guest.register_scorer_factory("k", object())
    s = ev.build_guest_async_scorer("k")
    assert repr(s) == 'AsyncScorer(key="k")' and s.key == "k"


class Returns:
    def __init__(self, value):
        self.value = value

    def score(self, expected, actual):
        return self.value


class AsyncReturns(Returns):
    async def score(self, expected, actual):
        await asyncio.sleep(0)
        return self.value


class Raises:
    def score(self, expected, actual):
        raise ValueError("nope")


class AsyncRaises:
    async def score(self, expected, actual):
        raise ValueError("late")


class NeedsInstance:
    def score(self, expected, actual):
        return {"passed": True, "score": 1, "note": ""}


@pytest.mark.asyncio
@pytest.mark.parametrize("target, passed, score, note", [
    (Returns({"passed": True, "score": 0.75, "note": "ok"}), True, 0.75, "ok"),
    (Returns({"passed": True, "score": 0.75}), False, 0.0,
     "guest scorer k result: ValueError: ScorerOutcome deserialize: missing field `note`"),
    (Returns((True, 1, "")), True, 1.0, ""),
    (Returns((True, 1)), False, 0.0, "guest scorer k result: ValueError: ScorerOutcome deserialize: "
                                     "invalid length 2, expected struct ScorerOutcome with 3 elements"),
    (Returns((True, 1, "", 4)), False, 0.0, "guest scorer k result: ValueError: ScorerOutcome deserialize: "
                                            "invalid length 4, expected fewer elements in array"),
    (Returns(1), False, 0.0, "guest scorer k result: ValueError: ScorerOutcome deserialize: "
                             "invalid type: integer `1`, expected struct ScorerOutcome"),
    (Returns({"passed": 1, "score": 1, "note": ""}), False, 0.0,
     "guest scorer k result: ValueError: ScorerOutcome deserialize: invalid type: integer `1`, expected a boolean"),
    (Returns({"passed": True, "score": 0.1, "note": ""}), True, 0.10000000149011612, ""),
    (Returns(ev.ScorerOutcome(True, 0.25, "inst")), True, 0.25, "inst"),
    (Returns(object()), False, 0.0, "guest scorer k result: TypeError: Object of type object is not JSON serializable"),
    (AsyncReturns({"passed": False, "score": 2, "note": "async"}), False, 2.0, "async"),
    (AsyncReturns(ev.ScorerOutcome(True, 0.5, "async inst")), True, 0.5, "async inst"),
    (AsyncReturns([True]), False, 0.0, "guest scorer k result: ValueError: ScorerOutcome deserialize: "
                                       "invalid length 1, expected struct ScorerOutcome with 3 elements"),
    (AsyncReturns(object()), False, 0.0,
     "guest scorer k result: TypeError: Object of type object is not JSON serializable"),
    (Raises(), False, 0.0, "guest scorer k call: ValueError: nope"),
    (AsyncRaises(), False, 0.0, "guest scorer k await: ValueError: late"),
    (NeedsInstance, False, 0.0,
     "guest scorer k call: TypeError: NeedsInstance.score() missing 1 required positional argument: 'actual'"),
    (lambda: Returns({"passed": True, "score": 3, "note": "made"}), True, 3.0, "made"),
])
async def test_scoring_outcomes(target, passed, score, note):
    guest.register_scorer_factory("k", target)
    outcome = await ev.build_guest_async_scorer("k").score({"e": 1}, [1, 2])
    assert (outcome.passed, outcome.score, outcome.note) == (passed, score, note)


@pytest.mark.asyncio
async def test_the_scorer_sees_both_values_and_keeps_its_target():
    seen = []

    class Records:
        def score(self, expected, actual):
            seen.append((expected, actual))
            return [True, 1, ""]

    guest.register_scorer_factory("k", Records())
    scorer = ev.build_guest_async_scorer("k")
    guest.register_scorer_factory("k", Raises())
    outcomes = await asyncio.gather(*(scorer.score({"i": i}, "x") for i in range(5)))
    assert all(o.passed for o in outcomes)
    assert sorted(e["i"] for e, _ in seen) == list(range(5))
    with pytest.raises(TypeError):
        scorer.score(object(), 1)
