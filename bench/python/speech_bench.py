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
ws:      10,000 round trips of 1 KB text frames echoed by a loopback `websockets` server: the
         speech WebSocket connector in a native loop, the `websockets` client, and a raw socket
         writing ready-made frames (the server's floor), each with Nagle's algorithm left on;
         besides the times, how much of the client's time above the floor the connector keeps
         compared with the `websockets` client.

Each figure is the best of a few rounds, a file's figures all taken in the same rounds; the first decode, which opens the decoding libraries
(as importing PyAV does for it), is not timed. PyAV and `websockets` are installed for this
benchmark only.
"""
import asyncio
import math
import os
import socket
import subprocess
import sys

from peers import ensure
import tempfile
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
ROUNDS = 4


# The echo server runs in a process of its own: a server thread here would share the
# interpreter lock with the Python clients (not with the connector's native loop).
ECHO_SERVER = """
import asyncio, websockets
async def echo(ws):
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
"""


def serve_echo():
    """A `websockets` echo server in a process of its own; returns it and its URL."""
    server = subprocess.Popen([sys.executable, "-c", ECHO_SERVER], stdout=subprocess.PIPE, text=True)
    return server, "ws://127.0.0.1:%d/" % int(server.stdout.readline())


async def websockets_rounds(url, n, size):
    payload = "x" * size
    async with websockets.connect(url) as ws:
        start = time.perf_counter()
        for _ in range(n):
            await ws.send(payload)
            await ws.recv()
        return time.perf_counter() - start


def recv_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the echo server went away")
        data += chunk
    return data


def raw_rounds(url, n, size):
    """A blocking socket that writes one ready-made masked text frame and reads its echo."""
    host, port = url[len("ws://"):].rstrip("/").split(":")
    with socket.create_connection((host, int(port))) as sock:
        sock.sendall(("GET / HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                      % (host, port)).encode())
        answer = bytearray()
        while b"\r\n\r\n" not in answer:
            answer += sock.recv(4096)
        if not answer.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("no upgrade: %r" % bytes(answer[:40]))
        mask = b"\x01\x02\x03\x04"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"x" * size))
        length = bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + size.to_bytes(2, "big")
        frame = b"\x81" + length + mask + payload
        start = time.perf_counter()
        for _ in range(n):
            sock.sendall(frame)
            head = recv_exactly(sock, 2)
            got = head[1] & 0x7F
            if got == 126:
                got = int.from_bytes(recv_exactly(sock, 2), "big")
            recv_exactly(sock, got)
        elapsed = time.perf_counter() - start
        sock.sendall(b"\x88\x82" + mask + bytes(b ^ m for b, m in zip(b"\x03\xe8", mask)))  # close, 1000
        return elapsed


def main():
    with tempfile.TemporaryDirectory() as tmp:
        files = {"mp3": os.path.join(tmp, "tone.mp3"), "flac": os.path.join(tmp, "tone.flac"),
                 "wav": os.path.join(tmp, "tone.wav")}
        write(files["mp3"], "libmp3lame", "mp3")
        write(files["flac"], "flac", "flac")
        write(files["wav"], "pcm_s16le", "wav")
        probe.decode(files["wav"])  # opens the decoding libraries
        # Every figure of a file is taken in the same rounds, one after the other, so that
        # the ratios and "after" compare runs under the same load: figures taken minutes
        # apart on a shared machine differ by more than "after" is.
        best = {}
        for name, path in files.items():
            b = best[name] = {"decode": float("inf"), "pyav": float("inf"), "run": float("inf"), "speech": float("inf")}
            for _ in range(ROUNDS):
                native_s, (frames, rate, channels) = timed(probe.decode, path, repeat=1)
                b["decode"] = min(b["decode"], native_s)
                b["pyav"] = min(b["pyav"], timed(pyav_decode, path, repeat=1)[0])
                b["run"] = min(b["run"], asyncio.run(harness_run(path)))
                b["speech"] = min(b["speech"], timed(pyav_to_speech, path, repeat=1)[0])
            goal = f"   goal <= {GOALS['decode']}" if name == "wav" else ""
            print(f"decode {name:4}  native {b['decode']:6.3f} s ({frames / rate / b['decode']:6.0f}x real time)   "
                  f"PyAV decode only {b['pyav']:6.3f} s   native/PyAV {b['decode'] / b['pyav']:5.2f}{goal}   "
                  f"({frames} frames, {channels} channels)")
        after = {}
        for name, b in best.items():
            after[name] = b["run"] - b["decode"] - END_OF_STREAM_WAIT_S
            print(f"harness {name:4} on the mock runtime {b['run']:6.3f} s ({SECONDS / b['run']:5.0f}x real time)   "
                  f"PyAV decode + resample to 16 kHz mono s16 {b['speech']:6.3f} s   harness/PyAV {b['run'] / b['speech']:5.2f}   "
                  f"goal <= {GOALS['harness']}")
        print("after decoding, per 10 min of audio: " +
              "   ".join(f"{name} {secs * 600 / SECONDS:6.3f} s" for name, secs in after.items()) +
              f"   goal <= {GOALS['after']} s")

    server, url = serve_echo()
    n, size = 10000, 1024
    try:
        probe.ws_echo(url, 200, size)  # warm-up
        native_s = min(probe.ws_echo(url, n, size) for _ in range(3))
        peer_s = min(asyncio.run(websockets_rounds(url, n, size)) for _ in range(3))
        floor_s = min(raw_rounds(url, n, size) for _ in range(3))
    finally:
        server.kill()
        server.wait()
    per = lambda seconds: seconds / n * 1e6  # noqa: E731
    print(f"ws round trips of {size} B  connector {per(native_s):6.1f} us   websockets client {per(peer_s):6.1f} us   "
          f"raw socket (floor) {per(floor_s):6.1f} us   time above the floor {(native_s - floor_s) / (peer_s - floor_s):5.2f}")


if __name__ == "__main__":
    main()
