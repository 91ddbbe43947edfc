"""Recipe: a host application that wires hooks, crons and the event log around the gateway,
and shuts the host down at the end."""
import json
import os
import pathlib
import tempfile
import time

from kelvo_agents._native import host


def make_host(root):
    ada = root / "agents" / "ada"
    ada.mkdir(parents=True)
    (ada / "agent.yaml").write_text("model: m1\n")
    (ada / "SOUL.md").write_text("---\nidentity: Ada\nstyle:\n  tone: warm\n---\n")
    (root / "AGENTS.md").write_text("## Defaults\ndefault -> ada\n")
    (root / "logs").mkdir()


class App:
    """The application around the gateway: hooks before and after each message, an event
    log of what happened, and crons that send messages of their own."""

    def __init__(self, root):
        paths = host.HostPaths(root)
        self.runtime = host.HostRuntime.start(host.HostConfig.load(root))
        self.gateway = host.Gateway(self.runtime, host.build_router(host.load_agents_md(root / "AGENTS.md")))
        self.log = host.EventLog(paths.events_jsonl)

        hooks = host.HookRegistry()
        hooks.register_builtin("redact_secrets", "on_message", "pre")
        hooks.register_builtin("record_to_jsonl", "on_reply", "post")
        self.hooks = host.HookDispatcher(hooks)

        host.scaffold_cron(paths.crons_dir, "heartbeat", "every:1s",
                           {"channel": "ops", "peer": "cron", "text": "status?"})
        self.scheduler = host.Scheduler()
        for entry in host.load_crons(paths.crons_dir):
            self.scheduler.register(entry)

    def handle(self, channel, peer, text):
        # Before: the redacted text is what the agent and the log see.
        (redacted,) = self.hooks.dispatch("on_message", "pre", {"text": text})
        text = redacted.output["text"]
        agent_id = self.gateway.route(channel, peer)
        self.log.emit("message", {"channel": channel, "peer": peer, "text": text}, agent_id=agent_id)
        reply = self.gateway.handle(channel, peer, text)
        # After: every reply is appended to a file below the host root.
        entry = {"channel": channel, "peer": peer, "reply": reply.splitlines()[0]}
        for result in self.hooks.dispatch("on_reply", "post", {"path": "logs/replies.jsonl", "entry": entry}):
            if not result.ok:
                self.log.emit("hook_failed", {"hook": result.hook_id, "error": result.error}, agent_id=agent_id)
        self.log.emit("reply", {"lines": len(reply.splitlines())}, agent_id=agent_id)
        return reply

    def run_due_crons(self):
        for fired in self.scheduler.fire_due():
            self.log.emit("cron", {"id": fired.cron_id})
            call = fired.call
            print(f"cron {fired.cron_id}:", self.handle(call["channel"], call["peer"], call["text"]).splitlines()[-1])

    def shutdown(self):
        self.runtime.shutdown()


with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp) / "host"
    make_host(root)
    os.environ["KELVO_HOST_ROOT"] = str(root)  # record_to_jsonl writes only below the root

    app = App(root)
    print(app.handle("web", "alice", "hello, my api_key = abcd1234efgh"))
    time.sleep(1.1)  # the heartbeat is due after one second
    app.run_due_crons()
    app.shutdown()
    print("after shutdown:", app.runtime.lookup("ada"))

    for record in app.log.read_all():
        print(record.kind, record.agent_id, json.dumps(record.payload, sort_keys=True))
    print((root / "logs" / "replies.jsonl").read_text(), end="")
