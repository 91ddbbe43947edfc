"""The conversation side of the voice submodule: modes, options, transcripts, conversation
agents (the echo agent and Python guests), conversations in both modes and their events."""
import asyncio
import gc
import json
import os
import threading
import time
import weakref

import pytest

from kelvo_agents._native import guest, tts, voice

# Only a guard against hangs: every wait here is expected to end far sooner.
HANG_GUARD = 10

OURS = ["ConversationMode", "ConversationOptions", "ConversationAgent", "InboundTranscript", "ConversationEvent",
        "Conversation", "ConversationEventStream", "noop_agent", "conversation_agent_from_factory"]

pytestmark = pytest.mark.usefixtures("clean_guest_registry")


async def next_of(it):
    return await asyncio.wait_for(it.__anext__(), HANG_GUARD)


async def take(it, n):
    return [await next_of(it) for _ in range(n)]


def turn_based(agent=None, options=None, backend=None):
    return voice.Conversation.open_turn_based(backend or tts.mock_tts(), agent or voice.noop_agent(), options)


def thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


# ---------------------------------------------------------------------------------------
# The submodule and its classes

def test_submodule_layout_and_class_objects():
    assert voice.__name__ == "voice"
    ours = [n for n in voice.__all__ if n in OURS]
    assert ours == OURS
    # The voice-session classes, when present, come first.
    assert voice.__all__[-len(OURS):] == OURS
    for name in OURS[:7]:
        cls = getattr(voice, name)
        assert cls.__module__ == "kelvo_agents._native.voice"
    for name in ["ConversationMode", "ConversationAgent", "ConversationEvent", "Conversation",
                 "ConversationEventStream"]:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            getattr(voice, name)()
    assert voice.ConversationOptions.__text_signature__ == "(*, voice_id=None, instructions=None, language=None, extra=None)"
    assert voice.InboundTranscript.__text_signature__ == "(text, is_final=True)"
    assert voice.Conversation.open.__text_signature__ == "(tts, agent, mode, options=None)"
    assert voice.Conversation.feed.__text_signature__ == "($self, pcm_bytes)"
    assert voice.conversation_agent_from_factory.__text_signature__ == "(key)"
    assert voice.ConversationEvent.__doc__ == (
        "Discriminated event emitted from a `Conversation`'s event stream.\n"
        "The variants correspond to `ConversationEvent` in `tts-voice`.")
    assert voice.Conversation.__doc__.startswith(
        "Bidirectional voice session built on a `TextToSpeech` handle and a\n`ConversationAgent`.")
    assert voice.ConversationMode.__doc__.startswith("`ConversationMode` \u2014 `TurnBased` (caller drives")


def test_modes_compare_by_kind_only():
    a, b = voice.ConversationMode.turn_based(), voice.ConversationMode.turn_based()
    assert a.kind == b.kind == "turn_based" and a != b
    assert repr(a) == "ConversationMode.turn_based"
    u = voice.ConversationMode.unified_realtime()
    assert (u.kind, repr(u)) == ("unified_realtime", "ConversationMode.unified_realtime")


def test_options_keep_their_values_and_show_three_of_them():
    o = voice.ConversationOptions()
    assert (o.voice_id, o.instructions, o.language, o.extra) == (None, None, None, None)
    assert repr(o) == "ConversationOptions(voice_id=None, instructions=None, language=None)"
    o = voice.ConversationOptions(voice_id="alloy", language="a\"b\\\tc\x01", extra={"b": 1, "a": [1, (2, 3)]})
    assert repr(o) == 'ConversationOptions(voice_id=Some("alloy"), instructions=None, language=Some("a\\"b\\\\\\tc\\u{1}"))'
    extra = o.extra
    assert list(extra) == ["a", "b"] and extra == {"a": [1, [2, 3]], "b": 1}
    assert o.extra is not extra  # a new object every read
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        voice.ConversationOptions(extra={1, 2})
    with pytest.raises(RuntimeError):
        voice.ConversationOptions(extra={"x": float("nan")})
    with pytest.raises(TypeError):
        voice.ConversationOptions("alloy")
    with pytest.raises(TypeError, match="^argument 'voice_id': "):
        voice.ConversationOptions(voice_id=3)


