"""The cloud speech-to-text factories: their arguments and key sources, and the runtimes they
build driven end to end against loopback servers (the test extension moves a runtime to
loopback addresses; the public factories keep the services' own addresses)."""
import asyncio
import json
import struct
import threading
import time

import pytest

import _speech_probe as probe
from speech_loopback import HttpLoopback, WsLoopback

stt = probe.native.stt

VERBOSE = {"text": "hello there", "language": "english", "duration": 2.5,
           "words": [{"word": "hello", "start": 0.0, "end": 0.5}, {"word": "there", "start": 2.5, "end": 3.0}],
           "segments": [{"text": "hello", "start": 0.0, "end": 2.0, "avg_logprob": -0.25},
                        {"text": "there", "start": 2.0, "end": 4.0}]}


@pytest.fixture
def http():
    server = HttpLoopback()
    yield server
    server.close()


def wav_input():
    return stt.audio_bytes(b"RIFF----WAVE", "wav")


# ---------------------------------------------------------------------------------------
# What the factories build


@pytest.mark.parametrize("make, backend, transport, streaming, diarization", [
    (lambda: stt.stt_openai("k"), "openai", "rest", False, "none"),
    (lambda: stt.stt_deepgram("k"), "deepgram", "hybrid", True, "speaker_count"),
    (lambda: stt.stt_assemblyai("k"), "assemblyai", "hybrid", True, "named_speakers"),
])
def test_factories_need_no_network_and_report_their_kinds(make, backend, transport, streaming, diarization):
    s = make()
    assert (s.backend_kind(), s.transport_kind()) == (backend, transport)
    caps = s.capabilities()
    assert caps.batch and caps.requires_network
    assert caps.streaming_push == streaming
    assert caps.to_dict()["diarization"] == diarization


@pytest.mark.parametrize("make, expected", [
    (lambda: stt.stt_openai("k"),
     {"model": "whisper-1", "language": None, "organization": None, "base_url": "https://api.openai.com/v1/"}),
    (lambda: stt.stt_openai("k", model=None, organization="org-1", language="de"),
     {"model": "whisper-1", "language": "de", "organization": "org-1"}),
    (lambda: stt.stt_openai("k", model="gpt-4o-transcribe"), {"model": "gpt-4o-transcribe"}),
    (lambda: stt.stt_deepgram("k"),
     {"model": "nova-3", "language": None, "tier": None, "base_url": "https://api.deepgram.com/v1/",
      "ws_url": "wss://api.deepgram.com/v1/listen"}),
    (lambda: stt.stt_deepgram("k", model="enhanced", language="fr"), {"model": "enhanced", "language": "fr"}),
    (lambda: stt.stt_assemblyai("k"),
     {"model": "universal", "language": None, "speaker_labels": False, "base_url": "https://api.assemblyai.com/v2/",
      "ws_url": "wss://streaming.assemblyai.com/v3/ws"}),
    (lambda: stt.stt_assemblyai("k", model=None), {"model": "universal"}),
    (lambda: stt.stt_assemblyai("k", speaker_labels=True, language="en"), {"speaker_labels": True, "language": "en"}),
])
def test_factories_change_only_what_they_are_given(make, expected):
    config = probe.config_of(make())
    assert {k: config[k] for k in expected} == expected
    assert config["timeouts"] == (120, 10, 60)
    assert config["retry"] == (250, 8000, 3, 2.0)


@pytest.mark.parametrize("text, kind, source", [
    ("env:OPENAI_API_KEY", "env", "OPENAI_API_KEY"),
    ("env:", "env", ""),
    ("file:/run/keys/openai", "file", "/run/keys/openai"),
    ("file:", "file", ""),
    ("ENV:OPENAI_API_KEY", "literal", None),
    ("File:/x", "literal", None),
    ("env", "literal", None),
    ("", "literal", None),
    ("sk-plain", "literal", None),
])
def test_key_texts_choose_their_source_by_a_case_sensitive_prefix(text, kind, source):
    for make in (stt.stt_openai, stt.stt_deepgram, stt.stt_assemblyai):
        config = probe.config_of(make(text))
        assert (config["key_source"], config["key_from"]) == (kind, source)


