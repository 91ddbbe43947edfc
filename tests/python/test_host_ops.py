"""Hooks, builtin hooks, MCP configuration and bridge, the event log and the artifact cache."""
import json
import math
import os
import pathlib
import threading

import pytest

from kelvo_agents._native import host


@pytest.fixture
def root(tmp_path, monkeypatch):
    """A host root for the test; record_to_jsonl writes only below it."""
    monkeypatch.setenv("KELVO_HOST_ROOT", str(tmp_path))
    return tmp_path


# ---------------------------------------------------------------------------------------
# Hooks

def test_new_registry_is_empty_and_dispatches_nothing():
    reg = host.HookRegistry()
    assert reg.list_ids() == []
    assert host.HookDispatcher(reg).dispatch("on_reply", "post", {}) == []


def test_registration_errors_leave_the_registry_unchanged():
    reg = host.HookRegistry()
    with pytest.raises(ValueError, match=r"^bad when `later`$"):
        reg.register_builtin("nope", "e", "later")  # the phase is parsed first
    with pytest.raises(ValueError, match=r"^no builtin `nope`$"):
        reg.register_builtin("nope", "e", "pre")
    for bad, exc in [({"match_": [1]}, TypeError), ({"match_": {1: "x"}}, TypeError),
                     ({"timeout_ms": -1}, OverflowError), ({"timeout_ms": 2**64}, OverflowError),
                     ({"match_": {"k": float("nan")}}, RuntimeError), ({"match_": {"k": object()}}, TypeError)]:
        with pytest.raises(exc):
            reg.register_builtin("redact_secrets", "e", "pre", **bad)
    assert reg.list_ids() == []


def test_dispatcher_shares_the_registry_and_duplicates_both_run():
    reg = host.HookRegistry()
    dispatcher = host.HookDispatcher(reg)
    reg.register_builtin("redact_secrets", "e", "post")  # after the dispatcher was made
    reg.register_builtin("redact_secrets", "e", "post")
    assert reg.list_ids() == ["redact_secrets", "redact_secrets"]
    results = dispatcher.dispatch("e", "post", {"text": "x"})
    assert [r.hook_id for r in results] == ["redact_secrets", "redact_secrets"]
    assert all(r.ok and r.output == {"text": "x"} and r.error is None for r in results)


@pytest.mark.parametrize("dispatched, expected", [
    ("pre", ["pre", "both"]),
    ("post", ["post", "both"]),
    ("both", ["both"]),  # a "both" dispatch runs only hooks registered for both
])
def test_phase_selection(dispatched, expected):
    # One hook per phase, told apart by a match key naming the phase it was registered for.
    reg = host.HookRegistry()
    for phase in ("pre", "post", "both"):
        reg.register_builtin("redact_secrets", "e", phase, match_={"hook": phase})
    d = host.HookDispatcher(reg)
    ran = []
    for phase in ("pre", "post", "both"):
        for r in d.dispatch("e", dispatched, {"hook": phase}):
            assert r.when == dispatched  # the dispatch's phase, not the hook's
            ran.append(phase)
    assert ran == expected


@pytest.mark.parametrize("payload, runs", [
    ({"tool": "x", "more": 1}, True),
    ({"tool": "y"}, False),
    ({}, False),
    ("tool", False),
    ({"tool": "x", "n": 1.0}, True),
])
def test_match_selection(payload, runs):
    reg = host.HookRegistry()
    reg.register_builtin("redact_secrets", "e", "pre", match_={"tool": "x"})
    assert bool(host.HookDispatcher(reg).dispatch("e", "pre", payload)) is runs


def test_match_is_strict_about_number_kinds_and_empty_matches_anything():
    reg = host.HookRegistry()
    reg.register_builtin("redact_secrets", "e", "pre", match_={"n": 1})
    d = host.HookDispatcher(reg)
    assert len(d.dispatch("e", "pre", {"n": 1})) == 1
    assert d.dispatch("e", "pre", {"n": 1.0}) == []
    assert d.dispatch("e", "pre", {"n": True}) == []
    reg2 = host.HookRegistry()
    reg2.register_builtin("redact_secrets", "e", "pre")
    for payload in ([1, 2], 3, None, "s"):
        assert len(host.HookDispatcher(reg2).dispatch("e", "pre", payload)) == 1
    assert host.HookDispatcher(reg2).dispatch("E", "pre", {}) == []  # events compare exactly


