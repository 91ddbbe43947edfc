"""The voice-session side of the voice submodule: voice modes, voice sessions over a live
transcription session, their event iterators and voice events."""
import asyncio
import time

import pytest

from kelvo_agents._native import stt, voice

VoiceMode = voice.VoiceMode
VoiceSession = voice.VoiceSession

CONSUMED = "StreamingSession was consumed (e.g. by VoiceSession.open)"
ALREADY = "StreamingSession already consumed (e.g. by VoiceSession.open)"


async def mock_session(pushes=(), finish=True, close=True):
    session = await stt.mock_speech_to_text().open_stream()
    for data in pushes:
        await session.push_audio(data)
    if finish:
        await session.finish()
    if close:
        await session.close()
    return session


def test_voice_classes_are_registered_first_in_the_submodule():
    assert voice.__all__[:4] == ["VoiceMode", "VoiceEvent", "VoiceSession", "VoiceEventIter"]
    for name in voice.__all__[:4]:
        with pytest.raises(TypeError, match="^No constructor defined for " + name + "$"):
            getattr(voice, name)()
    assert VoiceMode.turn_based.__text_signature__ == "(silence_ms)"
    assert VoiceSession.open.__text_signature__ == "(stream, mode)"


def test_voice_modes():
    live = VoiceMode.live()
    assert (live.kind, live.silence_ms, repr(live)) == ("live", None, "VoiceMode.Live")
    for ms in (0, 700, 4294967295):
        mode = VoiceMode.turn_based(ms)
        assert (mode.kind, mode.silence_ms, repr(mode)) == ("turn_based", ms, "VoiceMode.TurnBased(silence_ms=%d)" % ms)
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            VoiceMode.turn_based(bad)
    with pytest.raises(TypeError, match="argument 'silence_ms'"):
        VoiceMode.turn_based(1.5)


@pytest.mark.asyncio
async def test_a_live_voice_session_passes_partials_and_the_final_turn():
    session = await mock_session([b"\x00" * 3200, b"\x00" * 3200])
    vs = VoiceSession.open(session, VoiceMode.live())
    events = [e async for e in vs.events()]
    assert [repr(e) for e in events] == ['VoiceEvent.PartialTranscript("(partial 3200)")',
                                         'VoiceEvent.PartialTranscript("(partial 6400)")',
                                         'VoiceEvent.UserTurn("mock transcript (0 bytes)")']
    assert [e.kind for e in events] == ["partial_transcript", "partial_transcript", "user_turn"]
    assert events[0].to_dict() == {"kind": "partial_transcript", "text": "(partial 3200)"}
    turn = events[2].to_dict()
    assert list(turn) == ["kind", "segment", "text"]
    assert turn["segment"] == {"confidence": 1.0, "end_ms": 0, "speaker": None, "start_ms": 0,
                               "text": "mock transcript (0 bytes)", "words": []}
    # The end stays the end.
    with pytest.raises(StopAsyncIteration):
        await vs.events().__anext__()


@pytest.mark.asyncio
async def test_turn_based_mode_holds_partials_back():
    vs = VoiceSession.open(await mock_session([b"ab"]), VoiceMode.turn_based(700))
    assert [repr(e) async for e in vs.events()] == ['VoiceEvent.UserTurn("mock transcript (0 bytes)")']


@pytest.mark.asyncio
async def test_opening_consumes_the_streaming_session():
    session = await mock_session(finish=False, close=False)
    early = session.events()
    vs = VoiceSession.open(session, VoiceMode.live())
    with pytest.raises(RuntimeError, match=r"^StreamingSession already consumed \(e\.g\. by VoiceSession\.open\)$"):
        VoiceSession.open(session, VoiceMode.live())
    for call in (lambda: session.push_audio(b"x"), session.finish):
        with pytest.raises(RuntimeError) as e:
            await call()
        assert str(e.value) == CONSUMED
    with pytest.raises(RuntimeError, match=CONSUMED.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        session.capabilities()
    assert await session.close() is None
    for it in (early, session.events()):
        with pytest.raises(RuntimeError) as e:
            await it.__anext__()
        assert str(e.value) == CONSUMED
    # The first voice session is still running.
    assert vs.mode().kind == "live"
    await vs.close()


@pytest.mark.asyncio
async def test_open_checks_its_arguments_and_accepts_a_closed_session():
    session = await mock_session(finish=False, close=True)
    with pytest.raises(TypeError, match="argument 'mode'"):
        VoiceSession.open(session, "live")
    with pytest.raises(TypeError, match="argument 'stream'"):
        VoiceSession.open(None, VoiceMode.live())
    # Not consumed by the failed calls, and a closed session opens.
    vs = VoiceSession.open(session, VoiceMode.turn_based(5))
    first, second = vs.mode(), vs.mode()
    assert first is not second
    assert (first.kind, first.silence_ms) == ("turn_based", 5)
    assert [e async for e in vs.events()] == []


@pytest.mark.asyncio
async def test_close_ends_the_session_and_never_waits_behind_a_reader():
    session = await mock_session(finish=False, close=False)
    vs = VoiceSession.open(session, VoiceMode.live())
    waiting = asyncio.ensure_future(vs.events().__anext__())
    await asyncio.sleep(0.05)
    assert not waiting.done()
    assert await asyncio.wait_for(vs.close(), 2) is None
    assert await asyncio.wait_for(vs.close(), 2) is None
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(waiting, 2)
    assert [e async for e in vs.events()] == []
    assert vs.mode().kind == "live"


@pytest.mark.asyncio
@pytest.mark.parametrize("iterator", ["streaming session", "voice session"])
async def test_a_read_cancelled_as_its_event_arrives_loses_nothing(iterator):
    session = await mock_session([b"\x00" * 3200, b"\x00" * 3200])
    events = session.events() if iterator == "streaming session" else VoiceSession.open(session, VoiceMode.live()).events()
    expected = [repr(e) async for e in (await mock_session([b"\x00" * 3200, b"\x00" * 3200])).events()] \
        if iterator == "streaming session" else ['VoiceEvent.PartialTranscript("(partial 3200)")',
                                                 'VoiceEvent.PartialTranscript("(partial 6400)")',
                                                 'VoiceEvent.UserTurn("mock transcript (0 bytes)")']
    waiting = asyncio.ensure_future(events.__anext__())
    await asyncio.sleep(0)  # the read starts, and its event is ready at once
    time.sleep(0.1)  # the event reaches the read before the cancellation does
    waiting.cancel()
    try:
        got = [repr(await waiting)]  # it ended before the cancellation could reach it
    except asyncio.CancelledError:
        got = []
    assert got + [repr(e) async for e in events] == expected