@pytest.mark.parametrize("call, text", [
    (lambda: stt.stt_assemblyai("k", speaker_labels=None), "argument 'speaker_labels'"),
    (lambda: stt.stt_assemblyai("k", speaker_labels=1), "argument 'speaker_labels'"),
    (lambda: stt.stt_openai(None), "argument 'api_key'"),
    (lambda: stt.stt_openai("k", model=3), "argument 'model'"),
    (lambda: stt.stt_deepgram("k", "nova-3"), "positional argument"),
    (lambda: stt.stt_deepgram(), "api_key"),
    (lambda: stt.stt_openai("k", tier="x"), "tier"),
])
def test_factory_arguments_are_checked(call, text):
    with pytest.raises(TypeError, match=text):
        call()


def test_a_literal_key_never_shows():
    s = stt.stt_openai("sk-very-secret")
    assert "sk-very-secret" not in repr(s)
    assert "sk-very-secret" not in repr(probe.config_of(s))


@pytest.mark.asyncio
async def test_openai_refuses_streaming_at_once():
    with pytest.raises(RuntimeError, match="^capability not supported by backend: streaming_push$"):
        await stt.stt_openai("k").open_stream()


# ---------------------------------------------------------------------------------------
# Keys resolved at each request


@pytest.mark.asyncio
async def test_keys_reach_the_service_as_their_source_gives_them(http, tmp_path, monkeypatch):
    key_file = tmp_path / "key"
    key_file.write_text("sk-from-file\n")
    monkeypatch.setenv("KELVO_TEST_OPENAI_KEY", "sk-from-env")
    cases = [
        ("sk-literal", "Bearer sk-literal"),
        ("ENV:OPENAI_API_KEY", "Bearer ENV:OPENAI_API_KEY"),
        ("env:KELVO_TEST_OPENAI_KEY", "Bearer sk-from-env"),
        ("file:" + str(key_file), "Bearer sk-from-file"),
    ]
    for text, header in cases:
        http.push(200, VERBOSE)
        s = probe.at_loopback(stt.stt_openai(text), http.url("/v1/"))
        await s.transcribe(wav_input())
        assert http.requests[-1].headers["authorization"] == header


@pytest.mark.asyncio
async def test_a_key_that_cannot_be_resolved_fails_each_call_without_a_request(http, tmp_path, monkeypatch):
    monkeypatch.delenv("KELVO_TEST_MISSING_KEY", raising=False)
    for text in ("env:", "env:KELVO_TEST_MISSING_KEY", "file:" + str(tmp_path / "none"), "file:" + str(tmp_path)):
        for make in (stt.stt_openai, stt.stt_deepgram, stt.stt_assemblyai):
            s = probe.at_loopback(make(text), http.url("/v1/"))
            with pytest.raises(RuntimeError, match="^authentication failed$"):
                await s.transcribe(wav_input())
    assert http.requests == []
    # The public factory fails the same way, before it would reach for the service.
    with pytest.raises(RuntimeError, match="^authentication failed$"):
        await stt.stt_openai("env:").transcribe(wav_input())


@pytest.mark.asyncio
async def test_the_key_is_read_again_for_every_call(http, monkeypatch):
    s = probe.at_loopback(stt.stt_deepgram("env:KELVO_TEST_DG_KEY"), http.url("/v1/"))
    for key in ("first", "second"):
        monkeypatch.setenv("KELVO_TEST_DG_KEY", key)
        http.push(200, {"results": {"channels": []}})
        await s.transcribe(wav_input())
        assert http.requests[-1].headers["authorization"] == "Token " + key


# ---------------------------------------------------------------------------------------
# Batch round trips


