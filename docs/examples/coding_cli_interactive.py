"""An interactive session: the vendor program runs inside a detached tmux session, and the
harness drives a tmux client attached to it under a pseudo-terminal.

The example gives tmux a server of its own (TMUX_TMPDIR in a temporary folder) and puts a
fake `codex` on PATH that echoes what it is sent."""
import asyncio
import os
import pathlib
import tempfile

from kelvo_agents._native import coding_cli

FAKE_CODEX = """#!/bin/sh
echo "codex started with: $*"
while read line; do echo "you typed: $line"; done
"""


async def read_until(session, text):
    """The session's output until `text` shows up (the screen arrives as raw terminal bytes)."""
    seen = b""
    while text not in seen:
        chunk = await asyncio.wait_for(session.read(), 10)
        if chunk is None:
            break
        seen += chunk
    return seen


async def main(root):
    work = root / "work"
    work.mkdir()
    (root / "bin").mkdir()
    fake = root / "bin" / "codex"
    fake.write_text(FAKE_CODEX)
    fake.chmod(0o755)
    os.environ["PATH"] = f"{root / 'bin'}{os.pathsep}{os.environ['PATH']}"
    (root / "tmux").mkdir()
    os.environ["TMUX_TMPDIR"] = str(root / "tmux")
    os.environ.pop("TMUX", None)
    os.environ["TERM"] = "xterm-256color"

    harness = coding_cli.CodingCliHarness.local_default()
    session = await harness.start_interactive(
        {"vendor": "codex", "mode": "interactive", "workdir": str(work), "model": "o4"})
    print(repr(session).startswith("InteractiveSession(id=cli-sess-"), session.vendor)
    print(session.tmux_session == "kelvo-cli-" + session.id)
    print([list(s) for s in harness.sessions()])

    print(await session.send_keys(b"hello\r"))
    screen = await read_until(session, b"you typed: hello")
    print(b"you typed: hello" in screen)
    print(await session.resize(100, 40))

    await session.stop()
    await read_until(session, b"\0")  # drains what is left: the end comes as None
    print(await session.read(), await session.read())
    print(harness.sessions())
    try:
        await session.stop()
    except RuntimeError as e:
        print("RuntimeError:", str(e).replace(session.id, "<id>"))


with tempfile.TemporaryDirectory() as tmp:
    asyncio.run(main(pathlib.Path(tmp)))
