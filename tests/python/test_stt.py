"""The speech-to-text submodule: audio inputs, transcripts, stream events, capabilities, the
SpeechToText handle and its mock and local factories, streaming sessions and the
transcription tool and voice-input skill."""
import asyncio
import math
import struct

import pytest

from kelvo_agents import _native
from kelvo_agents._native import stt


def wav(samples, rate=16000, channels=1):
    """A 16-bit PCM WAV file holding `samples` (ints)."""
    data = struct.pack("<%dh" % len(samples), *samples)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16)
            + b"data" + struct.pack("<I", len(data)) + data)


# ---------------------------------------------------------------------------------------
# Submodule layout


def test_submodule_lists_its_classes_and_functions_in_order():
    classes = ["Capabilities", "AudioInput", "Transcript", "StreamEvent", "StreamingSession",
               "StreamEventIter", "SpeechToText"]
    assert stt.__all__[:7] == classes
    assert stt.__all__[7:] == ["audio_file", "audio_bytes", "audio_pcm", "mock_speech_to_text", "stt_openai",
                               "stt_deepgram", "stt_assemblyai", "stt_whisper", "transcribe_tool", "voice_input_skill"]
    for name in classes:
        cls = getattr(stt, name)
        assert cls.__module__ == "kelvo_agents._native.stt"
        with pytest.raises(TypeError, match="^No constructor defined for " + name + "$"):
            cls()


@pytest.mark.parametrize("fn, sig", [
    ("audio_pcm", "(samples, sample_rate, channels)"),
    ("audio_file", "(path)"),
    ("audio_bytes", "(data, format)"),
    ("mock_speech_to_text", "(text=None, language=None)"),
    ("stt_openai", "(api_key, *, model=None, organization=None, language=None)"),
    ("stt_deepgram", "(api_key, *, model=None, language=None)"),
    ("stt_assemblyai", "(api_key, *, model=None, language=None, speaker_labels=False)"),
    ("stt_whisper", "(model_path, *, language=None, n_threads=None, gpu=False, beam_size=1)"),
    ("transcribe_tool", "(stt_handle, options=None)"),
    ("voice_input_skill", "(stt_handle)"),
])
def test_functions_carry_their_signatures(fn, sig):
    assert getattr(stt, fn).__text_signature__ == sig


def test_docstrings_say_what_the_parts_promise():
    assert stt.audio_pcm.__doc__.splitlines()[-2:] == [
        "`audio_pcm(samples, sample_rate, channels)` — wrap an",
        "already-decoded f32 PCM buffer (mono or interleaved)."]
    assert "deterministic" in stt.mock_speech_to_text.__doc__
    assert "descriptor-only" in stt.transcribe_tool.__doc__
    assert "is currently ignored; pass `None`." in " ".join(stt.transcribe_tool.__doc__.split("\n"))
    assert "The constructor still validates inputs." in stt.stt_whisper.__doc__
    openai_doc = " ".join(stt.stt_openai.__doc__.split())
    assert "env:VARNAME" in openai_doc and "file:/path" in openai_doc and "the key itself" in openai_doc
    assert stt.stt_deepgram.__doc__ == "stt_deepgram(api_key, *, model=None, language=None)"
    assert stt.stt_assemblyai.__doc__ == "stt_assemblyai(api_key, *, model=None, language=None, speaker_labels=False)"
    assert "`transcribe(input, language=None, model=None, diarize=False, ...)`." in \
        stt.SpeechToText.transcribe.__doc__
    assert stt.SpeechToText.open_stream.__text_signature__ == \
        "($self, *, format=None, language=None, diarize=False, model=None, extra=None)"
    assert "VoiceSession.open" in stt.StreamingSession.__doc__


# ---------------------------------------------------------------------------------------
# Audio inputs


@pytest.mark.parametrize("name", ["M4A", "mp4", "Wav", "FLAC", "ogg", "opus", "webm", "aac", "mp3"])
def test_audio_bytes_accepts_container_names_in_any_case(name):
    assert repr(stt.audio_bytes(b"x", name)).startswith("<kelvo_agents._native.stt.AudioInput object")


@pytest.mark.parametrize("name, shown", [
    (" wav", '" wav"'), ("pcm", '"pcm"'), ("MULAW", '"mulaw"'), ("", '""'), ("WAV\n", '"wav\\n"')])