@pytest.mark.asyncio
async def test_openai_sends_one_form_and_reads_the_verbose_reply(http):
    http.push(200, VERBOSE)
    s = probe.at_loopback(stt.stt_openai("sk-1", organization="org-9", language="de"), http.url("/v1/"))
    t = await s.transcribe(stt.audio_bytes(b"ID3-bytes", "mp3"), initial_prompt="Kelvo", extra={"word_timestamps": True})
    req = http.requests[0]
    assert (req.method, req.path) == ("POST", "/v1/audio/transcriptions")
    assert req.headers["openai-organization"] == "org-9"
    assert req.form()[0] == ("file", "audio.mp3", "audio/mpeg", b"ID3-bytes")
    assert req.fields() == [("model", "whisper-1"), ("response_format", "verbose_json"), ("language", "de"),
                            ("prompt", "Kelvo"), ("timestamp_granularities[]", "word")]
    assert (t.text, t.language, t.duration_secs, t.backend, t.model_id, t.cost_usd) == (
        "hello there", "english", 2.5, "openai", "whisper-1", None)
    assert [(seg["text"], seg["start_ms"], seg["end_ms"], [w["text"] for w in seg["words"]]) for seg in t.segments] == [
        ("hello", 0, 2000, ["hello"]), ("there", 2000, 4000, ["there"])]
    assert t.segments[0]["confidence"] == -0.25


@pytest.mark.asyncio
async def test_a_file_keeps_its_own_name_and_type(http, tmp_path):
    clip = tmp_path / "talk.M4A"
    clip.write_bytes(b"m4a-bytes")
    http.push(200, {"text": "x"})
    s = probe.at_loopback(stt.stt_openai("k"), http.url("/v1/"))
    await s.transcribe(stt.audio_file(clip), model="whisper-1", extra={"word_timestamps": False})
    assert http.requests[0].form()[0] == ("file", "talk.M4A", "audio/mp4", b"m4a-bytes")
    assert http.requests[0].fields() == [("model", "whisper-1"), ("response_format", "verbose_json")]


@pytest.mark.asyncio
@pytest.mark.parametrize("model, fields", [
    ("gpt-4o-transcribe", [("response_format", "json")]),
    ("gpt-4o-mini-transcribe", [("response_format", "json")]),
    ("gpt-4o-transcribe-2025-03-20", [("response_format", "json")]),
    ("gpt-4o-mini-transcribe-2025-12-15", [("response_format", "json")]),
    ("whisper-1", [("response_format", "verbose_json"), ("timestamp_granularities[]", "word")]),
    ("gpt-4o-transcribe-diarize", [("response_format", "verbose_json"), ("timestamp_granularities[]", "word")]),
])
async def test_openai_asks_each_model_for_a_format_it_answers_in(http, model, fields):
    # The plain reply, as the SDK's model has it: text, log-probabilities and token usage.
    http.push(200, {"text": "plain text", "logprobs": [{"token": "plain", "bytes": [112], "logprob": -0.5}],
                    "usage": {"type": "tokens", "input_tokens": 10, "output_tokens": 2, "total_tokens": 12}})
    s = probe.at_loopback(stt.stt_openai("k", model=model), http.url("/v1/"))
    t = await s.transcribe(wav_input())
    assert http.requests[0].fields() == [("model", model)] + fields
    assert (t.text, t.model_id, t.segments) == ("plain text", model, [])


@pytest.mark.asyncio
@pytest.mark.parametrize("reply, text", [
    ((401, {"error": {"message": "bad key sk-1"}}), "^authentication failed$"),
    ((403, "no"), "^authentication failed$"),
    ((429, "slow", {"Retry-After": "7"}), "^rate limited; retry after 7000 ms$"),
    ((429, "slow"), "^rate limited; retry after 1000 ms$"),
    ((400, {"error": {"message": "M"}}), r"^backend rejected request \(400\): M$"),
    ((400, {"message": "N"}), r"^backend rejected request \(400\): N$"),
    ((400, "plain words"), r"^backend rejected request \(400\): plain words$"),
    ((200, {"no": "text"}), "^transport error: openai parse: "),
])
async def test_openai_failures_become_their_errors(http, reply, text):
    http.push(*reply)
    s = probe.at_loopback(stt.stt_openai("sk-1"), http.url("/v1/"), attempts=1)
    with pytest.raises(RuntimeError, match=text) as e:
        await s.transcribe(wav_input())
    assert "sk-1" not in str(e.value)


