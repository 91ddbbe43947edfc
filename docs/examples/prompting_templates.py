"""String and chat prompt templates: placeholders, partials and message-list placeholders."""
from kelvo_agents._native import instruction

ChatPromptTemplate, ChatPromptTemplateBuilder = instruction.ChatPromptTemplate, instruction.ChatPromptTemplateBuilder
MessagesPlaceholder, MessageTemplate = instruction.MessagesPlaceholder, instruction.MessageTemplate
StringTemplate = instruction.StringTemplate

greeting = StringTemplate("Hello {name}, you have {count} new {what}.")
print(greeting.render({"name": "Ada", "count": 3, "what": ["mail", "notes"]}))
print(greeting.render({}))  # placeholders without a variable stay as written

# The five-message chat example: a partial, a history placeholder and a user turn.
chat = ChatPromptTemplate.from_messages([
    MessageTemplate.system("You are {role}"),
    MessagesPlaceholder.placeholder("history"),
    MessageTemplate.user("{q}"),
]).with_partial("role", "terse")
messages = chat.render({
    "q": "hi",
    "history": [{"role": "assistant", "content": "earlier {q}"}, "x", {"role": "robot"}],
})
for m in messages:
    print(f"{m.role:9} {m.content!r}")
print(messages[0].to_dict())

b = ChatPromptTemplateBuilder()
b.system("Answer in {lang}.")
b.user("{question}")
b.partial("lang", "French")
template = b.build()
print([m.to_dict() for m in template.render({"question": "Where is the station?"})])