def test_inbound_transcripts_are_read_only_values():
    t = voice.InboundTranscript("hi")
    assert (t.text, t.is_final) == ("hi", True)
    assert repr(t) == 'InboundTranscript(text="hi", is_final=true)'
    assert repr(voice.InboundTranscript("a\nb", is_final=False)) == 'InboundTranscript(text="a\\nb", is_final=false)'
    with pytest.raises(AttributeError):
        t.text = "other"
    with pytest.raises(TypeError, match="^argument 'is_final': "):
        voice.InboundTranscript("x", 1)
    assert voice.InboundTranscript("x") != voice.InboundTranscript("x")


# ---------------------------------------------------------------------------------------
# Conversation agents

@pytest.mark.asyncio
async def test_the_echo_agent():
    agent = voice.noop_agent()
    assert repr(agent) == "ConversationAgent(handle)"
    assert await agent.respond("hi") == "(echo) hi"
    assert await agent.respond("") == "(echo) "
    with pytest.raises(TypeError, match="^argument 'user_turn': "):
        agent.respond(3)


class SyncAgent:
    def __init__(self):
        self.turns = []
        self.threads = []

    def respond(self, turn):
        self.turns.append(turn)
        self.threads.append(thread_name())
        return f"sync:{turn}"


class AsyncAgent:
    async def respond(self, turn):
        await asyncio.sleep(0)
        return f"async:{turn}"


class ClassAgent:
    # Registered as a class: its respond is called on the class itself.
    def respond(turn):
        return f"class:{turn}"


made = []


def factory():
    made.append(1)
    return SyncAgent()


class Raising:
    def respond(self, turn):
        raise ValueError("boom")


class RaisingLater:
    async def respond(self, turn):
        raise ValueError("late")


class ReturnsNone:
    def respond(self, turn):
        return None


class ReturnsFuture:
    def respond(self, turn):
        # An awaitable that is not a coroutine (made on a loop of its own: the guest pool runs none).
        loop = asyncio.new_event_loop()
        f = loop.create_future()
        loop.close()
        return f


@pytest.mark.asyncio
@pytest.mark.parametrize("target,reply", [
    (SyncAgent(), "sync:hi"),
    (AsyncAgent(), "async:hi"),
    (ClassAgent, "class:hi"),
    (factory, "sync:hi"),
])
async def test_guest_agents_reply(target, reply):
    guest.register_conversation_agent_factory("a", target)
    agent = voice.conversation_agent_from_factory("a")
    assert repr(agent) == "ConversationAgent(handle)"
    assert await agent.respond("hi") == reply


@pytest.mark.asyncio
@pytest.mark.parametrize("target,text", [
    (Raising(), "internal: py conversation agent: ValueError: boom"),
    (RaisingLater(), "internal: py conversation agent await: internal: await: ValueError: late"),
    (ReturnsNone(), "internal: py conversation agent result: TypeError: 'NoneType' object cannot be converted to "
                    "'PyString'"),
    (ReturnsFuture(), "internal: py conversation agent result: TypeError: 'Future' object cannot be "
                      "converted to 'PyString'"),
    (42, "internal: py conversation agent: AttributeError: 'int' object has no attribute 'respond'"),
])
async def test_guest_agent_failures_name_the_step(target, text):
    guest.register_conversation_agent_factory("bad", target)
    agent = voice.conversation_agent_from_factory("bad")
    with pytest.raises(RuntimeError) as e:
        await agent.respond("hi")
    assert str(e.value) == text
    # The agent stays usable.
    with pytest.raises(RuntimeError):
        await agent.respond("again")


@pytest.mark.asyncio
async def test_a_factory_makes_a_fresh_instance_per_turn_and_python_runs_on_an_engine_thread():
    made.clear()
    guest.register_conversation_agent_factory("f", factory)
    agent = voice.conversation_agent_from_factory("f")
    await agent.respond("one")
    await agent.respond("two")
    assert len(made) == 2
    sync = SyncAgent()
    guest.register_conversation_agent_factory("s", sync)
    await voice.conversation_agent_from_factory("s").respond("x")
    # Off the loop: the bridge worker that ran the step, once the step returned, or a pool thread.
    assert len(sync.threads) == 1 and sync.threads[0] in ("kelvo-asyncio", "kelvo-py-guest"), sync.threads


