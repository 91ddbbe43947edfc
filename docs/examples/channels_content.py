"""Message content, the replies an agent's return value gives, and how failures are reported."""
import asyncio

from kelvo_agents._native import callable as kc
from kelvo_agents._native import channel as ch

MC = ch.MessageContent


async def next_of(stream, kind):
    while True:
        e = await asyncio.wait_for(stream.recv(), 5)
        if e["kind"] == kind:
            return e


async def main():
    # Message content: a text or an attachment (with an optional caption).
    hi = MC.text("hi")
    photo = MC.attachment("media-17", "image/png", caption="the view")
    bare = MC.attachment("media-18", "image/png")
    print(hi, hi.kind, repr(hi.as_text))
    print(photo.to_dict())
    print(bare, repr(bare.as_text), bare.to_dict())

    harness = ch.ChannelHarness()
    events = harness.events()
    web = ch.InMemoryProvider("web")
    await harness.attach_memory(web)

    # Messages of a thread nobody opened are refused: Python harnesses have no default target.
    web.push_inbound("carol", "c1", "anyone there?")
    print(await next_of(events, "error"))

    # What the agent returns becomes the reply: a string, or an object's "content" (a content
    # dict), "text" or "output". Anything else, or an empty text, sends nothing.
    replies = ["plain text", {"text": "from text"}, {"output": "from output"},
               {"content": {"kind": "text", "text": "from content"}}, {"score": 3}, ""]
    for i, value in enumerate(replies):
        await harness.open_thread("web", "bob", kc.lambda_(lambda message, ctx, value=value: value, f"reply-{i}"))
        web.push_inbound("bob", f"b{i}", "question")
        done = await next_of(events, "turn_completed")
        print(f"{value!r:54} -> {done['output_summary']!r}")

    # An `async def` agent runs on the event loop of the open_thread call that bound it.
    async def slow_agent(message, ctx):
        await asyncio.sleep(0.01)
        return "thought about it: " + message["user"]

    await harness.open_thread("web", "dora", kc.lambda_(slow_agent, "slow"))
    web.push_inbound("dora", "d1", "why?")
    print((await next_of(events, "turn_completed"))["output_summary"])

    # A failing agent: an error event naming the turn, then the turn completes without reply.
    def broken(message, ctx):
        raise ValueError("model unavailable")

    await harness.open_thread("web", "eve", kc.lambda_(broken, "broken"))
    web.push_inbound("eve", "e1", "hello?")
    error = await next_of(events, "error")
    print(list(error), error["reason"])
    print(repr((await next_of(events, "turn_completed"))["output_summary"]))

    # Failures of harness operations raise RuntimeError with the channel error's text.
    for attempt in (harness.send("web#eve", photo), harness.send("web#nobody", hi), harness.detach("sms"),
                    harness.attach_memory(ch.InMemoryProvider("web"))):
        try:
            await attempt
        except RuntimeError as e:
            print("RuntimeError:", e)

    await harness.detach("web")
    try:
        web.push_inbound("bob", "b9", "still there?")
    except RuntimeError as e:
        print("RuntimeError:", e)
    await harness.shutdown()


asyncio.run(main())
