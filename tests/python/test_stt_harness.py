"""The speech-to-text harness submodule: specs, runs over the mock runtime, event streams,
conversations and turns, and the store round trip."""
import asyncio
import time
import gc

import pytest

from kelvo_agents import AgentError, _native
from kelvo_agents._native import stt, stt_harness

SttHarnessSpec = stt_harness.SttHarnessSpec
SttHarness = stt_harness.SttHarness


def pcm(seconds, rate=16000):
    return stt.audio_pcm([0.1] * int(seconds * rate), rate, 1)


async def drain(stream, until="finished"):
    """Events of a stream up to and including the first of kind `until`."""
    out = []
    while True:
        event = await asyncio.wait_for(stream.recv(), 5)
        out.append(event)
        if event is None or event["kind"] == until:
            return out


# ---------------------------------------------------------------------------------------
# Layout and specs


def test_submodule_lists_its_classes_and_function():
    assert stt_harness.__all__ == ["SttHarnessSpec", "SttTurn", "SttConversation", "SttEventStream", "SttHarness",
                                   "store_roundtrip"]
    assert SttHarnessSpec.__text_signature__ == '(id, version="0.1.0", diarization="backend", voice_mode="turn_based")'
    assert SttHarness.__text_signature__ == "(spec, backend, audio)"
    for name in ["SttTurn", "SttConversation", "SttEventStream"]:
        with pytest.raises(TypeError, match="^No constructor defined for " + name + "$"):
            getattr(stt_harness, name)()
    assert stt_harness.SttHarness.events.__doc__.endswith(
        "Subscribe to the live `SttHarnessEvent` stream. Call before\n`run()` so no events are missed.")


def test_spec_defaults_and_reported_names():
    spec = SttHarnessSpec("h")
    assert (spec.id, spec.version, spec.diarization, spec.voice_mode) == ("h", "0.1.0", "backend", "turn_based")
    assert repr(spec) == 'SttHarnessSpec(id="h", version="0.1.0", diarization="backend", voice_mode="turn_based")'
    layered = SttHarnessSpec("h\n", version="1.2.3-rc.1+b5", diarization="layered_mock", voice_mode="live")
    assert (layered.version, layered.diarization, layered.voice_mode) == ("1.2.3-rc.1+b5", "layered", "live")
    assert repr(layered).startswith('SttHarnessSpec(id="h\\n", ')


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"diarization": "Layered_Mock"}, ValueError, 'unknown diarization policy "Layered_Mock"; expected off|backend|layered_mock'),
    ({"voice_mode": "Live"}, ValueError, 'unknown voice mode "Live"; expected live|turn_based'),
    ({"diarization": "x", "voice_mode": "y"}, ValueError, 'unknown diarization policy "x"; expected off|backend|layered_mock'),
    ({"version": None}, TypeError, "argument 'version'"),
    ({"diarization": None}, TypeError, "argument 'diarization'"),
])
def test_spec_refusals(kwargs, exc, text):
    with pytest.raises(exc) as e:
        SttHarnessSpec("h", **kwargs)
    assert text in str(e.value)


def test_a_bad_version_is_reported_before_a_bad_policy():
    with pytest.raises(ValueError) as version_first:
        SttHarnessSpec("h", version="1.2", diarization="nope")
    assert "diarization" not in str(version_first.value)
    with pytest.raises(TypeError, match="argument 'id'"):
        SttHarnessSpec(3)


def test_harness_arguments_and_repr():
    mock = stt.mock_speech_to_text()
    with pytest.raises(TypeError, match="argument 'spec'"):
        SttHarness("h", mock, pcm(0.1))
    with pytest.raises(TypeError, match="argument 'backend'"):
        SttHarness(SttHarnessSpec("h"), None, pcm(0.1))
    with pytest.raises(TypeError, match="argument 'audio'"):
        SttHarness(SttHarnessSpec("h"), mock, [0.1])
    assert repr(SttHarness(SttHarnessSpec('a"b'), mock, pcm(0.1))) == 'SttHarness(id="a\\"b")'


