"""Crons: interval expressions, cron files in the host's crons folder, and a scheduler that
reports what is due."""
import os
import tempfile
import time

from kelvo_agents._native import host

# Interval expressions are "every:" + a count + one of s, m, h, d.
for expr in ["every:30s", "every:5m", "every:2h", "every:1d"]:
    print(expr, "->", host.parse_expression(expr), "seconds")
try:
    host.parse_expression("every:5w")
except ValueError as e:
    print("ValueError:", e)

with tempfile.TemporaryDirectory() as root:
    paths = host.HostPaths(root)
    # One YAML file per cron; scaffold_cron writes it, load_crons reads the folder back.
    path = host.scaffold_cron(paths.crons_dir, "digest", "every:5m", {"tool": "send_digest"})
    print(os.path.relpath(path, root))
    print(open(path).read(), end="")
    host.scaffold_cron(paths.crons_dir, "heartbeat", "every:1s", {"tool": "ping"})
    entries = host.load_crons(paths.crons_dir)
    print([e.id for e in entries])

    # The scheduler never runs anything: poll fire_due() and perform the calls yourself.
    scheduler = host.Scheduler()
    for entry in entries:
        due_in = scheduler.register(entry) - int(time.time() * 1000)
        print(entry.id, "first due in about", round(due_in / 1000), "s")
    print("due now:", scheduler.fire_due())
    time.sleep(1.1)
    for fired in scheduler.fire_due():
        print("fired", fired.cron_id, fired.call, fired.input)

    # A disabled entry stays registered but never fires.
    scheduler.register(host.CronEntry("paused", "every:1s", {"tool": "noop"}, enabled=False))
    time.sleep(1.1)
    print(sorted(f.cron_id for f in scheduler.fire_due()))
    print(scheduler.remove("paused"), scheduler.remove("paused"))