@pytest.mark.asyncio
async def test_the_agent_keeps_the_target_it_was_built_with():
    first = SyncAgent()
    guest.register_conversation_agent_factory("k", first)
    agent = voice.conversation_agent_from_factory("k")
    guest.register_conversation_agent_factory("k", AsyncAgent())
    assert await agent.respond("x") == "sync:x"
    guest.clear_factories()
    assert await agent.respond("y") == "sync:y"


def test_a_missing_agent_names_the_last_kind_tried():
    with pytest.raises(KeyError) as e:
        voice.conversation_agent_from_factory("support-bot")
    assert e.value.args[0] == "no guest factory registered under (agent, support-bot)"
    with pytest.raises(TypeError, match="^argument 'key': "):
        voice.conversation_agent_from_factory(None)


# ---------------------------------------------------------------------------------------
# Turn-based conversations

@pytest.mark.asyncio
async def test_a_turn_with_the_echo_agent_and_the_mock_backend():
    conv = turn_based()
    assert repr(conv) == "Conversation(mode=turn_based)"
    assert conv.mode.kind == "turn_based"
    events = conv.events()
    assert await conv.push_text("hi") is None
    spoke, text, audio, done = await take(events, 4)
    assert [repr(e) for e in (spoke, text, audio, done)] == [
        "ConversationEvent.user_spoke", "ConversationEvent.assistant_text", "ConversationEvent.assistant_audio",
        "ConversationEvent.done"]
    assert spoke.to_dict() == {"is_final": True, "kind": "user_spoke", "text": "hi"}
    assert list(spoke.to_dict()) == ["is_final", "kind", "text"]
    assert (text.text, text.is_final, text.audio) == ("(echo) hi", True, None)
    chunk = audio.audio
    assert (chunk.seq, chunk.is_final, chunk.bytes()) == (0, True, bytes(3600))
    assert (audio.text, audio.is_final) == (None, None)
    d = audio.to_dict()
    assert list(d) == ["chunk", "kind"] and list(d["chunk"]) == ["bytes", "is_final", "seq", "words"]
    assert d["chunk"]["bytes"] == [0] * 3600 and d["chunk"]["words"] == []
    assert done.to_dict() == {"kind": "done"}
    assert (done.text, done.is_final, done.audio) == (None, None, None)


@pytest.mark.asyncio
async def test_open_dispatches_on_the_mode():
    conv = await voice.Conversation.open(tts.mock_tts(), voice.noop_agent(), voice.ConversationMode.turn_based())
    assert repr(conv) == "Conversation(mode=turn_based)" and conv.mode.kind == "turn_based"
    conv = await voice.Conversation.open(tts.mock_tts(), voice.noop_agent(), voice.ConversationMode.unified_realtime(),
                                         voice.ConversationOptions(voice_id="alpha"))
    assert repr(conv) == "Conversation(mode=unified_realtime)"
    with pytest.raises(TypeError, match="^argument 'mode': "):
        voice.Conversation.open(tts.mock_tts(), voice.noop_agent(), "turn_based")
    with pytest.raises(TypeError, match="^argument 'tts': "):
        voice.Conversation.open_turn_based(voice.noop_agent(), voice.noop_agent())
    with pytest.raises(TypeError, match="^argument 'options': "):
        voice.Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent(), {"voice_id": "x"})


@pytest.mark.asyncio
async def test_feed_interrupt_and_close_in_turn_based_mode():
    conv = turn_based()
    assert await conv.feed(b"\x00\x01") is None
    assert await conv.interrupt() is None
    assert await conv.close() is None
    assert await conv.close() is None
    with pytest.raises(TypeError, match="^argument 'pcm_bytes': "):
        conv.feed(bytearray(b"x"))
    with pytest.raises(TypeError, match="^argument 'text': "):
        conv.push_text(b"x")
    # Nothing was sent by any of them; a turn after close still runs.
    events = conv.events()
    await conv.push_text("after")
    assert (await next_of(events)).text == "after"