@pytest.mark.asyncio
async def test_openai_refusals_send_nothing(http):
    s = probe.at_loopback(stt.stt_openai("k"), http.url("/v1/"))
    with pytest.raises(RuntimeError, match="^capability not supported by backend: diarization$"):
        await s.transcribe(wav_input(), diarize=True)
    with pytest.raises(RuntimeError, match="^unsupported audio format: OpenAI batch needs an encoded container; "
                                           "encode PCM to WAV via stt-audio first$"):
        await s.transcribe(stt.audio_pcm([0.0] * 16, 16000, 1))
    assert http.requests == []


@pytest.mark.asyncio
async def test_transient_failures_are_retried_by_the_policy(http):
    http.push(503, "busy")
    http.push(429, "slow", {"Retry-After": "0"})
    http.push(200, {"text": "third time"})
    s = probe.at_loopback(stt.stt_openai("k"), http.url("/v1/"), backoff_ms=1)
    assert (await s.transcribe(wav_input())).text == "third time"
    assert len(http.requests) == 3


@pytest.mark.asyncio
async def test_deepgram_batch_posts_the_raw_audio_with_its_query(http):
    http.push(200, {"metadata": {"duration": 1.5},
                    "results": {"channels": [{"alternatives": [{"transcript": "hi all"}], "detected_language": "en"}],
                                "utterances": [{"start": 0.0, "end": 1.5, "transcript": "hi all", "speaker": 2,
                                                "words": [{"word": "hi", "start": 0.0, "end": 0.5}]}]}})
    s = probe.at_loopback(stt.stt_deepgram("dg-1", model="nova-2"), http.url("/v1/"))
    t = await s.transcribe(stt.audio_bytes(b"OggS-bytes", "ogg"), diarize=True, punctuation=False)
    req = http.requests[0]
    assert req.path == "/v1/listen?model=nova-2&detect_language=true&diarize=true&smart_format=true&utterances=true"
    assert (req.headers["authorization"], req.headers["content-type"], req.body) == ("Token dg-1", "audio/ogg", b"OggS-bytes")
    assert (t.text, t.language, t.duration_secs, t.model_id) == ("hi all", "en", 1.5, "nova-2")
    assert t.segments[0]["speaker"] == {"id": 2, "label": None}


@pytest.mark.asyncio
async def test_assemblyai_uploads_creates_and_polls(http):
    polls = iter(["queued", "processing"])

    def service(ex):
        if ex.path == "/v2/upload":
            return 200, {"upload_url": "https://cdn.example/a/b"}
        if ex.path == "/v2/transcript":
            return 200, {"id": "job/../7", "status": "queued"}
        status = next(polls, "completed")
        return 200, {"id": "j", "status": status, "text": "two speakers", "language_code": "en",
                     "utterances": [{"text": "two", "start": 0, "end": 400, "speaker": "A"},
                                    {"text": "speakers", "start": 400, "end": 900, "speaker": "B"}]}

    http.handler = service
    s = probe.at_loopback(stt.stt_assemblyai("aai-1", speaker_labels=True), http.url("/v2/"))
    t = await s.transcribe(stt.audio_bytes(b"ID3", "mp3"))
    paths = [(r.method, r.path) for r in http.requests]
    assert paths == [("POST", "/v2/upload"), ("POST", "/v2/transcript")] + [("GET", "/v2/transcript/job%2F..%2F7")] * 3
    assert all(r.headers["authorization"] == "aai-1" for r in http.requests)
    created = json.loads(http.requests[1].body)
    assert (created["audio_url"], created["speaker_labels"], created["speech_model"]) == ("https://cdn.example/a/b", True, "universal")
    assert t.text == "two speakers"
    assert [seg["speaker"] for seg in t.segments] == [{"id": 0, "label": "A"}, {"id": 1, "label": "B"}]


