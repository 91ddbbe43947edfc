"""The tts submodule: value classes, TextToSpeech and its awaitables, synthesis streams and
realtime sessions with their iterators, the backend factories, the speaking tool and skills."""
import asyncio
import gc
import http.server
import os
import threading
import time

import pytest

from kelvo_agents._native import skill as skill_mod, stt, tool as tool_mod, tts

# Only a guard against hangs: every wait here is expected to end far sooner.
HANG_GUARD = 10

CLASSES = ["Capabilities", "VoiceRef", "SynthesisRequest", "AudioOutput", "AudioChunk", "SynthesisStream",
           "AudioChunkIter", "RealtimeEvent", "RealtimeSession", "RealtimeEventIter", "TextToSpeech"]


def hi():
    return tts.tts_request("hi", tts.voice_library("alpha"))


async def next_of(it):
    return await asyncio.wait_for(it.__anext__(), HANG_GUARD)


# ---------------------------------------------------------------------------------------
# The submodule and its classes

def test_submodule_layout():
    assert tts.__name__ == "tts"
    assert tts.__all__ == CLASSES + [
        "voice_library", "voice_described", "voice_cloned", "tts_request", "sfx_request", "dialogue_request",
        "mock_tts", "tts_openai", "tts_elevenlabs", "tts_openai_realtime", "tts_gemini_live", "tts_piper", "tts_kokoro", "tts_moss", "tts_xtts", "speak_tool",
        "voice_speak_skill", "voice_response_skill"]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor_docstring_or_signature(name):
    cls = getattr(tts, name)
    assert cls.__module__ == "kelvo_agents._native.tts"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("fn, signature", [
    ("voice_library", "(id)"),
    ("voice_described", "(description)"),
    ("voice_cloned", "(audio)"),
    ("tts_request", "(text, voice, *, language=None, model=None, style=None, pitch=None, rate=None, volume=None, "
                    "extra=None)"),
    ("sfx_request", "(prompt, *, duration_secs=None, extra=None)"),
    ("dialogue_request", "(script, speakers)"),
    ("mock_tts", "()"),
    ("tts_openai", "(api_key, *, model=None, voice=None, response_format=None)"),
    ("tts_elevenlabs", "(api_key, *, model=None, voice=None, output_format=None, agent_id=None)"),
    ("tts_openai_realtime", "(api_key, *, model=None, voice=None, instructions=None)"),
    ("tts_gemini_live", "(api_key, *, model=None, voice=None, instructions=None)"),
    ("tts_piper", "(voices=None, *, length_scale=None, noise_scale=None, noise_w=None, use_gpu=False)"),
    ("tts_kokoro", "(model_path, voices_path, *, default_voice=None, speed=None, use_gpu=False)"),
    ("tts_moss", "(*, endpoint=None, model_variant=None, default_voice=None, bearer_token=None)"),
    ("tts_xtts", "(*, endpoint=None, default_speaker=None, default_language=None, bearer_token=None)"),
    ("speak_tool", "(tts_handle, options=None)"),
    ("voice_speak_skill", "(tts_handle)"),
    ("voice_response_skill", "(stt, tts)"),
])
def test_function_signatures_and_docstrings(fn, signature):
    f = getattr(tts, fn)
    assert f.__text_signature__ == signature
    assert f.__doc__ is not None
    if fn in ("voice_library", "voice_described", "voice_cloned", "sfx_request", "mock_tts"):
        assert f.__doc__ == " "
    elif fn in ("tts_request", "tts_elevenlabs", "tts_openai_realtime", "tts_gemini_live", "tts_kokoro", "tts_moss",
                "tts_xtts"):
        assert f.__doc__ == f"`{fn}{signature}`."
    if fn == "tts_openai":
        assert '"env:VARNAME"' in f.__doc__ and '"file:/path"' in f.__doc__
    if fn == "tts_piper":
        assert "tts-piper-ort" in f.__doc__


@pytest.mark.parametrize("owner, member, signature", [
    ("TextToSpeech", "capabilities", "($self)"),
    ("TextToSpeech", "synthesize", "($self, request)"),
    ("TextToSpeech", "synthesize_stream", "($self, request)"),
    ("TextToSpeech", "open_realtime",
     "($self, *, voice_id=None, instructions=None, language=None, temperature=None, extra=None)"),
    ("SynthesisStream", "events", "($self)"),
    ("SynthesisStream", "close", "($self)"),
    ("RealtimeSession", "push_text", "($self, text)"),
    ("RealtimeSession", "push_audio", "($self, data)"),
    ("AudioOutput", "samples", "($self)"),
    ("AudioChunk", "bytes", "($self)"),
])
def test_member_signatures(owner, member, signature):
    assert getattr(getattr(tts, owner), member).__text_signature__ == signature


