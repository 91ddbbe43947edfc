"""The best value a JSON reply streamed in pieces describes so far."""
from kelvo_agents._native import errors, parser

# Pieces as a model might stream them; open containers are closed innermost first, an open
# string or a dangling comma gives nothing yet.
chunks = ['{"title": "Plan"', ', "steps": [{"n": 1', ', "do": "rea', 'd"}', ', ', '{"n": 2, "do": "write"}]',
          ', "done": true}']
p = parser.StreamingPartialJsonParser()
for chunk in chunks:
    print(f"{chunk!r:28} -> {p.feed(chunk)}")
print("final:", p.finish())

try:
    p.feed("more")
except ValueError as e:
    print("ValueError:", e)
try:
    parser.StreamingPartialJsonParser().finish()
except errors.AgentError as e:
    print("AgentError:", e)
