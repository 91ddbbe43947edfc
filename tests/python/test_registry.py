"""The artifact registry submodule and its regression gate."""
import asyncio
import math
import struct

import pytest

from kelvo_agents._native import errors, registry as reg

RegistryError = errors.RegistryError


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_submodule_layout():
    assert reg.__all__ == ["ArtifactKind", "ArtifactRecord", "EvalSummary", "Registry"]
    with pytest.raises(TypeError, match="No constructor defined for ArtifactRecord"):
        reg.ArtifactRecord()
    assert reg.Registry.__text_signature__ == "()"


KINDS = ["tool_set", "skill", "persona", "agent", "workflow", "harness", "harness_set", "channel", "avatar"]


@pytest.mark.parametrize("name", KINDS)
def test_artifact_kinds_by_name_and_constructor(name):
    kind = reg.ArtifactKind(name)
    assert kind == getattr(reg.ArtifactKind, name)()
    assert hash(kind) == hash(getattr(reg.ArtifactKind, name)())
    assert kind.name == name
    assert repr(kind) == f'ArtifactKind("{name}")'


def test_artifact_kind_comparisons_and_refusals():
    assert reg.ArtifactKind.skill() != reg.ArtifactKind.agent()
    assert reg.ArtifactKind.skill() != "skill"
    with pytest.raises(TypeError):
        reg.ArtifactKind.skill() < reg.ArtifactKind.agent()
    with pytest.raises(ValueError, match='^unknown artifact kind: "Skill"$'):
        reg.ArtifactKind("Skill")
    with pytest.raises(ValueError, match=r'^unknown artifact kind: "a\\"b\\n"$'):
        reg.ArtifactKind('a"b\n')
    with pytest.raises(TypeError, match="argument 'name': "):
        reg.ArtifactKind(3)


def test_eval_summary_is_single_precision():
    s = reg.EvalSummary(0.7)
    assert s.pass_rate == f32(0.7) == 0.699999988079071
    assert repr(reg.EvalSummary(0.5)) == "EvalSummary(pass_rate=0.500)"
    assert reg.EvalSummary(1).pass_rate == 1.0


def test_publish_replaces_and_lists_one_record_per_key():
    r = reg.Registry()
    r.publish("skill", "s1", "1.0.0", {"v": 1})
    r.publish("skill", "s1", "1.0.0", {"v": 2})
    [record] = r.list("skill")
    assert list(record) == ["id", "version", "payload", "published_at_ms"]
    assert record["payload"] == {"v": 2}
    assert r.list("agent") == []


def test_exact_lookups_and_independent_registries():
    r = reg.Registry()
    r.publish("agent", "a", "1.0.0+a", [1, 2])
    assert r.get("agent", "a", "1.0.0+a")["version"] == "1.0.0+a"
    assert r.get("agent", "a", "1.0.0+b") is None
    assert r.get("skill", "a", "1.0.0+a") is None
    assert reg.Registry().get("agent", "a", "1.0.0+a") is None
    with pytest.raises(ValueError):
        r.get("agent", "a", "1.0")


@pytest.mark.parametrize("versions, latest", [
    (["1.2.0", "1.10.0", "1.10.0-rc.1"], "1.10.0"),
    (["1.0.0-rc.1", "1.0.0"], "1.0.0"),
    (["1.0.0-alpha.9", "1.0.0-alpha.10"], "1.0.0-alpha.10"),
    (["1.0.0+a", "1.0.0", "1.0.0+b"], "1.0.0+b"),
])
def test_latest_follows_semantic_versions(versions, latest):
    r = reg.Registry()
    for v in versions:
        r.publish("workflow", "w", v, v)
    assert r.latest("workflow", "w")["version"] == latest
    assert r.latest("workflow", "other") is None


@pytest.mark.parametrize("current, baseline, tolerance, refusal", [
    (0.85, 0.9, None, None),
    (0.75, 0.8, 0.05, None),
    (0.8, 0.9, None, "policy denied: regression: pass_rate 0.800 < baseline 0.900 - tol 0.050"),
    (0.7, 0.8, 0.05, "policy denied: regression: pass_rate 0.700 < baseline 0.800 - tol 0.050"),
    (0.2, None, None, None),
    (1, 1, 0, None),
    (math.nan, 0.9, None, "policy denied: regression gate: pass_rate is NaN"),
    (0.5, math.nan, None, "policy denied: regression gate: baseline is NaN"),
    (0.5, 0.9, math.nan, "policy denied: regression gate: tol is NaN"),
])
def test_gated_publish(current, baseline, tolerance, refusal):
    r = reg.Registry()
    kwargs = {} if tolerance is None else {"tolerance": tolerance}
    call = lambda: r.publish_gated("harness", "h", "1.0.0", {"p": 1}, current, baseline, **kwargs)
    if refusal:
        with pytest.raises(RegistryError) as raised:
            call()
        assert str(raised.value) == refusal
        assert r.get("harness", "h", "1.0.0") is None
        return
    assert call() is None
    record = r.get("harness", "h", "1.0.0")
    assert record["current_pass_rate"] == f32(current)
    if baseline is None:
        assert "baseline_pass_rate" not in record
    else:
        assert record["baseline_pass_rate"] == f32(baseline)
        assert list(record)[-2:] == ["baseline_pass_rate", "current_pass_rate"]


@pytest.mark.parametrize("call, error", [
    (lambda r: r.publish(1, "s", "1.0.0", None), TypeError),
    (lambda r: r.publish("skill", "s", 1, None), TypeError),
    (lambda r: r.publish("nope", "s", "1.0.0", None), ValueError),
    (lambda r: r.publish("skill", "s", "v1", None), ValueError),
    (lambda r: r.publish("skill", "s", "1.0.0", object()), TypeError),
    (lambda r: r.publish_gated("skill", "s", "1.0.0", None, "0.5"), TypeError),
    (lambda r: r.publish_gated("skill", "s", "1.0.0", None, 0.5, None, None), TypeError),
    (lambda r: r.publish_async("nope", "s", "1.0.0", None), ValueError),
])
def test_bad_arguments_leave_the_store_unchanged(call, error):
    r = reg.Registry()
    with pytest.raises(error):
        call(r)
    assert r.list("skill") == []


@pytest.mark.asyncio
async def test_publish_async_stores_when_it_runs():
    r = reg.Registry()
    awaitable = r.publish_async("channel", "c", "0.1.0", {"x": 1})
    assert await awaitable is None
    assert r.get("channel", "c", "0.1.0")["payload"] == {"x": 1}
    await asyncio.gather(*(r.publish_async("channel", "c", f"0.2.{i}", i) for i in range(20)))
    assert r.latest("channel", "c")["version"] == "0.2.19"
