"""Live transcription: a streaming session fed by hand, its events, and a voice session
that turns them into user turns."""
import asyncio

from kelvo_agents._native import stt, voice


async def main():
    backend = stt.mock_speech_to_text("turn on the lights")

    session = await backend.open_stream(format="wav", language="en")
    await session.push_audio(b"\x00" * 3200)
    await session.push_audio(b"\x00" * 3200)
    await session.finish()
    events = session.events()
    print(await events.__anext__())
    print((await events.__anext__()).to_dict())
    await session.close()
    async for event in events:
        print(event, event.kind)

    # A voice session takes the streaming session over and reads its events in a task.
    session = await backend.open_stream()
    await session.push_audio(b"\x00" * 1600)
    await session.finish()
    await session.close()
    mode = voice.VoiceMode.live()
    print(mode, voice.VoiceMode.turn_based(700))
    voice_session = voice.VoiceSession.open(session, mode)
    async for event in voice_session.events():
        print(event, event.to_dict()["kind"])
    try:
        await session.push_audio(b"\x00")
    except RuntimeError as e:
        print("RuntimeError:", e)
    try:
        voice.VoiceSession.open(session, mode)
    except RuntimeError as e:
        print("RuntimeError:", e)
    await voice_session.close()


asyncio.run(main())
