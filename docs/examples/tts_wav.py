"""Saving synthesised speech as a WAV file with the standard `wave` module: a backend that
hands back encoded bytes gives them in `container_bytes()`; the mock gives samples only."""
import array
import asyncio
import pathlib
import sys
import tempfile
import wave

from kelvo_agents._native import tts


def save(out, path):
    """Writes an AudioOutput to `path`: the service's bytes as they came, else 16-bit PCM WAV."""
    encoded = out.container_bytes()
    if encoded is not None:
        path.write_bytes(encoded)  # MP3 or whatever the backend's format says, not WAV
        return
    pcm = array.array("h", (int(max(-1.0, min(1.0, s)) * 32767) for s in out.samples()))
    if sys.byteorder == "big":
        pcm.byteswap()  # WAV samples are little-endian
    with wave.open(str(path), "wb") as f:
        f.setnchannels(out.channels)
        f.setsampwidth(2)
        f.setframerate(out.sample_rate)
        f.writeframes(pcm.tobytes())


async def main(folder):
    out = await tts.mock_tts().synthesize(tts.tts_request("Hello there, how are you?", tts.voice_library("alpha")))
    print(out.container_bytes(), out.to_dict()["format"])
    path = folder / "hello.wav"
    save(out, path)
    with wave.open(str(path), "rb") as f:
        print(f.getnchannels(), f.getsampwidth(), f.getframerate(), f.getnframes(), f"{f.getnframes() / f.getframerate():.2f} s")


with tempfile.TemporaryDirectory() as tmp:
    asyncio.run(main(pathlib.Path(tmp)))
