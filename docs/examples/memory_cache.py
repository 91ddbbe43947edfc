"""The response cache: turns stored and found by a key the caller computes."""
import asyncio

from kelvo_agents._native import cache, core, embed


async def main():
    responses = cache.InMemoryLlmCache()
    key = cache.CacheKey("my-model", messages_hash=1234, sampling_hash=7)
    print(await responses.get(key))
    await responses.put(key, cache.CachedTurn("Paris.", core.TokenUsage(input_tokens=12, output_tokens=2)))
    # Keys match by value: another object with the same fields finds the turn.
    print(await responses.get(cache.CacheKey("my-model", 1234, 7)))
    print(await responses.get(cache.CacheKey("my-model", 1234, 8)))

    semantic = cache.semantic_llm_cache(embed.mock_embedder(8), 0.9)
    try:
        await semantic.put(key, cache.CachedTurn("Paris."))
    except Exception as e:
        print(type(e).__name__, e)

    try:
        cache.sqlite_llm_cache("responses.db")
    except NotImplementedError as e:
        print("NotImplementedError", e)


asyncio.run(main())
