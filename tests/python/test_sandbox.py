"""The sandbox submodule: the client over a mock-backed harness, sandbox handles, backend
selections, profiles, request intake and the lifecycle event stream."""
import asyncio
import gc
import random
import time

import pytest

from kelvo_agents._native import sandbox

P = sandbox.SandboxProfile
SandboxConfig = sandbox.SandboxConfig
NOT_SUPPORTED = "not supported by this backend: requested sandbox backend is not available on this harness"
AT_CAP = "budget violation: max concurrent sandboxes (64) reached"


@pytest.fixture
def client():
    return sandbox.SandboxClient.local_default()


# ---------------------------------------------------------------------------------------
# The submodule and its classes


def test_classes_in_registration_order():
    assert sandbox.__all__ == ["SandboxClient", "Sandbox", "SandboxConfig", "SandboxProfile", "SandboxEventStream"]
    for name in sandbox.__all__:
        cls = getattr(sandbox, name)
        assert cls.__module__ == "kelvo_agents._native.sandbox"
        assert cls.__qualname__ == name


@pytest.mark.parametrize("cls", [sandbox.SandboxClient, sandbox.Sandbox, P, sandbox.SandboxEventStream])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


DOCS = [
    (sandbox.Sandbox, "A live sandbox in the harness registry."),
    (SandboxConfig, "Backend / topology selection. `profile` is supplied separately to\n`SandboxClient.create`."),
    (sandbox.SandboxClient, None),
    (sandbox.SandboxEventStream, None),
    (SandboxConfig.local, "Pick the most secure locally-available backend."),
    (SandboxConfig.mock, "Force the deterministic in-memory mock backend."),
    (SandboxConfig.docker, '"Insecure dev mode" Docker backend, optionally with a specific image.'),
    (SandboxConfig.firecracker, "Local Firecracker (Linux + KVM) backend."),
    (SandboxConfig.cluster, "Tier-3 cluster: route through the gRPC control plane at `endpoint`."),
    (sandbox.SandboxClient.local_default,
     "Build a client over the mock backend + best-fit scheduler. Runs\ncross-platform with no Docker or KVM."),
    (sandbox.SandboxClient.live_count, None),
    (sandbox.SandboxClient.events, "Subscribe to the lifecycle event stream."),
    (sandbox.Sandbox.destroy, "Async: destroy and de-register this sandbox."),
    (sandbox.SandboxEventStream.recv, "Async `recv()` \u2192 dict, or `None` once the stream closes."),
    (P.value, "snake_case wire value (`python_only`, `full_stack`, \u2026)."),
]


@pytest.mark.parametrize("obj,doc", DOCS, ids=lambda v: getattr(v, "__qualname__", None))
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc


SIGNATURES = [
    (SandboxConfig, "()"),
    (SandboxConfig.docker, "(image=None)"),
    (SandboxConfig.cluster, "(endpoint)"),
    (sandbox.SandboxClient.local_default, "()"),
    (sandbox.SandboxClient.create, "($self, profile, config=None)"),
    (sandbox.SandboxClient.attach, "($self, sandbox_id)"),
    (sandbox.SandboxClient.run, "($self, request)"),
    (sandbox.Sandbox.write_file, "($self, path, data)"),
    (sandbox.Sandbox.run, "($self, command)"),
    (sandbox.SandboxEventStream.recv, "($self)"),
]


