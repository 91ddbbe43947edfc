"""Messages reach a thread only once it is open: the in-memory provider delivers what was
pushed before the channel was attached at once, and the harness drops a message whose thread
is not open yet."""
import asyncio

from kelvo_agents._native import callable as kc
from kelvo_agents._native import channel as ch


async def next_of(stream, kind):
    """The next event of `kind`, skipping the others (a bound on the wait instead of a hang)."""
    while True:
        e = await asyncio.wait_for(stream.recv(), 5)
        if e["kind"] == kind:
            return e


def support_bot(message, ctx):
    return f"Thanks, {message['channel']['peer']}: we got {message['user']!r}."


async def main():
    harness = ch.ChannelHarness()
    events = harness.events()
    web = ch.InMemoryProvider("web")

    # Pushed before anything is open: the provider hands it over as soon as it is attached,
    # the harness finds no open thread for web#alice and drops it.
    web.push_inbound("alice", "m1", "is anyone there?")
    await harness.attach_memory(web)
    print(await next_of(events, "error"))

    # Open the thread right after attaching, before messages for it are pushed.
    await harness.open_thread("web", "alice", kc.lambda_(support_bot, "support-bot"))
    web.push_inbound("alice", "m1", "is anyone there?")  # the dropped message was not recorded
    print((await next_of(events, "turn_completed"))["output_summary"])
    print((await next_of(events, "message_sent"))["provider_msg_id"])
    print([m["direction"] for m in await harness.list_messages("web#alice", 0)])
    await harness.shutdown()


asyncio.run(main())
