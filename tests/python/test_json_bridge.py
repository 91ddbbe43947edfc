"""JSON values across the boundary and version arguments (through the frame test module)."""
import collections

import pytest

import _frame_test as f


@pytest.mark.parametrize("obj,back", [
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    ({1: "x"}, {"1": "x"}),
    ((1, "two", None, True), [1, "two", None, True]),
    (2**64 - 1, 2**64 - 1),
    (-2**63, -2**63),
    (2**70, 1.1805916207174113e+21),
    (1.0, 1.0),
    ("é\u2028\U0001F600", "é\u2028\U0001F600"),
    ({"1": "s", 1: "i"}, {"1": "i"}),
])
def test_roundtrip(obj, back):
    out = f.json_roundtrip(obj)
    assert out == back and type(out) is type(back)
    if isinstance(back, dict):
        assert list(out) == sorted(back)


def test_integer_and_float_kinds_survive():
    assert type(f.json_roundtrip(1)) is int
    assert type(f.json_roundtrip(1.0)) is float
    assert f.json_text({"b": [1, 1.0, -0.5], "a": "x"}) == '{"a":"x","b":[1,1.0,-0.5]}'


@pytest.mark.parametrize("obj,exc,text", [
    (float("nan"), RuntimeError, "expected value at line 1 column 1"),
    ([1, float("inf")], RuntimeError, "expected value at line 1 column 5"),
    ("\udc00", RuntimeError, "lone leading surrogate in hex escape"),
    ("\ud800", RuntimeError, ""),
    (b"bytes", TypeError, ""),
    ({(1, 2): 3}, TypeError, ""),
])
def test_refusals(obj, exc, text):
    with pytest.raises(exc) as info:
        f.json_roundtrip(obj)
    assert str(info.value).startswith(text)


def test_depth_limit():
    ok = []
    for _ in range(126):
        ok = [ok]
    assert f.json_roundtrip(ok) == ok  # 127 levels deep
    with pytest.raises(RuntimeError, match="^recursion limit exceeded"):
        f.json_roundtrip([ok])


def test_circular_reference_is_refused_by_dumps():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        f.json_roundtrip(loop)


def test_ordered_dict_is_accepted():
    assert f.json_roundtrip(collections.OrderedDict([("z", 1), ("a", 2)])) == {"a": 2, "z": 1}


def test_parse_version():
    assert f.parse_version("1.2.3-rc.1+build.5") == (1, 2, 3, "rc.1", "build.5")
    assert f.parse_version("0.21.0") == (0, 21, 0, "", "")
    for bad in ["v1.2.3", "1.2", "01.2.3", "1.2.3 "]:
        with pytest.raises(ValueError):
            f.parse_version(bad)
    with pytest.raises(ValueError, match="^empty string, expected a semver version$"):
        f.parse_version("")
