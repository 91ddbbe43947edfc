"""What each vendor's reader makes of the lines its program prints: one minimal fake program
per vendor, found on PATH like the real one, prints a plain-text line, a piece of text, a
usage line and a result line."""
import asyncio
import os
import pathlib
import tempfile

from kelvo_agents._native import coding_cli

# The same four lines in each vendor's own shapes.
FAKES = {
    "claude": ['Warming up...',
               '{"type":"stream_event","event":{"delta":{"text":"Hel"}}}',
               '{"type":"usage","input_tokens":5,"output_tokens":2}',
               '{"type":"result","result":"Hello from claude","is_error":false}'],
    "codex": ['Warming up...',
              '{"type":"message","content":"Hel"}',
              '{"type":"usage","input_tokens":5,"output_tokens":2,"cost_usd":0.01}',
              '{"type":"done","result":"Hello from codex"}'],
    "agy": ['Warming up...',
            '{"type":"message","delta":{"text":"Hel"}}',
            '{"type":"usage","stats":{"input_tokens":5,"output_tokens":2}}',
            '{"type":"result","response":"Hello from agy"}'],
}


def install_fakes(folder):
    for program, lines in FAKES.items():
        path = folder / program
        path.write_text("#!/bin/sh\n" + "".join(f"echo '{line}'\n" for line in lines))
        path.chmod(0o755)
    # Programs are looked up on the PATH of the process when a run starts.
    os.environ["PATH"] = f"{folder}{os.pathsep}{os.environ['PATH']}"


def shown(event):
    """An event's kind and the field that matters here."""
    detail = {k: v for k, v in event.items() if k in ("text", "message", "input_tokens", "cost_usd", "result_text")}
    if event["kind"] == "raw_vendor_event":
        detail = {"payload": event["payload"]}
    return f"{event['kind']} {detail}"


async def main(root):
    (root / "bin").mkdir()
    install_fakes(root / "bin")
    harness = coding_cli.CodingCliHarness.local_default()

    for vendor in ("claude", "codex", "antigravity"):
        events = harness.events()
        result = await harness.run_headless({"vendor": vendor, "workdir": str(root), "prompt": "hi"})
        print(f"{vendor}:")
        while (event := await asyncio.wait_for(events.recv(), 10))["kind"] != "run_finished":
            if event["kind"] != "run_started":
                print("  ", shown(event))
        print("   final_text:", repr(result["final_text"]), "usage:", result["usage"])


with tempfile.TemporaryDirectory() as tmp:
    asyncio.run(main(pathlib.Path(tmp)))
