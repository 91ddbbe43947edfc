"""Text-to-speech with the mock backend: one-shot synthesis, streamed chunks, capabilities and
a scripted realtime session. Nothing here needs a service or a model."""
import asyncio

from kelvo_agents._native import tts


async def main():
    backend = tts.mock_tts()
    print(backend.backend_kind(), backend.transport_kind())

    # One-shot synthesis: silence as long as the text, at least 0.1 s.
    request = tts.tts_request("hi", tts.voice_library("alpha"))
    out = await backend.synthesize(request)
    print(out)
    print(out.to_dict())
    print(len(out.samples()), out.sample_rate, out.channels, out.container_bytes())

    # Streamed synthesis: 100 ms pieces, numbered from 0, the last one final.
    stream = await backend.synthesize_stream(tts.tts_request("x" * 200, tts.voice_library("alpha")))
    chunks = [chunk async for chunk in stream.events()]
    print(len(chunks), chunks[0], chunks[-1])
    await stream.close()
    try:
        await stream.events().__anext__()
    except RuntimeError as e:
        print("after close:", e)

    # What the backend offers.
    caps = backend.capabilities()
    print(caps)
    print(caps.voice_cloning, caps.to_dict()["languages"])

    # A realtime session answers every call with fixed events.
    session = await backend.open_realtime(voice_id="alpha")
    await session.push_text("hello")
    events = session.events()
    for _ in range(3):
        event = await events.__anext__()
        print(event, event.kind)
    await session.push_audio(b"\x00\x00")
    print((await events.__anext__()).to_dict())
    await session.close()


asyncio.run(main())
