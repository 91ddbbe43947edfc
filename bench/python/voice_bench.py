"""Realtime voice figures, each beside a peer measured in the same run.

realtime: a realtime session driven from Python. Each round pushes 768 bytes of audio and
          awaits the next event, the ~1 KB audio delta a loopback service speaking the
          realtime protocol answers every append with; 2,000 rounds. Ours: the OpenAI realtime
          runtime (moved to the loopback address by the test-only probe) through
          `RealtimeSession.push_audio` and its event iterator. Peer: the same exchange written
          with the `websockets` client and `json` (compact sorted-key messages, the reply parsed
          and its audio decoded).

The service runs in a process of its own, so that neither client shares an interpreter lock
with it. Besides the time a round, each side's CPU time and context switches a round are
printed: on a loaded machine they move far less than the times do. `websockets` is installed
for this benchmark only.

    PYTHONPATH=build/dev/python python3 bench/python/voice_bench.py [--runs N] [--rounds N]
"""
import argparse
import asyncio
import base64
import glob
import json
import os
import resource
import statistics
import subprocess
import sys
import time

from peers import ensure

websockets = ensure("websockets", "websockets")

AUDIO = bytes(range(256)) * 3  # 768 bytes: 16 ms of 24 kHz 16-bit mono
WARM_UP = 50


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def serve():
    """The loopback service: every append is answered with one audio delta of 768 bytes."""
    delta = compact({"delta": base64.b64encode(AUDIO).decode(), "response_id": "resp_bench",
                     "type": "response.audio.delta"})

    async def session(ws):
        async for message in ws:
            if json.loads(message).get("type") == "input_audio_buffer.append":
                await ws.send(delta)

    async def main():
        async with websockets.serve(session, "127.0.0.1", 0, compression=None) as server:
            print(server.sockets[0].getsockname()[1], flush=True)
            await asyncio.Future()

    asyncio.run(main())


class Usage:
    """CPU time and context switches of this process, all its threads together."""

    @staticmethod
    def now():
        switches = 0
        for status in glob.glob("/proc/self/task/*/status"):
            try:
                with open(status) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
            except OSError:
                pass  # a thread that ended meanwhile
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime, switches


async def timed_rounds(one_round, rounds):
    for _ in range(WARM_UP):
        await one_round()
    cpu0, sw0 = Usage.now()
    start = time.perf_counter()
    for _ in range(rounds):
        await one_round()
    wall = time.perf_counter() - start
    cpu1, sw1 = Usage.now()
    return wall / rounds, (cpu1 - cpu0) / rounds, (sw1 - sw0) / rounds


async def ours(probe, url, rounds):
    tts = probe.at_loopback(probe.native.tts.tts_openai_realtime("sk-bench"), url)
    session = await tts.open_realtime()
    events = session.events()

    async def one_round():
        await session.push_audio(AUDIO)
        await events.__anext__()

    try:
        return await timed_rounds(one_round, rounds)
    finally:
        await session.close()


async def peer(url, rounds):
    async with websockets.connect(url, compression=None) as ws:
        await ws.send(compact({"session": {"instructions": "", "modalities": ["audio", "text"], "voice": "alloy"},
                               "type": "session.update"}))

        async def one_round():
            await ws.send(compact({"audio": base64.b64encode(AUDIO).decode(), "type": "input_audio_buffer.append"}))
            reply = json.loads(await ws.recv())
            base64.b64decode(reply["delta"])

        return await timed_rounds(one_round, rounds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
        return

    import _speech_probe as probe

    service = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"], stdout=subprocess.PIPE, text=True)
    try:
        url = "ws://127.0.0.1:%d/v1/realtime" % int(service.stdout.readline())
        runs = {"ours": [], "peer": []}
        for _ in range(args.runs):  # interleaved, so that both see the same load
            runs["ours"].append(asyncio.run(ours(probe, url, args.rounds)))
            runs["peer"].append(asyncio.run(peer(url, args.rounds)))
    finally:
        service.kill()
        service.wait()

    def figures(name):
        walls = [r[0] * 1e6 for r in runs[name]]
        cpus = [r[1] * 1e6 for r in runs[name]]
        switches = [r[2] for r in runs[name]]
        return min(walls), statistics.median(walls), statistics.median(cpus), statistics.median(switches)

    o, p = figures("ours"), figures("peer")
    print(f"realtime session, {args.rounds} rounds of push_audio (768 B) + next event (~1 KB), best of {args.runs}")
    for name, f in (("session", o), ("websockets+json", p)):
        print(f"  {name:16} {f[0]:7.1f} us a round (median {f[1]:7.1f})   cpu {f[2]:6.1f} us   "
              f"context switches {f[3]:5.2f}")
    print(f"  ratio {o[0] / p[0]:5.2f} (median {o[1] / p[1]:5.2f})")


if __name__ == "__main__":
    main()