def test_opaque_tokens_have_no_members():
    for value in (tts.voice_library("a"), tts.voice_described("d"), tts.voice_cloned(stt.audio_file("ref.wav")), hi()):
        assert [n for n in dir(value) if not n.startswith("__")] == []
        with pytest.raises(AttributeError):
            value.anything = 1


# ---------------------------------------------------------------------------------------
# Values

@pytest.mark.asyncio
async def test_mock_output_values_dict_and_repr():
    out = await tts.mock_tts().synthesize(hi())
    assert repr(out) == 'AudioOutput(backend=mock, secs=0.10, voice=Some("alpha"))'
    assert out.duration_secs == 0.10000000149011612
    assert out.characters_processed == 2
    assert out.backend == "mock"
    assert out.model_id == "mock-tts-1"
    assert out.voice_id_used == "alpha"
    assert out.cost_usd == 0.0
    assert out.sample_rate == 16000
    assert out.channels == 1
    assert out.container_bytes() is None
    d = out.to_dict()
    assert list(d) == sorted(d)
    assert d == {"backend": "mock", "characters_processed": 2, "cost_usd": 0.0, "duration_secs": 0.10000000149011612,
                 "format": {"channels": 1, "kind": "pcm", "sample": "f32", "sample_rate": 16000},
                 "model_id": "mock-tts-1", "voice_id_used": "alpha"}
    samples = out.samples()
    assert len(samples) == 1600 and set(samples) == {0.0}
    samples.append(9.0)
    assert len(out.samples()) == 1600
    assert out.samples() is not out.samples()
    with pytest.raises(AttributeError):
        out.duration_secs = 1.0


@pytest.mark.asyncio
async def test_output_reprs_quote_the_voice_and_round_the_duration():
    backend = tts.mock_tts()
    out = await backend.synthesize(tts.tts_request("x" * 200, tts.voice_library('a "q"\n\\')))
    assert repr(out) == r'AudioOutput(backend=mock, secs=2.50, voice=Some("a \"q\"\n\\"))'
    none = await backend.synthesize(tts.tts_request("x", tts.voice_described("warm")))
    assert repr(none).endswith("voice=None)")
    assert none.voice_id_used is None
    assert none.to_dict()["voice_id_used"] is None
    sfx = await backend.synthesize(tts.sfx_request("rain" * 50))
    assert sfx.characters_processed == 200


def test_capabilities_values_and_dict():
    caps = tts.mock_tts().capabilities()
    assert repr(caps) == "Capabilities(plain_tts=true, voicegen=true, dialogue=Some(5), sfx=true, realtime=true)"
    assert caps.voice_cloning == {"kind": "zero_shot", "min_sample_secs": 3.0}
    assert caps.voice_cloning is not caps.voice_cloning
    assert caps.dialogue_multispeaker == 5
    assert caps.typical_ttfb_ms == 0
    assert caps.max_chars_per_request is None
    assert caps.cost_per_1k_chars_usd == 0.0
    assert (caps.plain_tts, caps.ssml, caps.requires_network, caps.word_timestamps) == (True, False, False, True)
    d = caps.to_dict()
    assert len(d) == 22 and list(d) == sorted(d)
    assert d["languages"] == {"kind": "all"}
    assert d["voice_library"]["voices"][1] == {"gender": "male", "id": "beta", "language": "en", "name": "Beta"}
    assert d["supported_output_formats"] == [{"kind": "wav"}, {"kind": "mp3"}, {"kind": "opus"}]
    for hidden in ("voice_library", "max_concurrent_streams", "languages", "real_time_factor",
                   "supported_output_formats", "partial_results"):
        assert not hasattr(caps, hidden)
        assert hidden in d


