"""The `cache` submodule: keys and cached turns, the in-memory cache, the semantic cache and
the persistent caches this build does not hold."""
import pytest

from kelvo_agents._native import cache, core, embed, errors


def test_layout_values_and_reprs():
    assert cache.__all__ == ["CacheKey", "CachedTurn", "LlmCache", "InMemoryLlmCache", "semantic_llm_cache",
                             "sqlite_llm_cache", "redis_llm_cache"]
    assert cache.CacheKey.__text_signature__ == "(model, messages_hash, sampling_hash)"
    assert cache.CachedTurn.__text_signature__ == "(text, usage=None, finish_reason=None)"
    assert cache.InMemoryLlmCache.get.__doc__.endswith("Returns `None` on miss, the cached turn on\nhit.")
    with pytest.raises(TypeError, match="^No constructor defined for LlmCache$"):
        cache.LlmCache()
    k = cache.CacheKey("m\"x", 2**64 - 1, 0)
    assert (k.model, k.messages_hash, k.sampling_hash) == ('m"x', 2**64 - 1, 0)
    assert repr(k) == 'CacheKey(model="m\\"x", messages_hash=18446744073709551615, sampling_hash=0)'
    t = cache.CachedTurn('say "hi"')
    assert repr(t) == ('CachedTurn(text="say \\"hi\\"", usage=TokenUsage { input_tokens: 0, output_tokens: 0, '
                       'reasoning_tokens: 0, cached_tokens: 0 })')
    assert (t.usage.input_tokens, t.usage.output_tokens) == (0, 0)
    assert repr(cache.InMemoryLlmCache()) == "InMemoryLlmCache(...)"
    with pytest.raises(OverflowError):
        cache.CacheKey("m", -1, 0)
    with pytest.raises(TypeError, match="^argument 'usage': "):
        cache.CachedTurn("x", usage=5)


@pytest.mark.asyncio
async def test_in_memory_cache_hits_by_value():
    c = cache.InMemoryLlmCache()
    assert await c.get(cache.CacheKey("gpt", 1, 2)) is None
    usage = core.TokenUsage(input_tokens=3, output_tokens=4)
    await c.put(cache.CacheKey("gpt", 1, 2), cache.CachedTurn("answer", usage, core.FinishReason("stop")))
    hit = await c.get(cache.CacheKey("gpt", 1, 2))  # another key object with equal fields
    assert (hit.text, hit.usage.input_tokens, hit.usage.output_tokens) == ("answer", 3, 4)
    again = await c.get(cache.CacheKey("gpt", 1, 2))
    assert again is not hit and again.text == hit.text
    for miss in (cache.CacheKey("gpt", 1, 3), cache.CacheKey("Gpt", 1, 2)):
        assert await c.get(miss) is None
    await c.put(cache.CacheKey("gpt", 1, 2), cache.CachedTurn("second"))
    assert (await c.get(cache.CacheKey("gpt", 1, 2))).text == "second"
    with pytest.raises(TypeError, match="^argument 'key': "):
        c.get(("gpt", 1, 2))
    with pytest.raises(TypeError, match="^argument 'value': "):
        c.put(cache.CacheKey("gpt", 1, 2), "text")


@pytest.mark.asyncio
async def test_semantic_cache_refuses_plain_puts():
    c = cache.semantic_llm_cache(embed.mock_embedder(4), 0.9)
    assert type(c) is cache.LlmCache and repr(c) == "LlmCache(handle)"
    with pytest.raises(errors.AgentError, match=r"^internal: SemanticLlmCache: use put_with_text\(\) so the prompt "
                                                 r"text can be embedded$"):
        await c.put(cache.CacheKey("m", 1, 1), cache.CachedTurn("x"))
    assert await c.get(cache.CacheKey("m", 1, 1)) is None
    with pytest.raises(TypeError, match="^argument 'embedder': "):
        cache.semantic_llm_cache(None, 0.5)
    with pytest.raises(TypeError, match="^argument 'threshold': "):
        cache.semantic_llm_cache(embed.mock_embedder(4), "high")


def test_persistent_caches_name_the_feature_they_need():
    with pytest.raises(NotImplementedError, match="^sqlite_llm_cache: build kelvo-agents-py-bindings with the "
                                                  "`cache-sqlite` feature to enable the SQLite LLM cache backend.$"):
        cache.sqlite_llm_cache("cache.db")
    with pytest.raises(NotImplementedError, match="^redis_llm_cache: build kelvo-agents-py-bindings with the "
                                                  "`cache-redis` feature to enable the Redis LLM cache backend.$"):
        cache.redis_llm_cache("redis://localhost")
    with pytest.raises(TypeError, match="^argument '_path': "):
        cache.sqlite_llm_cache(1)
    with pytest.raises(TypeError, match="^argument '_url': "):
        cache.redis_llm_cache(None)