# ---------------------------------------------------------------------------------------
# Runs


@pytest.mark.asyncio
async def test_a_mock_run_publishes_started_one_turn_and_finished():
    h = SttHarness(SttHarnessSpec("meeting"), stt.mock_speech_to_text(), pcm(1.0))
    a, b = h.events(), h.events()
    conversation = await h.run()
    assert conversation.id.startswith("meeting:run-")
    assert repr(conversation) == 'SttConversation(id="%s", turns=1)' % conversation.id
    events = await drain(a)
    assert events == await drain(b)
    assert [e["kind"] for e in events] == ["started", "utterance_committed", "finished"]
    assert events[0] == {"backend": "mock", "diarization": "backend", "kind": "started"}
    assert events[1]["turn"]["text"] == "mock transcript (0 bytes)"
    assert list(events[1]["turn"]) == sorted(events[1]["turn"])
    assert events[2] == {"kind": "finished", "reason": "stream_end", "total_audio_secs": 0.0, "turn_count": 1}
    # Nothing of that run reaches a stream made after it.
    late = h.events()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(late.recv(), 0.2)


@pytest.mark.asyncio
async def test_a_read_cancelled_as_its_event_arrives_loses_nothing():
    h = SttHarness(SttHarnessSpec("meeting"), stt.mock_speech_to_text(), pcm(1.0))
    events = h.events()
    waiting = asyncio.ensure_future(events.recv())
    await asyncio.sleep(0.02)
    running = asyncio.ensure_future(h.run())
    await asyncio.sleep(0)  # the run starts
    time.sleep(0.2)  # its first event reaches the waiting read before the cancellation does
    waiting.cancel()
    try:
        got = [await waiting]  # it ended before the cancellation could reach it
    except asyncio.CancelledError:
        got = []
    got += await drain(events)
    await running
    assert [e["kind"] for e in got] == ["started", "utterance_committed", "finished"]


@pytest.mark.asyncio
async def test_a_harness_runs_once_even_when_its_first_run_failed():
    h = SttHarness(SttHarnessSpec("h"), stt.mock_speech_to_text(), pcm(0.2))
    await h.run()
    with pytest.raises(AgentError) as e:
        await h.run()
    assert str(e.value) == "configuration error: audio source already consumed by a previous run()"

    bad = SttHarness(SttHarnessSpec("bad"), stt.mock_speech_to_text(), stt.audio_bytes(b"not audio", "wav"))
    events = bad.events()
    with pytest.raises(AgentError) as decode:
        await bad.run()
    assert str(decode.value).startswith("stt error: audio decode failed: ")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(events.recv(), 0.2)
    with pytest.raises(AgentError, match="audio source already consumed"):
        await bad.run()


@pytest.mark.asyncio
async def test_two_runs_started_together_let_only_one_take_the_audio():
    h = SttHarness(SttHarnessSpec("h"), stt.mock_speech_to_text(), pcm(0.2))
    results = await asyncio.gather(h.run(), h.run(), return_exceptions=True)
    assert sum(isinstance(r, AgentError) for r in results) == 1
    assert sum(isinstance(r, stt_harness.SttConversation) for r in results) == 1


@pytest.mark.asyncio
async def test_a_slow_reader_loses_the_oldest_events_without_error():
    # Live mode publishes a partial per 100 ms chunk: 80 s give far more than 512 events.
    h = SttHarness(SttHarnessSpec("h", voice_mode="live"), stt.mock_speech_to_text(), pcm(80.0))
    stream = h.events()
    await h.run()
    events = await drain(stream)
    assert len(events) == 512
    assert events[0]["kind"] == "partial"
    assert events[-1]["kind"] == "finished"