@pytest.mark.parametrize("make, kind, transport, repr_text", [
    (lambda: tts.mock_tts(), "mock", "local_model",
     "Capabilities(plain_tts=true, voicegen=true, dialogue=Some(5), sfx=true, realtime=true)"),
    (lambda: tts.tts_openai("sk"), "openai", "rest",
     "Capabilities(plain_tts=true, voicegen=false, dialogue=None, sfx=false, realtime=false)"),
    (lambda: tts.tts_elevenlabs("k"), "elevenlabs", "hybrid",
     "Capabilities(plain_tts=true, voicegen=true, dialogue=None, sfx=true, realtime=true)"),
    (lambda: tts.tts_openai_realtime("k"), "openai_realtime", "websocket",
     "Capabilities(plain_tts=false, voicegen=false, dialogue=None, sfx=false, realtime=true)"),
    (lambda: tts.tts_gemini_live("k"), "gemini_live", "websocket",
     "Capabilities(plain_tts=false, voicegen=false, dialogue=None, sfx=false, realtime=true)"),
    (lambda: tts.tts_kokoro("m", "v"), "kokoro", "local_model",
     "Capabilities(plain_tts=true, voicegen=false, dialogue=None, sfx=false, realtime=false)"),
    (lambda: tts.tts_moss(), "moss_tts", "hybrid",
     "Capabilities(plain_tts=true, voicegen=true, dialogue=Some(5), sfx=true, realtime=true)"),
    (lambda: tts.tts_piper(), "piper", "local_model",
     "Capabilities(plain_tts=true, voicegen=false, dialogue=None, sfx=false, realtime=false)"),
    (lambda: tts.tts_xtts(), "xtts_v2", "hybrid",
     "Capabilities(plain_tts=true, voicegen=false, dialogue=None, sfx=false, realtime=false)"),
])
def test_backend_identities(make, kind, transport, repr_text):
    backend = make()
    assert backend.backend_kind() == kind
    assert backend.transport_kind() == transport
    first, second = backend.capabilities(), backend.capabilities()
    assert first is not second and first.to_dict() == second.to_dict()
    assert repr(first) == repr_text


def test_capability_tables_reach_python_as_they_are():
    el = tts.tts_elevenlabs("k").capabilities()
    assert el.voice_cloning == {"kind": "both", "min_sample_secs": 60.0}
    assert el.cost_per_1k_chars_usd == pytest.approx(0.3) and el.cost_per_1k_chars_usd != 0.3
    assert len(el.to_dict()["languages"]["codes"]) == 30
    assert tts.tts_xtts().capabilities().voice_cloning == {"kind": "zero_shot", "min_sample_secs": 6.0}
    openai = tts.tts_openai("k").capabilities().to_dict()
    assert [v["id"] for v in openai["voice_library"]["voices"]][-2:] == ["sage", "verse"]
    assert openai["supported_output_formats"][-1] == {"channels": 1, "kind": "pcm", "sample": "i16",
                                                      "sample_rate": 24000}


@pytest.mark.asyncio
async def test_chunks_and_realtime_events_from_the_mock():
    backend = tts.mock_tts()
    stream = await backend.synthesize_stream(hi())
    chunk = await next_of(stream.events())
    assert repr(chunk) == "AudioChunk(seq=0, bytes=6400, is_final=true)"
    assert (chunk.seq, chunk.is_final) == (0, True)
    data = chunk.bytes()
    assert isinstance(data, bytes) and data == bytes(6400) and chunk.bytes() is not data

    session = await backend.open_realtime()
    await session.push_text("hello")
    await session.push_audio(b"")
    await session.commit_input()
    await session.interrupt()
    it = session.events()
    got = [await next_of(it) for _ in range(6)]
    assert [e.kind for e in got] == ["outbound_text", "audio_out", "done", "inbound_transcript", "user_speech_ended",
                                     "barge_in"]
    assert [repr(e) for e in got[2:]] == ["RealtimeEvent.done", "RealtimeEvent.inbound_transcript",
                                          "RealtimeEvent.user_speech_ended", "RealtimeEvent.barge_in"]
    assert got[0].to_dict() == {"is_final": True, "kind": "outbound_text", "text": "hello"}
    audio = got[1].to_dict()
    assert list(audio) == ["chunk", "kind"]
    assert list(audio["chunk"]) == ["bytes", "is_final", "seq", "words"]
    assert audio["chunk"]["bytes"] == [0] * 16000 and audio["chunk"]["seq"] == 0 and audio["chunk"]["words"] == []
    assert got[2].to_dict() == {"kind": "done"}
    assert got[3].to_dict() == {"is_final": False, "kind": "inbound_transcript", "text": "(mock transcript)"}


