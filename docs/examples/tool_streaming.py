"""Assembling tool calls that a model streams in pieces."""
from kelvo_agents import AgentError
from kelvo_agents._native import tool

# OpenAI-style deltas: a "tool_calls" list whose items carry an index; names and argument
# texts arrive in fragments and are appended per index.
openai = tool.ToolCallParser(tool.Provider("openai"))
openai.feed({"tool_calls": [{"index": 1, "id": "call_b", "function": {"name": "clock", "arguments": ""}}]})
openai.feed({"tool_calls": [{"index": 0, "id": "call_a", "function": {"name": "weather", "arguments": '{"ci'}}]})
openai.feed({"tool_calls": [{"index": 0, "function": {"arguments": 'ty": "Oslo"}'}}]})
for call in openai.finish():  # in index order, whatever order they streamed in
    print(call, repr(call.arguments_raw), "->", call.arguments())

# Anthropic-style deltas: a tool_use content block opens a call, input_json_delta pieces
# extend its arguments.
anthropic = tool.ToolCallParser(tool.Provider.anthropic())
anthropic.feed({"index": 0, "content_block": {"type": "tool_use", "id": "toolu_1", "name": "search", "input": {}}})
anthropic.feed({"index": 0, "delta": {"type": "input_json_delta", "partial_json": '{"query": '}})
anthropic.feed({"index": 0, "delta": {"type": "input_json_delta", "partial_json": '"kelvo"}'}})
(call,) = anthropic.finish()
print(call, "->", call.arguments())

# A parser is used once: after finish() it refuses more input.
try:
    anthropic.feed({"index": 0})
except ValueError as e:
    print(e)

# Malformed deltas and malformed argument texts raise AgentError; the parser stays open.
broken = tool.ToolCallParser(tool.Provider.openai())
try:
    broken.feed({"choices": []})
except AgentError as e:
    print(e)
broken.feed({"tool_calls": [{"index": 0, "function": {"name": "weather", "arguments": '{"city": '}}]})
(call,) = broken.finish()
try:
    call.arguments()
except AgentError as e:
    print(e)