@pytest.mark.parametrize("obj,sig", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", None))
def test_text_signatures(obj, sig):
    assert obj.__text_signature__ == sig


def test_event_stream_is_read_with_recv_only(client):
    assert not hasattr(client.events(), "__aiter__")


# ---------------------------------------------------------------------------------------
# SandboxProfile


@pytest.mark.parametrize("member,index,value", [
    (P.PythonOnly, 0, "python_only"), (P.NpmOnly, 1, "npm_only"), (P.RustOnly, 2, "rust_only"),
    (P.PythonAndNpm, 3, "python_and_npm"), (P.FullStack, 4, "full_stack"),
])
def test_profile_members(member, index, value):
    name = repr(member).split(".")[1]
    assert repr(member) == f"SandboxProfile.{name}"
    assert getattr(P, name) is member
    assert int(member) == index and member.value == value
    assert member == index and not (member != index)
    assert member == getattr(P, name) and member != (index + 1)
    assert member != value, "the wire value is not the member"


def test_profile_is_unhashable_and_unordered():
    with pytest.raises(TypeError):
        hash(P.RustOnly)
    with pytest.raises(TypeError):
        P.PythonOnly < P.NpmOnly
    assert (P.PythonOnly == 0.0) is False, "a float does not convert to an integer"


# ---------------------------------------------------------------------------------------
# SandboxConfig


@pytest.mark.parametrize("config,text", [
    (SandboxConfig(), "SandboxConfig(Auto)"),
    (SandboxConfig.local(), "SandboxConfig(Auto)"),
    (SandboxConfig.mock(), "SandboxConfig(Mock)"),
    (SandboxConfig.docker(), "SandboxConfig(Docker { image: None })"),
    (SandboxConfig.docker(image=None), "SandboxConfig(Docker { image: None })"),
    (SandboxConfig.docker('py:3 "slim"\n'), 'SandboxConfig(Docker { image: Some("py:3 \\"slim\\"\\n") })'),
    (SandboxConfig.firecracker(), "SandboxConfig(Firecracker)"),
    (SandboxConfig.cluster("grpc://ctl:7"), 'SandboxConfig(Remote { endpoint: "grpc://ctl:7" })'),
])
def test_config_reprs(config, text):
    assert repr(config) == text


@pytest.mark.parametrize("call,needle", [
    (lambda: SandboxConfig.docker(image=5), "argument 'image'"),
    (lambda: SandboxConfig.cluster(), "endpoint"),
    (lambda: SandboxConfig.cluster(endpoint=1), "argument 'endpoint'"),
    (lambda: SandboxConfig(1), "takes 0 positional arguments"),
])
def test_config_argument_errors(call, needle):
    with pytest.raises(TypeError, match=needle):
        call()


# ---------------------------------------------------------------------------------------
# Request intake (shared by SandboxClient.run and Sandbox.exec)

BAD_REQUESTS = [
    ({"language": "bash"}, "invalid ExecRequest: missing field `code`"),
    ({"code": "x"}, "invalid ExecRequest: missing field `language`"),
    ({"language": "ruby", "code": ""},
     "invalid ExecRequest: unknown variant `ruby`, expected one of `python`, `bash`, `js`, `rust`"),
    ({"language": "bash", "code": "", "timeout_secs": -1}, "invalid ExecRequest: invalid value: integer `-1`"),
    ({"language": "bash", "code": "", "timeout_secs": 1.5}, "invalid ExecRequest: invalid type: floating point"),
    ({"language": "bash", "code": "", "env": None}, "invalid ExecRequest: invalid type: unit value, expected a map"),
    ({"language": "bash", "code": "", "dependencies": None}, "invalid ExecRequest: invalid type: unit value"),
    (["python"], "invalid ExecRequest: invalid length 1"),
    (["python", "x", [], None, {}, None, "extra"], "invalid ExecRequest: invalid length 7"),
    ("bash", "invalid ExecRequest: invalid type: string \"bash\", expected struct ExecRequest"),
]


@pytest.mark.parametrize("request_,message", BAD_REQUESTS)
def test_bad_requests_raise_at_the_call(client, request_, message):
    # Raised by the call itself: no event loop is needed to see it.
    with pytest.raises(ValueError) as info:
        client.run(request_)
    assert str(info.value).startswith(message)


def test_requests_the_json_encoder_refuses_raise_its_error(client):
    with pytest.raises(TypeError, match="not JSON serializable"):
        client.run({"language": "bash", "code": {1, 2}})


@pytest.mark.asyncio
@pytest.mark.parametrize("request_,stdout", [
    ({"language": "bash", "code": "echo hi", "anything": "ignored"}, "[mock:Bash] ran 7 bytes of code with 0 dependency/-ies"),
    (["python", "print(1)"], "[mock:Python] ran 8 bytes of code with 0 dependency/-ies"),
    ({"language": "js", "code": "\u00e9", "dependencies": ["a", "b"], "stdin": None, "env": {"B": "1", "A": "2"},
      "timeout_secs": 3}, "[mock:Js] ran 2 bytes of code with 2 dependency/-ies"),
    ({"language": "rust", "code": "fn main(){}"}, "[mock:Rust] ran 11 bytes of code with 0 dependency/-ies"),
])
async def test_one_shot_runs_answer_the_result_dict(client, request_, stdout):
    out = await client.run(request_)
    assert list(out) == ["exec_id", "exit_code", "stderr", "stdout", "success", "timed_out"]
    assert out["stdout"] == stdout
    assert out["exec_id"].startswith("exec-")
    assert (out["exit_code"], out["success"], out["stderr"], out["timed_out"]) == (0, True, "", False)
    assert client.live_count() == 0


# ---------------------------------------------------------------------------------------
# SandboxClient


def test_client_basics(client):
    assert client.backend == "mock"
    assert repr(client) == "SandboxClient(backend=mock)"
    assert client.live_count() == 0
    with pytest.raises(RuntimeError, match="^no such sandbox: sbx-missing$"):
        client.attach("sbx-missing")
    with pytest.raises(TypeError, match="argument 'sandbox_id'"):
        client.attach(1)


@pytest.mark.asyncio
async def test_create_attach_and_count(client):
    s = await client.create(P.PythonOnly)
    assert s.id.startswith("sbx-") and client.live_count() == 1
    again = client.attach(s.id)
    assert again.id == s.id and again is not s
    await client.create(P.FullStack, SandboxConfig.mock())
    await client.create(P.NpmOnly, None)
    assert client.live_count() == 3
    await client.run({"language": "bash", "code": "true"})
    assert client.live_count() == 3


@pytest.mark.asyncio
@pytest.mark.parametrize("config", [SandboxConfig.docker(), SandboxConfig.docker("img"), SandboxConfig.firecracker(),
                                    SandboxConfig.cluster("grpc://x")])
async def test_selections_the_mock_cannot_serve(client, config):
    with pytest.raises(RuntimeError, match=f"^{NOT_SUPPORTED}$"):
        await client.create(P.PythonOnly, config)
    assert client.live_count() == 0


@pytest.mark.parametrize("profile,config,needle", [
    (0, None, "argument 'profile'"),
    ("python_only", None, "argument 'profile'"),
    (P.PythonOnly, "mock", "argument 'config'"),
])
def test_create_argument_errors_raise_at_the_call(client, profile, config, needle):
    with pytest.raises(TypeError, match=needle):
        client.create(profile, config)


@pytest.mark.asyncio
async def test_two_clients_share_nothing():
    a, b = sandbox.SandboxClient.local_default(), sandbox.SandboxClient.local_default()
    s = await a.create(P.RustOnly)
    with pytest.raises(RuntimeError, match="no such sandbox"):
        b.attach(s.id)
    assert (a.live_count(), b.live_count()) == (1, 0)


@pytest.mark.asyncio
async def test_the_cap_refuses_the_65th_create_and_fork(client):
    made = [await client.create(P.PythonOnly) for _ in range(64)]
    with pytest.raises(RuntimeError, match=f"^{AT_CAP.replace('(', '[(]').replace(')', '[)]')}$"):
        await client.create(P.PythonOnly)
    with pytest.raises(RuntimeError, match="max concurrent sandboxes"):
        await made[0].fork()
    assert client.live_count() == 64
    await client.run({"language": "bash", "code": "still fine"})
    await made[0].destroy()
    assert client.live_count() == 63
    await made[1].fork()
    assert client.live_count() == 64


# ---------------------------------------------------------------------------------------
# Cancelled creates and forks


def start_call(kind, client, parent):
    return client.create(P.PythonOnly) if kind == "create" else parent.fork()


def block_until_registered(client, before):
    """Holds the loop's thread until the call's sandbox is registered (the count was `before`):
    the backend has returned, and the outcome cannot reach the future before the loop runs
    again."""
    deadline = time.monotonic() + 30
    while client.live_count() == before and time.monotonic() < deadline:
        time.sleep(0.0005)
    assert client.live_count() == before + 1


async def settles_at(client, count):
    """The live count once it is `count`, or after a 30 s hang guard: the sandbox of a cancelled
    call is destroyed by a task of its own. Nothing may be registering meanwhile."""
    deadline = time.monotonic() + 30
    while (seen := client.live_count()) != count and time.monotonic() < deadline:
        await asyncio.sleep(0.001)
    return seen


async def quiet_count(client, count):
    """The live count once the work of every call made so far has ended and `count` is
    reached (or the hang guard passed). A call cancelled early may still be running; the calls
    of one loop start in the order they were made, so once a later create has answered,
    nothing of theirs registers any more."""
    probe = await client.create(P.PythonOnly)
    seen = await settles_at(client, count + 1)
    await probe.destroy()
    return seen - 1


@pytest.mark.asyncio
@pytest.mark.parametrize("kind,made_kind", [("create", "created"), ("fork", "forked")])
async def test_a_call_cancelled_after_the_backend_returned_destroys_its_sandbox(client, kind, made_kind):
    parent = await client.create(P.PythonOnly)
    stream = client.events()
    for _ in range(3):
        pending = start_call(kind, client, parent)
        block_until_registered(client, 1)
        assert pending.cancel()
        assert await settles_at(client, 1) == 1, "the cancelled call left its sandbox counted"
    events = [await asyncio.wait_for(stream.recv(), 30) for _ in range(6)]
    assert [e["kind"] for e in events] == [made_kind, "destroyed"] * 3
    made_ids = [e["id"] if kind == "create" else e["child"] for e in events[0::2]]
    assert [e["id"] for e in events[1::2]] == made_ids
    assert parent.id not in made_ids
    # Every place under the cap is there again.
    rest = [await client.create(P.PythonOnly) for _ in range(63)]
    assert client.live_count() == 64
    with pytest.raises(RuntimeError, match="max concurrent sandboxes"):
        await client.create(P.PythonOnly)
    for s in rest:
        client.attach(s.id)


@pytest.mark.asyncio
async def test_many_calls_cancelled_at_random_points_leave_the_count_as_it_was(client):
    parent = await client.create(P.PythonOnly)
    rng = random.Random(68)
    kept = []
    for i in range(240):
        point = rng.randrange(5)
        if point == 3:  # right after the backend returned
            assert await quiet_count(client, 1 + len(kept)) == 1 + len(kept)
        pending = start_call("create" if i % 2 else "fork", client, parent)
        if point == 1:
            await asyncio.sleep(0)
        elif point == 2:
            time.sleep(rng.random() * 0.002)  # the work runs meanwhile; its outcome waits for the loop
        elif point == 3:
            block_until_registered(client, 1 + len(kept))
        elif point == 4:
            for _ in range(rng.randrange(1, 4)):
                await asyncio.sleep(0)
        if not pending.cancel():  # it had finished: its sandbox is the caller's to destroy
            kept.append(pending.result())
        if len(kept) >= 8:
            for s in kept:
                await s.destroy()
            kept.clear()
            assert await quiet_count(client, 1) == 1
    for s in kept:
        await s.destroy()
    assert await quiet_count(client, 1) == 1
    made = [await client.create(P.PythonOnly) for _ in range(63)]
    assert len(made) == 63 and client.live_count() == 64


# ---------------------------------------------------------------------------------------
# Sandbox


@pytest.mark.asyncio
async def test_sandbox_operations(client):
    s = await client.create(P.PythonOnly)
    assert repr(s) == f"Sandbox(id={s.id})"
    out = await s.exec({"language": "python", "code": "print(1)", "dependencies": ["x", "y"]})
    assert out["stdout"] == "[mock:Python] ran 8 bytes of code with 2 dependency/-ies"
    out = await s.run("ls -la")
    assert out["stdout"] == "[mock:Bash] ran 6 bytes of code with 0 dependency/-ies"
    with pytest.raises(RuntimeError, match="^budget violation: profile PythonOnly cannot run language Js$"):
        await s.exec({"language": "js", "code": "1"})

    assert await s.write_file("a.bin", b"\x00\xff") is None
    assert await s.read_file("a.bin") == b"\x00\xff"
    await s.write_file("a.bin", bytearray(b"ab"))
    assert await s.read_file("a.bin") == b"ab"
    await s.write_file("list", [1, 2, 255])
    assert await s.read_file("list") == bytes([1, 2, 255])
    with pytest.raises(RuntimeError, match="^guest agent error: no such file: ./list$"):
        await s.read_file("./list")

    snap = await s.snapshot()
    assert snap.startswith("snap-") and snap != await s.snapshot()


@pytest.mark.parametrize("data,error", [
    ("text", TypeError), (5, TypeError), ([256], OverflowError), ([-1], OverflowError), (["a"], TypeError)])
@pytest.mark.asyncio
async def test_write_file_data_must_be_bytes_like(client, data, error):
    s = await client.create(P.PythonOnly)
    with pytest.raises(error) as info:
        s.write_file("f", data)
    if data == "text":
        assert str(info.value).endswith("Can't extract `str` to `Vec`")
        assert "argument 'data'" in str(info.value)


@pytest.mark.asyncio
async def test_fork_copies_files_and_counts(client):
    parent = await client.create(P.NpmOnly)
    await parent.write_file("f", b"parent")
    events = client.events()
    child = await parent.fork()
    assert child.id != parent.id and child.id.startswith("sbx-")
    assert client.live_count() == 2
    assert await child.read_file("f") == b"parent"
    await child.write_file("g", b"child")
    with pytest.raises(RuntimeError, match="no such file: g"):
        await parent.read_file("g")
    forked = await events.recv()
    assert list(forked) == ["child", "kind", "parent", "snapshot"]
    assert (forked["kind"], forked["parent"], forked["child"]) == ("forked", parent.id, child.id)
    assert forked["snapshot"].startswith("snap-")
    await child.destroy()
    assert client.live_count() == 1
    assert (await parent.run("still here"))["success"]


@pytest.mark.asyncio
async def test_a_destroyed_sandbox_fails_with_the_three_not_found_texts(client):
    s = await client.create(P.FullStack)
    await s.destroy()
    missing = f"^sandbox not found: {s.id}$"
    for attempt in (lambda: s.exec({"language": "bash", "code": "x"}), lambda: s.run("x"), s.fork, s.snapshot, s.destroy):
        with pytest.raises(RuntimeError, match=missing):
            await attempt()
    for attempt in (lambda: s.read_file("f"), lambda: s.write_file("f", b"")):
        with pytest.raises(RuntimeError, match="^sandbox not found$"):
            await attempt()
    with pytest.raises(RuntimeError, match=f"^no such sandbox: {s.id}$"):
        client.attach(s.id)
    assert s.id.startswith("sbx-"), "the handle itself stays usable as an object"


# ---------------------------------------------------------------------------------------
# Events


async def recv_all(stream, n):
    return [await stream.recv() for _ in range(n)]


@pytest.mark.asyncio
async def test_event_dicts_of_a_sandbox_life(client):
    stream = client.events()
    s = await client.create(P.RustOnly)
    await s.exec({"language": "rust", "code": "x"})
    with pytest.raises(RuntimeError):
        await s.exec({"language": "python", "code": "x"})
    await s.run("echo")
    await s.destroy()
    events = await recv_all(stream, 8)
    assert [e["kind"] for e in events] == ["created", "exec_started", "exec_ended", "exec_started", "exec_error",
                                           "exec_started", "exec_ended", "destroyed"]
    assert events[0] == {"boot_ms": 0, "id": s.id, "kind": "created", "profile": "rust_only"}
    assert list(events[0]) == ["boot_ms", "id", "kind", "profile"]
    assert events[1] == {"id": s.id, "kind": "exec_started", "language": "rust"}
    assert list(events[2]) == ["elapsed_ms", "exec_id", "exit_code", "id", "kind"]
    assert events[2]["exit_code"] == 0 and isinstance(events[2]["elapsed_ms"], int)
    assert events[4] == {"error": "budget violation: profile RustOnly cannot run language Python", "id": s.id,
                         "kind": "exec_error"}
    assert events[5]["language"] == "bash"
    assert events[7] == {"id": s.id, "kind": "destroyed"}


@pytest.mark.asyncio
async def test_a_one_shot_run_publishes_its_whole_life(client):
    stream = client.events()
    await client.run({"language": "js", "code": "1"})
    events = await recv_all(stream, 4)
    assert [e["kind"] for e in events] == ["created", "exec_started", "exec_ended", "destroyed"]
    assert events[0]["profile"] == "npm_only"
    assert len({e["id"] for e in events}) == 1


@pytest.mark.asyncio
async def test_streams_see_only_later_events_and_wait_when_idle(client):
    await client.create(P.PythonOnly)
    stream = client.events()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.recv(), 0.05)
    # The abandoned receive kept the stream's place: the next event still arrives.
    s = await client.create(P.NpmOnly)
    assert await stream.recv() == {"boot_ms": 0, "id": s.id, "kind": "created", "profile": "npm_only"}