@pytest.mark.asyncio
@pytest.mark.parametrize("language, sent", [("en-GB", "en_uk"), ("en-US", "en_us"), ("en-AU", "en_au"), ("en", "en"),
                                            ("pt", "pt"), ("en_uk", "en_uk")])
async def test_assemblyai_sends_its_own_language_codes(http, language, sent):
    def service(ex):
        if ex.path == "/v2/upload":
            return 200, {"upload_url": "u"}
        if ex.path == "/v2/transcript":
            return 200, {"id": "j", "status": "queued"}
        return 200, {"id": "j", "status": "completed", "text": "hi", "language_code": sent}

    http.handler = service
    s = probe.at_loopback(stt.stt_assemblyai("k", language=language), http.url("/v2/"))
    t = await s.transcribe(stt.audio_bytes(b"ID3", "mp3"))
    assert json.loads(http.requests[1].body)["language_code"] == sent
    assert t.language == sent

    ws = WsLoopback(lambda peer: peer.close())
    try:
        live_backend = probe.at_loopback(stt.stt_assemblyai("k"), http.url("/v2/"), ws_url=ws.url("/v3/ws"))
        live = await live_backend.open_stream(language=language)
        await live.close()
        await asyncio.wait_for(_collect(live.events()), 10)
    finally:
        ws.close()
    assert ws.peers[0].request_line.split()[1].endswith("&language_code=" + sent)


@pytest.mark.asyncio
async def test_an_assemblyai_job_that_fails_reports_the_services_text(http):
    def service(ex):
        if ex.path == "/v2/upload":
            return 200, {"upload_url": "u"}
        if ex.path == "/v2/transcript":
            return 200, {"id": "j", "status": "queued"}
        return 200, {"id": "j", "status": "error", "error": "audio too short"}

    http.handler = service
    s = probe.at_loopback(stt.stt_assemblyai("k"), http.url("/v2/"))
    with pytest.raises(RuntimeError, match="audio too short"):
        await s.transcribe(stt.audio_bytes(b"ID3", "mp3"))


# ---------------------------------------------------------------------------------------
# A live session


@pytest.mark.asyncio
async def test_a_deepgram_live_session_crosses_into_python():
    seen = []

    def session(peer):
        while (message := peer.read()) is not None:
            seen.append(message)
            if message == (True, b'{"type":"CloseStream"}'):
                break
        peer.send_text(json.dumps({"type": "Results", "channel": {"alternatives": [{"transcript": "hel"}]},
                                   "start": 0, "duration": 0.5}))
        peer.send_text(json.dumps({"type": "Results", "is_final": True, "start": 0, "duration": 1,
                                   "channel": {"alternatives": [{"transcript": "hello", "confidence": 0.75,
                                                                 "words": [{"word": "hello", "start": 0, "end": 1}]}]}}))
        peer.send_text(json.dumps({"type": "UtteranceEnd", "last_word_end": 1.0}))
        peer.close()

    ws = WsLoopback(session)
    try:
        s = probe.at_loopback(stt.stt_deepgram("dg-live"), "http://127.0.0.1:9/v1/", ws_url=ws.url("/v1/listen"))
        live = await s.open_stream(format="wav", language="en")
        await live.push_audio(b"\x01\x02")
        await live.push_audio(b"\x03")
        await live.finish()
        events = await asyncio.wait_for(_collect(live.events()), 10)
        await live.close()
    finally:
        ws.close()
    assert [e.kind for e in events] == ["partial", "final", "utterance_end"]
    assert events[1].to_dict()["segment"]["text"] == "hello"
    assert seen == [(False, b"\x01\x02"), (False, b"\x03"), (True, b'{"type":"CloseStream"}')]
    peer = ws.peers[0]
    assert peer.request_line.startswith("GET /v1/listen?model=nova-3&language=en&")
    assert "encoding=linear16&sample_rate=16000" in peer.request_line
    assert peer.headers["authorization"] == "Token dg-live"
    assert ws.errors == []