def test_failing_hook_is_a_result_not_an_exception():
    reg = host.HookRegistry()
    reg.register_builtin("record_to_jsonl", "e", "post")
    reg.register_builtin("redact_secrets", "e", "post", timeout_ms=0)
    failed, redacted = host.HookDispatcher(reg).dispatch("e", "post", {"text": "api_key=abcdefgh"})
    assert failed.ok is False
    assert failed.error == "hook dispatch error: record_to_jsonl: missing `path`"
    assert failed.output is None
    assert (failed.hook_id, failed.event, failed.when) == ("record_to_jsonl", "e", "post")
    assert redacted.ok is True and redacted.output == {"text": "[REDACTED]"}
    assert isinstance(redacted.duration_ms, int)


def test_dispatch_argument_errors():
    d = host.HookDispatcher(host.HookRegistry())
    with pytest.raises(ValueError, match="bad when `PRE`"):
        d.dispatch("e", "PRE", {})
    with pytest.raises(RuntimeError):
        d.dispatch("e", "pre", {"x": math.inf})
    with pytest.raises(TypeError):
        d.dispatch("e", "pre", object())
    with pytest.raises(TypeError):
        host.HookDispatcher(object())
    with pytest.raises(TypeError, match="No constructor defined for HookResult"):
        host.HookResult()


def test_concurrent_record_hooks_keep_lines_whole_and_results_ordered(root):
    (root / "logs").mkdir()
    reg = host.HookRegistry()
    for _ in range(50):
        reg.register_builtin("record_to_jsonl", "turn", "both")
    pad = "x" * 5000
    results = host.HookDispatcher(reg).dispatch(
        "turn", "both", {"path": "logs/turns.jsonl", "entry": {"pad": pad, "b": 1, "a": 2}})
    assert [r.ok for r in results] == [True] * 50
    assert all(r.output == {"wrote": "logs/turns.jsonl"} for r in results)
    lines = (root / "logs" / "turns.jsonl").read_text().splitlines()
    assert lines == ['{"a":2,"b":1,"pad":"' + pad + '"}'] * 50


# ---------------------------------------------------------------------------------------
# Builtins called directly

@pytest.mark.parametrize("text, cleaned", [
    ("api_key = abcdefgh", "[REDACTED]"),
    ("API-KEY = abcdefgh", "[REDACTED]"),
    ("api_key = abc", "api_key = abc"),
    ("sk-" + "a" * 20 + " sk-" + "b" * 16, "[REDACTED] [REDACTED]"),
    ("api_key=sk-" + "a" * 20, "api_key=[REDACTED]"),
    ("AKIA" + "A1" * 8 + "ZZ", "[REDACTED]ZZ"),
    ("ghp_" + "x" * 30, "[REDACTED]"),
    # Colon and quoted assignments lose their value only.
    ('api_key="abcdefgh12345678"', 'api_key="[REDACTED]"'),
    ('{"api_key": "abcdefgh12345678"}', '{"api_key": "[REDACTED]"}'),
    ("api_key: abcdefgh12345678", "api_key: [REDACTED]"),
    ("api_key = abcdefgh12345678", "[REDACTED]"),
    ('api_key: "abc"', 'api_key: "abc"'),
])
def test_redact_secrets(text, cleaned):
    assert host.redact_secrets({"text": text, "other": 1}) == {"text": cleaned}


def test_redact_secrets_without_text():
    assert host.redact_secrets({"other": "sk-" + "a" * 20}) == {"text": ""}
    assert host.redact_secrets([1]) == {"text": ""}


def test_record_to_jsonl_appends_under_the_root(root):
    (root / "logs").mkdir()
    assert host.record_to_jsonl({"path": "logs/a.jsonl"}) == {"wrote": "logs/a.jsonl"}
    target = str(root / "logs" / "a.jsonl")
    assert host.record_to_jsonl({"path": target, "entry": {"z": 1, "a": None}}) == {"wrote": target}
    assert (root / "logs" / "a.jsonl").read_text() == '{}\n{"a":null,"z":1}\n'


def test_record_to_jsonl_refuses_paths_outside_the_root(root, tmp_path_factory):
    outside = tmp_path_factory.mktemp("outside")
    victim = outside / "victim.jsonl"
    victim.write_text("")
    os.symlink(outside, root / "escape")
    for path in ["../victim.jsonl", str(victim), "escape/victim.jsonl", "no/such/dir.jsonl"]:
        with pytest.raises(RuntimeError) as info:
            host.record_to_jsonl({"path": path, "entry": {"x": 1}})
        assert str(info.value).startswith(f"hook dispatch error: record_to_jsonl: open {path}: ")
    assert victim.read_text() == ""
    with pytest.raises(RuntimeError, match=r"^hook dispatch error: record_to_jsonl: missing `path`$"):
        host.record_to_jsonl({"path": 5})