def test_audio_bytes_refuses_other_names_quoting_the_lowercased_text(name, shown):
    with pytest.raises(ValueError) as e:
        stt.audio_bytes(b"x", name)
    assert str(e.value) == "unknown audio format " + shown


@pytest.mark.parametrize("call, exc, text", [
    (lambda: stt.audio_bytes(bytearray(b"x"), "wav"), TypeError, "argument 'data'"),
    (lambda: stt.audio_bytes(memoryview(b"x"), "wav"), TypeError, "argument 'data'"),
    (lambda: stt.audio_bytes(b"x", 3), TypeError, "argument 'format'"),
    (lambda: stt.audio_pcm("abc", 16000, 1), TypeError, "argument 'samples'"),
    (lambda: stt.audio_pcm([object()], 16000, 1), TypeError, "argument 'samples'"),
    (lambda: stt.audio_pcm([0.0], -1, 1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: stt.audio_pcm([0.0], 16000, 70000), OverflowError, "out of range integral type conversion attempted"),
    (lambda: stt.audio_file(b"/x.wav"), TypeError, "argument 'path'"),
])
def test_audio_input_arguments_are_checked(call, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(")):
        call()


def test_audio_inputs_accept_what_they_do_not_validate():
    class Floaty:
        def __float__(self):
            return 0.5

    for args in [([], 16000, 1), ([0.0], 0, 0), ([1, 2, 3], 8000, 2), ((Floaty(),), 1, 1)]:
        stt.audio_pcm(*args)
    stt.audio_file("/does/not/exist.wav")
    import pathlib
    stt.audio_file(pathlib.Path("/tmp/x.wav"))

    class SubBytes(bytes):
        pass
    stt.audio_bytes(SubBytes(b"x"), "wav")


# ---------------------------------------------------------------------------------------
# SpeechToText over the mock and the local stub


@pytest.mark.asyncio
async def test_mock_transcripts_report_the_input_size():
    mock = stt.mock_speech_to_text()
    assert (mock.backend_kind(), mock.transport_kind()) == ("mock", "local_model")
    t = await mock.transcribe(stt.audio_pcm([0.0] * 32000, 16000, 1))
    assert t.text == "mock transcript (32000 bytes)"
    assert t.language == "en"
    assert t.duration_secs == 2.0
    assert (t.backend, t.model_id, t.cost_usd) == ("mock", "mock-stt-1", None)
    assert t.segments == [{"confidence": None, "end_ms": 2000, "speaker": None, "start_ms": 0,
                           "text": "mock transcript (32000 bytes)", "words": []}]
    assert list(t.to_dict()) == ["backend", "cost_usd", "duration_secs", "language", "model_id", "segments", "text"]
    assert t.segments is not t.segments
    german = await mock.transcribe(stt.audio_bytes(b"x" * 1234, "mp3"), language="de")
    assert german.text == "mock transcript (1234 bytes)"
    assert german.language == "de"
    assert german.duration_secs == 0.5


@pytest.mark.asyncio
async def test_one_input_serves_many_transcriptions_at_once():
    mock = stt.mock_speech_to_text("fixed", language="fr")
    audio = stt.audio_bytes(b"abc", "wav")
    a, b = await asyncio.gather(mock.transcribe(audio), mock.transcribe(audio))
    assert a.text == b.text == "fixed"
    assert a is not b
    assert repr(a) == 'Transcript(backend="mock", lang=Some("fr"), secs=0.50, text="fixed")'


@pytest.mark.asyncio
async def test_transcript_reprs_cut_the_text_at_forty_characters():
    long = "x" * 39 + "é\n" + "y" * 60
    t = await stt.mock_speech_to_text(long).transcribe(stt.audio_pcm([0.0] * 1600, 16000, 1))
    assert repr(t) == 'Transcript(backend="mock", lang=Some("en"), secs=0.10, text="' + "x" * 39 + 'é")'
    t2 = await stt.mock_speech_to_text("a\nb").transcribe(stt.audio_pcm([], 16000, 1))
    assert repr(t2).endswith('text="a\\nb")')
    assert t.duration_secs == 0.10000000149011612


@pytest.mark.asyncio
async def test_transcribe_checks_its_arguments_before_any_awaitable():
    mock = stt.mock_speech_to_text()
    audio = stt.audio_pcm([0.0], 16000, 1)
    with pytest.raises(TypeError, match="argument 'input'"):
        mock.transcribe("audio.wav")
    with pytest.raises(TypeError, match="argument 'diarize'"):
        mock.transcribe(audio, diarize=None)
    with pytest.raises(TypeError, match="argument 'keywords'"):
        mock.transcribe(audio, keywords="abc")
    with pytest.raises(TypeError):
        mock.transcribe(audio, extra={1, 2})
    with pytest.raises(ValueError, match='unknown audio format "pcm"'):
        mock.open_stream(format="pcm")
    assert (await mock.transcribe(audio, keywords=None, extra={"a": [1]})).text


@pytest.mark.asyncio
async def test_a_missing_file_fails_when_transcribed():
    with pytest.raises(RuntimeError, match="^io: No such file or directory$"):
        await stt.mock_speech_to_text().transcribe(stt.audio_file("/does/not/exist.wav"))


@pytest.mark.asyncio
async def test_the_local_stub_is_configured_but_never_transcribes():
    whisper = stt.stt_whisper("/missing/model.bin", language="en", beam_size=2)
    assert (whisper.backend_kind(), whisper.transport_kind()) == ("whisper_local", "local_model")
    with pytest.raises(RuntimeError) as e:
        await whisper.transcribe(stt.audio_file("/x.wav"))
    assert str(e.value).startswith("model load failed: kelvo-agents-stt-runtime-whisper built without the `whisper-cpp` feature; ")
    with pytest.raises(RuntimeError, match="^capability not supported by backend: diarization$"):
        await whisper.transcribe(stt.audio_file("/x.wav"), diarize=True)
    with pytest.raises(RuntimeError, match="^capability not supported by backend: streaming_push$"):
        await whisper.open_stream()
    with pytest.raises(TypeError, match="argument 'beam_size'"):
        stt.stt_whisper("m.bin", beam_size=None)
    with pytest.raises(OverflowError):
        stt.stt_whisper("m.bin", n_threads=70000)
    stt.stt_whisper("m.bin", n_threads=None)


def test_capabilities_getters_dict_and_repr():
    caps = stt.mock_speech_to_text().capabilities()
    assert repr(caps) == "Capabilities(batch=true, streaming=true, mic=true, diarization=SpeakerCount)"
    assert caps.diarization == "speaker_count"
    assert (caps.batch, caps.streaming_push, caps.partial_results, caps.requires_network) == (True, True, True, False)
    assert (caps.max_audio_secs, caps.min_chunk_ms, caps.cost_per_audio_min_usd) == (None, 20, 0.0)
    d = caps.to_dict()
    assert list(d) == sorted(d) and len(d) == 21
    assert d["languages"] == {"kind": "all"}
    assert d["supported_audio_formats"] == [{"kind": "wav"}, {"kind": "mp3"}, {"kind": "flac"}, {"kind": "ogg"}]
    whisper = stt.stt_whisper("/missing").capabilities()
    assert whisper.to_dict()["real_time_factor"] == 0.4000000059604645
    assert repr(whisper) == "Capabilities(batch=true, streaming=false, mic=false, diarization=None)"


# ---------------------------------------------------------------------------------------
# Streaming sessions


@pytest.mark.asyncio
async def test_a_mock_session_streams_partials_and_a_final():
    session = await stt.mock_speech_to_text().open_stream(format="WAV", language="en")
    assert session.capabilities().streaming_push
    await session.push_audio(b"\x00" * 3200)
    await session.push_audio(b"")
    await session.finish()
    await session.close()
    events = [e async for e in session.events()]
    assert [repr(e) for e in events] == ['StreamEvent.Partial("(partial 3200)")', 'StreamEvent.Partial("(partial 3200)")',
                                         'StreamEvent.Final("mock transcript (0 bytes)")']
    assert events[0].to_dict() == {"end_ms": 0, "kind": "partial", "start_ms": 0, "text": "(partial 3200)", "words": []}
    assert events[2].to_dict()["segment"]["confidence"] == 1.0
    assert events[2].kind == "final"
    # The end stays the end.
    with pytest.raises(StopAsyncIteration):
        await session.events().__anext__()


@pytest.mark.asyncio
async def test_two_iterators_share_one_sequence_of_events():
    session = await stt.mock_speech_to_text().open_stream()
    for n in (1, 2, 3, 4):
        await session.push_audio(b"x" * n)
    a, b = session.events(), session.events()
    got = [await a.__anext__(), await b.__anext__(), await a.__anext__(), await b.__anext__()]
    assert [e.to_dict()["text"] for e in got] == ["(partial 1)", "(partial 3)", "(partial 6)", "(partial 10)"]
    await session.close()
    await session.close()


@pytest.mark.asyncio
async def test_a_waiting_iterator_never_holds_back_pushes_or_close():
    session = await stt.mock_speech_to_text().open_stream()
    waiting = asyncio.ensure_future(session.events().__anext__())
    await asyncio.sleep(0.05)
    assert not waiting.done()
    await asyncio.wait_for(session.push_audio(b"ab"), 2)
    first = await asyncio.wait_for(waiting, 2)
    assert first.to_dict()["text"] == "(partial 2)"
    pending = asyncio.ensure_future(session.events().__anext__())
    await asyncio.sleep(0.05)
    await asyncio.wait_for(session.close(), 2)
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(pending, 2)


@pytest.mark.asyncio
async def test_push_audio_takes_bytes_only():
    session = await stt.mock_speech_to_text().open_stream()
    for bad in (bytearray(b"ab"), "ab", memoryview(b"ab")):
        with pytest.raises(TypeError, match="argument 'data'"):
            session.push_audio(bad)

    class SubBytes(bytes):
        pass
    await session.push_audio(SubBytes(b"ok"))


@pytest.mark.asyncio
async def test_stream_event_metadata_dicts_and_failures():
    # A metadata event only reaches Python through a runtime; its forms are the native ones,
    # checked natively. Here: the kinds and reprs of what the mock gives.
    session = await stt.mock_speech_to_text().open_stream()
    await session.push_audio(b"a")
    event = await session.events().__anext__()
    assert event.kind == "partial"
    with pytest.raises(TypeError, match="No constructor defined for StreamEvent"):
        type(event)()


# ---------------------------------------------------------------------------------------
# The transcription tool and the voice-input skill


def test_transcribe_tool_is_descriptor_only_and_ignores_its_options():
    mock = stt.mock_speech_to_text()
    d = stt.transcribe_tool(mock)
    assert (d.id, d.name) == ("stt.transcribe", "transcribe_audio")
    assert d.description == "Transcribe an audio file to text. Returns {text, language, segments}."
    assert d.schema().to_dict()["required"] == ["audio_path"]
    assert d.schema().to_dict()["properties"]["language"]["type"] == ["string", "null"]
    assert list(d.schema().to_dict()) == ["properties", "required", "type"]
    same = stt.transcribe_tool(mock, options={"language": "de"})
    assert (same.id, same.schema().to_dict()) == (d.id, d.schema().to_dict())
    stt.transcribe_tool(mock, options=42)
    with pytest.raises(TypeError, match="argument 'stt_handle'"):
        stt.transcribe_tool("x")


def test_voice_input_skill_points_at_the_tool():
    skill = stt.voice_input_skill(stt.mock_speech_to_text())
    assert (skill.id, skill.name, skill.priority) == ("voice_input", "Voice input", 6)
    assert skill.tool_overlay == ["stt.transcribe"]
    assert skill.keywords == ["transcribe", "audio", "recording", "voice memo", "meeting"]
    assert "`transcribe_audio`" in skill.instruction_fragment
    with pytest.raises(TypeError, match="argument 'stt_handle'"):
        stt.voice_input_skill(None)


# ---------------------------------------------------------------------------------------
# Decoding through the harness path


@pytest.mark.asyncio
async def test_encoded_audio_reaches_a_session_as_mono_sixteen_bit_chunks():
    # One second of stereo at 8000 Hz: ten chunks of 800 mono samples.
    samples = [int(8000 * math.sin(i / 10)) for i in range(16000)]
    h = _native.stt_harness.SttHarness(_native.stt_harness.SttHarnessSpec("decode"),
                                       stt.mock_speech_to_text(), stt.audio_bytes(wav(samples, 8000, 2), "wav"))
    events = h.events()
    conversation = await h.run()
    assert conversation.turns[0].text == "mock transcript (0 bytes)"
    kinds = []
    while True:
        e = await asyncio.wait_for(events.recv(), 2)
        kinds.append(e["kind"])
        if e["kind"] == "finished":
            break
    assert kinds == ["started", "utterance_committed", "finished"]
