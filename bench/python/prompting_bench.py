"""Prompting figures: the streaming partial-JSON parser against `partial-json-parser`, and
chat-template rendering.

streaming:  a ~100 KB JSON reply fed in 16-byte chunks to StreamingPartialJsonParser, total time
            including the Python value every feed returns; side by side with
            partial_json_parser.loads of the growing prefix after each chunk (pip package,
            installed here for the comparison only), in the same run.
render:     ChatPromptTemplate.render of a 5-message template with 10 variables, renders/s.
"""
import json
import subprocess
import sys
import time

from kelvo_agents._native import instruction as ins, parser as prs


def reply(size=100_000):
    items, n = [], 0
    while len(json.dumps({"items": items})) < size:
        items.append({"id": n, "name": f"item {n}", "score": n * 0.5, "tags": ["a", "b"], "ok": n % 2 == 0,
                      "note": "lorem ipsum dolor sit amet " * (n % 4)})
        n += 1
    return json.dumps({"items": items, "done": True})


def chunks(text, size=16):
    return [text[i:i + size] for i in range(0, len(text), size)]


def ours(pieces):
    start = time.perf_counter()
    p = prs.StreamingPartialJsonParser()
    last = None
    for c in pieces:
        last = p.feed(c)
    return time.perf_counter() - start, last


def theirs(pieces):
    from partial_json_parser import loads
    start = time.perf_counter()
    prefix, last = "", None
    for c in pieces:
        prefix += c
        try:
            last = loads(prefix)
        except Exception:
            last = None
    return time.perf_counter() - start, last


def render_rate(seconds=1.0):
    t = ins.ChatPromptTemplate.from_messages([
        ins.MessageTemplate.system("You are {persona}, speaking {language} to {user}."),
        ins.MessageTemplate.user("Context: {context}. Topic: {topic}."),
        ins.MessageTemplate.assistant("Understood, {user}. Tone: {tone}."),
        ins.MessageTemplate.placeholder("history"),
        ins.MessageTemplate.user("{question} (limit {limit} words, format {format})"),
    ])
    vars = {"persona": "a guide", "language": "English", "user": "Ada", "context": "a trip", "topic": "trains",
            "tone": "warm", "question": "Which line?", "limit": 50, "format": "list",
            "history": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}]}
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(500):
            t.render(vars)
        n += 500
    return n / (time.perf_counter() - start)


def main():
    text = reply()
    pieces = chunks(text)
    t_ours, v_ours = ours(pieces)
    print(f"streaming: {len(text)} bytes in {len(pieces)} chunks of 16 bytes")
    print(f"  StreamingPartialJsonParser: {t_ours * 1e3:9.1f} ms  ({t_ours / len(pieces) * 1e6:.1f} us/feed)")
    assert v_ours == json.loads(text)
    try:
        import partial_json_parser  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "partial-json-parser"], check=False)
    try:
        t_theirs, v_theirs = theirs(pieces)
        print(f"  partial_json_parser.loads:  {t_theirs * 1e3:9.1f} ms  ({t_theirs / len(pieces) * 1e6:.1f} us/feed)")
        print(f"  ratio: {t_theirs / t_ours:.1f}x faster")
    except ImportError:
        print("  partial_json_parser not available: no ratio")
    print(f"render: 5 messages, 10 variables: {render_rate():,.0f} renders/s")


if __name__ == "__main__":
    main()
