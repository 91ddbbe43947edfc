"""The `ctx` argument of `Callable.call` / `call_sync`, as a Python target sees it."""
import collections
import math

import pytest

from kelvo_agents._native import callable as kc

DEFAULTS = {
    "tokens_remaining": 1_000_000,
    "time_ms_remaining": 3_600_000,
    "money_micro_usd_remaining": 1_000_000_000,
    "iterations_remaining": 1000,
    "trace": [],
}
U64_MAX = 2**64 - 1


class Recorder:
    """A target that keeps every context dict it was handed, in arrival order."""

    def __init__(self):
        self.seen = []

    def __call__(self, x, ctx):
        self.seen.append(list(ctx.items()))
        return None


@pytest.fixture
def rec():
    return Recorder()


def seen_ctx(rec, *args):
    kc.Callable.from_callable(rec).call_sync(None, *args)
    return dict(rec.seen[-1])


@pytest.mark.parametrize("args", [(), (None,)], ids=["absent", "none"])
def test_defaults_in_key_order(rec, args):
    kc.Callable.from_callable(rec).call_sync(None, *args)
    assert rec.seen == [list(DEFAULTS.items())]


def test_agent_id_comes_first_and_trace_keeps_order(rec):
    kc.Callable.from_callable(rec).call_sync(None, {"agent_id": "a1", "trace": ("first", "second")})
    assert [k for k, _ in rec.seen[0]] == ["agent_id", *DEFAULTS]
    assert dict(rec.seen[0])["agent_id"] == "a1"
    assert dict(rec.seen[0])["trace"] == ["first", "second"]


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class Real:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "ctx, key, expected",
    [
        ({"tokens": 5}, "tokens_remaining", 5),
        ({"tokens": 5, "token_budget": 7}, "tokens_remaining", 7),
        ({"tokens": 5, "token_budget": None}, "tokens_remaining", 5),
        ({"tokens": None}, "tokens_remaining", 1_000_000),
        ({"tokens": 2**32 - 1}, "tokens_remaining", 2**32 - 1),
        ({"tokens": Index(9)}, "tokens_remaining", 9),
        ({"time_ms": 10, "time_budget_ms": 20}, "time_ms_remaining", 20),
        ({"time_ms": U64_MAX}, "time_ms_remaining", U64_MAX),
        ({"iterations": 3}, "iterations_remaining", 3),
        ({"iterations": 3, "iteration_budget": 4}, "iterations_remaining", 4),
        ({"money_usd": 0.25}, "money_micro_usd_remaining", 250_000),
        ({"money_usd": 0.5}, "money_micro_usd_remaining", 500_000),
        ({"money_usd": 3}, "money_micro_usd_remaining", 3_000_000),
        ({"money_usd": -1}, "money_micro_usd_remaining", 0),
        ({"money_usd": 0.0000019999999}, "money_micro_usd_remaining", 1),
        ({"money_usd": math.nan}, "money_micro_usd_remaining", 0),
        ({"money_usd": 1e300}, "money_micro_usd_remaining", U64_MAX),
        ({"money_usd": Real()}, "money_micro_usd_remaining", 2_500_000),
        ({"money_usd": 1.0, "money_budget_usd": 2.0}, "money_micro_usd_remaining", 2_000_000),
        ({"trace": ["a", "b"]}, "trace", ["a", "b"]),
        ({"unrelated": object()}, "tokens_remaining", 1_000_000),
    ],
)
def test_keys_and_conversions(rec, ctx, key, expected):
    assert seen_ctx(rec, ctx)[key] == expected


def test_dict_subclasses_are_read_with_a_plain_lookup(rec):
    class Loud(dict):
        def __getitem__(self, key):
            raise AssertionError("not a plain lookup")

    assert seen_ctx(rec, collections.OrderedDict(tokens=11))["tokens_remaining"] == 11
    assert seen_ctx(rec, Loud(tokens=12))["tokens_remaining"] == 12


@pytest.mark.parametrize("ctx", [[("tokens", 1)], "tokens", 5, collections.ChainMap({"tokens": 1})])
def test_ctx_must_be_a_dict(rec, ctx):
    with pytest.raises(ValueError) as e:
        kc.Callable.from_callable(rec).call_sync(None, ctx)
    assert str(e.value) == "ctx must be a dict or None"
    assert rec.seen == []


@pytest.mark.parametrize(
    "ctx, exc, message",
    [
        ({"tokens": -1}, OverflowError, "out of range integral type conversion attempted"),
        ({"tokens": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        ({"iteration_budget": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        ({"time_ms": 2**64}, OverflowError, "out of range integral type conversion attempted"),
        ({"time_ms": 1.5}, TypeError, "'float' object cannot be interpreted as an integer"),
        ({"tokens": "5"}, TypeError, "'str' object cannot be interpreted as an integer"),
        ({"agent_id": 7}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"trace": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"trace": ["a", 1]}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"money_usd": "1"}, TypeError, "must be real number, not str"),
        # The first failing key, in reading order, decides.
        ({"trace": "abc", "tokens": -1}, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_conversion_errors_propagate_and_nothing_runs(rec, ctx, exc, message):
    with pytest.raises(exc) as e:
        kc.Callable.from_callable(rec).call_sync(None, ctx)
    assert str(e.value) == message
    assert rec.seen == []
