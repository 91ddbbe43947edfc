"""Sandbox values and failures: profiles, backend selections, request intake errors, the
live cap and the texts of a sandbox that is gone."""
import asyncio

from kelvo_agents._native import sandbox

P = sandbox.SandboxProfile


async def main():
    # Profiles are small enumerations: equal to their integer, not to their wire value.
    print(P.RustOnly, int(P.RustOnly), P.RustOnly.value)
    print(P.FullStack == 4, P.NpmOnly == "npm_only")

    # Backend selections; only the default (auto) and mock fit the mock backend.
    print(sandbox.SandboxConfig(), sandbox.SandboxConfig.docker(), sandbox.SandboxConfig.cluster("grpc://ctl:7"))
    client = sandbox.SandboxClient.local_default()
    try:
        await client.create(P.PythonOnly, sandbox.SandboxConfig.docker())
    except RuntimeError as e:
        print(e)

    # Requests are read when the method is called, before anything is awaited.
    for bad in ({"language": "bash"}, {"language": "ruby", "code": "puts 1"}, ["python"]):
        try:
            client.run(bad)
        except ValueError as e:
            print(e)
    # The list form gives the fields in order: language, code, dependencies, stdin, env, timeout_secs.
    print((await client.run(["bash", "echo hi"]))["stdout"])

    # A profile refuses languages it has no toolchain for.
    box = await client.create(P.PythonOnly)
    try:
        await box.exec({"language": "rust", "code": "fn main() {}"})
    except RuntimeError as e:
        print(e)

    # At most 64 live sandboxes; the one-shot run is never counted.
    others = [await client.create(P.NpmOnly) for _ in range(63)]
    try:
        await box.fork()
    except RuntimeError as e:
        print(e)
    print((await client.run({"language": "bash", "code": "true"}))["success"], client.live_count())

    # Once destroyed, a handle fails: file operations with a text of their own.
    await box.destroy()
    for attempt in (lambda: box.run("ls"), lambda: box.read_file("notes.txt"), box.destroy):
        try:
            await attempt()
        except RuntimeError as e:
            print(str(e).replace(box.id, "sbx-…"))
    try:
        client.attach(box.id)
    except RuntimeError as e:
        print(str(e).replace(box.id, "sbx-…"))
    print(client.live_count(), len(others))


asyncio.run(main())
