"""A long store: JSON values under a key in a namespace path, found by key, by prefix and by
similarity to a query embedding."""
import asyncio

from kelvo_agents._native import memory

Namespace = memory.Namespace


async def main():
    store = memory.in_memory_long_store()
    await store.put(Namespace(["u"]), "k", {"text": "x"}, [1, 0])
    print(await store.search(Namespace(["u"]), 10, [1, 0]))

    alice, bob = Namespace(["users", "alice"]), Namespace(["users", "bob"])
    await store.put(alice, "coffee", {"likes": "espresso"}, [0.9, 0.1])
    await store.put(alice, "tea", {"likes": "green tea"}, [0.2, 0.8])
    await store.put(bob, "coffee", {"likes": "filter"}, [1.0, 0.0])

    # A search covers the namespace and everything below it, best match first.
    for item in await store.search(Namespace(["users"]), 2, [1.0, 0.0]):
        print(item.namespace.parts, item.key, item.value, round(item.score, 3))

    # get needs the exact namespace; putting again replaces the value and, when no new
    # embedding is given, keeps the old one.
    print(await store.get(Namespace(["users"]), "coffee"))
    await store.put(alice, "coffee", {"likes": "cortado"})
    item = await store.get(alice, "coffee")
    print(item.value, [round(x, 3) for x in item.embedding])

    print(await store.list_namespaces(Namespace([])))
    await store.delete(bob, "coffee")
    print(await store.list_namespaces(Namespace(["users"])))


asyncio.run(main())