@pytest.mark.asyncio
async def test_the_iterator_outlives_the_conversation_and_close_does_not_end_it():
    conv = turn_based()
    events = conv.events()
    await conv.push_text("kept")
    await conv.close()
    del conv
    gc.collect()
    assert [e.kind for e in await take(events, 4)] == ["user_spoke", "assistant_text", "assistant_audio", "done"]
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(events.__anext__(), 0.2)


@pytest.mark.asyncio
async def test_the_events_are_handed_out_once_and_earlier_ones_come_first():
    conv = turn_based()
    await conv.push_text("one")
    first = conv.events()
    second = conv.events()
    with pytest.raises(StopAsyncIteration) as e:
        await next_of(second)
    assert e.value.args == ("",)
    with pytest.raises(StopAsyncIteration):
        await next_of(second)
    await conv.push_text("two")
    texts = [ev.text for ev in await take(first, 8)]
    assert texts == ["one", "(echo) one", None, None, "two", "(echo) two", None, None]


@pytest.mark.asyncio
async def test_a_failing_agent_ends_the_turn_after_user_spoke():
    guest.register_conversation_agent_factory("bad", Raising())
    conv = turn_based(voice.conversation_agent_from_factory("bad"))
    events = conv.events()
    with pytest.raises(RuntimeError, match="^internal: py conversation agent: ValueError: boom$"):
        await conv.push_text("hi")
    assert (await next_of(events)).kind == "user_spoke"
    guest.register_conversation_agent_factory("good", AsyncAgent())
    conv2 = turn_based(voice.conversation_agent_from_factory("good"))
    events2 = conv2.events()
    await conv2.push_text("hi")
    assert [e.kind for e in await take(events2, 4)] == ["user_spoke", "assistant_text", "assistant_audio", "done"]
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(events.__anext__(), 0.2)  # no done after the failure


class SlowAgent:
    async def respond(self, turn):
        await asyncio.sleep(0.01)
        return turn.upper()


@pytest.mark.asyncio
async def test_concurrent_turns_on_one_conversation_run_one_at_a_time():
    guest.register_conversation_agent_factory("slow", SlowAgent())
    conv = turn_based(voice.conversation_agent_from_factory("slow"))
    events = conv.events()
    await asyncio.gather(*(conv.push_text(f"t{i}") for i in range(5)))
    kinds = [(e.kind, e.text) for e in await take(events, 20)]
    for k in range(5):
        turn = kinds[4 * k:4 * k + 4]
        assert [t[0] for t in turn] == ["user_spoke", "assistant_text", "assistant_audio", "done"]
        assert turn[1][1] == turn[0][1].upper()


@pytest.mark.asyncio
async def test_many_unread_turns_never_block_the_conversation():
    conv = turn_based()
    events = conv.events()
    # Far more than 64 events wait unread; every turn still completes.
    for i in range(40):
        await asyncio.wait_for(conv.push_text(f"t{i}"), HANG_GUARD)
    got = await take(events, 160)
    assert [e.text for e in got[::4]] == [f"t{i}" for i in range(40)]


@pytest.mark.asyncio
async def test_async_for_and_a_cancelled_read_loses_no_event():
    conv = turn_based()
    events = conv.events()
    pending = asyncio.ensure_future(events.__anext__())
    await asyncio.sleep(0.05)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await conv.push_text("hi")
    kinds = []
    async for event in events:
        kinds.append(event.kind)
        if event.kind == "done":
            break
    assert kinds == ["user_spoke", "assistant_text", "assistant_audio", "done"]


# ---------------------------------------------------------------------------------------
# Unified realtime

@pytest.mark.asyncio
async def test_unified_realtime_over_the_mock_backend():
    conv = await voice.Conversation.open_unified_realtime(tts.mock_tts(), voice.noop_agent())
    assert conv.mode.kind == "unified_realtime"
    events = conv.events()
    await conv.push_text("hi")
    text, audio, done = await take(events, 3)
    assert text.to_dict() == {"is_final": True, "kind": "assistant_text", "text": "hi"}
    assert audio.audio.bytes() == bytes(16000)
    assert done.kind == "done"
    # The pump stopped at done: a later session event reaches nobody.
    await conv.feed(b"pcm")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(events.__anext__(), 0.2)
    assert await conv.close() is None
    assert await conv.close() is None


