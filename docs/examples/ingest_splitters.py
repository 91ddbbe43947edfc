"""Splitters: the same kind of document cut along characters, words, sections and code."""
from kelvo_agents._native import embed, ingest

Document = ingest.Document


def show(splitter, doc):
    for chunk in splitter.split(doc):
        print(f"{chunk.id}: {chunk.text!r}")


doc = Document("notes", "aaaa\n\nbbbb\n\ncccc", {"source": "demo"})
show(ingest.recursive_character_splitter(10, 0), doc)
show(ingest.recursive_character_splitter(10, 3), doc)

show(ingest.token_splitter(2, 1), Document("words", "a b  c\nd e"))

markdown = "intro line\n# Setup\ninstall it\n## Use\nrun it\n#### deep stays body\n"
show(ingest.markdown_header_splitter(), Document("guide", markdown))

source = "import os\n\n@cache\ndef load():\n    return 1\n\nclass Store:\n    def get(self):\n        pass\n"
show(ingest.code_splitter(ingest.CodeLang.Python), Document("mod", source))

chunks = ingest.recursive_character_splitter(10, 0).split_all([doc, Document("other", "short")])
print([c.id for c in chunks], chunks[0].metadata, chunks[0].score)

try:
    ingest.recursive_character_splitter(100, 100)
except ValueError as e:
    print("ValueError:", e)

# Sentences whose embeddings are alike stay together; the embedder is asked once per split.
class Topics:
    def embed(self, text):
        return [1.0, 0.0] if "cat" in text else [0.0, 1.0]


from kelvo_agents._native import guest

guest.register_embedder_factory("topics", Topics())
semantic = ingest.semantic_splitter(embed.embedder_from_factory("topics"), threshold=0.8)
show(semantic, Document("story", "The cat sat. The cat slept. Rain fell. It kept raining."))
