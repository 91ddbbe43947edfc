"""A headless run of a coding-agent program: the request, the workspace files the vendor
adapter writes, the events of the run and the result record.

The real `claude` program is not needed: the example puts a small fake on PATH that prints
the kind of JSON lines `claude -p --output-format stream-json` prints."""
import asyncio
import json
import os
import pathlib
import tempfile

from kelvo_agents._native import coding_cli

FAKE_CLAUDE = """#!/bin/sh
printf '%s\\n' "$@" > "$(dirname "$0")/args.txt"
echo '{"type":"system","subtype":"init","tools":[{"name":"Read"}],"mcp_servers":[{"name":"files","status":"connected"}]}'
echo '{"type":"stream_event","event":{"delta":{"text":"Reading "}}}'
echo '{"type":"tool_use","id":"t1","name":"Read","input":{"path":"notes.txt"}}'
echo '{"type":"tool_result","tool_use_id":"t1","content":"buy milk"}'
echo '{"type":"stream_event","event":{"delta":{"text":"done."}}}'
echo '{"type":"result","result":"The note says: buy milk.","is_error":false}'
"""


def install_fake(folder):
    program = folder / "claude"
    program.write_text(FAKE_CLAUDE)
    program.chmod(0o755)
    os.environ["PATH"] = f"{folder}{os.pathsep}{os.environ['PATH']}"


async def main(root):
    work = root / "work"
    work.mkdir()
    (root / "bin").mkdir()
    install_fake(root / "bin")

    harness = coding_cli.CodingCliHarness.local_default()
    events = harness.events()  # subscribe before the run to see it from its start

    request = {
        "vendor": "claude",
        "workdir": str(work),
        "prompt": "What does notes.txt say?",
        "model": "opus",
        "allowed_tools": ["Read"],
        "project": {
            "persona": {"identity": "A careful reviewer.", "salient_traits": ["terse"]},
            "skills": [{"id": "summarize", "name": "Summarize", "instruction_fragment": "Say it in one line."}],
            "toolsets": [{"id": "fs", "mcp_servers": [
                {"name": "files", "command": "mcp-files", "args": ["--root", "."], "env": {"FILES_TOKEN": "s3cret"}}]}],
        },
    }
    result = await harness.run_headless(request)

    print("files written:")
    for path in sorted(p for p in work.rglob("*") if p.is_file()):
        print(f"  {path.relative_to(work)} {oct(path.stat().st_mode & 0o777)}")
    print((work / "CLAUDE.md").read_text(), end="")

    print("command line: claude", " ".join((root / "bin" / "args.txt").read_text().splitlines()))

    print("events:")
    seen = []
    while len(seen) < 8:
        seen.append(await asyncio.wait_for(events.recv(), 10))
    for event in seen:
        if event["kind"] == "run_started":
            event["run_id"] = "cli-run-..."
        print(" ", json.dumps(event))

    print("result:")
    print("  final_text:", result["final_text"])
    print("  finish_reason:", result["finish_reason"], "exit_code:", result["exit_code"])
    for call in result["tool_calls"]:
        print("  tool call:", call["tool_call_id"], call["name"], call["input"], "->", call["output"])

    # Refusals come back as exceptions: a request that does not read raises at the call...
    try:
        harness.run_headless({"vendor": "claude"})
    except ValueError as e:
        print("ValueError:", e)
    # ... and a harness error when the run is awaited.
    try:
        await harness.run_headless({"vendor": "claude", "workdir": str(work),
                                    "isolation": {"kind": "docker", "image": "python:3.12"}})
    except RuntimeError as e:
        print("RuntimeError:", e)


os.umask(0o022)  # the modes printed below are those of this umask
with tempfile.TemporaryDirectory() as tmp:
    asyncio.run(main(pathlib.Path(tmp)))
