"""Retrieval with embeddings, retrievers written in Python, and an agent turn whose memory
strategy recalls through a retriever."""
import asyncio

from kelvo_agents._native import agent, embed, errors, guest, memory, retriever as R

Document = R.Document


class Notes:
    """A retriever written in Python: items may be Documents, dicts or objects."""

    async def retrieve(self, query):
        await asyncio.sleep(0)
        return [
            {"id": "n1", "text": f"a note about {query}", "score": 0.9, "metadata": {"tag": "note"}},
            {"id": "n2", "page_content": "another note", "score": "not a number"},
        ]


class RetrieverMemory:
    """An agent memory strategy that recalls the documents a retriever finds for the turn."""

    def __init__(self, retriever):
        self.retriever = retriever

    async def retrieve(self, ctx, budget):
        found = await self.retriever.retrieve(ctx["turn"]["user"])
        print("recalled", [d.id for d in found])
        return [{"source_id": d.id, "text": d.text, "score": d.score, "estimated_tokens": 8} for d in found]

    def store(self, item):
        pass


class Instructions:
    def render(self, ctx, budget):
        return {"system_prompt": "Answer from the notes.", "estimated_tokens": 5}


class NoSkills:
    def applicable(self, ctx, budget):
        return []


async def main():
    guest.register_retriever_factory("notes", Notes())
    notes = R.retriever_from_factory("notes")
    print(await notes.retrieve("cats"))

    guest.register_retriever_factory("broken", lambda: None)  # a factory returning no retriever
    try:
        await R.retriever_from_factory("broken").retrieve("q")
    except errors.AgentError as e:
        print(e)

    # A long store filled with embedded chunks, searched by embedding the query.
    store, embedder = memory.in_memory_long_store(), embed.mock_embedder(16)
    ns = memory.Namespace(["docs"])
    for key, text in [("c1", "cats purr"), ("c2", "dogs bark"), ("c3", "cats sleep")]:
        await store.put(ns, key, {"text": text, "metadata": {"file": "pets.md"}}, await embedder.embed(text))
    vectors = R.vector_retriever(store, embedder, ns, 2)
    hit = (await vectors.retrieve("cats purr"))[0]
    print(hit.id, hit.text, hit.metadata, round(hit.score, 3))

    # Keep only the candidates whose text embeds close to the query.
    words = R.bm25_retriever([Document("same", "cats purr"), Document("other", "cats flee")])
    print([d.id for d in await R.embeddings_filter(words, embedder, threshold=0.99).retrieve("cats purr")])

    guest.register_strategy_factory("instruction", "i", Instructions())
    guest.register_strategy_factory("skill", "s", NoSkills())
    guest.register_strategy_factory("memory", "m", RetrieverMemory(R.ensemble_retriever([notes, vectors])))
    bot = agent.Agent.from_spec(agent.AgentSpec("helper", "mock"), "i", "m", "s")
    print((await bot.run_turn("cats purr")).text)


asyncio.run(main())
