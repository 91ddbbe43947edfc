"""For readers who know other agent frameworks: calling, running in parallel, graphs,
parameter names, and how this module's awaitables meet asyncio."""
import asyncio
import threading

from kelvo_agents._native import agent, guest, ingest, retriever as R
from kelvo_agents._native import callable as kc
from kelvo_agents._native import workflow as kw


class Step:
    """A workflow step: gets the value the step before it produced."""

    def __init__(self, name):
        self.name = name

    def call(self, value, ctx):
        print(f"  {self.name} got {value}")
        return {"trail": value["trail"] + [self.name]}


class Prompt:
    def render(self, ctx, budget):
        return {"system_prompt": "Answer from the notes."}


class BlockingNotes:
    """A plain method runs on a worker thread with no event loop: it cannot await."""

    def __init__(self, search):
        self.search = search

    def retrieve(self, ctx, budget):
        print("  plain retrieve on the main thread:", threading.current_thread() is threading.main_thread())
        self.search.retrieve(ctx["turn"]["user"])  # needs a running loop: raises
        return []

    def store(self, item):
        pass

    def applicable(self, ctx, budget):
        return []


class AwaitingNotes(BlockingNotes):
    """An `async def` method: its coroutine runs on the caller's loop, so it may await."""

    async def retrieve(self, ctx, budget):
        print("  async retrieve on the main thread:", threading.current_thread() is threading.main_thread())
        found = await self.search.retrieve(ctx["turn"]["user"])
        return [{"source_id": d.id, "text": d.text} for d in found]


async def main():
    # Calling: what other frameworks call invoking asynchronously is `call` on a Callable and
    # `retrieve` on a Retriever.
    double = kc.lambda_(lambda x, ctx: x * 2, "double")
    docs = [R.Document("a", "cats purr"), R.Document("b", "dogs bark"), R.Document("c", "cats nap")]
    search = R.bm25_retriever(docs, top_k=2)  # the number of hits is `top_k`
    print(await double.call(21), [d.id for d in await search.retrieve("cats")])

    # Running branches side by side: fan_out over a dict of callables.
    words = kc.lambda_(lambda text, ctx: len(text.split()), "words")
    both = kc.fan_out({"words": words, "search": search.as_callable()})
    result = await both.call("cats nap")
    print(both.label, result["words"], [d["id"] for d in result["search"]])

    # A graph: steps by id, edges between them, one JSON value passed from step to step.
    for name in ("plan", "draft", "review"):
        kw.register_workflow_callable(name, Step(name))
    runner = kw.WorkflowRunner.from_dict({
        "id": "essay", "entry": "plan",
        "steps": {name: {"kind": "invoke", "callable_key": name} for name in ("plan", "draft", "review")},
        "edges": [["plan", "draft"], ["draft", "review"]],
    })
    print(await runner.run({"trail": []}))
    print(await runner.run({"trail": []}))  # the same input again: the recorded result, no step runs

    # Splitters take `overlap` for what two neighbouring chunks share (here words).
    split = ingest.token_splitter(chunk_size=3, overlap=1)
    print([c.text for c in split.split(ingest.Document("d", "one two three four five"))])

    # The awaitables are futures of the running loop, and the work starts at once.
    seen = []
    note = kc.lambda_(lambda x, ctx: seen.append(x) or x, "note")
    pending = note.call("early")
    print(asyncio.isfuture(pending), pending.get_loop() is asyncio.get_running_loop())
    while not seen:  # the work runs although nothing awaits it yet
        await asyncio.sleep(0.01)
    print("ran before the await:", seen)
    print(await pending)

    # gather, wait_for and ensure_future take them as they are ...
    print(await asyncio.gather(double.call(1), double.call(2)))
    print(await asyncio.wait_for(double.call(3), timeout=5))
    print(await asyncio.ensure_future(double.call(4)))

    # ... a TaskGroup wants a coroutine: wrap the call in an async def.
    try:
        async with asyncio.TaskGroup() as group:
            group.create_task(double.call(5))
    except ExceptionGroup as e:
        print(type(e.exceptions[0]).__name__, str(e.exceptions[0]).split(",")[0])

    async def doubled(x):
        return await double.call(x)

    async with asyncio.TaskGroup() as group:
        task = group.create_task(doubled(5))
    print(task.result())

    # Guest methods: a plain one cannot await this module's awaitables, an async def one can.
    guest.register_strategy_factory("instruction", "k", Prompt())
    for key, notes in (("blocking", BlockingNotes(search)), ("awaiting", AwaitingNotes(search))):
        guest.register_strategy_factory("memory", key, notes)
        guest.register_strategy_factory("skill", key, notes)
        bot = agent.Agent.from_spec(agent.AgentSpec("a1", "mock-model"), "k", key, key)
        try:
            print(" ", (await bot.run_turn("cats")).text)
        except Exception as e:
            print(" ", type(e).__name__, e)


# asyncio.run wants a coroutine too, and `call` needs a running loop to make its future.
try:
    asyncio.run(kc.lambda_(lambda x, ctx: x, "id").call(1))
except RuntimeError as e:
    print("RuntimeError:", e)
asyncio.run(main())
