"""The channel submodule against what its classes and turns promise beyond test_channel.py:
what every class of the module shares, and replies given as content (attachments, mixed and
array forms) with the summaries of what comes in and goes out."""
import asyncio

import pytest

from kelvo_agents._native import callable as kc
from kelvo_agents._native import channel as ch
from integration_support import assert_final_and_fixed

HANG_GUARD = 10  # only a guard against a hang


async def one_of_each():
    h = ch.ChannelHarness()
    p = ch.InMemoryProvider("web")
    await h.attach_memory(p)
    ref = await h.open_thread("web", "alice", kc.lambda_(lambda inp, ctx: None, "quiet"))
    return h, {ch.ChannelHarness: h, ch.ChannelEventStream: h.events(), ch.InMemoryProvider: p,
               ch.MessageContent: ch.MessageContent.text("x"), ch.ThreadRef: ref}


ATTRIBUTES = {ch.ChannelHarness: (), ch.ChannelEventStream: (), ch.InMemoryProvider: ("channel_id",),
              ch.MessageContent: ("kind", "as_text"), ch.ThreadRef: ("id",)}


@pytest.mark.asyncio
@pytest.mark.parametrize("cls", list(ATTRIBUTES), ids=lambda c: c.__name__)
async def test_every_class_is_final_fixed_and_without_weak_references(cls):
    h, objs = await one_of_each()
    try:
        assert_final_and_fixed(objs[cls], ATTRIBUTES[cls])
    finally:
        await h.shutdown()


async def events_until(stream, kind):
    out = []
    while not out or out[-1]["kind"] != kind:
        out.append(await asyncio.wait_for(stream.recv(), HANG_GUARD))
    return out


CAPTION = {"kind": "attachment", "media_ref": "m", "mime": "image/png", "caption": "a cat"}

# What the target answers, the turn's output summary, and then what the text-only channel does
# with the reply: the JSON of the message sent, or the reason of the worker's refusal.
REPLIES = [
    ({"content": {"kind": "attachment", "media_ref": "m", "mime": "image/png"}}, "<attachment: image/png>",
     "capability disabled on this channel: attachments"),
    ({"content": CAPTION}, "a cat", "capability disabled on this channel: attachments"),
    ({"content": {"kind": "mixed", "parts": [{"kind": "text", "text": "a"},
                                             {"kind": "attachment", "media_ref": "m", "mime": "x"},
                                             {"kind": "text", "text": "b"}]}},
     "a\nb", "capability disabled on this channel: attachments"),
    ({"content": {"kind": "mixed", "parts": [{"kind": "text", "text": "only text"}]}}, "only text",
     {"kind": "mixed", "parts": [{"kind": "text", "text": "only text"}]}),
    ({"content": ["text", "array form"]}, "array form", {"kind": "text", "text": "array form"}),
    ({"content": {"kind": 0, "text": "tag by index"}}, "tag by index", {"kind": "text", "text": "tag by index"}),
    ({"content": {"kind": "mixed", "parts": []}}, "", None),  # nothing to say: no reply
    ({"content": {"kind": "Text", "text": "unread"}, "output": "the fallback"}, "the fallback",
     {"kind": "text", "text": "the fallback"}),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("output,summary,then", REPLIES)
async def test_replies_given_as_content(output, summary, then):
    h = ch.ChannelHarness()
    p = ch.InMemoryProvider("web")
    await h.attach_memory(p)
    await h.open_thread("web", "alice", kc.lambda_(lambda inp, ctx: output, "content"))
    s = h.events()
    p.push_inbound("alice", "m1", "hi")
    done = (await events_until(s, "turn_completed"))[-1]
    assert done["output_summary"] == summary
    if then is None:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(s.recv(), 0.2)
        assert len(await h.list_messages("web#alice", 0)) == 1
    elif isinstance(then, str):
        # Refused by the worker: no thread or message named, nothing stored.
        assert await asyncio.wait_for(s.recv(), HANG_GUARD) == {"kind": "error", "reason": then}
        assert len(await h.list_messages("web#alice", 0)) == 1
    else:
        assert (await asyncio.wait_for(s.recv(), HANG_GUARD))["kind"] == "message_sent"
        assert (await h.list_messages("web#alice", 1))[0]["content"] == then
    await h.shutdown()


# Inbound texts and the summary their message_received event carries.
SUMMARIES = [
    ("x" * 80, "x" * 80),  # 80 bytes are never cut
    ("x" * 81, "x" * 77 + "..."),
    ("x" * 100, "x" * 77 + "..."),
    ("\U0001F600" * 30, "\U0001F600" * 30 + "..."),  # 120 bytes but only 30 characters
    ("\u00e9" * 79, "\u00e9" * 77 + "..."),  # 158 bytes: cut by characters, never inside one
    ("", ""),
]


@pytest.mark.asyncio
async def test_the_summaries_of_what_comes_in():
    h = ch.ChannelHarness()
    p = ch.InMemoryProvider("web")
    await h.attach_memory(p)
    await h.open_thread("web", "alice", kc.lambda_(lambda inp, ctx: None, "quiet"))
    s = h.events()
    for i, (text, _) in enumerate(SUMMARIES):
        p.push_inbound("alice", f"m{i}", text)
    got = []
    while len(got) < len(SUMMARIES):
        event = await asyncio.wait_for(s.recv(), HANG_GUARD)
        if event["kind"] == "message_received":
            got.append(event["summary"])
    assert got == [summary for _, summary in SUMMARIES]
    await h.shutdown()


@pytest.mark.asyncio
async def test_a_turn_gives_its_callable_the_channel_budgets_and_no_agent():
    seen = []
    h = ch.ChannelHarness()
    p = ch.InMemoryProvider("web")
    await h.attach_memory(p)
    await h.open_thread("web", "alice", kc.lambda_(lambda inp, ctx: seen.append(ctx), "budgets"))
    s = h.events()
    p.push_inbound("alice", "m1", "hi")
    await events_until(s, "turn_completed")
    assert seen == [{"tokens_remaining": 64000, "time_ms_remaining": 120000, "money_micro_usd_remaining": 1000000,
                     "iterations_remaining": 16, "trace": []}]
    await h.shutdown()