@pytest.mark.asyncio
async def test_the_stream_ends_once_the_harness_and_its_run_are_gone():
    h = SttHarness(SttHarnessSpec("h"), stt.mock_speech_to_text(), pcm(0.1))
    stream = h.events()
    await h.run()
    del h
    gc.collect()
    kinds = [e["kind"] for e in await drain(stream, until=None) if e is not None]
    assert kinds == ["started", "utterance_committed", "finished"]
    assert await stream.recv() is None
    assert repr(stream) == "SttEventStream(handle)"


@pytest.mark.asyncio
async def test_layered_diarization_labels_the_turn_and_warns_about_a_diarizing_backend():
    h = SttHarness(SttHarnessSpec("h", diarization="layered_mock"), stt.mock_speech_to_text(), pcm(1.0))
    stream = h.events()
    conversation = await h.run()
    events = await drain(stream)
    assert events[0] == {"detail": "layered diarization requested, but the backend already diarizes",
                         "kind": "diarization_warning"}
    assert events[1]["diarization"] == "layered"
    turn = conversation.turns[0]
    assert (turn.speaker_id, turn.speaker_kind, turn.state, turn.confidence) == (0, "diarized", "final", 1.0)
    assert repr(turn) == 'SttTurn(index=0, speaker_id=Some(0), text="mock transcript (0 bytes)")'
    assert conversation.to_json()["turns"][0]["speaker"] == {"kind": "diarized", "tag": {"id": 0, "label": "speaker_0"}}


# ---------------------------------------------------------------------------------------
# Conversations


@pytest.mark.asyncio
async def test_conversation_values_labels_and_conversions():
    h = SttHarness(SttHarnessSpec("h", diarization="layered_mock"), stt.mock_speech_to_text("only turn"), pcm(0.5))
    c = await h.run()
    assert (c.language, c.backend, c.model_id, c.total_audio_secs) == (None, "mock", None, 0.0)
    assert c.speaker_ids() == [0]
    assert c.effective_label(7) == "speaker_7"
    c.rename_speaker(7, "Ana")
    c.rename_speaker(0, "")
    assert (c.effective_label(7), c.effective_label(0)) == ("Ana", "")
    assert c.speaker_labels == {7: "Ana", 0: ""}
    j = c.to_json()
    assert list(j) == ["backend", "id", "language", "model_id", "speaker_labels", "total_audio_secs", "turns"]
    assert j["speaker_labels"] == {"0": "", "7": "Ana"}
    # Labels never change the turns.
    assert j["turns"][0]["speaker"]["tag"]["label"] == "speaker_0"
    assert c.to_turn_input() == {"user": "only turn", "history": []}
    assert c.turns is not c.turns and c.turns[0].text == "only turn"
    for bad in (256, -1):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            c.effective_label(bad)
        with pytest.raises(OverflowError):
            c.rename_speaker(bad, "x")
    with pytest.raises(TypeError, match="argument 'speaker_id'"):
        c.effective_label("1")
    with pytest.raises(TypeError, match="argument 'label'"):
        c.rename_speaker(1, None)
    assert c.effective_label(1) == "speaker_1"
    assert stt_harness.SttConversation.speaker_ids.__doc__.endswith("Distinct diarized speaker ids appearing in the conversation.")


@pytest.mark.asyncio
async def test_store_roundtrip_gives_the_id_and_keeps_nothing():
    c = await SttHarness(SttHarnessSpec("store"), stt.mock_speech_to_text(), pcm(0.1)).run()
    assert stt_harness.store_roundtrip(c) == c.id
    assert stt_harness.store_roundtrip(c) == c.id
    with pytest.raises(TypeError, match="argument 'conversation'"):
        stt_harness.store_roundtrip({"id": "x"})


@pytest.mark.asyncio
async def test_an_empty_recording_runs_normally():
    c = await SttHarness(SttHarnessSpec("e"), stt.mock_speech_to_text("silence"), stt.audio_pcm([], 16000, 1)).run()
    assert [t.text for t in c.turns] == ["silence"]
    assert c.to_turn_input() == {"user": "silence", "history": []}
