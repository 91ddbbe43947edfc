"""The coding_cli submodule against what its classes and streams promise beyond
test_coding_cli.py: what every class of the module shares, and an event stream and a terminal
reader whose reads are given up just as their items arrive."""
import asyncio
import re

import pytest

from kelvo_agents._native import coding_cli
from integration_support import assert_final_and_fixed, read_while_giving_up
from test_coding_cli import fake_bin, req, tmux, workdir  # noqa: F401 (fixtures)

H = coding_cli.CodingCliHarness
RUN_TIMEOUT = 30  # a guard against a hang, not a speed limit

# Prints `line 0` to `line 29`, a little apart.
SLOW_LINES = 'i=0; while [ $i -lt 30 ]; do echo "line $i"; i=$((i+1)); sleep 0.01; done\n'


@pytest.mark.parametrize("make", [H.local_default, lambda: H.local_default().events()],
                         ids=["CodingCliHarness", "CodingCliEventStream"])
def test_the_classes_are_final_fixed_and_without_weak_references(make):
    obj = make()
    assert type(obj).__text_signature__ is None and type(obj).__doc__ is None
    assert_final_and_fixed(obj)


@pytest.mark.asyncio
async def test_an_interactive_session_is_final_and_its_fields_read_only(fake_bin, workdir, tmux):
    fake_bin("claude", "sleep 30\n")
    h = H.local_default()
    session = await asyncio.wait_for(h.start_interactive(req("claude", workdir)), RUN_TIMEOUT)
    try:
        assert type(session).__text_signature__ is None and type(session).__doc__ is None
        assert_final_and_fixed(session, ("id", "vendor", "tmux_session"))
        assert not hasattr(session, "__aiter__")
    finally:
        await session.stop()


# ---------------------------------------------------------------------------------------
# Reads given up as their items arrive


@pytest.mark.asyncio
async def test_an_event_receive_given_up_as_its_event_arrives_loses_nothing(fake_bin, workdir):
    fake_bin("codex", SLOW_LINES)
    h = H.local_default()
    stream = h.events()
    results = []

    async def produce():
        results.append(await asyncio.wait_for(h.run_headless(req("codex", workdir)), RUN_TIMEOUT))

    got = await read_while_giving_up(stream.recv, produce)
    assert [e["kind"] for e in got] == ["run_started"] + ["assistant_text_delta"] * 30 + ["run_finished"]
    assert [e["text"] for e in got[1:-1]] == [f"line {i}\n" for i in range(30)]
    assert got[0]["run_id"] == results[0]["run_id"]


@pytest.mark.asyncio
async def test_a_terminal_read_given_up_as_its_chunk_arrives_loses_nothing(fake_bin, workdir, tmux):
    go = workdir / "go"
    fake_bin("claude", f"while [ ! -e {go} ]; do sleep 0.01; done\n" + SLOW_LINES + "sleep 30\n")
    h = H.local_default()
    session = await asyncio.wait_for(h.start_interactive(req("claude", workdir)), RUN_TIMEOUT)
    try:
        async def produce():
            go.write_text("")
            await asyncio.sleep(2)  # the 30 lines take about half a second

        chunks = await read_while_giving_up(session.read, produce)
        screen = b"".join(chunks).decode(errors="replace")
        # Every line the CLI printed was drawn, in order, whatever the terminal's own codes.
        drawn = [int(n) for n in re.findall(r"line (\d+)", screen)]
        assert sorted(set(drawn)) == list(range(30))
        assert drawn == sorted(drawn)
    finally:
        await session.stop()
