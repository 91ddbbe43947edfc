"""Speech figures, each beside a peer measured in the same run.

harness: ten minutes of 44.1 kHz stereo MP3, FLAC and 16-bit WAV through a speech-to-text
         harness run on the mock runtime (decode, downmix, 100 ms chunks of 16-bit PCM through a
         live session, the 150 ms wait at the end of the stream included), against PyAV decoding
         the same file and resampling it to 16 kHz mono s16.
decode:  the decoder alone, the whole file read and decoded to one interleaved f32 output,
         against PyAV decoding the same file (its frames kept as they come: a floor, not like
         for like).
after:   what a harness run does beyond decoding, per ten minutes of audio: the run less the
         decoder alone and less the 150 ms end-of-stream wait. It can come out below zero: the
         harness decodes straight into its mono recording and never builds the interleaved
         output that the decoder alone returns.
ws:      text frames of 64 bytes sent and echoed back by a loopback `websockets` server, per
         second, through the speech WebSocket connector and through the `websockets` client.

Each figure is the best of a few runs; the first decode, which opens the decoding libraries
(as importing PyAV does for it), is not timed. PyAV and `websockets` are installed for this
benchmark only.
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
        planar_float = codec not in ("flac", "pcm_s16le")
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


def pyav_to_speech(path):
    """Decode and resample to what a speech service takes: 16 kHz mono s16."""
    resampler = av.AudioResampler(format="s16", layout="mono", rate=16000)
    samples = 0
    with av.open(path) as f:
        for frame in f.decode(audio=0):
            for out in resampler.resample(frame):
                samples += out.samples
    for out in resampler.resample(None):
        samples += out.samples
    return samples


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


END_OF_STREAM_WAIT_S = 0.150
GOALS = {"harness": 1.2, "decode": 1.5, "after": 0.1}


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
        files = {"mp3": os.path.join(tmp, "tone.mp3"), "flac": os.path.join(tmp, "tone.flac"),
                 "wav": os.path.join(tmp, "tone.wav")}
        write(files["mp3"], "libmp3lame", "mp3")
        write(files["flac"], "flac", "flac")
        write(files["wav"], "pcm_s16le", "wav")
        probe.decode(files["wav"])  # opens the decoding libraries
        decode_s = {}
        for name, path in files.items():
            native_s, (frames, rate, channels) = timed(probe.decode, path)
            peer_s, _ = timed(pyav_decode, path)
            decode_s[name] = native_s
            audio_s = frames / rate
            goal = f"   goal <= {GOALS['decode']}" if name == "wav" else ""
            print(f"decode {name:4}  native {native_s:6.3f} s ({audio_s / native_s:6.0f}x real time)   "
                  f"PyAV decode only {peer_s:6.3f} s   native/PyAV {native_s / peer_s:5.2f}{goal}   "
                  f"({frames} frames, {channels} channels)")
        after = {}
        for name, path in files.items():
            run_s = min(asyncio.run(harness_run(path)) for _ in range(3))
            peer_s, _ = timed(pyav_to_speech, path)
            after[name] = run_s - decode_s[name] - END_OF_STREAM_WAIT_S
            print(f"harness {name:4} on the mock runtime {run_s:6.3f} s ({SECONDS / run_s:5.0f}x real time)   "
                  f"PyAV decode + resample to 16 kHz mono s16 {peer_s:6.3f} s   harness/PyAV {run_s / peer_s:5.2f}   "
                  f"goal <= {GOALS['harness']}")
        print("after decoding, per 10 min of audio: " +
              "   ".join(f"{name} {secs * 600 / SECONDS:6.3f} s" for name, secs in after.items()) +
              f"   goal <= {GOALS['after']} s")

    url = serve_echo()
    n, size = 5000, 64
    probe.ws_echo(url, 200, size)  # warm-up
    native_s = min(probe.ws_echo(url, n, size) for _ in range(3))
    peer_s = min(asyncio.run(websockets_rounds(url, n, size)) for _ in range(3))
    print(f"ws round trips  connector {n / native_s:9.0f}/s   websockets client {n / peer_s:9.0f}/s   "
          f"ratio {peer_s / native_s:5.2f}")


if __name__ == "__main__":
    main()
