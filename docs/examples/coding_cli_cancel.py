"""Cancelling headless runs: `cancel()` sets a flag that every run of the harness, the
running ones and all later ones, looks at whenever its program prints its next line."""
import asyncio
import os
import pathlib
import tempfile

from kelvo_agents._native import coding_cli

# A fake `codex` that prints a line now and then, for a long while.
FAKE_CODEX = """#!/bin/sh
i=0
while [ $i -lt 100 ]; do echo "step $i"; i=$((i+1)); sleep 0.05; done
"""


async def main(root):
    work = root / "work"
    work.mkdir()
    (root / "bin").mkdir()
    fake = root / "bin" / "codex"
    fake.write_text(FAKE_CODEX)
    fake.chmod(0o755)
    os.environ["PATH"] = f"{root / 'bin'}{os.pathsep}{os.environ['PATH']}"

    harness = coding_cli.CodingCliHarness.local_default()
    events = harness.events()
    request = {"vendor": "codex", "workdir": str(work), "prompt": "count"}
    running = asyncio.ensure_future(harness.run_headless(request))
    while (await events.recv())["kind"] != "assistant_text_delta":
        pass
    harness.cancel()
    result = await running
    print(result["finish_reason"], result["exit_code"], repr(result["final_text"][:7]))

    # The flag stays set: a later run is cancelled at its first line.
    later = await harness.run_headless(request)
    print(later["finish_reason"], repr(later["final_text"]))

    # Cancelling the awaitable itself ends the run and kills its program.
    task = asyncio.ensure_future(coding_cli.CodingCliHarness.local_default().run_headless(request))
    await asyncio.sleep(0.2)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        print("cancelled the awaitable")


with tempfile.TemporaryDirectory() as tmp:
    asyncio.run(main(pathlib.Path(tmp)))