async def _items(events):
    """Every item of a live session until its end: an event's kind, or an error's text."""
    out = []
    while True:
        try:
            out.append((await events.__anext__()).kind)
        except StopAsyncIteration:
            return out
        except RuntimeError as e:
            out.append("RuntimeError: " + str(e))


def _scripted(replies, code, reason=""):
    """A service that reads until the end-of-audio text, sends `replies` and closes with
    `code` (no code when None) and `reason`."""
    def session(peer):
        while (message := peer.read()) is not None:
            if message[0]:
                break
        for text in replies:
            peer.send_text(json.dumps(text))
        peer.close(code, reason)
    return session


DG_PARTIAL = {"type": "Results", "channel": {"alternatives": [{"transcript": "hel"}]}, "start": 0, "duration": 0.5,
              "is_final": False, "speech_final": False, "from_finalize": False, "metadata": {"request_id": "r"}}
AAI_PARTIAL = {"type": "Turn", "turn_order": 0, "turn_is_formatted": False, "end_of_turn": False, "transcript": "hel",
               "end_of_turn_confidence": 0.2, "words": [{"start": 0, "end": 10, "confidence": 0.9, "text": "hel",
                                                          "word_is_final": False, "speaker": None}]}


@pytest.mark.asyncio
@pytest.mark.parametrize("service, replies, code, reason, items", [
    ("deepgram", [DG_PARTIAL], 1000, "", ["partial"]),
    ("deepgram", [DG_PARTIAL], None, "", ["partial"]),
    ("deepgram", [DG_PARTIAL], 1008, "DATA-0000 The payload cannot be decoded as audio.",
     ["partial", "RuntimeError: backend rejected request (1008): DATA-0000 The payload cannot be decoded as audio."]),
    ("deepgram", [{"type": "Error", "variant": "SchemaError", "description": "Invalid JSON.", "message": "{"}], 1011, "",
     ["RuntimeError: backend rejected request (0): Invalid JSON."]),
    ("assemblyai", [AAI_PARTIAL], 1000, "", ["partial"]),
    ("assemblyai", [AAI_PARTIAL], 4001, "Not Authorized", ["partial", "RuntimeError: authentication failed"]),
    ("assemblyai", [], 3005, "Server error", ["RuntimeError: backend rejected request (3005): Server error"]),
    ("assemblyai", [{"type": "Error", "error_code": 3006, "error": "Input validation error"}], 3006, "",
     ["RuntimeError: backend rejected request (3006): Input validation error"]),
    ("assemblyai", [{"type": "Error", "error_code": 4001, "error": "Not Authorized"}], 4001, "Not Authorized",
     ["RuntimeError: authentication failed"]),
])
async def test_a_live_session_that_the_service_fails_raises_once_and_ends(service, replies, code, reason, items):
    ws = WsLoopback(_scripted(replies, code, reason))
    try:
        make = stt.stt_deepgram if service == "deepgram" else stt.stt_assemblyai
        s = probe.at_loopback(make("k"), "http://127.0.0.1:9/v1/", ws_url=ws.url("/live"))
        live = await s.open_stream()
        await live.push_audio(b"\x01\x02")
        await live.finish()
        got = await asyncio.wait_for(_items(live.events()), 30)
        await live.close()
    finally:
        ws.close()
    assert got == items
    assert ws.errors == []


@pytest.mark.asyncio
async def test_a_read_cancelled_as_its_event_arrives_loses_nothing():
    send = threading.Event()

    def session(peer):
        send.wait(10)
        for text in ("one", "two"):
            peer.send_text(json.dumps({"type": "Results", "channel": {"alternatives": [{"transcript": text}]},
                                       "start": 0, "duration": 0.5}))
        while peer.read() is not None:
            pass

    ws = WsLoopback(session)
    try:
        s = probe.at_loopback(stt.stt_deepgram("dg-live"), "http://127.0.0.1:9/v1/", ws_url=ws.url("/v1/listen"))
        live = await s.open_stream(format="wav")
        events = live.events()
        waiting = asyncio.ensure_future(events.__anext__())
        await asyncio.sleep(0.05)
        send.set()
        time.sleep(0.3)  # the first event reaches the waiting read meanwhile
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        got = [repr(await asyncio.wait_for(events.__anext__(), 10)) for _ in range(2)]
        await live.close()
    finally:
        ws.close()
    assert got == ['StreamEvent.Partial("one")', 'StreamEvent.Partial("two")']


