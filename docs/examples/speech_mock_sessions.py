"""What the mock speech backend's live sessions deliver, and when their event streams end:
a final result becomes a user turn at once and no silence notice follows, and the events end
only once the session is closed."""
import asyncio
import pathlib
import tempfile

from kelvo_agents._native import stt, voice


async def next_or_wait(events, seconds):
    """The next event, "(still waiting)" when none comes in time, "(ended)" at the end."""
    try:
        return await asyncio.wait_for(events.__anext__(), seconds)
    except asyncio.TimeoutError:
        return "(still waiting)"
    except StopAsyncIteration:
        return "(ended)"


async def main(folder):
    backend = stt.mock_speech_to_text("turn on the lights")

    # The mock measures nothing in an encoded buffer or a file: 0.50 s for any of them.
    song = folder / "song.mp3"
    song.write_bytes(b"\0" * 100_000)
    for audio in (stt.audio_bytes(b"\0" * 10, "wav"), stt.audio_file(str(song)), stt.audio_pcm([0.0] * 48000, 16000, 1)):
        print(f"{(await backend.transcribe(audio)).duration_secs:.2f} s")

    # A turn-based voice session over a mock session: the final result is a user turn at once.
    session = await backend.open_stream(format="wav")
    await session.push_audio(b"\0" * 3200)
    await session.finish()
    voice_session = voice.VoiceSession.open(session, voice.VoiceMode.turn_based(700))
    events = voice_session.events()
    print(await next_or_wait(events, 5))
    # The mock reports no utterance end, so no silence notice comes, and the events go on
    # until the voice session is closed.
    print(await next_or_wait(events, 0.5))
    await voice_session.close()
    print(await next_or_wait(events, 5))

    # A live session of its own: its events end once it is closed, not at finish().
    session = await backend.open_stream(format="wav")
    await session.push_audio(b"\0" * 3200)
    await session.finish()
    events = session.events()
    print(await next_or_wait(events, 5), await next_or_wait(events, 5), await next_or_wait(events, 0.5))
    await session.close()
    print(await next_or_wait(events, 5))


with tempfile.TemporaryDirectory() as tmp:
    asyncio.run(main(pathlib.Path(tmp)))
