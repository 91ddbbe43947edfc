"""Hooks: register builtins for an event and phase, dispatch a payload, read the results."""
import os
import pathlib
import tempfile

from kelvo_agents._native import host

# record_to_jsonl writes only below the host root.
root = pathlib.Path(tempfile.mkdtemp())
os.environ["KELVO_HOST_ROOT"] = str(root)
(root / "logs").mkdir()

registry = host.HookRegistry()
registry.register_builtin("redact_secrets", "on_reply", "post")
registry.register_builtin("record_to_jsonl", "on_reply", "both", match_={"channel": "audit"})
print(registry.list_ids())

dispatcher = host.HookDispatcher(registry)
for r in dispatcher.dispatch("on_reply", "post", {"text": "my api_key = abcd1234efgh"}):
    print(r.hook_id, r.when, r.ok, r.output)

payload = {"channel": "audit", "path": "logs/replies.jsonl", "entry": {"turn": 1, "agent": "a1"}}
for r in dispatcher.dispatch("on_reply", "pre", payload):
    print(r.hook_id, r.ok, r.output)
print((root / "logs" / "replies.jsonl").read_text(), end="")

# A failing hook is a result, not an exception.
(failed,) = dispatcher.dispatch("on_reply", "pre", {"channel": "audit"})
print(failed.ok, failed.error, failed.output)

try:
    registry.register_builtin("notify", "on_reply", "post")
except ValueError as e:
    print("ValueError:", e)
try:
    dispatcher.dispatch("on_reply", "later", {})
except ValueError as e:
    print("ValueError:", e)

print(host.redact_secrets({"text": "token ghp_" + "a" * 36 + " and AKIA" + "B" * 16}))
print(host.redact_secrets({"text": 'config: {"api_key": "abcd1234efgh5678", "region": "eu"}'}))
try:
    host.record_to_jsonl({"path": "../outside.jsonl"})
except RuntimeError as e:
    print("RuntimeError:", e)
os.mkfifo(root / "pipe.jsonl")
try:
    host.record_to_jsonl({"path": "pipe.jsonl"})
except RuntimeError as e:
    print("RuntimeError:", e)
