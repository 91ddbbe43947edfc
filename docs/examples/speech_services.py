"""The cloud speech-to-text services: building each backend, what it offers, where its key
comes from, and the refusals that come before any network traffic. Nothing here reaches a
service."""
import asyncio
import os

from kelvo_agents._native import stt


async def main():
    os.environ.pop("KELVO_EXAMPLE_KEY", None)  # the example relies on this variable being unset
    backends = {
        "openai": stt.stt_openai("env:KELVO_EXAMPLE_KEY", language="en"),
        "deepgram": stt.stt_deepgram("env:KELVO_EXAMPLE_KEY", model="nova-3"),
        "assemblyai": stt.stt_assemblyai("env:KELVO_EXAMPLE_KEY", speaker_labels=True),
    }
    for name, backend in backends.items():
        caps = backend.capabilities()
        print(name, backend.backend_kind(), backend.transport_kind(),
              "streaming" if caps.streaming_push else "batch only", caps.diarization)

    # The key is read when a request is made; an unset variable fails that request.
    audio = stt.audio_bytes(b"RIFF....WAVEfmt ", "wav")
    for name, backend in backends.items():
        try:
            await backend.transcribe(audio)
        except RuntimeError as e:
            print(name, "->", e)

    # Refusals that come before any request: diarization and live sessions on OpenAI (before
    # the key is even read), and raw samples, which the service only takes encoded.
    openai = stt.stt_openai("sk-example-key")
    for attempt in (openai.transcribe(audio, diarize=True), openai.open_stream(),
                    openai.transcribe(stt.audio_pcm([0.0] * 160, 16000, 1))):
        try:
            await attempt
        except RuntimeError as e:
            print("RuntimeError:", e)


asyncio.run(main())
