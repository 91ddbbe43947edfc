"""A unified-realtime conversation on the mock backend answers one turn, and no conversation's
event stream ends by itself: a reader stops at the "done" it waits for, or gives up after a
while."""
import asyncio

from kelvo_agents._native import tts, voice


async def next_or_wait(events, seconds):
    """The next event, "(still waiting)" when none comes in time, "(ended)" at the end."""
    try:
        return await asyncio.wait_for(events.__anext__(), seconds)
    except asyncio.TimeoutError:
        return "(still waiting)"
    except StopAsyncIteration:
        return "(ended)"


async def main():
    conv = await voice.Conversation.open(tts.mock_tts(), voice.noop_agent(), voice.ConversationMode.unified_realtime())
    events = conv.events()
    await conv.push_text("first")
    while (event := await next_or_wait(events, 5)).kind != "done":
        print(event)
    print(event)
    # The conversation stopped reading the mock session at its "done": a second turn is
    # accepted and produces no events.
    await conv.push_text("second")
    print("second turn:", await next_or_wait(events, 0.5))

    # Closing does not end the stream either, in any mode.
    await conv.close()
    print("after close:", await next_or_wait(events, 0.5))
    turns = voice.Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
    events = turns.events()
    await turns.push_text("hi")
    print([(await next_or_wait(events, 5)).kind for _ in range(4)])
    await turns.close()
    print("after close:", await next_or_wait(events, 0.5))


asyncio.run(main())