async def _collect(events):
    return [e async for e in events]


# ---------------------------------------------------------------------------------------
# What a harness run pushes into a live session


def wav_in_order(big, fmt_tag, bits, channels, samples, rate=8000):
    """A WAV file of `samples` (stored integers, or floats for format 3), interleaved:
    "RIFF" and little-endian, or "RIFX" and big-endian in every field and sample."""
    e = ">" if big else "<"
    if fmt_tag == 3:
        data = struct.pack(e + ("f" if bits == 32 else "d") * len(samples), *samples)
    elif bits == 24:
        data = b"".join((v & 0xFFFFFF).to_bytes(3, "big" if big else "little") for v in samples)
    else:
        data = struct.pack(e + {8: "B", 16: "h", 32: "i"}[bits] * len(samples), *samples)
    align = channels * bits // 8
    fmt = struct.pack(e + "HHIIHH", fmt_tag, channels, rate, rate * align, align, bits)
    body = b"WAVEfmt " + struct.pack(e + "I", len(fmt)) + fmt + b"data" + struct.pack(e + "I", len(data)) + data
    return (b"RIFX" if big else b"RIFF") + struct.pack(e + "I", len(body)) + body


async def pushed_by_a_harness_run(path):
    """The audio bytes a harness run over `path` pushes into a live session."""
    pushed = []

    def session(peer):
        while (message := peer.read()) is not None:
            if message[0]:
                break  # CloseStream
            pushed.append(message[1])
        peer.close()

    ws = WsLoopback(session)
    try:
        backend = probe.at_loopback(stt.stt_deepgram("dg"), "http://127.0.0.1:9/v1/", ws_url=ws.url("/v1/listen"))
        harness = probe.native.stt_harness.SttHarness(probe.native.stt_harness.SttHarnessSpec("h"), backend,
                                                      stt.audio_file(str(path)))
        await asyncio.wait_for(harness.run(), 30)
    finally:
        ws.close()
    assert ws.errors == []
    return b"".join(pushed)


# A ramp of thirds of full scale, each channel a step further along it.
RAMP = [-2 / 3, -1 / 3, 0.0, 1 / 3, 2 / 3]


@pytest.mark.asyncio
@pytest.mark.parametrize("fmt_tag, bits, channels", [(1, 16, 1), (1, 16, 2), (1, 24, 3), (1, 32, 1), (3, 32, 2), (3, 64, 1)])
async def test_a_big_endian_wav_file_is_heard_as_its_little_endian_twin(tmp_path, fmt_tag, bits, channels):
    frames = 4000  # half a second
    values = [RAMP[(f + c) % 5] for f in range(frames) for c in range(channels)]
    if fmt_tag == 1:
        values = [round(x * (2 ** (bits - 1) - 1)) for x in values]
    (tmp_path / "riff.wav").write_bytes(wav_in_order(False, fmt_tag, bits, channels, values))
    (tmp_path / "rifx.wav").write_bytes(wav_in_order(True, fmt_tag, bits, channels, values))
    little = await pushed_by_a_harness_run(tmp_path / "riff.wav")
    big = await pushed_by_a_harness_run(tmp_path / "rifx.wav")
    assert len(little) == 2 * frames
    assert big == little
    # Mono 16-bit of the downmix: a ramp of the same steps once the channels are averaged.
    heard = struct.unpack("<%dh" % frames, little)
    mean = [sum(RAMP[(f + c) % 5] for c in range(channels)) / channels for f in range(5)]
    assert [round(v / 32767, 3) for v in heard[:5]] == [round(x, 3) for x in mean]