# ---------------------------------------------------------------------------------------
# TextToSpeech

@pytest.mark.asyncio
async def test_backend_failures_raise_runtime_errors_and_leave_the_backend_usable():
    kokoro = tts.tts_kokoro("/nowhere/model.onnx", "/nowhere/voices.bin")
    with pytest.raises(RuntimeError) as e:
        await kokoro.synthesize(tts.tts_request("hi", tts.voice_library("af_sky")))
    assert str(e.value) == ("model load failed: kelvo-agents-tts-runtime-kokoro: ORT pipeline not yet wired in this "
                            "revision (voice=af_sky). Rebuild with --features kokoro-ort once the binding lands.")
    with pytest.raises(RuntimeError, match="^capability not supported by backend: dialogue_multispeaker$"):
        await kokoro.synthesize(tts.dialogue_request([("a", "hi")], [("a", tts.voice_library("af_sky"))]))
    with pytest.raises(RuntimeError, match="^capability not supported by backend: realtime_bidirectional$"):
        await kokoro.open_realtime()
    with pytest.raises(RuntimeError, match="^model load failed: kelvo-agents-tts-runtime-xtts: HTTP client"):
        await tts.tts_xtts().synthesize(tts.sfx_request("rain"))
    with pytest.raises(RuntimeError, match="^model load failed: kelvo-agents-tts-runtime-moss: realtime WS client"):
        await tts.tts_moss().open_realtime()
    with pytest.raises(RuntimeError, match="^model load failed: kelvo-agents-tts-runtime-piper: streaming pipeline"):
        await tts.tts_piper().synthesize_stream(hi())


@pytest.mark.asyncio
async def test_cloud_backends_refuse_before_any_network_work():
    openai = tts.tts_openai("sk-test")
    with pytest.raises(RuntimeError, match="^capability not supported by backend: sound_effects$"):
        await openai.synthesize(tts.sfx_request("rain"))
    with pytest.raises(RuntimeError, match=r"^capability not supported by backend: realtime_bidirectional \(use "
                                           r"kelvo-agents-tts-runtime-openai-realtime instead\)$"):
        await openai.open_realtime(voice_id="alloy")
    el = tts.tts_elevenlabs("k")
    if "ELEVENLABS_AGENT_ID" not in os.environ:
        with pytest.raises(RuntimeError, match=r"^internal: Conversational AI requires an agent_id \(set "
                                               r"ELEVENLABS_AGENT_ID or pass extra=\{\"agent_id\": \.\.\.\}\)$"):
            await el.open_realtime()
    with pytest.raises(RuntimeError, match="^capability not supported by backend: sfx streaming$"):
        await el.synthesize_stream(tts.sfx_request("rain"))
    with pytest.raises(RuntimeError, match=r"^capability not supported by backend: voicegen_from_text \(use the "
                                           r"/v1/voices/create endpoint instead\)$"):
        await el.synthesize(tts.tts_request("x", tts.voice_described("deep")))


@pytest.mark.asyncio
async def test_key_sources_are_resolved_when_a_request_needs_them(tmp_path, monkeypatch):
    monkeypatch.delenv("KELVO_TTS_TEST_KEY", raising=False)
    for backend in (tts.tts_openai("env:KELVO_TTS_TEST_KEY"), tts.tts_elevenlabs("env:KELVO_TTS_TEST_KEY"),
                    tts.tts_openai("file:"), tts.tts_openai("file:" + str(tmp_path / "missing"))):
        with pytest.raises(RuntimeError, match="^authentication failed$"):
            await backend.synthesize(hi())
        with pytest.raises(RuntimeError, match="^authentication failed$"):
            await backend.synthesize_stream(hi())
    for backend in (tts.tts_openai_realtime("env:KELVO_TTS_TEST_KEY"), tts.tts_gemini_live("file:"),
                    tts.tts_elevenlabs("env:KELVO_TTS_TEST_KEY", agent_id="agent")):
        with pytest.raises(RuntimeError, match="^authentication failed$"):
            await backend.open_realtime()


