"""A short tour of the installed module: one agent turn on the built-in mock client with
strategies and a tool written in Python, then a few of the user's guide examples (workflows,
memory, harness loops, prompting, tracing, the host, channels, sandboxes, the agent-SDK
harness, coding-agent programs and the voice stack)."""
import asyncio
import os
import pathlib
import runpy
import tempfile

from kelvo_agents import _native
from kelvo_agents._native import agent, guest, tool


class Instructions:
    def render(self, ctx, budget):
        return {"system_prompt": f"You help {ctx['agent_id']}.", "estimated_tokens": 6}


class Memory:
    def __init__(self):
        self.items = []

    async def retrieve(self, ctx, budget):
        return [{"source_id": item["id"], "text": str(item["payload"]), "score": 1.0, "estimated_tokens": 8}
                for item in self.items[-3:]]

    def store(self, item):
        self.items.append(item)


class Skills:
    def applicable(self, ctx, budget):
        return [{"id": "greet", "name": "Greeting", "priority": 7}]


class Clock:
    async def invoke(self, args, ctx):
        return {"now": "2026-12-15T00:00:00Z"}


async def main() -> None:
    print(f"kelvo_agents {_native.__version__}")
    print("submodules:", ", ".join(_native.__all__[1:]))

    memory = Memory()
    guest.register_strategy_factory("instruction", "demo", Instructions())
    guest.register_strategy_factory("memory", "demo", memory)
    guest.register_strategy_factory("skill", "demo", Skills())
    guest.register_tool_factory("clock", Clock(), tool.ToolDescriptor("clock", "clock", "Tells the time."))

    spec = agent.AgentSpec("demo-agent", "mock-model")
    bot = agent.Agent.from_spec(spec, "demo", "demo", "demo", tool_keys=["clock"])
    print(bot, spec)
    result = await bot.run_turn("hello there")
    print(result)
    print("finish reason:", result.finish_reason, "| usage:", result.usage)
    print("memory now holds", len(memory.items), "item(s):", memory.items[0]["payload"])

    many = await asyncio.gather(*(bot.run_turn(f"question {i}") for i in range(20)))
    print(f"{len(many)} concurrent turns finished; memory holds {len(memory.items)} items")


# Guide examples the tour runs after the agent turn, in this order; each one is also run and
# checked by the test suite, so what the tour prints is what the guide promises.
TOUR = ["workflows_dag.py", "memory_agent.py", "harness_loop.py", "prompting_parsers.py",
        "tracing_run_tree.py", "retrieval_bm25.py", "org_teams.py", "host_gateway.py",
        "channels_harness.py", "sandbox_basics.py", "agent_sdk_mock.py", "coding_cli_headless.py",
        "speech_transcribe.py", "tts_mock.py", "voice_conversation.py"]


def run_examples() -> None:
    examples = pathlib.Path(__file__).resolve().parents[1] / "docs" / "examples"
    for name in TOUR:
        script = examples / name
        if not script.exists():
            continue
        print(f"\n== {script.relative_to(examples.parents[1])} ==", flush=True)
        # Examples may write files: keep them out of the checkout.
        with tempfile.TemporaryDirectory() as scratch:
            here = os.getcwd()
            os.chdir(scratch)
            try:
                runpy.run_path(str(script), run_name="__main__")
            finally:
                os.chdir(here)


if __name__ == "__main__":
    asyncio.run(main())
    run_examples()
