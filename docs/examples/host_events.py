"""The event log: append records as JSON lines, read them all back."""
import pathlib
import tempfile

from kelvo_agents._native import host

root = pathlib.Path(tempfile.mkdtemp())
log = host.EventLog(host.HostPaths(root).events_jsonl)

log.emit("turn", {"user": "hi", "channel": "cli"}, agent_id="a1")
log.emit("restart", None)

for record in log.read_all():
    print(record.kind, record.agent_id, record.payload, type(record.ts_ms).__name__)

line = (root / "events.jsonl").read_text().splitlines()[0]
print(line[line.index('"kind"'):])

# One line that is not a record makes the whole log unreadable, naming the line.
with open(root / "events.jsonl", "a") as f:
    f.write('{"ts_ms": 3, "kind": "cut')
try:
    log.read_all()
except RuntimeError as e:
    print("RuntimeError:", str(e).replace(str(root), "<root>"))

# A log is a regular file: a FIFO or a device at its path is refused at once, never waited on.
try:
    host.EventLog("/dev/null").emit("turn", None)
except RuntimeError as e:
    print("RuntimeError:", e)