@pytest.mark.asyncio
async def test_arguments_are_checked_at_the_call():
    backend = tts.mock_tts()
    with pytest.raises(TypeError, match="^argument 'request': 'dict' object cannot be converted to 'SynthesisRequest'$"):
        backend.synthesize({"text": "hi"})
    with pytest.raises(TypeError):
        backend.open_realtime("alloy")
    with pytest.raises(TypeError, match="^argument 'voice_id': "):
        backend.open_realtime(voice_id=3)
    with pytest.raises(TypeError, match="^argument 'temperature': "):
        backend.open_realtime(temperature="warm")
    with pytest.raises(TypeError):
        backend.open_realtime(extra={1: object()})
    # Accepted forms.
    for kwargs in ({}, {"temperature": 1}, {"temperature": 0.1}, {"extra": None}, {"extra": {"a": 1}},
                   {"voice_id": "v", "instructions": "i", "language": "en"}):
        session = await backend.open_realtime(**kwargs)
        await session.close()


@pytest.mark.asyncio
async def test_an_awaitable_keeps_its_backend():
    backend = tts.mock_tts()
    pending = backend.synthesize(hi())
    del backend
    gc.collect()
    out = await pending
    assert out.backend == "mock"


# ---------------------------------------------------------------------------------------
# Streams and sessions

@pytest.mark.asyncio
async def test_a_stream_yields_every_chunk_then_keeps_ending():
    stream = await tts.mock_tts().synthesize_stream(tts.tts_request("x" * 200, tts.voice_library("alpha")))
    it = stream.events()
    assert it.__aiter__() is it
    chunks = [c async for c in it]
    assert [c.seq for c in chunks] == list(range(25))
    assert [c.is_final for c in chunks] == [False] * 24 + [True]
    for _ in range(2):
        with pytest.raises(StopAsyncIteration) as e:
            await next_of(it)
        assert e.value.args == ("",)


@pytest.mark.asyncio
async def test_a_closed_stream_refuses_every_iterator():
    stream = await tts.mock_tts().synthesize_stream(tts.tts_request("x" * 200, tts.voice_library("alpha")))
    before = stream.events()
    assert (await next_of(before)).seq == 0
    assert await stream.close() is None
    after = stream.events()
    for it in (before, after):
        with pytest.raises(RuntimeError, match="^SynthesisStream was consumed or closed$"):
            await next_of(it)
    assert await stream.close() is None


@pytest.mark.asyncio
async def test_iterators_of_one_handle_share_its_events():
    session = await tts.mock_tts().open_realtime()
    await session.push_text("x")
    a, b = session.events(), session.events()
    kinds = [(await next_of(a)).kind, (await next_of(b)).kind, (await next_of(a)).kind]
    assert kinds == ["outbound_text", "audio_out", "done"]


@pytest.mark.asyncio
async def test_a_waiting_reader_does_not_hold_up_pushes_or_close():
    session = await tts.mock_tts().open_realtime()
    it = session.events()
    waiting = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    assert not waiting.done()
    await asyncio.wait_for(session.commit_input(), HANG_GUARD)
    assert (await asyncio.wait_for(waiting, HANG_GUARD)).kind == "user_speech_ended"
    # The same with close: the queue ends after what was queued.
    waiting = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    await asyncio.wait_for(session.close(), HANG_GUARD)
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(waiting, HANG_GUARD)


@pytest.mark.asyncio
async def test_a_closed_session_refuses_everything_but_close_and_events():
    session = await tts.mock_tts().open_realtime()
    await session.close()
    for call in (lambda: session.push_text("x"), lambda: session.push_audio(b"x"), session.commit_input,
                 session.interrupt, lambda: session.events().__anext__()):
        with pytest.raises(RuntimeError, match="^RealtimeSession was consumed or closed$"):
            await asyncio.wait_for(call(), HANG_GUARD)
    assert await session.close() is None


@pytest.mark.asyncio
async def test_push_arguments():
    session = await tts.mock_tts().open_realtime()
    with pytest.raises(TypeError, match="^argument 'data': 'bytearray' object cannot be converted to 'PyBytes'$"):
        session.push_audio(bytearray(b"x"))
    with pytest.raises(TypeError, match="^argument 'data': "):
        session.push_audio(memoryview(b"x"))
    with pytest.raises(TypeError, match="^argument 'text': "):
        session.push_text(b"x")

    class MyBytes(bytes):
        pass

    await session.push_audio(MyBytes(b"pcm"))
    assert (await next_of(session.events())).kind == "inbound_transcript"