@pytest.mark.asyncio
async def test_a_backend_that_cannot_open_a_session_fails_the_opening():
    with pytest.raises(RuntimeError, match="^capability not supported by backend: realtime_bidirectional"):
        await voice.Conversation.open_unified_realtime(tts.tts_openai("sk-x"), voice.noop_agent())


@pytest.fixture
def probe():
    import _native_probe

    _native_probe.native.guest.clear_factories()
    yield _native_probe
    _native_probe.native.guest.clear_factories()


def test_agent_kinds_are_tried_in_order(probe):
    native = probe.native
    probe.register_guest_raw("agent", "k", lambda: None)
    probe.register_guest_raw("conv_agent", "k", ClassAgent)

    async def reply():
        return await native.voice.conversation_agent_from_factory("k").respond("x")

    assert asyncio.run(reply()) == "class:x"
    native.guest.register_conversation_agent_factory("k", AsyncAgent())
    assert asyncio.run(reply()) == "async:x"


class Recorder:
    def __init__(self):
        self.turns = []

    async def respond(self, turn):
        self.turns.append(turn)
        return "not reported"


@pytest.mark.asyncio
@pytest.mark.parametrize("kind,replies,expected,first_frame,pushed", [
    ("gemini_live",
     [json.dumps({"serverContent": {"inputTranscription": {"text": "hello"}}}),
      json.dumps({"serverContent": {"modelTurn": {"parts": [{"inlineData": {"mimeType": "audio/pcm", "data": "AAE="}}]},
                                    "outputTranscription": {"text": "Hi"}, "interrupted": True}})],
     [("user_spoke", "hello", True), ("assistant_audio", b"\x00\x01", None), ("assistant_text", "Hi", True),
      ("interrupted", None, None)],
     '{"setup":', '{"realtime_input":{"media_chunks":[{"data":"AAE=","mime_type":"audio/pcm;rate=16000"}]}}'),
    ("openai_realtime",
     [json.dumps({"type": "conversation.item.input_audio_transcription.completed", "transcript": "hello"}),
      json.dumps({"type": "response.audio.delta", "delta": "AAE="}),
      json.dumps({"type": "response.audio_transcript.delta", "delta": "Hi"}),
      json.dumps({"type": "response.cancelled"})],
     [("user_spoke", "hello", True), ("assistant_audio", b"\x00\x01", None), ("assistant_text", "Hi", False),
      ("interrupted", None, None)],
     '{"session":', '{"audio":"AAE=","type":"input_audio_buffer.append"}'),
    ("elevenlabs_convai",
     [json.dumps({"type": "user_transcript", "user_transcription_event": {"user_transcript": "hello"}}),
      json.dumps({"type": "audio", "audio_event": {"audio_base_64": "AAE="}}),
      json.dumps({"type": "agent_response", "agent_response_event": {"agent_response": "Hi"}}),
      json.dumps({"type": "interruption"})],
     [("user_spoke", "hello", True), ("assistant_audio", b"\x00\x01", None), ("assistant_text", "Hi", True),
      ("interrupted", None, None)],
     None, '{"user_audio_chunk":"AAE="}'),
])
async def test_unified_realtime_over_a_service(probe, kind, replies, expected, first_frame, pushed):
    native = probe.native
    recorder = Recorder()
    native.guest.register_conversation_agent_factory("rec", recorder)
    server = probe.ws_server_start(replies, after=1 if first_frame is None else 2)
    try:
        backend = probe.realtime_backend(kind, probe.ws_server_url(server), "live-key")
        conv = await native.voice.Conversation.open_unified_realtime(
            backend, native.voice.conversation_agent_from_factory("rec"))
        events = conv.events()
        await conv.feed(b"\x00\x01")
        got = await take(events, len(expected))
        seen = [(e.kind, e.audio.bytes() if e.audio else e.text, e.is_final) for e in got]
        assert seen == expected
        # The agent heard the final transcript; its reply was not reported.
        assert recorder.turns == ["hello"]
        await conv.close()
        frames = probe.ws_server_frames(server, sessions=1)
        if first_frame is None:
            assert frames == [pushed]
        else:
            assert frames[0].startswith(first_frame) and frames[1] == pushed
    finally:
        probe.ws_server_stop(server)


