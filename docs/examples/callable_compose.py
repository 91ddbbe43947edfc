"""Python functions become native callables; pipelines, fan-out and branches compose them."""
import asyncio

from kelvo_agents._native import callable as kc


def shout(text, ctx):
    return text.upper()


async def count_words(text, ctx):  # an `async def` target is awaited on the caller's loop
    await asyncio.sleep(0)
    return len(text.split())


class Exclaim:
    """An instance with `invoke(input, ctx)` is called through that method."""

    def invoke(self, text, ctx):
        return text + "!"


async def main():
    upper = kc.lambda_(shout, "upper")
    words = kc.Callable.from_callable(count_words, "words")
    exclaim = kc.Callable.from_callable(Exclaim())
    print(upper, words, exclaim.label)

    print(await upper.call("hello world"))

    # A pipeline feeds each stage's output to the next one.
    p = kc.Pipeline.from_(upper)
    p.then(exclaim)
    loud = p.build()
    print(loud.label, "->", await loud.call("hi there"))

    # Fan-out runs its branches concurrently and collects them under their keys.
    both = kc.fan_out({"loud": loud, "words": words})
    print(both.label, "->", await both.call("one two three"))

    # assign() keeps the current object and adds a branch's result under a key.
    p = kc.Pipeline.from_(kc.lambda_(lambda text, ctx: {"text": text}, "wrap"))
    p.assign("size", kc.lambda_(lambda obj, ctx: len(obj["text"]), "size"))
    print(await p.build().call("abcd"))

    # A branch asks a Python predicate about the input and runs one side.
    pick = kc.branch(lambda text: len(text) > 5, upper, exclaim)
    print(pick.label, "->", await pick.call("short"), "|", await pick.call("longer text"))

    # Every call gets a context; without one it carries the default budgets.
    show_ctx = kc.lambda_(lambda x, ctx: ctx, "ctx")
    print(await show_ctx.call(None))
    print(await show_ctx.call(None, {"agent_id": "a1", "tokens": 500, "trace": ["start"]}))


asyncio.run(main())

# Outside an event loop, call_sync blocks until the result is there.
print(kc.lambda_(shout).call_sync("from a plain script"))
