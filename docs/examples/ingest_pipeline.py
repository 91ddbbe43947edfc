"""Loading files, splitting them and writing the chunks into a long store in one call."""
import asyncio
import os
import tempfile

from kelvo_agents._native import embed, ingest, memory


def write_files():
    with open("faq.md", "w") as f:
        f.write("# Shipping\nOrders ship in two days.\n# Returns\nReturns are free for 30 days.\n")
    with open("products.csv", "w") as f:
        f.write('sku,text\nA1,"Kettle, 1.7 litres"\nB2,Toaster\n')
    with open("extra.json", "w") as f:
        f.write('[{"id": "tip-1", "text": "Descale monthly.", "metadata": {"topic": "care"}}]')


async def main():
    write_files()
    docs = await ingest.csv_loader(["products.csv"]).load()
    for d in docs:
        print(d, d.text, d.metadata)
    print(await ingest.json_loader(["extra.json"]).load())

    store = memory.in_memory_long_store()
    embedder = embed.mock_embedder(32)
    pipeline = (
        ingest.IngestPipeline()
        .loader(ingest.markdown_loader(["faq.md"]))
        .splitter(ingest.markdown_header_splitter())
        .splitter(ingest.recursive_character_splitter(40, 0))
        .embedder(embedder)
        .cache(ingest.in_memory_kv_cache())
        .model_id("mock-32")
        .long_store(store)
        .namespace(memory.Namespace(["kb", "faq"]))
    )
    print(pipeline)
    run = pipeline.build()
    print(run.label, await run.call(None))

    item = await store.get(memory.Namespace(["kb", "faq"]), "faq.md#section1#chunk0")
    print(item.value)
    hits = await store.search(memory.Namespace(["kb"]), 1, await embedder.embed(item.value["text"]))
    print([h.key for h in hits])

    # Chunks you already hold go in with ingest() alone.
    n = await ingest.ingest(store, memory.Namespace(["kb", "products"]), embedder, docs)
    print(n, await store.list_namespaces(memory.Namespace(["kb"])))

    try:
        ingest.IngestPipeline().loader(ingest.text_loader([])).build()
    except ValueError as e:
        print("ValueError:", e)
    os.mkfifo("inbox.txt")  # a named pipe nobody writes to: refused, not waited on
    for path in ["missing.txt", "inbox.txt"]:
        try:
            await ingest.text_loader([path]).load()
        except Exception as e:
            print(type(e).__name__, e)


with tempfile.TemporaryDirectory() as folder:
    os.chdir(folder)
    asyncio.run(main())