@pytest.mark.parametrize("reader", [False, True])
def test_record_to_jsonl_refuses_a_fifo_at_once(root, reader):
    fifo = root / "pipe.jsonl"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader else None
    try:
        with pytest.raises(RuntimeError, match=r"^hook dispatch error: record_to_jsonl: open pipe.jsonl: "
                                               r"not a regular file$"):
            host.record_to_jsonl({"path": "pipe.jsonl"})
        # Dispatched with a timeout, the hook comes back as a failed result.
        reg = host.HookRegistry()
        reg.register_builtin("record_to_jsonl", "e", "post", timeout_ms=200)
        (result,) = host.HookDispatcher(reg).dispatch("e", "post", {"path": "pipe.jsonl"})
        assert result.ok is False
        assert result.error == "hook dispatch error: record_to_jsonl: open pipe.jsonl: not a regular file"
    finally:
        if fd is not None:
            os.close(fd)


def test_record_to_jsonl_after_a_torn_line_starts_a_fresh_one(root):
    (root / "j.jsonl").write_text('{"a":1}\n{"b"')
    host.record_to_jsonl({"path": "j.jsonl", "entry": {"c": 3}})
    assert (root / "j.jsonl").read_text() == '{"a":1}\n{"b"\n{"c":3}\n'


# ---------------------------------------------------------------------------------------
# MCP

def test_load_mcp_servers(tmp_path):
    assert host.load_mcp_servers(tmp_path / "missing") == []
    (tmp_path / "b.yaml").write_text("id: a\ncommand: [srv, --flag]\nenv: {TOKEN: env}\n"
                                     "tools:\n  - name: search\n    schema: {type: object}\n")
    (tmp_path / "a.yml").write_text("id: b\ncommand: [other]\n")
    (tmp_path / "notes.txt").write_text("not yaml: [")
    (tmp_path / "D.YAML").write_text("not yaml: [")
    a, b = host.load_mcp_servers(pathlib.Path(tmp_path))
    assert (a.id, a.command, a.env) == ("a", ["srv", "--flag"], {"TOKEN": "env"})
    (tool,) = a.tools
    assert (tool.name, tool.description, tool.schema) == ("search", "", {"type": "object"})
    assert (b.id, b.env, b.tools) == ("b", {}, [])
    (tmp_path / "c.yaml").write_text("id: c\ncommand: srv\n")
    with pytest.raises(RuntimeError, match=r"^yaml error at .*c\.yaml: "):
        host.load_mcp_servers(tmp_path)


def test_mcp_value_classes():
    spec = host.MCPToolSpec("search")
    assert (spec.description, spec.schema) == ("", None)
    config = host.MCPServerConfig("srv", ["run"], env={"A": "1"}, tools=[spec])
    assert config.tools[0] is not config.tools[0]
    with pytest.raises(TypeError):
        host.MCPServerConfig("srv", "run")  # one str is not a command line
    with pytest.raises(TypeError, match="argument 'env'"):
        host.MCPServerConfig("srv", ["run"], env={"A": 1})
    with pytest.raises(TypeError, match="argument 'tools'"):
        host.MCPServerConfig("srv", ["run"], tools=["search"])
    with pytest.raises(TypeError):
        host.McpBridge(spec)


def test_mcp_bridge_stub_and_mock():
    bridge = host.McpBridge(host.MCPServerConfig("srv", ["run"], tools=[host.MCPToolSpec("search")]))
    assert [t.name for t in bridge.tools] == ["search"]
    with pytest.raises(RuntimeError) as info:
        bridge.call("search", {})
    assert str(info.value) == ("mcp error: M8 ships only a stub transport — no mock handler installed "
                               "for `srv` (call=search)")

    seen = []
    bridge.set_mock(lambda name, args: seen.append(name) or args)
    args = {"q": [1, 2], "b": {"c": None}}
    out = bridge.call("unlisted", args)  # names outside `tools` reach the handler too
    assert out == args and out is not args
    assert seen == ["unlisted"]

    bridge.set_mock(lambda name, args: None)
    assert bridge.call("x", 1) is None

    def bad(name, args):
        raise ValueError("bad")
    bridge.set_mock(bad)
    with pytest.raises(RuntimeError, match=r"^mcp error: ValueError: bad$"):
        bridge.call("x", {})
    bridge.set_mock(lambda name, args: object())
    with pytest.raises(RuntimeError, match=r"^mcp error: TypeError: "):
        bridge.call("x", {})
    bridge.set_mock(42)
    with pytest.raises(RuntimeError, match=r"^mcp error: TypeError: 'int' object is not callable$"):
        bridge.call("x", {})