@pytest.mark.asyncio
async def test_an_iterator_keeps_its_session_alive():
    session = await tts.mock_tts().open_realtime()
    await session.push_text("x")
    it = session.events()
    del session
    gc.collect()
    assert [(await next_of(it)).kind for _ in range(3)] == ["outbound_text", "audio_out", "done"]


@pytest.mark.asyncio
async def test_cancelling_a_waiting_read_loses_no_event():
    session = await tts.mock_tts().open_realtime()
    it = session.events()
    waiting = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.02)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    await session.interrupt()
    assert (await next_of(it)).kind == "barge_in"


# ---------------------------------------------------------------------------------------
# Request and backend factories

def test_request_factories_convert_their_arguments():
    v = tts.voice_library("alloy")
    tts.tts_request("hi", v, pitch=1, rate=1.5, volume=None, extra={}, language="en", model="m", style="s")
    tts.sfx_request("rain", duration_secs=2, extra=[1, "x"])
    tts.dialogue_request([], [])
    tts.dialogue_request([("a", "hi")], [])
    tts.dialogue_request((("a", "hi"), ("a", "again")), [("a", v), ("a", v)])
    cases = [
        (lambda: tts.tts_request("hi", "alloy"), "argument 'voice': 'str' object cannot be converted to 'VoiceRef'"),
        (lambda: tts.tts_request(1, v), "argument 'text': "),
        (lambda: tts.tts_request("hi", v, pitch="high"), "argument 'pitch': "),
        (lambda: tts.tts_request("hi", v, 1.0), "takes 2 positional arguments"),
        (lambda: tts.dialogue_request("ab", []), "argument 'script': Can't extract `str` to `Vec`"),
        (lambda: tts.dialogue_request([("a", "hi", "x")], []),
         "argument 'script': expected tuple of length 2, but got tuple of length 3"),
        (lambda: tts.dialogue_request([["a", "hi"]], []), "argument 'script': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: tts.dialogue_request([("a", 1)], []), "argument 'script': 'int' object cannot be converted to 'PyString'"),
        (lambda: tts.dialogue_request(5, []), "argument 'script': "),
        (lambda: tts.dialogue_request([], [("a", "alloy")]),
         "argument 'speakers': 'str' object cannot be converted to 'VoiceRef'"),
        (lambda: tts.dialogue_request([], "ab"), "argument 'speakers': Can't extract `str` to `Vec`"),
        (lambda: tts.voice_library(None), "argument 'id': "),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value).startswith(text) or text in str(e.value), str(e.value)
    # `extra` converts last, after the other arguments were accepted.
    with pytest.raises(TypeError, match="argument 'pitch'"):
        tts.tts_request("hi", v, pitch="x", extra={1: object()})
    with pytest.raises(TypeError):
        tts.tts_request("hi", v, extra={"x": object()})
    with pytest.raises(RuntimeError):
        tts.sfx_request("x", extra=float("nan"))


def test_stub_factories():
    assert tts.tts_piper([]).backend_kind() == "piper"
    tts.tts_piper([{"id": "v", "onnx_path": "a", "config_path": "b", "language": None, "other": 1},
                   {"id": "w", "onnx_path": "a", "config_path": "b", "language": "de"}],
                  length_scale=1, noise_scale=0.5, noise_w=0.7, use_gpu=True)
    with pytest.raises(TypeError, match="^argument 'voices': Can't extract `str` to `Vec`$"):
        tts.tts_piper("abc")
    with pytest.raises(TypeError, match="^argument 'voices': 'int' object cannot be converted to 'PyDict'$"):
        tts.tts_piper([1])
    with pytest.raises(KeyError):
        tts.tts_piper([{"id": "v", "onnx_path": "a"}])
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyString'$"):
        tts.tts_piper([{"id": 5, "onnx_path": "a", "config_path": "b"}])
    with pytest.raises(TypeError, match="^argument 'use_gpu': "):
        tts.tts_piper(use_gpu=1)
    tts.tts_kokoro("m", "v", default_voice="af_sky", speed=1.2, use_gpu=False)
    for variant in ("delay_8b", "local_1_7b", "tssd", "voice_generator", "sound_effect", "realtime"):
        tts.tts_moss(model_variant=variant)
    with pytest.raises(ValueError, match="^unknown model_variant: LOCAL_1_7B$"):
        tts.tts_moss(model_variant="LOCAL_1_7B")
    for factory in (tts.tts_moss, tts.tts_xtts):
        with pytest.raises(ValueError, match="^bad endpoint: "):
            factory(endpoint="not a url")
        assert factory(endpoint="http://127.0.0.1:9999/tts").transport_kind() == "hybrid"
    tts.tts_xtts(default_speaker="s", default_language="de", bearer_token="t")
    with pytest.raises(TypeError):
        tts.tts_moss("http://127.0.0.1/")


def test_cloud_factories_contact_nothing():
    for make in (lambda: tts.tts_openai("env:OPENAI_API_KEY_SURELY_UNSET", model="tts-1-hd", voice="nova",
                                        response_format="Opus"),
                 lambda: tts.tts_openai("no-prefix-key"), lambda: tts.tts_openai("file:"),
                 lambda: tts.tts_elevenlabs("k", model="m", voice="v", output_format="pcm_16000", agent_id="a"),
                 lambda: tts.tts_openai_realtime("k", model="m", voice="v", instructions="be brief"),
                 lambda: tts.tts_gemini_live("env:GOOGLE_API_KEY_SURELY_UNSET", instructions="")):
        assert make().capabilities().requires_network
    with pytest.raises(TypeError, match="^argument 'api_key': "):
        tts.tts_openai(None)
    with pytest.raises(TypeError):
        tts.tts_elevenlabs("k", "m")
    for factory in (tts.tts_openai_realtime, tts.tts_gemini_live):
        with pytest.raises(TypeError, match="^argument 'instructions': "):
            factory("k", instructions=1)
        with pytest.raises(TypeError):
            factory("k", "m")


def test_stub_construction_warns_every_time(capfd):
    env = dict(os.environ, KELVO_LOG="warn")
    import subprocess
    import sys
    code = ("from kelvo_agents._native import tts\n"
            "tts.tts_kokoro('m', 'v'); tts.tts_kokoro('m', 'v'); tts.tts_xtts()\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stderr.count("built without `kokoro-ort` feature") == 2
    assert out.stderr.count("built without `xtts-http` feature") == 1


# ---------------------------------------------------------------------------------------
# The speaking tool and skills

def test_speak_tool_is_a_descriptor(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    backend = tts.mock_tts()
    a, b = tts.speak_tool(backend), tts.speak_tool(backend, options={"anything": 1})
    assert isinstance(a, tool_mod.ToolDescriptor) and a is not b
    assert (a.id, a.name, a.description) == (b.id, b.name, b.description)
    assert (a.id, a.name) == ("tts.speak", "speak_text")
    assert a.schema().to_dict()["required"] == ["text"]
    assert a.schema().to_dict()["properties"]["voice"]["type"] == ["string", "null"]
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError, match="^argument 'tts_handle': "):
        tts.speak_tool("mock")


def test_voice_speak_skill():
    s = tts.voice_speak_skill(tts.mock_tts())
    assert isinstance(s, skill_mod.Skill)
    assert (s.id, s.name, s.priority) == ("voice_speak", "Speak reply", 5)
    assert s.tool_overlay == ["tts.speak"]
    assert s.keywords == ["speak", "say", "vocalise"]
    assert len(s.instruction_fragment.encode()) == 153
    with pytest.raises(TypeError, match="^argument 'tts_handle': "):
        tts.voice_speak_skill(None)


@pytest.mark.asyncio
async def test_cloned_voices_copy_their_audio_and_are_refused_where_cloning_is_not_served():
    audio = stt.audio_pcm([0.0, 0.5], 16000, 1)
    cloned = tts.voice_cloned(audio)
    again = tts.voice_cloned(audio)  # the AudioInput is not consumed
    assert cloned is not again
    with pytest.raises(TypeError, match="^argument 'audio': 'str' object cannot be converted to 'AudioInput'$"):
        tts.voice_cloned("ref.wav")
    with pytest.raises(RuntimeError, match="^capability not supported by backend: voice_cloning$"):
        await tts.tts_openai("sk").synthesize(tts.tts_request("hi", cloned))
    with pytest.raises(RuntimeError, match=r"^capability not supported by backend: voice_cloning \(use the /v1/voices/add "):
        await tts.tts_elevenlabs("k").synthesize_stream(tts.tts_request("hi", again))
    out = await tts.mock_tts().synthesize(tts.tts_request("hi", cloned))
    assert out.voice_id_used is None


def test_voice_response_skill():
    s = tts.voice_response_skill(stt.mock_speech_to_text("hello"), tts.mock_tts())
    assert isinstance(s, skill_mod.Skill)
    assert (s.id, s.name, s.priority) == ("voice_response", "Voice response", 7)
    assert s.tool_overlay == ["tts.speak", "stt.transcribe"]
    assert s.keywords == ["voice", "speak", "say", "audio reply", "vocalise"]
    assert len(s.instruction_fragment.encode()) == 271 and "\u2014" in s.instruction_fragment
    with pytest.raises(TypeError, match="^argument 'stt': "):
        tts.voice_response_skill(tts.mock_tts(), tts.mock_tts())
    with pytest.raises(TypeError, match="^argument 'tts': "):
        tts.voice_response_skill(stt.mock_speech_to_text("x"), stt.mock_speech_to_text("x"))


# ---------------------------------------------------------------------------------------
# The HTTP backends against a loopback server of the test

class FakeService:
    """Answers every POST with a chunked body of the scripted pieces, pausing between them."""

    def __init__(self, pieces, gap=0.15, status=200):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.requests.append((self.path, dict(self.headers), body))
                self.send_response(status)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i, piece in enumerate(pieces):
                    if i:
                        time.sleep(gap)
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def probe():
    import _native_probe
    return _native_probe


@pytest.mark.parametrize("kind, path", [("openai", "/v1/audio/speech"),
                                        ("elevenlabs", "/v1/text-to-speech/alpha/stream?output_format=mp3_44100_128")])
@pytest.mark.asyncio
async def test_a_remote_stream_is_read_through_one_event_stream(probe, kind, path):
    service = FakeService([b"one", b"two", b"three"])
    try:
        native = probe.native.tts
        backend = probe.tts_remote(kind, service.url("/v1/"), "test-key")
        stream = await backend.synthesize_stream(native.tts_request("hi", native.voice_library("alpha")))
        first, second = stream.events(), stream.events()
        # The remote stream hands its queue out once: every iterator continues that one queue.
        got = [await next_of(first), await next_of(second), await next_of(first)]
        assert [(c.seq, c.bytes(), c.is_final) for c in got] == [(0, b"one", False), (1, b"two", False),
                                                                  (2, b"three", True)]
        with pytest.raises(StopAsyncIteration):
            await next_of(second)
        assert service.requests[0][0] == path
    finally:
        service.close()


@pytest.mark.asyncio
async def test_a_remote_failure_status_is_raised_at_the_await(probe):
    service = FakeService([b"no such voice"], status=404)
    try:
        native = probe.native.tts
        backend = probe.tts_remote("openai", service.url("/v1/"), "test-key")
        with pytest.raises(RuntimeError, match=r"^backend rejected request \(404\): no such voice$"):
            await backend.synthesize_stream(native.tts_request("hi", native.voice_library("alloy")))
    finally:
        service.close()


@pytest.mark.asyncio
async def test_request_options_reach_the_wire(probe):
    import json
    service = FakeService([b"audio"])
    try:
        native = probe.native.tts
        openai = probe.tts_remote("openai", service.url("/v1/"), "test-key")
        eleven = probe.tts_remote("elevenlabs", service.url("/v1/"), "test-key")
        voice = native.voice_library("alloy")
        await openai.synthesize(native.tts_request("hi", voice, rate=1.5, style="calm", pitch=2, extra={"a": 1}))
        await openai.synthesize(native.tts_request("hi", voice, model="tts-1-hd"))
        await eleven.synthesize(native.tts_request("hi", voice, pitch=1))
        await eleven.synthesize(native.sfx_request("rain", duration_secs=2, extra={"prompt_influence": 0.25}))
        bodies = [body for _, _, body in service.requests]
        assert bodies == [
            b'{"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3","speed":1.5,"instructions":"calm"}',
            b'{"model":"tts-1-hd","input":"hi","voice":"alloy","response_format":"mp3"}',
            b'{"text":"hi","model_id":"eleven_turbo_v2_5","voice_settings":{"stability":0.5,"similarity_boost":0.75}}',
            b'{"text":"rain","duration_seconds":2.0,"prompt_influence":0.25}',
        ]
        headers = [h for _, h, _ in service.requests]
        assert headers[0]["Authorization"] == "Bearer test-key"
        assert headers[2]["xi-api-key"] == "test-key"
        assert json.loads(bodies[0])["speed"] == 1.5
    finally:
        service.close()