# ---------------------------------------------------------------------------------------
# What the real services send, shaped as their SDKs' models shape it: Gemini Live's messages in
# binary frames, OpenAI's cancelled response.done, ElevenLabs' corrected_agent_response, and the
# close codes with which a service ends a failed session.

KEY_REFUSED = "API key not valid. Please pass a valid API key."


def gemini_refusing_the_key(peer):
    peer.read()  # the setup
    peer.send_binary(json.dumps({"setupComplete": {}}).encode())
    peer.send_binary(json.dumps({"serverContent": {"outputTranscription": {"text": "Hi", "finished": True}},
                                 "usageMetadata": {"totalTokenCount": 3}}).encode())
    peer.close(1008, KEY_REFUSED)


def openai_cancelled_then_failing(peer):
    peer.read()  # the session settings
    done = {"type": "response.done", "event_id": "event_1",
            "response": {"id": "resp_1", "object": "realtime.response", "output": [], "status": "cancelled",
                         "status_details": {"type": "cancelled", "reason": "turn_detected"}}}
    peer.send_text(json.dumps(done))
    done["response"].update(status="completed", status_details=None)
    peer.send_text(json.dumps(done))
    peer.close(1011, "internal error")


def elevenlabs_correcting(peer):
    peer.send_text(json.dumps({"type": "conversation_initiation_metadata",
                               "conversation_initiation_metadata_event": {"conversation_id": "conv_1"}}))
    peer.send_text(json.dumps({"type": "agent_response_correction", "agent_response_correction_event": {
        "original_agent_response": "Hello there, how can I help you with", "corrected_agent_response": "Hello there"}}))
    peer.close(1000)


async def realtime_items(events, n):
    """The next `n` items as texts: the event's kind and text, or the error's."""
    out = []
    for _ in range(n):
        try:
            event = (await next_of(events)).to_dict()
            out.append(" ".join([event["kind"]] + ([event["text"]] if "text" in event else [])))
        except RuntimeError as e:
            out.append(f"error: {e}")
    return out


@pytest.mark.asyncio
@pytest.mark.parametrize("kind,service,expected", [
    ("gemini_live", gemini_refusing_the_key,
     ["outbound_text Hi", f"error: backend rejected request (1008): {KEY_REFUSED}", "done"]),
    ("openai_realtime", openai_cancelled_then_failing,
     ["barge_in", "error: backend rejected request (1011): internal error", "done"]),
    ("elevenlabs_convai", elevenlabs_correcting, ["outbound_text Hello there", "done"]),
])
async def test_a_realtime_session_reads_what_the_service_sends(probe, kind, service, expected):
    from speech_loopback import WsLoopback

    ws = WsLoopback(service)
    try:
        session = await probe.realtime_backend(kind, ws.url("/live"), "k").open_realtime()
        assert await realtime_items(session.events(), len(expected)) == expected
        await session.close()
        assert ws.errors == []
    finally:
        ws.close()


@pytest.mark.asyncio
async def test_a_failure_close_reaches_the_conversation_as_an_error(probe):
    from speech_loopback import WsLoopback

    native = probe.native
    ws = WsLoopback(gemini_refusing_the_key)
    try:
        backend = probe.realtime_backend("gemini_live", ws.url("/live"), "k")
        conv = await native.voice.Conversation.open_unified_realtime(backend, native.voice.noop_agent())
        events = conv.events()
        assert (await next_of(events)).text == "Hi"
        with pytest.raises(RuntimeError, match=r"^backend rejected request \(1008\): API key not valid"):
            await next_of(events)
        await conv.close()
    finally:
        ws.close()


# ---------------------------------------------------------------------------------------
# Letting go: a conversation whose events were read is released once Python drops it and its
# event stream, with its agent and, in unified-realtime mode, its session and connection.

