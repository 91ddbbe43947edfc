"""Speech figures, each beside a peer measured in the same run.

decode:  ten minutes of 44.1 kHz stereo MP3 and FLAC decoded whole to PCM, as times real
         time, against PyAV decoding the same file to sample arrays.
harness: a speech-to-text harness run over the MP3 on the mock runtime (decode, downmix,
         100 ms chunks through a live session), as times real time.
ws:      text frames of 64 bytes sent and echoed back by a loopback `websockets` server, per
         second, through the speech WebSocket connector and through the `websockets` client.

PyAV and `websockets` are installed for this benchmark only.
"""
import asyncio
import math
import os
import sys

from peers import ensure
import tempfile
import threading
import time


av = ensure("av", "av")
websockets = ensure("websockets", "websockets")
import numpy as np  # noqa: E402  (PyAV brings it along)

import _speech_probe as probe  # noqa: E402

SECONDS = 600
RATE = 44100


def write(path, codec, fmt):
    """SECONDS of a stereo tone with some noise, encoded with `codec`."""
    t = np.arange(RATE, dtype=np.float64) / RATE
    rng = np.random.default_rng(7)
    with av.open(path, "w", format=fmt) as out:
        stream = out.add_stream(codec, rate=RATE, layout="stereo")
        planar_float = codec != "flac"
        stream.format = "fltp" if planar_float else "s16"
        for second in range(SECONDS):
            tone = 0.3 * np.sin(2 * math.pi * (220 + second % 50) * t)
            left = tone + 0.02 * rng.standard_normal(RATE)
            right = 0.8 * tone
            if planar_float:
                data = np.stack([left, right]).astype(np.float32)
            else:
                data = (np.stack([left, right], axis=1).reshape(1, -1) * 32767).astype(np.int16)
            frame = av.AudioFrame.from_ndarray(data, format=stream.format.name, layout="stereo")
            frame.sample_rate = RATE
            for packet in stream.encode(frame):
                out.mux(packet)
        for packet in stream.encode(None):
            out.mux(packet)


def pyav_decode(path):
    frames = 0
    with av.open(path) as f:
        for frame in f.decode(audio=0):
            frames += frame.to_ndarray().shape[-1] if frame.format.is_planar else frame.samples
    return frames


def timed(fn, *args, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


async def harness_run(path):
    native = probe.native
    h = native.stt_harness.SttHarness(native.stt_harness.SttHarnessSpec("bench"), native.stt.mock_speech_to_text(),
                                      native.stt.audio_file(path))
    start = time.perf_counter()
    await h.run()
    return time.perf_counter() - start


def serve_echo():
    """A `websockets` echo server on a thread of its own; returns its URL."""
    ready = threading.Event()
    box = {}

    async def echo(ws):
        async for message in ws:
            await ws.send(message)

    async def main():
        async with websockets.serve(echo, "127.0.0.1", 0) as server:
            box["port"] = server.sockets[0].getsockname()[1]
            ready.set()
            await asyncio.Future()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    ready.wait()
    return "ws://127.0.0.1:%d/" % box["port"]


async def websockets_rounds(url, n, size):
    payload = "x" * size
    async with websockets.connect(url) as ws:
        start = time.perf_counter()
        for _ in range(n):
            await ws.send(payload)
            await ws.recv()
        return time.perf_counter() - start


def main():
    with tempfile.TemporaryDirectory() as tmp:
        files = {"mp3": os.path.join(tmp, "tone.mp3"), "flac": os.path.join(tmp, "tone.flac")}
        write(files["mp3"], "libmp3lame", "mp3")
        write(files["flac"], "flac", "flac")
        for name, path in files.items():
            native_s, (frames, rate, channels) = timed(probe.decode, path)
            peer_s, peer_frames = timed(pyav_decode, path)
            audio_s = frames / rate
            print(f"decode {name:4}  native {audio_s / native_s:8.1f}x real time   PyAV {audio_s / peer_s:8.1f}x   "
                  f"ratio {peer_s / native_s:5.2f}   ({frames} frames, {channels} channels)")
        run_s = asyncio.run(harness_run(files["mp3"]))
        print(f"harness over mp3 on the mock runtime {SECONDS / run_s:8.1f}x real time")

    url = serve_echo()
    n, size = 5000, 64
    probe.ws_echo(url, 200, size)  # warm-up
    native_s = min(probe.ws_echo(url, n, size) for _ in range(3))
    peer_s = min(asyncio.run(websockets_rounds(url, n, size)) for _ in range(3))
    print(f"ws round trips  connector {n / native_s:9.0f}/s   websockets client {n / peer_s:9.0f}/s   "
          f"ratio {peer_s / native_s:5.2f}")


if __name__ == "__main__":
    main()