@pytest.mark.asyncio
async def test_concurrent_receives_take_turns(client):
    stream = client.events()
    pending = [asyncio.ensure_future(stream.recv()) for _ in range(3)]
    await asyncio.sleep(0)
    made = [await client.create(P.PythonOnly) for _ in range(3)]
    got = await asyncio.gather(*pending)
    assert [e["id"] for e in got] == [s.id for s in made]


@pytest.mark.asyncio
async def test_a_lagging_stream_skips_to_the_oldest_kept_event(client):
    stream = client.events()
    for _ in range(150):  # four events each: 600, against a capacity of 256
        await client.run({"language": "bash", "code": "x"})
    first = await stream.recv()
    # 600 - 256 = 344 events were lost, which is 86 whole runs: the oldest kept is a created.
    assert first["kind"] == "created"
    rest = await recv_all(stream, 255)
    assert [e["kind"] for e in rest[-3:]] == ["exec_started", "exec_ended", "destroyed"]


@pytest.mark.asyncio
async def test_a_stream_closes_once_client_and_sandboxes_are_gone():
    client = sandbox.SandboxClient.local_default()
    stream = client.events()
    s = await client.create(P.PythonOnly)
    del client
    gc.collect()
    await s.destroy()
    first = await stream.recv()
    assert first["kind"] == "created", "events kept for the reader are still delivered"
    assert (await stream.recv())["kind"] == "destroyed"
    del s
    gc.collect()
    assert await stream.recv() is None
    assert await stream.recv() is None