class ReplyingAgent:
    async def respond(self, turn):
        return "ok"


def resident_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def open_fds():
    return len(os.listdir("/proc/self/fd"))


async def settled(native, measure, target=None):
    """Waits, with a bound, until `measure()` is down to `target` (without one: until it stops
    changing). What a dropped conversation held is released on the engine's threads, a
    connection closes after a handshake, and Python references let go of there are released at
    the module's next call."""
    deadline = time.monotonic() + 20
    last = None
    while time.monotonic() < deadline:
        gc.collect()
        native.voice.noop_agent()
        now = measure()
        if (now <= target) if target is not None else (now == last):
            break
        last = now
        await asyncio.sleep(0.2 if target is None else 0.05)
    return measure()


def quiet_service(peer):
    peer.send_text(json.dumps({"serverContent": {"inputTranscription": {"text": "hello"}}}))
    while peer.read() is not None:
        pass


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["turn_based", "unified_realtime", "unified_realtime over a service"])
async def test_dropped_conversations_let_go_of_everything(probe, kind):
    from speech_loopback import WsLoopback

    native = probe.native
    ws = WsLoopback(quiet_service) if kind.endswith("service") else None
    agents = weakref.WeakSet()

    async def one(i):
        target = ReplyingAgent()
        agents.add(target)
        native.guest.register_conversation_agent_factory("counted", target)
        del target
        agent = native.voice.conversation_agent_from_factory("counted")
        native.guest.clear_factories()
        if kind == "turn_based":
            conv = native.voice.Conversation.open_turn_based(native.tts.mock_tts(), agent)
            events = conv.events()
            await conv.push_text("hi")
            assert [e.kind for e in await take(events, 4)] == ["user_spoke", "assistant_text", "assistant_audio", "done"]
        elif ws is None:
            conv = await native.voice.Conversation.open_unified_realtime(native.tts.mock_tts(), agent)
            events = conv.events()
            await conv.feed(b"\x00\x01")
            assert (await next_of(events)).kind == "user_spoke"
        else:
            backend = probe.realtime_backend("gemini_live", ws.url("/live"), "k")
            conv = await native.voice.Conversation.open_unified_realtime(backend, agent)
            events = conv.events()
            assert (await next_of(events)).text == "hello"
        if i % 2:
            await conv.close()  # closed or not, it goes once dropped

    try:
        for i in range(100):
            await one(i)
        await settled(native, lambda: len(agents), 0)
        fds = await settled(native, open_fds)
        resident = resident_kb()
        for i in range(900):
            await one(i)
        kept = await settled(native, lambda: len(agents), 0)
        after = await settled(native, open_fds, fds)
        grown = resident_kb() - resident
    finally:
        if ws:
            ws.close()
    assert kept == 0
    assert after <= fds
    # Kept conversations cost several kilobytes each, 900 of them several megabytes. (The
    # sanitizer's quarantine of freed memory makes resident size meaningless.)
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert grown < 3000, grown


def test_a_finished_turn_lets_go_of_its_python_agent():
    # Only the conversation, the pump while it runs and a deferred release may hold the agent:
    # nothing that ran the turn keeps it once the turn is over.
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import asyncio, gc, time, weakref
        from kelvo_agents._native import guest, tts, voice
        class Agent:
            def respond(self, turn):
                return "reply:" + turn
        watch = None
        async def main():
            global watch
            target = Agent()
            watch = weakref.ref(target)
            guest.register_conversation_agent_factory("held", target)
            agent = voice.conversation_agent_from_factory("held")
            conv = voice.Conversation.open_turn_based(tts.mock_tts(), agent)
            await conv.push_text("hi")
            events = conv.events()
            await events.__anext__()
            del events, conv, agent, target
            guest.clear_factories()
        asyncio.run(main())
        deadline = time.monotonic() + 10
        while watch() is not None and time.monotonic() < deadline:
            voice.noop_agent()  # entering the module applies references dropped off-thread
            gc.collect()
            time.sleep(0.02)
        print("released" if watch() is None else "kept alive")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "released"
