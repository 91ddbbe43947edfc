"""A channel harness over an in-memory provider: a Python agent answers each message once."""
import asyncio

from kelvo_agents._native import callable as kc
from kelvo_agents._native import channel as ch


def agent(message, ctx):
    # The harness calls the thread's callable with a description of the message.
    return f"You said {message['user']!r} (message {message['thread']['history_len']} of the thread)"


async def events_until(stream, kind):
    """Prints each event's kind (and its most telling field) up to the first one of `kind`."""
    while True:
        e = await asyncio.wait_for(stream.recv(), 5)
        detail = e.get("output_summary") or e.get("provider_msg_id") or e.get("reason") or ""
        print(f"  {e['kind']} {detail}".rstrip())
        if e["kind"] == kind:
            return e


async def main():
    harness = ch.ChannelHarness()
    events = harness.events()
    web = ch.InMemoryProvider("web")
    await harness.attach_memory(web)
    thread = await harness.open_thread("web", "alice", kc.lambda_(agent, "echo-agent"))
    print(harness, thread)
    await events_until(events, "thread_opened")

    print("alice writes:")
    web.push_inbound("alice", "m1", "hello")
    await events_until(events, "message_sent")
    print("the provider delivers m1 again:")
    web.push_inbound("alice", "m1", "hello")
    await events_until(events, "message_duplicate")
    print("alice writes again:")
    web.push_inbound("alice", "m2", "how are you?")
    await events_until(events, "message_sent")

    # The store keeps both directions of the conversation.
    for m in await harness.list_messages("web#alice", 0):
        print(m["direction"], m["content"]["text"])
    print(thread.snapshot())
    print(await harness.list_threads("web"))

    # An administrative send bypasses the agent.
    receipt = await harness.send("web#alice", ch.MessageContent.text("Maintenance at noon."))
    print(list(receipt), receipt["provider_msg_id"], receipt["sent_at"].endswith("+00:00"))

    await harness.shutdown()
    print(harness)
    await events_until(events, "provider_disconnected")


asyncio.run(main())