def test_mcp_handler_may_replace_itself():
    bridge = host.McpBridge(host.MCPServerConfig("srv", ["run"]))

    def first(name, args):
        bridge.set_mock(lambda n, a: "second")
        return "first"
    bridge.set_mock(first)
    assert bridge.call("x", {}) == "first"
    assert bridge.call("x", {}) == "second"


# ---------------------------------------------------------------------------------------
# Event log

def test_event_log_round_trip(tmp_path):
    log = host.EventLog(tmp_path / "deep" / "events.jsonl")
    assert log.path == str(tmp_path / "deep" / "events.jsonl")
    assert log.read_all() == []
    log.emit("turn", {"b": 1, "a": "é"})
    log.emit("reply", None, agent_id="a1")
    text = (tmp_path / "deep" / "events.jsonl").read_text(encoding="utf-8")
    first, second = text.splitlines()
    assert first.endswith(',"kind":"turn","agent_id":null,"payload":{"a":"é","b":1}}')
    assert first.startswith('{"ts_ms":')
    a, b = log.read_all()
    assert (a.kind, a.agent_id, list(a.payload)) == ("turn", None, ["a", "b"])
    assert (b.kind, b.agent_id, b.payload) == ("reply", "a1", None)
    assert a.ts_ms <= b.ts_ms
    assert a.payload is not a.payload


def test_event_log_refusals_write_nothing(tmp_path):
    log = host.EventLog(tmp_path / "e.jsonl")
    with pytest.raises(RuntimeError):
        log.emit("k", float("nan"))
    with pytest.raises(TypeError):
        log.emit("k", object())
    with pytest.raises(TypeError):
        log.emit(1, {})
    assert not (tmp_path / "e.jsonl").exists()
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError, match=r"^io error at "):
        host.EventLog(tmp_path / "file" / "e.jsonl").emit("k", {})
    assert host.EventLog(tmp_path).read_all() == []


def test_event_log_reading(tmp_path):
    p = tmp_path / "e.jsonl"
    p.write_text('{"ts_ms":1,"kind":"a","payload":1}\n\n   \n{"ts_ms":2,"kind":"b","payload":2,"agent_id":null}')
    assert [r.kind for r in host.EventLog(p).read_all()] == ["a", "b"]
    p.write_text('{"ts_ms":1,"kind":"a","payload":1}\n{"ts_ms":2,"kind":"b","pay')  # torn last line
    with pytest.raises(RuntimeError) as info:
        host.EventLog(p).read_all()
    assert str(info.value).startswith(f"json error at {p}: ")
    assert "line 2" in str(info.value)
    p.write_text('{"ts_ms":1,"kind":"a"}\n')
    with pytest.raises(RuntimeError, match="missing field `payload`"):
        host.EventLog(p).read_all()


def test_event_log_emit_after_a_torn_line_keeps_the_new_record_whole(tmp_path):
    p = tmp_path / "e.jsonl"
    p.write_text('{"ts_ms":1,"kind":"a","payload":1}\n{"ts_ms":2,"kind":"b","pay')
    host.EventLog(p).emit("c", {"n": 3})
    first, torn, added = p.read_text().splitlines()
    assert torn == '{"ts_ms":2,"kind":"b","pay'
    assert added.endswith(',"kind":"c","agent_id":null,"payload":{"n":3}}')
    with pytest.raises(RuntimeError, match="line 2"):  # the fragment still fails the read
        host.EventLog(p).read_all()
    p.write_text(first + "\n" + added + "\n")
    assert [r.kind for r in host.EventLog(p).read_all()] == ["a", "c"]


