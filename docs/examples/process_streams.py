"""The two ways the module's event streams are read, and how a reader stops waiting on one
that does not end by itself."""
import asyncio

from kelvo_agents._native import channel, tts, voice


async def main():
    # A stream read with recv() has no async iteration.
    harness = channel.ChannelHarness()
    events = harness.events()
    try:
        async for event in events:
            print(event)
    except TypeError as e:
        print("TypeError:", e)

    # While its harness lives, nothing ends it: bound each wait.
    try:
        await asyncio.wait_for(events.recv(), 0.2)
    except asyncio.TimeoutError:
        print("no event within 0.2 s")

    # A stream that ends by itself: a synthesis stream, after its last chunk.
    stream = await tts.mock_tts().synthesize_stream(tts.tts_request("x" * 100, tts.voice_library("alpha")))
    print([chunk.seq async for chunk in stream.events()])

    # One that never does: a conversation's. Stop at the event that closes what you wait for.
    conv = voice.Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
    turns = conv.events()
    await conv.push_text("hi")
    async for event in turns:
        print(event.kind)
        if event.kind == "done":
            break


asyncio.run(main())
