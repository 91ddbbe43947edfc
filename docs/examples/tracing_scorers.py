"""Scorers backed by Python objects: outcomes, and failures that become failing outcomes."""
import asyncio

from kelvo_agents._native import eval as kelvo_eval
from kelvo_agents._native import guest


class ExactMatch:
    """A scorer answers `score(expected, actual)` with a dict, a (passed, score, note) tuple
    or a ScorerOutcome; the method may be async."""

    async def score(self, expected, actual):
        await asyncio.sleep(0)
        if actual == "boom":
            raise ValueError("cannot score that")
        same = expected == actual
        return kelvo_eval.ScorerOutcome(same, 1.0 if same else 0.0, "exact" if same else "differs")


class Lenient:
    def score(self, expected, actual):
        return {"passed": str(expected).lower() == str(actual).lower(), "score": 0.5}  # no "note"


async def main():
    guest.register_scorer_factory("exact", ExactMatch())
    guest.register_scorer_factory("lenient", Lenient())
    exact = kelvo_eval.build_guest_async_scorer("exact")
    print(exact)
    print(await exact.score({"answer": 42}, {"answer": 42}))
    print(await exact.score("Paris", "paris"))
    # A scorer never raises: what goes wrong comes back as a failing outcome with a note.
    print(await exact.score("Paris", "boom"))
    print(await kelvo_eval.build_guest_async_scorer("lenient").score("Paris", "paris"))

    print(kelvo_eval.Verdict("needs_review"), kelvo_eval.PairwiseChoice.tie() == kelvo_eval.PairwiseChoice("tie"))
    try:
        kelvo_eval.build_guest_async_scorer("missing")
    except KeyError as e:
        print("KeyError:", e)


asyncio.run(main())