def test_event_log_threads_share_one_log(tmp_path):
    log = host.EventLog(tmp_path / "e.jsonl")

    def write(t):
        for i in range(100):
            log.emit("w", {"t": t, "i": i})
    threads = [threading.Thread(target=write, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    records = log.read_all()
    assert len(records) == 400
    for t in range(4):
        assert [r.payload["i"] for r in records if r.payload["t"] == t] == list(range(100))


# ---------------------------------------------------------------------------------------
# Artifact cache

@pytest.mark.parametrize("slug, parts", [
    ("skill:web-search@1.2.0", ("skill", "web-search", "1.2.0")),
    ("agent:bot", ("agent", "bot", None)),
    ("agent:bot@", ("agent", "bot", "")),
    ("persona:a@b@c", ("persona", "a", "b@c")),
])
def test_parse_slug(slug, parts):
    ref = host.parse_slug(slug)
    assert (ref.kind, ref.id, ref.version) == parts


KINDS = '["tool_set", "skill", "persona", "agent", "workflow", "harness", "channel"]'


@pytest.mark.parametrize("slug, message", [
    ("skill", "registry error: invalid slug `skill` (expected kind:id@version)"),
    ("model:x@1", f"registry error: unknown kind `model` (valid: {KINDS})"),
    (":x", f"registry error: unknown kind `` (valid: {KINDS})"),
    ("skill:@1", "registry error: empty id in `skill:@1`"),
])
def test_parse_slug_errors(slug, message):
    with pytest.raises(ValueError) as info:
        host.parse_slug(slug)
    assert str(info.value) == message


def test_cache_resolve_list_delete(tmp_path):
    h = host.HostPaths(tmp_path)
    assert host.list_artifacts(h) == []
    a = host.cache_artifact(h, "skill", "web", "9", {"b": 1, "a": [1]})
    assert (a.kind, a.id, a.version, a.slug) == ("skill", "web", "9", "skill:web@9")
    assert a.path == str(tmp_path / "registry" / "skill" / "web" / "9.json")
    stored = json.loads((tmp_path / "registry" / "skill" / "web" / "9.json").read_text())
    assert list(stored) == ["kind", "id", "version", "payload", "cached_at_ms", "path"]
    back = host.resolve_artifact(h, "skill", "web", "9")
    assert (back.payload, back.cached_at_ms, back.path) == (a.payload, a.cached_at_ms, a.path)
    host.cache_artifact(h, "skill", "web", "10", 2)
    host.cache_artifact(h, "model", "m", "1", 3)
    (tmp_path / "registry" / "skill" / "web" / "bad.json").write_text("{")
    (tmp_path / "registry" / "skill" / "web" / "notes.txt").write_text("x")
    assert [x.slug for x in host.list_artifacts(h)] == ["skill:web@10", "skill:web@9"]
    assert [x.slug for x in host.list_artifacts(h, "model")] == ["model:m@1"]
    assert host.delete_artifact(h, "skill", "web", "9") is True
    assert host.delete_artifact(h, "skill", "web", "9") is False
    with pytest.raises(RuntimeError) as info:
        host.resolve_artifact(h, "skill", "web", "9")
    assert str(info.value) == f"registry error: no cached artifact at {tmp_path}/registry/skill/web/9.json"


def test_artifact_parts_cannot_leave_the_registry(tmp_path):
    h = host.HostPaths(tmp_path / "root")
    (tmp_path / "secret.json").write_text('{"kind":"a","id":"b","version":"c","payload":1}')
    for kind, id_, version in [("..", "..", "../secret"), ("skill", "a/b", "1"), ("skill", "x", "")]:
        for call in (lambda: host.cache_artifact(h, kind, id_, version, 1),
                     lambda: host.resolve_artifact(h, kind, id_, version),
                     lambda: host.delete_artifact(h, kind, id_, version)):
            with pytest.raises(RuntimeError, match=r"^registry error: "):
                call()
    assert (tmp_path / "secret.json").exists()
    with pytest.raises(TypeError, match="argument 'host'"):
        host.cache_artifact(str(tmp_path), "skill", "x", "1", 1)


def test_member_order_in_all():
    names = host.__all__
    for run in (["HookResult", "HookRegistry", "HookDispatcher", "redact_secrets", "record_to_jsonl"],
                ["MCPToolSpec", "MCPServerConfig", "McpBridge", "load_mcp_servers", "EventRecord", "EventLog"],
                ["CachedArtifact", "SlugRef", "parse_slug", "cache_artifact", "resolve_artifact",
                 "delete_artifact", "list_artifacts"]):
        start = names.index(run[0])
        assert names[start:start + len(run)] == run


def test_mcp_handler_may_make_blocking_host_calls():
    # The handler runs on a guest thread, not on a host worker, so a blocking call inside it
    # is not the nested block a worker would refuse.
    inner = host.McpBridge(host.MCPServerConfig("inner", ["x"]))
    inner.set_mock(lambda name, args: {"inner": name})
    registry = host.HookRegistry()
    registry.register_builtin("redact_secrets", "e", "pre")
    outer = host.McpBridge(host.MCPServerConfig("outer", ["x"]))
    outer.set_mock(lambda name, args: [inner.call(name, args),
                                       host.HookDispatcher(registry).dispatch("e", "pre", {"text": name})[0].output])
    assert outer.call("t", {}) == [{"inner": "t"}, {"text": "t"}]
