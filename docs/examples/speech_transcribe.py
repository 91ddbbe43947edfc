"""Batch transcription on the in-process mock backend: audio inputs, transcripts,
capabilities, the transcription tool's descriptor and the voice-input skill."""
import asyncio
import struct

from kelvo_agents._native import stt


def wav_bytes(samples, rate=16000):
    """A 16-bit mono WAV file holding `samples`."""
    data = struct.pack("<%dh" % len(samples), *samples)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 1, 1, rate, rate * 2, 2, 16,
                         b"data", len(data))
    return header + data


async def main():
    backend = stt.mock_speech_to_text()
    print(backend.backend_kind(), backend.transport_kind())

    # Three ways to hand audio over: samples, an encoded buffer, a file on disk.
    samples = stt.audio_pcm([0.0] * 32000, 16000, 1)
    encoded = stt.audio_bytes(wav_bytes([0] * 800), "WAV")
    missing = stt.audio_file("/nowhere/meeting.m4a")

    transcript = await backend.transcribe(samples)
    print(transcript)
    print(transcript.segments)
    print(await backend.transcribe(encoded, language="de"))
    try:
        await backend.transcribe(missing)
    except RuntimeError as e:
        print("RuntimeError:", e)
    try:
        stt.audio_bytes(b"...", "pcm")
    except ValueError as e:
        print("ValueError:", e)

    caps = backend.capabilities()
    print(caps)
    print(caps.diarization, caps.min_chunk_ms, caps.to_dict()["supported_audio_formats"])

    # The local engine stub can be configured, but this build has no engine.
    whisper = stt.stt_whisper("/models/ggml-base.bin", language="en")
    try:
        await whisper.transcribe(samples)
    except RuntimeError as e:
        print(str(e).split(";")[0])

    tool = stt.transcribe_tool(backend)
    print(tool, tool.schema().to_dict()["required"])
    skill = stt.voice_input_skill(backend)
    print(skill.id, skill.tool_overlay, skill.priority)


asyncio.run(main())
