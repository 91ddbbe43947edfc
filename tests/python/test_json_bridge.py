"""JSON values across the boundary and version arguments (through the frame test module)."""
import collections
import enum
import json

import pytest

import _frame_test as f


@pytest.mark.parametrize("obj,back", [
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    ({1: "x"}, {"1": "x"}),
    ((1, "two", None, True), [1, "two", None, True]),
    (2**64 - 1, 2**64 - 1),
    (-2**63, -2**63),
    (2**70, 1.1805916207174113e+21),
    (-2**63 - 1, -9.223372036854776e+18),
    ([2**64, True], [1.8446744073709552e+19, True]),
    (1.0, 1.0),
    ("é\u2028\U0001F600", "é\u2028\U0001F600"),
    ({"1": "s", 1: "i"}, {"1": "i"}),
])
def test_roundtrip(obj, back):
    out = f.json_roundtrip(obj)
    assert out == back and type(out) is type(back)
    if isinstance(back, dict):
        assert list(out) == sorted(back)


def same(a, b):
    """Equal, with the same type at every level and the same sign of zero."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b and str(a) == str(b)
    return a == b


def nested(depth):
    v = [1]
    for _ in range(depth):
        v = [v]
    return v


class Level(enum.IntEnum):
    HIGH = 3


class Name(str):
    pass


# Values at the edges of what converts without the text, next to ones that need it: every
# one must come back exactly as the round trip through json.dumps and json.loads gives it
# (key order aside, which follows the native map).
@pytest.mark.parametrize("obj", [
    [-0.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 0.1],
    [2**63 - 1, 2**63, 2**64 - 1, -2**63, 0, -1],
    {"n": Level.HIGH, "s": Name("x"), "t": (1, [2, (3,)]), "b": [True, False, None]},
    {"z": {"y": {"x": []}}, "": "", "é": "\u2028\U0001F600"},
    collections.OrderedDict([("b", 1), ("a", {"k": 1.5})]),
    nested(70),  # deeper than the direct conversion goes
])
def test_plain_values_convert_as_the_json_round_trip_does(obj):
    expected = sort_keys(json.loads(json.dumps(obj)))
    assert same(f.json_roundtrip(obj), expected)


def sort_keys(v):
    if isinstance(v, dict):
        return {k: sort_keys(v[k]) for k in sorted(v)}
    if isinstance(v, list):
        return [sort_keys(x) for x in v]
    return v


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
