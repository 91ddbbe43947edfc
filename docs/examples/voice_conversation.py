"""Voice conversations over the mock backend: a turn-based conversation with the echo agent,
a conversation agent written in Python, and a unified-realtime conversation. Nothing here
needs a service or a model."""
import asyncio

from kelvo_agents._native import guest, tts, voice


class Greeter:
    """A conversation agent: respond() may be a plain method or a coroutine."""

    async def respond(self, user_turn):
        await asyncio.sleep(0)
        return f"Hello! You said: {user_turn}"


async def main():
    # Turn-based: each push_text is one finalised user turn.
    conv = voice.Conversation.open_turn_based(tts.mock_tts(), voice.noop_agent())
    print(conv, conv.mode.kind)
    events = conv.events()
    await conv.push_text("hi")
    for _ in range(4):
        event = await events.__anext__()
        print(event, event.to_dict() if event.kind != "assistant_audio" else event.audio)

    # The reply's audio is 16-bit PCM at the backend's rate (here 1800 samples of silence).
    await conv.feed(b"ignored in this mode")
    await conv.close()

    # An agent written in Python, registered under a key.
    guest.register_conversation_agent_factory("greeter", Greeter())
    agent = voice.conversation_agent_from_factory("greeter")
    print(await agent.respond("hi"))
    conv = voice.Conversation.open_turn_based(tts.mock_tts(), agent, voice.ConversationOptions(voice_id="alpha"))
    events = conv.events()
    await conv.push_text("good morning")
    async for event in events:
        print(event.kind, event.text)
        if event.kind == "done":
            break

    # Unified realtime: the backend's realtime session transcribes and speaks by itself.
    conv = await voice.Conversation.open(tts.mock_tts(), voice.noop_agent(), voice.ConversationMode.unified_realtime())
    events = conv.events()
    await conv.push_text("straight to the session")
    for _ in range(3):
        event = await events.__anext__()
        print(event.kind, event.text, event.audio)
    await conv.close()

    # A failing turn raises; the events of the turn so far have been sent.
    class Broken:
        def respond(self, user_turn):
            raise ValueError("no reply today")

    guest.register_conversation_agent_factory("broken", Broken())
    conv = voice.Conversation.open_turn_based(tts.mock_tts(), voice.conversation_agent_from_factory("broken"))
    events = conv.events()
    try:
        await conv.push_text("anyone there?")
    except RuntimeError as e:
        print("failed:", e)
    print((await events.__anext__()).kind)


asyncio.run(main())
