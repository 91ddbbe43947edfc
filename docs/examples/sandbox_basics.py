"""Sandboxes on the mock backend: a one-shot run, a persistent sandbox with files, a fork,
and the lifecycle events they publish."""
import asyncio

from kelvo_agents._native import sandbox


def shown(event):
    # Ids end in a random UUID (only their prefix is kept here), and elapsed_ms is a
    # measurement.
    out = {}
    for key, value in event.items():
        if isinstance(value, str) and value.startswith(("sbx-", "exec-", "snap-")):
            value = value.split("-")[0] + "-…"
        out[key] = "…" if key == "elapsed_ms" else value
    return out


async def main():
    client = sandbox.SandboxClient.local_default()
    print(client, client.live_count())

    # A one-shot run: a throw-away sandbox whose profile follows the language.
    out = await client.run({"language": "python", "code": "print(1)", "dependencies": ["numpy"]})
    print(out["stdout"])
    print(out["exit_code"], out["success"], out["timed_out"], repr(out["stderr"]))
    print(client.live_count())

    # A persistent sandbox, held by id; Sandbox.run runs a shell command.
    events = client.events()
    box = await client.create(sandbox.SandboxProfile.PythonAndNpm)
    print((await box.run("ls -la"))["stdout"])
    print((await box.exec({"language": "js", "code": "1 + 1"}))["stdout"])
    await box.write_file("notes.txt", b"remember me")
    print(await box.read_file("notes.txt"))

    # A fork starts with a copy of every file and lives on its own.
    child = await box.fork()
    await child.write_file("only-child.txt", b"x")
    print(await child.read_file("notes.txt"), client.live_count())

    # Another handle for a live id, e.g. one made elsewhere on the same client.
    same = client.attach(child.id)
    await same.destroy()
    await box.destroy()
    print(client.live_count())

    for _ in range(8):
        event = await events.recv()
        print(shown(event))


asyncio.run(main())
