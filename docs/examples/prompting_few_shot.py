"""Few-shot chat templates with a length-based and a semantic example selector."""
import asyncio

from kelvo_agents._native import guest, instruction

ChatPromptTemplate, Example, MessageTemplate = instruction.ChatPromptTemplate, instruction.Example, instruction.MessageTemplate
FewShotChatTemplate = instruction.FewShotChatTemplate
length_based_selector = instruction.length_based_selector
semantic_similarity_selector = instruction.semantic_similarity_selector

examples = [
    Example(vars={"in": "2 + 2", "out": "4"}, estimated_tokens=6, query_text="arithmetic"),
    Example(vars={"in": "capital of France", "out": "Paris"}, estimated_tokens=8, query_text="geography"),
    Example(vars={"in": "3 * 3", "out": "9"}, estimated_tokens=6, query_text="arithmetic"),
]
example_template = ChatPromptTemplate.from_messages([MessageTemplate.user("{in}"), MessageTemplate.assistant("{out}")])
formatter = ChatPromptTemplate.from_messages([MessageTemplate.system("Answer briefly."), MessageTemplate.user("{question}")])


class KeywordEmbedder:
    """A toy embedder: one dimension per topic word."""

    topics = ["arithmetic", "geography"]

    def embed(self, text):
        return [1.0 if t in text else 0.0 for t in self.topics]


class AsyncKeywordEmbedder(KeywordEmbedder):
    async def embed(self, text):
        await asyncio.sleep(0)  # an embedder that calls a service awaits here
        return super().embed(text)


def show(title, messages):
    print(title)
    for m in messages:
        print(f"  {m['role']:9} {m['content']}")


async def main():
    # The first two examples fit 14 tokens; the third would not.
    by_length = FewShotChatTemplate(formatter, length_based_selector(examples, 14), example_template)
    show("length-based:", await by_length.render({"question": "5 - 1"}))

    guest.register_embedder_factory("keywords", KeywordEmbedder())
    guest.register_embedder_factory("keywords-async", AsyncKeywordEmbedder())
    for key in ("keywords", "keywords-async"):
        selector = semantic_similarity_selector(examples, key, "topic", 2)
        by_meaning = FewShotChatTemplate(formatter, selector, example_template)
        show(f"semantic ({key}):", await by_meaning.render({"topic": "arithmetic", "question": "5 - 1"}))


asyncio.run(main())
